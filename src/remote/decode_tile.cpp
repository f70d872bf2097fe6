/*
 * Decodes one stored tile or strip into float samples in four stages: decompress by the
 * compression name, swap big-endian samples, undo the horizontal or floating-point predictor row
 * by row, then convert each sample to float. Sizes are computed with overflow checks and cap the
 * decoded bytes kept. Bytes the decoded buffer does not cover become 0 in the output.
 */
#include "remote/decode_tile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "remote/tile_codecs.h"

namespace tarnvale {
namespace {

// Multiplies with overflow detection and reports overflow as std::bad_alloc, since the product
// sizes a buffer; an empty list gives 1.
size_t checked_product(std::initializer_list<size_t> factors) {
    size_t product = 1;
    for (const size_t f : factors) {
        if (__builtin_mul_overflow(product, f, &product)) {
            throw std::bad_alloc();
        }
    }
    return product;
}

void decompress(const unsigned char* payload, size_t length, const std::string& compression,
                size_t cap, std::vector<unsigned char>& out) {
    // Names are compared exactly; NONE and any name not listed copy the payload as it is, at most
    // cap bytes.
    if (compression == "DEFLATE") {
        inflate_zlib(payload, length, cap, out);
    } else if (compression == "ZSTD") {
        decompress_zstd(payload, length, cap, out);
    } else if (compression == "PACKBITS") {
        unpack_bits(payload, length, cap, out);
    } else if (compression == "LZW") {
        decode_tiff_lzw(payload, length, cap, out);
    } else {
        out.assign(payload, payload + std::min(length, cap));
    }
}

void swap_sample_bytes(std::vector<unsigned char>& buffer, size_t bytes) {
    for (size_t at = 0; at + bytes <= buffer.size(); at += bytes) {
        std::reverse(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                     buffer.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    }
}

template <class Word>
void accumulate_row(unsigned char* row, size_t values, size_t stride) {
    // The first `stride` words are left unchanged. Each later word adds the already restored word
    // one pixel back, wrapping at the word width, so deltas 5, 3, 2 with stride 1 become 5, 8, 10.
    // memcpy keeps the reads free of alignment demands.
    for (size_t i = stride; i < values; ++i) {
        Word current;
        Word before;
        std::memcpy(&current, row + i * sizeof(Word), sizeof(Word));
        std::memcpy(&before, row + (i - stride) * sizeof(Word), sizeof(Word));
        current = static_cast<Word>(current + before);
        std::memcpy(row + i * sizeof(Word), &current, sizeof(Word));
    }
}

// Horizontal differencing, undone on the host-order words of every full row.
void undo_horizontal(unsigned char* row, size_t values, size_t stride, size_t bytes) {
    switch (bytes) {
        case 1: accumulate_row<uint8_t>(row, values, stride); break;
        case 2: accumulate_row<uint16_t>(row, values, stride); break;
        case 4: accumulate_row<uint32_t>(row, values, stride); break;
        case 8: accumulate_row<uint64_t>(row, values, stride); break;
        default: break;
    }
}

// Floating-point predictor: byte planes, most significant first, differenced as one sequence;
// the restored values are little-endian (host order), whatever the file's byte order.
void undo_floating_point(unsigned char* row, size_t values, size_t stride, size_t bytes,
                         std::vector<unsigned char>& scratch) {
    const size_t row_bytes = values * bytes;
    // The differencing runs over bytes, with the samples per pixel as the stride, across all
    // planes of the row as one sequence.
    for (size_t i = stride; i < row_bytes; ++i) {
        row[i] = static_cast<unsigned char>(row[i] + row[i - stride]);
    }
    scratch.assign(row, row + row_bytes);
    // Plane p holds byte p of each value, counting from the most significant, so host byte b comes
    // from plane bytes - b - 1. With 2 values of 4 bytes, value 1's byte 0 is scratch[3 * 2 + 1] =
    // scratch[7].
    for (size_t i = 0; i < values; ++i) {
        for (size_t b = 0; b < bytes; ++b) {
            row[i * bytes + b] = scratch[(bytes - b - 1) * values + i];
        }
    }
}

// Converts the samples the buffer holds; those it holds no bytes for become 0.
template <class Sample>
void convert(const std::vector<unsigned char>& buffer, std::vector<float>& out) {
    // out is already sized to all values, so count stops where either out or the decoded bytes run
    // short.
    const size_t count = std::min(out.size(), buffer.size() / sizeof(Sample));
    for (size_t i = 0; i < count; ++i) {
        Sample value;
        std::memcpy(&value, buffer.data() + i * sizeof(Sample), sizeof(Sample));
        out[i] = static_cast<float>(value);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), 0.0f);
}

void convert_samples(const std::vector<unsigned char>& buffer, int32_t data_type,
                     std::vector<float>& out) {
    // Each code is read as the C type shown; 6 and any code not listed are read as float.
    switch (data_type) {
        case 1: convert<uint8_t>(buffer, out); break;
        case 2: convert<uint16_t>(buffer, out); break;
        case 3: convert<int16_t>(buffer, out); break;
        case 4: convert<uint32_t>(buffer, out); break;
        case 5: convert<int32_t>(buffer, out); break;
        case 7: convert<double>(buffer, out); break;
        case 14: convert<int8_t>(buffer, out); break;
        default: convert<float>(buffer, out); break;
    }
}

} // namespace

int32_t decoded_sample_bytes(int32_t data_type) {
    switch (data_type) {
        case 1:
        case 14: return 1;
        case 2:
        case 3: return 2;
        case 4:
        case 5:
        case 6: return 4;
        case 7: return 8;
        default: return 0;
    }
}

bool is_decodable_compression(const std::string& compression) {
    return compression == "NONE" || compression == "DEFLATE" || compression == "ZSTD" ||
           compression == "PACKBITS" || compression == "LZW";
}

std::vector<float> decode_tile(const unsigned char* payload, size_t length,
                               const TileFormat& format) {
    std::vector<unsigned char> buffer;
    std::vector<float> out;
    decode_tile_into(payload, length, format, buffer, out);
    return out;
}

void decode_tile_into(const unsigned char* payload, size_t length, const TileFormat& format,
                      std::vector<unsigned char>& buffer, std::vector<float>& out) {
    // An unknown type's 0 bytes becomes 1 so that the cap and row sizes stay nonzero; a negative
    // width or height counts as 0, and samples below 1 count as 1.
    const size_t bytes = static_cast<size_t>(std::max(decoded_sample_bytes(format.data_type), 1));
    const size_t width = static_cast<size_t>(std::max(format.width, 0));
    const size_t height = static_cast<size_t>(std::max(format.height, 0));
    const size_t samples = static_cast<size_t>(std::max(format.samples, 1));
    const size_t row_values = checked_product({width, samples});
    const size_t values = checked_product({row_values, height});
    const size_t cap = checked_product({values, bytes});

    decompress(payload, length, format.compression, cap, buffer);
    const bool floating = format.data_type == 6 || format.data_type == 7;
    const bool fp_predictor = format.predictor == 3 && floating;
    // Swapping comes before the horizontal predictor because its sums work on host-order words.
    // The floating-point predictor skips the swap, as it restores byte order itself.
    if (format.big_endian && bytes > 1 && !fp_predictor) {
        swap_sample_bytes(buffer, bytes);
    }
    if (format.predictor == 2 || fp_predictor) {
        const size_t row_bytes = row_values * bytes;
        // Only rows the buffer holds entirely are undone; a row size of zero skips the division.
        const size_t full_rows = row_bytes == 0 ? 0 : std::min(height, buffer.size() / row_bytes);
        std::vector<unsigned char> scratch;
        for (size_t r = 0; r < full_rows; ++r) {
            unsigned char* row = buffer.data() + r * row_bytes;
            if (fp_predictor) {
                undo_floating_point(row, row_values, samples, bytes, scratch);
            } else {
                undo_horizontal(row, row_values, samples, bytes);
            }
        }
    }
    out.resize(values);
    convert_samples(buffer, format.data_type, out);
}

} // namespace tarnvale
