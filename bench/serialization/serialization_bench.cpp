// The component writer and reader against hand-written jsoncpp code doing the same work.
//
//   Write/Component    to_json_text of an event-sized component (nine fields, 300 five-field
//                      breadcrumbs)
//   Write/Hand         the same Json::Value built by hand, written with the same builder
//   Read/Component     a 1 KiB answer: parse_json + read_value into a component
//   Read/Hand          the same text parsed with the same reader settings, members extracted
//                      by hand
// The Tree variants leave out the text step (writing) or the parse (reading) to show the
// framework's own share.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "velmora/serialization/Serialization.h"

namespace {

using velmora::serialization::Field;

// Field defaults matter here: make_event sets every member except type, so each crumb is written
// with type "default", while the "info" default of level is overwritten.
struct Crumb {
    Field<std::string, "level"> level{this, "info"};
    Field<std::int64_t, "timestamp"> timestamp{this};
    Field<std::string, "message"> message{this};
    Field<std::string, "category"> category{this};
    Field<std::string, "type"> type{this, "default"};
};

struct Event {
    Field<std::string, "release"> release{this};
    Field<std::string, "platform"> platform{this};
    Field<std::string, "event_id"> event_id{this};
    Field<std::string, "culprit"> culprit{this};
    Field<std::int64_t, "timestamp"> timestamp{this};
    // Optional, so a field with no value differs from an empty string: hand_tree leaves the key
    // out for the first and writes "" for the second.
    Field<std::optional<std::string>, "message"> message{this};
    Field<std::vector<std::vector<std::string>>, "tags"> tags{this};
    Field<std::map<std::string, std::vector<Crumb>>, "breadcrumbs"> breadcrumbs{this};
    Field<std::map<std::string, std::string>, "extra"> extra{this};
};

// Builds the same event on every call, so the component and the hand-written benchmarks work on
// equal input.
Event make_event() {
    Event event;
    event.release = "launcher-updater@1.0.0+001";
    event.platform = "native";
    event.event_id = "0123456789ab4def0123456789abcdef";
    event.culprit = "NativeUpdaterWin32.cpp(412)";
    event.timestamp = 1766271600;
    event.message = "NativeUpdaterWin32.cpp(412) Failed to move the new launcher into place";
    event.tags = {{"os", "windows"}, {"arch", "x86"}, {"channel", "release"}};
    event.extra = {{"build", "001"}, {"commit", "0000000000000000000000000000000000000000"}};
    // All 300 crumbs go under the single key "values", which this lookup creates.
    auto& crumbs = event.breadcrumbs["values"];
    for (int i = 0; i < 300; ++i) {
        Crumb crumb;
        // i = 0, 7, ..., 294 give 43 warnings; the other 257 crumbs are "info".
        crumb.level = i % 7 == 0 ? "warning" : "info";
        crumb.timestamp = 1766271000 + i;
        // The number runs from 100 to 399, always three digits, so all crumb messages have the
        // same length.
        crumb.message = "[Info: 2026-12-20 22:00:00.0000000: NativeUpdaterWin32.cpp(" + std::to_string(100 + i) +
                        ")] Retrying the move of the launcher executable";
        crumb.category = "update";
        crumbs.push_back(crumb);
    }
    return event;
}

// Built once and shared, so the cost of setting up the builder stays out of the timed loops. Its
// settings have to give the same text format as to_json_text, or the comparison in Write_Hand
// fails.
const Json::StreamWriterBuilder& writer_builder() {
    static const Json::StreamWriterBuilder builder;
    return builder;
}

// Must produce the same content as the component; Write_Hand checks this on the written text. The
// order of the assignments doesn't matter, because jsoncpp keeps object members sorted by key.
Json::Value hand_tree(const Event& event) {
    Json::Value root(Json::objectValue);
    root["release"] = *event.release;
    root["platform"] = *event.platform;
    root["event_id"] = *event.event_id;
    root["culprit"] = *event.culprit;
    // The cast names jsoncpp's own 64-bit type, so the Json::Value constructor is chosen without
    // ambiguity even where std::int64_t is a different built-in type.
    root["timestamp"] = static_cast<Json::Int64>(*event.timestamp);
    // The first dereference goes through the Field to the optional, the second to the string.
    // Without a value the key is left out, not written as null.
    if (event.message->has_value()) {
        root["message"] = **event.message;
    }
    // Tags are written whatever their count, an empty list giving []; breadcrumbs and extra are
    // left out when empty.
    Json::Value tags(Json::arrayValue);
    for (const auto& tag : *event.tags) {
        Json::Value pair(Json::arrayValue);
        for (const auto& text : tag) {
            pair.append(text);
        }
        // Moving avoids a deep copy of the finished subtree; the same is done at each level below.
        tags.append(std::move(pair));
    }
    root["tags"] = std::move(tags);
    if (!event.breadcrumbs->empty()) {
        Json::Value groups(Json::objectValue);
        for (const auto& [key, crumbs] : *event.breadcrumbs) {
            Json::Value list(Json::arrayValue);
            for (const Crumb& crumb : crumbs) {
                Json::Value item(Json::objectValue);
                item["level"] = *crumb.level;
                item["timestamp"] = static_cast<Json::Int64>(*crumb.timestamp);
                item["message"] = *crumb.message;
                item["category"] = *crumb.category;
                item["type"] = *crumb.type;
                list.append(std::move(item));
            }
            groups[key] = std::move(list);
        }
        root["breadcrumbs"] = std::move(groups);
    }
    if (!event.extra->empty()) {
        Json::Value extra(Json::objectValue);
        for (const auto& [key, value] : *event.extra) {
            extra[key] = value;
        }
        root["extra"] = std::move(extra);
    }
    return root;
}

void Write_Component(benchmark::State& state) {
    const Event event = make_event();
    for (auto _ : state) {
        std::string text = velmora::serialization::to_json_text(event);
        benchmark::DoNotOptimize(text);
    }
}

void Write_Hand(benchmark::State& state) {
    const Event event = make_event();
    // Runs before the loop, so it isn't timed. If the texts differ, the benchmark is reported as
    // an error, since timings of unequal work would mean nothing.
    if (Json::writeString(writer_builder(), hand_tree(event)) != velmora::serialization::to_json_text(event)) {
        state.SkipWithError("hand-written text differs");
        return;
    }
    for (auto _ : state) {
        std::string text = Json::writeString(writer_builder(), hand_tree(event));
        benchmark::DoNotOptimize(text);
    }
}

void WriteTree_Component(benchmark::State& state) {
    const Event event = make_event();
    for (auto _ : state) {
        // The tree is destroyed at the end of each iteration, so freeing it counts in the time, as
        // it does in WriteTree_Hand.
        Json::Value tree = velmora::serialization::write_value(event);
        benchmark::DoNotOptimize(tree);
    }
}

void WriteTree_Hand(benchmark::State& state) {
    const Event event = make_event();
    for (auto _ : state) {
        Json::Value tree = hand_tree(event);
        benchmark::DoNotOptimize(tree);
    }
}

// A service answer of about 1 KiB.
struct Detail {
    Field<std::string, "code"> code{this};
    Field<std::int64_t, "retry_after"> retry_after{this};
};

// The names in the Field types, the keys in make_answer_text and the keys in hand_extract have to
// agree. A key that hand_extract doesn't find leaves its member unchanged without an error.
struct Answer {
    Field<std::string, "id"> id{this};
    Field<std::string, "status"> status{this};
    Field<std::int64_t, "received"> received{this};
    Field<std::vector<std::string>, "warnings"> warnings{this};
    Field<std::map<std::string, std::string>, "links"> links{this};
    Field<Detail, "detail"> detail{this};
};

std::string make_answer_text() {
    std::string text = R"({"id": "0123456789ab4def0123456789abcdef", "status": "accepted", "received": 1766271600,)";
    text += R"( "detail": {"code": "ok", "retry_after": 0}, "links": {)";
    for (int i = 0; i < 8; ++i) {
        // The std::string in the middle makes the + operators join strings instead of adding
        // pointers. The separator is empty for i = 0, so the list has no leading comma; link0 ends
        // in 1000 and link7 in 1007.
        text += (i ? ", " : "") + std::string("\"link") + std::to_string(i) +
                "\": \"https://errors.velmora.invalid/organizations/velmora/issues/" + std::to_string(1000 + i) + "/\"";
    }
    text += R"(}, "warnings": [)";
    for (int i = 0; i < 6; ++i) {
        text +=
            (i ? ", " : "") + std::string("\"field value ") + std::to_string(i) + " was truncated to 512 characters\"";
    }
    text += "]}";
    return text;
}

const Json::CharReaderBuilder& reader_builder() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        // With this set, {"a": 1, "a": 2} fails to parse instead of keeping the last value.
        b["rejectDupKeys"] = true;
        return b;
    }();
    return builder;
}

