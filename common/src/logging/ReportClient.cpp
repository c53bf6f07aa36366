#include "logging/ReportClient.h"

namespace logging {

// Constant-initialised, so the slot is valid for statements in any static initialiser.
constinit velmora::sentry::SentryClient* current_client = nullptr;
constinit ReportClientOperations current_client_operations{};
constinit std::mutex current_client_mutex;

}  // namespace logging
