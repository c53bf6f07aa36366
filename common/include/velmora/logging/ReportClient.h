#pragma once

// Where report records deliver: the log system's error-report client slot.
//
// `current_client` points to the installed client (not owned), or is null. A client is any
// object implementing ReportClient; logging knows nothing else of it (the error reporter,
// which itself logs through logging, installs one: velmora/sentry/ReporterInstall.h):
//
//   {
//       const std::lock_guard lock(logging::current_client_mutex);
//       logging::current_client = &client;
//   }
//
// The slot is read and written only under `current_client_mutex`, which is held only for those
// short reads and writes, never while a client operation runs (so a client may log). Whoever
// installs a client must empty the slot before the client is destroyed, and keep the client
// alive while statements that read the slot may still be completing.
//
// Report records deliver through the client's two operations; an exception from an operation
// is swallowed by the delivering statement.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "velmora/logging/LogSystem.h"  // the mutex is made with the log system

namespace velmora::logging {

// One breadcrumb as a report record hands it over, in plain values.
struct ReportBreadcrumb {
    std::string level = "info";  // lower-case name of the report level
    std::int64_t timestamp = 0;  // whole seconds since 1970-01-01 00:00 UTC
    std::string message;         // the raw log text, header included (the client scrubs it)
    std::string category;        // name of the log category, empty outside the table
    std::string type = "default";
};

class ReportClient {
public:
    // Receives one breadcrumb.
    virtual void add_breadcrumb(ReportBreadcrumb&& breadcrumb) = 0;
    // Receives the text of one error statement, header included.
    virtual void report(std::string_view text) = 0;

protected:
    ReportClient() = default;
    ReportClient(const ReportClient&) = default;
    ReportClient& operator=(const ReportClient&) = default;
    // Never destroyed through the slot.
    ~ReportClient() = default;
};

extern ReportClient* current_client;
// Constructed with the log system during static initialisation (before any translation unit
// that includes this header runs its initialisers) and never destroyed.
extern std::mutex& current_client_mutex;

}  // namespace velmora::logging
