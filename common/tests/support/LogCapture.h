#pragma once

// LogCapture: what reaches the process-wide log system while a capture is installed, in order:
// every completed record's text ("line"), and for the program-wide capture also each breadcrumb
// ("breadcrumb": category|type|message) and error report ("report") handed to the report client.
// Safe to read while other threads log. The sink shares the capture's state, so it stays valid
// after the capture is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct CapturedLog {
    std::string kind;  // "line", "breadcrumb" or "report"
    std::string text;
};

class LogCapture {
public:
    // What the log system replays into a newly installed sink (texts collected before any sink
    // was set): kept, or dropped as not the test's.
    enum class Replayed { kept, dropped };

    // Installs the sink; the destructor installs one that drops everything. Only one capture
    // may be installed at a time.
    explicit LogCapture(Replayed replayed = Replayed::kept);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The sink and a report client installed on first use for the whole program, never removed.
    static LogCapture& program_wide();

    // The "line" texts so far.
    std::vector<std::string> lines() const;
    // Lines that contain fragment.
    std::vector<std::string> containing(std::string_view fragment) const;
    // Waits until a line containing fragment has arrived; false when none came within limit.
    bool wait_for(std::string_view fragment, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    void clear();

    std::vector<CapturedLog> entries() const;
    // Entries of that kind whose text contains `part`.
    std::vector<std::string> find(const std::string& kind, const std::string& part) const;
    // The message after the header "[...] " of each entry of that kind containing `part`.
    std::vector<std::string> messages(const std::string& kind, const std::string& part) const;

    // Called (outside the capture's lock) after each error report, on the reporting thread.
    void set_report_hook(std::function<void()> hook);

    struct State;

private:
    struct ProgramWide {};
    explicit LogCapture(ProgramWide);

    std::shared_ptr<State> state_;
};

// The header regular expression of a log record, for level and file name (regex-escaped).
std::string header_pattern(const std::string& level, const std::string& file_name, int line);

}  // namespace velmora::testing
