// The log file: folder, opening modes, the replay of earlier records and the exact bytes.
//
// The log system is process-wide. Every test starts from the start-up sink with nothing
// collected and ends by putting it back and emptying file_sink, which also closes the test's
// log stream before its folder is removed.

#include "velmora/log_file/LogFile.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "velmora/build_info/BuildInfo.h"
#include "velmora/filesystem/filesystem.h"
#include "velmora/logging/Log.h"
#include "support/TempDir.h"

namespace {

namespace fs = velmora::filesystem;
namespace stdfs = std::filesystem;
using velmora::testing::path_from_utf8;
using velmora::testing::path_to_utf8;

// Brings the process-wide log system back to its starting state. The order counts: installing a
// sink replays the lines collected so far, so a sink that ignores its text goes in first and
// swallows them, and only then does startup_sink begin to collect again. The file sink is emptied
// last, when another sink is already in place.
void reset_log_system() {
    velmora::logging::log_system->set_sink([](std::string_view) {});  // drops what was collected
    velmora::logging::log_system->set_sink(&velmora::logging::startup_sink);
    velmora::logging::file_sink = nullptr;
}

// Splits at the CR LF pairs and leaves them out of the result. After the loop `start` stands just
// behind the last pair, so it equals the size only if the bytes end with one: "a\r\nb" leaves it
// at 3 of 4 and fails the expectation. Empty input gives no lines, and a lone "\n" stays inside
// its line.
std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // `end` is assigned in the condition and used by the step, which skips both bytes of the pair.
    // For "a\r\n\r\n" the pairs are found at 1 and 3, giving "a" and an empty line, with `start`
    // ending at 5, the size.
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    EXPECT_EQ(start, bytes.size()) << "the file ends inside a line";
    return lines;
}

class LogFile : public velmora::testing::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        reset_log_system();
    }
    void TearDown() override {
        // The reverse of SetUp: the log system lets go of the file first, then the folder is
        // removed.
        reset_log_system();
        TempDir::TearDown();
    }

    // The path of `relative` ("/"-separated UTF-8) below the test's directory.
    fs::path at(std::string_view relative) const {
#ifdef _WIN32
        return fs::parse_native(utf8(relative));
#else
        return fs::parse_posix(utf8(relative));
#endif
    }
    // Names the same file as at(), but for the standard library. The tests hand at() to the code
    // under test and look at the outcome through native(), so a path that the code converts
    // wrongly shows up as a file that is not there.
    stdfs::path native(std::string_view relative) const { return dir() / path_from_utf8(relative); }

    // Bare names, folders included and in no fixed order. The walk is recursive so that a file
    // created in some subfolder shows up as an extra name.
    std::vector<std::string> names_in_test_directory() const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::recursive_directory_iterator(dir()))
            names.push_back(path_to_utf8(entry.path().filename()));
        return names;
    }

    // A member, so it is new for each test and outlives TearDown, where the log stream is closed.
    std::unique_ptr<fs::base_filesystem> filesystem = fs::make_native_filesystem();
};

TEST_F(LogFile, EveryLineEndsInCrLfWithoutAByteOrderMark) {
    // The folder "logs" does not exist yet, so opening has to create it as well.
    velmora::logging::open_log_file(*filesystem, at("logs/updateLog.txt"), false);
    ASSERT_TRUE(velmora::logging::file_sink);
    // write() takes the finished text, without the header a record puts in front, so the bytes can
    // be compared exactly. Each "\n" grows a "\r" and one line end is added: "" gives one end and
    // "\n" gives two. The comparison starts at the first byte, so a byte order mark would fail it.
    for (const char* text : {"first", "two\nlines", "cr\r\nlf", "", "grüße Ω", "\n"})
        velmora::logging::log_system->write(text);

    // Read while the stream is still open: every line has been flushed.
    EXPECT_EQ(read_file(native("logs/updateLog.txt")),
              "first\r\n"
              "two\r\nlines\r\n"
              "cr\r\r\nlf\r\n"  // as a text-mode stream writes it
              "\r\n"
              "grüße Ω\r\n"
              "\r\n\r\n");
}

