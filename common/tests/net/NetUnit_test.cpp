// Requests, classification, the texts handed to libcurl, the five callbacks, and a queue whose
// table of libcurl entry points is unbound (as it always is in the Windows program).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "velmora/net/NetBindings.h"
#include "velmora/net/NetQueue.h"
#include "internal/NetQueuePrivate.h"
#include "velmora/net/NetRequest.h"

// <windows.h>, which libcurl's header brings in on Windows, defines DELETE as a macro.
#undef DELETE

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

// The scheme must be lowercase http or https, followed by at least one host character. The host
// then ends at the first slash or colon, so a port is dropped, and a leading "user@" is skipped.
// An address that breaks the rule yields an empty host, not an error.
TEST(NetRequestHost, TakenFromEveryUrlForm) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://example.org/api/1/store/", "example.org"},
        {"http://example.org/x", "example.org"},
        {"https://example.org", "example.org"},
        {"http://example.org:8080/path", "example.org"},
        {"https://127.0.0.1:443", "127.0.0.1"},
        {"https://user@example.org/path", "example.org"},
        {"http://user@example.org:81", "example.org"},
        {"example.org/path", ""},
        {"ftp://example.org/file", ""},
        {"HTTPS://example.org/", ""},
        {"Http://example.org/", ""},
        {"https://", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetRequest::create(c.url)->host, c.host) << c.url;
    }
}

// The name a server's certificate is judged for is the host libcurl connects to, which the
// request's `host` rule does not always give (a "?" or "#" before an "@").
TEST(NetUrlHost, AsLibcurlReadsIt) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://localhost:8443/x", "localhost"},
        {"https://user:secret@example.org/", "example.org"},
        {"https://[::1]:8443/", "::1"},
        {"https://evil.example?@good.example/", "evil.example"},
        {"https://evil.example#@good.example/", "evil.example"},
        {"https://", ""},
        {"not an address", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_host(platform_bindings(), c.url), c.host) << c.url;
    }
    EXPECT_EQ(url_host(platform_bindings(), nullptr), "");
    EXPECT_EQ(url_host(unbound_bindings(), "https://example.org/"), "");
}

// The host rule is the whole-string match of "https?://([^/:]+@)?([^/:]+).*" (ECMAScript),
// second group; here it is checked against std::regex itself on every short address over an
// alphabet of the characters that matter, behind each of a few scheme forms.
TEST(NetRequestHost, SameAsThePatternOnShortAddresses) {
    const std::regex pattern("https?://([^/:]+@)?([^/:]+).*", std::regex::ECMAScript);
    // An empty result can only mean "no match", because the second group needs at least one
    // character. The counting of hosts below relies on that.
    const auto by_pattern = [&](const std::string& url) {
        std::smatch match;
        return std::regex_match(url, match, pattern) ? match[2].str() : std::string();
    };
    const std::string alphabet("a@/:\n\r", 6);
    const char* const schemes[] = {"http://", "https://", "https:/", "HTTP://", "httpss://", "xhttp://", ""};
    int compared = 0;
    int with_host = 0;
    std::string tail;
    // Every tail of up to five characters: odometer over the alphabet.
    for (std::size_t length = 0; length <= 5; ++length) {
        // One index into the alphabet per character. With length 0 the vector is empty, the bare
        // scheme is compared once, and the carry loop ends the round at once.
        std::vector<std::size_t> digits(length, 0);
        for (;;) {
            tail.clear();
            for (const std::size_t digit : digits) {
                tail += alphabet[digit];
            }
            for (const char* scheme : schemes) {
                const std::string url = scheme + tail;
                const std::string expected = by_pattern(url);
                ASSERT_EQ(NetRequest::host_of(url), expected) << '"' << url << '"';
                ++compared;
                with_host += !expected.empty();
            }
            std::size_t position = 0;
            // Adds one at the lowest position and carries upwards. For length 2, {5,0} becomes
            // {0,1}; from {5,5} both positions wrap to 0 and position reaches 2, which shows that
            // every tail of this length has been used.
            while (position < length && ++digits[position] == alphabet.size()) {
                digits[position++] = 0;
            }
            if (position == length) {
                break;
            }
        }
    }
    // Longer addresses, drawn from a wider alphabet.
    std::mt19937 draw(20201221);
    // The explicit length keeps the embedded NUL, which would otherwise end the string early; it
    // must be adjusted whenever the literal changes. "@", "/" and ":" are listed twice so that
    // they are drawn more often than the letters.
    const std::string wide("ab.1@@//::\n\r\t \0%?#-", 20);
    for (int i = 0; i < 20000; ++i) {
        std::string url = i % 2 == 0 ? "https://" : "http://";
        // Lengths run from 0 to 23. Plain remainders of a generator with a constant seed give the
        // same addresses on each run and platform, so a mismatch can be reproduced; the standard
        // distributions don't promise that.
        const std::size_t length = draw() % 24;
        for (std::size_t k = 0; k < length; ++k) {
            url += wide[draw() % wide.size()];
        }
        const std::string expected = by_pattern(url);
        ASSERT_EQ(NetRequest::host_of(url), expected) << '"' << url << '"';
        ++compared;
        with_host += !expected.empty();
    }
    // Guards against two sides that agree only because neither finds a host. The tails number
    // 1+6+36+216+1296+7776 = 9331, times seven schemes is 65317, plus 20000 drawn addresses makes
    // 85317, so more than 8531 of them must have a host.
    EXPECT_GT(with_host, compared / 10);  // the tables do reach the matching branch
}

