#pragma once

// A check of an error event document against the reporting service's event schema, for the
// members the reporter sends: their types and the values the service accepts (it drops or
// rejects anything else). Local stand-ins for the service run it on every event they receive.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// The problems of the event document `text` (JSON), each naming the member ("event_id: not 32
// lowercase hexadecimal digits"); empty when the event passes.
std::vector<std::string> event_schema_problems(std::string_view text);

// Whether a request to `path` carries an event (the service's store address).
bool is_store_path(std::string_view path);

}  // namespace velmora::testing
