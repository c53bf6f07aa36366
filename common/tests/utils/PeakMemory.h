#pragma once

// The running process's peak resident memory in KiB: the peak resident set (getrusage) on
// Linux, the peak working set (GetProcessMemoryInfo) on Windows. -1 when unknown.

namespace velmora::testing {

long peak_memory_kib();

}  // namespace velmora::testing
