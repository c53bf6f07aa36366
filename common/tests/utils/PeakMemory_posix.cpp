/*
 * Reports the peak resident set from getrusage, already in KiB on Linux.
 */
#include "PeakMemory.h"

#include <sys/resource.h>

namespace velmora::testing {

long peak_memory_kib() {
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace velmora::testing
