#include "net/NetRequest.h"

#include <regex>
#include <utility>

namespace velmora::net {

std::shared_ptr<NetRequest> NetRequest::create(const std::string& url) {
    return std::make_shared<NetRequest>(CreationKey{}, url);
}

NetRequest::NetRequest(CreationKey, const std::string& request_url) : url(request_url), host(host_of(request_url)) {}

std::string NetRequest::host_of(const std::string& url) {
    // Scheme in lower case only, an optional user part ending in "@", then the host up to the
    // first "/" or ":".
    static const std::regex pattern("https?://([^/:]+@)?([^/:]+).*", std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_match(url, match, pattern)) {
        return match[2].str();
    }
    return {};
}

void NetRequest::set_handler(std::shared_ptr<NetHandler> new_handler) { handler = std::move(new_handler); }

void NetRequest::set_content_type(const std::string& content_type) { headers["Content-Type"] = content_type; }

const std::string& NetRequest::log_name() const { return log_host_only ? host : url; }

}  // namespace velmora::net
