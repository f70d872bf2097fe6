#pragma once

// Whether the CUDA backend can run in this process, decided from what the runtime reports.
// The probing is the CUDA backend's (cuda_backend.cu); the decision is plain host code so
// that every case is tested without a device.

#include <string>

namespace tarnvale {

struct CudaProbe {
    bool visible_devices_empty = false; // CUDA_VISIBLE_DEVICES set to ""
    int driver_version = 0;             // 1000 * major + 10 * minor; 0 without a driver
    int runtime_version = 0;            // the same for the runtime this build links
    int device_count = 0;
    int major = 0; // compute capability of device 0
    int minor = 0;
    bool kernels_load = false; // a kernel's attributes could be read on device 0
    std::string kernel_error;  // the runtime's text when they could not
};

// The lowest compute capability this build carries machine code or PTX for.
inline constexpr int lowest_compute_capability = 75;

// Empty when the CUDA backend can run; otherwise why the host backend runs instead.
std::string cuda_unusable_reason(const CudaProbe& probe);

} // namespace tarnvale
