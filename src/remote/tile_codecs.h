#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tarnvale {

// A payload that does not decode: a stream that ends early, a run that overruns, a library error.
struct CorruptPayload : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Each leaves in `out` at most `cap` decoded bytes (what the block needs; a stream that gives
// more is cut there, though DEFLATE and Zstandard streams must still end soundly) and throws
// CorruptPayload for a payload that does not decode. `out` keeps its storage from call to call.
void inflate_zlib(const unsigned char* payload, size_t length, size_t cap,
                  std::vector<unsigned char>& out);
void decompress_zstd(const unsigned char* payload, size_t length, size_t cap,
                     std::vector<unsigned char>& out);
void unpack_bits(const unsigned char* payload, size_t length, size_t cap,
                 std::vector<unsigned char>& out);
void decode_tiff_lzw(const unsigned char* payload, size_t length, size_t cap,
                     std::vector<unsigned char>& out);

} // namespace tarnvale
