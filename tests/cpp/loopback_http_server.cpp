/*
 * Serves a fixed map of path to bytes over HTTP on a loopback port the system picks. The
 * constructor binds and starts an acceptor thread that polls the listener and hands each
 * connection to a worker thread of its own. Each worker records the raw request under the mutex,
 * waits delay_ms_, then answers 404, a 206 byte range or the whole object with 200. open_ and
 * max_open_ count connections served at once; the destructor stops the acceptor before closing the
 * listener and joining the workers.
 */
#include "loopback_http_server.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnvale::test {
namespace {

void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A failed or closed send drops the rest of the reply; MSG_NOSIGNAL keeps a peer that hung
        // up from raising SIGPIPE.
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

std::string header_value(const std::string& request, const std::string& name) {
    // Matching is case-sensitive and needs the leading CRLF and the exact ": " separator; the 4
    // skipped bytes are those two pairs, and a value with no CRLF after it runs to the end.
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(std::map<std::string, std::string> objects)
    : objects_(std::move(objects)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname then reads back which one for port_.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stopping_ = true;
    // Joining the acceptor first means no accept runs on a closed descriptor and workers_ stops
    // growing before it is walked.
    acceptor_.join();
    ::close(listener_);
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::string LoopbackHttpServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 20 ms timeout bounds how long the destructor waits for stopping_ to be seen.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection >= 0) {
            workers_.emplace_back([this, connection] { serve(connection); });
        }
    }
}

void LoopbackHttpServer::serve(int connection) {
    const int open = ++open_;
    int seen = max_open_.load();
    // Raises max_open_ to open unless a larger count is already stored; a failed compare_exchange
    // reloads seen and retries.
    while (open > seen && !max_open_.compare_exchange_weak(seen, open)) {
    }
    std::string request;
    char chunk[4096];
    // Reads only up to the blank line ending the headers; on a closed or failed recv the partial
    // request is still recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        request.append(chunk, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));

    std::istringstream line(request);
    std::string method;
    std::string path;
    line >> method >> path;
    const auto found = objects_.find(path);
    std::string head;
    std::string body;
    unsigned long long first = 0;
    unsigned long long last = 0;
    const std::string range = header_value(request, "Range");
    if (found == objects_.end()) {
        head = "HTTP/1.1 404 Not Found\r\n";
        body = "<Error><Code>NoSuchKey</Code></Error>";
    } else if (!ignore_range_ &&
               std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
               first < found->second.size()) {
        last = std::min<unsigned long long>(last, found->second.size() - 1);
        body = found->second.substr(first, last - first + 1);
        body.resize(body.size() - std::min(body.size(), short_by_.load()));
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
               "-" + std::to_string(first + body.size() - 1) + "/" +
               std::to_string(found->second.size()) + "\r\n";
    } else {
        head = "HTTP/1.1 200 OK\r\n";
        body = found->second;
    }
    // open_ drops before the reply is sent, so a client that has read its reply never still counts
    // as open.
    --open_;
    send_all(connection, head + "Content-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
    ::close(connection);
}

} // namespace tarnvale::test