// An address of any length is read without running out of stack, and such a request ends
// like any other.
TEST(NetRequestHost, LongAddresses) {
    const std::string long_host = "http://user@" + std::string(100000, 'h') + "/path";
    EXPECT_EQ(NetRequest::host_of(long_host), std::string(100000, 'h'));
    const std::string long_path = "https://example.org:1/" + std::string(100000, 'p');
    EXPECT_EQ(NetRequest::host_of(long_path), "example.org");
    // The newline at the very end spoils the whole-string match, although the host was complete
    // long before it. The path has to be scanned to its end before a host may be returned.
    EXPECT_EQ(NetRequest::host_of("https://example.org/" + std::string(100000, 'p') + "\n"), "");

    // Submitted to the platform's queue (nothing listens on port 1 here).
    std::vector<std::shared_ptr<NetRequest>> requests;
    // Declared outside the block, like the requests, so that both outlive the queue and the
    // responses can be read after it has been destroyed.
    std::vector<std::future<void>> done;
    {
        NetQueue queue;
        for (const std::string& url : {long_host, "http://127.0.0.1:1/" + std::string(100000, 'p')}) {
            auto request = NetRequest::create(url);
            // The transfer limit of 20 seconds is well below the 60 seconds the test waits, so a
            // slow transfer should end by its own timeout before the wait gives up. Everything is
            // set before submit, because from then on the queue's worker may be using the request.
            request->timeout_ms = 20000;
            done.push_back(request->completion.get_future());
            requests.push_back(request);
            queue.submit(request);
        }
        for (auto& future : done) {
            ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        }
    }
    for (const auto& request : requests) {
        // Which failure occurs depends on the platform and its resolver, so only the general rule
        // is checked: a finished request has left NONE, and its error text is empty exactly when
        // it succeeded.
        EXPECT_NE(request->response.result, NetResult::NONE);
        EXPECT_EQ(request->response.result == NetResult::SUCCESS, request->response.error.empty());
    }
}

// The host is worked out once, in create(). Assigning a new url later leaves the old host in
// place, along with whatever is derived from it, such as the host-only log name and the cookie
// domain.
TEST(NetRequestHost, FixedAtCreation) {
    auto request = NetRequest::create("https://a.example/");
    request->url = "https://b.example/";
    EXPECT_EQ(request->host, "a.example");
}

