// velmora-report-demo: how an embedding program turns on error reporting.
//
//   velmora-report-demo STORE_URL [PUBLIC_KEY]
//
// Creates a network queue and a reporter that posts to STORE_URL (an event-store address such
// as https://HOST/api/PROJECT/store/, or a local http address), installs the reporter, makes a
// few breadcrumb statements and one error statement, waits for the service's answer and prints
// the outcome. Every log line is printed to standard output as it is made.
//
// Exit code: 0 the service accepted the event, 1 it did not (or it could not be sent), 2 usage.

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

namespace {

enum class Outcome { NONE, ACCEPTED, REJECTED };

struct Watch {
    std::mutex mutex;
    Outcome outcome = Outcome::NONE;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s STORE_URL [PUBLIC_KEY]\n", argc > 0 ? argv[0] : "velmora-report-demo");
        return 2;
    }
    const std::string store_url = argv[1];
    const std::string public_key = argc > 2 ? argv[2] : velmora::build_info.report_public_key;

    // Print every log line, and learn from the queue's verdict line whether the event arrived.
    auto watch = std::make_shared<Watch>();
    velmora::logging::log_system->set_sink([watch](std::string_view line) {
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
        const std::lock_guard lock(watch->mutex);
        if (line.find("] NetQueue: Action finalized: ") != std::string_view::npos) {
            watch->outcome = Outcome::ACCEPTED;
        } else if (line.find("] NetQueue: Action failed in finalization: ") != std::string_view::npos) {
            watch->outcome = Outcome::REJECTED;
        }
    });

    auto queue = std::make_unique<velmora::net::NetQueue>();
    velmora::sentry::SentryClient reporter({
        .store_url = store_url,
        .public_key = public_key,
        .queue = queue.get(),
        .scrub_list = {"demo-password"},
        .release = "velmora-report-demo@" + velmora::build_info.build_number,
        .platform = "native",
        .tags = {{"program", "velmora-report-demo"}},
        .extra = {{"commit", velmora::build_info.commit_id}},
    });

    {
        const velmora::sentry::ScopedReporterInstall installed(reporter);
        VELMORA_LOG_BREADCRUMB(Info, startup, "default") << "report-demo: started, reporting to " << store_url;
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "report-demo: signing in with demo-password";
        VELMORA_LOG_BREADCRUMB(Warning, update, "default") << "report-demo: the first attempt did not work";
        VELMORA_LOG_ERROR(Error) << "report-demo: something went wrong";
    }
    // Destroying the queue waits for every request it was given: here, the event's answer.
    queue.reset();

    Outcome outcome;
    {
        const std::lock_guard lock(watch->mutex);
        outcome = watch->outcome;
    }
    velmora::logging::log_system->set_sink([](std::string_view) {});
    switch (outcome) {
    case Outcome::ACCEPTED:
        std::printf("outcome: the service accepted the event\n");
        return 0;
    case Outcome::REJECTED:
        std::printf("outcome: the service did not accept the event (see the lines above)\n");
        return 1;
    case Outcome::NONE:
        break;
    }
    std::printf("outcome: the event was not sent\n");
    return 1;
}
