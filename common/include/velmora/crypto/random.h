#pragma once

// The operating system's random source, the one every part of the program draws from:
// getrandom on Linux (blocking until the kernel's generator is seeded), BCryptGenRandom with
// the system-preferred generator on Windows.

#include <cstddef>

namespace velmora::crypto {

// Fills `out` with `length` bytes from the operating system's generator; false when it cannot
// (the contents of `out` are then unspecified).
[[nodiscard]] bool random_bytes(void* out, std::size_t length) noexcept;

}  // namespace velmora::crypto