TEST(NetRequest, StartsAtInitialValues) {
    auto request = NetRequest::create("https://example.org/x");
    EXPECT_EQ(request->url, "https://example.org/x");
    EXPECT_EQ(request->response.result, NetResult::NONE);
    // -100 is neither an HTTP status nor the 0 that a request carries after failing in the unbound
    // queue, so an untouched response can be told apart from a finished one.
    EXPECT_EQ(request->response.status, -100);
    EXPECT_TRUE(request->response.error.empty());
    EXPECT_TRUE(request->response.headers.empty());
    EXPECT_EQ(request->method, NetMethod::GET);
    EXPECT_EQ(request->abort_requested.load(), 0);
    EXPECT_EQ(request->timeout_ms, 0);
    EXPECT_EQ(request->resume_from, 0);
    EXPECT_FALSE(request->log_host_only);
    EXPECT_EQ(request->handler, nullptr);
    EXPECT_TRUE(request->user_agent.empty() && request->body.empty() && request->headers.empty() &&
                request->cookies.empty() && request->pinned_keys.empty());
    // The numeric values of these enumerators are pinned, so inserting or reordering entries ahead
    // of them breaks the test even if all code uses the names.
    EXPECT_EQ(static_cast<int>(NetMethod::DELETE), 3);
    EXPECT_EQ(static_cast<int>(NetResult::ABORTED), 4);
    EXPECT_EQ(static_cast<int>(NetFinalize::RETRY), 2);
}

TEST(NetRequest, LogNameAndContentType) {
    auto request = NetRequest::create("https://example.org/path?q=1");
    EXPECT_EQ(request->log_name(), "https://example.org/path?q=1");
    // With the flag set, the path and query, here "/path?q=1", no longer appear in the log name.
    request->log_host_only = true;
    EXPECT_EQ(request->log_name(), "example.org");

    // The second call has to replace the first value under the same key; the size check below
    // would notice a second entry.
    request->set_content_type("text/plain");
    request->set_content_type("application/json");
    ASSERT_EQ(request->headers.size(), 1u);
    EXPECT_EQ(request->headers.at("Content-Type"), "application/json");
}

// Records what the callbacks pass on. Its fields are plain, not atomic, which suffices because the
// tests using it call the callbacks directly on their own thread.
class CountingHandler : public NetHandler {
public:
    NetFinalize finalize(NetRequest&) override {
        ++finalized;
        return NetFinalize::FINALIZED;
    }
    std::int32_t write(NetRequest&, const char* data, std::size_t size) override {
        received.append(data, size);
        // Zero accepts the data and any other answer refuses it. The bytes are appended before the
        // decision, so received also contains a refused block.
        return reject ? 1 : 0;
    }
    void progress(NetRequest&, std::int64_t now, std::int64_t total) override {
        last_now = now;
        last_total = total;
    }
    int finalized = 0;
    bool reject = false;
    std::string received;
    std::int64_t last_now = -1;
    std::int64_t last_total = -1;
};

TEST(NetRequest, SetHandlerDropsThePreviousOne) {
    auto request = NetRequest::create("http://h/");
    auto first = std::make_shared<CountingHandler>();
    request->set_handler(first);
    // One reference is the local variable and the other is the request's. After the replacement
    // only the local one may remain, otherwise the request would keep an old handler alive.
    EXPECT_EQ(first.use_count(), 2);
    request->set_handler(std::make_shared<CountingHandler>());
    EXPECT_EQ(first.use_count(), 1);
}

