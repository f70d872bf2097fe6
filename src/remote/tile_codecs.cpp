#include "remote/tile_codecs.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

namespace tarnvale {
namespace {

struct ZstdContextDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_DCtx, ZstdContextDeleter>;

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

struct InflateStream {
    z_stream stream{};
    bool open = false;
    ~InflateStream() {
        if (open) {
            inflateEnd(&stream);
        }
    }
};

// zlib's streaming inflate: cuts a stream longer than the block and names what is wrong with a
// damaged one.
void inflate_streaming(const unsigned char* payload, size_t length, size_t cap,
                       std::vector<unsigned char>& out) {
    out.resize(cap);
    InflateStream z;
    if (inflateInit(&z.stream) != Z_OK) {
        throw std::bad_alloc();
    }
    z.open = true;
    z.stream.next_in = const_cast<unsigned char*>(payload);
    size_t in_left = length;
    size_t produced = 0;
    // Past the block's bytes the output goes to a scratch piece and is dropped: the stream must
    // still reach its end, where its checksum tells a damaged payload from a sound one.
    unsigned char scratch[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        const bool inside = produced < cap;
        const size_t room = inside ? cap - produced : sizeof(scratch);
        const uInt out_piece = static_cast<uInt>(std::min<size_t>(room, UINT_MAX));
        const uInt in_piece = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
        z.stream.next_out = inside ? out.data() + produced : scratch;
        z.stream.avail_out = out_piece;
        z.stream.avail_in = in_piece;
        result = inflate(&z.stream, Z_NO_FLUSH);
        in_left -= in_piece - z.stream.avail_in;
        if (inside) {
            produced += out_piece - z.stream.avail_out;
        }
        if (result == Z_OK && in_left == 0 && z.stream.avail_out != 0) {
            result = Z_BUF_ERROR; // every byte given and still no end
        }
    }
    if (result == Z_BUF_ERROR) {
        throw CorruptPayload("DEFLATE stream ends early");
    }
    if (result != Z_STREAM_END) {
        throw CorruptPayload(std::string("zlib: ") +
                             (z.stream.msg != nullptr ? z.stream.msg : zError(result)));
    }
    out.resize(produced);
}

} // namespace

void inflate_zlib(const unsigned char* payload, size_t length, size_t cap,
                  std::vector<unsigned char>& out) {
    // libdeflate decodes a whole stream that fits the block, checksum included, several times
    // faster than zlib; anything else takes the streaming path.
    Decompressor decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) {
        throw std::bad_alloc();
    }
    out.resize(cap);
    size_t produced = 0;
    if (libdeflate_zlib_decompress(decompressor.get(), payload, length, out.data(), cap,
                                   &produced) == LIBDEFLATE_SUCCESS) {
        out.resize(produced);
        return;
    }
    inflate_streaming(payload, length, cap, out);
}

void decompress_zstd(const unsigned char* payload, size_t length, size_t cap,
                     std::vector<unsigned char>& out) {
    // Streaming into a buffer of the block's size: a frame header's claimed size never decides
    // an allocation. Past the block's bytes the output is dropped, but the frame must end.
    out.resize(cap);
    ZstdContext context(ZSTD_createDCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    unsigned char scratch[16384];
    ZSTD_inBuffer in{payload, length, 0};
    size_t produced = 0;
    while (true) {
        const bool inside = produced < cap;
        ZSTD_outBuffer to{inside ? out.data() + produced : scratch,
                          inside ? cap - produced : sizeof(scratch), 0};
        const size_t in_before = in.pos;
        const size_t result = ZSTD_decompressStream(context.get(), &to, &in);
        if (ZSTD_isError(result)) {
            throw CorruptPayload(std::string("Zstandard: ") + ZSTD_getErrorName(result));
        }
        if (inside) {
            produced += to.pos;
        }
        if (result == 0) {
            break;
        }
        if (in.pos == in_before && to.pos == 0) {
            throw CorruptPayload("Zstandard frame ends early");
        }
    }
    out.resize(produced);
}

void unpack_bits(const unsigned char* payload, size_t length, size_t cap,
                 std::vector<unsigned char>& out) {
    out.clear();
    out.reserve(cap);
    size_t at = 0;
    while (at < length && out.size() < cap) {
        const int n = static_cast<signed char>(payload[at++]);
        if (n >= 0) {
            const size_t count = static_cast<size_t>(n) + 1;
            if (count > length - at) {
                throw CorruptPayload("PackBits run overruns the payload");
            }
            const size_t kept = std::min(count, cap - out.size());
            out.insert(out.end(), payload + at, payload + at + kept);
            at += count;
        } else if (n != -128) {
            if (at >= length) {
                throw CorruptPayload("PackBits run overruns the payload");
            }
            const size_t count = std::min<size_t>(static_cast<size_t>(1 - n), cap - out.size());
            out.insert(out.end(), count, payload[at++]);
        }
    }
}

// TIFF 6.0 LZW: MSB-first codes of 9 to 12 bits, 256 clears the table, 257 ends the data, and
// the code width grows one code early.
void decode_tiff_lzw(const unsigned char* payload, size_t length, size_t cap,
                     std::vector<unsigned char>& out) {
    constexpr int clear_code = 256;
    constexpr int end_code = 257;
    constexpr int table_size = 4096;
    std::vector<uint16_t> prefix(table_size);
    std::vector<unsigned char> suffix(table_size);
    std::vector<unsigned char> first(table_size);
    std::vector<uint16_t> span(table_size);
    for (int c = 0; c < 256; ++c) {
        suffix[c] = first[c] = static_cast<unsigned char>(c);
        span[c] = 1;
    }
    out.clear();
    out.reserve(cap);
    std::vector<unsigned char> word;

    int width = 9;
    int next = 258;
    int previous = -1;
    uint64_t bits = 0;
    int bit_count = 0;
    size_t at = 0;
    while (out.size() < cap) {
        while (bit_count < width && at < length) {
            bits = (bits << 8) | payload[at++];
            bit_count += 8;
        }
        if (bit_count < width) {
            throw CorruptPayload("LZW stream ends early");
        }
        const int code = static_cast<int>((bits >> (bit_count - width)) & ((1u << width) - 1));
        bit_count -= width;
        if (code == end_code) {
            break;
        }
        if (code == clear_code) {
            width = 9;
            next = 258;
            previous = -1;
            continue;
        }
        if (code > next || (code == next && previous < 0)) {
            throw CorruptPayload("LZW code out of range");
        }
        // The word of `code`, or for the code about to be defined, the previous word and its
        // own first byte.
        const int base = code < next ? code : previous;
        word.resize(span[base]);
        for (int c = base, i = span[base] - 1; i >= 0; c = prefix[c], --i) {
            word[static_cast<size_t>(i)] = suffix[c];
        }
        if (code == next) {
            word.push_back(first[previous]);
        }
        const size_t kept = std::min(word.size(), cap - out.size());
        out.insert(out.end(), word.begin(), word.begin() + static_cast<std::ptrdiff_t>(kept));
        if (previous >= 0 && next < table_size) {
            prefix[next] = static_cast<uint16_t>(previous);
            suffix[next] = word[0];
            first[next] = first[previous];
            span[next] = static_cast<uint16_t>(span[previous] + 1);
            ++next;
            if (next >= (1 << width) - 1 && width < 12) {
                ++width;
            }
        }
        previous = code;
    }
}

} // namespace tarnvale
