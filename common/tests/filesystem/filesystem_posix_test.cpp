// posix_filesystem on what only POSIX systems have: symbolic links made by the tests, a current
// directory that has been removed, and permission bits.

#include "velmora/filesystem/filesystem_posix.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace {

namespace fs = velmora::filesystem;
namespace stdfs = std::filesystem;

// The success value as a cleared std::error_code holds it. Comparison takes in the category as
// well as the number, so a zero in the generic category would not equal this.
std::error_code cleared() { return {0, std::system_category()}; }
std::error_code generic(int value) { return {value, std::generic_category()}; }

class PosixFilesystem : public velmora::testing::TempDir {
protected:
    // Paths for the code under test go through at(), while native() builds std::filesystem paths,
    // so the tests set up and check files without relying on posix_filesystem.
    fs::path at(std::string_view relative = {}) const { return fs::parse_posix(utf8(relative)); }
    stdfs::path native(std::string_view relative) const { return dir() / relative; }

    fs::posix_filesystem filesystem;
};

TEST_F(PosixFilesystem, LinksAreFollowedByStatusOnly) {
    stdfs::create_directories(native("target-dir"));
    write_file(native("target-file"), "x");
    // The link text is relative and resolves from the directory that holds the link, so it reaches
    // target-dir whatever the current directory is.
    stdfs::create_directory_symlink("target-dir", native("to-dir"));
    stdfs::create_symlink("target-file", native("to-file"));
    stdfs::create_symlink("nowhere", native("dangling"));

    struct Row {
        const char* link;
        fs::file_type followed;
    };
    const Row rows[] = {
        {"to-dir", fs::file_type::directory},
        {"to-file", fs::file_type::regular},
        {"dangling", fs::file_type::not_found},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        // Starts from a value other than success, so that cleared() below shows status() really
        // reset the code.
        std::error_code ec = generic(77);
        EXPECT_EQ(filesystem.status(at(row.link), ec).type, row.followed);
        EXPECT_EQ(ec, cleared());
        EXPECT_EQ(filesystem.symlink_status(at(row.link), ec).type, fs::file_type::symlink);
        EXPECT_EQ(ec, cleared());
        // For "dangling" this differs from status(): the target is not_found, yet exists() is
        // still true.
        EXPECT_TRUE(filesystem.exists(at(row.link), ec));  // the link itself is there
    }

    std::error_code ec;
    // The stored text comes back as it is, not joined to the link's directory.
    EXPECT_EQ(filesystem.read_symlink(at("to-dir"), ec), fs::parse_posix("target-dir"));
    EXPECT_EQ(ec, cleared());

    // remove takes the link away, not what it points to.
    EXPECT_TRUE(filesystem.remove(at("to-file"), ec));
    // Asks about the link itself. A plain exists() would follow it, and would also be false if the
    // target had been removed and the link left dangling.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(native("to-file"))));
    EXPECT_EQ(read_file(native("target-file")), "x");
}

TEST_F(PosixFilesystem, ReadSymlinkOfSomethingElseFails) {
    write_file(native("plain"), "x");
    // A link's target is only text and need not exist. readlink cuts what does not fit its buffer
    // without an error, so a short fixed buffer would show up here as a shorter path.
    const std::string long_target(1000, 'n');
    stdfs::create_symlink(long_target, native("long"));

    std::error_code ec;
    EXPECT_EQ(filesystem.read_symlink(at("long"), ec), fs::parse_posix(long_target));
    EXPECT_EQ(ec, cleared());

    EXPECT_TRUE(filesystem.read_symlink(at("plain"), ec).empty());
    EXPECT_EQ(ec, generic(EINVAL));
    EXPECT_TRUE(filesystem.read_symlink(at("missing"), ec).empty());
    EXPECT_EQ(ec, generic(ENOENT));
}

TEST_F(PosixFilesystem, AnUnreadableCurrentDirectoryFailsARelativeCreateDirectories) {
    std::error_code ec;
    const fs::path before = filesystem.current_path(ec);
    stdfs::create_directories(native("gone"));
    ASSERT_TRUE(filesystem.current_path(at("gone"), ec));
    // The process now stands in a directory that no longer exists, so asking for the current
    // directory fails with ENOENT.
    stdfs::remove(native("gone"));

    const bool created = filesystem.create_directories(fs::parse_posix("x/y"), ec);
    // Kept aside because the call that restores the directory writes to ec too. The restore comes
    // before the checks so that later tests do not run from the removed directory.
    const std::error_code created_error = ec;
    ASSERT_TRUE(filesystem.current_path(before, ec));

    EXPECT_FALSE(created);
    EXPECT_EQ(created_error, generic(ENOENT));
}

// The copy has the source's read, write and execute bits whatever the umask (here one that
// would take the group's write and everything of others'), but not its set-ID or sticky bits.
TEST_F(PosixFilesystem, CopyFileKeepsThePermissionBits) {
    struct Row {
        mode_t source;
        mode_t copy;
    };
    // With the umask at 027, a plain create would turn 0777 into 0750. The last three rows lose
    // their top digit: 04755 becomes 0755.
    const Row rows[] = {
        {0755, 0755},  {0644, 0644},  {0600, 0600},  {0777, 0777}, {0400, 0400},  // a source nobody may write
        {04755, 0755}, {02750, 0750}, {01777, 0777},
    };
    const mode_t saved_umask = ::umask(027);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::oct << row.source);
        write_file(native("source"), "#!/bin/sh\n");
        // chmod ignores the umask, so the source gets exactly the row's mode.
        ASSERT_EQ(::chmod(native("source").c_str(), row.source), 0);
        for (const char* destination : {"new", "new"}) {  // made, then replaced
            std::error_code ec;
            // copy_options::none still replaces an existing destination: the second pass expects
            // true, even where the first left a 0400 file.
            EXPECT_TRUE(filesystem.copy_file(at("source"), at(destination), fs::copy_options::none, ec))
                << ec.message();
            struct stat st {};
            ASSERT_EQ(::stat(native(destination).c_str(), &st), 0);
            // The mask keeps the permission, set-ID and sticky bits and drops the file type.
            EXPECT_EQ(st.st_mode & 07777, row.copy);
            EXPECT_EQ(read_file(native(destination)), "#!/bin/sh\n");
        }
        ::chmod(native("source").c_str(), 0600);
        // Lets the next row start again with a destination that does not exist.
        stdfs::remove(native("new"));
    }
    ::umask(saved_umask);
}

TEST_F(PosixFilesystem, FileSizeOfADirectoryIsAnError) {
    std::error_code ec;
    // at() without an argument is the temporary directory itself. stat would give a directory some
    // size, but file_size refuses it.
    EXPECT_EQ(filesystem.file_size(at(), ec), fs::invalid_size);
    EXPECT_EQ(ec, generic(EISDIR));
    EXPECT_EQ(filesystem.file_size(at("missing"), ec), fs::invalid_size);
    EXPECT_EQ(ec, generic(ENOENT));
}

}  // namespace
