// Runs the example embedding program against a local reporting service.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LocalStore.h"
#include "ProgramRun.h"

namespace {

using velmora::testing::LocalStore;
using velmora::testing::ProgramRun;

ProgramRun run_demo(const std::string& arguments) {
    return velmora::testing::run_program(VELMORA_REPORT_DEMO, arguments);
}

TEST(ReportDemo, PostsOneEventAndReportsTheAnswer) {
    LocalStore store;
    // The second argument takes the place of the build's own public key, so the sentry_key checked
    // below is a value chosen here.
    const ProgramRun run = run_demo(store.store_url("7654321") + " 00112233445566778899aabbccddeeff");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("outcome: the service accepted the event"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("] report-demo: something went wrong\n"), std::string::npos) << run.output;

    const auto event = velmora::testing::expect_one_event(store, "7654321", "report-demo: something went wrong", 3);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->request.header_values("X-Sentry-Auth"),
              std::vector<std::string>{"Sentry sentry_version=7, sentry_key=00112233445566778899aabbccddeeff, "
                                       "sentry_client=sentry-light-native/0.1"});
    // rfind with position 0 is a prefix test; what follows the parenthesis is left open.
    EXPECT_EQ(event->body["culprit"].asString().rfind("ReportDemo(", 0), 0u);
    // The demo logs this word in a breadcrumb and lists it in scrub_list, so it has to be gone
    // from the posted body.
    EXPECT_EQ(event->request.body.find("demo-password"), std::string::npos);
    EXPECT_NE(run.output.find("demo-password"), std::string::npos);  // the local log keeps it
}

TEST(ReportDemo, SaysWhenTheServiceRefuses) {
    LocalStore store;
    store.respond([](const httplib::Request&, httplib::Response& response) {
        response.status = 429;
        response.set_header("Retry-After", "30");
    });
    // No key is passed, so the demo falls back to the one in its build information.
    const ProgramRun run = run_demo(store.store_url());
    EXPECT_EQ(run.exit_code, 1) << run.output;
    // The 30 is the Retry-After value set above, which shows that the header was read.
    EXPECT_NE(run.output.find("] Rate limiting activated (429). Instructed to back off for 30 seconds.\n"),
              std::string::npos)
        << run.output;
    // Exit code 1 also stands for an event that was never sent; this text tells the two apart.
    EXPECT_NE(run.output.find("outcome: the service did not accept the event"), std::string::npos) << run.output;
}

// The demo checks its argument count first and returns 2 before it makes a queue or reporter, so
// no store is needed.
TEST(ReportDemo, UsageWithoutAddress) {
    const ProgramRun run = run_demo(velmora::testing::discard_errors);
    EXPECT_EQ(run.exit_code, 2);
}

}  // namespace
