#pragma once

// The log file, updateLog.txt: where it lives, how it is opened and how lines reach it.
//
// The file is a sequence of lines, one per completed record in the order the records reached
// the log system, each the record's text followed by CR LF; a line feed inside a text is
// written as CR LF as well. No byte-order mark, no header, no trailer; every line is flushed
// as it is written, so the file is complete up to the last record even after a crash. The
// bytes are the same on every platform.
//
//   open_log_file(fs, join(log_folder(), log_file_name), false);
//
// Nothing here raises or reports: a folder that cannot be created or a file that cannot be
// opened leaves a failed stream that silently drops every line, and a write error does the
// same for the rest of the run.

#include <string_view>

#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/path.h"
#include "velmora/logging/LogSystem.h"

namespace velmora::logging {

// The name of the log file inside log_folder().
inline constexpr std::string_view log_file_name = "updateLog.txt";

// The product's data folder: "." + build_info.product_id inside the user's application-data
// folder (the roaming one on Windows, the home directory elsewhere), for example
// C:\Users\x\AppData\Roaming\.brickwold or /home/x/.brickwold. When that folder cannot be
// determined, the empty relative path, so the log file lands in the current directory.
velmora::filesystem::path log_folder();

// Creates the file's folder and its missing parents with `filesystem`, opens the log stream
// (emptying the file when `append` is false, appending to it otherwise; other processes may
// read and write it meanwhile), puts the file sink into file_sink and hands a copy of it to
// the log system, which writes every text collected before the set-up first.
void open_log_file(velmora::filesystem::base_filesystem& filesystem, const velmora::filesystem::path& file,
                   bool append);

// The file sink of the current set-up, holding a share of the log stream until it is replaced
// or the process ends; empty before the first open_log_file.
extern LogSystem::Sink file_sink;

}  // namespace velmora::logging
