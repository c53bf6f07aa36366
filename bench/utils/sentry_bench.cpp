// The reporter's hot paths with a full breadcrumb history (300):
//   Report/...      SentryClient::report on the calling thread (compose, stamp, write the
//                   document, submit to a queue whose transfers end at once);
//   ToJsonText/...  to_json_text of the same event, the floor of Report (goal: Report at most
//                   1.2 times this);
//   ComposeEvent    Report without the request and the submission;
//   AddBreadcrumb   add_breadcrumb when the history is full (goal: median under 5 us);
//   MakeEventId     one event id (part of ComposeEvent);
//   ReportAgainstFloor  Report and ToJsonText alternating in short blocks within one benchmark,
//                   with the ratio of their medians as counters: the steadiest form of the goal
//                   on a loaded machine.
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

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmora/logging/LogSystem.h"
#include "velmora/net/NetBindings.h"
#include "velmora/net/NetQueue.h"
#include "velmora/serialization/Writer.h"
#include "velmora/sentry/SentryAPI.h"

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
    velmora::logging::log_system->set_sink([](std::string_view) {});
}

// A client with a full history whose reports go to a queue that ends every request at once.
struct QueuedClient {
    std::unique_ptr<velmora::net::NetQueue> queue;
    std::unique_ptr<SentryClient> client;
};

QueuedClient make_queued_client() {
    silence_log();
    velmora::net::NetQueueSettings queue_settings;
    queue_settings.bindings = &velmora::net::unbound_bindings();  // every request ends at once
    QueuedClient made;
    made.queue = std::make_unique<velmora::net::NetQueue>(std::move(queue_settings));
    made.client = std::make_unique<SentryClient>(settings(made.queue.get()));
    fill(*made.client);
    return made;
}

void Report(benchmark::State& state) {
    QueuedClient reporter = make_queued_client();
    SentryClient& client = *reporter.client;
    for (auto _ : state) {
        client.report(error_text);
    }
    reporter.queue.reset();  // finishes the requests, which point at the client's pause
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

// The calling thread's CPU time and the real time, in microseconds.
struct Clocks {
    double cpu;
    double real;

    static Clocks now() {
        timespec cpu_time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_time);
        const auto real_time = std::chrono::steady_clock::now().time_since_epoch();
        return {static_cast<double>(cpu_time.tv_sec) * 1e6 + static_cast<double>(cpu_time.tv_nsec) / 1e3,
                std::chrono::duration<double, std::micro>(real_time).count()};
    }
};

struct Samples {
    std::vector<double> cpu;
    std::vector<double> real;

    template <class Call>
    void time(Call&& call) {
        const Clocks start = Clocks::now();
        call();
        const Clocks end = Clocks::now();
        cpu.push_back(end.cpu - start.cpu);
        real.push_back(end.real - start.real);
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) {
        sum += value;
    }
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Waits until the queue has ended every request submitted so far (one more request through it),
// then a little longer for the worker to let go of them.
void settle(velmora::net::NetQueue& queue) {
    auto marker = velmora::net::NetRequest::create("http://127.0.0.1/");
    std::future<void> done = marker->completion.get_future();
    queue.submit(std::move(marker));
    done.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Report and its floor side by side, so that both see the same machine state: blocks of
// `block` reports back to back (each with the queue's worker finishing the one before), the
// queue left to finish (not timed), then `block` calls of to_json_text of the same event. Each
// call is timed alone; the counters are the medians of the single calls (microseconds) and
// their ratios, for the calling thread's CPU time and for real time, and the ratios of the
// means (which, unlike the medians, include the occasional slow call).
void ReportAgainstFloor(benchmark::State& state) {
    constexpr int block = 8;
    QueuedClient reporter = make_queued_client();
    SentryClient& client = *reporter.client;
    client.report(error_text);
    const velmora::sentry::SentryEvent event = client.event_snapshot();
    Samples report;
    Samples floor;
    for (auto _ : state) {
        for (int i = 0; i < block; ++i) {
            report.time([&] { client.report(error_text); });
        }
        state.PauseTiming();
        settle(*reporter.queue);
        state.ResumeTiming();
        for (int i = 0; i < block; ++i) {
            floor.time([&] {
                std::string text = velmora::serialization::to_json_text(event);
                benchmark::DoNotOptimize(text);
            });
        }
    }
    reporter.queue.reset();  // finishes the requests, which point at the client's pause
    const double report_cpu = median(report.cpu);
    const double floor_cpu = median(floor.cpu);
    state.counters["report_cpu_us"] = report_cpu;
    state.counters["floor_cpu_us"] = floor_cpu;
    state.counters["ratio_cpu"] = report_cpu / floor_cpu;
    state.counters["ratio_real"] = median(report.real) / median(floor.real);
    state.counters["ratio_cpu_mean"] = mean(report.cpu) / mean(floor.cpu);
    state.counters["ratio_real_mean"] = mean(report.real) / mean(floor.real);
}
BENCHMARK(ReportAgainstFloor)->Name("ReportAgainstFloor/full_history")->Unit(benchmark::kMillisecond);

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
