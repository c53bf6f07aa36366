// Runs the embedding program that was built against the installed Linux package (see
// package_test.sh consumers) against a local reporting service.

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "LocalStore.h"
#include "ProgramRun.h"

namespace {

using velmora::testing::LocalStore;

velmora::testing::ProgramRun run_consumer(const std::string& arguments) {
    return velmora::testing::run_program(VELMORA_CONSUMER, arguments);
}

TEST(PackageConsumer, LogsAndSendsAnEventThroughTheInstalledLibraries) {
    LocalStore store;
    const velmora::testing::ProgramRun run =
        run_consumer(store.store_url("7654321") + " 00112233445566778899aabbccddeeff");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The match runs from the "]" that closes the log header to the line feed, so the build number
    // must be the last thing on the line.
    EXPECT_NE(run.output.find("] consumer: started, build 042\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("outcome: the service accepted the event"), std::string::npos) << run.output;

    // The program destroys its queue, which waits for the answer, before it exits, so the event
    // has arrived by now. The size is asserted because received[0] is read next.
    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/7654321/store/");
    Json::Value body;
    std::string errors;
    // newCharReader returns a raw pointer that the caller owns; the unique_ptr frees it even when
    // the assertion below leaves the test early.
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(
        reader->parse(received[0].body.data(), received[0].body.data() + received[0].body.size(), &body, &errors))
        << errors;
    EXPECT_EQ(body["message"].asString(), body["culprit"].asString() + " consumer: the embedded code reports an error");
    EXPECT_EQ(body["release"].asString(), "velmora-consumer@042");
    // One breadcrumb statement ran before the error statement, and the error must not count as a
    // breadcrumb of its own.
    EXPECT_EQ(body["breadcrumbs"]["values"].size(), 1u);
}

}  // namespace
