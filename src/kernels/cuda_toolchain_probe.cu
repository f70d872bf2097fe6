// Compiled for every supported compute capability so that each build proves the CUDA
// toolchain path; replaced by the kernel families as they land.
__global__ void kernel_toolchain_probe(float* out) { out[threadIdx.x] = 0.0f; }
