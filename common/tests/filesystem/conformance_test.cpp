// What every implementation of base_filesystem must do alike, run against the platform's
// implementation: posix_filesystem on Linux, windows_filesystem on Windows (under Wine).
//
// The expectations are written once; where the platforms legitimately differ (the category of a
// native error) the implementation's row says so.

#include "filesystem/filesystem.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

#ifdef _WIN32
#include "filesystem/windows_filesystem.h"
#else
#include "filesystem/posix_filesystem.h"
#endif

namespace {

namespace fs = velmora::filesystem;
namespace stdfs = std::filesystem;
using velmora::testing::path_from_utf8;

struct Implementation {
    const char* name;
    std::unique_ptr<fs::base_filesystem> (*make)();
    // The category of the errors the system's own calls report.
    const std::error_category& (*native_category)();
    // Text as the system writes it (what TempDir hands out) to a path.
    fs::path (*parse)(std::string_view);
};

void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

std::error_code cleared() { return {0, std::system_category()}; }
std::error_code generic(int value) { return {value, std::generic_category()}; }
// A value that no operation produces, to see whether an operation touched the error code.
std::error_code preset() { return generic(77); }

class Conformance : public velmora::testing::TempDir,
                    public ::testing::WithParamInterface<Implementation> {
protected:
    void SetUp() override {
        TempDir::SetUp();
        fs_ = GetParam().make();
    }

    fs::base_filesystem& filesystem() { return *fs_; }
    // The path of `relative` ("/"-separated UTF-8) below the test's directory.
    fs::path at(std::string_view relative = {}) const { return GetParam().parse(utf8(relative)); }
    stdfs::path native(std::string_view relative) const { return dir() / path_from_utf8(relative); }

private:
    std::unique_ptr<fs::base_filesystem> fs_;
};

TEST_P(Conformance, MissingPathsAreNotFoundWithTheErrorCleared) {
    write_file(native("file"), "x");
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
    for (const Row& row : {Row{"", fs::file_type::directory}, Row{"file", fs::file_type::regular}}) {
        SCOPED_TRACE(row.relative);
        std::error_code ec = preset();
        EXPECT_EQ(filesystem().status(at(row.relative), ec),
                  (fs::file_status{row.type, 0xFFFF}));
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
    const Row rows[] = {
        {"a/b/c", true, cleared()},
        {"existing", true, cleared()},
        {"grüße/日本/Ω", true, cleared()},
        {"file/sub", false, generic(20)},
        {"file/sub/deeper", false, generic(20)},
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
    for (int i = 0; i < 100000; ++i)
        content += static_cast<char>(i % 7 == 0 ? '\n' : i % 11 == 0 ? '\r' : i % 13 == 0 ? 0 : 'a' + i % 26);
    write_file(native("source"), content);
    write_file(native("destination"), "old destination, longer than nothing");

    std::error_code ec = preset();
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
        std::error_code ec = cleared();
        EXPECT_FALSE(filesystem().copy_file(at(row.from), at(row.to), fs::copy_options::none, ec));
        EXPECT_TRUE(ec);
        EXPECT_FALSE(stdfs::exists(native(std::string(row.to) + ".tmp")));
    }
    EXPECT_TRUE(stdfs::is_directory(native("dir-destination/inside")));
}

TEST_P(Conformance, IsWritableProbesADirectoryWithoutLeavingTheProbe) {
    write_file(native("file"), "x");
    std::error_code ec = preset();
    EXPECT_TRUE(filesystem().is_writable(at(), ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_FALSE(stdfs::exists(native(".is_writable_check")));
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
    for (const Row& row : {Row{"sized", 4096, 4096}, Row{"zero", 0, 1}, Row{"one", 1, 1}}) {
        SCOPED_TRACE(row.name);
        write_file(native(row.name), std::string(10000, 'x'));  // truncated by the call
        std::error_code ec = preset();
        EXPECT_TRUE(filesystem().create_file_with_size(at(row.name), row.size, ec));
        const std::string bytes = read_file(native(row.name));
        ASSERT_EQ(bytes.size(), row.expected);
        EXPECT_EQ(bytes.back(), '\0');
        ec = preset();
        EXPECT_EQ(filesystem().file_size(at(row.name), ec), row.expected);
        EXPECT_EQ(ec, cleared());
    }
    std::error_code ec = cleared();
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
    EXPECT_TRUE(filesystem().write_file(out, nullptr, 0, ec));
    EXPECT_EQ(filesystem().file_size(out, ec), 12u);
    EXPECT_TRUE(filesystem().close_file(out, ec));
    EXPECT_EQ(ec, cleared());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(read_file(native("data")), "0123456789\r\n");

    fs::file_handle in = filesystem().open_file(at("data"), "rb", ec);
    ASSERT_FALSE(in.empty());
    std::string buffer;
    EXPECT_TRUE(filesystem().seek_file(in, 7, ec));
    EXPECT_TRUE(filesystem().read_file(in, buffer, 100, ec));
    EXPECT_EQ(buffer, "789\r\n");
    EXPECT_TRUE(filesystem().read_file(in, buffer, 100, ec));
    EXPECT_EQ(buffer, "");
    EXPECT_TRUE(filesystem().close_file(in, ec));

    // An empty handle.
    fs::file_handle none;
    ec = preset();
    EXPECT_TRUE(filesystem().close_file(none, ec));
    EXPECT_EQ(ec, preset());
    for (auto call : {+[](fs::base_filesystem& f, fs::file_handle& h, std::error_code& e) {
                          std::string b;
                          return f.read_file(h, b, 1, e);
                      },
                      +[](fs::base_filesystem& f, fs::file_handle& h, std::error_code& e) {
                          return f.write_file(h, "x", 1, e);
                      },
                      +[](fs::base_filesystem& f, fs::file_handle& h, std::error_code& e) {
                          return f.seek_file(h, 0, e);
                      }}) {
        ec = cleared();
        EXPECT_FALSE(call(filesystem(), none, ec));
        EXPECT_EQ(ec, generic(22));
    }
    ec = cleared();
    EXPECT_EQ(filesystem().file_size(none, ec), fs::invalid_size);
    EXPECT_EQ(ec, generic(22));

    ec = cleared();
    EXPECT_TRUE(filesystem().open_file(at("missing"), "rb", ec).empty());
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
    EXPECT_EQ(ec.category(), GetParam().native_category());
    EXPECT_NE(ec.value(), 0);

    write_file(native("from"), "new");
    write_file(native("to"), "old");
    ec = preset();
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
    EXPECT_EQ(full, fs::join(current, "y"));

    ec = cleared();
    EXPECT_FALSE(filesystem().current_path(at("missing"), ec));
    EXPECT_TRUE(ec);
}

// Directory enumeration.

std::vector<std::string> drain(fs::base_directory& reader, std::error_code& ec) {
    std::vector<std::string> names;
    std::string name;
    while (reader.next(ec, name))
        names.push_back(name);
    EXPECT_EQ(name, "");
    return names;
}

TEST_P(Conformance, EnumeratesNamesWithoutDotEntries) {
    struct Row {
        const char* folder;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"empty", {}},
        {"two", {"a", "b"}},
        {"wide", {"grüße.txt", "Ω", "日本語"}},  // in byte order
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        stdfs::create_directories(native(row.folder));
        for (const std::string& file : row.files)
            write_file(native(std::string(row.folder) + "/" + file), "x");

        std::error_code ec = preset();
        std::unique_ptr<fs::base_directory> reader = filesystem().open_directory(at(row.folder), ec);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(ec, cleared());
        ec = preset();
        std::vector<std::string> names = drain(*reader, ec);
        EXPECT_EQ(ec, cleared());
        EXPECT_TRUE(reader->done());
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
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(ec.value(), 0);
    EXPECT_EQ(ec.category(), GetParam().native_category());
    EXPECT_TRUE(reader->done());

    std::string name = "stale";
    ec = cleared();
    EXPECT_FALSE(reader->next(ec, name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(ec, std::error_code(22, GetParam().native_category()));
}

#ifdef _WIN32
const Implementation implementations[] = {
    {"windows", [] { return std::unique_ptr<fs::base_filesystem>(new fs::windows_filesystem); },
     &std::system_category, &fs::parse_native},
};
#else
const Implementation implementations[] = {
    {"posix", [] { return std::unique_ptr<fs::base_filesystem>(new fs::posix_filesystem); },
     &std::generic_category, &fs::parse_posix},
};
#endif

INSTANTIATE_TEST_SUITE_P(Native, Conformance, ::testing::ValuesIn(implementations),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NativeFilesystem, FactoryMakesThePlatformsImplementation) {
    const std::unique_ptr<fs::base_filesystem> made = fs::make_native_filesystem();
#ifdef _WIN32
    EXPECT_NE(dynamic_cast<fs::windows_filesystem*>(made.get()), nullptr);
#else
    EXPECT_NE(dynamic_cast<fs::posix_filesystem*>(made.get()), nullptr);
#endif
}

}  // namespace
