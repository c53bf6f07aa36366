// One log line through the file sink (CR LF translation, flushed per line) against spdlog's
// file sink flushing every line, the nearest general-purpose peer. Both write the same text
// without formatting of their own.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include "velmora/filesystem/filesystem_posix.h"
#include "velmora/log_file/LogFile.h"

namespace {

namespace fs = velmora::filesystem;
namespace stdfs = std::filesystem;

const std::string line =
    "[Info: 2020-09-29 09:15:02.1234567: NativeUpdaterWin32(261)] 29-09-2020 11:15:02 - going to "
    "update C:\\x\\launcher.exe using C:\\y\\new.exe";

stdfs::path bench_folder() {
    return stdfs::temp_directory_path() / ("velmora-log-bench-" + std::to_string(::getpid()));
}

void BM_FileSinkLine(benchmark::State& state) {
    const stdfs::path folder = bench_folder();
    fs::posix_filesystem filesystem;
    velmora::logging::open_log_file(filesystem, fs::parse_posix((folder / "updateLog.txt").string()), false);
    for (auto _ : state) velmora::logging::log_system->write(line);
    velmora::logging::log_system->set_sink([](std::string_view) {});
    velmora::logging::file_sink = nullptr;
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
}
BENCHMARK(BM_FileSinkLine);

void BM_SpdlogFlushedLine(benchmark::State& state) {
    const stdfs::path folder = bench_folder();
    {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>((folder / "spdlog.txt").string(), true);
        spdlog::logger logger("bench", sink);
        logger.set_pattern("%v");
        logger.flush_on(spdlog::level::info);
        for (auto _ : state) logger.info(line);
    }
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
}
BENCHMARK(BM_SpdlogFlushedLine);

}  // namespace

BENCHMARK_MAIN();
