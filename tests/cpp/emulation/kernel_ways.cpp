/*
 * Maps each kernel way to its test-name fragment and, from the backend this process runs, says why
 * a way cannot run here.
 */
#include "emulation/kernel_ways.h"

#include "kernels/gpu_runtime.h"

namespace tarnvale::test {

std::string kernel_way_name(KernelWay way) {
    switch (way) {
        case KernelWay::host_loops: return "HostLoops";
        case KernelWay::emulated_device: return "Emulated";
        default: return "Device";
    }
}

std::string kernel_way_unavailable(KernelWay way) {
    const bool on_cuda = gpu_backend() == GpuBackendKind::cuda;
    if (way == KernelWay::host_loops && on_cuda) return "the CUDA backend runs the launchers";
    if (way == KernelWay::real_device && !on_cuda) return "no CUDA device in this process";
    // The emulated device matches neither check, so it always gets the empty string.
    return "";
}

} // namespace tarnvale::test
