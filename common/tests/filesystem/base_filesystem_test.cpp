// base_filesystem on its own: every operation gives the unsupported answer (129, generic), and
// the composite operations run on whatever the virtual primitives answer.

#include "velmora/filesystem/filesystem.h"

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velmora::filesystem;

// error_code equality compares the category as well as the number, so these two helpers fix both:
// failures are expected in the generic category, and success is 0 in the system category. A zero
// in the generic category would not equal cleared().
std::error_code unsupported() { return {129, std::generic_category()}; }
std::error_code cleared() { return {0, std::system_category()}; }

TEST(FileType, IsOneByteWithNotFoundAs255) {
    static_assert(sizeof(file_type) == 1);
    // The cast to unsigned also shows that the underlying byte is unsigned: a signed one holding
    // the same bits would convert to 4294967295.
    EXPECT_EQ(static_cast<unsigned>(file_type::not_found), 255u);
    EXPECT_EQ(static_cast<unsigned>(file_type::none), 0u);
    EXPECT_EQ(static_cast<unsigned>(file_type::regular), 1u);
    EXPECT_EQ(static_cast<unsigned>(file_type::directory), 2u);
    EXPECT_EQ(static_cast<unsigned>(file_type::symlink), 3u);
    EXPECT_EQ(static_cast<unsigned>(file_type::unknown), 8u);
    EXPECT_EQ(static_cast<unsigned>(file_type::status_error), 9u);
}

