#include "velmora/sentry_documents/SentryDocuments.h"

namespace velmora::sentry {

// Out of line so that the field registration code of each document is compiled once.
Breadcrumb::Breadcrumb() = default;
SentryEvent::SentryEvent() = default;
SentryResponse::SentryResponse() = default;

}  // namespace velmora::sentry
