// What every implementation of base_filesystem must do alike, run against the platform's
// implementation: posix_filesystem on Linux, windows_filesystem on Windows (under Wine).
//
// The expectations are written once; where the platforms legitimately differ (the category of a
// native error) the implementation's row says so.

#include "velmora/filesystem/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

#ifdef _WIN32
#include <windows.h>

#include "velmora/filesystem/filesystem_win.h"
#else
#include "velmora/filesystem/filesystem_posix.h"
#endif

namespace {

namespace fs = velmora::filesystem;
namespace stdfs = std::filesystem;
using velmora::testing::path_from_utf8;

// One row of the parameterised suite. It holds plain function pointers and values, so googletest
// can copy it freely, and `make` builds a new filesystem object for each test instead of sharing
// one. A field belongs here when the expected value differs between systems; the tests read it
// through GetParam().
struct Implementation {
    const char* name;
    std::unique_ptr<fs::base_filesystem> (*make)();
    // The category of the errors the system's own calls report.
    const std::error_category& (*native_category)();
    // Text as the system writes it (what TempDir hands out) to a path.
    fs::path (*parse)(std::string_view);
    // The system's "exists" error, as create_directory reports it for a file in the way.
    int exists_code;
};

// googletest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failure messages. Without it the struct would be printed as raw bytes.
void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

// Success as the tests demand it: value 0 in the system category, which is also what
// error_code::clear() leaves. Comparing two error_codes compares value and category, so a zero in
// the generic category would not equal this.
std::error_code cleared() { return {0, std::system_category()}; }
// An exact expectation for errors that must be the same on both systems. Because the category
// takes part in the comparison, a native error with the same number does not match on Windows.
std::error_code generic(int value) { return {value, std::generic_category()}; }
// A value that no operation produces, to see whether an operation touched the error code.
std::error_code preset() { return generic(77); }

// Symbolic links made by the tests: make_symlink makes `link` point at the absolute `target`,
// which need not exist; remove_symlinks takes links away again (before the test's folder is
// removed: the runtime's remove_all is no match for Wine's view of host links). Both answer
// empty on success, else why not (a test skips when it cannot make its links).
#ifdef _WIN32
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Under Wine a Windows program cannot make a link (Wine 8's CreateSymbolicLinkW is a stub that
// makes nothing), but the host's links show through in the prefix's drives. So the host's shell
// runs `script` on the host paths of `paths` ($1, $2, ...). Wine starts a host program detached,
// with no process handle to wait on, so the shell leaves its exit status in a mark file.
std::string run_on_host(const wchar_t* script, const std::vector<stdfs::path>& paths) {
    using unix_name = char*(CDECL*)(LPCWSTR);
    using dos_name = WCHAR*(CDECL*)(LPCSTR);
    // Both functions are Wine's own exports from kernel32, so they are looked up at run time;
    // linking to them would tie the test program to Wine. The detour through void* keeps the
    // compiler quiet about casting between unrelated function types.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto to_unix =
        reinterpret_cast<unix_name>(reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
    const auto to_dos =
        reinterpret_cast<dos_name>(reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
    if (to_unix == nullptr || to_dos == nullptr) return "this Wine has no wine_get_unix_file_name";
    // The mark goes into the folder of the first path, so `paths` must not be empty and that
    // folder must be writable. Callers therefore put the link first, not its target, which may lie
    // elsewhere or not exist.
    const stdfs::path mark = paths.front().parent_path() / L".host-status";
    // sh -c "<script>; echo $? > \"$0\"" <mark> <paths...>
    std::wstring command = std::wstring(L"sh -c \"") + script + L"; echo $? > \\\"$0\\\"\"";
    // The first word after the script becomes $0 in `sh -c`, so the mark leads the list and the
    // caller's paths start at $1. Swapping the order would make the script act on the mark file.
    std::vector<stdfs::path> arguments{mark};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    for (const stdfs::path& p : arguments) {
        char* text = to_unix(p.wstring().c_str());
        const std::string host = text != nullptr ? text : "";
        // The string comes from Wine's allocation on the process heap, so it is copied into `host`
        // first and then released here, ahead of the early return below.
        HeapFree(GetProcessHeap(), 0, text);
        // Each path is placed between double quotes on the command line. A quote inside it would
        // end the argument early and a backslash could escape the closing quote, so such paths are
        // refused instead of escaped.
        if (host.empty() || host.find_first_of("\"\\") != std::string::npos)
            return "no host path for " + p.string() + " (or one that cannot be quoted)";
        command += L" \"" + std::wstring(host.begin(), host.end()) + L"\"";
    }
    WCHAR* shell = to_dos("/bin/sh");
    if (shell == nullptr) return "the host's /bin/sh is not reachable from the prefix";
    STARTUPINFOW startup{};
    // CreateProcessW reads the structure's size from `cb`, so it has to be set before the call.
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The shell's full path is given as the application name, so nothing is searched for; the "sh"
    // in the command only serves as the program's own name. The command is passed through data()
    // because CreateProcessW may write into that buffer.
    const BOOL started =
        CreateProcessW(shell, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    // Saved at once, since the HeapFree that follows may replace the thread's last error.
    const DWORD start_error = GetLastError();
    HeapFree(GetProcessHeap(), 0, shell);
    if (!started) return "the host's sh did not start: error " + std::to_string(start_error);
    // A successful start can still leave these handles null for a host program, so each is tested
    // before it is closed.
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    // Generous: a loaded machine may be slow to start a process.
    for (int waited = 0; waited < 60000; waited += 20) {
        // The file is opened afresh on each round. As long as the shell has not created it the
        // stream fails to open and `status` stays empty, which simply means another wait of 20 ms,
        // up to 3000 rounds.
        std::ifstream in(mark, std::ios::binary);
        const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Closed before the delete below, because an open handle can keep Windows from removing
        // the file.
        in.close();
        // The redirection creates the file before echo has written to it, so an empty file is no
        // answer yet. Only the final newline shows that the number is complete: "0\n" gives an
        // empty result, "1\n" gives a failure text.
        if (!status.empty() && status.back() == '\n') {
            // The mark has to go before returning. A later call in the same folder would otherwise
            // read the old status at once, and tests that compare a folder's exact listing would
            // find an extra name.
            DeleteFileW(mark.wstring().c_str());
            return status == "0\n" ? "" : "the host's shell failed with status " + status;
        }
        Sleep(20);
    }
    return "the host's shell did not finish within a minute";
}

std::string make_symlink(const stdfs::path& link, const stdfs::path& target, bool directory) {
    // The link is passed first so that the mark lands beside it, hence the reversed $2 $1: ln
    // wants the target before the link. The `--` keeps a name that starts with a dash from being
    // read as an option. `directory` plays no part here, as a host link has no such kind.
    if (under_wine()) return run_on_host(L"ln -s -- \\\"$2\\\" \\\"$1\\\"", {link, target});
    const DWORD kind = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    // Windows versions that do not know the unprivileged flag reject the call outright, so a
    // second attempt goes without it. The error number reported is that of the second attempt.
    if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                             kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        !CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), kind))
        return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError()) +
               " (it needs the symbolic-link privilege or developer mode)";
    return {};
}

std::string remove_symlinks(const std::vector<stdfs::path>& links) {
    // "$@" expands to one quoted word per link, so names with spaces stay whole. rm works on the
    // host's links themselves and leaves their targets alone. The list must hold at least one
    // link, which TearDown checks beforehand.
    if (under_wine()) return run_on_host(L"rm -f -- \\\"$@\\\"", links);
    for (const stdfs::path& link : links) {
        // A directory link goes as a directory, a file link as a file; neither touches its target.
        if (!RemoveDirectoryW(link.wstring().c_str())) DeleteFileW(link.wstring().c_str());
    }
    return {};
}
#else
// The last parameter is unnamed because a POSIX link does not record whether it points at a
// directory. The standard call takes the target first, the reverse of this function's order.
std::string make_symlink(const stdfs::path& link, const stdfs::path& target, bool) {
    std::error_code ec;
    stdfs::create_symlink(target, link, ec);
    return ec ? ec.message() : std::string();
}

std::string remove_symlinks(const std::vector<stdfs::path>& links) {
    for (const stdfs::path& link : links) {
        std::error_code ec;
        // remove() acts on the link and not on what it points at. It also returns false, without
        // an error, when nothing is there, so only a false together with a set `ec` counts as
        // failure; a link that is already gone is fine.
        if (!stdfs::remove(link, ec) && ec) return ec.message();
    }
    return {};
}
#endif

// Fixture for the whole suite: TempDir supplies a folder and its file helpers, the parameter
// supplies the implementation. googletest builds a new object per test, so neither the filesystem
// nor the list of links carries over to the next one.
class Conformance : public velmora::testing::TempDir, public ::testing::WithParamInterface<Implementation> {
protected:
    void SetUp() override {
        TempDir::SetUp();
        fs_ = GetParam().make();
    }
    // The links must go while the folder still exists, so this runs before the base class. The
    // check is an EXPECT and not an ASSERT: an ASSERT would return here and TempDir::TearDown
    // would be skipped.
    void TearDown() override {
        if (!links_.empty()) {
            const std::string failure = remove_symlinks(links_);
            EXPECT_EQ(failure, "") << "the test's links are left behind";
        }
        TempDir::TearDown();
    }

