// The IMAP source through the real binary, against a Dovecot the test starts: the page, the default output place,
// the password's two sources, and failures as one line with status 1 and no page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dovecot_server.h"
#include "enrich/local_services.h"
#include "mail_builder.h"
#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::run_binary;
using testing::RunResult;
using testing::TempDir;

const fs::path SAMPLE_EML = fs::path(VK_SOURCE_DIR) / "samples" / "mail.example.net-2024-01-05.eml";

// The suite shares one server, started once because a start is costly compared with a test. The
// tests only read from its mailbox, which holds the single sample message, so UID 1 is the one
// they can expect.
class ImapCli : public ::testing::Test {
protected:
    static inline DovecotServer* server = nullptr;
    static void SetUpTestSuite() {
        // A server that could not start leaves its reason in why_not instead of failing here; mail
        // is delivered only when that text is empty.
        server = new DovecotServer;
        if (server->why_not.empty()) server->deliver("1.eml", testing::slurp(SAMPLE_EML));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no test talks to a server that is
        // not there.
        if (!server->why_not.empty()) GTEST_SKIP() << server->why_not;
    }
    static std::vector<std::string> env(bool with_password = true) {
        // The order matters: the password entry must stay last for back() below, and the failure
        // test addresses it as index 1. With false the variable is still passed, but empty, which
        // the binary is expected to treat as no password.
        std::vector<std::string> e{"SSL_CERT_FILE=" + server->cert().string(), "VELMORAKIST_IMAP_PASSWORD="};
        if (with_password) e.back() += DovecotServer::PASSWORD;
        return e;
    }
    static void expect_no_password(const RunResult& r) {
        EXPECT_EQ(std::string::npos, r.out.find(DovecotServer::PASSWORD));
        EXPECT_EQ(std::string::npos, r.err.find(DovecotServer::PASSWORD));
    }
};

TEST_F(ImapCli, MailboxGivesThePageAndTheDefaultOutputIsTheCurrentFolder) {
    TempDir tmp;
    RunResult r = run_binary({"--imap", server->url(), "--no-geo", "--no-rdns", "--no-dns"}, tmp.path, env());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    expect_no_password(r);
    EXPECT_NE(std::string::npos, r.out.find("  Mailbox: " + server->url() + "\n")) << r.out;
    // UID 1 is the one delivered message. The two numbers in the attachment name are Unix times
    // for the first and last second of 2024-01-04 UTC.
    EXPECT_NE(std::string::npos,
              r.out.find("  \u2192 UID 1 \u2014 Report Domain: example.com Submitter: mail.example.net Report-ID: "
                         "<example.net-20240104-7731>\n     UID 1 \u203a mail.example.net!example.com!1704326400!"
                         "1704412799.xml.gz: 2 record(s)\n"))
        << r.out;
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(tmp.path)) pages.push_back(e.path());
    // This count must come before the password file and b.html are written to the same folder, or
    // they would be counted as pages.
    ASSERT_EQ(1u, pages.size());
    EXPECT_TRUE(pages[0].filename().string().starts_with("dmarc_report_"));
    const std::string html = testing::slurp(pages[0]);
    EXPECT_NE(std::string::npos, html.find("203.0.113.25"));
    EXPECT_EQ(std::string::npos, html.find(DovecotServer::PASSWORD));

    // The password from a file, over STARTTLS.
    std::ofstream(tmp.path / "pw") << DovecotServer::PASSWORD << "\n";
    // The environment password is empty here, so a successful login proves that the file was read
    // and that its trailing newline did not become part of the password.
    r = run_binary({"--imap", server->url(false), "--imap-password-file", (tmp.path / "pw").string(), "--no-geo",
                    "--no-rdns", "--no-dns", "--output", (tmp.path / "b.html").string()},
                   tmp.path, env(false));
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(fs::exists(tmp.path / "b.html"));
}

