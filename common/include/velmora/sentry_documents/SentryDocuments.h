#pragma once
// The three documents of the error-reporting protocol, as JSON components: the error event,
// one breadcrumb of its history and the service's answer to a posted event.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/serialization/Field.h"

namespace velmora::sentry {

template <class T, serialization::FixedName Name>
using Field = serialization::Field<T, Name>;

struct Breadcrumb {
    Breadcrumb();

    Field<std::string, "level"> level{this, "info"};   // "debug", "info", "warning", "error" or "fatal"
    Field<std::int64_t, "timestamp"> timestamp{this};  // seconds since 1970-01-01 00:00 UTC
    Field<std::string, "message"> message{this};       // the log text, scrubbed
    Field<std::string, "category"> category{this};     // name of the log category
    Field<std::string, "type"> type{this, "default"};
};

struct SentryEvent {
    SentryEvent();

    // Both absent (not written) rather than empty: the service refuses empty values.
    Field<std::optional<std::string>, "release"> release{this};
    Field<std::optional<std::string>, "platform"> platform{this};
    Field<std::string, "event_id"> event_id{this};     // 32 lowercase hexadecimal digits
    Field<std::string, "culprit"> culprit{this};       // source position of the reported statement
    Field<std::int64_t, "timestamp"> timestamp{this};  // seconds since 1970-01-01 00:00 UTC
    Field<std::optional<std::string>, "message"> message{this};
    // Each inner sequence is one tag: its name followed by its value.
    Field<std::vector<std::vector<std::string>>, "tags"> tags{this};
    // Holds the key "values" once the first breadcrumb is added: the history, oldest first.
    Field<std::map<std::string, std::vector<Breadcrumb>>, "breadcrumbs"> breadcrumbs{this};
    Field<std::map<std::string, std::string>, "extra"> extra{this};
};

struct SentryResponse {
    SentryResponse();

    Field<std::string, "id"> id{this};  // the identifier under which the service stored the event
};

}  // namespace velmora::sentry