    fs::base_filesystem& filesystem() { return *fs_; }
    // The path of `relative` ("/"-separated UTF-8) below the test's directory.
    fs::path at(std::string_view relative = {}) const { return GetParam().parse(utf8(relative)); }
    // The same place as at(), but as a standard path. Tests prepare and inspect files through this
    // one and hand at() to the code under test, so a fault in that code cannot hide itself in the
    // checks.
    stdfs::path native(std::string_view relative) const { return dir() / path_from_utf8(relative); }
    // Pairs the row's code with the row's category: EEXIST in the generic category on Linux,
    // ERROR_ALREADY_EXISTS in the system category on Windows.
    std::error_code exists_error() const { return {GetParam().exists_code, GetParam().native_category()}; }
    // Makes the link `relative` point at `target`; skips the test when the system cannot.
    void link(std::string_view relative, const stdfs::path& target, bool directory = false) {
        // GTEST_SKIP returns from this helper only, so the calling test runs on. A test must look
        // at IsSkipped() after its calls to link() and return by itself. Only links that were
        // really made are recorded for TearDown.
        const std::string failure = make_symlink(native(relative), target, directory);
        if (failure.empty())
            links_.push_back(native(relative));
        else
            GTEST_SKIP() << "cannot make a symbolic link here: " << failure;
    }

