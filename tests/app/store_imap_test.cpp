// A mailbox into the store, against a Dovecot the test starts: later runs fetch only newer messages, a new
// UIDVALIDITY reads the mailbox again without counting anything twice, and the page equals one without the store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "dovecot_server.h"
#include "mail_builder.h"
#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::message_with;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;

const fs::path SAMPLES = fs::path(VK_SOURCE_DIR) / "samples";

// Pages made in different minutes carry different times, so these are blanked before two JSON
// files are compared.
std::string without_time(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)");
    return std::regex_replace(text, stamp, "GENERATED");
}

TEST(StoreImap, LaterRunsFetchOnlyNewerMessagesAndANewUidValidityReadsAgain) {
    DovecotServer server;
    // Where Dovecot cannot be started the test is skipped with the reason, not failed.
    if (!server.why_not.empty()) GTEST_SKIP() << server.why_not;
    server.deliver("1.eml", slurp(SAMPLES / "mail.example.net-2024-01-05.eml"));
    server.deliver("2.eml", message_with({{"text/xml", "google.xml",
                                           slurp(SAMPLES / "google.com!example.com!1704067200!1704153599.xml")}},
                                         "Report Domain: example.com"));
    TempDir tmp;
    const fs::path store = tmp.path / "h.sqlite";
    // The binary trusts the server through its certificate and gets the password from the
    // environment, so the password does not appear among the arguments.
    const std::vector<std::string> env{"SSL_CERT_FILE=" + server.cert().string(),
                                       std::string("VELMORAKIST_IMAP_PASSWORD=") + DovecotServer::PASSWORD};
    // Each run writes files under its own name, so the outputs of earlier runs can still be
    // compared later. A failed run is noted here, so callers look at the printed text alone.
    auto run = [&](bool with_store, const std::string& name) {
        std::vector<std::string> args{"--imap", server.url(), "--no-geo", "--no-rdns", "--no-dns", "--output",
                                      (tmp.path / (name + ".html")).string(), "--json",
                                      (tmp.path / (name + ".json")).string()};
        if (with_store) args.insert(args.end(), {"--store", store.string()});
        RunResult r = run_binary(args, tmp.path, env);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out;
    };
    auto store_line = [&](int added, int skipped) {
        return "\nStore: " + std::to_string(added) + " new report(s) added to " + store.string() + "; " +
               std::to_string(skipped) + " message(s) already read were skipped\n";
    };

    std::string out = run(true, "first");
    EXPECT_NE(std::string::npos, out.find(store_line(2, 0))) << out;
    out = run(true, "second");
    EXPECT_NE(std::string::npos, out.find(store_line(0, 2))) << out;
    EXPECT_EQ(std::string::npos, out.find("  \u2192 UID")) << "a message was fetched again:\n" << out;

    server.deliver("3.eml", message_with({{"text/xml", "yahoo.xml",
                                           slurp(SAMPLES / "yahoo.com!example.org!1704240000!1704326399.xml")}},
                                         "Report Domain: example.org"));
    out = run(true, "third");
    // One new message, and the two from before skipped. The arrow line with UID 3 shows that it
    // was the new one that was fetched.
    EXPECT_NE(std::string::npos, out.find(store_line(1, 2))) << out;
    EXPECT_NE(std::string::npos, out.find("  \u2192 UID 3 ")) << out;
    // Without the store all three messages are fetched and counted afresh, which gives the
    // yardstick for this comparison and the last one.
    run(false, "plain");
    EXPECT_EQ(without_time(slurp(tmp.path / "plain.json")), without_time(slurp(tmp.path / "third.json")));

    // Dovecot hands out a new UIDVALIDITY when its UID list is gone: every message is read, none counted twice.
    for (const auto& e : fs::directory_iterator(server.maildir()))
        if (e.path().filename().string().starts_with("dovecot")) fs::remove(e.path());
    // Dovecot takes a new UIDVALIDITY from the clock in whole seconds, so waiting 1.1 seconds
    // makes sure it differs from the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    out = run(true, "renewed");
    // Zero and zero: no message was skipped, since the old UIDs no longer hold, and no report was
    // added, since the store knew all three.
    EXPECT_NE(std::string::npos, out.find(store_line(0, 0))) << out;
    std::size_t fetched = 0;
    for (std::size_t at = out.find("  \u2192 UID"); at != std::string::npos; at = out.find("  \u2192 UID", at + 1))
        ++fetched;
    // The store line alone would look the same if nothing had been fetched, so the fetches are
    // counted too.
    EXPECT_EQ(3u, fetched) << out;
    EXPECT_EQ(without_time(slurp(tmp.path / "plain.json")), without_time(slurp(tmp.path / "renewed.json")));
}

}  // namespace
}  // namespace vk
