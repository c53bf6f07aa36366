#include "velmora/sentry/SentryAPI.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "velmora/net/NetQueue.h"
#include "velmora/serialization/Writer.h"

namespace velmora::sentry {
namespace {

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaves type at its initial "default". The fixed timestamp keeps the clock out of tests that do
// not look at it.
Breadcrumb crumb(std::string message, std::string level = "info", std::int64_t timestamp = 1700000000) {
    Breadcrumb breadcrumb;
    breadcrumb.message = std::move(message);
    breadcrumb.level = std::move(level);
    breadcrumb.timestamp = timestamp;
    breadcrumb.category = "update";
    return breadcrumb;
}

// Refers into the event, or to a shared empty vector when no breadcrumb was ever stored, so the
// event must stay alive while the result is used.
const std::vector<Breadcrumb>& history_of(const SentryEvent& event) {
    static const std::vector<Breadcrumb> none;
    const auto found = event.breadcrumbs->find("values");
    return found == event.breadcrumbs->end() ? none : found->second;
}

TEST(SentryClientHistory, KeepsTheLatestThreeHundredInOrder) {
    SentryClient client({});
    for (int i = 1; i <= 301; ++i) {
        client.add_breadcrumb(crumb("crumb " + std::to_string(i)));
    }
    const SentryEvent event = client.event_snapshot();
    const std::vector<Breadcrumb>& history = history_of(event);
    ASSERT_EQ(history.size(), 300u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        // One of 301 was dropped, the oldest: index 0 holds "crumb 2" and index 299 holds "crumb
        // 301".
        ASSERT_EQ(*history[i].message, "crumb " + std::to_string(i + 2));
    }
    EXPECT_EQ(event.breadcrumbs->size(), 1u);  // "values" only
}

TEST(SentryClientHistory, RollsOverOldestFirstWhateverTheReadsInBetween) {
    // The totals lie on and around the capacity of 300 and its double, where a history that wraps
    // around would go wrong. The read intervals add no reads, reads at uneven places, and reads
    // exactly when the history is full.
    for (const int total : {1, 299, 300, 301, 599, 600, 601, 1000}) {
        for (const int read_every : {0, 97, 300}) {
            SentryClient client({});
            for (int i = 1; i <= total; ++i) {
                client.add_breadcrumb(crumb(std::to_string(i)));
                // The zero test comes first because i % 0 is undefined.
                if (read_every != 0 && i % read_every == 0) {
                    // Composing an event reads the history halfway through. The breadcrumbs added
                    // afterwards must still land in the right order.
                    client.compose_event("[Error: F(1)] between");
                }
            }
            const SentryEvent event = client.event_snapshot();
            const std::vector<Breadcrumb>& history = history_of(event);
            const int kept = std::min(total, 300);
            ASSERT_EQ(history.size(), static_cast<std::size_t>(kept)) << total << "/" << read_every;
            for (int i = 0; i < kept; ++i) {
                // With 601 added, 300 are kept, numbered 302 to 601. With 299 added nothing is
                // lost and the first is 1.
                ASSERT_EQ(*history[i].message, std::to_string(total - kept + 1 + i)) << total << "/" << read_every;
            }
        }
    }
}

TEST(SentryClientHistory, StoresTheScrubbedMessageAndKeepsTheOtherFields) {
    SentryClient client({.scrub_list = {"hunter2", "C:\\Users\\ada"}});
    client.add_breadcrumb(crumb("[Warning: F(1)] password hunter2 in C:\\Users\\ada\\x", "warning", 42));
    const SentryEvent event = client.event_snapshot();
    ASSERT_EQ(history_of(event).size(), 1u);
    const Breadcrumb& stored = history_of(event).front();
    // Each match becomes three dots whatever its length, and the text around it stays, such as the
    // rest of the path.
    EXPECT_EQ(*stored.message, "[Warning: F(1)] password ... in ...\\x");
    EXPECT_EQ(*stored.level, "warning");
    EXPECT_EQ(*stored.timestamp, 42);
    EXPECT_EQ(*stored.category, "update");
    EXPECT_EQ(*stored.type, "default");
}

TEST(SentryClientScrub, UsesTheCurrentList) {
    SentryClient client({.scrub_list = {"a"}});
    EXPECT_EQ(client.scrub("banana"), "b...n...n...");
    client.set_scrub_list({"an", ""});
    // The new list replaces the old one: both "an" are cut, and the last "a", which the first list
    // would have cut, stays. The empty entry matches nothing.
    EXPECT_EQ(client.scrub("banana"), "b......a");
}

TEST(SentryClientHistory, LevelsAreThoseTheServiceKnows) {
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"debug", "debug"},     {"info", "info"},      {"warning", "warning"}, {"error", "error"}, {"fatal", "fatal"},
        {"exception", "error"}, {"Exception", "info"}, {"critical", "info"},   {"", "info"},
    };
    SentryClient client({});
    for (const auto& c : cases) {
        client.add_breadcrumb(crumb(c.given, c.given));
    }
    const SentryEvent event = client.event_snapshot();
    ASSERT_EQ(history_of(event).size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(*history_of(event)[i].level, cases[i].stored) << '"' << cases[i].given << '"';
    }
}

