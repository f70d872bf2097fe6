#include "remote/fetch_ranges.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <numeric>
#include <string>

#include "remote/curl_handles.h"
#include "remote/s3_signing.h"

namespace tarnvale {
namespace {

// One range's transfer and what arrived for it.
struct Transfer {
    const FetchRange* range = nullptr;
    CurlEasy handle;
    CurlHeaders headers;
    std::vector<unsigned char> body; // bytes from range->start on
    uint64_t received = 0;           // body bytes of the answer so far, kept or not
    long http_status = 0;
    bool complete = false; // a whole-object answer has delivered the range; the rest is cut
    CURLcode result = CURLE_OK;
};

// A 206 answer is the range itself; a 200 answer is the whole object, from which the range is
// cut (and the transfer ended once it has arrived); any other answer is an error page, not data.
size_t append_response_bytes(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (t.http_status == 0) {
        curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &t.http_status);
    }
    const uint64_t wanted = t.range->end - t.range->start;
    const uint64_t first = t.http_status == 206 ? 0 : t.range->start; // body position of start
    if (t.http_status == 206 || t.http_status == 200) {
        const uint64_t from = std::max(t.received, first);
        const uint64_t to = std::min(t.received + bytes, first + wanted);
        if (to > from) {
            t.body.insert(t.body.end(), data + (from - t.received), data + (to - t.received));
        }
    }
    t.received += bytes;
    if (t.http_status == 200 && t.body.size() == wanted) {
        t.complete = true;
        return 0; // the rest of the object is not needed
    }
    return bytes;
}

bool answer_usable(const Transfer& t) {
    const bool answered = t.result == CURLE_OK || (t.complete && t.result == CURLE_WRITE_ERROR);
    return answered && (t.http_status == 206 || t.http_status == 200);
}

std::string range_header(const FetchRange& range) {
    return "Range: bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1);
}

void prepare_transfer(const S3Location& location, Transfer& t) {
    std::vector<std::string> lines{range_header(*t.range)};
    std::string url;
    if (location.anonymous) {
        url = s3_target(location).url;
    } else {
        // Read anew for every range: a batch may outlast a second.
        SignedGet signed_get = sign_s3_get(location, static_cast<int64_t>(std::time(nullptr)));
        url = std::move(signed_get.url);
        lines.insert(lines.end(), signed_get.headers.begin(), signed_get.headers.end());
    }
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(t.headers.get(), line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        t.headers.release();
        t.headers.reset(grown);
    }
    t.handle.reset(curl_easy_init());
    if (!t.handle) {
        throw std::bad_alloc();
    }
    CURL* h = t.handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_response_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    // Workers run on threads of their own: no signals for time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    t.body.reserve(t.range->end - t.range->start);
}

void drive(CURLM* multi, std::vector<Transfer>& transfers) {
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                Transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                t->result = message->data.result;
            }
        }
        if (running > 0) {
            curl_multi_wait(multi, nullptr, 0, 50, nullptr);
        }
    } while (running > 0);
    for (Transfer& t : transfers) {
        if (t.http_status == 0 && t.handle) {
            curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &t.http_status);
        }
    }
}

void scatter(const Transfer& t, std::vector<FetchRequest>& requests) {
    const bool usable = answer_usable(t);
    for (const int32_t position : t.range->members) {
        FetchRequest& request = requests[static_cast<size_t>(position)];
        request.http_status = static_cast<int32_t>(t.http_status);
        const uint64_t at = request.offset - t.range->start;
        if (!usable || at + request.size > t.body.size()) {
            request.status = fetch_failed;
            continue;
        }
        const auto first = t.body.begin() + static_cast<std::ptrdiff_t>(at);
        request.payload.assign(first, first + static_cast<std::ptrdiff_t>(request.size));
        request.status = fetch_delivered;
    }
}

} // namespace

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::vector<FetchRange> merge_fetch_ranges(const std::vector<FetchRequest>& requests) {
    std::vector<int32_t> order(requests.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return requests[static_cast<size_t>(a)].offset < requests[static_cast<size_t>(b)].offset;
    });
    std::vector<FetchRange> ranges;
    for (const int32_t position : order) {
        const FetchRequest& r = requests[static_cast<size_t>(position)];
        if (ranges.empty() || r.offset > ranges.back().end + fetch_merge_gap) {
            ranges.push_back(FetchRange{r.offset, r.offset + r.size, {position}});
        } else {
            ranges.back().end = std::max(ranges.back().end, r.offset + r.size);
            ranges.back().members.push_back(position);
        }
    }
    return ranges;
}

void fetch_ranges(const S3Location& location, std::vector<FetchRequest>& requests) {
    if (requests.empty()) {
        return;
    }
    ensure_curl_initialised();
    const std::vector<FetchRange> ranges = merge_fetch_ranges(requests);
    // The multi handle outlives the transfers: an easy handle cleaned up while still added
    // detaches itself, so no path out of here leaves one attached.
    CurlMulti multi(curl_multi_init());
    if (!multi) {
        throw std::bad_alloc();
    }
    std::vector<Transfer> transfers(ranges.size());
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, 8L);
    for (size_t i = 0; i < ranges.size(); ++i) {
        transfers[i].range = &ranges[i];
        if (ranges[i].end == ranges[i].start) {
            // Nothing to ask for: its members are delivered empty.
            transfers[i].http_status = 206;
            continue;
        }
        prepare_transfer(location, transfers[i]);
        curl_multi_add_handle(multi.get(), transfers[i].handle.get());
    }
    drive(multi.get(), transfers);
    for (Transfer& t : transfers) {
        scatter(t, requests);
        if (t.handle) {
            curl_multi_remove_handle(multi.get(), t.handle.get());
        }
    }
}

} // namespace tarnvale
