// The queue's judgement of https servers' certificates against local servers, by the name
// "localhost" (Wine's SSL policy matches DNS names only, not addresses).
//
// A self-signed server, one whose certificate comes from an unknown root, one whose certificate
// is for another name, and a trusted server that redirects to that one are all refused before
// anything of the request reaches the refused server; a server whose certificate chains to the
// test root is accepted. With no bundle set (the default) the system judges: on Windows the
// test root goes into the machine's store of trusted roots for the run and out again (in a
// program of its own: a process's chain engine reads that store once, when it first judges a
// chain). Linux offers no store a test may change, so there the cases that need the test root
// trusted give it as the queue's bundle. With a bundle the TLS layer judges against it, on both
// platforms.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestServers.h"
#include "velmora/net/NetQueue.h"
#include "velmora/net/NetRequest.h"
#include "support/TempDir.h"

// <windows.h> and <arpa/nameser_compat.h>, which cpp-httplib pulls in, define DELETE.
#undef DELETE

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;

class NetTrustTest : public velmora::testing::TempDir {};

// A server with the number of requests its handlers took (counted before the answer is sent,
// so the count is complete when the client has its answer).
struct Site {
    explicit Site(const std::filesystem::path& folder, const std::string& dns_name = {},
                  testing::Issuer issuer = testing::Issuer::TEST_ROOT)
        : https(folder, dns_name, issuer) {
        https.server().Post("/", [this](const httplib::Request&, httplib::Response& res) {
            ++taken;
            res.set_content("accepted", "text/plain");
        });
    }
    HttpsServer https;
    std::atomic<int> taken{0};
};

struct Served {
    Site* site;
    int requests;  // taken during the case
};

struct Case {
    const char* what;
    std::string url;
    bool with_bundle;  // the test root as the queue's ca_bundle (else none)
    NetResult result;
    std::vector<Served> served;
    std::string error;  // a part of response.error; empty: none expected
};

NetRequest& run(NetQueue& queue, const std::shared_ptr<NetRequest>& request) {
    std::future<void> done = request->completion.get_future();
    queue.submit(request);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return *request;
}

TEST_F(NetTrustTest, ServersAreJudgedBeforeTheRequestIsSent) {
    std::filesystem::create_directories(dir() / "impostor");
    std::filesystem::create_directories(dir() / "trusted");
    std::filesystem::create_directories(dir() / "stray");
    Site self_signed(dir());
    Site stray(dir() / "stray", "localhost", testing::Issuer::UNKNOWN_ROOT);
    Site impostor(dir() / "impostor", "impostor.example");
    Site trusted(dir() / "trusted", "localhost");
    trusted.https.server().Post("/hop", [&](const httplib::Request&, httplib::Response& res) {
        ++trusted.taken;
        res.status = 302;
        res.set_header("Location", impostor.https.url_at("localhost", "/"));
    });
    for (Site* site : {&self_signed, &stray, &impostor, &trusted}) {
        site->https.start();
    }
    const std::string& root = trusted.https.ca_file;
    const auto at = [](Site& site, const char* path) { return site.https.url_at("localhost", path); };

#if defined(_WIN32)
    std::optional<testing::MachineTrustedRoot> machine_root;
    machine_root.emplace(root);
    const char* untrusted_root = "CERT_E_UNTRUSTEDROOT";
    const char* unknown_issuer = "CERT_E_CHAINING";
    const char* wrong_name = "CERT_E_CN_NO_MATCH";
    const bool needs_bundle = false;  // the machine trusts the test root
#else
    const char* untrusted_root = "self-signed certificate";
    const char* unknown_issuer = "unable to get local issuer certificate";
    const char* wrong_name = "no alternative certificate subject name matches target host name 'localhost'";
    const bool needs_bundle = true;  // the system does not know the test root
#endif

    const std::vector<Case> cases = {
        {"self-signed", at(self_signed, "/"), false, NetResult::FAILED, {{&self_signed, 0}}, untrusted_root},
        // Wine's SSL policy passes a chain that ends at an unknown issuer; the chain engine does not.
        {"issued by an unknown root", at(stray, "/"), false, NetResult::FAILED, {{&stray, 0}}, unknown_issuer},
        {"for another name", at(impostor, "/"), needs_bundle, NetResult::FAILED, {{&impostor, 0}}, wrong_name},
        {"redirected to another name",
         at(trusted, "/hop"),
         needs_bundle,
         NetResult::FAILED,
         {{&trusted, 1}, {&impostor, 0}},
         wrong_name},
        {"chained to the root", at(trusted, "/"), needs_bundle, NetResult::SUCCESS, {{&trusted, 1}}, ""},
        {"bundle: for another name", at(impostor, "/"), true, NetResult::FAILED, {{&impostor, 0}}, ""},
        {"bundle: chained to the root", at(trusted, "/"), true, NetResult::SUCCESS, {{&trusted, 1}}, ""},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetQueueSettings settings;
        settings.ca_bundle = c.with_bundle ? root : "";
        NetQueue queue(settings);
        std::vector<int> before;
        for (const Served& served : c.served) {
            before.push_back(served.site->taken.load());
        }
        auto request = NetRequest::create(c.url);
        request->method = NetMethod::POST;
        request->body = "secret=1";
        NetRequest& answered = run(queue, request);
        EXPECT_EQ(answered.response.result, c.result) << answered.response.error;
        if (c.result == NetResult::SUCCESS) {
            EXPECT_EQ(answered.response.status, 200);
        } else {
            EXPECT_FALSE(answered.response.error.empty());
        }
        EXPECT_NE(answered.response.error.find(c.error), std::string::npos) << answered.response.error;
        for (std::size_t i = 0; i < c.served.size(); ++i) {
            EXPECT_EQ(c.served[i].site->taken.load() - before[i], c.served[i].requests) << i;
        }
    }

#if defined(_WIN32)
    machine_root.reset();
    EXPECT_FALSE(testing::MachineTrustedRoot::any_present());
#endif
}

}  // namespace
}  // namespace velmora::net
