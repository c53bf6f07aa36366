/*
 * Splits a log file into lines and takes each line's header apart by position. read_log_file()
 * separates the line ending first, then parse_header() fills in the header parts only if the whole
 * header matches.
 */
#include "support/LogReader.h"

#include <cctype>
#include <fstream>

namespace velmora::testing {
namespace {

// Running past the end counts as a mismatch. The cast matters because isdigit is undefined for
// negative char values.
bool digits(const std::string& text, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The length is checked first, which makes the fixed indexes valid: 10 for the date, 1, 8 for the
// time, 1, and 7 digits make 27.
bool is_time_stamp(const std::string& text) {
    return text.size() == 27 && digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
           digits(text, 8, 2) && text[10] == ' ' && digits(text, 11, 2) && text[13] == ':' && digits(text, 14, 2) &&
           text[16] == ':' && digits(text, 17, 2) && text[19] == '.' && digits(text, 20, 7);
}

// The body starts as the whole text, so every early return leaves a complete line without a
// header. In "[Error: 2024-01-02 03:04:05.1234567: a.cpp(12)] hi" level_end is 6, the stamp starts
// at 8, the source at 37, and the body at 48.
void parse_header(LogFileLine& line) {
    line.body = line.text;
    const std::string& text = line.text;
    if (text.empty() || text[0] != '[') return;
    const auto level_end = text.find(": ");
    if (level_end == std::string::npos) return;
    const std::size_t stamp_at = level_end + 2;
    // Near the end of the text this yields fewer than 27 characters, which is_time_stamp()
    // rejects.
    const std::string stamp = text.substr(stamp_at, 27);
    if (!is_time_stamp(stamp)) return;
    const std::size_t source_at = stamp_at + 27 + 2;
    if (text.compare(stamp_at + 27, 2, ": ") != 0) return;
    const auto open = text.find('(', source_at);
    if (open == std::string::npos) return;
    std::size_t at = open + 1;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == open + 1 || text.compare(at, 3, ")] ") != 0) return;
    line.has_header = true;
    line.level = text.substr(1, level_end - 1);
    line.stamp = stamp;
    line.source = text.substr(source_at, open - source_at);
    line.body = text.substr(at + 3);
}

}  // namespace

std::vector<LogFileLine> read_log_file(const std::filesystem::path& file) {
    std::vector<LogFileLine> lines;
    // Binary mode keeps the CR on Windows, where text mode would hide it from the crlf check.
    std::ifstream in(file, std::ios::binary);
    std::string raw;
    // A final LF does not produce an extra empty line, and a last line without LF is still
    // returned.
    while (std::getline(in, raw)) {
        LogFileLine line;
        line.raw = raw;
        line.crlf = !raw.empty() && raw.back() == '\r';
        line.text = line.crlf ? raw.substr(0, raw.size() - 1) : raw;
        parse_header(line);
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace velmora::testing
