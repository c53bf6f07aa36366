// The updater's system calls on Windows.

#include "NativeUpdaterWin32.h"

#include <windows.h>
#include <shellapi.h>

#include <ctime>

#include "filesystem/windows_filesystem.h"

namespace velmora::updater {
namespace {

class WindowsSystem final : public UpdaterSystem {
public:
    void open_log() override { open_update_log(filesystem_); }

    std::string current_time_text() override {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_s(&local, &now);
        return time_text(local);
    }

    bool move_file(const std::wstring& from, const std::wstring& to, unsigned flags) override {
        return MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
    }

    bool delete_file(const std::wstring& file) override { return DeleteFileW(file.c_str()) != 0; }

    std::int32_t last_error() override { return static_cast<std::int32_t>(GetLastError()); }

    void sleep_ms(unsigned milliseconds) override { Sleep(milliseconds); }

    std::optional<std::intptr_t> create_mutex(const std::string& name) override {
        HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
        if (handle == nullptr) return std::nullopt;
        return reinterpret_cast<std::intptr_t>(handle);
    }

    void close_handle(std::intptr_t handle) override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

    void launch(const std::wstring& path, const std::vector<std::wstring>& arguments) override {
        std::wstring command_line = build_command_line(path, arguments);
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process {};
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process)) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }

    void show_message(const std::wstring& text, const std::wstring& title) override {
        MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK);
    }

    void open_page(const std::wstring& address) override {
        ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOW);
    }

private:
    filesystem::windows_filesystem filesystem_;
};

}  // namespace

std::unique_ptr<UpdaterSystem> make_native_system() { return std::make_unique<WindowsSystem>(); }

}  // namespace velmora::updater
