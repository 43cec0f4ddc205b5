/*
 * Runs fetch_dns_records against a local HTTPS resolver with canned answers and checks which SPF
 * and DMARC texts it picks, how it words failures and what it sends. The answers go into a
 * temporary file that the server is given at start, and the server logs its requests to another
 * file that the tests read back. One server, one certificate set and one log serve the whole
 * suite, so tests that count requests compare with the count taken before their own call. The
 * client finds the test CA through an environment variable set for the suite's lifetime.
 */
#include "enrich/dns_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

#include "enrich/local_services.h"

namespace vk {
namespace {

using nlohmann::json;
using Opt = std::optional<std::string>;

// Canned resolver answers, keyed by query name.
const char* ANSWERS = R"({"resolve": {
  "quoted.example": ["\"\"v=spf1 ip4:192.0.2.0/24 -all\"\""],
  "_dmarc.quoted.example": ["\"v=DMARC1; p=reject\""],
  "split.example": ["\"v=spf1 include:a.example \" \"include:b.example -all\""],
  "first.example": ["google-site-verification=abc", "v=spf1 include:one.example -all", "v=spf1 -all"],
  "_dmarc.first.example": ["V=DMARC1; p=none", " v=DMARC1; p=none", "v=dmarc1; p=none", "v=DMARC1; p=quarantine"],
  "case.example": ["V=SPF1 -all", " v=spf1 -all", "\tv=spf1 -all"],
  "cname.example": {"body": {"Status": 0, "Answer": [
      {"name": "cname.example.", "type": 5, "data": "spf.alias.example."},
      {"name": "spf.alias.example.", "type": 16, "data": "\"v=spf1 mx -all\""}]}},
  "_dmarc.cname.example": {"body": {"Status": 0, "Answer": [
      {"name": "_dmarc.cname.example.", "type": 5, "data": "_dmarc.alias.example."},
      {"name": "_dmarc.alias.example.", "type": 16}, 
      {"name": "_dmarc.alias.example.", "type": 16, "data": "v=DMARC1; p=none"}]}},
  "down.example": {"status": 500},
  "_dmarc.down.example": {"status": 503},
  "odd.example": {"body": {"Answer": [{"data": "v=spf1 -all"}, {"data": 7}]}},
  "_dmarc.odd.example": {"body": {"Answer": {"data": "v=DMARC1; p=none"}}},
  "junk.example": {"raw": "<html>not json</html>"},
  "_dmarc.junk.example": {"body": ["v=DMARC1; p=none"]},
  "servfail.example": {"body": {"Status": 2}},
  "_dmarc.servfail.example": {"body": {"Status": 5, "Answer": [{"data": "v=DMARC1; p=none"}]}},
  "empty.example": {"body": {"Status": 0}},
  "_dmarc.empty.example": {"body": {"Status": 0, "Answer": []}},
  "a&type=A=b.example": ["v=spf1 -all"],
  "_dmarc.a&type=A=b.example": ["v=DMARC1; p=none"]
}})";

// Everything here is static because the suite's set-up and tear-down are static and the server is
// started once for all tests, not once per test.
class FetchDnsRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vk::testing::TempDir;
        pki_ = vk::testing::make_test_pki(dir_->path);
        // The temporary stream closes at the end of the statement, so the answers are fully on
        // disk before the server below is started with that path.
        std::ofstream((dir_->path / "answers.json").string()) << ANSWERS;
        log_ = (dir_->path / "requests.log").string();
        server_ = new vk::testing::FakeServices({"--cert", pki_.cert, "--key", pki_.key, "--answers",
                                            (dir_->path / "answers.json").string(), "--log", log_});
        // The test CA is trusted only through SSL_CERT_FILE, which the client must honour.
        setenv("SSL_CERT_FILE", pki_.ca.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        // The server goes first because its certificates, answers and log all lie in the directory
        // deleted next.
        delete server_;
        delete dir_;
    }

    // Every request the resolver received so far.
    static std::vector<json> received() {
        // The log is read from the start on each call, one JSON object per line. If it does not
        // exist yet the stream fails to open and the list is empty.
        std::vector<json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    static inline vk::testing::TempDir* dir_ = nullptr;
    static inline vk::testing::TestPki pki_;
    static inline std::string log_;
    static inline vk::testing::FakeServices* server_ = nullptr;
};

