/*
 * Exercises loading reports over IMAP, from parsing the source URL to the printed lines and the
 * records returned. The plain tests cover URLs, days and mailbox names without a server. One
 * fixture shares a Dovecot server with prepared messages among its tests; the other starts a
 * scripted server per run that behaves well or badly in a chosen mode and logs the commands it
 * receives. Both point SSL_CERT_FILE at their own test certificate before each test, so
 * certificate checks stay on during the runs.
 */
#include "ingest/imap.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/dates.h"
#include "dovecot_server.h"
#include "enrich/local_services.h"
#include "mail_builder.h"
#include "test_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::message_with;

// One record with the given count, and no date range. The id decides whether two messages carry
// the same report, and the count lets a test recognise which report a record came from.
std::string report(std::string_view id, std::string_view count) {
    return "<feedback><report_metadata><org_name>Mail Provider</org_name><report_id>" + std::string(id) +
           "</report_id></report_metadata><policy_published><domain>example.com</domain></policy_published>" +
           testing::record_xml("192.0.2.1", count) + "</feedback>";
}

// The host starts after the last "@", so a user name may be a mail address without escaping.
// Percent escapes are decoded, an empty mailbox means INBOX, and imaps without a port gives 993. A
// password in the URL, a missing user, an empty or too large port and an escaped line break are
// refused.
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
        // For a refused URL the other columns are placeholders and go unchecked. What matters is
        // that a reason is given and that it does not repeat the password from the URL.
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

