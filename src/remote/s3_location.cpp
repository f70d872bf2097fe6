/*
 * Turns an S3 path into an S3Location. The bucket and key come from the path; credentials, region
 * and endpoint come from AWS_* environment variables. Helpers name the object for messages, build
 * a region's endpoint host and tell S3 paths from others.
 */
#include "remote/s3_location.h"

#include <cstdlib>

namespace tarnvale {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    // rfind from position 0 only tests the start and never searches further in.
    return text.rfind(prefix, 0) == 0;
}

// A variable set to the empty text counts as set.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

} // namespace

std::string region_endpoint_host(const std::string& region) {
    return "s3." + region + ".amazonaws.com";
}

std::string object_name(const S3Location& location) {
    return "s3://" + location.bucket + "/" + location.key;
}

bool is_remote_path(const std::string& path) {
    return starts_with(path, "s3://") || starts_with(path, "/vsis3/");
}

// "/vsis3/b/dir/x.tif" gives bucket "b" and key "dir/x.tif". With no slash, the whole remainder is
// the bucket and the key is empty. A path with neither prefix is split as it stands.
S3Location parse_s3_location(const std::string& path) {
    std::string rest = path;
    if (starts_with(rest, "/vsis3/")) {
        rest.erase(0, 7);
    } else if (starts_with(rest, "s3://")) {
        rest.erase(0, 5);
    }
    S3Location location;
    const size_t slash = rest.find('/');
    location.bucket = rest.substr(0, slash);
    location.key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    location.access_key_id = env_or("AWS_ACCESS_KEY_ID", "");
    location.secret_access_key = env_or("AWS_SECRET_ACCESS_KEY", "");
    location.session_token = env_or("AWS_SESSION_TOKEN", "");
    location.region = env_or("AWS_DEFAULT_REGION", "us-east-1");
    const char* endpoint_url = std::getenv("AWS_ENDPOINT_URL");
    if (endpoint_url != nullptr) {
        location.endpoint = endpoint_url;
        location.path_style = true;
        for (const char* scheme : {"http", "https"}) {
            const std::string prefix = std::string(scheme) + "://";
            if (starts_with(location.endpoint, prefix.c_str())) {
                location.scheme = scheme;
                location.endpoint.erase(0, prefix.size());
            }
        }
    } else {
        location.endpoint = region_endpoint_host(location.region);
    }
    // Whether requests go unsigned rests on the access key id alone.
    location.anonymous = location.access_key_id.empty();
    return location;
}

} // namespace tarnvale
