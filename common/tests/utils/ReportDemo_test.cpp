// Runs the example embedding program against a local reporting service.

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "LocalStore.h"

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#else
#include <sys/wait.h>
#endif

namespace {

using velmora::testing::LocalStore;

struct DemoRun {
    int exit_code = -1;
    std::string output;
};

// Where the program's error output goes when a test does not want it.
#if defined(_WIN32)
constexpr const char* no_errors = "2>NUL";
#else
constexpr const char* no_errors = "2>/dev/null";
#endif

// Runs the program through the shell with `arguments` and collects what it prints.
DemoRun run_demo(const std::string& arguments) {
    DemoRun run;
#if defined(_WIN32)
    // The program is built beside this test. cmd.exe /c drops the outer pair of quotes.
    std::wstring own(MAX_PATH, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    const std::filesystem::path program = std::filesystem::path(own).parent_path() / VELMORA_REPORT_DEMO;
    const std::wstring command = L"\"\"" + program.wstring() + L"\" " + std::filesystem::path(arguments).wstring() + L"\"";
    FILE* pipe = _wpopen(command.c_str(), L"rb");
#else
    const std::string command = std::string(VELMORA_REPORT_DEMO) + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
#endif
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, got);
    }
#if defined(_WIN32)
    run.exit_code = _pclose(pipe);
    // A console program's text output ends its lines with CR LF there.
    for (std::size_t at = run.output.find("\r\n"); at != std::string::npos; at = run.output.find("\r\n", at)) {
        run.output.erase(at, 1);
    }
#else
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return run;
}

TEST(ReportDemo, PostsOneEventAndReportsTheAnswer) {
    LocalStore store;
    const DemoRun run = run_demo(store.store_url("7654321") + " 00112233445566778899aabbccddeeff");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("outcome: the service accepted the event"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("] report-demo: something went wrong\n"), std::string::npos) << run.output;

    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/7654321/store/");
    EXPECT_EQ(received[0].header_values("X-Sentry-Auth"),
              std::vector<std::string>{"Sentry sentry_version=7, sentry_key=00112233445566778899aabbccddeeff, "
                                       "sentry_client=sentry-light-native/0.1"});
    Json::Value body;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(received[0].body.data(), received[0].body.data() + received[0].body.size(), &body,
                              &errors))
        << errors;
    EXPECT_EQ(body["culprit"].asString().rfind("ReportDemo(", 0), 0u);
    EXPECT_EQ(body["message"].asString(), body["culprit"].asString() + " report-demo: something went wrong");
    EXPECT_EQ(body["breadcrumbs"]["values"].size(), 3u);
    EXPECT_EQ(received[0].body.find("demo-password"), std::string::npos);
    EXPECT_NE(run.output.find("demo-password"), std::string::npos);  // the local log keeps it
}

TEST(ReportDemo, SaysWhenTheServiceRefuses) {
    LocalStore store;
    store.respond([](const httplib::Request&, httplib::Response& response) {
        response.status = 429;
        response.set_header("Retry-After", "30");
    });
    const DemoRun run = run_demo(store.store_url());
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("] Rate limiting activated (429). Instructed to back off for 30 seconds.\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("outcome: the service did not accept the event"), std::string::npos) << run.output;
}

TEST(ReportDemo, UsageWithoutAddress) {
    const DemoRun run = run_demo(no_errors);
    EXPECT_EQ(run.exit_code, 2);
}

}  // namespace
