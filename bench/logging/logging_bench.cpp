// Log statements against spdlog (Debian's compiled libspdlog), both writing the same kind of
// line to a file flushed after every line:
//
//   velmora: [Info: 2026-12-20 22:39:12.2845244: logging_bench(57)] update step 17 of 30
//   spdlog:  [info: 2026-12-20 22:39:12.284524412: logging_bench.cpp(63)] update step 17 of 30
//
// The velmora side writes through the product's own log file sink (open_log_file: CR LF line
// ends, flushed per line); spdlog through its basic file sink, flushed on every info line.
//
// info_file_flush/pair/threads:N: N crew threads (kept for the whole run) log a batch of lines
// at once, first with one logger and then with the other, the order alternating between
// iterations; each batch is timed from its start to the last thread's end. Counters, per line
// of the whole crew: velmora_ns, spdlog_ns, and speed = spdlog_ns / velmora_ns (above 1: velmora
// is faster). Run with --benchmark_repetitions and read the medians.
//
// message_format/trio: the message of a statement (text, integers, a floating-point value)
// formatted into a buffer that is reused, with nothing written: velmora's LogStream, a reused
// std::ostringstream (the standard library's own formatting of the same values) and fmt's
// format_to (spdlog's formatter). Counters per message: velmora_ns, ostream_ns, fmt_ns, speed =
// fmt_ns / velmora_ns and ostream_speed = ostream_ns / velmora_ns.
//
// debug_disabled/pair: a Debug statement whose level is known only at run time (read from a
// variable the compiler cannot see through), the fair comparison with spdlog, whose level check
// is always made at run time; the same counters. debug_disabled/velmora_compile_time is the
// statement as normally written, where the level is a constant and the statement folds away.

#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "velmora/filesystem/filesystem_posix.h"
#include "velmora/logging/Log.h"
#include "velmora/log_file/LogFile.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> spdlog_logger;

constexpr int step_count = 30;
constexpr int lines_per_batch = 2000;

void velmora_lines(int count) {
    for (int step = 0; step < count; ++step) {
        VELMORA_LOG(Info) << "update step " << step % step_count << " of " << step_count;
    }
}

void spdlog_lines(int count) {
    for (int step = 0; step < count; ++step) {
        spdlog_logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info, "update step {} of {}",
                           step % step_count, step_count);
    }
}

// Threads that run one job together, all starting at once.
class Crew {
public:
    explicit Crew(int size) : start_(size + 1), done_(size + 1) {
        for (int i = 0; i < size; ++i) {
            threads_.emplace_back([this] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stop_) {
                        return;
                    }
                    job_();
                    done_.arrive_and_wait();
                }
            });
        }
    }
    ~Crew() {
        stop_ = true;
        start_.arrive_and_wait();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs job on every thread; the time from the start to the last thread's end.
    Clock::duration run(std::function<void()> job) {
        job_ = std::move(job);
        const Clock::time_point begin = Clock::now();
        start_.arrive_and_wait();
        done_.arrive_and_wait();
        return Clock::now() - begin;
    }

private:
    std::barrier<> start_;
    std::barrier<> done_;
    std::function<void()> job_;
    bool stop_ = false;  // written before the start barrier, read after it
    std::vector<std::thread> threads_;
};

void report(benchmark::State& state, Clock::duration ours, Clock::duration theirs, double per) {
    const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / per;
    const double theirs_ns = std::chrono::duration<double, std::nano>(theirs).count() / per;
    state.counters["velmora_ns"] = ours_ns;
    state.counters["spdlog_ns"] = theirs_ns;
    state.counters["speed"] = theirs_ns / ours_ns;
}

void info_file_flush_pair(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Crew crew(threads);
    Clock::duration ours{};
    Clock::duration theirs{};
    bool ours_first = true;
    for (auto _ : state) {
        const auto velmora = [&] { return crew.run([] { velmora_lines(lines_per_batch); }); };
        const auto spdlog = [&] { return crew.run([] { spdlog_lines(lines_per_batch); }); };
        Clock::duration a{};
        Clock::duration b{};
        if (ours_first) {
            a = velmora();
            b = spdlog();
        } else {
            b = spdlog();
            a = velmora();
        }
        ours += a;
        theirs += b;
        ours_first = !ours_first;
        state.SetIterationTime(std::chrono::duration<double>(a + b).count());
    }
    report(state, ours, theirs, static_cast<double>(state.iterations()) * threads * lines_per_batch);
}

constexpr int messages_per_batch = 10000;

