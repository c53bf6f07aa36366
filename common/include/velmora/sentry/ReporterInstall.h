#pragma once

// Putting a reporter where log statements reach it.
//
// Breadcrumb and error statements deliver to the client in the log system's slot
// (velmora/logging/ReportClient.h). An embedding program that wants error reports sets up a
// SentryClient and installs it for as long as it should receive them:
//
//   velmora::net::NetQueue queue;
//   velmora::sentry::SentryClient reporter({
//       .store_url = velmora::sentry::default_store_url(),
//       .public_key = velmora::build_info.report_public_key,
//       .queue = &queue,
//       .release = velmora::build_info.build_number,
//       .platform = "native",
//   });
//   {
//       velmora::sentry::ScopedReporterInstall installed(reporter);
//       ...  // breadcrumb and error statements now reach `reporter`
//   }       // from here on no statement reaches it any more
//
// Removal waits for deliveries that are running at that moment (on any thread) to return, so
// once uninstall_reporter (or the ScopedReporterInstall destructor) has returned, the reporter
// can be destroyed safely as far as log statements are concerned. The reporter and its queue
// may then be destroyed in either order (above, the reporter goes first): the reporter's
// requests still in the queue share its pause state and own everything else they touch, so
// their answers are still judged (and may still close the pause) after the reporter is gone.
// Destroying the queue waits for its requests up to its shutdown grace (NetQueueSettings).
//
// At most one reporter is installed; installing another replaces the first (which then stops
// receiving statements as if it had been uninstalled). Never install or uninstall from inside a
// delivery (a handler of the reporter's own queue included), since removal waits for those.

#include <string>

#include "velmora/sentry/SentryAPI.h"

namespace velmora::sentry {

// The service's store address (protocol version 7) for the build's reporting project:
// "https://" + report host + "/api/" + project number + "/store/".
std::string default_store_url();

// Makes `client` the reporter that log statements reach through the log system's slot.
void install_reporter(SentryClient& client);

// Empties the slot when it holds `client`, then waits until no delivery to `client` is running.
// Does nothing when another reporter (or none) is installed.
void uninstall_reporter(SentryClient& client);

// The installed reporter, or null.
SentryClient* installed_reporter();

// Installs a reporter for the lifetime of this object.
class ScopedReporterInstall {
public:
    explicit ScopedReporterInstall(SentryClient& client) : client_(client) { install_reporter(client_); }
    ~ScopedReporterInstall() { uninstall_reporter(client_); }
    ScopedReporterInstall(const ScopedReporterInstall&) = delete;
    ScopedReporterInstall& operator=(const ScopedReporterInstall&) = delete;

private:
    SentryClient& client_;
};

}  // namespace velmora::sentry
