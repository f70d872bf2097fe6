#pragma once

#include <string>

namespace tarnvale {

// Where an S3 object is and with which credentials it is read. The credentials live only here,
// in memory: the secret enters nothing but the signing-key derivation.
struct S3Location {
    std::string bucket;
    std::string key; // without a leading "/"
    std::string region;
    std::string endpoint; // host[:port], no scheme
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    bool anonymous = true; // no access key id
    std::string scheme = "https";
    // AWS_ENDPOINT_URL was set: signed requests go path-style to `endpoint` and sign its host;
    // otherwise they go to the bucket's virtual host on the region's endpoint host.
    bool path_style = false;
};

// The path with "/vsis3/" or "s3://" dropped, split at the first "/", and the AWS_* variables
// read once. Raises nothing of its own.
S3Location parse_s3_location(const std::string& path);

// "s3." + region + the S3 endpoint host suffix.
std::string region_endpoint_host(const std::string& region);

// The object as users name it, for messages: "s3://" + bucket + "/" + key.
std::string object_name(const S3Location& location);

// True when the path begins with "s3://" or "/vsis3/" (case-sensitive).
bool is_remote_path(const std::string& path);

} // namespace tarnvale
