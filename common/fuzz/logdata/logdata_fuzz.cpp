// `velmora-logdata decrypt` (logdata::run) on arbitrary log text, with the development
// recipient's key. The only blocks anyone can make for that key without its secret are the ones
// made by the program, and the corpus holds blocks of exactly the clear texts below; so a block
// that opens to any other text is a forgery the tool accepted. Rules:
//   - the tool neither crashes nor throws, and exits 0 (every block opened) or 1 (some did not);
//   - the output has the input's lines, in order, with their line ends;
//   - a line the tool reports by number ("line N: ...") comes out byte for byte as it came in,
//     and no clear text appears in the report;
//   - every other line with a "[DATA]" marker comes out as the text before its last marker and
//     one of the genuine clear texts; a line without a marker comes out unchanged.
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "LogData.h"
#include "fuzz_check.h"

namespace {

const std::string_view genuine[] = {
    "genuine record one",
    "genuine record two: C:\\Users\\ada\\secret.txt",
};

// Lines with their ends, as the tool splits them.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

// Numbers of the lines the report names.
std::set<std::size_t> reported_lines(const std::string& report) {
    std::set<std::size_t> numbers;
    for (const std::string& line : split_lines(report)) {
        constexpr std::string_view lead = "velmora-logdata: line ";
        VELMORA_FUZZ_CHECK(line.compare(0, lead.size(), lead) == 0, "a report line of another form");
        numbers.insert(std::stoul(line.substr(lead.size())));
    }
    return numbers;
}

bool is_genuine(std::string_view clear) {
    for (const std::string_view text : genuine) {
        if (clear == text) {
            return true;
        }
    }
    return false;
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
    const std::set<std::size_t> failed = reported_lines(report);
    VELMORA_FUZZ_CHECK(code == (failed.empty() ? 0 : 1), "the exit code does not match the report");

    const std::vector<std::string> before = split_lines(input);
    const std::vector<std::string> after = split_lines(out.str());
    VELMORA_FUZZ_CHECK(before.size() == after.size(), "the output does not have the input's lines");
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string& line = before[i];
        std::string_view text(line);
        std::string_view end;
        if (text.ends_with("\r\n")) {
            end = "\r\n";
        } else if (text.ends_with('\n')) {
            end = "\n";
        }
        text.remove_suffix(end.size());
        const std::size_t marker = text.rfind("[DATA]");
        if (marker == std::string_view::npos || failed.count(i + 1) != 0) {
            VELMORA_FUZZ_CHECK(after[i] == line, "a line without an opened block was changed");
            continue;
        }
        std::string_view opened(after[i]);
        VELMORA_FUZZ_CHECK(opened.ends_with(end) && opened.starts_with(text.substr(0, marker)),
                           "an opened line lost its header or its line end");
        opened.remove_suffix(end.size());
        opened.remove_prefix(marker);
        VELMORA_FUZZ_CHECK(is_genuine(opened), "a block opened to a text nobody protected: a forgery was accepted");
    }
    return 0;
}
