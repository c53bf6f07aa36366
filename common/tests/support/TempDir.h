#pragma once

// The one temporary-directory fixture of the test suites.
//
// Each test gets a fresh, empty directory below the system's temporary folder (under Wine:
// the prefix's temporary folder), named after the test; it is removed with everything in it
// when the test ends. `dir()` is the std::filesystem form, `utf8()` the UTF-8 text of it.
//
//   class MyTest : public velmora::testing::TempDir {};
//   TEST_F(MyTest, Writes) { write_file(dir() / "a.txt", "x"); }

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::testing {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& dir() const { return dir_; }
    // UTF-8 text of dir() / relative (relative is UTF-8, "/"-separated).
    std::string utf8(std::string_view relative = {}) const;

    static void write_file(const std::filesystem::path& file, std::string_view bytes);
    static std::string read_file(const std::filesystem::path& file);

private:
    std::filesystem::path dir_;
};

// std::filesystem::path from UTF-8 text, on both platforms.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace velmora::testing