// The marker must match exactly, at the first character, once the outer quotes are gone. For
// _dmarc.first.example this skips a capital V, a leading space and a lower-case dmarc1 and takes
// the fourth value; for first.example the include:one record wins over the later bare -all.
TEST_F(FetchDnsRecords, PicksTheFirstRecordStartingWithItsMarker) {
    struct Case {
        std::string domain;
        Opt spf, dmarc;
    };
    const Case cases[] = {
        {"quoted.example", "v=spf1 ip4:192.0.2.0/24 -all", "v=DMARC1; p=reject"},
        // Several quoted strings: only the outer quotes go.
        {"split.example", "v=spf1 include:a.example \" \"include:b.example -all", {}},
        {"first.example", "v=spf1 include:one.example -all", "v=DMARC1; p=quarantine"},
        {"case.example", {}, {}},
        // Alias records come first; a missing "data" reads as empty text.
        {"cname.example", "v=spf1 mx -all", "v=DMARC1; p=none"},
        // Not found: no such name (Status 3), no "Answer", an empty one, or no TXT value of that kind.
        {"nothing.example", {}, {}},
        {"empty.example", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        const auto r = fetch_dns_records(c.domain, server_->host());
        // empty() tells whether a lookup was made, not whether it found something: it is false
        // here even for nothing.example, which has neither record.
        EXPECT_FALSE(r.empty());
        EXPECT_EQ(r.spf, c.spf);
        EXPECT_EQ(r.dmarc, c.dmarc);
        EXPECT_EQ(r.spf_failure, Opt{}) << "an answered query is no failure";
        EXPECT_EQ(r.dmarc_failure, Opt{});
    }
}

// Server errors, bodies that are not JSON, answers of another shape and resolver failure codes leave the key
// without a value, even after a match earlier in the list, and say why.
TEST_F(FetchDnsRecords, FailedQueriesStillGiveBothKeysAndSayWhy) {
    // Each name fails in its own way for SPF and DMARC. In odd.example the first entry is a good
    // SPF record, but the number 7 after it spoils the whole answer; _dmarc.servfail.example
    // carries a matching record that Status 5 overrules. An array as the body is valid JSON, so it
    // counts as a wrong shape and not as "not JSON".
    const struct {
        std::string domain, spf_failure, dmarc_failure;
    } cases[] = {
        {"down.example", "HTTP status 500", "HTTP status 503"},
        {"odd.example", "the answer has an unexpected shape", "the answer has an unexpected shape"},
        {"junk.example", "the answer is not JSON", "the answer has an unexpected shape"},
        {"servfail.example", "the resolver answered SERVFAIL", "the resolver answered REFUSED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        const auto r = fetch_dns_records(c.domain, server_->host());
        EXPECT_FALSE(r.empty());
        EXPECT_EQ(r.spf, Opt{});
        EXPECT_EQ(r.dmarc, Opt{});
        EXPECT_EQ(r.spf_failure, Opt{c.spf_failure});
        EXPECT_EQ(r.dmarc_failure, Opt{c.dmarc_failure});
    }
}

// With no server to talk to, both lookups must report a failure; otherwise an outage would look
// like a domain without SPF and DMARC.
TEST_F(FetchDnsRecords, ClosedPortIsAFailureNotAMissingRecord) {
    const auto r = fetch_dns_records(std::string("quoted.example"), "127.0.0.1:" + std::to_string(vk::testing::closed_port()));
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r.spf, Opt{});
    // Fatal if absent, since the next line dereferences the optional.
    ASSERT_TRUE(r.spf_failure);
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(r.spf_failure->find("onnect"), std::string::npos) << *r.spf_failure;
    ASSERT_TRUE(r.dmarc_failure);
}

// The name contains & and =, which would add a second type parameter to the URL if sent as they
// are. They must go out as %26 and %3D, and the server must still find its answers under the plain
// name.
TEST_F(FetchDnsRecords, SendsBareGetWithEncodedName) {
    const auto before = received().size();
    const auto r = fetch_dns_records(std::string("a&type=A=b.example"), server_->host());
    EXPECT_EQ(r.spf, Opt{"v=spf1 -all"});
    EXPECT_EQ(r.dmarc, Opt{"v=DMARC1; p=none"});

    const auto log = received();
    // One lookup makes two requests, SPF first and the _dmarc name second; the checks below rely
    // on that order.
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before]["path"], "/resolve?name=a%26type%3DA%3Db.example&type=TXT");
    EXPECT_EQ(log[before + 1]["path"], "/resolve?name=_dmarc.a%26type%3DA%3Db.example&type=TXT");
    for (std::size_t i = before; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["method"], "GET");
        // The whole header list is compared, so a User-Agent or Accept header added by the HTTP
        // client would fail the test.
        EXPECT_EQ(log[i]["headers"], json::parse(R"([["Host", ")" + server_->host() + R"("]])"));
    }
}

// An absent domain, an empty one and the text "all domains" are all taken as no domain. The result
// is then empty() without a failure reason, and the unchanged log count shows that nothing was
// sent.
TEST_F(FetchDnsRecords, NoDomainMeansNoLookup) {
    const auto before = received().size();
    for (const Opt& d : {Opt{}, Opt{""}, Opt{"all domains"}}) {
        const auto r = fetch_dns_records(d, server_->host());
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(r.spf, Opt{});
        EXPECT_EQ(r.dmarc, Opt{});
    }
    EXPECT_EQ(received().size(), before);
}

// A second server with the rogue certificate offers the same good answers, so only the certificate
// check can stop them from being used. It has a log of its own, which keeps the shared one
// unchanged and lets the last line check that the log was never created.
TEST_F(FetchDnsRecords, RefusesServerWithUntrustedCertificate) {
    const std::string rogue_log = (dir_->path / "rogue.log").string();
    vk::testing::FakeServices rogue({"--cert", pki_.rogue_cert, "--key", pki_.rogue_key, "--answers",
                                (dir_->path / "answers.json").string(), "--log", rogue_log});
    const auto r = fetch_dns_records(std::string("quoted.example"), rogue.host());
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r.spf, Opt{});
    EXPECT_EQ(r.dmarc, Opt{});
    EXPECT_TRUE(r.spf_failure);
    EXPECT_TRUE(r.dmarc_failure);
    EXPECT_FALSE(std::ifstream(rogue_log).good()) << "no request got through";
}

}  // namespace
}  // namespace vk
