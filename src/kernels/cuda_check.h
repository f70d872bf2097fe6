#pragma once

// Kernel launches report a refused launch (no kernel image for the device, too many threads,
// too much block-shared memory) only through the runtime's last error. Every CUDA launcher
// calls this right after its launch, so a refused launch raises "CUDA error: " + text
// instead of leaving the strip unwritten.

namespace tarnvale {

void cuda_check_launch();

} // namespace tarnvale
