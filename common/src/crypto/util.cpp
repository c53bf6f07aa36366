/*
 * Wipes memory and compares buffers, in loops whose length depends on the byte count alone.
 */
#include "velmora/crypto/hydrogen.h"

namespace velmora::crypto {

// Volatile writes count as side effects, so a wipe just before a buffer's lifetime ends still
// happens.
void hydro_memzero(void* p, std::size_t length) noexcept {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = 0;
    }
}

bool hydro_equal(const void* a, const void* b, std::size_t length) noexcept {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // OR keeps a difference once seen: 5 against 4 leaves 1, whatever follows.
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    }
    // 1 when difference is zero, 0 otherwise, without a branch on the bytes.
    return ((static_cast<unsigned int>(difference) - 1u) >> 8) & 1u;
}

}  // namespace velmora::crypto
