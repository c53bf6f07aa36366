/*
 * Reads, writes, seeks, measures and closes C stdio streams, reporting failure through the return
 * value and an error code. An empty handle is rejected with EINVAL, except that closing it or
 * writing zero bytes to it succeeds. Success often leaves the error code as it was, so the return
 * value is what tells. Sized creation and the writability probe open, write and close through the
 * given filesystem object and ignore errors from closing.
 */
#include "internal/stdio_stream.h"

#include <cerrno>
#include <cstdio>
#include <limits>

namespace velmora::filesystem::stdio_stream {
namespace {

// The runtime's 64-bit stream positioning: the 64-bit forms of the Windows runtime (its off_t
// is 32-bit on 32-bit Windows), fseeko/ftello elsewhere.
#ifdef _WIN32
using offset_type = off64_t;
int seek(std::FILE* stream, offset_type offset, int origin) { return fseeko64(stream, offset, origin); }
offset_type tell(std::FILE* stream) { return ftello64(stream); }
#else
using offset_type = off_t;
int seek(std::FILE* stream, offset_type offset, int origin) { return fseeko(stream, offset, origin); }
offset_type tell(std::FILE* stream) { return ftello(stream); }
#endif

// Seeks to `position` from the start: 0, or the error number.
int seek_to(std::FILE* stream, std::uint64_t position, const stream_rules& rules) {
    // A position above the signed maximum would turn negative in the cast below, so it is refused
    // before any seek, with the error number the rules choose.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<offset_type>::max()))
        return rules.seek_overflow_error;
    if (seek(stream, static_cast<offset_type>(position), SEEK_SET) != 0) return errno;
    return 0;
}

}  // namespace

size_type file_size(file_handle& file, std::error_code& ec) {
    if (file.empty()) {
        set_generic_error(ec, EINVAL);
        return invalid_size;
    }
    std::FILE* stream = file.get();
    const offset_type position = tell(stream);
    if (position < 0 || seek(stream, 0, SEEK_END) != 0) {
        set_generic_error(ec, errno);
        return invalid_size;
    }
    const offset_type end = tell(stream);
    // Saved at once because the restoring seek may overwrite errno. The position is put back even
    // when this tell failed, and a failed restore is reported first.
    const int end_error = errno;
    if (seek(stream, position, SEEK_SET) != 0) {
        set_generic_error(ec, errno);
        return invalid_size;
    }
    if (end < 0) {
        set_generic_error(ec, end_error);
        return invalid_size;
    }
    return static_cast<size_type>(end);
}

bool close_file(file_handle& file, std::error_code& ec) {
    if (file.empty()) return true;
    // The handle gives up the stream before fclose, which ends the stream even when it fails, so
    // no second close can follow.
    if (std::fclose(file.release()) != 0) {
        set_generic_error(ec, errno);
        return false;
    }
    clear_error(ec);
    return true;
}

bool read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec,
               const stream_rules& rules) {
    // Plain resize keeps bytes already in the buffer, so after an untrimmed error the part past
    // what was read may hold old content; the zero fill rules that out.
    if (rules.read_zero_fills)
        buffer.assign(count, '\0');
    else
        buffer.resize(count);
    if (file.empty()) {
        set_generic_error(ec, EINVAL);
        return false;
    }
    std::FILE* stream = file.get();
    std::size_t total = 0;
    while (total < count) {
        const std::size_t wanted = count - total;
        const std::size_t got = std::fread(buffer.data() + total, 1, wanted, stream);
        total += got;
        // A short count means end of file or an error, and ferror tells which. With count 10 and 6
        // bytes left, fread gives 6, the loop ends, and the buffer shrinks to 6 with success.
        if (got < wanted) {
            if (std::ferror(stream) != 0) {
                if (rules.read_trims_on_error) buffer.resize(total);
                set_generic_error(ec, EIO);
                return false;
            }
            break;  // end of the file
        }
    }
    buffer.resize(total);
    return true;
}

bool write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec,
                const stream_rules& rules) {
    if (count == 0) return true;
    if (file.empty()) {
        set_generic_error(ec, EINVAL);
        return false;
    }
    std::FILE* stream = file.get();
    const char* bytes = static_cast<const char*>(data);
    std::size_t total = 0;
    while (total < count) {
        // Cleared so that a short write does not pick up a number left by an earlier call.
        errno = 0;
        total += std::fwrite(bytes + total, 1, count - total, stream);
        if (total == count) break;
        const int error = errno;
        if (rules.is_transient(error)) {
            std::clearerr(stream);
            continue;
        }
        // A short write that names no error number is still an input/output error.
        set_generic_error(ec, error != 0 ? error : EIO);
        return false;
    }
    return true;
}

bool seek_file(file_handle& file, std::uint64_t position, std::error_code& ec, const stream_rules& rules) {
    if (file.empty()) {
        set_generic_error(ec, EINVAL);
        return false;
    }
    if (const int error = seek_to(file.get(), position, rules); error != 0) {
        set_generic_error(ec, error);
        return false;
    }
    if (rules.seek_clears_error) clear_error(ec);
    return true;
}

bool create_file_with_size(base_filesystem& fs, const path& p, std::uint64_t size, std::error_code& ec,
                           const stream_rules& rules) {
    file_handle file = fs.open_file(p, "w", ec);
    if (file.empty()) return false;
    // Writing only the last byte sets the length: for 4096, the seek goes to 4095 and one zero
    // byte follows.
    const std::uint64_t last = size == 0 ? 0 : size - 1;
    if (const int error = seek_to(file.get(), last, rules); error != 0) {
        set_generic_error(ec, error);
        std::error_code ignored;
        fs.close_file(file, ignored);
        return false;
    }
    const char zero = 0;
    const bool written = fs.write_file(file, &zero, 1, ec);
    std::error_code ignored;
    fs.close_file(file, ignored);
    return written;
}

std::optional<exclusive_mode> exclusive_creation(std::string_view mode) {
    // This test also covers an empty mode, so front() below has a character to read.
    if (mode.find('x') == std::string_view::npos) return std::nullopt;
    exclusive_mode parts;
    // A mode with x that does not start with w still gives a result, marked invalid. "wb+x" comes
    // out valid, with update and binary set and stream_mode "wb+".
    parts.valid = mode.front() == 'w';
    for (const char c : mode) {
        if (c == '+')
            parts.update = true;
        else if (c == 'b')
            parts.binary = true;
        if (c != 'x') parts.stream_mode += c;
    }
    return parts;
}

bool directory_is_writable(base_filesystem& fs, const path& directory, std::error_code& ec) {
    const path probe = join(directory, ".is_writable_check");
    file_handle file = fs.open_file(probe, "w", ec);
    if (file.empty()) return false;
    std::error_code write_error;
    // The write error is kept apart so that the probe is closed and its removal attempted on
    // either outcome before the error is passed on.
    const bool written = fs.write_file(file, "_", 1, write_error);
    std::error_code ignored;
    fs.close_file(file, ignored);
    fs.remove(probe, ignored);
    if (!written) {
        ec = write_error;
        return false;
    }
    return true;
}

}  // namespace velmora::filesystem::stdio_stream
