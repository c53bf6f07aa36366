#pragma once

// The log system's error-report client slot.
//
// `current_client` points to the installed reporter (not owned), or is null. Logging never
// links against the reporter (the reporter logs through logging), so the slot also holds the
// reporter's two entry points, filled by whoever installs the client:
//
//   {
//       const std::lock_guard lock(logging::current_client_mutex);
//       logging::current_client = &client;
//       logging::current_client_operations = {&add_breadcrumb_entry, &report_entry};
//   }
//
// Both are read and written only under `current_client_mutex`, which is held only for those
// short reads and writes, never while a client operation runs. Whoever installs a client must
// empty the slot before the client is destroyed, and keep the client alive while statements
// that read the slot may still be completing.
//
// Report records deliver through these operations; an exception from an operation is
// swallowed by the delivering statement.

#include <mutex>
#include <string_view>

#include "logging/LogSystem.h"  // the mutex is made with the log system

namespace velmora::sentry {
class SentryClient;
struct Breadcrumb;
}  // namespace velmora::sentry

namespace logging {

struct ReportClientOperations {
    // Receives one breadcrumb whose message is the raw log text (the client scrubs it).
    void (*add_breadcrumb)(velmora::sentry::SentryClient& client, velmora::sentry::Breadcrumb&& breadcrumb) = nullptr;
    // Receives the text of one error statement, header included.
    void (*report)(velmora::sentry::SentryClient& client, std::string_view text) = nullptr;
};

extern velmora::sentry::SentryClient* current_client;
extern ReportClientOperations current_client_operations;
// Constructed with the log system during static initialisation (before any translation unit
// that includes this header runs its initialisers) and never destroyed.
extern std::mutex& current_client_mutex;

}  // namespace logging
