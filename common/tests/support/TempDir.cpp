/*
 * Gives each test its own directory: SetUp() builds a unique name and creates it, TearDown()
 * deletes it. The path helpers convert through char8_t strings, so names stay UTF-8 whatever the
 * system's code page is.
 */
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora::testing {

std::filesystem::path path_from_utf8(std::string_view text) {
    std::u8string u8(text.begin(), text.end());
    return std::filesystem::path(u8);
}

std::string path_to_utf8(const std::filesystem::path& p) {
    std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

void TempDir::SetUp() {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have "/" in their names, which would create nested directories;
    // "Suite/Writes.Case/0" becomes "Suite_Writes.Case_0".
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|') c = '_';
    }
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The clock value tells separate runs apart, and the counter separates directories made within
    // one clock tick.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-" + name + "-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
}

void TempDir::TearDown() {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a file still held open
    // cannot fail the test here.
    std::filesystem::remove_all(dir_, ignored);
}

std::string TempDir::utf8(std::string_view relative) const {
    // Joining an empty path would add a trailing separator, so that case uses the directory
    // itself.
    std::filesystem::path p = relative.empty() ? dir_ : dir_ / path_from_utf8(relative);
    return path_to_utf8(p.make_preferred());
}

// Binary mode writes LF unchanged on Windows. An existing file is replaced, but missing parent
// directories are not created.
void TempDir::write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace velmora::testing
