// A program whose threads keep logging while main returns: the log system is torn down during
// exit with records still completing on other threads. Run repeatedly by exit_while_logging.cmake,
// which checks that every run exits 0 with nothing on standard error (a sanitizer report) and
// that the log file holds only whole lines.
//
// On Windows the threads are stopped at the very end. ExitProcess ends the other threads
// wherever they are and then runs the DLLs' detach code, which may wait for a lock that one of
// them held when it ended (the documented deadlock of ExitProcess). Under Wine a thread ended
// while it waits for the C runtime heap's lock leaves ntdll's wait-queue spin lock taken, and
// the C runtime's detach code then spins on it for good in free(); a program whose threads only
// allocate hangs the same way. So the last exit step of this program, after the log system's
// teardown and every other static destructor, makes each thread stop at a point where it
// holds nothing, and waits for that. The threads go on logging until then; one that never gets
// back from a record is reported on standard error.
//
//   exit_while_logging LOG_FILE

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/path.h"
#include "velmora/logging/Log.h"
#include "velmora/log_file/LogFile.h"
#include "velmora/logging/LogSystem.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr int thread_count = 4;
// Records each thread completes before main returns: enough that all are running flat out.
constexpr int lines_before_exit = 200;

std::atomic<int> started_lines{0};

#ifdef _WIN32
std::atomic<bool> stop_requested{false};
std::atomic<int> stopped_threads{0};

// Stops the calling thread for good, in a wait that holds no lock, once the last exit step asks.
void stop_if_asked() {
    if (stop_requested.load(std::memory_order_acquire)) {
        stopped_threads.fetch_add(1, std::memory_order_release);
        // One kernel wait; ExitProcess ends the thread there.
        for (;;) {
            Sleep(INFINITE);
        }
    }
}

// The last exit step: constructed before every other static object of the program (the log
// system's lifetime objects included), so destroyed after all of them.
struct StopThreadsAtExit {
    StopThreadsAtExit() = default;
    StopThreadsAtExit(const StopThreadsAtExit&) = delete;
    StopThreadsAtExit& operator=(const StopThreadsAtExit&) = delete;
    ~StopThreadsAtExit() {
        if (velmora::logging::alive.load()) {
            std::fputs("the log system was not torn down before the last exit step\n", stderr);
        }
        stop_requested.store(true, std::memory_order_release);
        // Generous: a record takes microseconds, but a loaded machine may not run a thread for a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stopped_threads.load(std::memory_order_acquire) < thread_count) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fputs("a thread did not get back from its record during exit\n", stderr);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};
__attribute__((init_priority(101))) StopThreadsAtExit stop_threads_at_exit;
#else
void stop_if_asked() {}
#endif

void log_forever(int id) {
    for (unsigned n = 0;; ++n) {
        // The three forms a worker of an embedding program uses, and a protected record.
        switch (n % 4) {
        case 0:
            VELMORA_LOG(Info) << "thread " << id << " line " << n;
            break;
        case 1:
            VELMORA_LOG_BREADCRUMB(Info, network, "default") << "thread " << id << " line " << n;
            break;
        case 2:
            VELMORA_LOG_ERROR(Warning) << "thread " << id << " line " << n;
            break;
        default: {
            velmora::logging::LogRecord record(velmora::logging::LogLevel::Info, VELMORA_LOG_DETAIL_SOURCE);
            record.protect();
            record.stream() << "thread " << id << " line " << n;
            break;
        }
        }
        started_lines.fetch_add(1, std::memory_order_relaxed);
        stop_if_asked();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: exit_while_logging LOG_FILE\n", stderr);
        return 2;
    }
    // Outlives main, as the updater's filesystem does.
    static const auto filesystem = velmora::filesystem::make_native_filesystem();
    velmora::logging::open_log_file(*filesystem, velmora::filesystem::parse_native(argv[1]), false);
    for (int id = 0; id < thread_count; ++id) {
        std::thread(log_forever, id).detach();
    }
    while (started_lines.load(std::memory_order_relaxed) < thread_count * lines_before_exit) {
        std::this_thread::yield();
    }
    VELMORA_LOG(Info) << "main returns";
    return 0;
}
