/*
 * Parses an event document and gathers its departures from the schema as texts instead of stopping
 * at the first. Text that is no JSON, or whose root is no object, ends the check with a single
 * problem, since the member lookups need an object. Otherwise the members go to one Checker, whose
 * methods append to a common list in the order of the calls. Only event_id and timestamp are
 * required at the top level; the other members are checked when present.
 */
#include "EventSchema.h"

#include <algorithm>
#include <memory>
#include <set>

#include <json/json.h>

namespace velmora::testing {
namespace {

// The levels of events and breadcrumbs.
const std::set<std::string> levels = {"fatal", "error", "warning", "info", "debug"};
// The platforms an event may name.
const std::set<std::string> platforms = {"as3",   "c",      "cfml", "cocoa",      "csharp", "elixir", "haskell",
                                         "go",    "groovy", "java", "javascript", "native", "node",   "objc",
                                         "other", "perl",   "php",  "python",     "ruby"};
// The names allowed at the top level. A member the reporter newly sends must be added here, or
// each event that has it fails; its type is checked only if event_schema_problems also gets a
// check for it.
const std::set<std::string> members = {"breadcrumbs", "culprit",  "event_id", "extra", "level",
                                       "message",     "platform", "release",  "tags",  "timestamp"};

// Holds the problems of one document, so each call of event_schema_problems makes its own. The
// methods test a value's type before converting it, because JsonCpp's conversions throw for types
// they cannot convert.
class Checker {
public:
    std::vector<std::string> problems;

    void fail(const std::string& where, const std::string& what) { problems.push_back(where + ": " + what); }

    // An absent member is a problem only when required is set. A member that is present with the
    // value null is not a string and fails either way.
    void string_member(const Json::Value& object, const char* name, bool required) {
        if (!object.isMember(name)) {
            if (required) {
                fail(name, "missing");
            }
            return;
        }
        if (!object[name].isString()) {
            fail(name, "not a string");
        }
    }

    void time_stamp(const Json::Value& value, const std::string& where) {
        // Zero passes, while a number written as a string fails on its type before asDouble() is
        // reached.
        if (!value.isNumeric() || value.asDouble() < 0) {
            fail(where, "not a non-negative number of seconds");
        }
    }

    void level(const Json::Value& value, const std::string& where) {
        // The comparison is exact, so "Error" fails where "error" passes. toStyledString() can
        // print a value of whatever type, which keeps the message usable for a non-string.
        if (!value.isString() || levels.count(value.asString()) == 0) {
            fail(where, "not a level the service knows: " + value.toStyledString());
        }
    }

    void event_id(const Json::Value& value) {
        // A value that is no string becomes an empty text and then fails the length test, so one
        // message covers both cases. A UUID written with dashes has 36 characters and fails as
        // well.
        const std::string text = value.isString() ? value.asString() : std::string();
        const bool hex = text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        if (!hex) {
            fail("event_id", "not 32 lowercase hexadecimal digits");
        }
    }

    void release(const Json::Value& value) {
        if (!value.isString()) {
            fail("release", "not a string");
            return;
        }
        const std::string text = value.asString();
        // size() counts bytes, not characters: 200 bytes pass, 201 fail. A lone space is refused,
        // but a space inside a name is allowed, so "app 1.0" passes and "app/1.0" does not.
        if (text.empty() || text.size() > 200 || text == "." || text == ".." || text == " " ||
            text.find_first_of("\n\r\t/\\") != std::string::npos) {
            fail("release", "not a release name the service accepts: \"" + text + "\"");
        }
    }

    void tags(const Json::Value& value) {
        if (!value.isArray()) {
            fail("tags", "not an array");
            return;
        }
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            const Json::Value& tag = value[i];
            const std::string where = "tags[" + std::to_string(i) + "]";
            // The array test comes first because size and elements mean nothing for other types. A
            // malformed pair is skipped with continue, so the tags after it are still checked.
            if (!tag.isArray() || tag.size() != 2 || !tag[0].isString() || !tag[1].isString()) {
                fail(where, "not a pair of strings");
                continue;
            }
            const std::string key = tag[0].asString();
            // A key has 1 to 32 bytes from this set: "os.name" passes, "os name" fails on the
            // space. A bad key does not skip the value check below, so one tag can yield two
            // problems.
            const bool key_ok = !key.empty() && key.size() <= 32 && std::all_of(key.begin(), key.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == ':' || c == '-';
            });
            if (!key_ok) {
                fail(where, "not a tag key the service accepts");
            }
            const std::string text = tag[1].asString();
            if (text.empty() || text.size() > 200 || text.find('\n') != std::string::npos) {
                fail(where, "not a tag value the service accepts");
            }
        }
    }

