/*
 * Tests both how byte-range requests are merged and how they are fetched over HTTP from a local
 * loopback server. `requests_for` turns (offset, size) pairs into `FetchRequest`s numbered by
 * their list position, and those numbers are what a `FetchRange`'s members hold. The fixture
 * serves one 3,000,000-byte object at a path-style address, and `expect_delivered` checks each
 * payload against the same slice of that object. The fetch tests cover order, short answers, a cap
 * on connections, servers that ignore Range, error answers, refused connections and empty input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "remote/fetch_ranges.h"

namespace tarnvale {
namespace {

using test::LoopbackHttpServer;

struct Wanted {
    uint64_t offset;
    uint64_t size;
};

// Indexes are positions in `wanted`, so the member lists expected by the merge cases and the index
// checks after a fetch both refer to list order.
std::vector<FetchRequest> requests_for(const std::vector<Wanted>& wanted) {
    std::vector<FetchRequest> requests;
    for (size_t i = 0; i < wanted.size(); ++i) {
        FetchRequest r;
        r.index = static_cast<int64_t>(i);
        r.offset = wanted[i].offset;
        r.size = wanted[i].size;
        requests.push_back(r);
    }
    return requests;
}

struct MergeCase {
    const char* name;
    std::vector<Wanted> requests;
    std::vector<FetchRange> ranges;
};

TEST(FetchRanges, MergesRequestsWithinTheGapLimit) {
    // The first request ends at 1500, so a gap of exactly 131072 still merges and 131073 splits:
    // the limit is inclusive. In the third case the range runs from the smallest offset, 100, to
    // the largest end, 900 + 100 = 1000.
    const std::vector<MergeCase> cases = {
        {"gap of exactly 131072",
         {{1000, 500}, {1500 + 131072, 10}},
         {{1000, 1500 + 131072 + 10, {0, 1}}}},
        {"gap one byte more",
         {{1000, 500}, {1500 + 131073, 10}},
         {{1000, 1500, {0}}, {1500 + 131073, 1500 + 131073 + 10, {1}}}},
        {"descending, overlapping and duplicate",
         {{900, 100}, {100, 50}, {100, 50}, {120, 500}},
         {{100, 1000, {1, 2, 3, 0}}}},
        {"a request inside another keeps the end", {{0, 1000}, {10, 5}}, {{0, 1000, {0, 1}}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FetchRange> ranges = merge_fetch_ranges(requests_for(c.requests));
        ASSERT_EQ(ranges.size(), c.ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].start, c.ranges[i].start);
            EXPECT_EQ(ranges[i].end, c.ranges[i].end);
            // Equal offsets have no fixed order among themselves.
            std::vector<int32_t> members = ranges[i].members;
            std::vector<int32_t> expected = c.ranges[i].members;
            // Sorting both lists makes the comparison ignore member order.
            std::sort(members.begin(), members.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(members, expected);
        }
    }
}

class FetchFromLoopback : public ::testing::Test {
protected:
    static std::string object_bytes(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Bytes 256 apart always differ, because i * 7 gains 1792 (a multiple of 256) while i
            // / 251 gains 1 or 2. A slice read from a wrong offset therefore fails the payload
            // check.
            bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
        }
        return bytes;
    }

    S3Location location() const {
        S3Location l;
        l.bucket = "bucket";
        l.key = "dir/scene.tif";
        l.endpoint = server.endpoint();
        l.scheme = "http";
        l.path_style = true;
        return l;
    }

    void expect_delivered(const std::vector<FetchRequest>& requests) const {
        for (const FetchRequest& r : requests) {
            SCOPED_TRACE(r.index);
            ASSERT_EQ(r.status, fetch_delivered);
            EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()),
                      object.substr(r.offset, r.size));
        }
    }

    const std::string object = object_bytes(3'000'000);
    // `object` is declared before `server`, so it is already built when the server is constructed
    // with it. The path joins bucket and key as `location()` asks with `path_style`.
    LoopbackHttpServer server{{{"/bucket/dir/scene.tif", object}}};
};

TEST_F(FetchFromLoopback, DeliversEachRequestItsOwnBytesInTheGivenOrder) {
    std::vector<FetchRequest> requests =
        requests_for({{2'000'000, 300}, {500'000, 40}, {10, 10}, {10, 10}, {22, 3}});
    // The requests at 10, 10 and 22 merge into 10..25, while 500,000 and 2,000,000 lie too far
    // apart to merge, so three GETs are expected.
    fetch_ranges(location(), requests);
    expect_delivered(requests);
    // The fetch must leave the vector in the order it was given and must not renumber it.
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].index, static_cast<int64_t>(i));
    }
    const std::vector<std::string> asked = server.requests();
    ASSERT_EQ(asked.size(), 3u);
    bool small_range = false;
    for (const std::string& request : asked) {
        EXPECT_EQ(request.rfind("GET /bucket/dir/scene.tif HTTP/1.1\r\n", 0), 0u) << request;
        small_range =
            small_range || request.find("\r\nRange: bytes=10-24\r\n") != std::string::npos;
    }
    EXPECT_TRUE(small_range);
}

TEST_F(FetchFromLoopback, ShortAnswerFailsOnlyTheRequestsItDoesNotHold) {
    server.set_short_by(5);
    // Offsets 100..150 and 200..250 sit 50 bytes apart, so they merge into one range. When that
    // answer comes back short, the first request is still whole and the second is not, yet the 206
    // status is kept on the failed request.
    std::vector<FetchRequest> requests = requests_for({{100, 50}, {200, 50}});
    fetch_ranges(location(), requests);
    EXPECT_EQ(requests[0].status, fetch_delivered);
    EXPECT_EQ(requests[1].status, fetch_failed);
    EXPECT_TRUE(requests[1].payload.empty());
    EXPECT_EQ(requests[1].http_status, 206);
}

TEST_F(FetchFromLoopback, ManyRangesCompleteOverAtMostEightConnections) {
    server.set_delay_ms(40);
    std::vector<Wanted> wanted;
    for (uint64_t i = 0; i < 20; ++i) {
        // Each gap is 139,000 - i bytes, at least 138,981, which is above 131,072, so none merge
        // and the server sees 20 requests. The 40 ms delay keeps connections open together long
        // enough for the cap to show.
        wanted.push_back({i * 140'000, 1000 + i});
    }
    std::vector<FetchRequest> requests = requests_for(wanted);
    fetch_ranges(location(), requests);
    expect_delivered(requests);
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_LE(server.max_open_connections(), 8);
}

TEST_F(FetchFromLoopback, WholeObjectAnswerIsCutToTheRange) {
    server.set_ignore_range(true);
    // The gap is 1,000,100 - 1,000,064 = 36, so both requests share one range and must be cut out
    // of the whole object.
    std::vector<FetchRequest> requests = requests_for({{1'000'000, 64}, {1'000'100, 10}});
    fetch_ranges(location(), requests);
    expect_delivered(requests);
}

TEST_F(FetchFromLoopback, ErrorAnswersAndFailedTransfersAreNotData) {
    S3Location missing = location();
    missing.key = "absent.tif";
    std::vector<FetchRequest> requests = requests_for({{0, 10}});
    fetch_ranges(missing, requests);
    EXPECT_EQ(requests[0].status, fetch_failed);
    // The 404 is recorded in `http_status`; with no answer at all, as in the refused connection
    // below, it stays 0.
    EXPECT_EQ(requests[0].http_status, 404);

    S3Location closed = location();
    closed.endpoint = "127.0.0.1:1"; // nothing listens there
    requests = requests_for({{0, 10}});
    fetch_ranges(closed, requests);
    EXPECT_EQ(requests[0].status, fetch_failed);
    EXPECT_EQ(requests[0].http_status, 0);
}

TEST_F(FetchFromLoopback, EmptyListAndEmptyRequestsAskForNothing) {
    std::vector<FetchRequest> none;
    fetch_ranges(location(), none);
    // A zero-size request counts as delivered with an empty payload and causes no HTTP request.
    std::vector<FetchRequest> empty = requests_for({{500, 0}});
    fetch_ranges(location(), empty);
    EXPECT_EQ(empty[0].status, fetch_delivered);
    EXPECT_TRUE(empty[0].payload.empty());
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace tarnvale