// The first two records are collected by startup_sink and replayed when the file's sink is
// installed, so they must come out ahead of the third and keep their own levels.
TEST_F(LogFile, ARecordLoggedBeforeTheFileIsOpenedIsItsFirstLine) {
    VELMORA_LOG(Info) << "before the file";
    VELMORA_LOG(Warning) << "also before";
    velmora::logging::open_log_file(*filesystem, at("updateLog.txt"), false);
    // The line break in the message makes one record fill two lines, the second without a header.
    // Three records therefore give four lines.
    VELMORA_LOG(Error) << "after\nthe file";

    const std::vector<std::string> lines = lines_of(read_file(native("updateLog.txt")));
    ASSERT_EQ(lines.size(), 4u);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{7})";
    // The source is the file's name without its extension and a line number in parentheses. The
    // part before the name may hold a folder but no parenthesis. regex_match has to cover the
    // whole line, so nothing may follow the message.
    const std::string source = R"(: [^()]*LogFile_test\(\d+\)\] )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[Info: )" + stamp + source + "before the file"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[Warning: )" + stamp + source + "also before"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[Error: )" + stamp + source + "after"))) << lines[2];
    EXPECT_EQ(lines[3], "the file");
}

TEST_F(LogFile, AppendingDecidesWhetherAnEarlierRunSurvives) {
    struct Row {
        bool append;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {false, {"second run"}},
        {true, {"first run", "second run"}},
    };
    // Each row has a folder of its own, so the first open of a row finds no file. With append set,
    // opening must still create one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.append ? "append" : "truncate");
        const std::string relative = row.append ? "append/updateLog.txt" : "truncate/updateLog.txt";
        for (const char* run : {"first run", "second run"}) {
            // This also closes the stream of the run before, so the second open meets a finished
            // file.
            reset_log_system();  // a new process
            velmora::logging::open_log_file(*filesystem, at(relative), row.append);
            velmora::logging::log_system->write(run);
        }
        EXPECT_EQ(lines_of(read_file(native(relative))), row.lines);
    }
}

TEST_F(LogFile, AFolderWithANameOutsideAsciiReceivesTheFile) {
    // Several levels of folders are absent and have to be created, with names from more than one
    // script.
    const std::string relative = "Jürgen Ωμέγα 日本/AppData/.brickwold/updateLog.txt";
    velmora::logging::open_log_file(*filesystem, at(relative), false);
    velmora::logging::log_system->write("line");
    EXPECT_EQ(read_file(native(relative)), "line\r\n");
}

TEST_F(LogFile, AFileInTheWayOfTheFolderLeavesNoLogAndTheRunUnharmed) {
    write_file(native(".brickwold"), "not a folder");
    velmora::logging::open_log_file(*filesystem, at(".brickwold/updateLog.txt"), false);
    // The sink is set even though no file could be opened: it takes later statements and drops
    // them. The listing of names at the end shows that no log was put elsewhere in the test's
    // directory.
    EXPECT_TRUE(velmora::logging::file_sink);
    VELMORA_LOG(Info) << "dropped";
    velmora::logging::log_system->write("dropped too");

    EXPECT_EQ(read_file(native(".brickwold")), "not a folder");
    EXPECT_EQ(names_in_test_directory(), std::vector<std::string>{".brickwold"});
}

