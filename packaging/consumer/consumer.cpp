// velmora-consumer STORE_URL PUBLIC_KEY: an embedding program of the installed package. It
// prints every log line, installs an error reporter posting to STORE_URL, makes one breadcrumb
// statement and one error statement, waits for the service's answer and prints the outcome.
// Exit code: 0 the service accepted the event, 1 it did not or it was not sent, 2 usage.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velmora/build_info/BuildInfo.h"
#include "velmora/logging/Log.h"
#include "velmora/logging/LogSystem.h"
#include "velmora/net/NetQueue.h"
#include "velmora/sentry/ReporterInstall.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-consumer STORE_URL PUBLIC_KEY\n");
        return 2;
    }
    struct Verdict {
        std::mutex mutex;
        bool accepted = false;
    };
    auto verdict = std::make_shared<Verdict>();
    velmora::logging::log_system->set_sink([verdict](std::string_view line) {
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
        if (line.find("] NetQueue: Action finalized: ") != std::string_view::npos) {
            const std::lock_guard lock(verdict->mutex);
            verdict->accepted = true;
        }
    });

    auto queue = std::make_unique<velmora::net::NetQueue>();
    velmora::sentry::SentryClient reporter({
        .store_url = argv[1],
        .public_key = argv[2],
        .queue = queue.get(),
        .release = "velmora-consumer@" + velmora::build_info.build_number,
        .platform = "native",
        .tags = {{"program", "velmora-consumer"}},
    });
    {
        const velmora::sentry::ScopedReporterInstall installed(reporter);
        VELMORA_LOG_BREADCRUMB(Info, startup, "default")
            << "consumer: started, build " << velmora::build_info.build_number;
        VELMORA_LOG_ERROR(Error) << "consumer: the embedded code reports an error";
    }
    queue.reset();  // waits for the event's answer

    velmora::logging::log_system->set_sink([](std::string_view) {});
    const std::lock_guard lock(verdict->mutex);
    std::printf("outcome: %s\n", verdict->accepted ? "the service accepted the event" : "the event was not accepted");
    return verdict->accepted ? 0 : 1;
}
