#include "velmora/log_file/LogFile.h"

#include <memory>
#include <system_error>
#include <utility>

#include "internal/LogFileStream.h"

namespace velmora::logging {

LogSystem::Sink file_sink;

void open_log_file(velmora::filesystem::base_filesystem& filesystem, const velmora::filesystem::path& file,
                   bool append) {
    // The outcome is not examined: a folder that cannot be made shows as a file that cannot be
    // opened.
    std::error_code ignored;
    filesystem.create_directories(file.parent_path(), ignored);

    auto stream = std::make_shared<LogFileStream>(file, append);
    LogSystem::Sink sink = [stream = std::move(stream)](std::string_view text) { stream->write_line(text); };
    file_sink = sink;
    if (const std::shared_ptr<LogSystem>& system = log_system) system->set_sink(std::move(sink));
}

}  // namespace velmora::logging