TEST(BaseFilesystem, EveryOperationIsUnsupported) {
    base_filesystem fs;
    const path p = parse_posix("/a/b");
    const path q = parse_posix("/a/c");
    // The status a failed query returns, with both the type and the permissions fixed.
    const file_status error_status{file_type::status_error, 0xFFFF};

    // Each row calls one operation and says whether it returned the failure value.
    struct Row {
        const char* name;
        // Returns true when the operation gave its failure value, and leaves the error in the
        // argument for the loop to check. The failure value differs by return type: false, an
        // empty path, a null pointer, invalid_size and so on.
        std::function<bool(std::error_code&)> call;
    };
    const std::vector<Row> rows = {
        {"exists", [&](std::error_code& ec) { return !fs.exists(p, ec); }},
        {"status", [&](std::error_code& ec) { return fs.status(p, ec) == error_status; }},
        {"symlink_status", [&](std::error_code& ec) { return fs.symlink_status(p, ec) == error_status; }},
        {"file_size(handle)",
         [&](std::error_code& ec) {
             // A default-constructed handle will do, because the base class is expected to refuse
             // the call whatever the handle holds.
             file_handle h;
             return fs.file_size(h, ec) == invalid_size;
         }},
        {"file_size(path)", [&](std::error_code& ec) { return fs.file_size(p, ec) == invalid_size; }},
        {"read_symlink", [&](std::error_code& ec) { return fs.read_symlink(p, ec).empty(); }},
        {"is_writable", [&](std::error_code& ec) { return !fs.is_writable(p, ec); }},
        {"open_directory", [&](std::error_code& ec) { return fs.open_directory(p, ec) == nullptr; }},
        {"space", [&](std::error_code& ec) { return fs.space(p, ec) == space_info{}; }},
        {"create_file_with_size", [&](std::error_code& ec) { return !fs.create_file_with_size(p, 10, ec); }},
        {"temp_directory_path", [&](std::error_code& ec) { return fs.temp_directory_path(ec).empty(); }},
        {"current_path()", [&](std::error_code& ec) { return fs.current_path(ec).empty(); }},
        {"current_path(path)", [&](std::error_code& ec) { return !fs.current_path(p, ec); }},
        {"absolute", [&](std::error_code& ec) { return fs.absolute(p, ec).empty(); }},
        {"create_directory", [&](std::error_code& ec) { return !fs.create_directory(p, ec); }},
        {"remove_directory", [&](std::error_code& ec) { return !fs.remove_directory(p, ec); }},
        {"rename", [&](std::error_code& ec) { return !fs.rename(p, q, ec); }},
        {"reserved_one", [&](std::error_code& ec) { return !fs.reserved_one(p, q, ec); }},
        {"copy_file", [&](std::error_code& ec) { return !fs.copy_file(p, q, copy_options::none, ec); }},
        {"reserved_two", [&](std::error_code& ec) { return !fs.reserved_two(p, q, ec); }},
        {"last_write_time",
         [&](std::error_code& ec) { return fs.last_write_time(p, ec).time_since_epoch().count() == 0; }},
        {"open_file", [&](std::error_code& ec) { return fs.open_file(p, "rb", ec).empty(); }},
        {"close_file",
         [&](std::error_code& ec) {
             file_handle h;
             return !fs.close_file(h, ec);
         }},
        {"read_file",
         [&](std::error_code& ec) {
             file_handle h;
             std::string buffer;
             return !fs.read_file(h, buffer, 4, ec);
         }},
        {"write_file",
         [&](std::error_code& ec) {
             file_handle h;
             return !fs.write_file(h, "x", 1, ec);
         }},
        {"seek_file",
         [&](std::error_code& ec) {
             file_handle h;
             return !fs.seek_file(h, 0, ec);
         }},
        {"remove_file", [&](std::error_code& ec) { return !fs.remove_file(p, ec); }},
        // The composite operations stop at the first unsupported primitive.
        {"create_directories(rooted)", [&](std::error_code& ec) { return !fs.create_directories(p, ec); }},
        {"create_directories(relative)",
         [&](std::error_code& ec) { return !fs.create_directories(parse_posix("x/y"), ec); }},
        {"remove", [&](std::error_code& ec) { return !fs.remove(p, ec); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from success in each row, so the 129 must have been set by that row's own call
        // and is not left over from the row before.
        std::error_code ec = cleared();
        EXPECT_TRUE(row.call(ec));
        EXPECT_EQ(ec, unsupported());
    }
}

// A scripted file system: an in-memory tree of directories and files whose primitives record
// what the composite operations ask of them.
class scripted_filesystem : public base_filesystem {
public:
    // The root and /a exist from the start; these sets are the whole world the composite
    // operations can see.
    std::set<std::string> directories{"/", "/a"};
    std::map<std::string, std::string> files;
    std::vector<std::string> created;
    // Set to a failure, it makes the current directory unreadable, which matters to operations on
    // relative paths.
    std::error_code current_error = cleared();
    path current = parse_posix("/a");

    file_status status(const path& p, std::error_code& ec) override {
        const std::string key = p.posix_string();
        // A missing path is not an error here: the error is cleared and the type says not_found.
        // The composite operations have to tell "absent" from "could not ask" by this.
        clear_error(ec);
        if (directories.count(key) != 0) return {file_type::directory, unknown_permissions};
        if (files.count(key) != 0) return {file_type::regular, unknown_permissions};
        return {file_type::not_found, unknown_permissions};
    }
    // The tree has no symbolic links, so both queries give the same answer.
    file_status symlink_status(const path& p, std::error_code& ec) override { return status(p, ec); }
    path current_path(std::error_code& ec) override {
        // Assigned on success too, where it holds the cleared code, so an error the caller had
        // before does not survive.
        ec = current_error;
        return current_error ? path{} : current;
    }
    // Overriding one overload of current_path hides the base's others by name; forwarding this one
    // keeps it callable on the derived type.
    bool current_path(const path& p, std::error_code& ec) override { return base_filesystem::current_path(p, ec); }
    // Succeeds without looking at the parent, so the script does not enforce the order. It records
    // each request instead, and the tests compare that record.
    bool create_directory(const path& p, std::error_code& ec) override {
        created.push_back(p.posix_string());
        directories.insert(p.posix_string());
        clear_error(ec);
        return true;
    }
    // Answers true even when nothing was erased, so the tests look at the map to see the effect.
    bool remove_file(const path& p, std::error_code& ec) override {
        files.erase(p.posix_string());
        clear_error(ec);
        return true;
    }
};

// The third case shows that the path is normalised before anything is created: "/a/./x/../b"
// becomes /a/b, and x is not made on the way. For "/a/b/c" the existing root and /a are passed
// over, then /a/b is created before /a/b/c. An existing directory is a success with nothing
// created.
TEST(BaseFilesystem, CreateDirectoriesMakesEachMissingParentInOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> created;
    };
    const Case cases[] = {
        {"/a/b/c", {"/a/b", "/a/b/c"}},
        {"/a", {}},
        {"/a/./x/../b", {"/a/b"}},
        {"rel/d", {"/a/rel", "/a/rel/d"}},  // below the current directory /a
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        scripted_filesystem fs;
        // Starts with an error so that success has to clear it.
        std::error_code ec{5, std::generic_category()};
        EXPECT_TRUE(fs.create_directories(parse_posix(c.text), ec));
        EXPECT_EQ(ec, cleared());
        EXPECT_EQ(fs.created, c.created);
    }
}

TEST(BaseFilesystem, CreateDirectoriesFailures) {
    {
        SCOPED_TRACE("a file in the way gives 20");
        scripted_filesystem fs;
        fs.files["/a/file"] = "x";
        std::error_code ec;
        EXPECT_FALSE(fs.create_directories(parse_posix("/a/file/sub/deeper"), ec));
        EXPECT_EQ(ec, std::error_code(20, std::generic_category()));
        // The file is noticed before the first creation, so a refused path leaves no directories
        // behind.
        EXPECT_TRUE(fs.created.empty());
    }
    {
        SCOPED_TRACE("an unreadable current directory gives its error");
        scripted_filesystem fs;
        // Only a relative path asks for the current directory; its error comes back unchanged,
        // number and category.
        fs.current_error = std::error_code(13, std::generic_category());
        std::error_code ec;
        EXPECT_FALSE(fs.create_directories(parse_posix("rel"), ec));
        EXPECT_EQ(ec, fs.current_error);
        EXPECT_TRUE(fs.created.empty());
    }
    {
        SCOPED_TRACE("a root that does not exist gives 2");
        scripted_filesystem fs;
        // Removes even "/". The script would accept any create_directory call, so the failure must
        // come from finding that the root is absent.
        fs.directories.clear();
        std::error_code ec;
        EXPECT_FALSE(fs.create_directories(parse_posix("/x"), ec));
        EXPECT_EQ(ec, std::error_code(2, std::generic_category()));
    }
}

TEST(BaseFilesystem, RemoveOnlyRemovesWhatExists) {
    scripted_filesystem fs;
    fs.files["/a/f"] = "x";
    std::error_code ec{5, std::generic_category()};
    EXPECT_TRUE(fs.remove(parse_posix("/a/f"), ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(fs.files.empty());

    // The error is set again so that the second call has to clear it: removing something that is
    // not there counts as success.
    ec = std::error_code(5, std::generic_category());
    EXPECT_TRUE(fs.remove(parse_posix("/a/missing"), ec));
    EXPECT_EQ(ec, cleared());
}

// A scripted file system for copy_file: the source reads as empty, and the temporary file's
// exclusive creation answers "exists" for the first `taken` names, then `create_error` (or
// success when that is cleared).
class copy_script : public base_filesystem {
public:
    int taken = 0;
    std::error_code create_error = cleared();
    std::vector<std::string> attempts;  // names of the exclusive creations, in order
    std::vector<std::string> renamed;   // "from -> to"
    std::vector<std::string> removed;

    file_handle open_file(const path& p, std::string_view mode, std::error_code& ec) override {
        // The mode tells the two uses apart: "rb" opens the source, while "wbx" creates the
        // temporary file and must fail if the name exists.
        if (mode != "rb") {
            EXPECT_EQ(mode, "wbx");
            attempts.push_back(p.posix_string());
            // The name is recorded before the comparison, so the first attempt is number 1. With
            // taken = 1 the first is refused (1 <= 1) and the second goes on (2 > 1).
            if (static_cast<int>(attempts.size()) <= taken) {
                ec = std::make_error_code(std::errc::file_exists);
                return {};
            }
            if (create_error) {
                ec = create_error;
                return {};
            }
        }
        // Source and temporary file both get an anonymous stream, so nothing is created under the
        // scripted paths.
        std::FILE* stream = std::tmpfile();
        EXPECT_NE(stream, nullptr);
        clear_error(ec);
        return file_handle(stream);
    }
    bool close_file(file_handle& file, std::error_code& ec) override {
        file.reset();
        clear_error(ec);
        return true;
    }
    // An empty buffer with a true result means the end of the file, so the copy loop ends at once.
    // That matters because write_file is not overridden and would give the unsupported error.
    bool read_file(file_handle&, std::string& buffer, std::size_t, std::error_code&) override {
        buffer.clear();
        return true;
    }
    bool rename(const path& from, const path& to, std::error_code& ec) override {
        renamed.push_back(from.posix_string() + " -> " + to.posix_string());
        clear_error(ec);
        return true;
    }
    // Every path looks like an existing regular file, the target included. status is not
    // overridden and keeps the base's unsupported answer.
    file_status symlink_status(const path&, std::error_code& ec) override {
        clear_error(ec);
        return {file_type::regular, unknown_permissions};
    }
    // Records the request, so a test can tell which temporary file was cleaned up, or that none
    // was.
    bool remove_file(const path& p, std::error_code& ec) override {
        removed.push_back(p.posix_string());
        clear_error(ec);
        return true;
    }
};

TEST(BaseFilesystem, CopyFileTakesAFreshTemporaryNameWhenTheUsualOneIsTaken) {
    // The usual name is the target with .tmp added; a fresh one has 16 lowercase hexadecimal
    // digits in between.
    const std::regex fresh(R"(/a/to\.[0-9a-f]{16}\.tmp)");
    struct Case {
        const char* label;
        int taken;
        std::error_code create_error;
        bool copied;
        std::size_t attempts;
    };
    // The copy gives up after 17 attempts, the usual name and 16 fresh ones; a count of 1000 keeps
    // every one of them taken. Only "exists" leads to another attempt: the error in the last row
    // ends the copy after the first.
    const Case cases[] = {
        {"the usual name is free", 0, cleared(), true, 1},
        {"the usual name is taken", 1, cleared(), true, 2},
        {"every name is taken", 1000, cleared(), false, 17},
        {"another error ends the attempts", 0, std::error_code(13, std::generic_category()), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        copy_script fs;
        fs.taken = c.taken;
        fs.create_error = c.create_error;
        std::error_code ec = cleared();
        EXPECT_EQ(fs.copy_file(parse_posix("/a/from"), parse_posix("/a/to"), copy_options::none, ec), c.copied);
        ASSERT_EQ(fs.attempts.size(), c.attempts);
        EXPECT_EQ(fs.attempts.front(), "/a/to.tmp");
        // A set drops duplicates, so equal sizes mean that no name was tried twice.
        const std::set<std::string> distinct(fs.attempts.begin(), fs.attempts.end());
        EXPECT_EQ(distinct.size(), fs.attempts.size());
        // Starts at 1 because the first attempt is the usual name, which does not match the
        // pattern.
        for (std::size_t i = 1; i < fs.attempts.size(); ++i)
            EXPECT_TRUE(std::regex_match(fs.attempts[i], fresh)) << fs.attempts[i];
        if (c.copied) {
            EXPECT_EQ(ec, cleared());
            // The last attempt is the one whose creation succeeded, so the rename has to start
            // from that name and not from a file that belongs to someone else.
            EXPECT_EQ(fs.renamed, std::vector<std::string>{fs.attempts.back() + " -> /a/to"});
        } else {
            // After an unrelated error the caller gets that error; when the names run out it gets
            // the "exists" of the last attempt.
            EXPECT_EQ(ec, c.create_error ? c.create_error : std::make_error_code(std::errc::file_exists));
            EXPECT_TRUE(fs.renamed.empty());
        }
        // Nothing that was there before is removed, whatever happened.
        EXPECT_TRUE(fs.removed.empty());
    }
}

TEST(BaseFilesystem, AFailedPreparationRemovesTheTemporaryFileAndIsTheCopysError) {
    copy_script fs;
    // With the usual name taken, the copy works in its second name, which lets the test tell its
    // own temporary file from the one that was already there.
    fs.taken = 1;
    std::error_code ec = cleared();
    base_filesystem::copy_plan plan;
    // Runs with both files open and fails, after the temporary file has been created but before
    // any rename.
    plan.before = [](file_handle&, file_handle&, std::error_code& e) {
        e.assign(1, std::generic_category());
        return false;
    };
    EXPECT_FALSE(fs.copy_then_rename(parse_posix("/a/from"), parse_posix("/a/to"), plan, ec));
    // remove_file clears the error code it is given, so the clean-up must not overwrite the error
    // of the failed step.
    EXPECT_EQ(ec, std::error_code(1, std::generic_category()));
    ASSERT_EQ(fs.attempts.size(), 2u);
    // Exactly one removal, of the file this copy created; /a/to.tmp existed before and must stay.
    EXPECT_EQ(fs.removed, std::vector<std::string>{fs.attempts.back()});
    EXPECT_TRUE(fs.renamed.empty());
}

}  // namespace
