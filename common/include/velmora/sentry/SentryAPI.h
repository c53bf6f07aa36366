#pragma once

// The error reporter: one event template filled from log texts, a bounded breadcrumb history,
// and the transport of events to a reporting service of the Sentry kind through the network
// queue. Log statements reach it through the log system's client slot once it is installed
// (velmora/sentry/ReporterInstall.h); nothing here touches the slot.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/sentry_documents/SentryDocuments.h"
#include "velmora/sentry/SentryText.h"

namespace velmora::net {
class NetQueue;
class NetRequest;
}  // namespace velmora::net

namespace velmora::sentry {

// Longest breadcrumb history an event carries; older breadcrumbs roll off.
inline constexpr std::size_t max_breadcrumbs = 300;
// Time limit of one event's transfer.
inline constexpr std::int32_t request_timeout_ms = 20000;
inline constexpr std::string_view event_content_type = "application/json";
// Label of the root read context when the service's answer is read.
inline constexpr std::string_view response_root_label = "Deserializing account response";
// Longest answer the reporter reads; a longer one stops its transfer.
inline constexpr std::size_t max_answer_bytes = 64 * 1024;
// Unknown members of one answer that are logged one by one; the rest are counted in one line.
inline constexpr std::size_t max_unknown_key_warnings = 10;
// Events of one reporter that may wait in the queue or be in flight at once, unless its
// settings say otherwise.
inline constexpr std::size_t default_max_backlog = 30;
// The platform an event names when the reporter is set up without one.
inline constexpr std::string_view default_platform = "native";

class Backlog;

// Everything a reporter is set up with. The queue is not owned; the reporter and its queue may
// be destroyed in either order (the requests a reporter has submitted share its pause state,
// so they stay valid without it).
struct ReporterSettings {
    std::string store_url{};                // where events are posted, e.g. default_store_url()
    std::string public_key{};               // the project's public key, 32 hexadecimal digits
    bool enabled = true;                    // false: nothing is ever sent
    net::NetQueue* queue = nullptr;         // null: nothing is ever sent
    std::vector<std::string> scrub_list{};  // substrings that never leave the process
    std::string release{};                  // empty: the events name none
    std::string platform{};                 // empty: default_platform
    // Events that may wait or be in flight at once (values below 1 count as 1). An error report
    // made while that many are under way is dropped and counted; once none is under way any
    // more, one warning tells how many were dropped. Breadcrumbs are never dropped for it.
    std::size_t max_backlog = default_max_backlog;
    std::vector<std::pair<std::string, std::string>> tags{};  // name, value; in this order
    std::map<std::string, std::string> extra{};
};

class SentryClient {
public:
    explicit SentryClient(ReporterSettings settings);
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;
    ~SentryClient();

    // `text` with every entry of the scrub list replaced by "..." (see scrub_text).
    std::string scrub(std::string_view text) const;

    // Scrubs the breadcrumb's message and appends it to the history; beyond 300 breadcrumbs
    // the oldest is dropped. Callable from any thread.
    void add_breadcrumb(Breadcrumb breadcrumb);

    // Sends one event for the log text `text` (header and message) unless the reporter is
    // disabled or paused (then nothing is counted) or its backlog is full (then the report is
    // counted as dropped); does not wait for the answer. Callable from any thread.
    //
    // The service's answer is judged on the queue's worker: an X-Sentry-Rate-Limits header on
    // any answer whose limits cover error events closes the pause for the longest of them;
    // a 429 or 503 answer without a usable such header closes it for its Retry-After (seconds
    // or an HTTP date; the default pause when it names neither, or a negative, infinite or
    // far too long pause). Each pause is logged once, with the length actually set.
    void report(const std::string& text);

    // Steps of report, exposed for embedding code and tests: stamps the template with a new
    // id and time, sets culprit and message from `text`, and returns the event document.
    std::string compose_event(const std::string& text);

    // Replaces the scrub list.
    void set_scrub_list(std::vector<std::string> entries);

    // A copy of the event template, taken under the event lock.
    SentryEvent event_snapshot();

private:
    // The pause, shared with the handlers of the submitted requests, which may still be in the
    // queue (and may still close the pause) after the reporter is gone.
    const std::shared_ptr<std::atomic<std::int64_t>> pause_;
    // The events under way and the count of dropped ones, shared with the handlers likewise.
    const std::shared_ptr<Backlog> backlog_;

public:
    const std::string public_key;
    const std::string store_url;
    const bool enabled;
    net::NetQueue* const queue;
    // Milliseconds since 1970-01-01 00:00 UTC up to which nothing is sent.
    std::atomic<std::int64_t>& rate_limited_until;

private:
    // Starts the template's next event; the event lock must be held.
    void prepare_event();
    // Puts a full history back into oldest-first order; the event lock must be held.
    void order_history();
    // Keeps `request` (just submitted) and lets go of the kept requests the queue has finished
    // with, releasing them on the calling thread.
    void keep_submitted(std::shared_ptr<net::NetRequest> request);

    SentryEvent event_;
    // Index of the oldest breadcrumb in a full history (0 while it is in order).
    std::size_t oldest_ = 0;
    mutable std::mutex event_mutex_;
    std::vector<std::string> scrub_list_;
    mutable std::mutex scrub_mutex_;
    // The submitted requests, each kept until the queue has dropped its own reference; the
    // reporter then releases it on a reporting thread (at a later report, or when it is
    // destroyed). An event's body (some 100 KB with a full history) thus goes back to the
    // allocator on the thread that wrote it instead of being freed by the queue's worker while
    // the next event is written: glibc's malloc answers a free of a block that large by
    // consolidating the arena it came from, under the arena's lock, which then stalls the
    // reporting thread's own allocations. Never held together with the other two locks.
    std::vector<std::shared_ptr<net::NetRequest>> submitted_;
    std::mutex submitted_mutex_;
};

// Reads the service's answer to a posted event as a SentryResponse and logs its problems
// ("Unknown key" as a warning, anything else as an error; after the first 10 unknown keys, one
// warning counts the rest). True when only unknown keys were found.
bool parse_response(const std::string& text);

// The current time in milliseconds since 1970-01-01 00:00 UTC (system clock).
std::int64_t now_ms();

}  // namespace velmora::sentry
