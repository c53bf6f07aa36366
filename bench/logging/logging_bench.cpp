// Log statements against spdlog (Debian's compiled libspdlog), both writing the same kind of
// line to a file flushed after every line:
//
//   velmora: [Info: 2026-12-20 22:39:12.2845244: logging_bench(57)] update step 17 of 30
//   spdlog:  [info: 2026-12-20 22:39:12.284524412: logging_bench.cpp(63)] update step 17 of 30
//
// The velmora sink is a small test sink (fwrite of the text and CR LF, then fflush), standing in
// for the log file's sink. Disabled statements: a Debug statement against spdlog's call below
// the logger's level.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "logging/Log.h"

namespace {

std::FILE* velmora_file = nullptr;
std::shared_ptr<spdlog::logger> spdlog_logger;

constexpr int step_count = 30;

void velmora_info(benchmark::State& state) {
    int step = 0;
    for (auto _ : state) {
        VELMORA_LOG(Info) << "update step " << step << " of " << step_count;
        step = (step + 1) % step_count;
    }
}

void spdlog_info(benchmark::State& state) {
    int step = 0;
    for (auto _ : state) {
        spdlog_logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info, "update step {} of {}",
                           step, step_count);
        step = (step + 1) % step_count;
    }
}

// The disabled loops only count: the statement is all that is measured.
void velmora_debug(benchmark::State& state) {
    unsigned step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step);
        VELMORA_LOG(Debug) << "update step " << step << " of " << step_count;
        ++step;
    }
}

// A Debug record whose level the compiler cannot see: what a disabled record costs when
// nothing is folded away at compile time.
void velmora_debug_runtime_level(benchmark::State& state) {
    unsigned step = 0;
    logging::LogLevel level = logging::LogLevel::Debug;
    constexpr std::string_view source = logging::detail::source_path_of(__FILE__);
    for (auto _ : state) {
        benchmark::DoNotOptimize(level);
        benchmark::DoNotOptimize(step);
        logging::LogRecord(level, source.data(), source.size(), __LINE__).stream()
            << "update step " << step << " of " << step_count;
        ++step;
    }
}

void spdlog_debug(benchmark::State& state) {
    unsigned step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step);
        spdlog_logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::debug, "update step {} of {}",
                           step, step_count);
        ++step;
    }
}

// spdlog's shortest form below the level: no source position.
void spdlog_debug_plain(benchmark::State& state) {
    unsigned step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step);
        spdlog_logger->debug("update step {} of {}", step, step_count);
        ++step;
    }
}

}  // namespace

BENCHMARK(velmora_info)->Name("info_file_flush/velmora");
BENCHMARK(spdlog_info)->Name("info_file_flush/spdlog");
BENCHMARK(velmora_info)->Name("info_file_flush/velmora")->Threads(4)->UseRealTime();
BENCHMARK(spdlog_info)->Name("info_file_flush/spdlog")->Threads(4)->UseRealTime();
BENCHMARK(velmora_debug)->Name("debug_disabled/velmora");
BENCHMARK(velmora_debug_runtime_level)->Name("debug_disabled/velmora_runtime_level");
BENCHMARK(spdlog_debug)->Name("debug_disabled/spdlog");
BENCHMARK(spdlog_debug_plain)->Name("debug_disabled/spdlog_no_source");

int main(int argc, char** argv) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "velmora-logging-bench";
    std::filesystem::create_directories(folder);

    velmora_file = std::fopen((folder / "velmora.txt").string().c_str(), "wb");
    if (velmora_file == nullptr) {
        return 1;
    }
    logging::log_system->set_sink([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), velmora_file);
        std::fwrite("\r\n", 1, 2, velmora_file);
        std::fflush(velmora_file);
    });

    spdlog_logger = spdlog::basic_logger_mt("bench", (folder / "spdlog.txt").string(), true);
    spdlog_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%l: %Y-%m-%d %H:%M:%S.%F: %s(%#)] %v", spdlog::pattern_time_type::utc, "\r\n"));
    spdlog_logger->set_level(spdlog::level::info);
    spdlog_logger->flush_on(spdlog::level::info);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    logging::log_system->set_sink([](std::string_view) {});
    std::fclose(velmora_file);
    spdlog::drop_all();
    std::filesystem::remove_all(folder);
    return 0;
}
