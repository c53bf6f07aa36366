#pragma once

// The operating system's random source, as the reporter draws it for event ids.

#include <cstddef>
#include <cstdint>

namespace velmora::sentry {

// Fills `words` with `count` values of the operating system's random source, fetched together
// (one system call for an event id's seeds). Where the system call fails, the remaining values
// come from std::random_device, one at a time.
void os_random_words(std::uint32_t* words, std::size_t count);

}  // namespace velmora::sentry
