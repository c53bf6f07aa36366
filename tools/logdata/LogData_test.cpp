#include "LogData.h"

#include "logging/ProtectedData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace velmora::logdata {
namespace {

using velmora::testing::TempDir;

// One block of the reference vectors (written by libhydrogen) and its recipient's secret key.
constexpr const char* reference_secret = "e0f181823415bad8092bc144c6661fe7aba0313e9ff39264bbd3d3897fc371e7";
constexpr const char* reference_block =
    "[DATA]3091e5fbd2fe886ca04ed3470abb404bfc91529270d579875d4af1d1e048c3154884524857e6d426dbbb87e23ccd6a37f1699ccd"
    "4659a15f68226ec338f81ef1019b0b9f6baa79bad1";

struct Result {
    int code;
    std::string out;
    std::string err;
};

Result run_tool(const std::vector<std::string>& args, const std::string& input = {})
{
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int code = run(args, in, out, err);
    return {code, out.str(), err.str()};
}

// "[Info: ...: file(line)] " headers around bodies, as the log file writes them.
std::string header(int n)
{
    return "[Info: 2026-12-20 22:00:0" + std::to_string(n) + ".0000000: common/src/net/NetQueue(" +
           std::to_string(40 + n) + ")] ";
}

class LogDataTool : public TempDir {
protected:
    std::string make_key(const std::string& name, std::string& public_key)
    {
        const std::string path = utf8(name);
        const Result r = run_tool({"keygen", path});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.size(), 65u);
        public_key = r.out.substr(0, 64);
        return path;
    }
    std::vector<std::string> protect_lines(const std::string& public_key, const std::string& input)
    {
        const Result r = run_tool({"protect", public_key}, input);
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream s(r.out);
        for (std::string line; std::getline(s, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(LogDataTool, KeygenWritesAnOwnerOnlySecretAndNeverOverwrites)
{
    std::string public_key;
    const std::string path = make_key("recipient.key", public_key);
    const std::string secret = read_file(dir() / "recipient.key");
    ASSERT_EQ(secret.size(), 65u);
    EXPECT_EQ(secret.back(), '\n');
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(public_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(public_key.find(secret.substr(0, 64)), std::string::npos);
#ifndef _WIN32
    const auto perms = std::filesystem::status(dir() / "recipient.key").permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

    const Result again = run_tool({"keygen", path});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("refusing to overwrite"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(dir() / "recipient.key"), secret);
}

TEST_F(LogDataTool, DecryptRestoresALogByteForByte)
{
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    // Bodies and their line ends as protect reads them; the last line has no end.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"first body", "\r\n"}, {"", "\r\n"}, {"second: h\xc3\xa9llo", "\n"}, {"[DATA]x", "\r\n"}, {"last", ""}};
    std::string input;
    for (const auto& [body, end] : lines) {
        input += body + end;
    }
    const Result protected_run = run_tool({"protect", public_key}, input);
    ASSERT_EQ(protected_run.code, 0) << protected_run.err;

    // Each protected line behind a log header, as the log file has them, between clear lines.
    std::string log = header(1) + "plain line\r\n";
    std::string expected = log;
    std::size_t at = 0;
    for (const auto& [body, end] : lines) {
        const std::size_t block_size = 142 + 2 * body.size();
        const std::string block = protected_run.out.substr(at, block_size);
        EXPECT_EQ(block.substr(0, 70), protected_run.out.substr(0, 70)); // one key exchange per run
        EXPECT_EQ(protected_run.out.substr(at + block_size, end.size()), end);
        at += block_size + end.size();
        log += header(2) + block + end;
        expected += header(2) + body + end;
    }
    EXPECT_EQ(at, protected_run.out.size());
    write_file(dir() / "updateLog.txt", log);

    const Result from_file = run_tool({"decrypt", key, utf8("updateLog.txt")});
    EXPECT_EQ(from_file.code, 0) << from_file.err;
    EXPECT_EQ(from_file.out, expected);
    EXPECT_EQ(from_file.err, "");
    const Result from_stdin = run_tool({"decrypt", key}, log);
    EXPECT_EQ(from_stdin.code, 0);
    EXPECT_EQ(from_stdin.out, expected);
}

TEST_F(LogDataTool, BlocksThatDoNotOpenAreReportedAndKept)
{
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    const std::vector<std::string> blocks = protect_lines(public_key, "one\ntwo\nthree\nfour\n");
    ASSERT_EQ(blocks.size(), 4u);
    std::string altered = blocks[1];
    altered[100] = altered[100] == '0' ? '1' : '0';
    const std::string lines[] = {
        header(1) + blocks[0],                                          // opens
        header(2) + altered,                                            // fails authentication
        header(3) + blocks[2].substr(0, blocks[2].size() - 1),          // odd length
        header(4) + blocks[3].substr(0, 100) + "g" + blocks[3].substr(101), // not hexadecimal
        header(5) + "[DATA]",                                           // too short
        header(6) + "[DATA SAVE FAILED]",                               // not a block
    };
    std::string log;
    for (const std::string& line : lines) {
        log += line + "\r\n";
    }
    const Result r = run_tool({"decrypt", key}, log);
    EXPECT_EQ(r.code, 1);
    std::string expected = header(1) + "one\r\n";
    for (std::size_t i = 1; i < std::size(lines); ++i) {
        expected += lines[i] + "\r\n";
    }
    EXPECT_EQ(r.out, expected);
    for (const char* reported : {"line 2: ", "line 3: ", "line 4: ", "line 5: "}) {
        EXPECT_NE(r.err.find(reported), std::string::npos) << reported << " in\n" << r.err;
    }
    EXPECT_EQ(r.err.find("line 1:"), std::string::npos);
    EXPECT_EQ(r.err.find("line 6:"), std::string::npos);
}

TEST_F(LogDataTool, OpensBlocksWrittenByTheReferenceLibrary)
{
    write_file(dir() / "reference.key", std::string(reference_secret) + "\r\n");
    const Result r = run_tool({"decrypt", utf8("reference.key")}, header(1) + reference_block + "\r\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, header(1) + "hello\r\n");

    // Another recipient's key opens nothing.
    std::string public_key;
    const std::string other = make_key("other.key", public_key);
    const Result wrong = run_tool({"decrypt", other}, header(1) + reference_block + "\r\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.out, header(1) + reference_block + "\r\n");
}

TEST_F(LogDataTool, UsageAndKeyErrors)
{
    const std::string secret_like = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
    write_file(dir() / "short.key", secret_like + "\n");
    write_file(dir() / "good.key", std::string(reference_secret) + "\n");
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"keygen"}, 2},
        {{"protect"}, 2},
        {{"protect", "abcd"}, 2},
        {{"protect", std::string(63, 'a') + "g"}, 2},
        {{"protect", std::string(64, '0')}, 1}, // a low-order point: no key exchange
        {{"decrypt"}, 2},
        {{"decrypt", utf8("missing.key")}, 2},
        {{"decrypt", utf8("short.key")}, 2},
        {{"decrypt", utf8("good.key"), utf8("missing.log")}, 2},
        {{"decrypt", utf8("good.key"), utf8("a.log"), "extra"}, 2},
        {{"keygen", utf8("no-such-folder/x.key")}, 2},
    };
    for (const Case& c : cases) {
        const Result r = run_tool(c.args, "line\n");
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " ... " + r.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find(secret_like), std::string::npos);
        EXPECT_EQ(r.err.find(reference_secret), std::string::npos);
    }
    EXPECT_EQ(run_tool({"--help"}).code, 0);
}

} // namespace
} // namespace velmora::logdata
