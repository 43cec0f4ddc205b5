#include "ingest/imap.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "dovecot_server.h"
#include "mail_builder.h"
#include "test_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::message_with;

std::string report(std::string_view id, std::string_view count) {
    return "<feedback><report_metadata><org_name>Mail Provider</org_name><report_id>" + std::string(id) +
           "</report_id></report_metadata><policy_published><domain>example.com</domain></policy_published>" +
           test::record_xml("192.0.2.1", count) + "</feedback>";
}

TEST(ImapUrl, Parsing) {
    const struct {
        const char* url;
        bool ok;
        const char* user;
        const char* host;
        int port;
        const char* mailbox;
        bool tls;
    } cases[] = {
        {"imaps://dmarc@example.com@imap.example.com/INBOX", true, "dmarc@example.com", "imap.example.com", 993, "INBOX", true},
        {"imap://u@127.0.0.1:1143/Reports/DMARC", true, "u", "127.0.0.1", 1143, "Reports/DMARC", false},
        {"imaps://u%40x.example@[::1]:9993/", true, "u@x.example", "::1", 9993, "INBOX", true},
        {"imaps://u@h/My%20Box", true, "u", "h", 993, "My Box", true},
        {"imaps://u:secret@h/INBOX", false, "", "", 0, "", true},
        {"imaps://h/INBOX", false, "", "", 0, "", true},
        {"https://u@h/INBOX", false, "", "", 0, "", true},
        {"imaps://u@h:99999/INBOX", false, "", "", 0, "", true},
        {"imaps://u@h:/INBOX", false, "", "", 0, "", true},
        {"imaps://u@h/a%0d%0aX%20LOGOUT", false, "", "", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string why;
        const std::optional<ImapSource> s = parse_imap_url(c.url, why);
        ASSERT_EQ(c.ok, s.has_value()) << why;
        if (!s) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(std::string::npos, why.find("secret"));
            continue;
        }
        EXPECT_EQ(c.user, s->user);
        EXPECT_EQ(c.host, s->host);
        EXPECT_EQ(c.port, s->port);
        EXPECT_EQ(c.mailbox, s->mailbox);
        EXPECT_EQ(c.tls, s->implicit_tls);
    }
}

TEST(ImapUrl, Days) {
    for (const char* d : {"2024-01-31", "2024-02-29", "2000-02-29", "1999-12-01"}) EXPECT_TRUE(valid_day(d)) << d;
    for (const char* d : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-1-01", "2024-01-32", "20240101", ""})
        EXPECT_FALSE(valid_day(d)) << d;
}

class Imap : public ::testing::Test {
protected:
    static inline DovecotServer* server = nullptr;

    static void SetUpTestSuite() {
        server = new DovecotServer;
        if (!server->why_not.empty()) return;
        const std::string gz = test::gzip_member(report("imap-1", "6"));
        server->deliver("1.eml", message_with({{"application/gzip", "first.xml.gz", gz}}, "Report Domain: example.com"));
        server->deliver("2.eml", message_with({}, "Hello \x1b[31mthere"));
        server->deliver("3.eml", message_with({{"application/gzip", "again.xml.gz", gz}}, "Resent"));
        server->deliver("4.eml", message_with({{"text/xml", "old.xml", report("imap-old", "2")}}, "Old"));
        // IMAP's SINCE reads the day a message arrived: in a Maildir, the file's time.
        fs::last_write_time(server->maildir() / "new" / "4.eml",
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server->why_not.empty()) GTEST_SKIP() << server->why_not;
        setenv("SSL_CERT_FILE", server->cert().c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    static ImapOptions options(bool tls = true, std::string_view mailbox = "INBOX") {
        std::string why;
        ImapOptions o{*parse_imap_url(server->url(tls, mailbox), why), DovecotServer::PASSWORD, std::nullopt};
        o.timeout = std::chrono::seconds(10);
        return o;
    }
};

TEST_F(Imap, EveryMessageIsReadOnceInUidOrderAndNothingIsMarkedRead) {
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "imaps" : "imap with STARTTLS");
        std::ostringstream out;
        const LoadResult r = load_imap(options(tls), std::nullopt, out);
        EXPECT_EQ("Found 4 message(s)\u2026\n"
                  "  \u2192 UID 1 \u2014 Report Domain: example.com\n"
                  "     UID 1 \u203a first.xml.gz: 1 record(s)\n"
                  "  \u2192 UID 2 \u2014 Hello ?[31mthere\n"
                  "     UID 2: no aggregate report in this message\n"
                  "  \u2192 UID 3 \u2014 Resent\n"
                  "    \u26a0  duplicate of UID 1 \u203a first.xml.gz \u2014 not counted\n"
                  "     UID 3 \u203a again.xml.gz: 0 record(s)\n"
                  "  \u2192 UID 4 \u2014 Old\n"
                  "     UID 4 \u203a old.xml: 1 record(s)\n",
                  out.str());
        ASSERT_EQ(2u, r.records.size());
        EXPECT_EQ(6, r.records[0].count);
        EXPECT_EQ(2u, r.file_count);
    }
    // Read-only: no message got the \Seen flag (":2,S" in a Maildir name) or left new/.
    for (const auto& e : fs::recursive_directory_iterator(server->maildir()))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(":2,S")) << e.path();
}

