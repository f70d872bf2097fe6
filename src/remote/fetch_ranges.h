#pragma once

#include <cstdint>
#include <vector>

#include "remote/s3_location.h"

namespace tarnvale {

enum FetchStatus : int32_t {
    fetch_delivered = 0, // `payload` holds exactly `size` bytes
    fetch_failed = 1,    // the range's answer did not hold them; `payload` left as it was
};

// One tile or strip a worker wants.
struct FetchRequest {
    int64_t index = 0; // the caller's tile or strip number, carried through
    uint64_t offset = 0;
    uint64_t size = 0;
    std::vector<unsigned char> payload;
    int32_t status = fetch_delivered;
    // HTTP status of its range's answer; 0 when no answer arrived (a failed transfer).
    int32_t http_status = 0;
};

// A merged byte range [start, end) and the positions of the requests it serves.
struct FetchRange {
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<int32_t> members;
};

// Requests whose gap to the current range is at most this many bytes join it.
constexpr uint64_t fetch_merge_gap = 131072;

// Sorted by offset and merged; the list itself is not reordered.
std::vector<FetchRange> merge_fetch_ranges(const std::vector<FetchRequest>& requests);

// Fetches every request's bytes with one ranged GET per merged range, all over one multi handle
// with at most 8 connections. Sets each request's status (and payload when delivered); the order
// of the list is kept. Raises nothing of its own.
void fetch_ranges(const S3Location& location, std::vector<FetchRequest>& requests);

} // namespace tarnvale
