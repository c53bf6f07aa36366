// copy_file of the filesystem interface (32 KiB stream chunks through a ".tmp" file renamed
// into place) against std::filesystem::copy_file, which copies in place with the kernel's
// help. Both overwrite an existing destination.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "velmora/filesystem/filesystem_posix.h"

namespace {

namespace fs = velmora::filesystem;
namespace stdfs = std::filesystem;

// A folder with a source file of the given size, removed afterwards.
class Files {
public:
    // The folder name holds only the process id, so two live objects in one process would share a
    // folder and the first destroyed would delete the other's files; each benchmark keeps just
    // one, in its own scope.
    explicit Files(std::size_t size) {
        folder_ = stdfs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
        stdfs::create_directories(folder_);
        std::ofstream out(source(), std::ios::binary);
        const std::string block(4096, 'b');
        // The last write is cut to what remains: 5000 bytes go out as 4096 and then 904, and size
        // 0 leaves an empty file. The stream closes as the constructor returns, so the source is
        // complete before a copy starts.
        for (std::size_t written = 0; written < size; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    ~Files() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        stdfs::remove_all(folder_, ignored);
    }
    stdfs::path source() const { return folder_ / "source"; }
    stdfs::path destination() const { return folder_ / "destination"; }

private:
    stdfs::path folder_;
};

void BM_CopyFileInterface(benchmark::State& state) {
    const Files files(static_cast<std::size_t>(state.range(0)));
    fs::posix_filesystem filesystem;
    // Parsed before the loop, so the conversion is not timed.
    const fs::path from = fs::parse_posix(files.source().string());
    const fs::path to = fs::parse_posix(files.destination().string());
    for (auto _ : state) {
        std::error_code ec;
        if (!filesystem.copy_file(from, to, fs::copy_options::none, ec)) state.SkipWithError("copy_file failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 65536 and 4194304 bytes: 2 and 128 chunks of 32 KiB.
BENCHMARK(BM_CopyFileInterface)->Arg(64 << 10)->Arg(4 << 20);

void BM_CopyFileStd(benchmark::State& state) {
    const Files files(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::error_code ec;
        // Without overwrite_existing, the second iteration would fail on the destination left by
        // the first.
        if (!stdfs::copy_file(files.source(), files.destination(), stdfs::copy_options::overwrite_existing, ec))
            state.SkipWithError("std::filesystem::copy_file failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyFileStd)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
