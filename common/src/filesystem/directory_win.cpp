// Directory enumeration of windows_filesystem with FindFirstFileW / FindNextFileW.

#include "velmora/filesystem/filesystem_win.h"

#include <windows.h>

#include <string>

#include <utf8.h>

namespace velmora::filesystem {

namespace {

constexpr int invalid_argument = 22;

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

// Reads one directory's entries in the order the system returns them, without "." and "..".
// A reader whose directory could not be opened is done at once and answers every `next` with
// error 22 in the system category. A name that is not valid UTF-16 ends the enumeration with
// error 22 in the generic category.
class windows_directory final : public base_directory {
public:
    // FindFirstFileW opens the search and already yields the first entry, so the constructor
    // stores that name for the first `next` call. A failed open or name conversion is reported
    // through `ec`, with the reader left done.
    windows_directory(const path& p, std::error_code& ec) {
        WIN32_FIND_DATAW found{};
        try {
            // FindFirstFileW matches a pattern, so the wildcard is what lists the contents: `data`
            // is searched as `data\*`.
            const std::wstring pattern = utf8_to_wide(p.native_string()) + L"\\*";
            handle_ = FindFirstFileW(pattern.c_str(), &found);
            if (handle_ == INVALID_HANDLE_VALUE) {
                set_system_error(ec, static_cast<int>(GetLastError()));
                done_ = true;
                return;
            }
            first_name_ = wide_to_utf8(found.cFileName);
        } catch (const utf8::exception&) {
            // The throw may come from converting the first name, after the search was opened;
            // closing resets the handle, so a later `next` takes the invalid-handle branch.
            close();
            set_generic_error(ec, invalid_argument);
            done_ = true;
            return;
        }
        first_pending_ = true;
        clear_error(ec);
    }

    ~windows_directory() override { close(); }

    bool next(std::error_code& ec, std::string& name) override {
        for (;;) {
            if (handle_ == INVALID_HANDLE_VALUE) {
                set_system_error(ec, invalid_argument);
                name.clear();
                return false;
            }
            std::string found;
            // The stored name goes through the same dot filter as later ones, since the first
            // entry is commonly ".".
            if (first_pending_) {
                found = std::move(first_name_);
                first_name_.clear();
                first_pending_ = false;
            } else {
                WIN32_FIND_DATAW data{};
                if (!FindNextFileW(handle_, &data)) {
                    const DWORD code = GetLastError();
                    // Running out of entries also returns false, but with `ec` cleared, so the
                    // caller tells the end from a failure by `ec`.
                    if (code == ERROR_NO_MORE_FILES)
                        clear_error(ec);
                    else
                        set_system_error(ec, static_cast<int>(code));
                    name.clear();
                    // Set only once a call finds nothing more: right after the last name is
                    // returned, `done` still answers false.
                    done_ = true;
                    return false;
                }
                try {
                    found = wide_to_utf8(data.cFileName);
                } catch (const utf8::exception&) {
                    set_generic_error(ec, invalid_argument);
                    name.clear();
                    done_ = true;
                    return false;
                }
            }
            if (is_dot_name(found)) continue;
            name = std::move(found);
            clear_error(ec);
            return true;
        }
    }

    bool done() const override { return done_; }

private:
    // Resetting the handle makes a second call do nothing, as when the destructor runs after the
    // constructor's own cleanup.
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool done_ = false;
    bool first_pending_ = false;
    std::string first_name_;
};

}  // namespace

// The returned reader is non-null even when the directory could not be opened; `ec` carries the
// failure.
std::unique_ptr<base_directory> windows_filesystem::open_directory(const path& p, std::error_code& ec) {
    return std::make_unique<windows_directory>(p, ec);
}

}  // namespace velmora::filesystem
