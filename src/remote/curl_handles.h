#pragma once

// Owning handles for libcurl objects.

#include <memory>

#include <curl/curl.h>

namespace tarnvale {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlHeadersDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlHeadersDeleter>;

// libcurl's process-wide initialisation, done once; call it on the calling thread before
// workers create handles.
void ensure_curl_initialised();

} // namespace tarnvale