Json::Value hand_parse(const std::string& text) {
    // newCharReader hands over ownership, so the unique_ptr frees the reader. A new one is made on
    // each call, and Read_Hand includes that cost.
    const std::unique_ptr<Json::CharReader> reader(reader_builder().newCharReader());
    Json::Value root;
    std::string problems;
    reader->parse(text.data(), text.data() + text.size(), &root, &problems);
    return root;
}

// Takes a member only if its type fits; otherwise the answer keeps what it had. A missing key
// needs no test of its own, because the const operator[] returns a null value, which fails every
// type check.
void hand_extract(const Json::Value& root, Answer& answer) {
    // Looking up a string key in an array or a number is an error in jsoncpp, so other roots are
    // turned away first.
    if (!root.isObject()) {
        return;
    }
    if (const Json::Value& id = root["id"]; id.isString()) {
        answer.id = id.asString();
    }
    if (const Json::Value& status = root["status"]; status.isString()) {
        answer.status = status.asString();
    }
    // isInt64 also accepts a real with a whole value in range, such as 5.0, but not 1.5.
    if (const Json::Value& received = root["received"]; received.isInt64()) {
        answer.received = received.asInt64();
    }
    if (const Json::Value& warnings = root["warnings"]; warnings.isArray()) {
        // Sized up front so that positions are kept: in a fresh answer, ["a", 5, "b"] becomes "a",
        // "", "b". Links that aren't strings are skipped instead.
        answer.warnings->resize(warnings.size());
        Json::ArrayIndex i = 0;
        for (const Json::Value& warning : warnings) {
            if (warning.isString()) {
                (*answer.warnings)[i] = warning.asString();
            }
            ++i;
        }
    }
    if (const Json::Value& links = root["links"]; links.isObject()) {
        // An explicit iterator is used because name() gives the key, which a range-for over the
        // values wouldn't.
        for (auto it = links.begin(); it != links.end(); ++it) {
            if (it->isString()) {
                (*answer.links)[it.name()] = it->asString();
            }
        }
    }
    if (const Json::Value& detail = root["detail"]; detail.isObject()) {
        if (const Json::Value& code = detail["code"]; code.isString()) {
            answer.detail->code = code.asString();
        }
        if (const Json::Value& retry = detail["retry_after"]; retry.isInt64()) {
            answer.detail->retry_after = retry.asInt64();
        }
    }
}

