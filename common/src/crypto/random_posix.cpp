#include "velmora/crypto/random.h"

#include <cerrno>
#include <sys/random.h>

namespace velmora::crypto {

bool random_bytes(void* out, std::size_t length) noexcept {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    while (length > 0) {
        // Blocks until the kernel's generator is seeded, then never fails for these sizes
        // except through a signal.
        const ssize_t got = ::getrandom(bytes, length, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace velmora::crypto
