#include "velmora/net/NetRequest.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace velmora::net {

std::shared_ptr<NetRequest> NetRequest::create(const std::string& url) {
    return std::make_shared<NetRequest>(CreationKey{}, url);
}

NetRequest::NetRequest(CreationKey, const std::string& request_url) : url(request_url), host(host_of(request_url)) {}

std::string NetRequest::host_of(const std::string& url) {
    // The rule of the pattern "https?://([^/:]+@)?([^/:]+).*" (ECMAScript, whole string), worked
    // out in one pass so that an address of any length is read without recursion (std::regex's
    // matcher recurses once per character and overflows the stack on long addresses).
    //
    // The scheme is "http://" or "https://" in lower case. Behind it, the host part runs up to
    // the first "/" or ":" (the run). An optional user part ends at an "@" that is neither the
    // run's first nor its last character; the greedy pattern takes the last such "@". The host
    // is the rest of the run, and must not be empty. The trailing ".*" matches anything but a
    // line feed or carriage return, so either of them behind the run means no match.
    std::string_view rest(url);
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (rest.substr(0, scheme.size()) == scheme) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    if (rest.size() == url.size()) {
        return {};
    }
    const std::size_t run = std::min(rest.find_first_of("/:"), rest.size());
    if (run == 0 || rest.find_first_of("\n\r", run) != std::string_view::npos) {
        return {};
    }
    std::size_t host_start = 0;
    if (run >= 3) {
        // The last "@" at positions 1 .. run-2.
        const std::size_t at = rest.substr(0, run - 1).rfind('@');
        if (at != std::string_view::npos && at >= 1) {
            host_start = at + 1;
        }
    }
    return std::string(rest.substr(host_start, run - host_start));
}

void NetRequest::set_handler(std::shared_ptr<NetHandler> new_handler) { handler = std::move(new_handler); }

void NetRequest::set_content_type(const std::string& content_type) { headers["Content-Type"] = content_type; }

const std::string& NetRequest::log_name() const { return log_host_only ? host : url; }

}  // namespace velmora::net
