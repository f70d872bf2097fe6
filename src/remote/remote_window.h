#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/raster_info.h"
#include "engine/source_window.h"
#include "remote/s3_location.h"

namespace tarnvale {

// One execution's remote source, shared read-only by its workers.
struct RemoteSource {
    S3Location location;
    bool pixel_interleaved = false;
    uint64_t tiles_across = 0;
    uint64_t tiles_down = 0;
};

// On the calling thread, before workers start: reads the location from the environment and
// refuses a source the reader cannot decode or a plan band the source does not have.
RemoteSource prepare_remote_source(const std::string& path, const RasterInfo& source,
                                   const std::vector<int32_t>& bands);

// Rows of a remote pixelwise strip: the largest multiple of the block height, from two blocks
// up, for which every worker's strip buffers (`buffers_per_worker` rows of width floats each:
// the input bands, the result and a streamed copy) fit the host budget, else one block height;
// but no more whole blocks than give every worker a strip, and never more than the raster
// unless it is shorter than a block.
int32_t remote_strip_rows(const RasterInfo& source, int32_t buffers_per_worker, int32_t workers,
                          uint64_t budget);

// Fetches, decodes and places the tiles or strips the window touches into `destinations`
// (one per plan band, window height rows of `row_stride` floats, already zero).
// Throws a runtime error naming the object and its HTTP status when a block cannot be
// fetched, and naming the object and the block when a payload does not decode.
void read_remote_window(const RasterInfo& source, const std::vector<int32_t>& bands,
                        const RemoteSource& remote, const SourceWindow& window, int32_t row_stride,
                        const std::vector<float*>& destinations);

} // namespace tarnvale
