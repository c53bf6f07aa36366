// The updater's system calls on Linux and other POSIX systems.
//
// - The launcher's named mutex is an advisory lock (flock) on a lock file named after it in the
//   user's runtime folder: "$XDG_RUNTIME_DIR/<name>.lock", else "/tmp/<name>-<user id>.lock"
//   (one per user in the shared folder, so another user's file neither blocks nor stands in for
//   this user's lock); it is opened without following a link, and a file there that is not this
//   user's regular file (another user's, or a folder, link or FIFO) is ignored at once, as if no
//   launcher held the lock (a warning says so). The launcher holds the lock while
//   it runs. Taking the lock is what "creating the mutex" means here; a lock held elsewhere gives
//   no handle. The launcher must open its lock file close-on-exec: a lock descriptor inherited
//   by the updater would keep the lock held for the updater's whole run.
// - Moves are rename(2), links link(2) (a stale file at the link's name is removed first), a
//   flush is fsync(2) on a descriptor opened for reading. Write-through means the target's
//   folder is fsynced after the rename; the same follows every deletion. A link is not synced
//   by itself: until the install's rename syncs it, a power cut finds the launcher in place
//   either way. The change has happened by then, so a folder that cannot be synced (one the
//   user may write but not read) is a warning in the log, never a failed step.
// - A launcher path that is a symbolic link is resolved (realpath) once, before the transaction:
//   the file it leads to is updated and the link stays.
// - The installed file gets the permission bits of the file that was linked or moved away from
//   its path (the launcher, backed up earlier in the run), whatever mode the download had, so a
//   download saved without execute bits still starts.
// - Paths and arguments are the bytes the updater was given (from_native_bytes and back), so
//   names that are not UTF-8 work.
// - The updater exclusion is an advisory lock on "<updater_lock_name>.lock" in the same folder as
//   the launcher's lock file, named after the device and inode of the launcher's folder
//   (symbolic links resolved, so a bind mount or a linked folder names the same one) and its
//   file name; it is opened close-on-exec, so the restarted launcher does not inherit it.
// - The log file: every updater holds a shared flock on it for its whole run (a descriptor of
//   its own, close-on-exec); one that may empty it does so only when it gets the lock
//   exclusively, that is when no other updater has it, and then holds it shared like the rest.
//   Only a regular file is locked or emptied, and opening it never blocks.
// - Interruptions: SIGTERM, SIGINT and SIGHUP are blocked from watch_interruptions on and
//   taken with sigtimedwait while the driver sleeps or looks; no handler runs, so a signal never
//   cuts a file operation short. Started programs get the signal mask the updater was given.
//   A signal the updater was started ignoring (nohup) stays ignored.
// - The launcher is started with posix_spawn, its arguments exactly as given (no shell, no
//   quoting), in a session of its own so it outlives the updater's terminal and process group;
//   the updater's own descriptors (log, locks) are all close-on-exec, so it inherits none.
// - Messages go to standard error; the reinstall page is opened with xdg-open when it exists.
// - errno values stand in for the Windows error codes.

#include "driver/updater_system.h"
#include "driver/program_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velmora/filesystem/filesystem_posix.h"
#include "velmora/logging/Log.h"

extern char** environ;

