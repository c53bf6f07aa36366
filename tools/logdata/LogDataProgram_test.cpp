// velmora-logdata itself, as a process, on logs with lines far longer than it may hold: a line
// of 1 GiB (the NUL-filled tail a crash can leave, made as a hole in a sparse file, so it costs
// no disk space) and a run of digits after "[DATA]" longer than the memory bound. Each passes
// through with the clear text around it intact, and the tool's peak memory stays below 64 MiB.

#include "LogData.h"

#include "ProgramMemory.h"
#include "velmora/protected_data/ProtectedData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logdata {
namespace {

using velmora::testing::TempDir;

constexpr long memory_bound_kib = 64 * 1024;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// The reference vectors' block for the body "hello", and its recipient's secret key.
constexpr const char* reference_secret = "e0f181823415bad8092bc144c6661fe7aba0313e9ff39264bbd3d3897fc371e7";
constexpr const char* reference_block =
    "[DATA]3091e5fbd2fe886ca04ed3470abb404bfc91529270d579875d4af1d1e048c3154884524857e6d426dbbb87e23ccd6a37f1699ccd"
    "4659a15f68226ec338f81ef1019b0b9f6baa79bad1";

// A byte stream described as pieces: text, or one character repeated.
struct Piece {
    std::string text;
    char repeated = 0;
    std::uint64_t count = 0;
    std::uint64_t size() const { return text.empty() ? count : text.size(); }
};

Piece text(std::string t) { return {std::move(t), 0, 0}; }
Piece run_of(char c, std::uint64_t count) { return {{}, c, count}; }

// Compares what a program prints, piece by piece as it arrives, with the expected pieces.
class ExpectedOutput {
public:
    explicit ExpectedOutput(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    void consume(std::string_view got) {
        while (!got.empty() && mismatch_ < 0) {
            if (index_ == pieces_.size()) {
                mismatch_ = static_cast<std::int64_t>(offset_);
                return;
            }
            const Piece& piece = pieces_[index_];
            const std::uint64_t left = piece.size() - within_;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, got.size()));
            const std::string_view part = got.substr(0, n);
            if (piece.text.empty() && run_.size() < n) {
                run_.assign(std::max<std::size_t>(n, 1 << 16), piece.repeated);
            }
            if (piece.text.empty() && run_[0] != piece.repeated) {
                std::fill(run_.begin(), run_.end(), piece.repeated);
            }
            const bool same = part == (piece.text.empty()
                                           ? std::string_view(run_).substr(0, n)
                                           : std::string_view(piece.text).substr(static_cast<std::size_t>(within_), n));
            if (!same) {
                mismatch_ = static_cast<std::int64_t>(offset_);
                return;
            }
            got.remove_prefix(n);
            offset_ += n;
            within_ += n;
            if (within_ == piece.size()) {
                ++index_;
                within_ = 0;
            }
        }
    }
    // -1 when everything arrived as expected, else the offset of the first difference (or of the
    // end, for output cut short).
    std::int64_t first_difference() const {
        return mismatch_ >= 0 ? mismatch_ : index_ == pieces_.size() ? -1 : static_cast<std::int64_t>(offset_);
    }
    std::uint64_t received() const { return offset_; }

private:
    std::vector<Piece> pieces_;
    std::string run_;  // the repeated character of the current run, to compare with
    std::size_t index_ = 0;
    std::uint64_t within_ = 0;
    std::uint64_t offset_ = 0;
    std::int64_t mismatch_ = -1;
};