    void breadcrumbs(const Json::Value& value) {
        // Comparing the whole name list refuses an extra member as well as a missing "values".
        // isObject() must come first, since getMemberNames() is not valid on a string or number.
        if (!value.isObject() || value.getMemberNames() != std::vector<std::string>{"values"} ||
            !value["values"].isArray()) {
            fail("breadcrumbs", "not an object with one array \"values\"");
            return;
        }
        const Json::Value& values = value["values"];
        for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
            const Json::Value& crumb = values[i];
            const std::string where = "breadcrumbs.values[" + std::to_string(i) + "]";
            if (!crumb.isObject()) {
                fail(where, "not an object");
                continue;
            }
            // Each unknown name is reported under its full path, such as
            // "breadcrumbs.values[0].data: not a breadcrumb member".
            for (const std::string& name : crumb.getMemberNames()) {
                if (name != "category" && name != "level" && name != "message" && name != "timestamp" &&
                    name != "type") {
                    fail(where + "." + name, "not a breadcrumb member");
                }
            }
            // The timestamp is the one member a breadcrumb must have, so an empty object yields
            // exactly one problem.
            if (!crumb.isMember("timestamp")) {
                fail(where + ".timestamp", "missing");
            } else {
                time_stamp(crumb["timestamp"], where + ".timestamp");
            }
            if (crumb.isMember("level")) {
                level(crumb["level"], where + ".level");
            }
            for (const char* name : {"category", "message", "type"}) {
                if (crumb.isMember(name) && !crumb[name].isString()) {
                    fail(where + "." + name, "not a string");
                }
            }
        }
    }
};

}  // namespace

std::vector<std::string> event_schema_problems(std::string_view text) {
    Json::Value event;
    std::string errors;
    Json::CharReaderBuilder builder;
    // By default JsonCpp lets a repeated key replace the earlier value, and the checks would see
    // only the last one. With this setting a repeated key is a parse error.
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &event, &errors)) {
        return {"not JSON: " + errors};
    }
    Checker check;
    if (!event.isObject()) {
        return {"not an object"};
    }
    for (const std::string& name : event.getMemberNames()) {
        if (members.count(name) == 0) {
            check.fail(name, "not an event member");
        }
    }
    if (!event.isMember("event_id")) {
        check.fail("event_id", "missing");
    } else {
        check.event_id(event["event_id"]);
    }
    if (!event.isMember("timestamp")) {
        check.fail("timestamp", "missing");
    } else {
        check.time_stamp(event["timestamp"], "timestamp");
    }
    if (event.isMember("level")) {
        check.level(event["level"], "level");
    }
    if (event.isMember("platform") &&
        (!event["platform"].isString() || platforms.count(event["platform"].asString()) == 0)) {
        check.fail("platform", "not a platform the service knows: " + event["platform"].toStyledString());
    }
    if (event.isMember("release")) {
        check.release(event["release"]);
    }
    check.string_member(event, "culprit", false);
    check.string_member(event, "message", false);
    if (event.isMember("tags")) {
        check.tags(event["tags"]);
    }
    if (event.isMember("extra") && !event["extra"].isObject()) {
        check.fail("extra", "not an object");
    }
    if (event.isMember("breadcrumbs")) {
        check.breadcrumbs(event["breadcrumbs"]);
    }
    return check.problems;
}

bool is_store_path(std::string_view path) {
    constexpr std::string_view suffix = "/store/";
    // The size test must come first: for a shorter path the unsigned subtraction would wrap and
    // substr would throw. For "/api/1/store/", 13 - 7 gives 6, and the text from there is
    // "/store/".
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
}

}  // namespace velmora::testing