    // Copies `folder`/source onto `folder`/destination, which has what the test put at
    // "destination.tmp" beside it; afterwards the folder holds the source, the destination and
    // that alone: the fresh name the copy went through is gone.
    void expect_copied_beside(const std::string& folder) {
        std::error_code ec = preset();
        EXPECT_TRUE(
            filesystem().copy_file(at(folder + "/source"), at(folder + "/destination"), fs::copy_options::none, ec));
        EXPECT_EQ(ec, cleared()) << ec.message();
        // The listing is compared as a whole because the name of the temporary file used here is
        // not known to the test. Whatever it was called, a leftover would show up as an additional
        // entry.
        std::set<std::string> found;
        for (const auto& entry : stdfs::directory_iterator(native(folder)))
            found.insert(velmora::testing::path_to_utf8(entry.path().filename()));
        found.erase("destination.tmp");  // (Wine lists no link to nothing)
        EXPECT_EQ(found, (std::set<std::string>{"source", "destination"}));
        EXPECT_EQ(read_file(native(folder + "/destination")), "new content");
    }

private:
    std::unique_ptr<fs::base_filesystem> fs_;
    // Links made through link(), in order of creation. TearDown removes them; the first one's
    // folder also takes the mark file under Wine.
    std::vector<stdfs::path> links_;
};

TEST_P(Conformance, MissingPathsAreNotFoundWithTheErrorCleared) {
    write_file(native("file"), "x");
    // Three ways of being absent: a missing last name, missing parents, and a regular file used as
    // a folder. The systems may report these differently, but callers must get the same answer:
    // not_found and no error.
    for (const char* relative : {"missing", "missing/deeper/still", "file/below-a-file"}) {
        SCOPED_TRACE(relative);
        std::error_code ec = preset();
        EXPECT_EQ(filesystem().status(at(relative), ec).type, fs::file_type::not_found);
        EXPECT_EQ(ec, cleared());
        ec = preset();
        EXPECT_EQ(filesystem().symlink_status(at(relative), ec).type, fs::file_type::not_found);
        EXPECT_EQ(ec, cleared());
    }
}

TEST_P(Conformance, StatusOfWhatExists) {
    write_file(native("file"), "x");
    struct Row {
        const char* relative;
        fs::file_type type;
    };
    // The empty name stands for the test's folder itself. status() is compared with its
    // permissions value included, symlink_status() by type alone.
    for (const Row& row : {Row{"", fs::file_type::directory}, Row{"file", fs::file_type::regular}}) {
        SCOPED_TRACE(row.relative);
        std::error_code ec = preset();
        EXPECT_EQ(filesystem().status(at(row.relative), ec), (fs::file_status{row.type, 0xFFFF}));
        EXPECT_EQ(ec, cleared());
        ec = preset();
        EXPECT_EQ(filesystem().symlink_status(at(row.relative), ec).type, row.type);
        EXPECT_EQ(ec, cleared());
    }
}

TEST_P(Conformance, ExistsClearsOnSuccessAndLeavesASetErrorForAMissingPath) {
    write_file(native("file"), "x");
    std::error_code ec = preset();
    EXPECT_TRUE(filesystem().exists(at("file"), ec));
    EXPECT_EQ(ec, cleared());

    // A missing path differs here from status(): the result is false and `ec` keeps the value it
    // had on entry. A caller has to go by the returned bool, since an old error can still be in
    // the variable.
    ec = preset();
    EXPECT_FALSE(filesystem().exists(at("missing"), ec));
    EXPECT_EQ(ec, preset());
}

TEST_P(Conformance, CreateDirectories) {
    write_file(native("file"), "x");
    stdfs::create_directories(native("existing"));
    struct Row {
        const char* relative;
        bool result;
        std::error_code error;
    };
    // An existing directory counts as success, where std::filesystem::create_directories would
    // return false. A regular file anywhere in the path gives the same generic error on both
    // systems, whether it is the last name or lies two levels up. The row with other scripts
    // checks the conversion of UTF-8 names.
    const Row rows[] = {
        {"a/b/c", true, cleared()},   {"existing", true, cleared()},    {"grüße/日本/Ω", true, cleared()},
        {"file", false, generic(20)}, {"file/sub", false, generic(20)}, {"file/sub/deeper", false, generic(20)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.relative);
        std::error_code ec = preset();
        EXPECT_EQ(filesystem().create_directories(at(row.relative), ec), row.result);
        EXPECT_EQ(ec, row.error);
        EXPECT_EQ(stdfs::is_directory(native(row.relative)), row.result);
    }
    EXPECT_EQ(read_file(native("file")), "x");
}

TEST_P(Conformance, CreateDirectoriesOfARelativePathWorksBelowTheCurrentDirectory) {
    std::error_code ec;
    const fs::path before = filesystem().current_path(ec);
    ASSERT_EQ(ec, cleared());
    ASSERT_TRUE(filesystem().current_path(at(), ec)) << ec.message();

    // The current directory belongs to the whole process, so the results are stored first and
    // judged only after it has been restored. A failed ASSERT in between would return early and
    // leave the process inside the test's folder.
    const bool created = filesystem().create_directories(fs::parse_posix("rel/deep"), ec);
    const std::error_code created_error = ec;
    std::error_code restore;
    ASSERT_TRUE(filesystem().current_path(before, restore));  // before TempDir removes the folder

    EXPECT_TRUE(created);
    EXPECT_EQ(created_error, cleared());
    EXPECT_TRUE(stdfs::is_directory(native("rel/deep")));
}

TEST_P(Conformance, RemoveOfNothingSucceedsAndRemoveOfAFileRemovesIt) {
    write_file(native("file"), "x");
    std::error_code ec = preset();
    // Removing what is not there is a success here, in contrast to remove_file(), which
    // DirectoriesRenameAndRemove expects to fail for a missing file.
    EXPECT_TRUE(filesystem().remove(at("missing"), ec));
    EXPECT_EQ(ec, cleared());

    ec = preset();
    EXPECT_TRUE(filesystem().remove(at("file"), ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_FALSE(stdfs::exists(native("file")));
}

TEST_P(Conformance, CopyFileReplacesTheDestinationThroughATemporaryFile) {
    // More than one 32 KiB chunk, with bytes a text-mode stream would alter.
    std::string content;
    // The tests are tried in order: i = 0 and i = 77 give '\n', i = 11 gives '\r', i = 13 gives a
    // zero byte and i = 1 gives 'b'. 100000 bytes make three chunks of 32768 and a last one of
    // 1696, so a partial chunk is covered too.
    for (int i = 0; i < 100000; ++i)
        content += static_cast<char>(i % 7 == 0 ? '\n' : i % 11 == 0 ? '\r' : i % 13 == 0 ? 0 : 'a' + i % 26);
    write_file(native("source"), content);
    write_file(native("destination"), "old destination, longer than nothing");

    std::error_code ec = preset();
    // The destination exists already, and copy_options::none still replaces it. The standard
    // library's option of the same name would report an error instead.
    EXPECT_TRUE(filesystem().copy_file(at("source"), at("destination"), fs::copy_options::none, ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_EQ(read_file(native("destination")), content);
    EXPECT_EQ(read_file(native("source")), content);
    EXPECT_FALSE(stdfs::exists(native("destination.tmp")));

    ec = preset();
    EXPECT_TRUE(filesystem().copy_file(at("source"), at("new"), fs::copy_options::none, ec));
    EXPECT_EQ(read_file(native("new")), content);
}

TEST_P(Conformance, FailedCopyLeavesNoTemporaryFile) {
    write_file(native("source"), "data");
    stdfs::create_directories(native("dir-destination/inside"));
    struct Row {
        const char* from;
        const char* to;
    };
    // A missing source fails before the temporary file exists; a directory as the destination
    // fails at the final rename, after the temporary file was written.
    for (const Row& row : {Row{"missing", "out"}, Row{"source", "dir-destination"}}) {
        SCOPED_TRACE(row.to);
        // Where failure is expected `ec` starts cleared, so that a set error must come from the
        // call. Where success is expected it starts as preset(), so that the call must have
        // cleared it.
        std::error_code ec = cleared();
        EXPECT_FALSE(filesystem().copy_file(at(row.from), at(row.to), fs::copy_options::none, ec));
        EXPECT_TRUE(ec);
        EXPECT_FALSE(stdfs::exists(native(std::string(row.to) + ".tmp")));
    }
    EXPECT_TRUE(stdfs::is_directory(native("dir-destination/inside")));
}

TEST_P(Conformance, CreateDirectorySucceedsOnlyWhenADirectoryIsThere) {
    write_file(native("file"), "x");
    struct Row {
        const char* relative;
        bool result;
    };
    // "new" appears twice on purpose: the first call makes the directory, the second finds it and
    // must succeed as well. For a file in the way the error is the system's own "exists", while
    // create_directories() reports generic(20) for the same case.
    for (const Row& row : {Row{"new", true}, Row{"new", true}, Row{"file", false}}) {
        SCOPED_TRACE(row.relative);
        std::error_code ec = preset();
        EXPECT_EQ(filesystem().create_directory(at(row.relative), ec), row.result);
        EXPECT_EQ(ec, row.result ? cleared() : exists_error());
        EXPECT_EQ(stdfs::is_directory(native(row.relative)), row.result);
    }
    EXPECT_EQ(read_file(native("file")), "x");
}

// Links are followed: one to a directory is that directory; one to a file is a file in the
// way; one to nothing is no directory, and nothing is made where it points.
TEST_P(Conformance, DirectoriesThroughLinks) {
    stdfs::create_directories(native("existing"));
    write_file(native("file"), "x");
    link("to-dir", native("existing"), true);
    link("to-file", native("file"));
    link("dangling", native("nowhere"), true);
    // One check after all three calls is enough, as a skip in any of them stays recorded for the
    // test.
    if (IsSkipped()) return;
    const std::error_code dangling = exists_error();
    struct Row {
        const char* operation;
        const char* relative;
        bool result;
        std::error_code error;
    };
    // The dangling rows expect "exists" even for "dangling/sub": the link itself occupies the
    // name, so the path cannot be built through it. The "to-dir/new/deeper" row makes its folders
    // in the link's target, which the check on "existing/new/deeper" confirms.
    const Row rows[] = {
        {"create_directory", "to-dir", true, cleared()},
        {"create_directory", "to-file", false, exists_error()},
        {"create_directory", "dangling", false, dangling},
        {"create_directories", "to-dir/new/deeper", true, cleared()},
        {"create_directories", "to-file", false, generic(20)},
        {"create_directories", "to-file/sub", false, generic(20)},
        {"create_directories", "dangling", false, dangling},
        {"create_directories", "dangling/sub", false, dangling},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " " + row.relative);
        std::error_code ec = preset();
        // Wrapped in a string_view because comparing two const char* would compare addresses and
        // not text.
        const bool made = std::string_view(row.operation) == "create_directory"
                              ? filesystem().create_directory(at(row.relative), ec)
                              : filesystem().create_directories(at(row.relative), ec);
        EXPECT_EQ(made, row.result);
        EXPECT_EQ(ec, row.error);
        EXPECT_EQ(stdfs::is_directory(native(row.relative)), row.result);
    }
    EXPECT_TRUE(stdfs::is_directory(native("existing/new/deeper")));
    EXPECT_FALSE(stdfs::exists(native("nowhere")));
    EXPECT_EQ(read_file(native("file")), "x");
}

TEST_P(Conformance, ExclusiveOpenCreatesOnlyWhatIsNotThere) {
    write_file(native("existing"), "kept");
    std::error_code ec = preset();
    fs::file_handle file = filesystem().open_file(at("new"), "wbx", ec);
    ASSERT_FALSE(file.empty()) << ec.message();
    EXPECT_EQ(ec, cleared());
    // Three bytes with a newline: a stream in text mode would store four on Windows, so the
    // content read back shows that "b" took effect along with "x".
    EXPECT_TRUE(filesystem().write_file(file, "a\nb", 3, ec));
    EXPECT_TRUE(filesystem().close_file(file, ec));
    EXPECT_EQ(read_file(native("new")), "a\nb");

    // Anything under the name is "exists" (the category is the system's); an "x" outside a "w"
    // mode is refused.
    struct Row {
        const char* relative;
        const char* mode;
        bool refused_mode;
    };
    const Row rows[] = {
        {"existing", "wbx", false}, {"existing", "w+x", false}, {"", "wbx", false},  // the test's folder
        {"other", "rx", true},      {"other", "ax", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.relative) + " " + row.mode);
        ec = cleared();
        EXPECT_TRUE(filesystem().open_file(at(row.relative), row.mode, ec).empty());
        // A refused mode has one exact error on both systems. The other case compares with
        // std::errc, which is an error condition, so a native code matches when its category maps
        // it to "file exists"; the value itself may differ.
        if (row.refused_mode)
            EXPECT_EQ(ec, generic(22));
        else
            EXPECT_EQ(ec, std::errc::file_exists) << ec.value() << " " << ec.message();
    }
    // "w+x" must fail before anything is truncated, and "ax" must be refused before a file is
    // created; these two checks would catch either slip.
    EXPECT_EQ(read_file(native("existing")), "kept");
    EXPECT_FALSE(stdfs::exists(native("other")));
}

TEST_P(Conformance, CopyFileLeavesWhatHasTheTemporaryNameAlone) {
    struct Row {
        const char* label;
        bool directory;
    };
    for (const Row& row : {Row{"a file of the user's", false}, Row{"a directory", true}}) {
        SCOPED_TRACE(row.label);
        // Each row gets its own folder, so what the first one leaves cannot influence the second.
        const std::string folder = row.directory ? "dir" : "file";
        stdfs::create_directories(native(folder));
        write_file(native(folder + "/source"), "new content");
        write_file(native(folder + "/destination"), "old");
        if (row.directory) {
            stdfs::create_directories(native(folder + "/destination.tmp/inside"));
        } else {
            write_file(native(folder + "/destination.tmp"), "mine");
        }
        expect_copied_beside(folder);
        if (row.directory)
            EXPECT_TRUE(stdfs::is_directory(native(folder + "/destination.tmp/inside")));
        else
            EXPECT_EQ(read_file(native(folder + "/destination.tmp")), "mine");
    }
}

// A link planted at "<destination>.tmp", pointing outside the test's folder, to a file or to a
// name where nothing is: the copy succeeds, and nothing is written or made where it points.
TEST_P(Conformance, CopyFileNeverWritesThroughALinkAtTheTemporaryName) {
    // Both names are siblings of the test's folder, derived from its name so that they are as
    // distinct as the folder is. TempDir does not cover them, which is why the Cleanup object
    // below exists.
    const stdfs::path outside = dir().parent_path() / (dir().filename().wstring() + L"-outside");
    const stdfs::path nothing = dir().parent_path() / (dir().filename().wstring() + L"-nothing");
    write_file(outside, "outside, untouched");
    // The destructor also runs when the test returns early, for example after a skip. It uses the
    // error_code overloads, so a path that was never created is no problem and nothing is thrown
    // while the test unwinds.
    struct Cleanup {
        stdfs::path a, b;
        ~Cleanup() {
            std::error_code ignored;
            stdfs::remove(a, ignored);
            stdfs::remove(b, ignored);
        }
    } cleanup{outside, nothing};

    struct Row {
        const char* folder;
        // A reference to one of the two paths above, which outlive the loop.
        const stdfs::path& target;
    };
    for (const Row& row : {Row{"to-file", outside}, Row{"to-nothing", nothing}}) {
        SCOPED_TRACE(row.folder);
        const std::string folder = row.folder;
        stdfs::create_directories(native(folder));
        write_file(native(folder + "/source"), "new content");
        link(folder + "/destination.tmp", row.target);
        if (IsSkipped()) return;
        expect_copied_beside(folder);
#ifndef _WIN32
        EXPECT_TRUE(stdfs::is_symlink(native(folder + "/destination.tmp")));
#endif
    }
    EXPECT_EQ(read_file(outside), "outside, untouched");
    EXPECT_FALSE(stdfs::exists(nothing));
}

TEST_P(Conformance, IsWritableProbesADirectoryWithoutLeavingTheProbe) {
    write_file(native("file"), "x");
    std::error_code ec = preset();
    EXPECT_TRUE(filesystem().is_writable(at(), ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_FALSE(stdfs::exists(native(".is_writable_check")));
    // The full listing is compared as well as the one name, so a probe file under any other name
    // would be noticed too.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir()))
        names.push_back(velmora::testing::path_to_utf8(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"file"});

    ec = preset();
    EXPECT_TRUE(filesystem().is_writable(at("file"), ec));
    EXPECT_EQ(ec, cleared());

    ec = cleared();
    EXPECT_FALSE(filesystem().is_writable(at("missing"), ec));
    EXPECT_EQ(ec, generic(5));
}

TEST_P(Conformance, CreateFileWithSize) {
    struct Row {
        const char* name;
        std::uint64_t size;
        std::uintmax_t expected;
    };
    // A requested size of 0 yields a file of one byte, so the smallest result is 1. The file
    // starts with 10000 bytes of 'x': a call that only extended it would leave 10000 where 4096 or
    // 1 is expected.
    for (const Row& row : {Row{"sized", 4096, 4096}, Row{"zero", 0, 1}, Row{"one", 1, 1}}) {
        SCOPED_TRACE(row.name);
        write_file(native(row.name), std::string(10000, 'x'));  // truncated by the call
        std::error_code ec = preset();
        EXPECT_TRUE(filesystem().create_file_with_size(at(row.name), row.size, ec));
        const std::string bytes = read_file(native(row.name));
        // This has to be an ASSERT, because back() on an empty string is undefined.
        ASSERT_EQ(bytes.size(), row.expected);
        EXPECT_EQ(bytes.back(), '\0');
        ec = preset();
        EXPECT_EQ(filesystem().file_size(at(row.name), ec), row.expected);
        EXPECT_EQ(ec, cleared());
    }
    std::error_code ec = cleared();
    // Missing parent folders are not created; the call fails and sets an error.
    EXPECT_FALSE(filesystem().create_file_with_size(at("missing/dir/file"), 10, ec));
    EXPECT_TRUE(ec);
}

TEST_P(Conformance, SpaceOfAFileThatDoesNotExistYetIsThatOfTheNearestDirectory) {
    std::error_code ec = preset();
    const fs::space_info here = filesystem().space(at(), ec);
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(here.valid);
    EXPECT_GT(here.capacity, 0u);
    EXPECT_LE(here.available, here.capacity);

    write_file(native("file"), "x");
    // In "not/yet/there.txt" none of the three names exists, so the answer must come from the
    // test's folder. Only the capacity is compared with `here`, since free space can change
    // between the two calls.
    for (const char* relative : {"not/yet/there.txt", "file"}) {
        SCOPED_TRACE(relative);
        ec = preset();
        const fs::space_info info = filesystem().space(at(relative), ec);
        EXPECT_EQ(ec, cleared());
        EXPECT_TRUE(info.valid);
        EXPECT_EQ(info.capacity, here.capacity);
    }
}

TEST_P(Conformance, LastWriteTimeIsTicksSince1970) {
    write_file(native("stamped"), "x");
    const auto one_second = std::chrono::sys_seconds{std::chrono::seconds{1}};
    // The epoch of file_clock depends on the standard library, so the time is converted from the
    // system clock, which counts from 1970. One second must come back as 10000000 ticks, that is,
    // ticks of 100 ns.
    stdfs::last_write_time(native("stamped"), std::chrono::file_clock::from_sys(one_second));

    std::error_code ec = preset();
    EXPECT_EQ(filesystem().last_write_time(at("stamped"), ec).time_since_epoch().count(), 10000000);
    EXPECT_EQ(ec, cleared());

    ec = cleared();
    EXPECT_EQ(filesystem().last_write_time(at("missing"), ec).time_since_epoch().count(), 0);
    EXPECT_TRUE(ec);
}

TEST_P(Conformance, StreamsWriteSeekReadAndSize) {
    std::error_code ec = preset();
    fs::file_handle out = filesystem().open_file(at("data"), "wb", ec);
    ASSERT_FALSE(out.empty()) << ec.message();
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(filesystem().write_file(out, "0123456789\r\n", 12, ec));
    // Writing nothing from a null pointer is allowed and succeeds. The size asked for next, with
    // the handle still open, must already count all 12 bytes written.
    EXPECT_TRUE(filesystem().write_file(out, nullptr, 0, ec));
    EXPECT_EQ(filesystem().file_size(out, ec), 12u);
    EXPECT_TRUE(filesystem().close_file(out, ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(read_file(native("data")), "0123456789\r\n");

    fs::file_handle in = filesystem().open_file(at("data"), "rb", ec);
    ASSERT_FALSE(in.empty());
    std::string buffer;
    // Offset 7 counts from the start of the 12 bytes, so a read of up to 100 returns the remaining
    // 5, "789\r\n", and still succeeds. Reading again at the end succeeds too and leaves the
    // buffer empty: the end shows in the buffer, not in the result or the error.
    EXPECT_TRUE(filesystem().seek_file(in, 7, ec));
    EXPECT_TRUE(filesystem().read_file(in, buffer, 100, ec));
    EXPECT_EQ(buffer, "789\r\n");
    EXPECT_TRUE(filesystem().read_file(in, buffer, 100, ec));
    EXPECT_EQ(buffer, "");
    EXPECT_TRUE(filesystem().close_file(in, ec));

    // An empty handle.
    fs::file_handle none;
    ec = preset();
    // Closing an empty handle is a success that leaves `ec` as it was, whereas the calls on the
    // same handle below must fail and set an error.
    EXPECT_TRUE(filesystem().close_file(none, ec));
    EXPECT_EQ(ec, preset());
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and the braced list could not be deduced.
    for (auto call :
         {+[](fs::base_filesystem&f, fs::file_handle&h, std::error_code&e) {
              std::string b;
              return f.read_file(h, b, 1, e);
          },
          +[](fs::base_filesystem&f, fs::file_handle&h, std::error_code&e) { return f.write_file(h, "x", 1, e); },
          +[](fs::base_filesystem&f, fs::file_handle&h, std::error_code&e) { return f.seek_file(h, 0, e); }}) {
        ec = cleared();
        EXPECT_FALSE(call(filesystem(), none, ec));
        EXPECT_EQ(ec, generic(22));
    }
    ec = cleared();
    EXPECT_EQ(filesystem().file_size(none, ec), fs::invalid_size);
    EXPECT_EQ(ec, generic(22));

    ec = cleared();
    EXPECT_TRUE(filesystem().open_file(at("missing"), "rb", ec).empty());
    // The open reports a missing file in the generic category on both systems, unlike
    // remove_file() or open_directory(), whose errors keep the native category.
    EXPECT_EQ(ec, generic(2));
}

TEST_P(Conformance, DirectoriesRenameAndRemove) {
    std::error_code ec = preset();
    EXPECT_TRUE(filesystem().create_directory(at("d"), ec));
    EXPECT_EQ(ec, cleared());
    ec = preset();
    EXPECT_TRUE(filesystem().create_directory(at("d"), ec));  // already there
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(filesystem().remove_directory(at("d"), ec));
    EXPECT_FALSE(stdfs::exists(native("d")));
    ec = cleared();
    EXPECT_FALSE(filesystem().remove_directory(at("d"), ec));
    // Only the category and a nonzero value are checked, because the number for a missing
    // directory differs between systems.
    EXPECT_EQ(ec.category(), GetParam().native_category());
    EXPECT_NE(ec.value(), 0);

    write_file(native("from"), "new");
    write_file(native("to"), "old");
    ec = preset();
    // Renaming onto an existing file replaces it.
    EXPECT_TRUE(filesystem().rename(at("from"), at("to"), ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_EQ(read_file(native("to")), "new");
    EXPECT_FALSE(stdfs::exists(native("from")));

    ec = preset();
    EXPECT_TRUE(filesystem().remove_file(at("to"), ec));
    EXPECT_EQ(ec, cleared());
    ec = cleared();
    EXPECT_FALSE(filesystem().remove_file(at("to"), ec));
    EXPECT_EQ(ec.category(), GetParam().native_category());
}

TEST_P(Conformance, CurrentTemporaryAndAbsolutePaths) {
    std::error_code ec = preset();
    const fs::path temp = filesystem().temp_directory_path(ec);
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(temp.has_root());

    ec = preset();
    const fs::path current = filesystem().current_path(ec);
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(current.has_root());

    ec = preset();
    const fs::path full = filesystem().absolute(fs::parse_posix("x/../y"), ec);
    EXPECT_EQ(ec, cleared());
    // "x" does not exist, yet "x/.." is dropped from the result, so absolute() has to resolve
    // dot-dot in the text and not by asking the system.
    EXPECT_EQ(full, fs::join(current, "y"));

    ec = cleared();
    EXPECT_FALSE(filesystem().current_path(at("missing"), ec));
    EXPECT_TRUE(ec);
}

// Directory enumeration.

std::vector<std::string> drain(fs::base_directory& reader, std::error_code& ec) {
    // Collects names until next() answers false, copying each because `name` is reused. At the end
    // next() must have emptied it. `ec` then holds what the last call left, so the caller can tell
    // a normal end from an error.
    std::vector<std::string> names;
    std::string name;
    while (reader.next(ec, name)) names.push_back(name);
    EXPECT_EQ(name, "");
    return names;
}

TEST_P(Conformance, EnumeratesNamesWithoutDotEntries) {
    struct Row {
        const char* folder;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"empty", {}}, {"two", {"a", "b"}}, {"wide", {"grüße.txt", "Ω", "日本語"}},  // in byte order
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        stdfs::create_directories(native(row.folder));
        for (const std::string& file : row.files) write_file(native(std::string(row.folder) + "/" + file), "x");

        std::error_code ec = preset();
        std::unique_ptr<fs::base_directory> reader = filesystem().open_directory(at(row.folder), ec);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(ec, cleared());
        ec = preset();
        std::vector<std::string> names = drain(*reader, ec);
        EXPECT_EQ(ec, cleared());
        EXPECT_TRUE(reader->done());
        // Systems list entries in no fixed order, so the names are sorted before the comparison.
        // std::sort orders by bytes: "g" is 0x67, "Ω" starts with 0xCE and "日" with 0xE6, and a
        // row's expected names must be given in that order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.files);
        // Asking again after the end reports the end again.
        std::string name = "stale";
        EXPECT_FALSE(reader->next(ec, name));
        EXPECT_EQ(name, "");
        EXPECT_EQ(ec, cleared());
    }
}

TEST_P(Conformance, AMissingDirectoryGivesADoneReader) {
    std::error_code ec = cleared();
    std::unique_ptr<fs::base_directory> reader = filesystem().open_directory(at("missing"), ec);
    // A failed open still returns a reader, so callers may go straight to next() without a null
    // check; the error is in `ec`.
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(ec.value(), 0);
    EXPECT_EQ(ec.category(), GetParam().native_category());
    EXPECT_TRUE(reader->done());

    std::string name = "stale";
    // Cleared again so that the error must come from next(). The value 22 is the same on both
    // systems but carries the native category, unlike the generic 22 for an empty file handle.
    ec = cleared();
    EXPECT_FALSE(reader->next(ec, name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(ec, std::error_code(22, GetParam().native_category()));
}

#ifdef _WIN32
// The lambda captures nothing and so converts to the function pointer in `make`. A further row in
// this array would run the whole suite against another implementation.
const Implementation implementations[] = {
    {"windows", [] { return std::unique_ptr<fs::base_filesystem>(new fs::windows_filesystem); }, &std::system_category,
     &fs::parse_native, ERROR_ALREADY_EXISTS},
};
#else
const Implementation implementations[] = {
    {"posix", [] { return std::unique_ptr<fs::base_filesystem>(new fs::posix_filesystem); }, &std::generic_category,
     &fs::parse_posix, EEXIST},
};
#endif

// The row's name becomes the suffix of each test's name, as in ".../posix". googletest requires
// these to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Native, Conformance, ::testing::ValuesIn(implementations),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Asks for the dynamic type through dynamic_cast. A null pointer from the factory would also fail
// here, since casting null yields null.
TEST(NativeFilesystem, FactoryMakesThePlatformsImplementation) {
    const std::unique_ptr<fs::base_filesystem> made = fs::make_native_filesystem();
#ifdef _WIN32
    EXPECT_NE(dynamic_cast<fs::windows_filesystem*>(made.get()), nullptr);
#else
    EXPECT_NE(dynamic_cast<fs::posix_filesystem*>(made.get()), nullptr);
#endif
}

}  // namespace
