// `velmora-logdata decrypt` (logdata::run) on arbitrary log text, with the development
// recipient's key. Anyone with the public key (it is in every build) can make valid blocks, so
// a block that opens proves nothing about who wrote it; but the fuzzer only changes bytes and
// never runs a key exchange and an encryption, so the only blocks its inputs hold that open are
// copies of the corpus' genuine ones, whose clear texts are below. A block that opens to any
// other text is an altered block the tool accepted. Rules:
//   - the tool neither crashes nor throws, and exits 0 (every block opened) or 1 (some did not);
//   - the output has the input's lines (ended by LF, CR LF or a lone CR), in order, with their
//     line ends;
//   - a well-formed block (the marker and an even number, 136 or more, of hexadecimal digits
//     after it) that the report names by line and block number comes out byte for byte as it came
//     in, and no clear text is in the report; the report names no other block;
//   - every other well-formed block comes out as one of the genuine clear texts, and the text
//     around the blocks, "[DATA]" that begins no block included, comes out unchanged.
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LogData.h"
#include "fuzz_check.h"

namespace {

const std::string_view genuine[] = {
    "genuine record one",
    "genuine record two: C:\\Users\\ada\\secret.txt",
};

constexpr std::string_view marker = "[DATA]";

struct Line {
    std::string text;
    std::string end;
};

std::vector<Line> split_lines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string::npos) {
            lines.push_back({text.substr(start), {}});
            break;
        }
        const std::size_t length = text.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
        lines.push_back({text.substr(start, stop - start), text.substr(stop, length)});
        start = stop + length;
    }
    return lines;
}

// The blocks the report names, as (line, block) numbers; warnings (about the key file's access
// rights) are passed over.
std::set<std::pair<std::size_t, std::size_t>> reported_blocks(const std::string& report) {
    std::set<std::pair<std::size_t, std::size_t>> blocks;
    for (const Line& line : split_lines(report)) {
        const std::string_view text(line.text);
        if (text.starts_with("velmora-logdata: warning: ")) {
            continue;
        }
        constexpr std::string_view lead = "velmora-logdata: line ";
        VELMORA_FUZZ_CHECK(text.starts_with(lead), "a report line of another form");
        std::size_t used = 0;
        const std::size_t number = std::stoul(line.text.substr(lead.size()), &used);
        std::size_t block = 1;
        const std::size_t rest = lead.size() + used;
        if (text.compare(rest, 8, ", block ") == 0) {
            block = std::stoul(line.text.substr(rest + 8));
        }
        blocks.insert({number, block});
    }
    return blocks;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters after the marker of the shortest block (an empty body's).
constexpr std::size_t min_block_digits = 2 * (32 + 36);

// Checks one output line against its input line.
void check_line(const std::string& in, const std::string& out, std::size_t number,
                const std::set<std::pair<std::size_t, std::size_t>>& failed) {
    const std::string_view line(in);
    std::size_t copied = 0;  // input up to here is accounted for in the output
    std::size_t cursor = 0;  // output up to here is checked
    std::size_t block = 0;
    for (std::size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at)) {
        const std::size_t block_start = at;
        std::size_t hex_end = at + marker.size();
        while (hex_end < line.size() && is_hex_digit(line[hex_end])) {
            ++hex_end;
        }
        at = hex_end;
        const std::size_t digits = hex_end - block_start - marker.size();
        if (digits < min_block_digits || digits % 2 != 0) {
            continue;  // plain text, copied unchanged
        }
        ++block;
        if (failed.count({number, block}) != 0) {
            continue;  // stays in the text copied unchanged
        }
        const std::string_view kept = line.substr(copied, block_start - copied);
        VELMORA_FUZZ_CHECK(out.compare(cursor, kept.size(), kept) == 0, "text around a block was changed");
        cursor += kept.size();
        bool genuine_text = false;
        for (const std::string_view text : genuine) {
            if (out.compare(cursor, text.size(), text) == 0) {
                cursor += text.size();
                genuine_text = true;
                break;
            }
        }
        VELMORA_FUZZ_CHECK(genuine_text, "a block opened to a text nobody protected: an altered block was accepted");
        copied = hex_end;
    }
    for (const auto& [failed_line, failed_block] : failed) {
        VELMORA_FUZZ_CHECK(failed_line != number || failed_block <= block, "the report names a block that is none");
    }
    VELMORA_FUZZ_CHECK(out.compare(cursor, std::string::npos, line.substr(copied)) == 0,
                       "a block that did not open, or the text after the last block, was changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int code = velmora::logdata::run({"decrypt", VELMORA_FUZZ_SECRET_KEY}, in, out, err);
    const std::string report = err.str();
    for (const std::string_view text : genuine) {
        VELMORA_FUZZ_CHECK(report.find(text) == std::string::npos, "the report shows clear text");
    }
    const auto failed = reported_blocks(report);
    VELMORA_FUZZ_CHECK(code == (failed.empty() ? 0 : 1), "the exit code does not match the report");

    const std::vector<Line> before = split_lines(input);
    const std::vector<Line> after = split_lines(out.str());
    VELMORA_FUZZ_CHECK(before.size() == after.size(), "the output does not have the input's lines");
    for (std::size_t i = 0; i < before.size(); ++i) {
        VELMORA_FUZZ_CHECK(before[i].end == after[i].end, "a line end was changed");
        check_line(before[i].text, after[i].text, i + 1, failed);
    }
    return 0;
}
