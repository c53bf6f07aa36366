// windows_filesystem's own behaviour on Windows (run under Wine in CI): drive letters, long
// names, reparse points, the runtime's access check, and text that cannot be converted. What
// every implementation does alike lives in the conformance suite.

#include "velmora/filesystem/filesystem_win.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace velmora::filesystem {
// Failure messages show a path in its Windows form.
void PrintTo(const path& p, std::ostream* out) { *out << p.native_string(); }
}  // namespace velmora::filesystem

namespace {

namespace fs = velmora::filesystem;

std::error_code cleared() { return {0, std::system_category()}; }
std::error_code generic(int value) { return {value, std::generic_category()}; }
// For raw Win32 codes. The category matters: 2 is both ENOENT and ERROR_FILE_NOT_FOUND, yet
// generic(2) and system_error(2) are not equal.
std::error_code system_error(int value) { return {value, std::system_category()}; }
// A value no operation produces, to see whether an operation touched the error code.
std::error_code preset() { return generic(77); }

class WindowsFilesystem : public velmora::testing::TempDir {
protected:
    fs::path at(std::string_view relative = {}) const { return fs::parse_native(utf8(relative)); }
    // The same path as at(), in the UTF-16 form that the direct Win32 calls in these tests take.
    std::wstring wide(std::string_view relative = {}) const { return at(relative).native_wide(); }

    fs::windows_filesystem fs_;
};

// A drive letter with no volume behind it.
std::string missing_drive() {
    // Bit 0 stands for A, bit 1 for B and so on. The search runs from Y down to E, so Z and A to D
    // are not tried; for X the bit tested is 1 << 23. An empty string means that no letter in that
    // range was free.
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Y'; letter > 'D'; --letter) {
        if ((drives & (1u << (letter - 'A'))) == 0) return std::string(1, letter);
    }
    return {};
}

