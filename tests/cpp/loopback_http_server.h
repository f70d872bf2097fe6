#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the fetch tests: it serves objects by path, answers
// single byte ranges with 206, and records what it was asked. One request per connection.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::test {

class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::map<std::string, std::string> objects);
    ~LoopbackHttpServer();

    int port() const { return port_; }
    // "127.0.0.1:" + port
    std::string endpoint() const;

    // Answers of 206 keep this many bytes fewer than asked for (a short answer).
    void set_short_by(size_t bytes) { short_by_ = bytes; }
    // Ranges are ignored: every answer is 200 with the whole object.
    void set_ignore_range(bool ignore) { ignore_range_ = ignore; }
    // Every answer waits this long before it is sent, so transfers overlap.
    void set_delay_ms(int ms) { delay_ms_ = ms; }

    std::vector<std::string> requests() const; // request line and headers, one text each
    int max_open_connections() const { return max_open_.load(); }

private:
    void accept_loop();
    void serve(int connection);

    std::map<std::string, std::string> objects_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<size_t> short_by_{0};
    std::atomic<int> delay_ms_{0};
    std::atomic<bool> ignore_range_{false};
    std::atomic<int> open_{0};
    std::atomic<int> max_open_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace tarnvale::test
