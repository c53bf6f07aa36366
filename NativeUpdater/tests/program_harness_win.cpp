// The program tests' harness on Windows: the updater and the stand-in launchers are started with
// CreateProcessW, on command lines quoted as the launcher quotes them; a copy of the stand-in
// launcher plays the running launcher by holding its mutex.

#include "program_harness.h"
#include "program_harness_win.h"

#include <shlobj.h>

#include <cstring>

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/updater_system.h"
#include "program_log.h"
#include "velmora/build_info/BuildInfo.h"

namespace velmora::updater::testing {

namespace fs = std::filesystem;

namespace {

ArgumentLists parse_lists(const std::string& bytes) {
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    ArgumentLists lists;
    std::size_t at = 0;
    for (auto* list : {&lists.command_line_to_argv, &lists.runtime_argv}) {
        const std::size_t line_end = text.find(L'\n', at);
        if (line_end == std::wstring::npos) break;
        const int count = std::stoi(text.substr(at, line_end - at));
        at = line_end + 1;
        for (int i = 0; i < count; ++i) {
            const std::size_t end = text.find(L'\0', at);
            list->push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    return lists;
}

// Waits (bounded) for a file that a started process writes.
void wait_for(const fs::path& file) {
    for (int i = 0; i < 600 && !fs::exists(file); ++i) Sleep(50);
}

}  // namespace

std::vector<std::wstring> wide(const std::vector<std::string>& arguments) {
    std::vector<std::wstring> converted;
    for (const auto& argument : arguments) converted.push_back(to_wide(argument));
    return converted;
}

fs::path own_folder() {
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    return fs::path(std::wstring(self, length)).parent_path();
}

HANDLE start_program(const fs::path& program, const std::vector<std::wstring>& arguments, DWORD flags,
                     DWORD* process_id) {
    return start_line(build_command_line(program.wstring(), arguments), flags, process_id);
}

HANDLE start_line(std::wstring line, DWORD flags, DWORD* process_id) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    EXPECT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    if (process_id) *process_id = process.dwProcessId;
    return process.hProcess;
}

int finish_program(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 180000), WAIT_OBJECT_0) << "the program did not end";
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

ArgumentLists wait_for_lists(const fs::path& record) {
    ArgumentLists lists;
    for (int i = 0; i < 600; ++i) {
        lists = parse_lists(fs::exists(record) ? file_bytes(record) : std::string());
        if (!lists.runtime_argv.empty()) break;
        Sleep(50);
    }
    return lists;
}

const SystemCodes UpdaterProgram::codes = {ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER, ERROR_DIRECTORY,
                                           ERROR_BAD_FORMAT, ERROR_BAD_EXE_FORMAT};
const double UpdaterProgram::wait_slack_seconds = 0.05;
const char* const UpdaterProgram::program_suffix = ".exe";

void UpdaterProgram::SetUp() {
    TempDir::SetUp();
    game = dir() / "game folder";
    fs::create_directories(game);
    fs::create_directories(dir() / "download");
    current = game / "launcher.exe";
    fresh = dir() / "download" / "launcher-new.exe";
    new_launcher = read_file(own_folder() / "updater_test_launcher.exe");
    old_launcher = new_launcher + std::string(512, 'o');  // runs alike, told apart by its bytes
    write_program(current, old_launcher);
    write_program(fresh, new_launcher);
    std::error_code ec;
    fs::remove(log_file(), ec);
}

std::string UpdaterProgram::text(const fs::path& path) { return to_utf8(path.wstring()); }

fs::path UpdaterProgram::updater() { return own_folder() / "NativeUpdater.exe"; }

fs::path UpdaterProgram::reachable(const fs::path& path) { return L"\\\\?\\" + path.wstring(); }

void UpdaterProgram::write_program(const fs::path& file, const std::string& bytes) { write_file(file, bytes); }

fs::path UpdaterProgram::other_file_system() {
    // Wine's Z: is the host's root; /dev/shm is another file system than the prefix's.
    const fs::path other = L"Z:\\dev\\shm";
    std::error_code ec;
    return fs::is_directory(other, ec) ? other : fs::path();
}

StartedRun UpdaterProgram::start(const std::vector<std::string>& arguments, const std::string&) {
    StartedRun started;
    started.start = std::chrono::steady_clock::now();
    started.process = reinterpret_cast<std::uintptr_t>(start_program(updater(), wide(arguments)));
    return started;
}

ProgramRun UpdaterProgram::finish(const StartedRun& started) {
    ProgramRun result;
    result.exit_code = finish_program(reinterpret_cast<HANDLE>(started.process));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started.start).count();
    return result;
}

std::optional<std::string> UpdaterProgram::opened_page() const { return std::nullopt; }

bool UpdaterProgram::make_file_link(const fs::path& link, const fs::path& target) {
    return CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), 0) && is_link(link);
}

bool UpdaterProgram::is_link(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::vector<std::string> UpdaterProgram::restart_of(const fs::path& launcher) const {
    const ArgumentLists lists = wait_for_lists(launcher.wstring() + L".args");
    if (lists.runtime_argv.empty()) return {"<never started>"};
    EXPECT_EQ(lists.command_line_to_argv, lists.runtime_argv) << "the two parsers read the line alike";
    std::vector<std::string> arguments;
    for (const auto& argument : lists.runtime_argv) arguments.push_back(to_utf8(argument));
    return arguments;
}

bool UpdaterProgram::hold_launcher() {
    const fs::path holder = dir() / "holder.exe";
    write_file(holder, new_launcher);
    std::error_code ec;
    fs::remove(holder.wstring() + L".release", ec);
    holder_ = StartedRun{reinterpret_cast<std::uintptr_t>(start_program(holder, {L"--hold-launcher-mutex"})),
                         std::chrono::steady_clock::now(),
                         {}};
    wait_for(holder.wstring() + L".holding");
    return fs::exists(holder.wstring() + L".holding");
}

int UpdaterProgram::let_go_of_launcher() {
    if (!holder_) return -100;
    write_file((dir() / "holder.exe").wstring() + L".release", "");
    const auto handle = reinterpret_cast<HANDLE>(holder_->process);
    holder_.reset();
    return finish_program(handle);
}

fs::path UpdaterProgram::log_file() const {
    wchar_t folder[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    return fs::path(folder) / ("." + velmora::build_info.product_id) / "updateLog.txt";
}

}  // namespace velmora::updater::testing
