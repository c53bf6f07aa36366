#include "utils/SentryRandom.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

namespace velmora::sentry {

void os_random_words(std::uint32_t* words, std::size_t count) {
    auto* bytes = reinterpret_cast<unsigned char*>(words);
    std::size_t left = count * sizeof(std::uint32_t);
    while (left > 0) {
        // Blocks until the kernel's generator is seeded; for requests this small it then returns
        // everything at once, short of a signal.
        const ssize_t got = ::getrandom(bytes, left, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        bytes += got;
        left -= static_cast<std::size_t>(got);
    }
    if (left == 0) {
        return;
    }
    std::random_device source;
    for (std::size_t index = count - (left + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t); index < count;
         ++index) {
        words[index] = static_cast<std::uint32_t>(source());
    }
}

}  // namespace velmora::sentry
