/*
 * Pins the shape of the reporting documents: which fields each one registers, what a freshly made
 * one holds and the exact JSON text an event turns into. Two orders are at work and must not be
 * mixed up: the registered fields keep their declaration order, while the written text sorts
 * members by name. Tests with literal JSON compare whole strings, so a changed tab, blank or line
 * break fails them too.
 */
#include "velmora/sentry_documents/SentryDocuments.h"

#include <string>

#include <gtest/gtest.h>

#include "velmora/serialization/Writer.h"

namespace velmora::sentry {
namespace {

using serialization::component_type_of;
using serialization::to_json_text;

// Keeps the order in which the type stores its fields, so comparing the result with a list catches
// a moved field as well as a missing or extra one.
std::vector<std::string> field_names(const serialization::ComponentType& type) {
    std::vector<std::string> names;
    for (const auto& field : type.fields) {
        names.push_back(field.name);
    }
    return names;
}

TEST(SentryDocuments, FieldsAreRegisteredInDeclarationOrder) {
    const SentryEvent event;
    const Breadcrumb breadcrumb;
    const SentryResponse response;
    // "release" is registered first here, yet it comes after "platform" in the JSON tests below.
    EXPECT_EQ(field_names(component_type_of<SentryEvent>()),
              (std::vector<std::string>{"release", "platform", "event_id", "culprit", "timestamp", "message", "tags",
                                        "breadcrumbs", "extra"}));
    EXPECT_EQ(field_names(component_type_of<Breadcrumb>()),
              (std::vector<std::string>{"level", "timestamp", "message", "category", "type"}));
    EXPECT_EQ(field_names(component_type_of<SentryResponse>()), (std::vector<std::string>{"id"}));
}

TEST(SentryDocuments, InitialValues) {
    const Breadcrumb breadcrumb;
    EXPECT_EQ(*breadcrumb.level, "info");
    EXPECT_EQ(*breadcrumb.timestamp, 0);
    EXPECT_EQ(*breadcrumb.message, "");
    EXPECT_EQ(*breadcrumb.category, "");
    EXPECT_EQ(*breadcrumb.type, "default");

    const SentryEvent event;
    EXPECT_EQ(*event.timestamp, 0);
    // An event's message starts without a value, unlike a breadcrumb's, which starts as an empty
    // string.
    EXPECT_FALSE(event.message->has_value());
    EXPECT_TRUE(event.tags->empty());
    EXPECT_TRUE(event.breadcrumbs->empty());
    EXPECT_TRUE(event.extra->empty());
    EXPECT_EQ(*SentryResponse().id, "");
}

TEST(SentryDocuments, EventWithoutExtraOrBreadcrumbs) {
    SentryEvent event;
    event.release = "1.0.0";
    event.platform = "native";
    event.event_id = "0123456789ab4def0123456789abcdef";
    event.culprit = "main.cpp(12)";
    event.timestamp = 1700000000;
    event.message = "main.cpp(12) failed";
    // Empty breadcrumbs and extra are left out altogether, while empty tags are still written, as
    // [] on the key's own line.
    EXPECT_EQ(to_json_text(event),
              "{\n"
              "\t\"culprit\" : \"main.cpp(12)\",\n"
              "\t\"event_id\" : \"0123456789ab4def0123456789abcdef\",\n"
              "\t\"message\" : \"main.cpp(12) failed\",\n"
              "\t\"platform\" : \"native\",\n"
              "\t\"release\" : \"1.0.0\",\n"
              "\t\"tags\" : [],\n"
              "\t\"timestamp\" : 1700000000\n"
              "}");
}

TEST(SentryDocuments, EventWithEverything) {
    SentryEvent event;
    event.release = "r";
    event.platform = "p";
    event.event_id = "e";
    event.culprit = "c";
    event.timestamp = 5;
    // Each tag is a name and value pair, written as an array of two strings rather than as an
    // object member.
    event.tags = {{"os", "linux"}};
    event.extra["build"] = "7";
    Breadcrumb crumb;
    crumb.level = "warning";
    crumb.timestamp = 4;
    crumb.message = "m";
    crumb.category = "update";
    // Indexing with "values" creates the list on first use. The crumb's type was not set, so the
    // text shows "default".
    event.breadcrumbs["values"].push_back(crumb);
    // The event's message was never set, so it has no member at all. A filled container opens on
    // the line after its key, which leaves a blank after the colon.
    EXPECT_EQ(to_json_text(event),
              "{\n"
              "\t\"breadcrumbs\" : \n"
              "\t{\n"
              "\t\t\"values\" : \n"
              "\t\t[\n"
              "\t\t\t{\n"
              "\t\t\t\t\"category\" : \"update\",\n"
              "\t\t\t\t\"level\" : \"warning\",\n"
              "\t\t\t\t\"message\" : \"m\",\n"
              "\t\t\t\t\"timestamp\" : 4,\n"
              "\t\t\t\t\"type\" : \"default\"\n"
              "\t\t\t}\n"
              "\t\t]\n"
              "\t},\n"
              "\t\"culprit\" : \"c\",\n"
              "\t\"event_id\" : \"e\",\n"
              "\t\"extra\" : \n"
              "\t{\n"
              "\t\t\"build\" : \"7\"\n"
              "\t},\n"
              "\t\"platform\" : \"p\",\n"
              "\t\"release\" : \"r\",\n"
              "\t\"tags\" : \n"
              "\t[\n"
              "\t\t[\n"
              "\t\t\t\"os\",\n"
              "\t\t\t\"linux\"\n"
              "\t\t]\n"
              "\t],\n"
              "\t\"timestamp\" : 5\n"
              "}");
}

TEST(SentryDocuments, ComponentsStayCheapToCopy) {
    // Four strings and one 64-bit integer account for the whole size, so the field wrappers may
    // add no bytes of their own. With 32-byte strings that is 4 * 32 + 8 = 136.
    static_assert(sizeof(Breadcrumb) == 4 * sizeof(std::string) + sizeof(std::int64_t));
    // A vector that grows moves its elements only if the move cannot throw; otherwise it copies
    // copyable ones, here four strings per breadcrumb.
    static_assert(std::is_nothrow_move_constructible_v<Breadcrumb>);
    Breadcrumb original;
    original.message = "text";
    Breadcrumb copy = original;
    EXPECT_EQ(*copy.message, "text");
    EXPECT_EQ(component_type_of<Breadcrumb>().fields.size(), 5u);
}

}  // namespace
}  // namespace velmora::sentry
