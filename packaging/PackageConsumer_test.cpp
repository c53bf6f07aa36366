// Runs the embedding programs that were built against the installed packages alone (see
// package_test.sh consumers) against a local reporting service: the Linux program, the same code
// as a shared library loaded by a small program, and the Windows program under Wine. Each logs a
// plain and a protected line, writes a JSON component and sends one event; the protected line
// opens with the velmora-logdata of its own package.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LocalStore.h"
#include "ProgramRun.h"

namespace {

using velmora::testing::LocalStore;
using velmora::testing::ProgramRun;

const std::string work = VELMORA_PACKAGE_WORK;

struct Consumer {
    const char* name;
    std::string command;  // the program and what comes before the store address
    std::string logdata;  // the package's velmora-logdata, as a command
    std::string drive;    // what comes before a host path given to the program ("Z:" under Wine)
};

std::vector<Consumer> consumers() {
    const std::string linux_build = work + "/consumer-linux/build";
    const std::string wine = std::string(VELMORA_WINE_RUN) + " --prefix " + work + "/wineprefix ";
    return {
        {"linux program", linux_build + "/velmora-consumer", work + "/a/out/linux/velmora-logdata", ""},
        {"linux shared library", linux_build + "/velmora-consumer-loader " + linux_build + "/libvelmora-consumer.so",
         work + "/a/out/linux/velmora-logdata", ""},
        {"windows program under wine", wine + work + "/consumer-windows/build/velmora-consumer.exe",
         wine + work + "/a/out/windows/velmora-logdata.exe", "Z:"},
    };
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

TEST(PackageConsumer, LogsWritesAComponentAndSendsAnEventThroughTheInstalledLibraries) {
    for (const Consumer& consumer : consumers()) {
        SCOPED_TRACE(consumer.name);
        LocalStore store;
        const ProgramRun run = velmora::testing::run_program(
            consumer.command, store.store_url("7654321") + " 00112233445566778899aabbccddeeff");
        const std::string output = without_carriage_returns(run.output);
        EXPECT_EQ(run.exit_code, 0) << output;
        EXPECT_NE(output.find("] consumer: started, build 042\n"), std::string::npos) << output;
        EXPECT_NE(output.find("component: {\n\t\"name\" : \"velmora-consumer\",\n\t\"retries\" : 3\n}\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("outcome: the service accepted the event"), std::string::npos) << output;

        // The protected line: its header in the clear, its body a block only the recipient opens.
        EXPECT_EQ(output.find("the protected line"), std::string::npos) << output;
        const std::size_t data = output.find("] [DATA]");
        ASSERT_NE(data, std::string::npos) << output;
        const std::string log_file = work + "/consumer-" + std::to_string(data) + ".log";
        std::ofstream(log_file, std::ios::binary) << output;
        const ProgramRun opened = velmora::testing::run_program(
            consumer.logdata, "decrypt " + consumer.drive + work + "/cert/recipient.key " + consumer.drive + log_file);
        EXPECT_EQ(opened.exit_code, 0) << opened.output;
        EXPECT_NE(without_carriage_returns(opened.output).find("] consumer: the protected line, 42\n"),
                  std::string::npos)
            << opened.output;
        std::remove(log_file.c_str());

        const auto event =
            velmora::testing::expect_one_event(store, "7654321", "consumer: the embedded code reports an error", 1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->body["release"].asString(), "velmora-consumer@042");
    }
}

}  // namespace
