#pragma once

// Operations on runtime-library streams (std::FILE*), shared by the filesystem implementations
// that keep their open files as such streams. The stream calls behave alike on every platform;
// what differs between the implementations (which errno values are transient, the answer to a
// position beyond the runtime's offset type, ...) is handed in as a `stream_rules`.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/filesystem/filesystem.h"

namespace velmora::filesystem::stdio_stream {

struct stream_rules {
    // The errno values after which a stream call is simply tried again.
    bool (*is_transient)(int error);
    // The error number for a seek position beyond the runtime's file offset type.
    int seek_overflow_error;
    // Whether a successful seek_file clears the error code (otherwise it is left as it is).
    bool seek_clears_error;
    // Whether read_file starts from `count` zero bytes (otherwise the buffer is only resized,
    // keeping what it held, before the read overwrites it).
    bool read_zero_fills;
    // Whether a failed read leaves just the bytes read in the buffer (otherwise `count` bytes).
    bool read_trims_on_error;
};

// The size of the open file, the stream's position restored afterwards.
size_type file_size(file_handle& file, std::error_code& ec);
bool close_file(file_handle& file, std::error_code& ec);
bool read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec,
               const stream_rules& rules);
bool write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec, const stream_rules& rules);
bool seek_file(file_handle& file, std::uint64_t position, std::error_code& ec, const stream_rules& rules);

// Creates (or truncates) the file through `fs`, seeks to size - 1 and writes one zero byte.
bool create_file_with_size(base_filesystem& fs, const path& p, std::uint64_t size, std::error_code& ec,
                           const stream_rules& rules);

// Whether files can be made in the directory, probed by writing (and removing) a small file
// through `fs`, since permission bits do not tell the whole story (read-only mounts, access
// control lists).
bool directory_is_writable(base_filesystem& fs, const path& directory, std::error_code& ec);

// A mode text that asks for exclusive creation ("wx", "wbx", "w+x", "w+bx", ...), taken apart
// for an implementation that creates the file itself and then hands the descriptor to the
// runtime: whether it is also read (update, "+"), whether it is binary ("b"), and the mode for
// the runtime's fdopen (the text without its "x").
struct exclusive_mode {
    // False for an "x" that is not part of a "w" mode (C's rule), refused as error 22.
    bool valid = false;
    bool update = false;
    bool binary = false;
    std::string stream_mode;
};

// The exclusive creation `mode` asks for, or std::nullopt when it has no "x" (an ordinary mode
// for fopen).
std::optional<exclusive_mode> exclusive_creation(std::string_view mode);

// Calls `open` (which returns a std::FILE* and leaves errno set on failure) until it succeeds
// or fails with an errno value that is not transient; the stream, or nullptr with `error` set.
template <class Open>
std::FILE* open_retrying(Open&& open, bool (*is_transient)(int), int& error) {
    for (;;) {
        if (std::FILE* stream = open()) return stream;
        error = errno;
        if (!is_transient(error)) return nullptr;
    }
}

}  // namespace velmora::filesystem::stdio_stream