TEST_F(WindowsFilesystem, AbsentPathsAreNotFoundWithTheErrorCleared) {
    const std::string drive = missing_drive();
    ASSERT_FALSE(drive.empty()) << "every drive letter is in use";
    struct Row {
        const char* label;
        fs::path p;
    };
    // Windows fails these lookups for different reasons (no such drive, no such folder, a name it
    // will not accept), but the caller sees one answer: not_found, with no error.
    const Row rows[] = {
        {"file on a missing drive", fs::parse_native(drive + ":\\dir\\file.txt")},
        {"root of a missing drive", fs::parse_native(drive + ":")},
        {"missing parent directory", at("no/such/file.txt")},
        {"name with a character Windows refuses", at("bad<name>")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::error_code ec = preset();
        EXPECT_EQ(fs_.status(row.p, ec).type, fs::file_type::not_found);
        EXPECT_EQ(ec, cleared());
        // Set again so that the second check shows symlink_status clearing the code by itself.
        ec = preset();
        EXPECT_EQ(fs_.symlink_status(row.p, ec).type, fs::file_type::not_found);
        EXPECT_EQ(ec, cleared());
    }
}

TEST_F(WindowsFilesystem, TemporaryDirectoryNeverFails) {
    std::error_code ec = preset();
    const fs::path temp = fs_.temp_directory_path(ec);
    EXPECT_EQ(ec, cleared());
    ASSERT_TRUE(temp.has_root());
    // Asks Windows directly whether the folder exists, so the check does not depend on the code
    // under test.
    const DWORD attributes = GetFileAttributesW(temp.native_wide().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// GetTempPathW takes the TMP variable whether or not the folder exists. One of more than 260
// characters is either read whole (the buffer grows) or refused by the system (Wine's
// GetTempPathW then returns 0), which gives C:\TEMP; either way the call does not fail.
TEST_F(WindowsFilesystem, TemporaryDirectoryOfAnOverlongTmpIsReadWholeOrCTemp) {
    // An environment variable holds at most 32767 characters, so with the terminator this buffer
    // fits whatever TMP contains.
    std::vector<wchar_t> saved(32768);
    const DWORD saved_length = GetEnvironmentVariableW(L"TMP", saved.data(), static_cast<DWORD>(saved.size()));
    // The folder is not created. Its last name alone has 300 characters, which takes the whole
    // path past 260.
    const std::string long_folder = utf8(std::string(300, 't'));
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", fs::parse_native(long_folder).native_wide().c_str()));
    std::error_code ec = preset();
    const fs::path temp = fs_.temp_directory_path(ec);
    // Put back before the checks, since the variable belongs to the whole process. A null value
    // deletes it, which is right when the length read was 0 because TMP was not set.
    SetEnvironmentVariableW(L"TMP", saved_length == 0 ? nullptr : saved.data());
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(temp == fs::parse_native(long_folder) || temp == fs::parse_native("C:\\TEMP")) << temp.native_string();
}

TEST_F(WindowsFilesystem, OpeningAMissingFileReportsTooLongNamesAsError38) {
    const std::string long_name(300, 'n');
    struct Row {
        const char* label;
        fs::path p;
        std::error_code expected;
    };
    // The last two rows sit on either side of the limit: MAX_PATH is 260 with the terminator, so
    // 259 characters still fit. The 1 taken off is the separator: under a directory of 40
    // characters, the name gets 259 - 40 - 1 = 218, and 40 + 1 + 218 is 259. None of the files
    // exist, so a path that fits gives 2 and a longer one gives 38.
    const Row rows[] = {
        {"short name", at("missing.txt"), generic(2)},
        {"name of 300 characters", at(long_name), generic(38)},
        {"259 characters in all", at(std::string(259 - utf8().size() - 1, 'm')), generic(2)},
        {"260 characters in all", at(std::string(260 - utf8().size() - 1, 'm')), generic(38)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::error_code ec = preset();
        fs::file_handle file = fs_.open_file(row.p, "rb", ec);
        EXPECT_TRUE(file.empty());
        EXPECT_EQ(ec, row.expected);
    }
}

TEST_F(WindowsFilesystem, AbsoluteGrowsItsBufferForLongPaths) {
    std::error_code ec = preset();
    const fs::path current = fs_.current_path(ec);
    ASSERT_EQ(ec, cleared());
    const std::string long_name(300, 'a');
    // The path need not exist, as absolute() is expected only to put the current directory in
    // front. At 302 characters the relative part alone overflows a buffer of MAX_PATH.
    const fs::path relative = fs::parse_native(long_name + "\\b");
    ec = preset();
    const fs::path full = fs_.absolute(relative, ec);
    EXPECT_EQ(ec, cleared());
    EXPECT_EQ(full, fs::join(current, relative));
}

TEST_F(WindowsFilesystem, IsWritableOfFilesUsesTheAccessCheck) {
    write_file(dir() / "plain", "x");
    write_file(dir() / "read-only", "x");
    ASSERT_TRUE(SetFileAttributesW(wide("read-only").c_str(), FILE_ATTRIBUTE_READONLY));
    struct Row {
        const char* name;
        bool writable;
        std::error_code expected;
    };
    // A missing file gives 5 here, not the 2 that open_file reports for one. Refusal because of
    // the read-only attribute gives 13.
    const Row rows[] = {
        {"plain", true, cleared()},
        {"read-only", false, generic(13)},
        {"missing", false, generic(5)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec = preset();
        EXPECT_EQ(fs_.is_writable(at(row.name), ec), row.writable);
        EXPECT_EQ(ec, row.expected);
    }
    // Windows refuses to delete a file while it is read-only, so the attribute is cleared before
    // the test ends.
    SetFileAttributesW(wide("read-only").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsFilesystem, LastWriteTimeKeepsWholeMicroseconds) {
    write_file(dir() / "f", "x");
    {
        // FILE_WRITE_ATTRIBUTES is enough for SetFileTime. The handle is closed within this block,
        // before last_write_time looks at the file.
        HANDLE h = CreateFileW(wide("f").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // 1970-01-01 00:00:01.2345678 UTC in ticks since 1601.
        const ULONGLONG ticks = 116444736000000000ULL + 12345678ULL;
        // FILETIME holds the 64-bit tick count as two 32-bit halves, low half first.
        FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
        const BOOL set = SetFileTime(h, nullptr, nullptr, &time);
        CloseHandle(h);
        // Checked only after CloseHandle, because a failed ASSERT leaves the function and would
        // leave the handle open.
        ASSERT_TRUE(set);
    }
    std::error_code ec = preset();
    // The count is in ticks of 100 ns from 1970. The 12345678 ticks set above are 1234567.8
    // microseconds; the fraction is dropped, and 1234567 * 10 gives 12345670.
    EXPECT_EQ(fs_.last_write_time(at("f"), ec).time_since_epoch().count(), 12345670);
    EXPECT_EQ(ec, cleared());
}

TEST_F(WindowsFilesystem, ReadSymlinkOfWhatIsNoReparsePointGivesTheSystemError) {
    write_file(dir() / "plain", "x");
    std::error_code ec = preset();
    EXPECT_TRUE(fs_.read_symlink(at("plain"), ec).empty());
    // The Win32 code arrives unchanged in the system category, unlike open_file's errors, which
    // are generic ones.
    EXPECT_EQ(ec, system_error(ERROR_NOT_A_REPARSE_POINT));
    ec = preset();
    EXPECT_TRUE(fs_.read_symlink(at("missing"), ec).empty());
    EXPECT_EQ(ec, system_error(ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------------------------------------
// Reparse points

// Makes `link` (an empty directory) a junction to the absolute directory `target`; the system
// error when the file system refuses.
DWORD make_junction(const std::wstring& link, const std::wstring& target) {
    // A junction is reparse data attached to an existing empty directory, so the directory has to
    // come first.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return GetLastError();
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The other flag opens the
    // directory itself instead of following a reparse point.
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    const std::wstring substitute = L"\\??\\" + target;
    const std::wstring& print = target;
    // Mount-point layout: tag, data length, reserved, four name fields, then the names, each
    // with a terminator.
    std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + 1 + print.size() + 1) * 2, 0);
    // Writes a 16-bit value low byte first, as the structure expects. The value must fit in 16
    // bits, since higher bits are dropped.
    auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = static_cast<unsigned char>(v & 0xFF);
        buffer[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    };
    // The 32-bit tag goes in as two halves, the low one first.
    put16(0, IO_REPARSE_TAG_MOUNT_POINT & 0xFFFF);
    put16(2, IO_REPARSE_TAG_MOUNT_POINT >> 16);
    // The length leaves out the 8-byte header of tag, length and reserved field.
    put16(4, buffer.size() - 8);
    // The four fields are offset and length of the substitute name, then of the print name. They
    // count bytes from the start of the names at byte 16, and the lengths leave out the
    // terminators. For the target C:\t (4 characters) the substitute has 8, so the fields are 0,
    // 16, 18 and 8, the buffer is 44 bytes and the data length is 36.
    put16(8, 0);
    put16(10, substitute.size() * 2);
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    // The terminators are not copied, because the buffer was filled with zeros.
    std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * 2);
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), print.size() * 2);
    DWORD returned = 0;
    const BOOL set = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     nullptr, 0, &returned, nullptr);
    // Read before CloseHandle, which may change the thread's last error.
    const DWORD error = set ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    // Clears the name so that a symbolic link can be tried in the same place. The handle was
    // opened without sharing, so it has to be closed before the directory can go.
    if (!set) RemoveDirectoryW(link.c_str());
    return error;
}

// Makes a directory symbolic link; empty on success, else why not. CreateSymbolicLinkW needs a
// privilege or developer mode, and some systems answer success without making anything, so the
// result is checked.
std::string make_directory_symlink(const std::wstring& link, const std::wstring& target) {
    // Systems that do not know the unprivileged flag reject the call because of it, so a second
    // try leaves it out. The error in the message is then that of the second try.
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        !CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
    // GetFileAttributesW does not follow links, so a real link shows its own reparse attribute
    // here, even when its target is missing.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return "CreateSymbolicLinkW reported success but made no reparse point";
    return {};
}

class WindowsReparsePoints : public WindowsFilesystem {
protected:
    // Only the target is made here. Each test makes "link" itself, because that step may have to
    // skip the test.
    void SetUp() override {
        WindowsFilesystem::SetUp();
        ASSERT_TRUE(CreateDirectoryW(wide("target").c_str(), nullptr));
    }
    // The result of removing the link is ignored, since a skipped test may have made none.
    void TearDown() override {
        // A junction or directory link is removed as a directory, without touching its target.
        RemoveDirectoryW(wide("link").c_str());
        WindowsFilesystem::TearDown();
    }

    // Makes "link" point at "target": a junction, or else a directory symbolic link. Skips the
    // test, saying why, when the system can make neither (Wine 8 refuses FSCTL_SET_REPARSE_POINT
    // with ERROR_NOT_SUPPORTED and its CreateSymbolicLinkW makes nothing).
    void link_to_target() {
        const DWORD junction = make_junction(wide("link"), wide("target"));
        if (junction == ERROR_SUCCESS) return;
        // Uses the same name as the junction, which works because make_junction removes its
        // directory when the reparse call fails.
        const std::string symlink = make_directory_symlink(wide("link"), wide("target"));
        if (symlink.empty()) return;
        GTEST_SKIP() << "Wine (or this file system) cannot create reparse points: "
                     << "FSCTL_SET_REPARSE_POINT failed with error " << junction << ", " << symlink
                     << " (Wine 8 refuses FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED and "
                        "its CreateSymbolicLinkW is a stub that makes nothing)";
    }
};

TEST_F(WindowsReparsePoints, ALinkIsASymlinkItselfAndADirectoryFollowed) {
    link_to_target();
    // GTEST_SKIP inside link_to_target returns only from that helper. Without this check the test
    // body would carry on with no link.
    if (IsSkipped()) return;
    std::error_code ec = preset();
    // Compares the whole file_status, second field included, and not just the type as the other
    // tests do.
    EXPECT_EQ(fs_.symlink_status(at("link"), ec), (fs::file_status{fs::file_type::symlink, 0xFFFF}));
    EXPECT_EQ(ec, cleared());
    ec = preset();
    EXPECT_EQ(fs_.status(at("link"), ec), (fs::file_status{fs::file_type::directory, 0xFFFF}));
    EXPECT_EQ(ec, cleared());
}

TEST_F(WindowsReparsePoints, ReadSymlinkGivesTheTarget) {
    link_to_target();
    if (IsSkipped()) return;
    std::error_code ec = preset();
    EXPECT_EQ(fs_.read_symlink(at("link"), ec), at("target"));
    EXPECT_EQ(ec, cleared());
}

TEST_F(WindowsReparsePoints, ADanglingLinkIsNotFoundWhenFollowed) {
    link_to_target();
    if (IsSkipped()) return;
    // The link stores its target as text, so it outlives the target and now points at nothing.
    ASSERT_TRUE(RemoveDirectoryW(wide("target").c_str()));
    std::error_code ec = preset();
    // A missing target is an answer, not a failure: not_found comes with a cleared code, as for
    // any absent path.
    EXPECT_EQ(fs_.status(at("link"), ec).type, fs::file_type::not_found);
    EXPECT_EQ(ec, cleared());
    ec = preset();
    EXPECT_EQ(fs_.symlink_status(at("link"), ec).type, fs::file_type::symlink);
    EXPECT_EQ(ec, cleared());
}

TEST_F(WindowsReparsePoints, ARelativeSymbolicLinkReadsBackRelative) {
    // Calls the symbolic link helper directly, since a junction can hold only an absolute target.
    // It therefore needs its own skip.
    const std::string failure = make_directory_symlink(wide("link"), L"target");
    if (!failure.empty())
        GTEST_SKIP() << "cannot create a relative symbolic link here: " << failure
                     << " (Wine 8's CreateSymbolicLinkW is a stub that makes nothing; Windows "
                        "needs the symbolic-link privilege or developer mode)";
    std::error_code ec = preset();
    // The text comes back as stored, without being resolved against the link's directory.
    EXPECT_EQ(fs_.read_symlink(at("link"), ec), fs::parse_native("target"));
    EXPECT_EQ(ec, cleared());
}

// Wine shows the host's symbolic links (such as the profile folders it links to the host's home)
// as reparse points whose data cannot be read. Those are `unknown` to symlink_status, followed by
// status, and read_symlink gives the system's error.
TEST(WindowsUnreadableReparsePoint, IsUnknownItselfAndFollowedByStatus) {
    wchar_t profile[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
    // 0 means the variable is unset or empty. When the buffer is too small the call returns the
    // size it needs, which is why a length of MAX_PATH or more is refused too.
    if (length == 0 || length >= MAX_PATH) GTEST_SKIP() << "no USERPROFILE";
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((std::wstring(profile) + L"\\*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::wstring candidate;
    DWORD read_error = ERROR_SUCCESS;
    // FindFirstFileW has already delivered the first entry, so the body runs before the first
    // FindNextFileW. A continue goes to the loop condition and so still moves on to the next
    // entry.
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            continue;
        const std::wstring full = std::wstring(profile) + L"\\" + found.cFileName;
        // Opens the link itself, not its target. Little access is asked for and everything is
        // shared, so the open is less likely to clash with other users of the folder.
        HANDLE h =
            CreateFileW(full.c_str(), FILE_READ_EA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        // 16384 bytes is the most that reparse data can take, so a failed read does not come from
        // a short buffer.
        std::vector<unsigned char> buffer(16384);
        DWORD returned = 0;
        const BOOL read = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &returned, nullptr);
        // Taken before CloseHandle can change it, and kept because read_symlink is expected to
        // report this very error at the end.
        read_error = read ? ERROR_SUCCESS : GetLastError();
        CloseHandle(h);
        // The first entry with unreadable data is enough. Where the data of every link can be
        // read, candidate stays empty and the test is skipped.
        if (!read) {
            candidate = full;
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (candidate.empty())
        GTEST_SKIP() << "no directory reparse point with unreadable data in the profile folder "
                        "(only Wine's links to the host have one)";

    fs::windows_filesystem filesystem;
    const fs::path p = fs::parse_wide(candidate);
    std::error_code ec = preset();
    // Without its data the reparse point cannot be told to be a link, so the type is unknown and
    // not symlink, but this still counts as success.
    EXPECT_EQ(filesystem.symlink_status(p, ec).type, fs::file_type::unknown);
    EXPECT_EQ(ec, cleared());
    ec = preset();
    EXPECT_EQ(filesystem.status(p, ec).type, fs::file_type::directory);
    EXPECT_EQ(ec, cleared());
    ec = preset();
    EXPECT_TRUE(filesystem.read_symlink(p, ec).empty());
    EXPECT_EQ(ec, system_error(static_cast<int>(read_error)));
}

// ---------------------------------------------------------------------------------------------
// Text that cannot be converted

TEST_F(WindowsFilesystem, PathTextThatIsNotUtf8IsError22AndNothingRaises) {
    fs::path bad = at();
    // Added straight to the components, so the bytes reach the operations without passing through
    // a parser. 0xFF and 0xFE occur nowhere in valid UTF-8.
    bad.components.push_back("bad\xFF\xFE");
    const fs::path good = at("good");
    // Exists so that "rename to" has a real source and can fail only because of its destination.
    write_file(dir() / "good", "x");

    struct Row {
        const char* name;
        std::function<bool(std::error_code&)> failed;  // the failure value came back
    };
    // Each function returns true when its operation gave back its own failure value: false, an
    // empty path or handle, invalid_size and so on. The "open_file mode" row has a good path and a
    // bad mode string, because the mode has to be converted as well.
    const std::vector<Row> rows = {
        {"exists", [&](std::error_code& ec) { return !fs_.exists(bad, ec); }},
        {"status", [&](std::error_code& ec) { return fs_.status(bad, ec).type == fs::file_type::status_error; }},
        {"symlink_status",
         [&](std::error_code& ec) { return fs_.symlink_status(bad, ec).type == fs::file_type::status_error; }},
        {"file_size", [&](std::error_code& ec) { return fs_.file_size(bad, ec) == fs::invalid_size; }},
        {"read_symlink", [&](std::error_code& ec) { return fs_.read_symlink(bad, ec).empty(); }},
        {"is_writable", [&](std::error_code& ec) { return !fs_.is_writable(bad, ec); }},
        {"open_directory",
         [&](std::error_code& ec) {
             // Failure here is a reader that is already finished, not a null pointer, so a caller
             // can loop over it without a null check.
             auto reader = fs_.open_directory(bad, ec);
             return reader != nullptr && reader->done();
         }},
        {"space", [&](std::error_code& ec) { return fs_.space(bad, ec) == fs::space_info{}; }},
        {"create_file_with_size", [&](std::error_code& ec) { return !fs_.create_file_with_size(bad, 1, ec); }},
        {"current_path", [&](std::error_code& ec) { return !fs_.current_path(bad, ec); }},
        {"absolute", [&](std::error_code& ec) { return fs_.absolute(bad, ec).empty(); }},
        {"create_directory", [&](std::error_code& ec) { return !fs_.create_directory(bad, ec); }},
        {"remove_directory", [&](std::error_code& ec) { return !fs_.remove_directory(bad, ec); }},
        {"rename from", [&](std::error_code& ec) { return !fs_.rename(bad, good, ec); }},
        {"rename to", [&](std::error_code& ec) { return !fs_.rename(good, bad, ec); }},
        {"last_write_time", [&](std::error_code& ec) { return fs_.last_write_time(bad, ec) == fs::file_time{}; }},
        {"open_file", [&](std::error_code& ec) { return fs_.open_file(bad, "rb", ec).empty(); }},
        {"open_file mode", [&](std::error_code& ec) { return fs_.open_file(good, "r\xFF", ec).empty(); }},
        {"remove_file", [&](std::error_code& ec) { return !fs_.remove_file(bad, ec); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec = preset();
        // Starts as false, so an operation that throws before the assignment fails the next check
        // too.
        bool failed = false;
        EXPECT_NO_THROW(failed = row.failed(ec));
        EXPECT_TRUE(failed);
        EXPECT_EQ(ec, generic(22));
    }
    EXPECT_EQ(read_file(dir() / "good"), "x");  // "rename to" left the source alone
}

TEST_F(WindowsFilesystem, ADirectoryEntryThatIsNotUtf16EndsTheReaderWithError22) {
    // A lone high surrogate in a file name: NTFS keeps it; other file systems may refuse it.
    const std::wstring name = wide() + L"\\a" + wchar_t(0xD800) + L"b";
    // Made with a direct call because at() takes UTF-8, which has no form for a lone surrogate.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "this file system refuses a name with a lone surrogate (Wine keeps names as "
                        "UTF-8 on the host and cannot store one): error "
                     << GetLastError();
    CloseHandle(h);
    std::error_code ec = preset();
    auto reader = fs_.open_directory(at(), ec);
    ASSERT_NE(reader, nullptr);
    std::string entry;
    bool produced = true;
    int calls = 0;
    // The limit of 10 calls keeps a reader that never ends from hanging the test. The directory
    // holds only this one file, so a correct reader stops well before that.
    while (produced && calls++ < 10) {
        // Reset each time, so that after the loop ec holds what the last call left there.
        ec = preset();
        EXPECT_NO_THROW(produced = reader->next(ec, entry));
    }
    EXPECT_FALSE(produced);
    // A clean end means that every name could be converted, so the file system changed this one
    // and there is nothing to test.
    if (ec == cleared()) GTEST_SKIP() << "the file system stored the name as valid UTF-16";
    EXPECT_EQ(ec, generic(22));
    // After the error the reader counts as finished, so a loop that tests done() stops as well.
    EXPECT_TRUE(reader->done());
    // Deleted by its wide name, the only form in which this name can be written.
    DeleteFileW(name.c_str());
}

}  // namespace