TEST(SentryClientEvent, EmptyTemplateHasNoExtraNoBreadcrumbsNoReleaseAndEmptyTags) {
    SentryClient client({});
    const std::int64_t before = seconds_now();
    const std::string document = client.compose_event("no header at all");
    const std::int64_t after = seconds_now();
    const SentryEvent event = client.event_snapshot();
    EXPECT_GE(*event.timestamp, before);
    EXPECT_LE(*event.timestamp, after);
    EXPECT_EQ(document,
              "{\n"
              "\t\"culprit\" : \"\",\n"
              "\t\"event_id\" : \"" +
                  *event.event_id +
                  "\",\n"
                  "\t\"message\" : \"no header at all\",\n"
                  "\t\"platform\" : \"native\",\n"
                  "\t\"tags\" : [],\n"
                  "\t\"timestamp\" : " +
                  std::to_string(*event.timestamp) +
                  "\n"
                  "}");
}

TEST(SentryClientEvent, DocumentCarriesSetupHistoryCulpritAndScrubbedMessage) {
    SentryClient client({
        .scrub_list = {"hunter2"},
        .release = "1.0.0-001",
        .platform = "native",
        .tags = {{"os", "linux"}, {"arch", "x86"}},
        .extra = {{"build", "001"}},
    });
    client.add_breadcrumb(crumb("[Info: 2026-12-20 22:00:00.0000000: Updater(7)] user hunter2", "info", 1700000001));
    // The header gives the culprit, "SentryAPI_test(99)", and is then dropped from the message
    // except for that part. Breadcrumbs differ: they keep their whole header, as checked at the
    // end.
    const std::string text = "[Error: 2026-12-20 22:00:01.0000000: SentryAPI_test(99)] login with hunter2 failed";
    const std::int64_t before = seconds_now();
    const std::string document = client.compose_event(text);
    const std::int64_t after = seconds_now();

    // The document is the template as written (the writer's layout is pinned by the documents'
    // own tests); what the template holds after the report is checked here.
    const SentryEvent event = client.event_snapshot();
    EXPECT_EQ(document, serialization::to_json_text(event));
    ASSERT_EQ(event.event_id->size(), 32u);
    // The id is a UUID written without dashes, so index 12 is its version digit, and 4 means a
    // random one.
    EXPECT_EQ((*event.event_id)[12], '4');
    EXPECT_GE(*event.timestamp, before);
    EXPECT_LE(*event.timestamp, after);
    EXPECT_EQ(*event.culprit, "SentryAPI_test(99)");
    EXPECT_EQ(event.message->value_or("<absent>"), "SentryAPI_test(99) login with ... failed");
    EXPECT_EQ(*event.release, "1.0.0-001");
    EXPECT_EQ(*event.platform, "native");
    EXPECT_EQ(*event.tags, (std::vector<std::vector<std::string>>{{"os", "linux"}, {"arch", "x86"}}));
    EXPECT_EQ(*event.extra, (std::map<std::string, std::string>{{"build", "001"}}));
    ASSERT_EQ(history_of(event).size(), 1u);
    EXPECT_EQ(*history_of(event)[0].message, "[Info: 2026-12-20 22:00:00.0000000: Updater(7)] user ...");
    EXPECT_EQ(*history_of(event)[0].timestamp, 1700000001);
}

