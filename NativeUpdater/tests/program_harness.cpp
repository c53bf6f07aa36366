// The program tests' harness: the parts that are the same on every platform.

#include "program_harness.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "program_log.h"

namespace velmora::updater::testing {

namespace fs = std::filesystem;

void UpdaterProgram::TearDown() {
    // A launcher still held is let go before the base class tears down.
    if (holder_) let_go_of_launcher();
    TempDir::TearDown();
}

void UpdaterProgram::reset_files() {
    // Errors are ignored, so names that do not exist are fine. Removing ".runs" also puts the
    // count of starts_of() back to zero.
    std::error_code ec;
    fs::remove_all(suffixed(current, ".backup"), ec);
    fs::remove_all(fresh, ec);
    fs::remove(suffixed(current, ".args"), ec);
    fs::remove(suffixed(current, ".runs"), ec);
    write_program(current, old_launcher);
    write_program(fresh, new_launcher);
}

std::vector<std::string> UpdaterProgram::files(const std::vector<std::string>& rest) const {
    std::vector<std::string> arguments = {text(current), text(fresh)};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
}

std::vector<std::string> UpdaterProgram::started_as(const fs::path& launcher,
                                                    const std::vector<std::string>& arguments) {
    std::vector<std::string> received = {text(launcher)};
    received.insert(received.end(), arguments.begin(), arguments.end());
    return received;
}

int UpdaterProgram::starts_of(const fs::path& launcher) const {
    // Gives a launcher started just before time to write its line. Line ends are counted, so a
    // line still without one is left out, and no file means 0 starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::path runs = launcher;
    runs += ".runs";
    const std::string lines = fs::exists(runs) ? read_file(runs) : std::string();
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}

std::vector<std::string> UpdaterProgram::log_bodies() const {
    const fs::path log = log_file();
    // EXPECT lets the function go on and return an empty list; ASSERT would not compile in a
    // function that returns a value.
    EXPECT_TRUE(fs::is_regular_file(log)) << "no log at " << text(log);
    return fs::is_regular_file(log) ? log_bodies_of(log) : std::vector<std::string>();
}

bool UpdaterProgram::wait_for_line(const std::string& line) const {
    // Up to 600 looks 25 ms apart, about 15 seconds plus reading time. The look comes before the
    // sleep, so a line already present returns at once, and a log not yet created just means
    // another round.
    for (int i = 0; i < 600; ++i) {
        if (fs::is_regular_file(log_file()) && contains(log_bodies_of(log_file()), line)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace velmora::updater::testing
