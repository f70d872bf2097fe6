/*
 * Builds AWS Signature Version 4 headers for a GET of an S3 object. s3_target works out the host,
 * the percent-encoded URI and the URL. signing_input builds the canonical request over the host,
 * content-hash and date headers, plus the session token when one is set. sign_s3_get hashes that
 * into the string to sign and derives the signing key through four chained HMACs. It returns the
 * URL with its header lines. canonical_get_request exposes the same canonical request. OpenSSL
 * supplies SHA-256 and HMAC.
 */
#include "remote/s3_signing.h"

#include <ctime>
#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace tarnvale {
namespace {

// Returns the 32 raw digest bytes; callers pass them through to_hex where text is needed.
std::string sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string format_utc(int64_t epoch_seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm parts{};
    gmtime_r(&t, &parts); // thread-safe, unlike gmtime
    char text[32];
    // strftime returns 0 when the text does not fit, giving an empty string; the formats used here
    // need 8 and 16 characters.
    const size_t length = std::strftime(text, sizeof(text), format, &parts);
    return std::string(text, length);
}

// curl sends the Host header without a port that is the scheme's default, so the signed host
// must not carry one either.
std::string host_as_sent(const std::string& host, const std::string& scheme) {
    // Only the scheme's own default port is dropped: "h:443" under https becomes "h", while
    // "h:9000" stays as it is.
    const std::string default_port = scheme == "http" ? ":80" : ":443";
    if (host.size() > default_port.size() &&
        host.compare(host.size() - default_port.size(), default_port.size(), default_port) == 0) {
        return host.substr(0, host.size() - default_port.size());
    }
    return host;
}

// Parts shared by the canonical request and the signature: date_stamp goes into the credential
// scope, and request_time goes into both the header and the string to sign.
struct SigningInput {
    std::string date_stamp;
    std::string request_time;
    std::string payload_hash;
    std::string signed_headers;
    std::string canonical_request;
};

SigningInput signing_input(const S3Location& location, const S3Target& target,
                           int64_t epoch_seconds) {
    SigningInput in;
    in.date_stamp = format_utc(epoch_seconds, "%Y%m%d");
    in.request_time = format_utc(epoch_seconds, "%Y%m%dT%H%M%SZ");
    // The GET has no body, so the payload hash is the digest of the empty string.
    in.payload_hash = to_hex(sha256(""));
    const bool token = !location.session_token.empty();
    // Signature Version 4 lists signed headers in sorted lower-case order; x-amz-security-token
    // sorts last, so appending it keeps that order.
    in.signed_headers = "host;x-amz-content-sha256;x-amz-date";
    std::string headers = "host:" + target.host + "\nx-amz-content-sha256:" + in.payload_hash +
                          "\nx-amz-date:" + in.request_time;
    if (token) {
        in.signed_headers += ";x-amz-security-token";
        headers += "\nx-amz-security-token:" + location.session_token;
    }
    // Newline-separated: method, URI, an empty query string, the header block, the signed header
    // list and the payload hash. The header block's own closing newline makes the double newline.
    in.canonical_request = "GET\n" + target.uri + "\n\n" + headers + "\n\n" + in.signed_headers +
                           "\n" + in.payload_hash;
    return in;
}

} // namespace

// "a/b c.tif" becomes "a/b%20c.tif". Slashes are kept so key segments stay path segments. Each
// byte is encoded on its own, so a multi-byte UTF-8 character yields several %XY groups.
std::string percent_encode_key(const std::string& key) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(key.size());
    for (const char c : key) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                          byte == '.' || byte == '~' || byte == '/';
        if (kept) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

S3Target s3_target(const S3Location& location) {
    S3Target target;
    const std::string key = percent_encode_key(location.key);
    // Anonymous requests go path-style to the endpoint even without AWS_ENDPOINT_URL. Signed ones
    // without it use the bucket's virtual host on the region's endpoint host.
    if (location.path_style || location.anonymous) {
        target.host = location.endpoint;
        target.uri = "/" + location.bucket + "/" + key;
    } else {
        target.host = location.bucket + "." + region_endpoint_host(location.region);
        target.uri = "/" + key;
    }
    // The URL keeps the host as given, while the signed host drops a default port to match the
    // Host header that curl sends.
    target.url = location.scheme + "://" + target.host + target.uri;
    target.host = host_as_sent(target.host, location.scheme);
    return target;
}

// A null result from HMAC is reported as bad_alloc. Keys of any length are accepted.
std::string hmac_sha256(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
             &length) == nullptr) {
        throw std::bad_alloc();
    }
    return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string to_hex(const std::string& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const char c : digest) {
        const unsigned char byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::string canonical_get_request(const S3Location& location, int64_t epoch_seconds) {
    return signing_input(location, s3_target(location), epoch_seconds).canonical_request;
}

SignedGet sign_s3_get(const S3Location& location, int64_t epoch_seconds) {
    const S3Target target = s3_target(location);
    const SigningInput in = signing_input(location, target, epoch_seconds);
    const std::string scope = in.date_stamp + "/" + location.region + "/s3/aws4_request";
    const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + in.request_time + "\n" + scope +
                                       "\n" + to_hex(sha256(in.canonical_request));
    // The key chain binds the signature to the date, region, service and request type, in that
    // order, matching the scope.
    const std::string k1 = hmac_sha256("AWS4" + location.secret_access_key, in.date_stamp);
    const std::string k2 = hmac_sha256(k1, location.region);
    const std::string k3 = hmac_sha256(k2, "s3");
    const std::string k4 = hmac_sha256(k3, "aws4_request");
    const std::string signature = to_hex(hmac_sha256(k4, string_to_sign));

    SignedGet get;
    get.url = target.url;
    get.headers.push_back("x-amz-content-sha256: " + in.payload_hash);
    get.headers.push_back("x-amz-date: " + in.request_time);
    if (!location.session_token.empty()) {
        get.headers.push_back("x-amz-security-token: " + location.session_token);
    }
    // The caller's Range header is not among the signed headers, so adding it leaves the signature
    // valid.
    get.headers.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + location.access_key_id +
                          "/" + scope + ",SignedHeaders=" + in.signed_headers +
                          ",Signature=" + signature);
    return get;
}

} // namespace tarnvale
