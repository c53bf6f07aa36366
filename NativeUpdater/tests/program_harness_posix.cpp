// The program tests' harness on POSIX: the updater is started with posix_spawn, its standard
// error kept in a file; the stand-in launchers are shell scripts; flock(1) plays the running
// launcher.

#include "program_harness.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "program_log.h"
#include "velmora/build_info/BuildInfo.h"

extern char** environ;

namespace velmora::updater::testing {

namespace fs = std::filesystem;

namespace {

// Records the start, its arguments (its own name first) each ended by a NUL in one step.
constexpr const char* recording =
    ": > \"$0.args.tmp\"\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\" >> \"$0.args.tmp\"; done\n"
    "mv \"$0.args.tmp\" \"$0.args\"\necho >> \"$0.runs\"\n";

}  // namespace

const SystemCodes UpdaterProgram::codes = {ENOENT, EINVAL, EISDIR, ENOEXEC, ENOEXEC};
const double UpdaterProgram::wait_slack_seconds = 0;
const char* const UpdaterProgram::program_suffix = "";

void UpdaterProgram::SetUp() {
    TempDir::SetUp();
    home = dir() / "home";
    runtime = dir() / "run";
    bin = dir() / "bin";
    game = dir() / "game folder";
    for (const auto& folder : {home, runtime, bin, game, dir() / "download"}) fs::create_directories(folder);
    current = game / "launcher";
    fresh = dir() / "download" / "launcher-new";
    old_launcher = std::string("#!/bin/sh\n# old launcher\n") + recording;
    new_launcher = std::string("#!/bin/sh\n") + recording;
    write_program(current, old_launcher);
    write_program(fresh, new_launcher);
    // Records the page it is asked to open.
    write_program(bin / "xdg-open",
                  "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.page.tmp\" && mv \"$0.page.tmp\" \"$0.page\"\n");
}

std::string UpdaterProgram::text(const fs::path& path) { return path.string(); }

fs::path UpdaterProgram::updater() { return fs::read_symlink("/proc/self/exe").parent_path() / "native-updater"; }

fs::path UpdaterProgram::reachable(const fs::path& path) { return path; }

void UpdaterProgram::write_program(const fs::path& file, const std::string& bytes) {
    write_file(file, bytes);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

fs::path UpdaterProgram::other_file_system() {
    const fs::path other = "/dev/shm";
    struct stat a {
    }, b{};
    const fs::path temporary = fs::temp_directory_path();
    if (::stat(other.c_str(), &a) != 0 || ::stat(temporary.c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
    return other;
}

StartedRun UpdaterProgram::start(const std::vector<std::string>& arguments, const std::string& error_name) {
    std::vector<std::string> environment = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                                            "LANG=C.UTF-8"};
    if (with_runtime_folder) environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // The leak checker of a sanitizer build cannot run in a traced process (it would end it with
    // exit code 1).
    if (!run_as.empty() && run_as.front() == "/usr/bin/strace") environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = run_as;
    copies.push_back(updater().string());
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    const std::string program = copies.front();
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    StartedRun started;
    started.error_file = dir() / error_name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, started.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started.start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    started.process = static_cast<std::uintptr_t>(pid);
    return started;
}

ProgramRun UpdaterProgram::finish(const StartedRun& started) {
    const auto pid = static_cast<pid_t>(started.process);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    ProgramRun result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started.start).count();
    if (WIFEXITED(status)) result.exit_code = static_cast<signed char>(WEXITSTATUS(status));
    result.message = read_file(started.error_file);
    return result;
}

std::vector<std::string> UpdaterProgram::restart_of(const fs::path& launcher) const {
    const fs::path record = launcher.string() + ".args";
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(record)) return {"<never started>"};
    std::vector<std::string> arguments;
    const std::string bytes = read_file(record);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\0', at);
        arguments.push_back(bytes.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return arguments;
}

// flock(1) holds the lock the launcher holds while its shell waits (at most a minute) for the
// release file to exist.
bool UpdaterProgram::hold_launcher() {
    const fs::path ready = dir() / "holding", release = dir() / "release";
    fs::remove(ready);
    fs::remove(release);
    std::vector<std::string> arguments = {"/usr/bin/flock", (runtime / "VelmoraLauncher.lock").string(), "/bin/sh",
                                          "-c",
                                          "touch '" + ready.string() + "'; i=0; while [ ! -e '" + release.string() +
                                              "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t holder = 0;
    if (posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    holder_ = StartedRun{static_cast<std::uintptr_t>(holder), std::chrono::steady_clock::now(), {}};
    for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(ready);
}

int UpdaterProgram::let_go_of_launcher() {
    if (!holder_) return -100;
    write_file(dir() / "release", "");
    const auto pid = static_cast<pid_t>(holder_->process);
    holder_.reset();
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100;
}

// updateLog.txt wherever the log folder put it below HOME; where it goes when there is none.
fs::path UpdaterProgram::log_file() const {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename() == "updateLog.txt") return entry.path();
    }
    return home / ("." + velmora::build_info.product_id) / "updateLog.txt";
}

std::optional<std::string> UpdaterProgram::opened_page() const {
    const fs::path page = bin / "xdg-open.page";
    for (int i = 0; i < 400 && !fs::exists(page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(page)) return "<never opened>";
    const std::string opened = read_file(page);
    fs::remove(page);
    return opened;
}

bool UpdaterProgram::make_file_link(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
}

bool UpdaterProgram::is_link(const fs::path& path) { return fs::is_symlink(path); }

}  // namespace velmora::updater::testing
