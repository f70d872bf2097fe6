#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale {

// Layout of one tile or strip as stored.
struct TileFormat {
    int32_t width = 0; // pixels
    int32_t height = 0;
    int32_t samples = 1;              // per pixel
    std::string compression = "NONE"; // GDAL's name, compared exactly
    int32_t predictor = 1;
    int32_t data_type = 6; // GDALDataType
    bool big_endian = false;
};

// Bytes of one sample of a GDAL data type the decoder converts, 0 for any other.
int32_t decoded_sample_bytes(int32_t data_type);

// True for the compression names the decoder undoes ("NONE" included).
bool is_decodable_compression(const std::string& compression);

// Decodes one tile or strip into width x height x samples float32 values, row-major, the
// samples of a pixel adjacent; samples the payload holds no bytes for stay 0. Throws
// CorruptPayload (tile_codecs.h) when the payload does not decompress.
std::vector<float> decode_tile(const unsigned char* payload, size_t length,
                               const TileFormat& format);

// The same into `out`, with `buffer` for the decoded bytes: both keep their storage from call
// to call, so a worker decoding block after block allocates once.
void decode_tile_into(const unsigned char* payload, size_t length, const TileFormat& format,
                      std::vector<unsigned char>& buffer, std::vector<float>& out);

} // namespace tarnvale