// Only a regular file is a log: anything else in its place gives no log, is left as it was, and
// the run goes on. A FIFO without a reader must not keep open() waiting (guarded here: a hung
// open is released by opening the FIFO for reading, and reported).
TEST_F(LogFile, SomethingElseThanAFileInItsPlaceGivesNoLogAndTheRunGoesOn) {
    struct Row {
        const char* name;
        std::function<bool(const stdfs::path&)> make;  // false: this system cannot make it
        // Runs after the records were written, to see that the object was left alone.
        std::function<void(const stdfs::path&)> check;
    };
    // A vector, since the rows that need POSIX calls are added below.
    std::vector<Row> rows = {
        {"a folder", [](const stdfs::path& p) { return stdfs::create_directory(p); },
         [](const stdfs::path& p) { EXPECT_TRUE(stdfs::is_directory(p)); }},
    };
#ifndef _WIN32
    auto fifo = [](const stdfs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; };
    // Shared by the two functions of the row below, one opening the descriptor and the other
    // closing it, so it has to live as long as `rows`.
    int reader = -1;
    rows.push_back({"a FIFO without a reader", fifo, [](const stdfs::path& p) { EXPECT_TRUE(stdfs::is_fifo(p)); }});
    rows.push_back({"a FIFO with a reader",
                    [fifo, &reader](const stdfs::path& p) {
                        if (!fifo(p)) return false;
                        // O_NONBLOCK lets this open return with no writer present, and keeps the
                        // later read from waiting.
                        reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
                        return reader >= 0;
                    },
                    [&reader](const stdfs::path&) {
                        char byte = 0;
                        // Without data read() gives 0 when no writer is left and -1 while one
                        // still is. A result of 1 would mean that a byte of the log had arrived.
                        EXPECT_LE(::read(reader, &byte, 1), 0) << "the log went into the FIFO";
                        ::close(reader);
                    }});
    rows.push_back({"a link to a FIFO",
                    [this, fifo](const stdfs::path& p) {
                        if (!fifo(native("target.fifo"))) return false;
                        stdfs::create_symlink(native("target.fifo"), p);
                        return true;
                    },
                    [this](const stdfs::path& p) {
                        EXPECT_TRUE(stdfs::is_symlink(p));
                        EXPECT_TRUE(stdfs::is_fifo(native("target.fifo")));
                    }});
    // Making a device node usually takes privileges. Where it fails the row is passed over with a
    // note.
    rows.push_back({"a device",
                    [](const stdfs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
                    [](const stdfs::path& p) { EXPECT_TRUE(stdfs::is_character_file(p)); }});
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset_log_system();
        // The row's index, taken from its address, gives each case its own folder: "case-0",
        // "case-1" and so on. The loop variable must stay a reference for this.
        const std::string relative = std::string("case-") + std::to_string(&row - rows.data()) + "/updateLog.txt";
        stdfs::create_directories(native(relative).parent_path());
        if (!row.make(native(relative))) {
            std::cout << "[ NOTE ] " << row.name << ": not made on this system (" << std::strerror(errno) << ")\n";
            continue;
        }
        // Opened on another thread, so that an open that hangs can be noticed after ten seconds
        // and released from here.
        auto opened =
            std::async(std::launch::async, [&] { velmora::logging::open_log_file(*filesystem, at(relative), false); });
        [[maybe_unused]] int release = -1;
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
#ifndef _WIN32
            // A reader lets the open return; it stays open so that writing does not end the test.
            release = ::open(native(relative).c_str(), O_RDONLY | O_NONBLOCK);
#endif
            ADD_FAILURE() << "opening the log did not return";
            // The task uses `relative` by reference, so it must have ended before this pass of the
            // loop does.
            opened.wait();
        }
        EXPECT_TRUE(velmora::logging::file_sink);
        VELMORA_LOG(Info) << "dropped";
        velmora::logging::log_system->write("dropped too");
        row.check(native(relative));
        // The log stream is closed before the reader is. In the other order a write could meet a
        // FIFO that nobody reads.
        reset_log_system();
#ifndef _WIN32
        if (release >= 0) ::close(release);
#endif
    }
}

