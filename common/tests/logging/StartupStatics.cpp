// Statements that run during static initialisation, before main and before any sink is set.
// This file does not include "velmora/logging/Log.h": its initialiser reaches the log system through
// another translation unit, which may not have been initialised yet.

#include <string>
#include <vector>

namespace startup_test {

void log_line(const char* message);  // in Startup_test.cpp

namespace {

// Constructed before this unit's statements create the log system lazily, so destroyed after
// the log system has been torn down at exit: its statement must be dropped quietly.
struct LogsAtExit {
    LogsAtExit() = default;
    LogsAtExit(const LogsAtExit&) = delete;
    LogsAtExit& operator=(const LogsAtExit&) = delete;
    ~LogsAtExit() { log_line("at exit"); }
};
const LogsAtExit logs_at_exit;

const bool first_logged = [] {
    log_line("from another unit's initialiser 1");
    log_line("from another unit's initialiser 2");
    return true;
}();

}  // namespace

bool statics_ran() { return first_logged; }

}  // namespace startup_test