// Writes pieces to a file; a run of zero bytes becomes a hole.
void write_pieces(const std::filesystem::path& file, const std::vector<Piece>& pieces) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (const Piece& piece : pieces) {
        if (!piece.text.empty()) {
            out << piece.text;
        } else if (piece.repeated == '\0') {
            out.seekp(static_cast<std::streamoff>(piece.count), std::ios::cur);
        } else {
            chunk.assign(1 << 20, piece.repeated);
            for (std::uint64_t left = piece.count; left != 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                out.write(chunk.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
    }
    // A hole at the very end would not be part of the file without a last byte written.
    ASSERT_FALSE(pieces.empty() || (pieces.back().text.empty() && pieces.back().repeated == '\0'));
    ASSERT_TRUE(out.good());
}

std::string header(int n) { return "[Info: 2026-12-31 23:00:0" + std::to_string(n) + ".0000000: LogData(1)] "; }

class LogDataProgram : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        write_file(dir() / "reference.key", std::string(reference_secret) + "\n");
    }

    // Standard error without the warning about the key file's access rights (the fixture writes
    // it as any file).
    std::string errors_without_warnings() const {
        std::istringstream all(read_file(dir() / "errors.txt"));
        std::string kept;
        for (std::string line; std::getline(all, line);) {
            if (line.rfind("velmora-logdata: warning: ", 0) != 0) {
                kept += line + "\n";
            }
        }
        return kept;
    }

    // Runs the tool on the input file; checks its output and peak memory.
    void run_tool(const std::vector<std::string>& arguments, const std::string& input, std::vector<Piece> expected,
                  int expected_code, const std::string& expected_errors) {
        ExpectedOutput output(std::move(expected));
        const testing::MeasuredRun run =
            testing::run_measured(VELMORA_LOGDATA_TOOL, arguments, input, utf8("errors.txt"),
                                  [&](std::string_view piece) { output.consume(piece); });
        const std::string errors = errors_without_warnings();
        EXPECT_EQ(run.exit_code, expected_code) << errors;
        EXPECT_EQ(errors, expected_errors);
        EXPECT_EQ(output.first_difference(), -1) << "after " << output.received() << " bytes";
        EXPECT_GT(run.peak_memory_kib, 0);
        EXPECT_LT(run.peak_memory_kib, memory_bound_kib);
        std::cout << "peak memory of velmora-logdata " << arguments[0] << ": " << run.peak_memory_kib << " KiB\n";
    }
};

TEST_F(LogDataProgram, DecryptPassesALineOfOneGibibyte) {
    const std::string plain = "[Info: x(1)] see [DATA] here\r\n";
    const std::vector<Piece> log = {
        text(header(1) + reference_block + "\r\n" + plain + header(2) + "before the zeros "),
        run_of('\0', gib),
        text(" after the zeros\r\n" + header(3) + reference_block + "\r\nlast line"),
    };
    write_pieces(dir() / "updateLog.txt", log);
    run_tool({"decrypt", utf8("reference.key"), utf8("updateLog.txt")}, "",
             {text(header(1) + "hello\r\n" + plain + header(2) + "before the zeros "), run_of('\0', gib),
              text(" after the zeros\r\n" + header(3) + "hello\r\nlast line")},
             0, "");
}

TEST_F(LogDataProgram, DecryptPassesARunOfDigitsLongerThanTheMemoryBound) {
    const std::uint64_t digits = std::uint64_t{72} << 20;
    const std::vector<Piece> log = {
        text(header(1) + "[DATA]"),
        run_of('a', digits),
        text("\n" + header(2) + reference_block + "\n"),
    };
    write_pieces(dir() / "updateLog.txt", log);
    run_tool({"decrypt", utf8("reference.key")}, utf8("updateLog.txt"),
             {text(header(1) + "[DATA]"), run_of('a', digits), text("\n" + header(2) + "hello\n")}, 1,
             "velmora-logdata: line 1: a [DATA] block longer than any writer makes (more than 2097294 characters); "
             "not opened, left as it is\n");
}

TEST_F(LogDataProgram, ProtectReplacesALineOfOneGibibyte) {
    const std::vector<Piece> lines = {text("first\n"), run_of('\0', gib), text("\nlast\n")};
    write_pieces(dir() / "lines.txt", lines);
    // Two blocks of 5- and 4-byte bodies around the line that cannot be protected.
    std::string printed;
    const std::string key = "9f113a2ef574f27e0b1d6fb9ecfe85360c235f649f8f7faf790d96b32119fc07";
    const testing::MeasuredRun run =
        testing::run_measured(VELMORA_LOGDATA_TOOL, {"protect", key}, utf8("lines.txt"), utf8("errors.txt"),
                              [&](std::string_view piece) { printed.append(piece); });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(dir() / "errors.txt"),
              "velmora-logdata: line 2: longer than the 1048576 bytes a [DATA] block holds; written as [DATA SAVE "
              "FAILED]\n");
    const std::size_t first = 142 + 2 * 5;
    ASSERT_EQ(printed.size(), first + 1 + 18 + 1 + 142 + 2 * 4 + 1);
    EXPECT_EQ(printed.substr(first, 20), "\n[DATA SAVE FAILED]\n");
    EXPECT_EQ(printed.substr(0, 70), printed.substr(first + 20, 70));  // one key exchange
    EXPECT_GT(run.peak_memory_kib, 0);
    EXPECT_LT(run.peak_memory_kib, memory_bound_kib);
    std::cout << "peak memory of velmora-logdata protect: " << run.peak_memory_kib << " KiB\n";
}

}  // namespace
}  // namespace velmora::logdata