namespace velmora::updater {
namespace {

// The ELF identity of the programs this system runs: that of this program's own build.
#if defined(__x86_64__) && defined(__ILP32__)
constexpr unsigned char native_class = 1;
constexpr std::uint16_t native_machine_type = 62;  // x32
#elif defined(__x86_64__)
constexpr unsigned char native_class = 2;
constexpr std::uint16_t native_machine_type = 62;
#elif defined(__i386__)
constexpr unsigned char native_class = 1;
constexpr std::uint16_t native_machine_type = 3;
#elif defined(__aarch64__)
constexpr unsigned char native_class = 2;
constexpr std::uint16_t native_machine_type = 183;
#elif defined(__arm__)
constexpr unsigned char native_class = 1;
constexpr std::uint16_t native_machine_type = 40;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned char native_class = 2;
constexpr std::uint16_t native_machine_type = 243;
#else
#error "the ELF class and machine of this system's programs are not known here"
#endif
constexpr ElfMachine native_machine{native_class, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 2 : 1, native_machine_type};

std::string parent_folder(const std::string& file) {
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

std::string file_name(const std::string& file) { return file.substr(file.find_last_of('/') + 1); }

int sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems do not sync folders; that does not make the move fail.
    return result == EINVAL || result == EROFS ? 0 : result;
}

// A copy through the filesystem's copy-then-rename: the copy is created fresh (owner only,
// through no link) under `copy`, written 1 MiB at a time, given the source's mode bits (all
// twelve) and synced before it is closed; `stop` is asked between blocks, and a stop fails the
// copy with EINTR. On failure the copy is removed. Answers 0 or the errno value.
int copy_through(filesystem::posix_filesystem& fs, const std::string& source, const std::string& copy,
                 std::function<bool()> stop) {
    filesystem::base_filesystem::copy_plan plan;
    plan.copy_name = filesystem::parse_posix(copy);
    plan.chunk = std::size_t{1} << 20;
    plan.stop = std::move(stop);
    plan.rename_into_place = false;
    plan.before = [](filesystem::file_handle&, filesystem::file_handle& out, std::error_code& ec) {
        if (::fchmod(::fileno(out.get()), 0600) == 0) return true;
        filesystem::set_generic_error(ec, errno);
        return false;
    };
    plan.after = [](filesystem::file_handle& in, filesystem::file_handle& out, std::error_code& ec) {
        struct stat info {};
        const int fd = ::fileno(out.get());
        if (std::fflush(out.get()) != 0 || ::fstat(::fileno(in.get()), &info) != 0 ||
            ::fchmod(fd, info.st_mode & 07777) != 0 || ::fsync(fd) != 0) {
            filesystem::set_generic_error(ec, errno);
            return false;
        }
        return true;
    };
    std::error_code ec;
    if (fs.copy_then_rename(filesystem::parse_posix(source), filesystem::parse_posix(copy), plan, ec)) return 0;
    return ec.value();
}

std::string lock_file_path(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/" + name + ".lock";
    return "/tmp/" + name + "-" + std::to_string(::geteuid()) + ".lock";
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string folder = end > start ? list.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The signals that interrupt a run instead of ending the process.
sigset_t interruption_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    }
    return "a signal";
}

// The mask this process was started with, for the programs it starts.
sigset_t given_signal_mask;
bool signal_mask_saved = false;

// 0 when the program was started, else the error code.
int spawn_detached(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string argv0 = program;
    argv.push_back(argv0.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
    short flags = POSIX_SPAWN_SETSID;
    if (signal_mask_saved) {
        posix_spawnattr_setsigmask(&attributes, &given_signal_mask);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t child = 0;
    const int error = posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return error;
}

// The shared lock on the log file, held until the process ends (see the file comment).
void share_log(const filesystem::path& log, bool may_empty) {
    std::string file;
    try {
        file = log.posix_string();
    } catch (...) {
        return;
    }
    struct stat info {};
    // Something that is not a regular file is never opened here (a FIFO, a device).
    if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    // Should emptying fail, the lines simply go after the earlier ones.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && may_empty && ::ftruncate(fd, 0) != 0) errno = 0;
    // Another updater holds it exclusively only while it empties it: wait a little for that.
    for (int i = 0; i < 200 && ::flock(fd, LOCK_SH | LOCK_NB) != 0; ++i) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held (or not) until the process ends: the descriptor stays open.
}

class PosixSystem final : public UpdaterSystem {
public:
    void open_log(bool append) override { open_update_log(filesystem_, append, &share_log); }

    std::string current_time_text() override { return local_time_text(std::time(nullptr)); }

    bool move_file(const std::wstring& from, const std::wstring& to, unsigned flags) override {
        const std::string source = to_native_bytes(from);
        const std::string target = to_native_bytes(to);
        struct stat info {};
        const bool source_known = ::lstat(source.c_str(), &info) == 0;
        if (const auto launcher = moved_away_modes_.find(target); launcher != moved_away_modes_.end() && source_known &&
                                                                  S_ISREG(info.st_mode) &&
                                                                  (info.st_mode & 07777) != launcher->second) {
            // Before the move, so the file is never in place without the launcher's bits; a
            // file whose mode cannot be set is not installed (it might not start).
            if (::chmod(source.c_str(), launcher->second) != 0) return succeed_or_keep(errno);
        }
        if (::rename(source.c_str(), target.c_str()) != 0) return succeed_or_keep(errno);
        // Only a regular file's bits: those of a link say nothing (0777).
        if (source_known && S_ISREG(info.st_mode)) moved_away_modes_[source] = info.st_mode & 0777;
        if (flags & move_flags::write_through) sync_after("Moved " + to_utf8(from) + " to " + to_utf8(to), target);
        return true;
    }

    bool delete_file(const std::wstring& file) override {
        const std::string name = to_native_bytes(file);
        if (::unlink(name.c_str()) != 0) return succeed_or_keep(errno);
        sync_after("Removed " + to_utf8(file), name);
        return true;
    }

    bool link_file(const std::wstring& existing, const std::wstring& name) override {
        const std::string source = to_native_bytes(existing);
        const std::string target = to_native_bytes(name);
        struct stat info {};
        if (::lstat(source.c_str(), &info) != 0) return succeed_or_keep(errno);
        // A link to a symbolic link would back up the pointer, not the program.
        if (!S_ISREG(info.st_mode)) return succeed_or_keep(EINVAL);
        if (::link(source.c_str(), target.c_str()) != 0) {
            // A stale backup: with the launcher in place it can go (a folder cannot, and stays).
            if (errno != EEXIST || ::unlink(target.c_str()) != 0 || ::link(source.c_str(), target.c_str()) != 0) {
                return succeed_or_keep(errno);
            }
        }
        moved_away_modes_[source] = info.st_mode & 0777;
        return true;
    }

    bool flush_file(const std::wstring& file) override {
        const int fd = ::open(to_native_bytes(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return succeed_or_keep(errno);
        const int error = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return succeed_or_keep(error);
    }

    bool same_file(const std::wstring& a, const std::wstring& b) override {
        struct stat one {
        }, two{};
        return ::stat(to_native_bytes(a).c_str(), &one) == 0 && ::stat(to_native_bytes(b).c_str(), &two) == 0 &&
               one.st_dev == two.st_dev && one.st_ino == two.st_ino;
    }

    PathHolds path_holds(const std::wstring& path) override {
        struct stat info {};
        if (::lstat(to_native_bytes(path).c_str(), &info) != 0) {
            return errno == ENOENT || errno == ENOTDIR ? PathHolds::nothing : PathHolds::other;
        }
        return S_ISREG(info.st_mode) ? PathHolds::file : PathHolds::other;
    }

    NewFileState check_new_file(const std::wstring& file) override {
        const std::string name = to_native_bytes(file);
        struct stat info {};
        // lstat: a link would be moved as a link, and the launcher would then be only a pointer
        // into the download folder.
        if (::lstat(name.c_str(), &info) != 0) {
            last_error_ = errno;
            return errno == ENOENT || errno == ENOTDIR ? NewFileState::missing : NewFileState::unavailable;
        }
        if (!S_ISREG(info.st_mode)) {
            last_error_ = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
            return NewFileState::not_a_file;
        }
        if (info.st_size == 0) {
            last_error_ = ENOEXEC;
            return NewFileState::empty;
        }
        // Moving a file takes writing its folder.
        if (::access(parent_folder(name).c_str(), W_OK | X_OK) != 0) {
            last_error_ = errno;
            return NewFileState::unavailable;
        }
        return check_program(name, info);
    }

    std::string not_a_program_reason() override { return not_a_program_reason_; }

    std::wstring link_target(const std::wstring& file) override {
        const std::string name = to_native_bytes(file);
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {};
        char* real = ::realpath(name.c_str(), nullptr);
        if (real == nullptr) return dangling_link_target(name);
        std::wstring target = from_native_bytes(real);
        std::free(real);
        return target;
    }

    // A link whose file is missing: an update ended with that file moved aside, so the run
    // after it must restore the file the link leads to, not move the link. The link's own text,
    // its folder resolved; empty when even that cannot be told.
    static std::wstring dangling_link_target(const std::string& link) {
        std::string text(4096, '\0');
        const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return {};
        text.resize(static_cast<std::size_t>(length));
        if (text.front() != '/') text = parent_folder(link) + "/" + text;
        char* folder = ::realpath(parent_folder(text).c_str(), nullptr);
        if (folder == nullptr) return {};
        std::string target = std::string(folder) + "/" + file_name(text);
        std::free(folder);
        struct stat info {};
        // Only a name that holds nothing now: anything else there (another link) is left alone.
        if (::lstat(target.c_str(), &info) == 0 || errno != ENOENT) return {};
        return from_native_bytes(target);
    }

    bool same_volume(const std::wstring& file, const std::wstring& beside) override {
        struct stat a {
        }, b{};
        if (::stat(to_native_bytes(file).c_str(), &a) != 0 ||
            ::stat(parent_folder(to_native_bytes(beside)).c_str(), &b) != 0) {
            return true;
        }
        return a.st_dev == b.st_dev;
    }

    bool copy_file(const std::wstring& from, const std::wstring& to) override {
        return succeed_or_keep(copy_through(filesystem_, to_native_bytes(from), to_native_bytes(to),
                                            [this] { return !interruption().empty(); }));
    }

    std::int32_t last_error() override { return last_error_; }

    void sleep_ms(unsigned milliseconds) override {
        if (!watching_) {
            pause_ms(milliseconds);
            return;
        }
        if (!interruption().empty()) return;
        const sigset_t set = interruption_signals();
        timespec timeout{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const int signal = ::sigtimedwait(&set, nullptr, &timeout);
            if (signal > 0) {
                record(signal);
                return;
            }
            // EINTR: some other signal (a stop and continue); sleep what is left.
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
            if (errno != EINTR || left.count() <= 0) return;
            timeout = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        }
    }

    void pause_ms(unsigned milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    void watch_interruptions() override {
        const sigset_t set = interruption_signals();
        if (::pthread_sigmask(SIG_BLOCK, &set, &given_signal_mask) != 0) return;
        signal_mask_saved = true;
        watching_ = true;
    }

    std::string interruption() override {
        if (interruption_.empty() && watching_) {
            const sigset_t set = interruption_signals();
            const timespec now{0, 0};
            const int signal = ::sigtimedwait(&set, nullptr, &now);
            if (signal > 0) record(signal);
        }
        return interruption_;
    }

    void settle() override {}

    UpdaterLock lock_updater(const std::wstring& current_file) override {
        const std::string lock = lock_file_path(updater_lock_name(from_native_bytes(launcher_identity(current_file))));
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return UpdaterLock::unavailable;
        bool waited = false;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(fd);
                return UpdaterLock::unavailable;
            }
            waited = true;
            sleep_ms(20);
            if (!interruption().empty()) {
                ::close(fd);
                return UpdaterLock::interrupted;
            }
        }
        // Held until the process ends.
        updater_lock_ = fd;
        return waited ? UpdaterLock::taken_after_wait : UpdaterLock::taken;
    }

    std::optional<std::intptr_t> create_mutex(const std::string& name) override {
        const std::string file = lock_file_path(name);
        // Never through a link planted in a shared folder such as /tmp; never waiting on a FIFO.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        const int open_error = fd < 0 ? errno : 0;
        struct stat info {};
        const bool opened = fd >= 0 && ::fstat(fd, &info) == 0;
        if (!opened && fd >= 0) ::close(fd);
        if (!opened && ::lstat(file.c_str(), &info) != 0) {
            last_error_ = errno;
            return std::nullopt;
        }
        // A file that is not this user's regular file (another user's, planted in /tmp; a folder,
        // link or FIFO in its place) is no launcher's lock: it is ignored, as if the launcher had
        // let go, rather than waited for.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            if (opened) ::close(fd);
            if (!foreign_lock_reported_) {
                foreign_lock_reported_ = true;
                VELMORA_LOG_BREADCRUMB(Warning, update, "default")
                    << "Ignoring the lock file " << to_utf8(from_native_bytes(file)) << ": "
                    << (S_ISREG(info.st_mode) ? "it belongs to user " + std::to_string(info.st_uid)
                                              : std::string("it is not a regular file"))
                    << ", so it is no lock of this user's launcher.";
            }
            last_error_ = 0;
            return no_lock_handle;
        }
        if (!opened) {
            last_error_ = open_error ? open_error : EIO;
            return std::nullopt;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            last_error_ = errno;
            ::close(fd);
            return std::nullopt;
        }
        last_error_ = 0;
        return fd;
    }

    void close_handle(std::intptr_t handle) override {
        if (handle != no_lock_handle) ::close(static_cast<int>(handle));
    }

    bool launch(const std::wstring& path, const std::vector<std::wstring>& arguments) override {
        std::vector<std::string> narrow;
        narrow.reserve(arguments.size());
        for (const std::wstring& argument : arguments) narrow.push_back(to_native_bytes(argument));
        return succeed_or_keep(spawn_detached(to_native_bytes(path), narrow));
    }

    void show_message(const std::wstring& text, const std::wstring& title) override {
        const std::string message = to_utf8(title) + "\n" + to_utf8(text) + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stderr);
    }

    bool open_page(const std::wstring& address) override {
        const std::string opener = find_program("xdg-open");
        return succeed_or_keep(opener.empty() ? ENOENT : spawn_detached(opener, {to_utf8(address)}));
    }

private:
    // The program check on the regular file `name` that lstat described as `info`: its head is
    // read through a descriptor of that very file (no link followed, no waiting on a FIFO put in
    // its place meanwhile).
    NewFileState check_program(const std::string& name, const struct stat& info) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            last_error_ = errno;
            return errno == ENOENT ? NewFileState::missing : NewFileState::unavailable;
        }
        struct stat opened {};
        std::string head(program_head_size, '\0');
        std::size_t got = 0;
        int error = ::fstat(fd, &opened) == 0 ? 0 : errno;
        if (!error && (!S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)) {
            error = EAGAIN;  // replaced since it was looked at: look again
        }
        while (!error && got < head.size()) {
            const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (error) {
            last_error_ = error;
            return NewFileState::unavailable;
        }
        head.resize(got);
        not_a_program_reason_ = linux_program_problem(head, static_cast<std::uint64_t>(opened.st_size), native_machine);
        if (not_a_program_reason_.empty()) return NewFileState::ready;
        last_error_ = ENOEXEC;
        return NewFileState::not_a_program;
    }

    // The launcher's identity for the updater exclusion: the device and inode of its folder and
    // its name, the file's links resolved (it may be missing, or aside); its full path when
    // the folder cannot be looked at.
    static std::string launcher_identity(const std::wstring& current_file) {
        std::string file = to_native_bytes(current_file);
        if (char* real = ::realpath(file.c_str(), nullptr)) {
            file = real;
            std::free(real);
        }
        const std::string folder = parent_folder(file);
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + file_name(file);
        }
        return file;
    }

