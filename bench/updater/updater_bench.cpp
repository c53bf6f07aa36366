// A complete real update, process start to exit, by native-updater (log file, backup, install,
// removal of the backup, restart of the launcher; no launcher running) against update_floor,
// which makes only the same file operations and the same start. After the timed runs, one more
// run goes through peak_rss, which reports the program's peak memory from wait4 (see there why
// not from here).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Scratch {
    Scratch() {
        root = fs::temp_directory_path() / ("velmora-updater-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "home");
        fs::create_directories(root / "game");
        // The launcher that gets started: a real program that ends at once.
        launcher = root / "launcher-image";
        fs::copy_file("/bin/true", launcher, fs::copy_options::overwrite_existing);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root, launcher;
};

void run_update(benchmark::State& state, const char* program) {
    Scratch scratch;
    const fs::path current = scratch.root / "game" / "launcher";
    const fs::path fresh = scratch.root / "game" / "launcher-new";
    std::vector<std::string> environment = {"HOME=" + (scratch.root / "home").string(),
                                            "XDG_RUNTIME_DIR=" + scratch.root.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {program, current.string(), fresh.string(), "--from-bench"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    auto prepare = [&] {
        // New inodes each time: the launcher started by the previous run may still be running.
        fs::remove(current);
        fs::remove(fresh);
        fs::copy_file(scratch.launcher, current);
        fs::copy_file(scratch.launcher, fresh);
    };
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();

        pid_t child = 0;
        if (posix_spawn(&child, program, nullptr, nullptr, argv.data(), envp.data()) != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the update failed");
            break;
        }
    }

    prepare();
    const fs::path figure = scratch.root / "peak_rss.txt";
    std::vector<std::string> probe_arguments = {VELMORA_UPDATER_PEAK_RSS};
    probe_arguments.insert(probe_arguments.end(), arguments.begin(), arguments.end());
    std::vector<char*> probe_argv;
    for (auto& argument : probe_arguments) probe_argv.push_back(argument.data());
    probe_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, figure.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t probe = 0;
    int status = 0;
    if (posix_spawn(&probe, probe_argv[0], &actions, nullptr, probe_argv.data(), envp.data()) == 0) {
        waitpid(probe, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(figure);
    double peak_kib = 0;
    in >> peak_kib;
    state.counters["peak_rss_KiB"] = peak_kib;
    // Reap the started launchers' leftovers (they are in sessions of their own and end at once).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void BM_NativeUpdater(benchmark::State& state) { run_update(state, VELMORA_UPDATER_PROGRAM); }
void BM_Floor(benchmark::State& state) { run_update(state, VELMORA_UPDATER_FLOOR); }

BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NativeUpdater)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