// Century years are leap years only when divisible by 400, so 2000-02-29 exists and 1900-02-29
// does not. Month and day need two digits, which is why 2024-1-01 fails.
TEST(ImapUrl, Days) {
    for (const char* d : {"2024-01-31", "2024-02-29", "2000-02-29", "1999-12-01"}) EXPECT_TRUE(valid_day(d)) << d;
    for (const char* d : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-1-01", "2024-01-32", "20240101", ""})
        EXPECT_FALSE(valid_day(d)) << d;
}

// Characters outside printable ASCII, the tab included, become UTF-16 in base64 between "&" and
// "-", and a plain "&" becomes "&-". For U+00E9 the bytes 00 E9 split into the six-bit groups 0,
// 14 and 36, which are A, O and k, hence "&AOk-". This base64 uses "," where the usual one has
// "/".
TEST(ImapMailboxName, ModifiedUtf7) {
    const struct {
        const char* utf8;
        const char* wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Reports/DMARC 2024", "Reports/DMARC 2024"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Berichte/Gr\u00f6\u00dfe", "Berichte/Gr&APYA3w-e"},
        {"~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's example
        {"\u00e9", "&AOk-"},
        {"smile \U0001F600", "smile &2D3eAA-"},  // a surrogate pair
        {"tab\there", "tab&AAk-here"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.wire, imap_mailbox_name(c.utf8)) << c.utf8;
}

// The server is started once and shared, which works because loading leaves the mailbox as it was.
// A test that changed the mail would disturb the message numbers and counts the others expect.
class Imap : public ::testing::Test {
protected:
    // Owned by the suite, from SetUpTestSuite to TearDownTestSuite. It is non-null even when
    // Dovecot could not start; why_not then holds the reason.
    static inline DovecotServer* server = nullptr;

    static void SetUpTestSuite() {
        server = new DovecotServer;
        // Leaves early without failing, and SetUp then skips each test with the reason.
        if (!server->why_not.empty()) return;
        // A folder whose name is not ASCII: Dovecot keeps it under its modified UTF-7 name.
        const fs::path folder = server->maildir() / ".Gr&APYA3w-e";
        // A Maildir folder consists of these three directories; new/ holds mail no client has seen
        // yet.
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder / sub);
        std::ofstream(folder / "new" / "1.eml", std::ios::binary)
            << message_with({{"text/xml", "folder.xml", report("imap-folder", "3")}}, "In a folder");
        // Messages 1 and 3 carry these same bytes under different subjects and file names, so the
        // second one must be reported as a duplicate.
        const std::string gz = testing::gzip_member(report("imap-1", "6"));
        server->deliver("1.eml", message_with({{"application/gzip", "first.xml.gz", gz}}, "Report Domain: example.com"));
        // The subject holds an escape character, which must reach the console as "?" so that mail
        // cannot send control sequences to the terminal.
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
        // Makes the client accept the test server's certificate. Without it the TLS connection
        // fails to verify, which the "certificate" case below relies on.
        setenv("SSL_CERT_FILE", server->cert().c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // The mailbox is put into a URL, so it must be given percent-encoded. The result of parsing is
    // dereferenced unchecked; the URL has to be a valid one.
    static ImapOptions options(bool tls = true, std::string_view mailbox = "INBOX") {
        std::string why;
        ImapOptions o{*parse_imap_url(server->url(tls, mailbox), why), DovecotServer::PASSWORD, std::nullopt};
        o.timeout = std::chrono::seconds(10);
        return o;
    }
};

TEST_F(Imap, EveryMessageIsReadOnceInUidOrderAndNothingIsMarkedRead) {
    // The second pass must find the same four messages and count the same reports, so it also
    // shows that the first pass changed nothing and that duplicates are judged within one run.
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
        // Two records from four messages: UID 2 has no report and UID 3 repeats UID 1. The check
        // ends the test on failure because records[0] is read next.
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
    // Earlier than all the messages, so all four are found, the one dated 400 days back included.
    o.since = "2000-01-01";
    std::ostringstream out;
    load_imap(o, std::nullopt, out);
    EXPECT_NE(std::string::npos, out.str().find("Found 4 message(s)")) << out.str();
    o.since = days_ago_utc(30);
    // Empties the captured text so that the checks below see only the next run.
    out.str("");
    const LoadResult recent = load_imap(o, std::nullopt, out);
    EXPECT_NE(std::string::npos, out.str().find("Found 3 message(s)")) << out.str();
    EXPECT_EQ(std::string::npos, out.str().find("old.xml"));
    // Three messages but one record: the old report is out of range, one message has no report and
    // one is a duplicate.
    EXPECT_EQ(1u, recent.records.size());

    o.since = "2999-01-01";
    out.str("");
    // An empty search throws instead of returning an empty result, and the line naming the mailbox
    // is printed first.
    EXPECT_THROW(load_imap(o, std::nullopt, out), NoReportFilesError);
    EXPECT_NE(std::string::npos, out.str().find("No messages found in imaps://dmarc@example.com@127.0.0.1:")) << out.str();
}

// The URL carries the name as percent-encoded UTF-8, and it must reach the server as Gr&APYA3w-e
// to open the folder made in the suite's setup. The count of 3 belongs to that folder's report
// alone.
TEST_F(Imap, MailboxNamesWithOtherLettersAreFound) {
    std::ostringstream out;
    const LoadResult r = load_imap(options(true, "Gr%C3%B6%C3%9Fe"), std::nullopt, out);
    EXPECT_NE(std::string::npos, out.str().find("UID 1 \u203a folder.xml: 1 record(s)")) << out.str();
    ASSERT_EQ(1u, r.records.size());
    EXPECT_EQ(3, r.records[0].count);
}

TEST_F(Imap, FailuresEndTheRunWithOneLineThatNeverHoldsThePassword) {
    // A server that accepts and then says nothing.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so bind picks a free one and getsockname reads it back. The socket
    // listens but never calls accept: the kernel still completes the connection, and the client
    // then waits for a greeting that does not come.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(silent, 4);
    const int silent_port = ntohs(a.sin_port);

    // `change` spoils one thing in options that would otherwise work, and `expect` is a part of
    // the resulting message.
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
             // Keeps this case to about a second instead of the usual ten.
             o.timeout = std::chrono::seconds(1);
         },
         "did not answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again in each round, because the certificate case removes the variable and the
        // silent server case comes after it.
        setenv("SSL_CERT_FILE", server->cert().c_str(), 1);
        ImapOptions o = options();
        c.change(o);
        std::ostringstream out;
        try {
            load_imap(o, std::nullopt, out);
            // Reached only when load_imap returns normally, which is a failure for each of these
            // cases.
            ADD_FAILURE() << "no failure";
        } catch (const ImapError& e) {
            const std::string msg = e.what();
            EXPECT_NE(std::string::npos, msg.find(c.expect)) << msg;
            EXPECT_EQ(std::string::npos, msg.find('\n')) << msg;
            EXPECT_EQ(std::string::npos, msg.find(DovecotServer::PASSWORD)) << msg;
        }
        // The console text is checked as well as the exception, since the password could leak
        // through either.
        EXPECT_EQ(std::string::npos, out.str().find(DovecotServer::PASSWORD));
    }
    ::close(silent);
}

// tests/ingest/hostile_imap.py: a server that misbehaves in one chosen way, over TLS on 127.0.0.1.
class HostileImap : public ::testing::Test {
protected:
    // Holds the certificates, messages and command logs, so it has to outlive the servers started
    // in the tests.
    static inline vk::testing::TempDir* dir = nullptr;
    static inline vk::testing::TestPki pki;
    // Paths of the message files, in UID order. Cleared in the teardown because a static vector
    // would otherwise keep its old paths when the suite is repeated in one process.
    static inline std::vector<std::string> messages;

    static void SetUpTestSuite() {
        dir = new vk::testing::TempDir;
        pki = vk::testing::make_test_pki(dir->path);
        // Report i has the id hostile-i and the count i, one record each, so the number of records
        // equals the number of messages read.
        for (int i = 1; i <= 3; ++i) {
            const std::string id = "hostile-" + std::to_string(i);
            const std::string file = (dir->path / (id + ".eml")).string();
            const std::string gz = testing::gzip_member(report(id, std::to_string(i)));
            std::ofstream(file, std::ios::binary)
                << message_with({{"application/gzip", id + ".xml.gz", gz}}, "Report " + std::to_string(i));
            messages.push_back(file);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        messages.clear();
    }
    void SetUp() override { setenv("SSL_CERT_FILE", pki.ca.c_str(), 1); }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    /// The server in `mode`, logging each command it gets to `log`.
    static std::unique_ptr<vk::testing::FakeServices> start(const std::string& mode, const fs::path& log) {
        // The message files follow the options as plain arguments, and their order gives the UIDs
        // 1 to 3.
        std::vector<std::string> args{"--cert", pki.cert, "--key", pki.key, "--mode", mode, "--log", log.string()};
        args.insert(args.end(), messages.begin(), messages.end());
        return std::make_unique<vk::testing::FakeServices>(args, "../ingest/hostile_imap.py");
    }

    static ImapOptions options(int port) {
        std::string why;
        ImapOptions o{*parse_imap_url("imaps://u@127.0.0.1:" + std::to_string(port) + "/INBOX", why), "pw", {}};
        o.timeout = std::chrono::seconds(10);
        // Bounds one whole command, however steadily bytes arrive; the "trickle" case expects its
        // error to name these 2 s.
        o.command_deadline = std::chrono::seconds(2);
        return o;
    }

    // Gives the body fetches in the order the server logged them. The text up to the first space,
    // the command's tag, is cut off, so the result does not depend on how the client numbers its
    // commands.
    static std::vector<std::string> body_fetches(const fs::path& log) {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("BODY.PEEK[]") != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
};

TEST_F(HostileImap, AWellBehavedServerGivesEveryMessage) {
    const fs::path log = dir->path / "normal.log";
    auto server = start("normal", log);
    std::ostringstream out;
    // The UID comes after the body for even UIDs, and other untagged answers come in between.
    const LoadResult r = load_imap(options(server->port()), std::nullopt, out);
    EXPECT_EQ(3u, r.records.size()) << out.str();
    EXPECT_NE(std::string::npos, out.str().find("Found 3 message(s)")) << out.str();
    for (const char* line : {"     UID 1 \u203a hostile-1.xml.gz: 1 record(s)\n",
                             "     UID 2 \u203a hostile-2.xml.gz: 1 record(s)\n",
                             "     UID 3 \u203a hostile-3.xml.gz: 1 record(s)\n"})
        EXPECT_NE(std::string::npos, out.str().find(line)) << out.str();
    std::ifstream in(log);
    // The empty braces stand for the end-of-stream iterator, so the string takes the whole log.
    const std::string commands((std::istreambuf_iterator<char>(in)), {});
    // Sizes are asked for in one command covering the range. Knowing them beforehand is what
    // allows a message that is too large to be refused without fetching its body.
    EXPECT_NE(std::string::npos, commands.find(" UID FETCH 1:3 (UID RFC822.SIZE)\n")) << commands;
}

// A store asks for the messages after the last one it holds, and learns where each fetched message came from.
TEST_F(HostileImap, MessagesReadBeforeArePassedOverAndEachCarriesItsSource) {
    const fs::path log = dir->path / "hooks.log";
    auto server = start("normal", log);
    LoadHooks hooks;
    std::vector<MailboxSource> asked;
    // Answers that everything up to UID 1 is already held, so only UIDs 2 and 3 should be fetched.
    hooks.read_up_to = [&](const MailboxSource& m) -> std::optional<std::uint64_t> {
        asked.push_back(m);
        return 1;
    };
    std::vector<std::uint64_t> sources;
    hooks.file_done = [&](FileReports& file) {
        // get_if gives null when the source is of another kind. The assertion below it returns
        // from this lambda only, not from the test.
        const auto* m = std::get_if<MessageSource>(&file.source);
        ASSERT_TRUE(m);
        // A UID identifies a message only together with the mailbox's UIDVALIDITY, so the source
        // has to carry both.
        EXPECT_EQ(7u, m->mailbox.uidvalidity);
        sources.push_back(m->uid);
    };
    std::ostringstream out;
    // The records are dropped here; the test looks at the hooks, the counts and the server's log.
    const LoadCounts counts = load_imap_each(options(server->port()), std::nullopt, [](std::vector<ReportRecord>&) {},
                                             out, hooks);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(server->port()), asked[0].server);
    EXPECT_EQ("INBOX", asked[0].mailbox);
    EXPECT_EQ(7u, asked[0].uidvalidity);
    EXPECT_EQ(1u, counts.skipped);
    EXPECT_EQ((std::vector<std::uint64_t>{2, 3}), sources);
    // Proves that the message passed over was never downloaded, not merely left out of the result.
    EXPECT_EQ((std::vector<std::string>{"UID FETCH 2 (UID BODY.PEEK[])", "UID FETCH 3 (UID BODY.PEEK[])"}),
              body_fetches(log));
}

// Each misbehaviour costs at most its own message, or ends the run with one line, within bounded time and memory.
TEST_F(HostileImap, MisbehavingServers) {
    struct Case {
        std::string mode;
        std::function<void(ImapOptions&)> change;
        std::string error;                // the run ends with this ImapError text (a part of it); empty: it goes on
        std::vector<std::string> lines;   // lines the run prints
        std::size_t records;              // reports read (one record each)
        std::vector<std::string> fetched; // the body fetches the server saw
    };
    // "oversized" and "lying-size" cover the two places where size is checked. In the first, the
    // announced size is over the limit and UID 2 is never fetched. In the second, UID 2 is fetched
    // and then rejected at 3,000,000 bytes against a limit of 1 << 20, or 1,048,576. In both, as
    // with "wrong-uid", UID 3 is still read, leaving 2 records.
    const std::vector<Case> cases = {
        {"trickle", {}, "did not finish its answer within 2 s", {}, 0, {}},
        {"huge-search", {}, "", {"Found 3 message(s)"}, 3,
         {"UID FETCH 1 (UID BODY.PEEK[])", "UID FETCH 2 (UID BODY.PEEK[])", "UID FETCH 3 (UID BODY.PEEK[])"}},
        {"many-uids", [](ImapOptions& o) { o.max_messages = 1000; },
         "holds more than 1,000 messages to read; choose fewer with --imap-since", {}, 0, {}},
        {"wrong-uid", {}, "",
         {"  \u2192 UID 2\n    \u2717 Error reading UID 2: the server did not send it (OK fetch done)\n",
          "     UID 3 \u203a hostile-3.xml.gz: 1 record(s)\n"},
         2, {"UID FETCH 1 (UID BODY.PEEK[])", "UID FETCH 2 (UID BODY.PEEK[])", "UID FETCH 3 (UID BODY.PEEK[])"}},
        {"oversized", {}, "",
         {"  \u2192 UID 2\n    \u2717 Error reading UID 2: larger than 64 MB (2,000,000,000 bytes); not fetched\n",
          "     UID 3 \u203a hostile-3.xml.gz: 1 record(s)\n"},
         2, {"UID FETCH 1 (UID BODY.PEEK[])", "UID FETCH 3 (UID BODY.PEEK[])"}},
        {"lying-size", [](ImapOptions& o) { o.max_message_bytes = 1 << 20; }, "",
         {"  \u2192 UID 2\n    \u2717 Error reading UID 2: larger than 1 MB (3,000,000 bytes)\n",
          "     UID 3 \u203a hostile-3.xml.gz: 1 record(s)\n"},
         2, {"UID FETCH 1 (UID BODY.PEEK[])", "UID FETCH 2 (UID BODY.PEEK[])", "UID FETCH 3 (UID BODY.PEEK[])"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path log = dir->path / (c.mode + ".log");
        auto server = start(c.mode, log);
        ImapOptions o = options(server->port());
        // An empty function means the default options; calling it would throw
        // std::bad_function_call.
        if (c.change) c.change(o);
        std::ostringstream out;
        const auto began = std::chrono::steady_clock::now();
        try {
            const LoadResult r = load_imap(o, std::nullopt, out);
            // A normal return is right only for cases without an expected error; the handler below
            // checks the reverse.
            EXPECT_EQ("", c.error) << "the run went on";
            EXPECT_EQ(c.records, r.records.size()) << out.str();
        } catch (const ImapError& e) {
            const std::string msg = e.what();
            // Needed beside the search that follows, because looking for an empty string succeeds
            // in any message.
            EXPECT_NE("", c.error) << msg;
            EXPECT_NE(std::string::npos, msg.find(c.error)) << msg;
            EXPECT_EQ(std::string::npos, msg.find('\n')) << msg;
        }
        // A hang guard, far above the 2 s deadline: a trickle would otherwise hold the run forever.
        if (c.mode == "trickle") {
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        }
        for (const std::string& line : c.lines) EXPECT_NE(std::string::npos, out.str().find(line)) << out.str();
        // Compares the complete list in order, so a retried or needless fetch fails the case too.
        EXPECT_EQ(c.fetched, body_fetches(log));
    }
}

// A stop (the window closing) ends the load within two seconds, whatever the server is doing.
TEST_F(HostileImap, StopIsHonouredWhileConnectingAndWithinAFetch) {
    for (const std::string mode : {"silent", "trickle-body"}) {
        SCOPED_TRACE(mode);
        auto server = start(mode, dir->path / (mode + ".log"));
        ImapOptions o = options(server->port());
        // Both limits are far above the two seconds allowed below, so a pass can only come from
        // the stop flag and not from a timeout.
        o.timeout = std::chrono::seconds(30);
        o.command_deadline = std::chrono::seconds(60);
        std::atomic<bool> stop{false};
        // The options keep a pointer, so the flag must outlive the load; it is atomic because
        // another thread sets it.
        o.cancel = &stop;
        std::chrono::steady_clock::time_point raised;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            // Must come before the flag is set. The main thread reads this time once the load has
            // seen the flag, before the join, and the other order could let it read a time not yet
            // written.
            raised = std::chrono::steady_clock::now();
            stop = true;
        });
        std::ostringstream out;
        EXPECT_THROW(load_imap(o, std::nullopt, out), RunCancelled);
        const auto took = std::chrono::steady_clock::now() - raised;
        // Joined before leaving the scope, since destroying a thread that is still joinable ends
        // the program.
        stopper.join();
        EXPECT_LT(took, std::chrono::seconds(2));
        // Shows that this stop fell after the search had finished, so it was not the connecting
        // phase that was interrupted.
        if (mode == "trickle-body") {
            EXPECT_NE(std::string::npos, out.str().find("Found 3 message(s)")) << out.str();
        }
    }
}

}  // namespace
}  // namespace vk
