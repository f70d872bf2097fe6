/*
 * Turns a CudaProbe into the first failing check, in a fixed order, as readable text; an empty
 * string means every check passed.
 */
#include "kernels/backend_choice.h"

namespace tarnvale {
namespace {

std::string version_text(int version) {
    // Reads the packed 1000 * major + 10 * minor form: 12040 gives 12 and 40 / 10 = 4, so "12.4".
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

} // namespace

std::string cuda_unusable_reason(const CudaProbe& probe) {
    // The checks run from environment to driver to device to kernels, so the reason names the
    // earliest obstacle.
    if (probe.visible_devices_empty) return "CUDA_VISIBLE_DEVICES is empty";
    if (probe.driver_version == 0) return "no NVIDIA driver";
    // Within one major version the runtime runs on any driver of that version.
    if (probe.driver_version / 1000 < probe.runtime_version / 1000) {
        return "the NVIDIA driver supports CUDA " + version_text(probe.driver_version) +
               ", this build's runtime needs CUDA " + version_text(probe.runtime_version);
    }
    if (probe.device_count <= 0) return "no CUDA device";
    // Packed as major * 10 + minor, the form of lowest_compute_capability: capability 7.2 gives
    // 72, below 75.
    if (probe.major * 10 + probe.minor < lowest_compute_capability) {
        return "device 0 has compute capability " + std::to_string(probe.major) + "." +
               std::to_string(probe.minor) + ", below the " +
               std::to_string(lowest_compute_capability / 10) + "." +
               std::to_string(lowest_compute_capability % 10) + " this build runs on";
    }
    if (!probe.kernels_load) return "kernels cannot load on device 0: " + probe.kernel_error;
    return "";
}

} // namespace tarnvale