void Read_Component(benchmark::State& state) {
    const std::string text = make_answer_text();
    state.counters["bytes"] = static_cast<double>(text.size());
    for (auto _ : state) {
        // A new answer for each iteration, so no values or allocated memory carry over from the
        // last one.
        Answer answer;
        auto errors = velmora::serialization::read_json_text(text, answer, "answer");
        benchmark::DoNotOptimize(errors);
        benchmark::DoNotOptimize(answer);
    }
}

void Read_Hand(benchmark::State& state) {
    const std::string text = make_answer_text();
    for (auto _ : state) {
        Answer answer;
        // The parsed tree is a temporary that dies at the end of this statement, so both building
        // and freeing it are timed.
        hand_extract(hand_parse(text), answer);
        benchmark::DoNotOptimize(answer);
    }
}

void ReadTree_Component(benchmark::State& state) {
    // Parsed once before the loop and only read afterwards, so the timings leave the parse out.
    const Json::Value root = hand_parse(make_answer_text());
    for (auto _ : state) {
        Answer answer;
        // Created anew for each read, so its setup counts as part of the framework's share.
        velmora::serialization::ReadContext context("answer");
        velmora::serialization::read_value(root, answer, context);
        benchmark::DoNotOptimize(answer);
    }
}

void ReadTree_Hand(benchmark::State& state) {
    const Json::Value root = hand_parse(make_answer_text());
    for (auto _ : state) {
        Answer answer;
        hand_extract(root, answer);
        benchmark::DoNotOptimize(answer);
    }
}

// The unit changes only how times are shown. A filter of Write_ or Read_ selects the full pairs
// without the Tree variants, whose names have Tree before the underscore.
BENCHMARK(Write_Component)->Unit(benchmark::kMicrosecond);
BENCHMARK(Write_Hand)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteTree_Component)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteTree_Hand)->Unit(benchmark::kMicrosecond);
BENCHMARK(Read_Component)->Unit(benchmark::kMicrosecond);
BENCHMARK(Read_Hand)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadTree_Component)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadTree_Hand)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
