/*
 * Fills the caller's array with one BCryptGenRandom call; when that call reports failure,
 * std::random_device overwrites every word from index 0, so whatever the failed call left behind
 * does not matter.
 */
#include "utils/SentryRandom.h"

#include <random>

#include <windows.h>
#include <bcrypt.h>

namespace velmora::sentry {

void os_random_words(std::uint32_t* words, std::size_t count) {
    const auto size = static_cast<ULONG>(count * sizeof(std::uint32_t));
    if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(words), size,
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return;
    }
    std::random_device source;
    for (std::size_t index = 0; index < count; ++index) {
        words[index] = static_cast<std::uint32_t>(source());
    }
}

}  // namespace velmora::sentry
