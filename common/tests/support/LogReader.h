#pragma once

// Reads a log file as it was written: line by line, each with the parts of its header
// "[<level>: <YYYY-MM-DD HH:MM:SS.fffffff>: <source>(<line>)] <body>".

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

struct LogFileLine {
    std::string raw;    // the bytes before the LF (or the end of the file), a CR included
    bool crlf = false;  // raw ends in CR
    std::string text;   // raw without that CR
    // Set when text starts with a header in the form above (a level without ": ", a time
    // stamp of that form, a source name without "(", a line number of at least one digit).
    bool has_header = false;
    std::string level;
    std::string stamp;
    std::string source;
    std::string body;  // after the header; the whole text when there is none
};

// Every line of the file in order (none for a file that cannot be opened).
std::vector<LogFileLine> read_log_file(const std::filesystem::path& file);

}  // namespace velmora::testing