#ifndef _WIN32
// A link in the log's place is the user's own arrangement: the log goes into the file it leads to.
TEST_F(LogFile, ALinkToAFileLeadsTheLogThere) {
    stdfs::create_directories(native("linked"));
    write_file(native("elsewhere.txt"), "an earlier run");
    stdfs::create_symlink(native("elsewhere.txt"), native("linked/updateLog.txt"));
    // Opened without appending, so the truncation has to act on the link's target: the earlier
    // text goes, the link stays.
    velmora::logging::open_log_file(*filesystem, at("linked/updateLog.txt"), false);
    velmora::logging::log_system->write("this run");
    reset_log_system();
    EXPECT_TRUE(stdfs::is_symlink(native("linked/updateLog.txt")));
    EXPECT_EQ(read_file(native("elsewhere.txt")), "this run\r\n");
}
#endif

TEST_F(LogFile, OtherProgramsMayReadAndWriteTheOpenFile) {
    velmora::logging::open_log_file(*filesystem, at("shared/updateLog.txt"), false);
    velmora::logging::log_system->write("first");
    {
        // Opening for writing as well fails on Windows unless the log stream shares writing.
        std::fstream other(native("shared/updateLog.txt"), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(other.is_open()) << "the open log file refuses another reader and writer";
        const std::string bytes{std::istreambuf_iterator<char>(other), std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes, "first\r\n");
    }
    // The other stream has been closed by the end of its block. The log must still write at its
    // own position, behind "first".
    velmora::logging::log_system->write("second");
    EXPECT_EQ(read_file(native("shared/updateLog.txt")), "first\r\nsecond\r\n");
}

TEST_F(LogFile, ReopeningReplacesTheFileSink) {
    velmora::logging::open_log_file(*filesystem, at("one/updateLog.txt"), false);
    velmora::logging::log_system->write("to one");
    // No reset in between: the second open alone has to replace the sink, and the first file must
    // get nothing more.
    velmora::logging::open_log_file(*filesystem, at("two/updateLog.txt"), false);
    velmora::logging::log_system->write("to two");
    EXPECT_EQ(read_file(native("one/updateLog.txt")), "to one\r\n");
    EXPECT_EQ(read_file(native("two/updateLog.txt")), "to two\r\n");
}

TEST(LogFolder, IsTheProductFolderInTheUsersDataFolder) {
    EXPECT_EQ(velmora::logging::log_file_name, "updateLog.txt");
    const fs::path folder = velmora::logging::log_folder();
    ASSERT_FALSE(folder.components.empty());
    EXPECT_TRUE(folder.has_root());
    EXPECT_EQ(folder.components.back(), "." + velmora::build_info.product_id);

    // Joining the name and taking the parent again must lead back to the same folder.
    const fs::path file = fs::join(folder, velmora::logging::log_file_name);
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(file.components.back(), "updateLog.txt");
}

#ifndef _WIN32
// Sets HOME (or removes it, for nullopt) for the life of the object.
class ScopedHome {
public:
    explicit ScopedHome(std::optional<std::string> value) {
        // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
        // If HOME was not set, saved_ stays empty and the destructor removes the variable instead
        // of setting it to nothing.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ~ScopedHome() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // A copy would put the old value back a second time, at the end of its own life.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(LogFolder, OnLinuxIsBelowTheHomeDirectory) {
    const std::string product = "." + velmora::build_info.product_id;
    {
        ScopedHome home("/home/jürgen");
        EXPECT_EQ(velmora::logging::log_folder(), fs::join(fs::parse_posix("/home/jürgen"), product));
    }
    // Without HOME (or with an empty one) the user database answers.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // What the user database answers depends on the account, so only the root and the last
        // component are checked.
        ScopedHome home(value);
        const fs::path folder = velmora::logging::log_folder();
        ASSERT_FALSE(folder.components.empty());
        EXPECT_EQ(folder.root, "/");
        EXPECT_EQ(folder.components.back(), product);
    }
}
#endif

}  // namespace
