/*
 * Stores each text the log system delivers and lets tests read, filter or await them. The sink and
 * the object share the State, whose mutex guards the list because any thread may log.
 */
#include "LogLines.h"

#include "logging/LogSystem.h"

namespace velmora::testing {

LogLines::LogLines() : state_(std::make_shared<State>()) {
    // Capturing the shared_ptr instead of this keeps the sink valid even if it outlives the
    // object.
    logging::log_system->set_sink([state = state_](std::string_view text) {
        {
            const std::lock_guard lock(state->mutex);
            state->lines.emplace_back(text);
        }
        state->arrived.notify_all();
    });
    clear();  // texts collected before the sink was set are not this test's
}

LogLines::~LogLines() {
    logging::log_system->set_sink([](std::string_view) {});
}

std::vector<std::string> LogLines::lines() const {
    const std::lock_guard lock(state_->mutex);
    return state_->lines;
}

void LogLines::clear() {
    const std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

std::vector<std::string> LogLines::containing(std::string_view fragment) const {
    std::vector<std::string> result;
    // lines() hands back a copy, so its strings can be moved without touching the stored ones.
    for (std::string& line : lines()) {
        if (line.find(fragment) != std::string::npos) {
            result.push_back(std::move(line));
        }
    }
    return result;
}

bool LogLines::wait_for(std::string_view fragment, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Checks the lines already present before sleeping, so a text that came before the call is
    // found at once.
    return state_->arrived.wait_for(lock, limit, [&] {
        for (const std::string& line : state_->lines) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace velmora::testing
