#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/s3_location.h"

namespace tarnvale {

// One signed GET of an object: its URL and the header lines that go with it (the caller adds
// its own "Range: " line).
struct SignedGet {
    std::string url;
    std::vector<std::string> headers;
};

// AWS Signature Version 4 for service "s3", GET with an empty body, at `epoch_seconds` (UTC).
// The location must not be anonymous. Keeps no state; safe on several threads at once.
SignedGet sign_s3_get(const S3Location& location, int64_t epoch_seconds);

// The canonical request that sign_s3_get signs at that time.
std::string canonical_get_request(const S3Location& location, int64_t epoch_seconds);

// Host, canonical URI and URL of requests for the location (signed or anonymous).
struct S3Target {
    std::string host;
    std::string uri; // percent-encoded, from "/"
    std::string url;
};
S3Target s3_target(const S3Location& location);

// Every byte but letters, digits, "-", "_", ".", "~" and "/" as %XY (upper-case hex).
std::string percent_encode_key(const std::string& key);

// HMAC-SHA256 (RFC 2104): the 32 raw bytes of the MAC.
std::string hmac_sha256(const std::string& key, const std::string& message);

// 64 lower-case hex digits of a 32-byte digest, high nibble first.
std::string to_hex(const std::string& digest);

} // namespace tarnvale