TEST(NetClassification, Table) {
    struct Case {
        CURLcode code;
        long status;
        const char* error;
        NetResult result;
        NetOutcomeStatement statement;
    };
    // With CURLE_OK the status alone decides: below 400, including 0, is success, and from 400 on
    // it is FAILED with no statement. With any other code listed, a status of 200 doesn't rescue
    // the transfer. The two CURLE_COULDNT_CONNECT rows differ only in their text, so it is the
    // words "timed out" in the message that turn a failed connection into TIMED_OUT.
    const Case cases[] = {
        {CURLE_OK, 0, "", NetResult::SUCCESS, NetOutcomeStatement::NONE},
        {CURLE_OK, 200, "", NetResult::SUCCESS, NetOutcomeStatement::NONE},
        {CURLE_OK, 399, "", NetResult::SUCCESS, NetOutcomeStatement::NONE},
        {CURLE_OK, 400, "", NetResult::FAILED, NetOutcomeStatement::NONE},
        {CURLE_OK, 503, "", NetResult::FAILED, NetOutcomeStatement::NONE},
        {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", NetResult::TIMED_OUT, NetOutcomeStatement::TIMED_OUT},
        {CURLE_COULDNT_CONNECT, 0, "Failed to connect to h port 1: Connection timed out", NetResult::TIMED_OUT,
         NetOutcomeStatement::TIMED_OUT},
        {CURLE_COULDNT_CONNECT, 0, "Failed to connect to h port 1: Connection refused", NetResult::FAILED,
         NetOutcomeStatement::OTHER_ERROR},
        {CURLE_ABORTED_BY_CALLBACK, 200, "Callback aborted", NetResult::ABORTED, NetOutcomeStatement::ABORTED},
        {CURLE_WRITE_ERROR, 200, "Failure writing output", NetResult::FAILED, NetOutcomeStatement::HANDLER_WRITE},
        {CURLE_RECV_ERROR, 200, "Recv failure", NetResult::FAILED, NetOutcomeStatement::OTHER_ERROR},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host", NetResult::FAILED, NetOutcomeStatement::OTHER_ERROR},
    };
    for (const Case& c : cases) {
        const NetClassification got = classify_transfer(c.code, c.status, c.error);
        EXPECT_EQ(got.result, c.result) << c.code << " " << c.status;
        EXPECT_EQ(got.statement, c.statement) << c.code << " " << c.status;
    }
}

TEST(NetTransferTexts, PinningText) {
    EXPECT_EQ(pinning_text({"K1"}), "sha256//K1");
    // Each key gets its own "sha256//" prefix, and the semicolon stands only between keys, never
    // after the last.
    EXPECT_EQ(pinning_text({"K1", "K2"}), "sha256//K1;sha256//K2");
    EXPECT_EQ(pinning_text({}), "");
}

TEST(NetTransferTexts, CookieLines) {
    auto request = NetRequest::create("https://example.org/");
    EXPECT_TRUE(cookie_lines(*request).empty());
    request->cookies["N"] = "V";
    // This is the tab-separated Netscape cookie line that libcurl accepts: domain, subdomain flag,
    // path, secure flag, expiry, name, value. The domain is the request's host, and an expiry of 0
    // makes it a session cookie. The secure flag stays FALSE even for this https address.
    EXPECT_EQ(cookie_lines(*request), std::vector<std::string>{"example.org\tTRUE\t/\tFALSE\t0\tN\tV"});
    request->cookies["A"] = "B";
    // "A" was added after "N" but comes first: the lines follow the order of the names, not of
    // insertion.
    EXPECT_EQ(cookie_lines(*request), (std::vector<std::string>{"example.org\tTRUE\t/\tFALSE\t0\tA\tB",
                                                                "example.org\tTRUE\t/\tFALSE\t0\tN\tV"}));
}

TEST(NetTransferTexts, HeadersAndCookiesThatWouldBreakTheHeadAreRefused) {
    using Fill = void (*)(NetRequest&);
    struct Case {
        const char* label;
        Fill fill;
        const char* refusal;  // a part of the text; null: accepted
    };
    const Case cases[] = {
        {"every token character", [](NetRequest& r) { r.headers["!#$%&'*+-.^_`|~09AZaz"] = "1"; }, nullptr},
        {"tab, blanks and UTF-8 in a value", [](NetRequest& r) { r.headers["X-A"] = " a\tb \xc3\xa9 "; }, nullptr},
        {"entries that are not sent",
         [](NetRequest& r) {
             r.headers = {{"", "a\r\nb"}, {"X:Y", ""}};
         },
         nullptr},
        {"cookie with blanks and '='", [](NetRequest& r) { r.cookies["sid"] = "a b=c"; }, nullptr},
        {"CR LF in a value", [](NetRequest& r) { r.headers["X-Test"] = "a\r\n\r\nGET /smuggled HTTP/1.1"; },
         "the value of the request header \"X-Test\" holds CR, LF or NUL; nothing was sent"},
        {"LF alone", [](NetRequest& r) { r.headers["X-Test"] = "a\nb"; }, "header \"X-Test\" holds"},
        {"NUL", [](NetRequest& r) { r.headers["X-Test"] = std::string("a\0b", 3); }, "header \"X-Test\" holds"},
        {"CR LF in a name", [](NetRequest& r) { r.headers["X-A: 1\r\nX-B"] = "2"; },
         "the request header name \"X-A: 1\\r\\nX-B\" is not an HTTP token"},
        {"blank in a name", [](NetRequest& r) { r.headers["X A"] = "1"; }, "name \"X A\" is not"},
        {"byte above ASCII in a name", [](NetRequest& r) { r.headers["X\xc3\xa9"] = "1"; }, "name \"X\\xc3\\xa9\""},
        {"'(' in a name", [](NetRequest& r) { r.headers["X(1)"] = "1"; }, "is not an HTTP token"},
        {"user agent", [](NetRequest& r) { r.user_agent = "a\r\nX-Evil: 1"; }, "\"User-Agent\" holds CR, LF or NUL"},
        {"';' in a cookie value", [](NetRequest& r) { r.cookies["v"] = "1; admin=1"; },
         "the value of the cookie \"v\" holds ';', a tab, CR, LF or NUL; nothing was sent"},
        {"CR LF in a cookie value", [](NetRequest& r) { r.cookies["v"] = "1\r\nX: 2"; }, "cookie \"v\" holds"},
        {"tab in a cookie value", [](NetRequest& r) { r.cookies["v"] = "1\t2"; }, "cookie \"v\" holds"},
        {"'=' in a cookie name", [](NetRequest& r) { r.cookies["a=b"] = "1"; }, "the cookie name \"a=b\" is not"},
        {"empty cookie name", [](NetRequest& r) { r.cookies[""] = "1"; }, "the cookie name \"\" is not"},
    };
    for (const Case& c : cases) {
        auto request = NetRequest::create("http://example.org/");
        c.fill(*request);
        const std::string agent = request->user_agent.empty() ? "default/1" : request->user_agent;
        const std::string text = refusal_text(*request, agent);
        if (c.refusal == nullptr) {
            EXPECT_EQ(text, "") << c.label;
        } else {
            EXPECT_NE(text.find(c.refusal), std::string::npos) << c.label << ": " << text;
            EXPECT_EQ(text.rfind("NetQueue: ", 0), 0u) << c.label;
        }
    }
    // A long hostile name is shown shortened, so the text fits the error buffer.
    auto request = NetRequest::create("http://example.org/");
    request->headers[std::string(1000, '\n')] = "1";
    const std::string text = refusal_text(*request, "a");
    EXPECT_LT(text.size(), std::size_t{CURL_ERROR_SIZE}) << text;
    EXPECT_NE(text.find("\\n\\n...\" is not"), std::string::npos) << text;
}

// Calls the callbacks directly, without a transfer, passing the action as their user pointer. Each
// test gets a new request whose body is ten bytes long; the expected offsets below depend on that
// length.
class NetCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        action.request = NetRequest::create("http://example.org/");
        action.request->body = "0123456789";
    }
    NetAction action;
};