void message_format_trio(benchmark::State& state) {
    Clock::duration ours{};
    Clock::duration ostream{};
    Clock::duration theirs{};
    std::ostringstream standard;
    fmt::memory_buffer buffer;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (int step = 0; step < messages_per_batch; ++step) {
            velmora::logging::LogStream stream;
            stream.open();
            stream << "update step " << step % step_count << " of " << step_count << ", " << 0.25 * step << " s";
            bytes += stream.view().size();
        }
        const Clock::time_point t1 = Clock::now();
        for (int step = 0; step < messages_per_batch; ++step) {
            standard.str(std::string());
            standard << "update step " << step % step_count << " of " << step_count << ", " << 0.25 * step << " s";
            bytes += standard.view().size();
        }
        const Clock::time_point t2 = Clock::now();
        for (int step = 0; step < messages_per_batch; ++step) {
            buffer.clear();
            fmt::format_to(std::back_inserter(buffer), "update step {} of {}, {} s", step % step_count, step_count,
                           0.25 * step);
            bytes += buffer.size();
        }
        const Clock::time_point t3 = Clock::now();
        ours += t1 - t0;
        ostream += t2 - t1;
        theirs += t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
    }
    benchmark::DoNotOptimize(bytes);
    const double per = static_cast<double>(state.iterations()) * messages_per_batch;
    const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / per;
    const double ostream_ns = std::chrono::duration<double, std::nano>(ostream).count() / per;
    const double theirs_ns = std::chrono::duration<double, std::nano>(theirs).count() / per;
    state.counters["velmora_ns"] = ours_ns;
    state.counters["ostream_ns"] = ostream_ns;
    state.counters["fmt_ns"] = theirs_ns;
    state.counters["speed"] = theirs_ns / ours_ns;
    state.counters["ostream_speed"] = ostream_ns / ours_ns;
}

// Below the loggers' levels. The velmora level is read through a volatile variable, so the
// compiler cannot decide at compile time that the record is disabled.
volatile velmora::logging::LogLevel debug_level = velmora::logging::LogLevel::Debug;

constexpr int disabled_per_batch = 10000;

void debug_disabled_pair(benchmark::State& state) {
    constexpr std::string_view source = velmora::logging::detail::source_path_of(__FILE__);
    Clock::duration ours{};
    Clock::duration theirs{};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (int step = 0; step < disabled_per_batch; ++step) {
            velmora::logging::LogRecord(debug_level, source.data(), source.size(), __LINE__).stream()
                << "update step " << step << " of " << step_count;
        }
        const Clock::time_point t1 = Clock::now();
        for (int step = 0; step < disabled_per_batch; ++step) {
            spdlog_logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::debug, "update step {} of {}",
                               step, step_count);
        }
        const Clock::time_point t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    report(state, ours, theirs, static_cast<double>(state.iterations()) * disabled_per_batch);
}

// The statement as normally written: the level is a constant, the record folds away and only
// the loop is left.
void debug_disabled_compile_time(benchmark::State& state) {
    unsigned step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step);
        VELMORA_LOG(Debug) << "update step " << step << " of " << step_count;
        ++step;
    }
}

}  // namespace

BENCHMARK(info_file_flush_pair)->Name("info_file_flush/pair")->ArgName("threads")->Arg(1)->Arg(4)->UseManualTime();
BENCHMARK(message_format_trio)->Name("message_format/trio")->UseManualTime();
BENCHMARK(debug_disabled_pair)->Name("debug_disabled/pair")->UseManualTime();
BENCHMARK(debug_disabled_compile_time)->Name("debug_disabled/velmora_compile_time");

int main(int argc, char** argv) {
    namespace stdfs = std::filesystem;
    const stdfs::path folder = stdfs::temp_directory_path() / ("velmora-logging-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(folder);

    velmora::filesystem::posix_filesystem filesystem;
    velmora::logging::open_log_file(filesystem, velmora::filesystem::parse_posix((folder / "velmora.txt").string()),
                                    false);

    spdlog_logger = spdlog::basic_logger_mt("bench", (folder / "spdlog.txt").string(), true);
    spdlog_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%l: %Y-%m-%d %H:%M:%S.%F: %s(%#)] %v",
                                                                             spdlog::pattern_time_type::utc, "\r\n"));
    spdlog_logger->set_level(spdlog::level::info);
    spdlog_logger->flush_on(spdlog::level::info);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    velmora::logging::log_system->set_sink([](std::string_view) {});
    velmora::logging::file_sink = nullptr;
    spdlog::drop_all();
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    return 0;
}
