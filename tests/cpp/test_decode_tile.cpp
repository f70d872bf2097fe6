/*
 * Tests decode_tile, which turns one compressed TIFF tile payload and its TileFormat into floats,
 * one per sample in row-major order. The format gives width, height, samples per pixel,
 * compression name, predictor, data type code and byte order. Helpers build payloads with zlib and
 * Zstandard, or as the raw bytes of typed vectors. One table test covers codecs, predictors, byte
 * orders and short or long payloads. The other checks the exact CorruptPayload message for damaged
 * streams. In these tables, type 1 is bytes, 2 UInt16, 3 Int16, 5 Int32, 6 Float32 and 7 Float64.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "remote/decode_tile.h"
#include "remote/tile_codecs.h"

namespace tarnvale {
namespace {

using Bytes = std::vector<unsigned char>;

// compressBound gives the worst-case size. The buffer is then trimmed to the length compress2
// reports, here at level 6.
Bytes zlib_compressed(const Bytes& raw) {
    uLongf length = compressBound(raw.size());
    Bytes out(length);
    compress2(out.data(), &length, raw.data(), raw.size(), 6);
    out.resize(length);
    return out;
}

// The buffer is trimmed to the size ZSTD_compress returns at level 3.
Bytes zstd_compressed(const Bytes& raw) {
    Bytes out(ZSTD_compressBound(raw.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
    return out;
}

template <class T>
Bytes bytes_of(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// big_endian defaults to false, so most cases describe little-endian tiles.
TileFormat format(int32_t width, int32_t height, int32_t samples, const char* compression,
                  int32_t predictor, int32_t data_type, bool big_endian = false) {
    return TileFormat{width, height, samples, compression, predictor, data_type, big_endian};
}

std::vector<float> floats_of(const std::string& text) {
    // Each character becomes a float of its code, matching a byte tile's decoded samples.
    return std::vector<float>(text.begin(), text.end());
}

std::vector<float> decode(const Bytes& payload, const TileFormat& f) {
    return decode_tile(payload.data(), payload.size(), f);
}

// Predictor 2 adds the previous sample of the same channel within a row. So {10,1,1} decodes to
// 10,11,12, 65535 + 1 wraps to 0, and the second row restarts at 7 and reaches 9. Predictor 3
// byte-sums the stored planes, 0x3F,0x41,0x80,0x00, into 3F 80 00 00, which is 1.0. PackBits 0xFE
// repeats the next byte 3 times, 0x02 copies 3 literal bytes, and 0x80 does nothing, leaving
// zeros.
TEST(DecodeTile, StoredSamplesPredictorsAndByteOrders) {
    const Bytes big_run(64 * 64 * 4, 0x3F); // 0x3F3F3F3F as every float of a 64 x 64 tile
    float run_value;
    std::memcpy(&run_value, big_run.data(), 4);
    struct Case {
        const char* name;
        Bytes payload;
        TileFormat format;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"stored UInt16", bytes_of<uint16_t>({1, 2, 3}), format(3, 1, 1, "NONE", 1, 2), {1, 2, 3}},
        {"predictor 2",
         bytes_of<uint16_t>({10, 1, 1}),
         format(3, 1, 1, "NONE", 2, 2),
         {10, 11, 12}},
        {"predictor 2 wraps",
         bytes_of<uint16_t>({65535, 1}),
         format(2, 1, 1, "NONE", 2, 2),
         {65535, 0}},
        {"predictor 2, two samples",
         bytes_of<uint16_t>({10, 20, 1, 2}),
         format(2, 1, 2, "NONE", 2, 2),
         {10, 20, 11, 22}},
        {"predictor 2 per row",
         bytes_of<uint16_t>({5, 1, 7, 2}),
         format(2, 2, 1, "NONE", 2, 2),
         {5, 6, 7, 9}},
        {"predictor 2 on Int16",
         bytes_of<int16_t>({-5, -3, 10}),
         format(3, 1, 1, "NONE", 2, 3),
         {-5, -8, 2}},
        {"predictor 3 planes", {0x3F, 0x41, 0x80, 0x00}, format(1, 1, 1, "NONE", 3, 6), {1.0f}},
        {"predictor 3 on Float64",
         {0x3F, 0xB1, 0x10, 0x00, 0, 0, 0, 0},
         format(1, 1, 1, "NONE", 3, 7),
         {1.0f}},
        {"PackBits",
         {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A},
         format(6, 1, 1, "PACKBITS", 1, 1),
         {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A}},
        {"PackBits no-op header", {0x80}, format(2, 1, 1, "PACKBITS", 1, 1), {0, 0}},
        {"DEFLATE far beyond 4 x its size", zlib_compressed(big_run),
         format(64, 64, 1, "DEFLATE", 1, 6), std::vector<float>(64 * 64, run_value)},
        {"lower-case name is not a codec",
         {0x78, 0x9C, 0x03, 0x00},
         format(1, 1, 1, "deflate", 1, 6),
         {[] {
             // A name the decoder doesn't match is read as stored Float32, so the zlib header
             // bytes themselves form the expected float.
             float f;
             const unsigned char b[4] = {0x78, 0x9C, 0x03, 0x00};
             std::memcpy(&f, b, 4);
             return f;
         }()}},
        {"short stored payload",
         bytes_of<uint16_t>({7, 8}),
         format(2, 2, 1, "NONE", 1, 2),
         {7, 8, 0, 0}},
        {"short payload, predictor on full rows only",
         bytes_of<uint16_t>({7, 1, 9}),
         format(2, 2, 1, "NONE", 2, 2),
         {7, 8, 9, 0}},
        {"big-endian UInt16",
         {0x01, 0x02, 0x00, 0x03},
         format(2, 1, 1, "NONE", 1, 2, true),
         {258, 3}},
        {"big-endian predictor 2 swaps first",
         {0x00, 0xFF, 0x00, 0x02},
         format(2, 1, 1, "NONE", 2, 2, true),
         {255, 257}},
        {"big-endian Float32",
         {0x3F, 0x80, 0x00, 0x00},
         format(1, 1, 1, "NONE", 1, 6, true),
         {1.0f}},
        {"big-endian predictor 3 is order-free",
         {0x3F, 0x41, 0x80, 0x00},
         format(1, 1, 1, "NONE", 3, 6, true),
         {1.0f}},
        {"signed and wide types",
         bytes_of<int32_t>({-70000, 5}),
         format(2, 1, 1, "NONE", 1, 5),
         {-70000, 5}},
        {"ZSTD",
         zstd_compressed(bytes_of<uint16_t>({4, 1, 1, 1})),
         format(4, 1, 1, "ZSTD", 2, 2),
         {4, 5, 6, 7}},
        {"a stream longer than the block is cut",
         zstd_compressed(Bytes(1 << 20, 9)),
         format(2, 2, 1, "ZSTD", 1, 1),
         {9, 9, 9, 9}},
        // TIFF LZW of "TOBEORNOTTOBEORTOBEORNOT": a clear, 9-bit codes that reuse the table,
        // one that is defined by its own use, and the end code.
        {"LZW",
         {0x80, 0x15, 0x09, 0xE4, 0x22, 0x29, 0x3C, 0xA4, 0x4E, 0x27, 0x95,
          0x20, 0x50, 0x48, 0x34, 0x2E, 0x0B, 0x07, 0x84, 0xC0, 0x40},
         format(24, 1, 1, "LZW", 1, 1),
         floats_of("TOBEORNOTTOBEORTOBEORNOT")},
    };
    // Short payloads fill the missing samples with zeros. The predictor runs only over complete
    // rows, so in {7,1,9} the lone 9 of the partial row stays raw. Big-endian samples are
    // byte-swapped before the predictor: 0x00FF then 0x0002 gives 255 and 257.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.payload, c.format), c.expected);
    }
}

// Every payload is decoded as a 64 x 16 UInt16 tile without a predictor. Only CorruptPayload is
// caught, so any other exception fails the test. PackBits 0x05 promises 6 literal bytes but only 2
// follow, and 0xFD needs a run byte that is absent. {0x80, 0x15} is the opening of the valid LZW
// stream above, cut off before its end code.
TEST(DecodeTile, CorruptPayloadsAreReported) {
    Bytes truncated_deflate = zlib_compressed(bytes_of<uint16_t>(std::vector<uint16_t>(2048, 7)));
    truncated_deflate.resize(truncated_deflate.size() / 2);
    Bytes truncated_zstd = zstd_compressed(Bytes(4096, 3));
    truncated_zstd.resize(truncated_zstd.size() - 3);
    struct Case {
        const char* name;
        Bytes payload;
        const char* compression;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"DEFLATE cut short", truncated_deflate, "DEFLATE", "DEFLATE stream ends early"},
        {"not a zlib stream", {0x12, 0x34, 0x56}, "DEFLATE", "zlib: incorrect header check"},
        {"not a Zstandard frame",
         {1, 2, 3, 4, 5, 6, 7, 8},
         "ZSTD",
         "Zstandard: Unknown frame descriptor"},
        {"Zstandard cut short", truncated_zstd, "ZSTD", "Zstandard frame ends early"},
        {"PackBits literal overruns",
         {0x05, 0x01, 0x02},
         "PACKBITS",
         "PackBits run overruns the payload"},
        {"PackBits run without its byte", {0xFD}, "PACKBITS", "PackBits run overruns the payload"},
        {"LZW code beyond the table", {0x80, 0x3F, 0xFF, 0xFF}, "LZW", "LZW code out of range"},
        {"LZW without its end", {0x80, 0x15}, "LZW", "LZW stream ends early"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode(c.payload, format(64, 16, 1, c.compression, 1, 2));
            ADD_FAILURE() << "no error";
        } catch (const CorruptPayload& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
} // namespace tarnvale
