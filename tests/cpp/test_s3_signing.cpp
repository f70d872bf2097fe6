#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/s3_location.h"
#include "remote/s3_signing.h"

namespace tarnvale {
namespace {

// Sets or unsets the AWS variables for one scope and restores them after.
class ScopedAwsEnv {
public:
    explicit ScopedAwsEnv(
        const std::vector<std::pair<const char*, std::optional<std::string>>>& vars) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : vars) {
            if (value) {
                setenv(name, value->c_str(), 1);
            }
        }
    }
    ~ScopedAwsEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

private:
    static constexpr std::array<const char*, 6> names = {
        "AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
        "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",      "AWS_REGION"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// An anonymous location to the region's endpoint host.
S3Location plain(const char* bucket, const char* key, const char* region, std::string endpoint) {
    return {bucket, key, region, std::move(endpoint), "", "", "", true, "https", false};
}

TEST(S3Location, SplitsPathsAndReadsTheEnvironment) {
    struct Case {
        const char* path;
        std::vector<std::pair<const char*, std::optional<std::string>>> env;
        S3Location expected;
    };
    const std::string east = "s3.us-east-1.amazonaws.com";
    const std::vector<Case> cases = {
        {"s3://bucket/dir/scene.tif", {}, plain("bucket", "dir/scene.tif", "us-east-1", east)},
        {"/vsis3/bucket/dir/scene.tif", {}, plain("bucket", "dir/scene.tif", "us-east-1", east)},
        {"bucket/dir/scene.tif", {}, plain("bucket", "dir/scene.tif", "us-east-1", east)},
        {"s3://bucket", {}, plain("bucket", "", "us-east-1", east)},
        {"s3://bucket/", {}, plain("bucket", "", "us-east-1", east)},
        {"S3://bucket/k", {}, plain("S3:", "/bucket/k", "us-east-1", east)},
        {"s3://b/k",
         {{"AWS_DEFAULT_REGION", "eu-west-3"}},
         plain("b", "k", "eu-west-3", "s3.eu-west-3.amazonaws.com")},
        {"s3://b/k", {{"AWS_DEFAULT_REGION", ""}}, plain("b", "k", "", "s3..amazonaws.com")},
        {"s3://b/k",
         {{"AWS_ENDPOINT_URL", "127.0.0.1:9000"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
         {"b", "k", "us-east-1", "127.0.0.1:9000", "", "s", "", true, "https", true}},
        {"s3://b/k",
         {{"AWS_ENDPOINT_URL", "http://minio.local:9000"},
          {"AWS_ACCESS_KEY_ID", "id"},
          {"AWS_SECRET_ACCESS_KEY", "s"},
          {"AWS_SESSION_TOKEN", "t"}},
         {"b", "k", "us-east-1", "minio.local:9000", "id", "s", "t", false, "http", true}},
        {"s3://b/k",
         {{"AWS_ENDPOINT_URL", "https://store.example"}, {"AWS_ACCESS_KEY_ID", ""}},
         {"b", "k", "us-east-1", "store.example", "", "", "", true, "https", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ScopedAwsEnv env(c.env);
        const S3Location got = parse_s3_location(c.path);
        const S3Location& want = c.expected;
        EXPECT_EQ(got.bucket, want.bucket);
        EXPECT_EQ(got.key, want.key);
        EXPECT_EQ(got.region, want.region);
        EXPECT_EQ(got.endpoint, want.endpoint);
        EXPECT_EQ(got.access_key_id, want.access_key_id);
        EXPECT_EQ(got.secret_access_key, want.secret_access_key);
        EXPECT_EQ(got.session_token, want.session_token);
        EXPECT_EQ(got.anonymous, want.anonymous);
        EXPECT_EQ(got.scheme, want.scheme);
        EXPECT_EQ(got.path_style, want.path_style);
    }
    EXPECT_TRUE(is_remote_path("s3://b/k"));
    EXPECT_TRUE(is_remote_path("/vsis3/b/k"));
    EXPECT_FALSE(is_remote_path("S3://b/k"));
    EXPECT_FALSE(is_remote_path("/VSIS3/b/k"));
    EXPECT_FALSE(is_remote_path("/vsimem/b/k"));
}

TEST(S3Signing, PrimitivesMatchPublishedVectors) {
    // RFC 4231, test case 2.
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xf0\xff", 4) + std::string(28, '\x01')).substr(0, 10),
              "000ff0ff01");
    EXPECT_EQ(percent_encode_key("a-z_0.9~/A Z+=:,\xC3\xA9%"),
              "a-z_0.9~/A%20Z%2B%3D%3A%2C%C3%A9%25");
}

S3Location signed_location() {
    S3Location l;
    l.bucket = "examplebucket";
    l.key = "dir/scene 1+.tif";
    l.region = "us-east-1";
    l.endpoint = "s3.us-east-1.amazonaws.com";
    l.access_key_id = "AKIAIOSFODNN7EXAMPLE";
    l.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    l.anonymous = false;
    return l;
}

constexpr int64_t may_24_2013 = 1369353600; // 20130524T000000Z
const char* const empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3Signing, CanonicalRequestIsByteExact) {
    S3Location l = signed_location();
    const std::string headers_start =
        "GET\n/dir/scene%201%2B.tif\n\nhost:examplebucket.s3.us-east-1"
        ".amazonaws.com\nx-amz-content-sha256:" +
        std::string(empty_hash) + "\nx-amz-date:20130524T000000Z";
    EXPECT_EQ(canonical_get_request(l, may_24_2013),
              headers_start + "\n\nhost;x-amz-content-sha256;x-amz-date\n" + empty_hash);
    l.session_token = "token/+=";
    EXPECT_EQ(canonical_get_request(l, may_24_2013),
              headers_start +
                  "\nx-amz-security-token:token/+=\n\nhost;x-amz-content-sha256;x-amz-date;"
                  "x-amz-security-token\n" +
                  empty_hash);

    // Path style to a configured endpoint signs its host and carries the bucket in the path;
    // a port that is the scheme's default is not sent, so it is not signed either.
    l.session_token.clear();
    l.path_style = true;
    l.scheme = "http";
    for (const char* endpoint : {"127.0.0.1:8333", "store.example:80"}) {
        l.endpoint = endpoint;
        const std::string host =
            std::string(endpoint) == "127.0.0.1:8333" ? endpoint : "store.example";
        EXPECT_EQ(
            canonical_get_request(l, may_24_2013).substr(0, 60),
            ("GET\n/examplebucket/dir/scene%201%2B.tif\n\nhost:" + host + "\n").substr(0, 60));
        EXPECT_EQ(sign_s3_get(l, may_24_2013).url,
                  "http://" + std::string(endpoint) + "/examplebucket/dir/scene%201%2B.tif");
    }
}

TEST(S3Signing, HeaderLinesCarryWhatWasSigned) {
    S3Location l = signed_location();
    SignedGet get = sign_s3_get(l, may_24_2013);
    EXPECT_EQ(get.url, "https://examplebucket.s3.us-east-1.amazonaws.com/dir/scene%201%2B.tif");
    ASSERT_EQ(get.headers.size(), 3u);
    EXPECT_EQ(get.headers[0], "x-amz-content-sha256: " + std::string(empty_hash));
    EXPECT_EQ(get.headers[1], "x-amz-date: 20130524T000000Z");
    EXPECT_EQ(
        get.headers[2].rfind("Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/"
                             "20130524/us-east-1/s3/aws4_request,SignedHeaders=host;"
                             "x-amz-content-sha256;x-amz-date,Signature=",
                             0),
        0u);
    // The secret enters only the key derivation.
    for (const std::string& line : get.headers) {
        EXPECT_EQ(line.find(l.secret_access_key), std::string::npos);
    }
    const std::string before = get.headers[2];
    l.key = "dir/scene 1+.tiff";
    EXPECT_NE(sign_s3_get(l, may_24_2013).headers[2], before);
    l.session_token = "token";
    get = sign_s3_get(l, may_24_2013);
    ASSERT_EQ(get.headers.size(), 4u);
    EXPECT_EQ(get.headers[2], "x-amz-security-token: token");
}

#ifdef TARNVALE_TEST_PYTHON
// The Authorization header botocore's SigV4 signer gives the same request.
std::string botocore_authorization(const S3Location& l, const std::string& url, int64_t time) {
    const std::string script =
        "import datetime, sys\n"
        "from unittest import mock\n"
        "import botocore.auth, botocore.awsrequest, botocore.credentials\n"
        "key_id, secret, token, region, url, when = sys.argv[1:7]\n"
        "creds = botocore.credentials.Credentials(key_id, secret, token or None)\n"
        "request = botocore.awsrequest.AWSRequest(method='GET', url=url)\n"
        "now = datetime.datetime.utcfromtimestamp(int(when))\n"
        "with mock.patch('botocore.auth.get_current_datetime', return_value=now):\n"
        "    botocore.auth.S3SigV4Auth(creds, 's3', region).add_auth(request)\n"
        "print(request.headers['Authorization'])\n";
    std::string command = std::string(TARNVALE_TEST_PYTHON) + " -W ignore -c \"$TV_SCRIPT\" ";
    for (const std::string& arg : {l.access_key_id, l.secret_access_key, l.session_token, l.region,
                                   url, std::to_string(time)}) {
        command += "'" + arg + "' ";
    }
    setenv("TV_SCRIPT", script.c_str(), 1);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char chunk[512];
    while (pipe && std::fgets(chunk, sizeof(chunk), pipe.get()) != nullptr) {
        output += chunk;
    }
    unsetenv("TV_SCRIPT");
    return output;
}

std::string signature_of(const std::string& authorization) {
    const size_t at = authorization.find("Signature=");
    return at == std::string::npos ? "" : authorization.substr(at + 10, 64);
}

TEST(S3Signing, SignatureEqualsAnIndependentSigner) {
    S3Location l = signed_location();
    for (const char* token : {"", "FQoGZXIvYXdzEXAMPLE/token+="}) {
        SCOPED_TRACE(token);
        l.session_token = token;
        const SignedGet get = sign_s3_get(l, may_24_2013);
        const std::string theirs = botocore_authorization(l, get.url, may_24_2013);
        ASSERT_FALSE(signature_of(theirs).empty()) << "botocore gave: " << theirs;
        EXPECT_EQ(signature_of(get.headers.back()), signature_of(theirs));
    }
}
#endif

} // namespace
} // namespace tarnvale
