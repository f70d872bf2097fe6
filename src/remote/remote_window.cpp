/*
 * Reads a rectangular window of a remote GeoTIFF. It works out which tiles or strips cover the
 * window, fetches their byte ranges, decodes each one and copies the window's part of each plane
 * into per-band float buffers. prepare_remote_source checks the source and plan bands once and
 * builds the RemoteSource that read_remote_window later reads without changing. remote_strip_rows
 * sizes the row strips workers ask for. Within one read, window_requests turns the window into
 * block indices and fetch_ranges fills their payloads; each payload is then decoded into one
 * reused DecodedBlock and placed before the next. Block indices go plane first, then row, then
 * column, matching the offset lists.
 */
#include "remote/remote_window.h"

#include <algorithm>
#include <stdexcept>

#include <gdal.h>

#include "remote/curl_handles.h"
#include "remote/decode_tile.h"
#include "remote/fetch_ranges.h"
#include "remote/tile_codecs.h"

namespace tarnvale {
namespace {

// Ceiling division with the divisor held at 1 or more; e.g. length 1000 and block 256 give (1000 +
// 255) / 256 = 4.
uint64_t blocks_over(int64_t length, int64_t block) {
    return static_cast<uint64_t>((length + block - 1) / std::max<int64_t>(block, 1));
}

// Holds references into a RasterInfo's lists, so a Layout must not outlive the RasterInfo it came
// from.
struct Layout {
    const std::vector<uint64_t>& offsets;
    const std::vector<uint64_t>& counts;
};

// Tiled sources use the tile lists and others the strip lists, so one piece of index arithmetic
// serves both.
Layout layout_of(const RasterInfo& source) {
    if (source.tiled) {
        return {source.tile_offsets, source.tile_byte_counts};
    }
    return {source.strip_offsets, source.strip_byte_counts};
}

// An index past the end of either list adds nothing, so a stray index yields no request instead of
// a read out of range. The index rides along so read_remote_window can recover the block's place.
void add_request(const Layout& layout, uint64_t index, std::vector<FetchRequest>& requests) {
    if (index < layout.offsets.size() && index < layout.counts.size()) {
        FetchRequest r;
        r.index = static_cast<int64_t>(index);
        r.offset = layout.offsets[index];
        r.size = layout.counts[index];
        requests.push_back(std::move(r));
    }
}

// Requests come out in the order of this walk, not in offset order. For tiles, the window's first
// and last pixels give the tile rows and columns it touches: with 256-pixel tiles, x0 300 and
// width 400 cover pixels 300 to 699, which are columns 1 to 2. Separate planes repeat each tile
// once per band at (band * tiles_down + row) * tiles_across + column. Pixel-interleaved blocks
// hold every band at row * tiles_across + column.
std::vector<FetchRequest> window_requests(const RasterInfo& source,
                                          const std::vector<int32_t>& bands,
                                          const RemoteSource& remote, const SourceWindow& win) {
    const Layout layout = layout_of(source);
    std::vector<FetchRequest> requests;
    const uint64_t ta = remote.tiles_across;
    const uint64_t td = remote.tiles_down;
    if (source.tiled) {
        const uint64_t bw = static_cast<uint64_t>(std::max(source.block_width, 1));
        const uint64_t bh = static_cast<uint64_t>(std::max(source.block_height, 1));
        const uint64_t x0 = static_cast<uint64_t>(win.x0);
        const uint64_t y0 = static_cast<uint64_t>(win.y0);
        const uint64_t x1 = x0 + static_cast<uint64_t>(win.width) - 1;
        const uint64_t y1 = y0 + static_cast<uint64_t>(win.height) - 1;
        for (uint64_t tr = y0 / bh; tr <= y1 / bh; ++tr) {
            for (uint64_t tc = x0 / bw; tc <= x1 / bw; ++tc) {
                if (remote.pixel_interleaved) {
                    add_request(layout, tr * ta + tc, requests);
                    continue;
                }
                for (const int32_t band : bands) {
                    add_request(layout, (static_cast<uint64_t>(band) * td + tr) * ta + tc,
                                requests);
                }
            }
        }
        return requests;
    }
    // Strips span the full width, so only rows count: with 64 rows per strip, y0 100 and height 50
    // cover rows 100 to 149, which are strips 1 to 2. With separate planes, each band's strips
    // start spb strips after the previous band's.
    const uint64_t rps = static_cast<uint64_t>(std::max(source.rows_per_strip, 1));
    const uint64_t spb = blocks_over(source.height, static_cast<int64_t>(rps));
    const uint64_t first = static_cast<uint64_t>(win.y0) / rps;
    const uint64_t last = static_cast<uint64_t>(win.y0 + win.height - 1) / rps;
    if (remote.pixel_interleaved) {
        for (uint64_t s = first; s <= last; ++s) {
            add_request(layout, s, requests);
        }
        return requests;
    }
    for (const int32_t band : bands) {
        for (uint64_t s = first; s <= last; ++s) {
            add_request(layout, static_cast<uint64_t>(band) * spb + s, requests);
        }
    }
    return requests;
}

// A decoded block: its grid position and row-major samples.
struct DecodedBlock {
    // Pixel position of the block's top-left corner in the raster.
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t width = 0; // pixels per decoded row
    int64_t rows = 0;
    // The band held by a separate-plane block; 0 for pixel-interleaved blocks, which hold every
    // band.
    int32_t plane = 0;
    // rows * width pixels of spp values each, as filled by decode_tile_into.
    std::vector<float> samples;
};

// Clips the block to the window on both axes, so edge tiles that reach past the raster or the
// window copy only their inner part. With separate planes, only destinations whose band equals the
// block's plane receive data. With interleaved blocks, the sample offset picks band k out of each
// spp-wide pixel: for spp 3 and band 2, it reads samples 2, 5, 8 and so on. A band listed twice
// fills both of its destinations.
void place(const DecodedBlock& block, const std::vector<int32_t>& bands, int32_t spp,
           bool pixel_interleaved, const SourceWindow& win, int64_t stride,
           const std::vector<float*>& out) {
    const int64_t x_from = std::max<int64_t>(block.x0, win.x0);
    const int64_t x_to = std::min<int64_t>(block.x0 + block.width, win.x0 + win.width);
    const int64_t y_from = std::max<int64_t>(block.y0, win.y0);
    const int64_t y_to = std::min<int64_t>(block.y0 + block.rows, win.y0 + win.height);
    for (size_t k = 0; k < bands.size(); ++k) {
        if (!pixel_interleaved && bands[k] != block.plane) {
            continue;
        }
        const int64_t sample = pixel_interleaved ? bands[k] : 0;
        for (int64_t y = y_from; y < y_to; ++y) {
            const float* from = block.samples.data() +
                                ((y - block.y0) * block.width + (x_from - block.x0)) * spp + sample;
            // Destination rows lie stride floats apart, counted from the window's top-left pixel.
            float* to = out[k] + (y - win.y0) * stride + (x_from - win.x0);
            for (int64_t x = 0; x < x_to - x_from; ++x) {
                to[x] = from[x * spp];
            }
        }
    }
}

// Status 0 means no answer arrived. A 200 or 206 that still failed means the body held fewer bytes
// than the range asked for.
[[noreturn]] void throw_fetch_failure(const RemoteSource& remote, const FetchRequest& r) {
    std::string detail =
        r.http_status == 0 ? "no HTTP answer" : "HTTP status " + std::to_string(r.http_status);
    if (r.http_status == 200 || r.http_status == 206) {
        detail += ", answer too short";
    }
    throw std::runtime_error("Remote read failed: " + object_name(remote.location) + " (" + detail +
                             ")");
}

} // namespace

// Checks all of the following before any fetch: each band is in range (reported one-based), block
// lists exist (fill_tiff_layout leaves them empty otherwise), and the compression and data type
// can be decoded. The tile grid is computed from the block size even for striped files;
// read_remote_window uses it only for tiled ones.
RemoteSource prepare_remote_source(const std::string& path, const RasterInfo& source,
                                   const std::vector<int32_t>& bands) {
    for (const int32_t band : bands) {
        if (band < 0 || band >= source.band_count) {
            throw std::runtime_error("Band " + std::to_string(band + 1) + " does not exist in " +
                                     path);
        }
    }
    if (layout_of(source).offsets.empty()) {
        throw std::runtime_error("Remote reader cannot read " + path +
                                 ": not a GeoTIFF of whole-byte samples");
    }
    if (!is_decodable_compression(source.compression)) {
        throw std::runtime_error("Remote reader cannot decode compression " + source.compression +
                                 ": " + path);
    }
    if (decoded_sample_bytes(source.data_type) == 0) {
        throw std::runtime_error(std::string("Remote reader cannot convert data type ") +
                                 GDALGetDataTypeName(static_cast<GDALDataType>(source.data_type)) +
                                 ": " + path);
    }
    // Called here on the calling thread, before any worker fetches.
    ensure_curl_initialised();
    RemoteSource remote;
    remote.location = parse_s3_location(path);
    remote.pixel_interleaved = source.interleave == "PIXEL";
    remote.tiles_across = blocks_over(source.width, source.block_width);
    remote.tiles_down = blocks_over(source.height, source.block_height);
    return remote;
}

// Example: block height 256, 4 workers, 3 buffers, width 10000 give row_bytes 480000. A budget of
// 1e9 then gives m 2083 and fits 256 * 8 = 2048. For height 5000, each worker's share is ceil(5000
// / 4) = 1250, rounded up to whole blocks as 1280. The result is min(2048, 1280) = 1280.
int32_t remote_strip_rows(const RasterInfo& source, int32_t buffers_per_worker, int32_t workers,
                          uint64_t budget) {
    const uint64_t b = static_cast<uint64_t>(std::max(source.block_height, 1));
    const uint64_t t = static_cast<uint64_t>(std::max(workers, 1));
    const uint64_t h = static_cast<uint64_t>(std::max(source.height, 0));
    // 4 bytes per float, per pixel of width, per worker and per buffer.
    const uint64_t row_bytes = 4ull * static_cast<uint64_t>(source.width) * t *
                               static_cast<uint64_t>(std::max(buffers_per_worker, 1));
    // A zero-width raster gives m 0, which falls to one block below.
    const uint64_t m = row_bytes == 0 ? 0 : budget / row_bytes;
    // Under two blocks' worth the strip is one block even if that exceeds the budget; otherwise
    // the budget is rounded down to whole blocks.
    const uint64_t fits = m < 2 * b ? b : b * (m / b);
    // Decoding is the remote path's main cost and runs on the strip's worker: no strip taller
    // than what leaves every worker one.
    const uint64_t per_worker = b * (((h + t - 1) / t + b - 1) / b);
    const uint64_t candidate = std::min(fits, per_worker);
    // Capped at the raster height, but never below one block, so a raster shorter than a block
    // still gets a full block of rows.
    const uint64_t rows = std::max(std::min(candidate, h), b);
    return static_cast<int32_t>(std::min<uint64_t>(rows, INT32_MAX));
}

// Stops at the first failed request, in list order. Only one decoded block is held at a time, and
// each payload is freed once placed. Tile indices map back to position like this: with
// tiles_across 4 and tiles_down 3, per_plane is 12, and index 29 gives plane 2, in-plane 5, column
// 1, row 1.
void read_remote_window(const RasterInfo& source, const std::vector<int32_t>& bands,
                        const RemoteSource& remote, const SourceWindow& window, int32_t row_stride,
                        const std::vector<float*>& destinations) {
    if (window.width <= 0 || window.height <= 0) {
        return;
    }
    std::vector<FetchRequest> requests = window_requests(source, bands, remote, window);
    fetch_ranges(remote.location, requests);
    // Interleaved blocks carry every band of the source, so spp counts the source's bands, not the
    // plan's.
    const int32_t spp = remote.pixel_interleaved ? source.band_count : 1;
    TileFormat format;
    format.samples = spp;
    format.compression = source.compression;
    format.predictor = source.predictor;
    format.data_type = source.data_type;
    format.big_endian = source.big_endian;
    const uint64_t per_plane = remote.tiles_across * remote.tiles_down;
    const int64_t rps = std::max(source.rows_per_strip, 1);
    const int64_t spb = static_cast<int64_t>(blocks_over(source.height, rps));
    DecodedBlock block;
    std::vector<unsigned char> decoded_bytes;
    for (FetchRequest& r : requests) {
        if (r.status != fetch_delivered) {
            throw_fetch_failure(remote, r);
        }
        if (r.payload.empty()) {
            continue; // a block the file does not store reads as 0
        }
        const uint64_t index = static_cast<uint64_t>(r.index);
        if (source.tiled) {
            block.plane = remote.pixel_interleaved ? 0 : static_cast<int32_t>(index / per_plane);
            const uint64_t in_plane = remote.pixel_interleaved ? index : index % per_plane;
            block.x0 = static_cast<int64_t>(in_plane % remote.tiles_across) * source.block_width;
            block.y0 = static_cast<int64_t>(in_plane / remote.tiles_across) * source.block_height;
            block.width = source.block_width;
            block.rows = source.block_height;
        } else {
            // Strip indices split by strips per band: with spb 4, index 9 is plane 2, strip 1.
            block.plane = remote.pixel_interleaved ? 0 : static_cast<int32_t>(r.index / spb);
            const int64_t strip = remote.pixel_interleaved ? r.index : r.index % spb;
            block.x0 = 0;
            block.y0 = strip * rps;
            block.width = source.width;
            // The last strip may be short: for height 1000 and 256 rows per strip, strip 3 starts
            // at 768 and holds 232 rows.
            block.rows = std::min<int64_t>(rps, source.height - block.y0);
        }
        format.width = static_cast<int32_t>(block.width);
        format.height = static_cast<int32_t>(block.rows);
        // Turns a decoder error into a message that names the block index and the object.
        try {
            decode_tile_into(r.payload.data(), r.payload.size(), format, decoded_bytes,
                             block.samples);
        } catch (const CorruptPayload& e) {
            throw std::runtime_error("Corrupt " + std::string(source.tiled ? "tile " : "strip ") +
                                     std::to_string(r.index) + " in " +
                                     object_name(remote.location) + ": " + e.what());
        }
        // Swapping with an empty vector releases the payload's memory at once, which clear would
        // not do.
        std::vector<unsigned char>().swap(r.payload);
        place(block, bands, spp, remote.pixel_interleaved, window, row_stride, destinations);
    }
}

} // namespace tarnvale
