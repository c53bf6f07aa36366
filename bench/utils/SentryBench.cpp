// The reporter's hot paths with a full breadcrumb history (300):
//   Report/...      SentryClient::report on the calling thread (compose, stamp, write the
//                   document, submit to a queue whose transfers end at once);
//   ToJsonText/...  to_json_text of the same event, the floor of Report (goal: Report at most
//                   1.2 times this);
//   ComposeEvent    Report without the request and the submission;
//   AddBreadcrumb   add_breadcrumb when the history is full (goal: median under 5 us);
//   MakeEventId     one event id (part of ComposeEvent).
// CPU times are those of the calling thread; Report's queue worker runs on its own thread.
//
// Every peer runs in the same allocator state: the program starts (and joins) a thread before
// the first benchmark, so malloc works in its multi-threaded mode throughout, as it does in any
// process that has a network queue. Otherwise a peer that happens to run before Report's queue
// starts its worker would get the cheaper single-threaded malloc.
//
// The machine's load moves these figures a lot; compare peers of one run, e.g.
//   sentry_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//                --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true
// bench/utils/sentry_ratio.py runs that several times and prints the ratios of the medians.

#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "logging/LogSystem.h"
#include "net/NetBindings.h"
#include "net/NetQueue.h"
#include "serialization/Writer.h"
#include "utils/SentryAPI.h"

namespace {

using velmora::sentry::Breadcrumb;
using velmora::sentry::SentryClient;

const std::string line_text =
    "[Info: 2026-12-20 22:15:02.1234567: NativeUpdaterWin32(290)] Moving C:\\Users\\someone\\AppData\\Roaming"
    "\\.brickwold\\launcher.exe aside to launcher.exe.backup";
const std::string error_text =
    "[Error: 2026-12-20 22:15:03.7654321: NativeUpdaterWin32(296)] Update failed! Could not replace "
    "C:\\Users\\someone\\AppData\\Roaming\\.brickwold\\launcher.exe (error 5)";

Breadcrumb make_breadcrumb(int i) {
    Breadcrumb breadcrumb;
    breadcrumb.level = "info";
    breadcrumb.timestamp = 1'800'000'000 + i;
    breadcrumb.category = "update";
    breadcrumb.message = line_text;
    return breadcrumb;
}

velmora::sentry::ReporterSettings settings(velmora::net::NetQueue* queue) {
    return {
        .store_url = "https://errors.velmora.invalid/api/0000000/store/",
        .public_key = "00000000000000000000000000000000",
        .queue = queue,
        .scrub_list = {"someone", "C:\\Users\\Public", "hunter2"},
        .release = "1.0.0-001",
        .platform = "native",
        .tags = {{"os", "windows"}, {"arch", "x86"}},
        .extra = {{"commit", "0000000000000000000000000000000000000000"}},
    };
}

void fill(SentryClient& client) {
    for (int i = 0; i < 300; ++i) {
        client.add_breadcrumb(make_breadcrumb(i));
    }
}

void silence_log() {
    logging::log_system->set_sink([](std::string_view) {});
}

void Report(benchmark::State& state) {
    silence_log();
    velmora::net::NetQueueSettings queue_settings;
    queue_settings.bindings = &velmora::net::unbound_bindings();  // every request ends at once
    auto queue = std::make_unique<velmora::net::NetQueue>(std::move(queue_settings));
    auto client = std::make_unique<SentryClient>(settings(queue.get()));
    fill(*client);
    for (auto _ : state) {
        client->report(error_text);
    }
    queue.reset();  // finishes the requests, which point at the client's pause
}
BENCHMARK(Report)->Name("Report/full_history")->Unit(benchmark::kMicrosecond);

void ToJsonText(benchmark::State& state) {
    SentryClient client(settings(nullptr));
    fill(client);
    client.compose_event(error_text);
    const velmora::sentry::SentryEvent event = client.event_snapshot();
    for (auto _ : state) {
        std::string text = velmora::serialization::to_json_text(event);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(ToJsonText)->Name("ToJsonText/full_history")->Unit(benchmark::kMicrosecond);

void AddBreadcrumb(benchmark::State& state) {
    SentryClient client(settings(nullptr));
    fill(client);
    const Breadcrumb breadcrumb = make_breadcrumb(300);
    for (auto _ : state) {
        client.add_breadcrumb(breadcrumb);
    }
}
BENCHMARK(AddBreadcrumb)
    ->Name("AddBreadcrumb/full_history")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Report without the request and the queue: compose, stamp and write the document.
void Compose(benchmark::State& state) {
    SentryClient client(settings(nullptr));
    fill(client);
    for (auto _ : state) {
        std::string text = client.compose_event(error_text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(Compose)->Name("ComposeEvent/full_history")->Unit(benchmark::kMicrosecond);

void MakeEventId(benchmark::State& state) {
    for (auto _ : state) {
        std::string id = velmora::sentry::make_event_id();
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(MakeEventId)->Name("MakeEventId")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::thread([] {}).join();  // malloc's multi-threaded mode for every peer (see above)
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
