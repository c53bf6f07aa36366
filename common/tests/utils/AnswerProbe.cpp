// A reporting process for the answer tests: sends one event to the store address given on the
// command line through a real queue and reporter, then prints every log line the process wrote
// ("line: " and the text) and its peak resident memory ("peak_rss_kib " and the number).
// Exit code 0, or 2 for a wrong command line.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "PeakMemory.h"
#include "velmora/logging/Log.h"
#include "velmora/logging/LogSystem.h"
#include "velmora/net/NetQueue.h"
#include "velmora/sentry/ReporterInstall.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sentry_answer_probe STORE_URL\n");
        return 2;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    velmora::logging::log_system->set_sink([&](std::string_view text) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(text);
    });
    {
        velmora::net::NetQueue queue;
        velmora::sentry::SentryClient reporter({
            .store_url = argv[1],
            .public_key = "0123456789abcdef0123456789abcdef",
            .queue = &queue,
        });
        velmora::sentry::ScopedReporterInstall installed(reporter);
        VELMORA_LOG_ERROR(Error) << "probe event";
    }  // the reporter goes first, then the queue, which waits for the answer
    velmora::logging::log_system->set_sink([](std::string_view) {});

    for (const std::string& line : lines) {
        std::printf("line: %s\n", line.c_str());
    }
    std::printf("peak_rss_kib %ld\n", velmora::testing::peak_memory_kib());
    return 0;
}