TEST_F(NetCallbacks, ReadStreamsTheBodyAndEnds) {
    char buffer[4];
    std::string sent;
    size_t n = 0;
    // With a four-byte buffer the calls return 4, 4, 2 and then 0. Zero is how libcurl learns that
    // the upload is complete, so it must come back on every further call at the end, and at once
    // for an empty body.
    while ((n = read_callback(buffer, 1, sizeof buffer, &action)) != 0) {
        sent.append(buffer, n);
    }
    EXPECT_EQ(sent, "0123456789");
    EXPECT_EQ(action.upload_offset, 10u);
    EXPECT_EQ(read_callback(buffer, 1, sizeof buffer, &action), 0u);

    action.request->body.clear();
    action.upload_offset = 0;
    EXPECT_EQ(read_callback(buffer, 1, sizeof buffer, &action), 0u);
}

TEST_F(NetCallbacks, SeekWithinTheBody) {
    struct Case {
        curl_off_t offset;
        int origin;
        std::uint32_t start;
        int answer;
        std::uint32_t after;
    };
    // The target is the offset added to the start, the current position or the body length, and
    // must lie between 0 and 10. From 3, SEEK_CUR with 2 gives 5 and with -4 gives -1, which is
    // refused; SEEK_END with 1 gives 11, also refused. INT64_MAX from 3 has to be refused without
    // the sum overflowing. Origin 3 is none of the known ones.
    const Case cases[] = {
        {0, SEEK_SET, 7, CURL_SEEKFUNC_OK, 0},
        {10, SEEK_SET, 0, CURL_SEEKFUNC_OK, 10},  // exactly the body length
        {11, SEEK_SET, 3, CURL_SEEKFUNC_FAIL, 3},
        {-1, SEEK_SET, 3, CURL_SEEKFUNC_FAIL, 3},
        {2, SEEK_CUR, 3, CURL_SEEKFUNC_OK, 5},
        {-4, SEEK_CUR, 3, CURL_SEEKFUNC_FAIL, 3},
        {-10, SEEK_END, 3, CURL_SEEKFUNC_OK, 0},
        {1, SEEK_END, 3, CURL_SEEKFUNC_FAIL, 3},
        {INT64_MAX, SEEK_CUR, 3, CURL_SEEKFUNC_FAIL, 3},
        {0, 3, 3, CURL_SEEKFUNC_FAIL, 3},
    };
    for (const Case& c : cases) {
        // A failed seek must leave the offset alone, so the refused rows start at 3 and expect 3
        // afterwards; a position reset to 0 would be noticed.
        action.upload_offset = c.start;
        EXPECT_EQ(seek_callback(&action, c.offset, c.origin), c.answer) << c.offset << " " << c.origin;
        EXPECT_EQ(action.upload_offset, c.after) << c.offset << " " << c.origin;
    }
}

