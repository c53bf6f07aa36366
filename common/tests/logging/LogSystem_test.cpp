/*
 * Checks how log_system hands texts to its sink: held texts are replayed in order, threads take
 * turns, a throwing sink costs only its own text, and nothing is written while alive is false. The
 * tests install a sink, log, then look at what arrived. log_system and alive are shared between
 * tests, so a changed value must be put back, and a sink that refers to a local must be replaced
 * before that local is gone.
 */
#include "velmora/logging/LogSystem.h"

#include <cstddef>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "velmora/logging/Log.h"

namespace velmora::logging {
namespace {

using testing::LogCapture;

// Skips the three characters that close the header, so "[Info: ...(12)] one" gives "one". The text
// must have a header.
std::string message_of(const std::string& text) { return text.substr(text.find(")] ") + 3); }

TEST(LogSystem, TextsWrittenBeforeTheSinkComeFirstAndInOrder) {
    log_system->set_sink(&startup_sink);
    VELMORA_LOG(Info) << "one";
    VELMORA_LOG(Warning) << "two";
    VELMORA_LOG_BREADCRUMB(Error, update, "default") << "three";

    std::vector<std::string> seen;
    // The three held texts are handed over during this call, so they precede "four".
    log_system->set_sink([&seen](std::string_view text) { seen.emplace_back(text); });
    VELMORA_LOG(Info) << "four";

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(message_of(seen[0]), "one");
    EXPECT_EQ(message_of(seen[1]), "two");
    EXPECT_EQ(message_of(seen[2]), "three");
    EXPECT_EQ(message_of(seen[3]), "four");
    log_system->set_sink([](std::string_view) {});
    // Replayed once: a later sink receives nothing old.
    LogCapture capture;
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogSystem, ManyThreadsWriteWholeLines) {
    // The sink appends character by character: lines would interleave if two ran at once.
    auto buffer = std::make_shared<std::string>();
    log_system->set_sink([buffer](std::string_view text) {
        for (const char c : text) {
            buffer->push_back(c);
        }
        buffer->push_back('\n');
    });
    constexpr int thread_count = 8;
    constexpr int lines_per_thread = 300;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < lines_per_thread; ++i) {
                    VELMORA_LOG(Info) << "thread " << t << " line " << i << " "
                                      << std::string(40, static_cast<char>('a' + t));
                }
            });
        }
        // The buffer has no lock of its own, so it may be read only after all writers have ended.
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    log_system->set_sink([](std::string_view) {});

    // One digit and the letters a to h fit eight threads; a larger thread_count needs a wider
    // pattern.
    const std::regex line_pattern(
        "\\[Info: [0-9 :.-]{27}: LogSystem_test\\([0-9]+\\)\\] thread ([0-9]) line ([0-9]+) "
        "([a-h]{40})");
    std::vector<int> next(thread_count, 0);
    std::size_t start = 0;
    int total = 0;
    while (start < buffer->size()) {
        const std::size_t end = buffer->find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = buffer->substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++) << "each thread's lines in its order";
        EXPECT_EQ(match[3].str(), std::string(40, static_cast<char>('a' + t)));
        ++total;
        start = end + 1;
    }
    // 8 * 300 = 2400. The order check alone would miss lines lost at a thread's end.
    EXPECT_EQ(total, thread_count * lines_per_thread);
}

TEST(LogSystem, FailingSinkLosesTheTextOnly) {
    int calls = 0;
    log_system->set_sink([&calls](std::string_view text) {
        ++calls;
        if (text.find("throw") != std::string_view::npos) {
            throw std::runtime_error("disk full");
        }
    });
    EXPECT_NO_THROW(VELMORA_LOG(Error) << "throw");
    VELMORA_LOG(Info) << "after";
    log_system->set_sink([](std::string_view) {});
    // A count of 2 shows that the sink stayed installed after it threw.
    EXPECT_EQ(calls, 2);
}

TEST(LogSystem, NothingIsWrittenOnceTornDown) {
    LogCapture capture;
    alive.store(false);
    VELMORA_LOG(Error) << "after exit";
    log_system->write("direct");
    // Must be restored, or later tests would log nothing.
    alive.store(true);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace velmora::logging
