// libFuzzer target for decode_tile: the first 7 bytes choose the block's format, the rest is
// the payload. A payload may be rejected as corrupt; anything else that goes wrong is a fault.

#include <cstddef>
#include <cstdint>

#include "remote/decode_tile.h"
#include "remote/tile_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t header = 7;
    if (size <= header) {
        return 0;
    }
    static const char* const compressions[] = {"NONE", "DEFLATE", "LZW", "ZSTD", "PACKBITS",
                                               "deflate"};
    static const int32_t data_types[] = {1, 2, 3, 4, 5, 6, 7, 14, 0};
    tarnvale::TileFormat format;
    format.compression = compressions[data[0] % 6];
    format.predictor = 1 + data[1] % 3;
    format.data_type = data_types[data[2] % 9];
    format.width = 1 + data[3] % 64;
    format.height = 1 + data[4] % 32;
    format.samples = 1 + data[5] % 4;
    format.big_endian = (data[6] & 1) != 0;
    try {
        const std::vector<float> out = tarnvale::decode_tile(data + header, size - header, format);
        if (out.size() != static_cast<size_t>(format.width) * format.height * format.samples) {
            __builtin_trap();
        }
    } catch (const tarnvale::CorruptPayload&) {
    }
    return 0;
}