TEST_F(NetCallbacks, HeaderLinesKeepBlankAndLineEnd) {
    struct Case {
        const char* line;
        const char* name;  // null: nothing stored
        const char* value;
    };
    const Case cases[] = {
        {"Retry-After: 60\r\n", "Retry-After", " 60\r\n"},
        {"content-type: text/plain\r\n", "content-type", " text/plain\r\n"},
        {"X-Odd: a: b\r\n", "X-Odd", " a: b\r\n"},
        {"HTTP/1.1 200 OK\r\n", nullptr, nullptr},
        {"\r\n", nullptr, nullptr},
        {"X-Tight:value\r\n", "X-Tight", "value\r\n"},
        {"Retry-After:\t120 \r\n", "Retry-After", "\t120 \r\n"},
        {": nameless\r\n", nullptr, nullptr},
        {"no colon at all\r\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        action.request->response.headers.clear();
        std::string line = c.line;
        EXPECT_EQ(header_callback(line.data(), 1, line.size(), &action), line.size());
        if (c.name == nullptr) {
            EXPECT_TRUE(action.request->response.headers.empty()) << c.line;
        } else {
            ASSERT_EQ(action.request->response.headers.count(c.name), 1u) << c.line;
            EXPECT_EQ(action.request->response.headers.at(c.name), c.value);
        }
    }
    char line[] = "A: b\r\n";
    EXPECT_EQ(header_callback(line, 1, 6, nullptr), 0u);
    EXPECT_EQ(header_callback(nullptr, 1, 6, &action), 0u);

    // A later line of the same name replaces the value.
    std::string again = "Retry-After: 5\r\n";
    header_callback(again.data(), 1, again.size(), &action);
    EXPECT_EQ(action.request->response.headers.at("Retry-After"), " 5\r\n");

    // The status line of a further answer (a redirect's target, the answer after a
    // "100 Continue") drops the headers of the one before.
    for (std::string status : {"HTTP/1.1 200 OK\r\n", "HTTP/2 429 \r\n", "http/1.0 302 Found\r\n"}) {
        std::string earlier = "Location: /next\r\n";
        header_callback(earlier.data(), 1, earlier.size(), &action);
        ASSERT_FALSE(action.request->response.headers.empty());
        EXPECT_EQ(header_callback(status.data(), 1, status.size(), &action), status.size());
        EXPECT_TRUE(action.request->response.headers.empty()) << status;
    }
}

TEST_F(NetCallbacks, WriteGoesToTheHandlerOrIsDropped) {
    char data[] = "abc";
    EXPECT_EQ(write_callback(data, 1, 3, &action), 3u);  // no handler: accepted and dropped
    EXPECT_EQ(write_callback(data, 1, 3, nullptr), 0u);

    auto handler = std::make_shared<CountingHandler>();
    action.request->set_handler(handler);
    EXPECT_EQ(write_callback(data, 1, 3, &action), 3u);
    EXPECT_EQ(handler->received, "abc");
    handler->reject = true;
    // Returning 0 for three bytes makes libcurl stop with CURLE_WRITE_ERROR, the code that the
    // classification table maps to HANDLER_WRITE.
    EXPECT_EQ(write_callback(data, 1, 3, &action), 0u);
}

TEST_F(NetCallbacks, ProgressSumsAndAbortStops) {
    auto handler = std::make_shared<CountingHandler>();
    action.request->set_handler(handler);
    // The arguments are download total, download so far, upload total and upload so far. The
    // handler sees both directions added up: 40+10 = 50 done of 100+10 = 110.
    EXPECT_EQ(xferinfo_callback(&action, 100, 40, 10, 10), 0);
    EXPECT_EQ(handler->last_now, 50);
    EXPECT_EQ(handler->last_total, 110);

    action.request->abort_requested.exchange(2);  // only 1 aborts
    EXPECT_EQ(xferinfo_callback(&action, 0, 0, 0, 0), 0);
    action.request->abort_requested.exchange(1);
    // Reset so that a report can be recognised: had the handler been called, last_now would be
    // 60+10 = 70. The nonzero answer makes libcurl end the transfer with
    // CURLE_ABORTED_BY_CALLBACK, which is classified as ABORTED.
    handler->last_now = -1;
    EXPECT_EQ(xferinfo_callback(&action, 100, 60, 10, 10), 1);
    EXPECT_EQ(handler->last_now, -1);  // not reported once aborted
}

// ---- A queue with the unbound table ---------------------------------------------------------

class RecordingHandler : public NetHandler {
public:
    NetFinalize finalize(NetRequest&) override {
        ++finalized;
        return NetFinalize::RETRY;
    }
    std::int32_t write(NetRequest&, const char*, std::size_t) override { return 0; }
    void progress(NetRequest&, std::int64_t, std::int64_t) override {}
    // Atomic because one handler is shared by several requests given to a queue with its own
    // worker thread, while the test thread reads the count.
    std::atomic<int> finalized{0};
};

TEST(NetQueueUnbound, EntryPointsAnswerAsIfNothingCouldBeCreated) {
    const NetBindings& curl = unbound_bindings();
    EXPECT_EQ(curl.multi_init(), nullptr);
    EXPECT_EQ(curl.multi_cleanup(nullptr), 1);
    EXPECT_EQ(curl.multi_add_handle(nullptr, nullptr), 1);
    EXPECT_EQ(curl.multi_remove_handle(nullptr, nullptr), 1);
    // The counters are preset to 7 so that the test can see them being overwritten. A caller must
    // not be left with a stale number: perform and info_read set 0, while wait and poll set -1.
    int count = 7;
    EXPECT_EQ(curl.multi_perform(nullptr, &count), 1);
    EXPECT_EQ(count, 0);
    count = 7;
    EXPECT_EQ(curl.multi_wait(nullptr, nullptr, 0, 1000, &count), 1);
    EXPECT_EQ(count, -1);
    count = 7;
    EXPECT_EQ(curl.multi_poll(nullptr, nullptr, 0, 1000, &count), 1);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(curl.multi_wakeup(nullptr), 1);
    count = 7;
    EXPECT_EQ(curl.multi_info_read(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(curl.easy_init(), nullptr);
    EXPECT_EQ(curl.easy_setopt(nullptr, CURLOPT_URL, "http://h/"), CURLE_FAILED_INIT);
    // The cast matters because libcurl's setopt takes variable arguments and reads a curl_off_t
    // for this option; a bare 1 would be passed as an int.
    EXPECT_EQ(curl.easy_setopt(nullptr, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(1)), CURLE_FAILED_INIT);
    long status = 0;
    EXPECT_EQ(curl.easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &status), CURLE_FAILED_INIT);
    curl.easy_cleanup(nullptr);
    EXPECT_EQ(curl.slist_append(nullptr, "A:b"), nullptr);
    curl.slist_free_all(nullptr);
}

TEST(NetQueueUnbound, EveryRequestEndsAtOnceAsFailed) {
    // Stops the test before anything is submitted if the table turns out to be bound, as the
    // requests below would otherwise go out to the network.
    ASSERT_FALSE(unbound_bindings().filled);
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::future<void>> done;
    auto handler = std::make_shared<RecordingHandler>();
    {
        NetQueueSettings settings;
        // Five requests against a limit of two, so the queue must keep moving on to waiting
        // requests when none of them can be started. POST and GET alternate, so both methods take
        // this path.
        settings.max_parallel = 2;
        settings.bindings = &unbound_bindings();
        NetQueue queue(settings);
        for (int i = 0; i < 5; ++i) {
            auto request = NetRequest::create("https://example.org/" + std::to_string(i));
            request->method = i % 2 == 0 ? NetMethod::POST : NetMethod::GET;
            request->set_handler(handler);
            done.push_back(request->completion.get_future());
            requests.push_back(request);
            queue.submit(request);
        }
        for (auto& future : done) {
            ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        }
        // The worker idles between submissions and picks up a late one at once.
        auto late = NetRequest::create("http://example.org/late");
        auto late_done = late->completion.get_future();
        queue.submit(late);
        ASSERT_EQ(late_done.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(late->response.result, NetResult::FAILED);
    }
    for (const auto& request : requests) {
        EXPECT_EQ(request->response.result, NetResult::FAILED);
        // 0 rather than the initial -100 shows that the response was filled in when the request
        // failed, not left as created.
        EXPECT_EQ(request->response.status, 0);
        EXPECT_FALSE(request->response.error.empty());
    }
    EXPECT_EQ(handler->finalized.load(), 0);  // no attempt ran, so no verdict is asked for
}

// There is nothing to compare here: the test passes when the queue can be built and destroyed
// without a single submission, and a destructor waiting for work that never came would hang it.
TEST(NetQueueUnbound, QueueWithoutSubmissionsStartsNoWorker) {
    NetQueueSettings settings;
    settings.bindings = &unbound_bindings();
    NetQueue queue(settings);
}

// The filled flag tells the two tables apart: it is false for unbound_bindings() and has to be
// true here.
TEST(NetQueueUnbound, PlatformTableIsFilled) { EXPECT_TRUE(platform_bindings().filled); }

}  // namespace
}  // namespace velmora::net
