#pragma once

// Host kernels run with subnormals flushed to zero, inputs and results, as the device
// computes. The mode register is per thread: every thread that computes sets it itself.

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tarnvale {

class ScopedFlushToZero {
public:
#if defined(__x86_64__) || defined(__SSE__)
    ScopedFlushToZero() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | flush_to_zero | denormals_are_zero);
    }
    ~ScopedFlushToZero() {
        _mm_setcsr(saved_);
    }
#else
    ScopedFlushToZero() = default;
#endif
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
#if defined(__x86_64__) || defined(__SSE__)
    static constexpr unsigned flush_to_zero = 0x8000u;
    static constexpr unsigned denormals_are_zero = 0x0040u;
    unsigned saved_;
#endif
};

} // namespace tarnvale
