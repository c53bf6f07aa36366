#pragma once

// The filesystem interface of the shared client code.
//
// `base_filesystem` is the abstract file system: every operation reports failure through a
// `std::error_code` out-parameter (always the last parameter) and a failure value; nothing
// raises for a file-system failure. Error numbers of the runtime library (errno values) are
// reported in the generic category, Windows error codes in the system category, and a cleared
// error code is value 0 in the system category (see clear_error).
//
// The base class answers every virtual operation as unsupported (value 129 in the generic
// category) and builds create_directories, remove and copy_file on top of the virtual
// primitives, so an implementation only overrides what it has. `base_directory` is the reader
// of one directory's entries handed out by open_directory.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ratio>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/filesystem/path.h"

namespace velmora::filesystem {

// ---------------------------------------------------------------------------------------------
// Error codes

// "Operation not supported", the answer of every operation that an implementation lacks. The
// number is fixed (it is not the host's ENOTSUP) so that both platforms report the same value.
inline constexpr int unsupported_error_value = 129;

// Clears an error code: value 0 in the system category.
inline void clear_error(std::error_code& ec) noexcept { ec.assign(0, std::system_category()); }

// Sets a runtime-library error number (errno value).
inline void set_generic_error(std::error_code& ec, int value) noexcept { ec.assign(value, std::generic_category()); }

// Sets a Windows error code.
inline void set_system_error(std::error_code& ec, int value) noexcept { ec.assign(value, std::system_category()); }

inline void set_unsupported(std::error_code& ec) noexcept { set_generic_error(ec, unsupported_error_value); }

// Whether an error code is equivalent to the generic condition "no such file or directory"
// (error number 2); the category decides which system codes count as equivalent.
inline bool is_no_such_file(const std::error_code& ec) noexcept {
    return ec == std::error_condition(2, std::generic_category());
}

// ---------------------------------------------------------------------------------------------
// Value types

// The kind of thing at a path. Stored in one byte; not_found (-1) is the byte 255. Values 4 to
// 7 are never produced.
enum class file_type : std::uint8_t {
    none = 0,          // no status
    regular = 1,       // a file
    directory = 2,     // a directory
    symlink = 3,       // a symbolic link or mount point (symlink_status only)
    unknown = 8,       // a reparse point of another kind
    status_error = 9,  // the status was not obtained; the error code says why
    not_found = 0xFF,  // nothing exists at the path
};

// The permissions value that stands for "not reported"; every status carries it.
inline constexpr std::uint32_t unknown_permissions = 0xFFFF;

struct file_status {
    file_type type = file_type::none;
    std::uint32_t permissions = unknown_permissions;

    friend bool operator==(const file_status&, const file_status&) = default;
};

// Disk space of the volume that holds a path. A failed query leaves all four fields zero.
struct space_info {
    bool valid = false;
    std::uint64_t capacity = 0;   // total size of the volume
    std::uint64_t free = 0;       // free bytes on the volume
    std::uint64_t available = 0;  // free bytes available to the calling user

