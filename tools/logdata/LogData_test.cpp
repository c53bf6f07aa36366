/*
 * Drives run() inside the test process, with string streams in place of the standard streams and
 * real key and log files in a temporary folder. Key pairs and blocks come from the tool itself:
 * keygen prints the public key, protect turns lines into blocks for it, and decrypt must give the
 * lines back, so keygen has to come first in such a test. Because those keys are new on each run,
 * block texts are checked by length, by shared prefix and by opening them again, not against fixed
 * strings. One fixed block from libhydrogen checks the format independently of this writer. Two
 * failing stream buffers stand in for a full disk and for an input that breaks off.
 */
#include "LogData.h"

#include "velmora/protected_data/ProtectedData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <streambuf>

namespace velmora::logdata {
namespace {

using velmora::testing::TempDir;

// One block of the reference vectors (written by libhydrogen) and its recipient's secret key.
constexpr const char* reference_secret = "e0f801907a0ef53f3954c64dd10213ae2efe0cfc9d873ff554fc92b3868f1087";
// The length follows from the format: 6 characters of marker, 64 digits of key-exchange packet, 72
// digits of secret box overhead and 2 digits for each body byte. For the 5 bytes of "hello" that
// is 6 + 64 + 72 + 10 = 152.
constexpr const char* reference_block =
    "[DATA]3091e5fbd2fe886ca04ed3470abb404bfc91529270d579875d4af1d1e048c3154884524857e6d426dbbb87e23ccd6a37f1699ccd"
    "4659a15f68226ec338f81ef1019b0b9f6baa79bad1";

// What one run leaves behind: the exit code and the exact bytes of both output streams, so that
// tests can compare line ends too.
struct Result {
    int code;
    std::string out;
    std::string err;
};

// String streams do no line end translation, so a CR LF in input or output is compared as the two
// bytes it is. Without input, the run sees a standard input that ends at once.
Result run_tool(const std::vector<std::string>& args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int code = run(args, in, out, err);
    return {code, out.str(), err.str()};
}

// Standard output on a full disk: every write fails.
class FullDisk : public std::streambuf {
protected:
    // The buffer has no put area, so even a single character comes here. The returned eof makes
    // the stream set badbit, which is how the writer learns of the failure.
    int_type overflow(int_type) override { return traits_type::eof(); }
    // Zero characters taken is fewer than were offered, so a block write sets badbit as well. Both
    // overrides are needed, since the inherited xsputn and a single put take different ways into
    // the buffer.
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// As run_tool, but nothing written can be kept, so out in the result is a fixed empty string and
// tests look at the exit code and the messages.
Result run_tool_on_full_disk(const std::vector<std::string>& args, const std::string& input = {}) {
    std::istringstream in(input);
    FullDisk full;
    std::ostream out(&full);
    std::ostringstream err;
    const int code = run(args, in, out, err);
    return {code, "", err.str()};
}

// An input stream whose source fails after some bytes, as a folder or a device fault does.
class FailingSource : public std::streambuf {
public:
    // The read area points straight into text_, so text_ must stay unchanged for as long as the
    // stream is used. Its bytes are delivered first; underflow is called once they are used up.
    explicit FailingSource(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    // The input functions of std::istream catch this exception and set badbit. Returning eof
    // instead would set eofbit, and the source would look like one that simply ended.
    int_type underflow() override { throw std::ios_base::failure("read error"); }

private:
    std::string text_;
};

// "[Info: ...: file(line)] " headers around bodies, as the log file writes them.
std::string header(int n) {
    // A single digit n keeps the seconds at two digits: header(2) gives 22:00:02 and NetQueue(42).
    // The text holds no "[DATA]", so putting it in front of a block adds no marker.
    return "[Info: 2026-12-20 22:00:0" + std::to_string(n) + ".0000000: common/src/net/NetQueue(" +
           std::to_string(40 + n) + ")] ";
}

class LogDataTool : public TempDir {
protected:
    // Returns the path of the secret key file and hands the public key back through public_key.
    // The 65 characters are 64 digits and the LF, which substr cuts off. The checks are EXPECT,
    // not ASSERT, because ASSERT macros need a function that returns void.
    std::string make_key(const std::string& name, std::string& public_key) {
        const std::string path = utf8(name);
        const Result r = run_tool({"keygen", path});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.size(), 65u);
        public_key = r.out.substr(0, 64);
        return path;
    }
    // One call is one run of protect, so the blocks it returns share one key exchange; tests rely
    // on that when they expect a block to be recognised as altered. getline splits at LF alone, so
    // input with CR LF would leave a CR at the end of each block.
    std::vector<std::string> protect_lines(const std::string& public_key, const std::string& input) {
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

TEST_F(LogDataTool, KeygenWritesAnOwnerOnlySecretAndNeverOverwrites) {
    std::string public_key;
    const std::string path = make_key("recipient.key", public_key);
    const std::string secret = read_file(dir() / "recipient.key");
    ASSERT_EQ(secret.size(), 65u);
    EXPECT_EQ(secret.back(), '\n');
    // The first character that is no lowercase hexadecimal digit stands at offset 64, which is the
    // LF, so exactly 64 digits come before it.
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(public_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The secret key must not show up in what keygen prints.
    EXPECT_EQ(public_key.find(secret.substr(0, 64)), std::string::npos);
#ifndef _WIN32
    const auto perms = std::filesystem::status(dir() / "recipient.key").permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

    // The second run meets the existing file. It must fail and also leave the content as it was,
    // since losing a secret key makes the blocks written for it unreadable.
    const Result again = run_tool({"keygen", path});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("refusing to overwrite"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(dir() / "recipient.key"), secret);
}

TEST_F(LogDataTool, DecryptRestoresALogByteForByte) {
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    // Bodies and their line ends as protect reads them; the last line has no end.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"first body", "\r\n"}, {"", "\r\n"}, {"second: h\xc3\xa9llo", "\n"}, {"[DATA]x", "\r\n"}, {"last", ""}};
    // The bodies cover an empty one, one with a two-byte UTF-8 character and one that contains the
    // marker itself. The last shows that clear text taken from a block is not searched for blocks
    // again.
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
        // Sizes count bytes, not characters: the empty body gives 142, and the third body, 14
        // bytes with its two-byte letter, gives 142 + 28 = 170. Walking the output by these sizes
        // also proves where each line end sits.
        const std::size_t block_size = 142 + 2 * body.size();
        const std::string block = protected_run.out.substr(at, block_size);
        EXPECT_EQ(block.substr(0, 70), protected_run.out.substr(0, 70));  // one key exchange per run
        EXPECT_EQ(protected_run.out.substr(at + block_size, end.size()), end);
        at += block_size + end.size();
        log += header(2) + block + end;
        expected += header(2) + body + end;
    }
    // Nothing may follow the last block, in particular no line end that the input did not have.
    // The five lines add up to 164 + 144 + 171 + 158 + 150 = 787 characters.
    EXPECT_EQ(at, protected_run.out.size());
    write_file(dir() / "updateLog.txt", log);

    const Result from_file = run_tool({"decrypt", key, utf8("updateLog.txt")});
    EXPECT_EQ(from_file.code, 0) << from_file.err;
    EXPECT_EQ(from_file.out, expected);
    EXPECT_EQ(from_file.err, "");
    // The same log through standard input, which decrypt reads when no log file is named.
    const Result from_stdin = run_tool({"decrypt", key}, log);
    EXPECT_EQ(from_stdin.code, 0);
    EXPECT_EQ(from_stdin.out, expected);
}

// Only a well-formed block that does not open is reported, saying it was altered where the tool
// can tell; "[DATA]" that begins no block is plain text.
TEST_F(LogDataTool, BlocksThatDoNotOpenAreReportedAndKept) {
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    const std::vector<std::string> blocks = protect_lines(public_key, "one\ntwo\nthree\nfour\n");
    ASSERT_EQ(blocks.size(), 4u);
    std::string other_public_key;
    make_key("other.key", other_public_key);
    const std::vector<std::string> foreign = protect_lines(other_public_key, "someone else's\n");
    ASSERT_EQ(foreign.size(), 1u);

    // Offset 100 lies behind the packet (offsets 6 to 69), so the block still names the same key
    // exchange as its neighbours. The replacement is another hexadecimal digit, so the block stays
    // well-formed and fails on opening rather than passing as plain text.
    std::string altered = blocks[1];
    altered[100] = altered[100] == '0' ? '1' : '0';
    // A packet no writer makes (not below 2^255 - 19), with the rest of a genuine block.
    const std::string bad_packet = "[DATA]" + std::string(64, 'f') + blocks[2].substr(70);
    const std::string plain = "see [DATA] here";
    struct Case {
        std::string line;
        std::string out;  // empty: the line comes out as it went in
        const char* reported;
    };
    // The order matters: the first line opens a block of the run, so its packet is known when the
    // altered and shortened ones fail. Cutting two digits from the third leaves 144, still even
    // and above the minimum of 136. Cutting one from the fourth leaves 143, an odd number, and the
    // "g" leaves 94, too few, so these two are plain text. In the last line a real block follows
    // broken starts of the marker and must still be found.
    const Case cases[] = {
        {header(1) + blocks[0], header(1) + "one", nullptr},
        {header(2) + altered, "", "the [DATA] block was altered: another block of its run opened with this key"},
        {header(3) + blocks[2].substr(0, blocks[2].size() - 2), "",
         "the [DATA] block was altered: another block of its run opened with this key"},  // cut short
        {header(4) + bad_packet, "",
         "the [DATA] block was altered: its key-exchange packet is not a canonical key (a value of 2^255 - 19 or "
         "more)"},
        {header(5) + foreign[0], "", "the [DATA] block cannot be opened with this key"},
        // Plain text: no block begins at these markers.
        {header(6) + blocks[3].substr(0, blocks[3].size() - 1), "", nullptr},               // odd length
        {header(7) + blocks[3].substr(0, 100) + "g" + blocks[3].substr(101), "", nullptr},  // too few digits
        {header(8) + "[DATA]", "", nullptr},
        {header(9) + "[DATA SAVE FAILED]", "", nullptr},
        {"[Info: x(1)] " + plain, "", nullptr},
        {plain + " [DATA][DATA]0123 [DAT[DATA" + blocks[3], plain + " [DATA][DATA]0123 [DAT[DATAfour", nullptr},
    };
    std::string log;
    std::string expected;
    std::string expected_report;
    // Each case is one line, so its report carries line number i + 1. With one block on the line,
    // the message gives no block number.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        log += cases[i].line + "\r\n";
        expected += (cases[i].out.empty() ? cases[i].line : cases[i].out) + "\r\n";
        if (cases[i].reported != nullptr) {
            expected_report +=
                "velmora-logdata: line " + std::to_string(i + 1) + ": " + cases[i].reported + "; left as it is\n";
        }
    }
    const Result r = run_tool({"decrypt", key}, log);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, expected);
    // Comparing the whole text also proves that the plain text lines caused no message.
    EXPECT_EQ(r.err, expected_report);