TEST_F(ImapCli, FailuresAreOneLineWithStatusOneAndNoPage) {
    TempDir tmp;
    const fs::path page = tmp.path / "page.html";
    const std::vector<std::string> common{"--no-geo", "--no-rdns", "--no-dns", "--output", page.string()};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err;
    };
    // Takes its argument by value, so each case gets its own list ending in the shared options.
    // All cases therefore name the same output page, and its absence can be checked after each
    // run.
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), common.begin(), common.end());
        return a;
    };
    std::vector<std::string> wrong = env();
    wrong[1] = "VELMORAKIST_IMAP_PASSWORD=not-the-password";
    // The unreadable password file is paired with a good password in the environment: a named file
    // that fails must end the run, not fall back to the variable. The last case expects status 2,
    // so the one-line check below does not apply to it.
    const std::vector<Case> cases = {
        {with({"--imap", server->url()}), wrong, 1, "refused the login for dmarc@example.com"},
        {with({"--imap", server->url(true, "Missing")}), env(), 1, "has no mailbox Missing"},
        {with({"--imap", server->url()}), {"SSL_CERT_FILE=/dev/null", env()[1]}, 1, "does not verify"},
        {with({"--imap", server->url(), "--imap-password-file", (tmp.path / "none").string()}), env(), 1,
         "cannot read the password file"},
        {with({"--imap", server->url()}), env(false), 2, "--imap needs a password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const RunResult r = run_binary(c.args, tmp.path, c.env);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        if (c.status == 1) {
            EXPECT_TRUE(r.err.starts_with("\n\u2717 Error: ")) << r.err;
            // The search starts at 1 to step over the leading newline. The next newline must be
            // the last character: for "\n✗ Error: x\n", 12 characters long, it is found at index
            // 11.
            EXPECT_EQ(r.err.find('\n', 1), r.err.size() - 1) << "one line: " << r.err;
        }
        expect_no_password(r);
        EXPECT_FALSE(fs::exists(page));
    }
}

// A server whose search names one UID twenty million times: each message is fetched once and the page is made.
TEST(ImapCliHostile, RepeatedUidsAreFetchedOnce) {
    TempDir tmp;
    const vk::testing::TestPki pki = vk::testing::make_test_pki(tmp.path);
    std::vector<std::string> args{"--cert", pki.cert, "--key", pki.key, "--mode", "huge-search", "--log",
                                  (tmp.path / "log").string()};
    // Three copies of one mail give three distinct messages with equal content. Each has to be
    // fetched before it can be recognised as a duplicate, so repeated UIDs and repeated reports
    // are told apart.
    for (int i = 1; i <= 3; ++i) {
        args.push_back((tmp.path / (std::to_string(i) + ".eml")).string());
        std::ofstream(args.back(), std::ios::binary) << testing::slurp(SAMPLE_EML);
    }
    vk::testing::FakeServices server(args, "../ingest/hostile_imap.py");
    const fs::path page = tmp.path / "page.html";
    const RunResult r = run_binary({"--imap", "imaps://u@127.0.0.1:" + std::to_string(server.port()) + "/INBOX",
                                    "--no-geo", "--no-rdns", "--no-dns", "--output", page.string()},
                                   tmp.path, {"SSL_CERT_FILE=" + pki.ca, "VELMORAKIST_IMAP_PASSWORD=pw"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Found 3 message(s)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("    \u26a0  duplicate of UID 1 \u203a")) << r.out;
    EXPECT_TRUE(fs::exists(page));
    const std::string log = testing::slurp(tmp.path / "log");
    std::size_t fetches = 0;
    // Moving on by one after each hit keeps the loop from finding the same match forever. Three
    // fetches in the log mean one for each message, however often the search named it.
    for (std::size_t at = 0; (at = log.find("BODY.PEEK[]", at)) != std::string::npos; ++at) ++fetches;
    EXPECT_EQ(3u, fetches) << log;
}

}  // namespace
}  // namespace vk
