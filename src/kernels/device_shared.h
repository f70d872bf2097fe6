#pragma once

// Block-shared memory declarations for kernel bodies. The kernels of every family compile
// twice: with nvcc for the device, and with the host compiler against the CPU emulation of
// the device that the C++ tests run them on. Declared through these macros, block-shared
// arrays are the device's own under nvcc and per-block storage of the emulation elsewhere.
//
//     TARNVALE_SHARED(float, tile, [18][34]);   // static: an array of that type and extent
//     TARNVALE_DYNAMIC_SHARED(float, values);   // float* over the launch's dynamic bytes

#if defined(__CUDACC__)
#define TARNVALE_SHARED(type, name, dims) __shared__ type name dims
#define TARNVALE_DYNAMIC_SHARED(type, name)                                                        \
    extern __shared__ __align__(16) unsigned char tarnvale_dynamic_shared_bytes[];                \
    type* name = reinterpret_cast<type*>(tarnvale_dynamic_shared_bytes)
#elif !defined(TARNVALE_SHARED) || !defined(TARNVALE_DYNAMIC_SHARED)
#error "Kernel bodies compile with nvcc or under the device emulation, which defines these."
#endif
