#pragma once

// The log system: the single point through which every completed record leaves the program.
// It holds one sink and serialises all calls to it with its mutex.
//
// `log_system` is created during static initialisation, before any translation unit that
// includes this header runs its own static initialisers (a Schwarz counter, as for std::cout),
// and also on first use if a statement runs earlier still. It starts with the start-up sink,
// which keeps the first texts in `pending_lines` (at most max_pending_lines of them, of at most
// max_pending_bytes in all) and counts the others; set_sink replays the kept texts to the new
// sink, after one line that says how many were dropped when any were.
// At process exit, after the last such translation unit has been torn down, `alive` becomes
// false under the mutex and the sink is released; later records are dropped. The LogSystem
// object itself is never freed: a record completing on another thread while the process exits
// (the worker of a network queue, say) still reaches a live object and is dropped there.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logging {

class LogSystem {
public:
    // Receives the text of one record, without a line end.
    using Sink = std::function<void(std::string_view)>;

    LogSystem() = default;
    LogSystem(const LogSystem&) = delete;
    LogSystem& operator=(const LogSystem&) = delete;

    // Calls the sink with text under the mutex; does nothing once `alive` is false. Never
    // throws: a failing sink loses the text.
    void write(std::string_view text) noexcept;

    // Under the mutex: replaces the sink (destroying the previous one); when the start-up sink
    // dropped texts, calls the new sink with the line of dropped_lines_text; then calls it with a
    // copy of each entry of `pending_lines` in order and empties the list, so nothing can come
    // between the replayed texts and the first live one. After the teardown the sink is dropped
    // instead.
    void set_sink(Sink sink);

    // The teardown at exit: under the mutex, waits for a sink call in progress, clears `alive`
    // and `pending_lines` and takes the sink out; the sink is destroyed after the mutex is
    // released. Every later write finds `alive` false under the mutex and does nothing.
    void shut_down() noexcept;

private:
    std::mutex mutex_;
    Sink sink_;
};

// The process-wide log system; null only before creation. Once set it never changes and the
// object stays until the process ends (it is shut down, not freed, at exit), so reading it
// needs no lock.
extern std::shared_ptr<LogSystem>& log_system;
// True until the teardown at exit; write does nothing once it is false. Written under the log
// system's mutex; write reads it before taking the mutex (to drop a late text at once) and
// again under it.
extern std::atomic<bool> alive;
// Texts collected by the start-up sink, in arrival order. Only touched under the log system's
// mutex (by the start-up sink and by set_sink).
extern std::vector<std::string>& pending_lines;

// The bounds of pending_lines: a program that never sets a sink keeps at most this much.
inline constexpr std::size_t max_pending_lines = 10000;
inline constexpr std::size_t max_pending_bytes = std::size_t{4} << 20;

// The start-up sink: appends a copy of text to pending_lines while that stays within both
// bounds, and otherwise counts the text as dropped. Runs only as the log system's sink, under
// its mutex.
void startup_sink(std::string_view text);

// The message of the Warning line that set_sink writes first when the start-up sink dropped
// texts: "<dropped> lines logged before the log was opened were dropped; the first <kept>
// follow" ("1 line ... was dropped" for one).
std::string dropped_lines_text(std::size_t dropped, std::size_t kept);

namespace detail {

// Creates log_system with the start-up sink (and the client slot's mutex) unless it exists or
// has been torn down already.
void ensure_log_system() noexcept;

// One per translation unit that includes this header: the first constructed creates the log
// system, the last destroyed tears it down.
class LogSystemLifetime {
public:
    LogSystemLifetime() noexcept;
    ~LogSystemLifetime();
    LogSystemLifetime(const LogSystemLifetime&) = delete;
    LogSystemLifetime& operator=(const LogSystemLifetime&) = delete;
};

static const LogSystemLifetime log_system_lifetime;

}  // namespace detail
}  // namespace velmora::logging
