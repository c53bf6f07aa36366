// What an embedding program does with the installed package, as one function that a program
// (main.cpp) or, on Linux, a shared library (loaded by loader.cpp) carries:
//   velmora_consumer_run(STORE_URL, PUBLIC_KEY)
// prints every log line, logs a plain and a protected line, writes a JSON component, installs
// an error reporter posting to STORE_URL, makes one breadcrumb statement and one error statement
// (one request to the service), waits for the service's answer and prints the outcome.
// Returns 0 when the service accepted the event, 1 when it did not or it was not sent.

#include <cstdint>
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
#include "velmora/serialization/Field.h"
#include "velmora/serialization/Writer.h"

#if defined(_WIN32)
#define VELMORA_CONSUMER_EXPORT __declspec(dllexport)
#else
#define VELMORA_CONSUMER_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using velmora::serialization::Field;

struct ConsumerSettings {
    Field<std::string, "name"> name{this, "velmora-consumer"};
    Field<std::int32_t, "retries"> retries{this, 3};
};

}  // namespace

extern "C" VELMORA_CONSUMER_EXPORT int velmora_consumer_run(const char* store_url, const char* public_key) {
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

    VELMORA_LOG(Info) << "consumer: started, build " << velmora::build_info.build_number;
    VELMORA_LOG_PROTECTED(Info) << "consumer: the protected line, " << 42;
    const ConsumerSettings settings;
    std::printf("component: %s\n", velmora::serialization::to_json_text(settings).c_str());

    auto queue = std::make_unique<velmora::net::NetQueue>();
    velmora::sentry::SentryClient reporter({
        .store_url = store_url,
        .public_key = public_key,
        .queue = queue.get(),
        .release = "velmora-consumer@" + velmora::build_info.build_number,
        .platform = "native",
        .tags = {{"program", "velmora-consumer"}},
    });
    {
        const velmora::sentry::ScopedReporterInstall installed(reporter);
        VELMORA_LOG_BREADCRUMB(Info, startup, "default")
            << "consumer: reporting, build " << velmora::build_info.build_number;
        VELMORA_LOG_ERROR(Error) << "consumer: the embedded code reports an error";
    }
    queue.reset();  // waits for the event's answer

    velmora::logging::log_system->set_sink([](std::string_view) {});
    const std::lock_guard lock(verdict->mutex);
    std::printf("outcome: %s\n", verdict->accepted ? "the service accepted the event" : "the event was not accepted");
    std::fflush(stdout);
    return verdict->accepted ? 0 : 1;
}
