#pragma once

// Launch geometry shared by the CUDA launchers and the host kernels, so the host refuses
// exactly the launches the device would refuse.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace tarnvale {

struct LaunchGeometry {
    uint32_t grid_x = 1;
    uint32_t grid_y = 1;
    uint32_t block_x = 1;
    uint32_t block_y = 1;
    std::size_t shared_bytes = 0;
};

// Block-shared memory a block may request without opting in.
inline constexpr std::size_t max_dynamic_shared_bytes = 48 * 1024;
inline constexpr uint32_t max_grid_x = 2147483647u;
inline constexpr uint32_t max_grid_y = 65535u;
inline constexpr uint32_t max_block_threads = 1024u;

// Division rounded up. Flat counts are unsigned 64-bit with the quotient cut to 32 bits, as
// the grid dimension takes it; sizes are signed 32-bit.
inline uint32_t up_count(unsigned long a, unsigned long b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}
inline int up(int a, int b) {
    return (a + b - 1) / b;
}

inline bool launch_is_accepted(const LaunchGeometry& g) {
    return g.grid_x >= 1 && g.grid_x <= max_grid_x && g.grid_y >= 1 && g.grid_y <= max_grid_y &&
           g.block_x >= 1 && g.block_y >= 1 &&
           static_cast<uint64_t>(g.block_x) * g.block_y <= max_block_threads &&
           g.shared_bytes <= max_dynamic_shared_bytes;
}

// The host launchers' side of a launch the device refuses: the CUDA launchers raise through
// cuda_check_launch(), so a strip is never left unwritten as if it had been computed.
inline void host_check_launch(const LaunchGeometry& g) {
    if (!launch_is_accepted(g)) {
        throw std::runtime_error("CUDA error: invalid configuration argument");
    }
}

} // namespace tarnvale