TEST_F(Imap, SinceLimitsTheSearchAndAnEmptySearchEndsTheRun) {
    ImapOptions o = options();
    o.since = "2000-01-01";
    std::ostringstream out;
    load_imap(o, std::nullopt, out);
    EXPECT_NE(std::string::npos, out.str().find("Found 4 message(s)")) << out.str();
    {
        const auto day = std::chrono::year_month_day(
            std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() - std::chrono::hours(24 * 30)));
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                      static_cast<unsigned>(day.day()));
        o.since = buf;
    }
    out.str("");
    const LoadResult recent = load_imap(o, std::nullopt, out);
    EXPECT_NE(std::string::npos, out.str().find("Found 3 message(s)")) << out.str();
    EXPECT_EQ(std::string::npos, out.str().find("old.xml"));
    EXPECT_EQ(1u, recent.records.size());

    o.since = "2999-01-01";
    out.str("");
    EXPECT_THROW(load_imap(o, std::nullopt, out), NoReportFilesError);
    EXPECT_NE(std::string::npos, out.str().find("No messages found in imaps://dmarc@example.com@127.0.0.1:")) << out.str();
}

TEST_F(Imap, FailuresEndTheRunWithOneLineThatNeverHoldsThePassword) {
    // A server that accepts and then says nothing.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(silent, 4);
    const int silent_port = ntohs(a.sin_port);

    struct Case {
        const char* what;
        std::function<void(ImapOptions&)> change;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"wrong password", [](ImapOptions& o) { o.password = "wrong"; }, "refused the login for dmarc@example.com"},
        {"unknown mailbox", [](ImapOptions& o) { o.source.mailbox = "Nope"; }, "has no mailbox Nope"},
        {"closed port", [](ImapOptions& o) { o.source.port = testing::free_port(); }, "Cannot reach the IMAP server 127.0.0.1:"},
        {"certificate", [](ImapOptions&) { unsetenv("SSL_CERT_FILE"); }, "does not verify"},
        {"silent server",
         [&](ImapOptions& o) {
             o.source.port = silent_port;
             o.timeout = std::chrono::seconds(1);
         },
         "did not answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("SSL_CERT_FILE", server->cert().c_str(), 1);
        ImapOptions o = options();
        c.change(o);
        std::ostringstream out;
        try {
            load_imap(o, std::nullopt, out);
            ADD_FAILURE() << "no failure";
        } catch (const ImapError& e) {
            const std::string msg = e.what();
            EXPECT_NE(std::string::npos, msg.find(c.expect)) << msg;
            EXPECT_EQ(std::string::npos, msg.find('\n')) << msg;
            EXPECT_EQ(std::string::npos, msg.find(DovecotServer::PASSWORD)) << msg;
        }
        EXPECT_EQ(std::string::npos, out.str().find(DovecotServer::PASSWORD));
    }
    ::close(silent);
}

}  // namespace
}  // namespace vk
