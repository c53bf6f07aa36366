/*
 * Reports the peak working set, converted from bytes to whole KiB.
 */
#include "PeakMemory.h"

#include <windows.h>
#include <psapi.h>

namespace velmora::testing {

long peak_memory_kib() {
    PROCESS_MEMORY_COUNTERS counters{};
    // The call expects the structure's size in cb beforehand.
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return -1;
    }
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace velmora::testing