    // Plain text alone, "[DATA]" in it included, passes with exit 0 and no report.
    const Result only_plain = run_tool({"decrypt", key}, "[Info: x(1)] " + plain + "\r\n[DATA]\n");
    EXPECT_EQ(only_plain.code, 0) << only_plain.err;
    EXPECT_EQ(only_plain.out, "[Info: x(1)] " + plain + "\r\n[DATA]\n");
    EXPECT_EQ(only_plain.err, "");
}

// The longest block a writer makes opens; a longer line cannot be protected, and a longer run of
// digits after a marker is reported and copied unopened, the blocks after it still opening.
TEST_F(LogDataTool, TheLongestBlockOpensAndLongerOnesAreLeftAlone) {
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    const std::string longest_body(logging::max_protected_body_bytes, 'x');
    const Result longest = run_tool({"protect", public_key}, "one\n" + longest_body + "\n");
    ASSERT_EQ(longest.code, 0) << longest.err;
    const std::size_t first_end = longest.out.find('\n');
    const std::string one = longest.out.substr(0, first_end);
    // Takes what lies between the first LF and the final one. The block for "one" is 148
    // characters, so the output has 148 + 1 + 2097294 + 1 = 2097444, and 2097444 - 148 - 2 =
    // 2097294 remain.
    const std::string block = longest.out.substr(first_end + 1, longest.out.size() - first_end - 2);
    EXPECT_EQ(block.size(), logging::max_block_characters);
    EXPECT_EQ(block.size(), 2097294u);

    // One byte over the limit, 1048577 in all. The lines before and after it are still read, and
    // the run ends with 1 instead of stopping.
    const Result too_long = run_tool({"protect", public_key}, "one\n" + longest_body + "y\r\nthree");
    EXPECT_EQ(too_long.code, 1);
    EXPECT_EQ(too_long.err,
              "velmora-logdata: line 2: longer than the 1048576 bytes a [DATA] block holds; written as [DATA SAVE "
              "FAILED]\n");
    std::istringstream protected_lines(too_long.out);
    std::string line;
    std::getline(protected_lines, line);
    EXPECT_EQ(line.size(), 142u + 2 * 3);
    std::getline(protected_lines, line);
    // The replacement text keeps the CR LF of its line; getline removes the LF and leaves the CR.
    EXPECT_EQ(line, "[DATA SAVE FAILED]\r");

    // The run is exactly two digits too long: 148 characters of a genuine block plus 2097294 - 148
    // + 2 = 2097148 times "a" make 2097296. The count stays even, so length alone rules it out.
    // The "[" of the block that follows ends the run, and that block must open although it is on
    // the same line.
    const std::string run_of_digits = "[DATA]" + one.substr(6) + std::string(block.size() - one.size() + 2, 'a');
    const std::string log = header(1) + block + "\n" + header(2) + run_of_digits + one + "\n";
    const Result r = run_tool({"decrypt", key}, log);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, header(1) + longest_body + "\n" + header(2) + run_of_digits + "one\n");
    EXPECT_EQ(r.err,
              "velmora-logdata: line 2: a [DATA] block longer than any writer makes (more than 2097294 "
              "characters); not opened, left as it is\n");
}

// Every block is opened whatever ends the lines, several on one line included, and messages
// count lines the same way.
TEST_F(LogDataTool, EveryBlockOpensWhateverTheLineEnds) {
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    const std::vector<std::string> b = protect_lines(public_key, "one\ntwo\nthree\n");
    ASSERT_EQ(b.size(), 3u);
    std::string broken = b[1];
    broken[100] = broken[100] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string log;
        std::string expected;
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        {"lone CR", header(1) + b[0] + "\r" + header(2) + b[1] + "\r", header(1) + "one\r" + header(2) + "two\r", {}},
        {"mixed ends",
         header(1) + b[0] + "\r\n" + header(2) + b[1] + "\r" + "plain\n" + header(3) + b[2],
         header(1) + "one\r\n" + header(2) + "two\r" + "plain\n" + header(3) + "three",
         {}},
        {"two lone CRs, then CR LF", b[0] + "\r\r" + b[1] + "\r\n", "one\r\rtwo\r\n", {}},
        {"blocks on one line",
         header(1) + b[0] + header(2) + b[1] + b[2] + "\r\n",
         header(1) + "one" + header(2) + "two" + "three\r\n",
         {}},
        {"block followed by text", header(1) + b[0] + "] tail\r\n", header(1) + "one] tail\r\n", {}},
        {"a bad block among good ones",
         b[0] + broken + b[2] + "\r" + "x\r" + b[0] + broken + "\n",
         "one" + broken + "three\r" + "x\r" + "one" + broken + "\n",
         {"line 1, block 2: ", "line 3, block 2: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run_tool({"decrypt", key}, c.log);
        EXPECT_EQ(r.out, c.expected);
        // One block that fails is enough for exit code 1, even when the others on its line open.
        EXPECT_EQ(r.code, c.reported.empty() ? 0 : 1) << r.err;
        std::size_t reports = 0;
        // Counts the reports by the word "line ", which a report holds once. A message text that
        // used the word a second time would upset this count.
        for (std::size_t at = r.err.find("line "); at != std::string::npos; at = r.err.find("line ", at + 1)) {
            ++reports;
        }
        EXPECT_EQ(reports, c.reported.size()) << r.err;
        for (const std::string& reported : c.reported) {
            EXPECT_NE(r.err.find(reported), std::string::npos) << reported << " in\n" << r.err;
        }
    }
}

TEST_F(LogDataTool, ReadAndWriteErrorsExitWithTwo) {
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    const std::vector<std::string> blocks = protect_lines(public_key, "one\n");
    // A folder with the name of a log.
    std::filesystem::create_directory(dir() / "folder.log");

    const Result folder = run_tool({"decrypt", key, utf8("folder.log")});
    EXPECT_EQ(folder.code, 2);
    EXPECT_NE(folder.err.find("is a folder"), std::string::npos) << folder.err;

    // A source that fails rather than ends.
    FailingSource source(blocks[0] + "\n");
    std::istream in(&source);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run({"decrypt", key}, in, out, err), 2);
    EXPECT_NE(err.str().find("cannot read standard input"), std::string::npos) << err.str();

    // The same input serves every command; protect takes the block as an ordinary line of text.
    // The first list names its type because the loop's range is deduced from it; bare braces alone
    // could not be deduced.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decrypt", key}, {"protect", public_key}, {"public-key", key}}) {
        const Result full = run_tool_on_full_disk(args, blocks[0] + "\n");
        EXPECT_EQ(full.code, 2) << args[0];
        EXPECT_NE(full.err.find("cannot write standard output"), std::string::npos) << full.err;
    }
    const Result keygen = run_tool_on_full_disk({"keygen", utf8("unseen.key")});
    EXPECT_EQ(keygen.code, 2);
    EXPECT_NE(keygen.err.find("no key pair was made"), std::string::npos) << keygen.err;
    // The message alone would not prove that the secret key file was removed again, so the folder
    // is checked too.
    EXPECT_FALSE(std::filesystem::exists(dir() / "unseen.key"));
}

TEST_F(LogDataTool, PublicKeyOfASecretFile) {
    std::string public_key;
    const std::string key = make_key("recipient.key", public_key);
    const Result r = run_tool({"public-key", key});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, public_key + "\n");
    // A key file as keygen made it causes no warning about who can read it.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_tool({"public-key", utf8("missing.key")}).code, 2);
    EXPECT_EQ(run_tool({"public-key"}).code, 2);
#ifndef _WIN32
    // Readable by others: a warning, and the key still works.
    std::filesystem::permissions(dir() / "recipient.key",
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    // keygen gave the file mode 0600; adding read for group (0040) and others (0004) makes the
    // 0644 in the message. The warning goes to standard error, so standard output still holds the
    // key and nothing else.
    const Result exposed = run_tool({"public-key", key});
    EXPECT_EQ(exposed.code, 0);
    EXPECT_EQ(exposed.out, public_key + "\n");
    EXPECT_NE(
        exposed.err.find("warning: the secret key file " + key + " can be read by its group and others (mode 0644)"),
        std::string::npos)
        << exposed.err;
#endif
}

TEST_F(LogDataTool, OpensBlocksWrittenByTheReferenceLibrary) {
    // The file ends in CR LF, not the LF that keygen writes, and must be accepted all the same.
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

// protect refuses the keys the configure step refuses, with its reasons.
TEST_F(LogDataTool, ProtectRefusesTheKeysTheBuildRefuses) {
    struct Case {
        std::string key;
        const char* reason;
    };
    // Keys are little-endian: the first byte, ed, is 256 - 19, and the last byte, 7f, leaves the
    // top bit clear, which makes the second key 2^255 - 19 exactly. Changing the last byte of a
    // valid key from 07 to 87 sets that top bit. The uppercase key is refused for its value, not
    // its letters, and the last three fail on length or on a character that is no digit.
    const Case cases[] = {
        {std::string(64, 'f'), "not a canonical key (a value of 2^255 - 19 or more)"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "not a canonical key (a value of 2^255 - 19 or more)"},  // p itself
        {"9f113a2ef574f27e0b1d6fb9ecfe85360c235f649f8f7faf790d96b32119fc87",
         "not a canonical key (a value of 2^255 - 19 or more)"},  // the top bit set
        {std::string(64, '0'), "a point of low order, whose key exchange always fails"},
        {"E0EB7A7C3B41B8AE1656E3FAF19FC46ADA098DEB9C32B1FD866205165F49B800",
         "a point of low order, whose key exchange always fails"},
        {"2a4ef29f59fe2664835b2e8d42ba05bd6ddccfa28650dda3cb29fb04d0101722",
         "not a point of the curve (no secret key belongs to it)"},  // on the twist
        {"00", "not 64 hexadecimal digits"},
        {std::string(63, 'a') + "g", "not 64 hexadecimal digits"},
        {std::string(65, '0'), "not 64 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Result r = run_tool({"protect", c.key}, "secret body\n");
        EXPECT_EQ(r.code, 2);
        // The key is checked before anything is written, so a refused key leaves standard output
        // empty.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("velmora-logdata: PUBLIC_KEY_HEX must be a public key as printed by "
                                     "velmora-logdata keygen; it is ") +
                             c.reason + "\n");
    }
    // The development key (the build's default) is accepted, in either case.
    EXPECT_EQ(run_tool({"protect", "9F113A2EF574F27E0B1D6FB9ECFE85360C235F649F8F7FAF790D96B32119FC07"}, "x\n").code, 0);
}

TEST_F(LogDataTool, UsageAndKeyErrors) {
    // 63 digits, one short of a secret key: long enough to be recognised if an error message were
    // to repeat the content of the file.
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
        {{"protect", std::string(64, '0')}, 2},  // a low-order point, refused as the configure step refuses it
        {{"decrypt"}, 2},
        {{"decrypt", utf8("missing.key")}, 2},
        {{"decrypt", utf8("short.key")}, 2},
        {{"decrypt", utf8("good.key"), utf8("missing.log")}, 2},
        {{"decrypt", utf8("good.key"), utf8("a.log"), "extra"}, 2},
        {{"keygen", utf8("no-such-folder/x.key")}, 2},
    };
    for (const Case& c : cases) {
        const Result r = run_tool(c.args, "line\n");
        // The trace is set after the run so that it can include the error text. The case without
        // arguments has no args[0], hence the test for empty.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " ... " + r.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.out, "");
        // An error about a key file must not quote it, whether the key in it is malformed or good.
        EXPECT_EQ(r.err.find(secret_like), std::string::npos);
        EXPECT_EQ(r.err.find(reference_secret), std::string::npos);
    }
    // Asking for help is no usage error, so it ends with 0.
    EXPECT_EQ(run_tool({"--help"}).code, 0);
}

}  // namespace
}  // namespace velmora::logdata
