/*
 * Fills a buffer from the system-preferred Windows random generator; a failed call returns false.
 */
#include "velmora/crypto/random.h"

#include <windows.h>
#include <bcrypt.h>

namespace velmora::crypto {

bool random_bytes(void* out, std::size_t length) noexcept {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    while (length > 0) {
        // ULONG has 32 bits, so longer requests are split: 0x10000001 bytes take two calls.
        const ULONG chunk = length > 0x10000000u ? 0x10000000u : static_cast<ULONG>(length);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

}  // namespace velmora::crypto