    friend bool operator==(const space_info&, const space_info&) = default;
};

// File sizes. 64 bits on every platform, so that a 32-bit build still sizes large files.
using size_type = std::uintmax_t;
inline constexpr size_type invalid_size = static_cast<size_type>(-1);

// Modification times: 100-nanosecond ticks since 1970-01-01 00:00 UTC, as a signed 64-bit
// count (the system clock's epoch is 1970-01-01 UTC).
using file_time_duration = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using file_time = std::chrono::time_point<std::chrono::system_clock, file_time_duration>;

// Accepted by copy_file and ignored.
enum class copy_options : unsigned { none = 0 };

// Owns at most one open buffered stream of the runtime library. Empty or holding a stream;
// close_file of a filesystem empties it. A handle that still holds a stream when it is
// destroyed closes it (errors of that close are lost; call close_file to see them).
class file_handle {
public:
    file_handle() noexcept = default;
    explicit file_handle(std::FILE* stream) noexcept : stream_(stream) {}
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    file_handle(file_handle&& other) noexcept : stream_(other.release()) {}
    file_handle& operator=(file_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~file_handle() { reset(); }

    bool empty() const noexcept { return stream_ == nullptr; }
    explicit operator bool() const noexcept { return stream_ != nullptr; }
    std::FILE* get() const noexcept { return stream_; }

    // Gives up ownership without closing.
    std::FILE* release() noexcept {
        std::FILE* s = stream_;
        stream_ = nullptr;
        return s;
    }
    // Closes the held stream (if any) and takes the given one.
    void reset(std::FILE* stream = nullptr) noexcept {
        if (stream_ != nullptr && stream_ != stream) std::fclose(stream_);
        stream_ = stream;
    }

private:
    std::FILE* stream_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Directory enumeration

// Reader of one directory's entries: bare names, one at a time, in the order the system gives
// them, never "." or "..". Construction (by open_directory) always yields an object; a reader
// whose directory could not be opened is done at once.
class base_directory {
public:
    base_directory() = default;
    base_directory(const base_directory&) = delete;
    base_directory& operator=(const base_directory&) = delete;
    virtual ~base_directory();

    // Produces the next name: true with the name set and the error cleared; false with the name
    // emptied at the end (error cleared) or on an error (error set).
    virtual bool next(std::error_code& ec, std::string& name) = 0;
    // True once the enumeration has ended, at the end of the directory or by an error.
    virtual bool done() const = 0;
};

// ---------------------------------------------------------------------------------------------
// The filesystem interface

class base_filesystem {
public:
    base_filesystem() = default;
    base_filesystem(const base_filesystem&) = delete;
    base_filesystem& operator=(const base_filesystem&) = delete;

    // The virtual operations, in the order of their slots. The order is the interface's fixed
    // layout: reserved_one and reserved_two hold slots of their own between rename and
    // last_write_time, so that every other operation keeps its place.
    virtual ~base_filesystem();
    virtual bool exists(const path& p, std::error_code& ec);
    // Follows links and mount points.
    virtual file_status status(const path& p, std::error_code& ec);
    // The status of the path itself.
    virtual file_status symlink_status(const path& p, std::error_code& ec);
    // invalid_size on failure.
    virtual size_type file_size(file_handle& file, std::error_code& ec);
    virtual size_type file_size(const path& p, std::error_code& ec);
    virtual path read_symlink(const path& p, std::error_code& ec);
    virtual bool is_writable(const path& p, std::error_code& ec);
    virtual std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec);
    virtual space_info space(const path& p, std::error_code& ec);
    virtual bool create_file_with_size(const path& p, std::uint64_t size, std::error_code& ec);
    virtual path temp_directory_path(std::error_code& ec);
    // The current directory.
    virtual path current_path(std::error_code& ec);
    // Changes the current directory.
    virtual bool current_path(const path& p, std::error_code& ec);
    virtual path absolute(const path& p, std::error_code& ec);
    // Succeeds only when a directory is at the path afterwards, links followed: one that already
    // exists is success; a file, or a link to nothing or to a file, fails with the system's
    // "exists" error (EEXIST, generic; ERROR_ALREADY_EXISTS, system).
    virtual bool create_directory(const path& p, std::error_code& ec);
    virtual bool remove_directory(const path& p, std::error_code& ec);
    // Replaces an existing destination.
    virtual bool rename(const path& from, const path& to, std::error_code& ec);
    // Reserved slot: no implementation overrides it and nothing calls it; it always gives the
    // unsupported answer. The parameters hold the place of an operation not yet settled.
    virtual bool reserved_one(const path& first, const path& second, std::error_code& ec);
    // Copies through a temporary file beside `to`, renamed into place at the end, so `to` is never
    // left half-written. The temporary file is created exclusively (see open_file's "x"), never
    // through a link: `to` + ".tmp", or when anything (a file of the user's, a directory, a link)
    // already has that name, `to` + "." + 16 hex digits + ".tmp". What had the name is left
    // alone; a failed copy removes the temporary file it created. posix_filesystem gives the
    // copy the source's permission bits. The options are ignored.
    virtual bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec);
    // Reserved slot, as reserved_one.
    virtual bool reserved_two(const path& first, const path& second, std::error_code& ec);
    // file_time{} (0) on failure.
    virtual file_time last_write_time(const path& p, std::error_code& ec);
    // Mode text as for std::fopen ("rb", "wb", "w", ...). An empty handle on failure. A mode with
    // "x" ("wx", "wbx", "w+bx") creates the file exclusively: it fails with the system's "exists"
    // error (EEXIST, generic; ERROR_FILE_EXISTS, system) when anything has the name, a link
    // (even one to nothing) included, and never writes through a link.
    virtual file_handle open_file(const path& p, std::string_view mode, std::error_code& ec);
    virtual bool close_file(file_handle& file, std::error_code& ec);
    // Reads up to `count` bytes into `buffer`, which ends up holding exactly the bytes read
    // (empty at the end of the file).
    virtual bool read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec);
    virtual bool write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec);
    // Seeks to `position` bytes from the start.
    virtual bool seek_file(file_handle& file, std::uint64_t position, std::error_code& ec);
    virtual bool remove_file(const path& p, std::error_code& ec);

    // Composite operations built on the virtual ones.

    // Creates the directory and every missing parent. A relative path is taken below the
    // current directory. An existing directory is success; so is a link to one. It succeeds only
    // when the path is a directory afterwards: a file (or a link to one) on the way fails with
    // error 20 (not a directory, generic), a link to nothing with create_directory's "exists".
    bool create_directories(const path& p, std::error_code& ec);
    // Removes the file at the path when something exists there; nothing there is success.
    bool remove(const path& p, std::error_code& ec);

    // A step of a copy run on the open source and the copy being written; false with `ec` set
    // fails the copy (and removes the copy).
    using copy_step = bool (*)(file_handle& source, file_handle& copy, std::error_code& ec);
    // How copy_then_rename writes its copy.
    struct copy_plan {
        // Where the copy is written. Empty: copy_file's fresh name beside the destination. Else
        // this name: whatever has it is removed first, then the file is created exclusively
        // (never through a link).
        path copy_name;
        // Run before the first byte is copied, and after the last one before the copy is closed.
        copy_step before = nullptr;
        copy_step after = nullptr;
        // Bytes read and written at a time.
        std::size_t chunk = 32768;
        // Asked before each chunk; true fails the copy with EINTR (generic).
        std::function<bool()> stop;
        // False: the copy stays under copy_name and `to` is not touched.
        bool rename_into_place = true;
    };
    // The one copy-then-rename: opens `from`, writes the copy by the plan, closes both and
    // renames the copy over `to`. A failure at any step removes the copy (it was created by
    // this call) and leaves `to` as it was; `ec` holds the first error.
    bool copy_then_rename(const path& from, const path& to, const copy_plan& plan, std::error_code& ec);

private:
    bool create_directories_step(const path& q, std::error_code& ec);
};

// The filesystem of the platform the program runs on: a windows_filesystem on Windows, a
// posix_filesystem elsewhere.
std::unique_ptr<base_filesystem> make_native_filesystem();

}  // namespace velmora::filesystem
