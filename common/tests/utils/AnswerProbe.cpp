// A reporting process for the answer and backlog tests: sends events to the store address given
// on the command line through a real queue and reporter, then prints every log line the process
// wrote ("line: " and the text) and its peak resident memory ("peak_rss_kib " and the number).
//
//   sentry_answer_probe STORE_URL                        one event
//   sentry_answer_probe STORE_URL REPORTS BREADCRUMBS    BREADCRUMBS breadcrumb statements of
//       some 300 bytes, then REPORTS error statements at once; the queue waits at most half a
//       second for what is still under way when it is destroyed
//
// Exit code 0, or 2 for a wrong command line.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "PeakMemory.h"
#include "velmora/logging/Log.h"
#include "velmora/logging/LogSystem.h"
#include "velmora/net/NetQueue.h"
#include "velmora/sentry/ReporterInstall.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed blocks (up to 256 MiB) away from reuse; they would count as
// memory the reporter holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: sentry_answer_probe STORE_URL [REPORTS BREADCRUMBS]\n");
        return 2;
    }
    const long reports = argc == 4 ? std::strtol(argv[2], nullptr, 10) : 1;
    const long breadcrumbs = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    std::mutex mutex;
    std::vector<std::string> lines;
    velmora::logging::log_system->set_sink([&](std::string_view text) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(text);
    });
    {
        velmora::net::NetQueueSettings settings;
        if (argc == 4) {
            settings.shutdown_grace_ms = 500;
        }
        velmora::net::NetQueue queue(settings);
        velmora::sentry::SentryClient reporter({
            .store_url = argv[1],
            .public_key = "0123456789abcdef0123456789abcdef",
            .queue = &queue,
        });
        velmora::sentry::ScopedReporterInstall installed(reporter);
        const std::string padding(280, 'p');
        for (long i = 0; i < breadcrumbs; ++i) {
            VELMORA_LOG_BREADCRUMB(Info, update, "default") << "breadcrumb " << i << ' ' << padding;
        }
        for (long i = 0; i < reports; ++i) {
            VELMORA_LOG_ERROR(Error) << "probe event";
        }
    }  // the reporter goes first, then the queue, which waits for the answers
    velmora::logging::log_system->set_sink([](std::string_view) {});

    for (const std::string& line : lines) {
        std::printf("line: %s\n", line.c_str());
    }
    std::printf("peak_rss_kib %ld\n", velmora::testing::peak_memory_kib());
    return 0;
}
