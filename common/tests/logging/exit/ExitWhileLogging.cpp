// A program whose threads keep logging while main returns: the log system is torn down during
// exit with records still completing on other threads. Run repeatedly by exit_while_logging.cmake,
// which checks that every run exits 0 with nothing on standard error (a sanitizer report) and
// that the log file holds only whole lines.
//
//   exit_while_logging LOG_FILE

#include <atomic>
#include <cstdio>
#include <thread>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "logging/Log.h"
#include "logging/LogFile.h"

namespace {

constexpr int thread_count = 4;
// Records each thread completes before main returns: enough that all are running flat out.
constexpr int lines_before_exit = 200;

std::atomic<int> started_lines{0};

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
                logging::LogRecord record(logging::LogLevel::Info, VELMORA_LOG_DETAIL_SOURCE);
                record.protect();
                record.stream() << "thread " << id << " line " << n;
                break;
            }
        }
        started_lines.fetch_add(1, std::memory_order_relaxed);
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
    logging::open_log_file(*filesystem, velmora::filesystem::parse_native(argv[1]), false);
    for (int id = 0; id < thread_count; ++id) {
        std::thread(log_forever, id).detach();
    }
    while (started_lines.load(std::memory_order_relaxed) < thread_count * lines_before_exit) {
        std::this_thread::yield();
    }
    VELMORA_LOG(Info) << "main returns";
    return 0;
}