TEST(SentryClientEvent, EveryEventStartsFresh) {
    SentryClient client({});
    client.compose_event("[Error: F(1)] first");
    const std::string first_id = *client.event_snapshot().event_id;
    // Has no header on purpose: the culprit "F(1)" of the first event must be cleared and not
    // carried over.
    client.compose_event("second, without a header");
    const SentryEvent event = client.event_snapshot();
    EXPECT_NE(*event.event_id, first_id);
    EXPECT_EQ(*event.culprit, "");
    EXPECT_EQ(event.message->value_or("<absent>"), "second, without a header");
}

TEST(SentryClientReport, DisabledOrPausedSendsNothingAndLeavesTheTemplate) {
    // A queue without a store address: whether report gets as far as the template is what counts.
    const struct {
        const char* name;
        bool enabled;
        std::int64_t pause_from_now_ms;
        bool sends;
    } cases[] = {
        {"disabled", false, -1000, false},
        {"paused", true, 3'600'000, false},
        {"enabled and open", true, -1000, true},
    };
    for (const auto& c : cases) {
        // Made before the client, which takes its address, and held in an optional so that it can
        // be ended before the client is.
        std::optional<net::NetQueue> queue(std::in_place);
        SentryClient client({.enabled = c.enabled, .queue = &*queue});
        client.add_breadcrumb(crumb("before"));
        client.rate_limited_until = now_ms() + c.pause_from_now_ms;
        client.report("[Error: F(1)] x");
        const SentryEvent event = client.event_snapshot();
        // The id and the message are unset until an event is composed, so together they tell
        // whether report reached the template.
        EXPECT_EQ(event.event_id->empty(), !c.sends) << c.name;
        EXPECT_EQ(event.message->has_value(), c.sends) << c.name;
        // The breadcrumb is kept in all three cases, since neither the flag nor the pause applies
        // to add_breadcrumb.
        EXPECT_EQ(history_of(event).size(), 1u) << c.name;
        queue.reset();  // its requests point at the client's pause: finish them first
    }
}

TEST(SentryClientConcurrency, BreadcrumbsAndEventsFromManyThreads) {
    SentryClient client({.scrub_list = {"secret"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number is copied because the loop goes on changing it. The client is shared by
        // reference, which holds because every thread is joined before it goes away.
        threads.emplace_back([&client, t] {
            for (int i = 0; i < 200; ++i) {
                client.add_breadcrumb(crumb("secret " + std::to_string(t) + "/" + std::to_string(i)));
                if (i % 20 == 0) {
                    const std::string document = client.compose_event("[Error: F(1)] secret");
                    // A failed ASSERT returns from this lambda only, so it ends one thread's work
                    // and not the test.
                    ASSERT_EQ(document.find("secret"), std::string::npos);
                }
                if (i % 50 == 0) {
                    // Every list set here still contains "secret", so no document may show the
                    // word, whichever thread changed the list last.
                    client.set_scrub_list({"secret", std::to_string(i)});
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The threads add 800 breadcrumbs between them, so the history must be exactly full, with none
    // lost or counted twice.
    EXPECT_EQ(history_of(client.event_snapshot()).size(), 300u);
}

}  // namespace
}  // namespace velmora::sentry
