#include "velmora/logging/LogSystem.h"

#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "velmora/logging/Log.h"
#include "velmora/logging/LogRecord.h"
#include "velmora/logging/ReportClient.h"

namespace velmora::logging {
namespace {

struct State {
    std::shared_ptr<LogSystem> system;
    std::vector<std::string> pending;
    // Of the texts the start-up sink received since the last set_sink: the bytes kept in
    // `pending` and the number dropped.
    std::size_t pending_bytes = 0;
    std::size_t dropped = 0;
};

// Constant-initialised storage whose destructor does nothing: the log system is shut down by the
// last LogSystemLifetime at exit and never freed, whatever order this file's statics go in.
union Storage {
    constexpr Storage() : state() {}
    ~Storage() {}
    State state;
};

constinit Storage storage;

// The client slot's mutex, constructed with the log system and never destroyed. (std::mutex
// has no constant initialisation with every thread library, so a plain global could be used
// by a statement in a static initialiser before its own constructor ran.)
union ClientMutexStorage {
    constexpr ClientMutexStorage() : unused() {}
    ~ClientMutexStorage() {}
    char unused;
    std::mutex mutex;
};

constinit ClientMutexStorage client_mutex_storage;

enum Phase : int { not_created = 0, created = 1, torn_down = 2 };
constinit std::atomic<int> phase{not_created};
constinit std::atomic<bool> client_mutex_ready{false};

// Guards creation and teardown; a spin lock because it must work before any constructor ran.
class LifetimeLock {
public:
    void lock() noexcept {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

constinit LifetimeLock lifetime_lock;
int lifetime_count = 0;  // guarded by lifetime_lock

void create_locked() {
    if (!client_mutex_ready.load(std::memory_order_relaxed)) {
        new (&client_mutex_storage.mutex) std::mutex;
        client_mutex_ready.store(true, std::memory_order_release);
    }
    if (phase.load(std::memory_order_relaxed) != not_created) {
        return;
    }
    auto system = std::make_shared<LogSystem>();
    system->set_sink(&startup_sink);
    log_system = std::move(system);
    phase.store(created, std::memory_order_release);
}

}  // namespace

constinit std::shared_ptr<LogSystem>& log_system = storage.state.system;
constinit std::vector<std::string>& pending_lines = storage.state.pending;
constinit std::atomic<bool> alive{true};

constinit ReportClient* current_client = nullptr;
constinit std::mutex& current_client_mutex = client_mutex_storage.mutex;

void LogSystem::write(std::string_view text) noexcept {
    if (!alive.load(std::memory_order_acquire)) {
        return;
    }
    try {
        const std::lock_guard lock(mutex_);
        // Checked again: the teardown may have run between the first look and the lock.
        if (alive.load(std::memory_order_relaxed) && sink_) {
            sink_(text);
        }
    } catch (...) {
        // A sink that cannot write loses the text.
    }
}

void LogSystem::set_sink(Sink sink) {
    const std::lock_guard lock(mutex_);
    if (!alive.load(std::memory_order_relaxed)) {
        return;  // after the teardown; `sink` goes when this returns
    }
    sink_ = std::move(sink);
    // Taken out first, so that a new sink which collects texts itself (the start-up sink) adds
    // to a fresh list rather than to the one being replayed.
    std::vector<std::string> replay;
    replay.swap(pending_lines);
    const std::size_t dropped = std::exchange(storage.state.dropped, 0);
    storage.state.pending_bytes = 0;
    if (dropped != 0) {
        try {
            const std::string note = record_text(LogLevel::Warning, detail::source_path_of(__FILE__), __LINE__,
                                                 dropped_lines_text(dropped, replay.size()));
            if (sink_) {
                sink_(note);
            }
        } catch (...) {
            // As in write: a failing sink loses the text.
        }
    }
    for (const std::string& line : replay) {
        try {
            if (sink_) {
                sink_(line);
            }
        } catch (...) {
            // As in write: a failing sink loses the text.
        }
    }
}

void LogSystem::shut_down() noexcept {
    Sink released;
    std::vector<std::string> dropped;
    {
        const std::lock_guard lock(mutex_);
        alive.store(false, std::memory_order_release);
        released.swap(sink_);
        dropped.swap(pending_lines);
        storage.state.pending_bytes = 0;
        storage.state.dropped = 0;
    }
    // The sink (with its share of the log stream) and the collected texts go outside the lock,
    // so a writer waiting for it finds `alive` false at once.
}

void startup_sink(std::string_view text) {
    State& state = storage.state;
    if (state.pending.size() >= max_pending_lines || text.size() > max_pending_bytes - state.pending_bytes) {
        ++state.dropped;
        return;
    }
    state.pending.emplace_back(text);
    state.pending_bytes += text.size();
}

std::string dropped_lines_text(std::size_t dropped, std::size_t kept) {
    return std::to_string(dropped) + (dropped == 1 ? " line" : " lines") + " logged before the log was opened " +
           (dropped == 1 ? "was" : "were") + " dropped; the first " + std::to_string(kept) + " follow";
}

namespace detail {

void ensure_log_system() noexcept {
    if (phase.load(std::memory_order_acquire) != not_created) {
        return;
    }
    try {
        const std::lock_guard lock(lifetime_lock);
        create_locked();
    } catch (...) {
        // Out of memory during start-up: records are dropped until a later attempt succeeds.
    }
}

LogSystemLifetime::LogSystemLifetime() noexcept {
    try {
        const std::lock_guard lock(lifetime_lock);
        ++lifetime_count;
        create_locked();
    } catch (...) {
    }
}

LogSystemLifetime::~LogSystemLifetime() {
    LogSystem* system = nullptr;
    {
        const std::lock_guard lock(lifetime_lock);
        if (--lifetime_count != 0) {
            return;
        }
        phase.store(torn_down, std::memory_order_release);
        system = log_system.get();
    }
    // The object stays, and so does the client slot's mutex: statements completing on other
    // threads during the rest of the exit still use both, and find `alive` false.
    if (system != nullptr) {
        system->shut_down();
    } else {
        alive.store(false, std::memory_order_release);
    }
}

}  // namespace detail
}  // namespace velmora::logging
