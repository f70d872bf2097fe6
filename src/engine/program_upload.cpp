/*
 * Copies a plan's instruction list into a device buffer of its size. An empty list gives a null
 * buffer.
 */
#include "engine/program_upload.h"

namespace tarnvale {

DeviceBuffer<Instruction> upload_program(const std::vector<Instruction>& program) {
    if (program.empty()) {
        return nullptr;
    }
    // The buffer is sized in Instructions, while the copy below is sized in bytes.
    DeviceBuffer<Instruction> device = make_device_buffer<Instruction>(program.size());
    gpu_memcpy(device.get(), program.data(), program.size() * sizeof(Instruction),
               GpuCopyKind::host_to_device);
    return device;
}

} // namespace tarnvale
