/*
 * Records what reaches the log system in one mutex-guarded State that the capture, its sink and
 * the report client hold jointly. Sink and client append through State::add, which wakes wait_for.
 * The other readers copy the entries under the lock and filter the copy, so a long search does not
 * hold up threads that log.
 */
#include "support/LogCapture.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "velmora/logging/LogSystem.h"
#include "velmora/logging/ReportClient.h"

namespace velmora::testing {

struct LogCapture::State {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<CapturedLog> entries;
    std::function<void()> report_hook;

    void add(std::string kind, std::string text) {
        {
            const std::lock_guard lock(mutex);
            entries.push_back({std::move(kind), std::move(text)});
        }
        arrived.notify_all();
    }

    // Copies the hook under the lock and calls the copy outside it. The mutex is not recursive, so
    // a hook that calls entries() or set_report_hook() would deadlock otherwise. An empty
    // std::function throws when called, hence the test.
    void run_report_hook() {
        std::function<void()> hook;
        {
            const std::lock_guard lock(mutex);
            hook = report_hook;
        }
        if (hook) {
            hook();
        }
    }
};

namespace {

void install_sink(const std::shared_ptr<LogCapture::State>& state) {
    logging::log_system->set_sink([state](std::string_view text) { state->add("line", std::string(text)); });
}

class CaptureClient final : public logging::ReportClient {
public:
    explicit CaptureClient(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

    void add_breadcrumb(logging::ReportBreadcrumb&& breadcrumb) override {
        state_->add("breadcrumb", breadcrumb.category + "|" + breadcrumb.type + "|" + breadcrumb.message);
    }

    void report(std::string_view text) override {
        // The entry goes in before the hook runs, so the hook already finds this report in
        // entries().
        state_->add("report", std::string(text));
        state_->run_report_hook();
    }

private:
    std::shared_ptr<LogCapture::State> state_;
};

}  // namespace

LogCapture::LogCapture(Replayed replayed) : state_(std::make_shared<State>()) {
    install_sink(state_);
    if (replayed == Replayed::dropped) {
        // Runs after installation because the replay goes into the new sink. A line another thread
        // logs between the two steps is dropped too.
        clear();
    }
}

LogCapture::LogCapture(ProgramWide) : state_(std::make_shared<State>()) {
    install_sink(state_);
    // Never destroyed, like the capture that owns the same state.
    static CaptureClient* client = new CaptureClient(state_);
    std::lock_guard<std::mutex> lock(logging::current_client_mutex);
    logging::current_client = client;
}

LogCapture::~LogCapture() {
    // Replaces whichever sink is current, even one a later capture installed, so the lifetimes of
    // captures must not overlap.
    logging::log_system->set_sink([](std::string_view) {});
}

LogCapture& LogCapture::program_wide() {
    // Allocated and never deleted, so no destructor at program exit swaps the sink while other
    // threads may still log.
    static LogCapture* capture = new LogCapture(ProgramWide{});
    return *capture;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    // entries() returns a copy, so moving texts out of it leaves the recorded state intact.
    for (CapturedLog& entry : entries()) {
        if (entry.kind == "line") {
            result.push_back(std::move(entry.text));
        }
    }
    return result;
}

std::vector<std::string> LogCapture::containing(std::string_view fragment) const {
    std::vector<std::string> result;
    for (std::string& line : lines()) {
        if (line.find(fragment) != std::string::npos) {
            result.push_back(std::move(line));
        }
    }
    return result;
}

bool LogCapture::wait_for(std::string_view fragment, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before the first wait, so a line that arrived earlier returns true
    // at once. It runs with the lock held.
    return state_->arrived.wait_for(lock, limit, [&] {
        for (const CapturedLog& entry : state_->entries) {
            if (entry.kind == "line" && entry.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

void LogCapture::clear() {
    const std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

std::vector<CapturedLog> LogCapture::entries() const {
    const std::lock_guard lock(state_->mutex);
    return state_->entries;
}

std::vector<std::string> LogCapture::find(const std::string& kind, const std::string& part) const {
    std::vector<std::string> found;
    for (const CapturedLog& entry : entries()) {
        if (entry.kind == kind && entry.text.find(part) != std::string::npos) {
            found.push_back(entry.text);
        }
    }
    return found;
}

std::vector<std::string> LogCapture::messages(const std::string& kind, const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& text : find(kind, part)) {
        // The first "] " ends the header: in "[E: x(7)] hi" it is at 8, and substr(10) gives "hi".
        // A later "] " stays in the message, and a text without one is returned whole.
        const size_t end = text.find("] ");
        found.push_back(end == std::string::npos ? text : text.substr(end + 2));
    }
    return found;
}

void LogCapture::set_report_hook(std::function<void()> hook) {
    const std::lock_guard lock(state_->mutex);
    state_->report_hook = std::move(hook);
}

std::string header_pattern(const std::string& level, const std::string& file_name, int line) {
    // level and file_name are inserted as regex text, so the caller escapes the dot in a file
    // name. The pattern ends with the space after the bracket, so a message pattern can follow
    // directly.
    return "\\[" + level + ": [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}: " + file_name + "\\(" +
           std::to_string(line) + "\\)\\] ";
}

}  // namespace velmora::testing
