#pragma once

// The source name of the driver's log lines, included first by each driver file that logs:
// the lines name "NativeUpdaterWin32" on every platform, whichever of the driver's files writes
// them, the name support tools and people read the log by. Included after the log header, this
// redefines its source and the build stops with a warning.
#define VELMORA_LOG_SOURCE_FILE "NativeUpdaterWin32"