    // After a change in a folder: the folder synced to disk, or a warning saying it was not.
    void sync_after(const std::string& change, const std::string& file) {
        const std::string folder = parent_folder(file);
        if (const int sync_error = sync_folder(folder); sync_error != 0) {
            VELMORA_LOG_BREADCRUMB(Warning, update, "default")
                << change << ", but the folder " << to_utf8(from_native_bytes(folder))
                << " could not be synced to disk (error code " << sync_error << ").";
        }
    }

    void record(int signal) {
        if (interruption_.empty()) interruption_ = signal_name(signal);
    }

    bool succeed_or_keep(int error) {
        if (error) last_error_ = error;
        return error == 0;
    }

    filesystem::posix_filesystem filesystem_;
    std::int32_t last_error_ = 0;
    bool watching_ = false;
    std::string interruption_;
    std::string not_a_program_reason_;
    // The launcher's mutex taken without a lock file (one not this user's was in the way).
    static constexpr std::intptr_t no_lock_handle = -1;
    bool foreign_lock_reported_ = false;
    int updater_lock_ = -1;
    // Permission bits of each file a move took away from its path, by that path.
    std::map<std::string, mode_t> moved_away_modes_;
};

}  // namespace

const std::int32_t error_not_same_device = EXDEV;
const std::int32_t error_invalid_argument = EINVAL;

std::string local_time_text(std::int64_t unix_seconds) {
    const auto moment = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) return {};
    return time_text(local);
}

std::unique_ptr<UpdaterSystem> make_native_system() { return std::make_unique<PosixSystem>(); }

}  // namespace velmora::updater
