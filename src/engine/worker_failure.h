#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tarnvale {

// Carries the first failure of any strip worker out of a parallel loop. Workers test
// `failed()` before taking a strip, so none starts after a failure.
class WorkerFailure {
public:
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Call from inside a catch block.
    void capture_current() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) {
            error_ = std::current_exception();
            failed_.store(true, std::memory_order_release);
        }
    }

    // On the calling thread, after the loop.
    void rethrow_if_failed() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

    // Runs one strip's work, capturing what it throws.
    template <class Work>
    void run(Work&& work) {
        if (failed()) {
            return;
        }
        try {
            work();
        } catch (...) {
            capture_current();
        }
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

} // namespace tarnvale
