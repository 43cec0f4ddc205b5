// A mailbox into the store, against a Dovecot the test starts: later runs fetch only newer messages, a new
// UIDVALIDITY reads the mailbox again without counting anything twice, and the page equals one without the store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "dovecot_server.h"
#include "enrich/local_services.h"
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

/// The JSON without its generation time and without what changed since last time, which only a store tells.
std::string without_time(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)");
    std::string out = std::regex_replace(text, stamp, "GENERATED");
    // Cuts from the comma before "changes" up to the final closing brace, which stays. This holds
    // as long as "changes" is the last member; a run without a store has none and keeps its text
    // whole.
    if (const auto at = out.find(",\n  \"changes\": "); at != std::string::npos) out.erase(at, out.rfind("\n}\n") - at);
    return out;
}

TEST(StoreImap, LaterRunsFetchOnlyNewerMessagesAndANewUidValidityReadsAgain) {
    DovecotServer server;
    // Without a usable Dovecot the test is skipped with the reason rather than failed.
    if (!server.why_not.empty()) GTEST_SKIP() << server.why_not;
    server.deliver("1.eml", slurp(SAMPLES / "mail.example.net-2024-01-05.eml"));
    server.deliver("2.eml", message_with({{"text/xml", "google.xml",
                                           slurp(SAMPLES / "google.com!example.com!1704067200!1704153599.xml")}},
                                         "Report Domain: example.com"));
    TempDir tmp;
    const fs::path store = tmp.path / "h.sqlite";
    const std::vector<std::string> env{"SSL_CERT_FILE=" + server.cert().string(),
                                       std::string("VELMORAKIST_IMAP_PASSWORD=") + DovecotServer::PASSWORD};
    // The name keeps each run's page and JSON apart, so that later steps can compare them. A
    // lambda that returns a value cannot use ASSERT_EQ, hence EXPECT_EQ.
    auto run = [&](bool with_store, const std::string& name) {
        std::vector<std::string> args{"--imap", server.url(), "--no-geo", "--no-rdns", "--no-dns", "--output",
                                      (tmp.path / (name + ".html")).string(), "--json",
                                      (tmp.path / (name + ".json")).string()};
        if (with_store) args.insert(args.end(), {"--store", store.string()});
        RunResult r = run_binary(args, tmp.path, env);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out;
    };
    // The line breaks at both ends pin the whole line, so a count of 2 cannot match inside 12.
    auto store_line = [&](int added, int skipped) {
        return "\nStore: " + std::to_string(added) + " new report(s) added to " + store.string() + "; " +
               std::to_string(skipped) + " message(s) already read were skipped\n";
    };

    std::string out = run(true, "first");
    EXPECT_NE(std::string::npos, out.find(store_line(2, 0))) << out;
    out = run(true, "second");
    EXPECT_NE(std::string::npos, out.find(store_line(0, 2))) << out;
    // The skip count alone would not show that the messages stayed on the server; the missing
    // arrow lines do.
    EXPECT_EQ(std::string::npos, out.find("  \u2192 UID")) << "a message was fetched again:\n" << out;

    server.deliver("3.eml", message_with({{"text/xml", "yahoo.xml",
                                           slurp(SAMPLES / "yahoo.com!example.org!1704240000!1704326399.xml")}},
                                         "Report Domain: example.org"));
    out = run(true, "third");
    // One message is new and two are known. Its UID is 3 because it was delivered third.
    EXPECT_NE(std::string::npos, out.find(store_line(1, 2))) << out;
    EXPECT_NE(std::string::npos, out.find("  \u2192 UID 3 ")) << out;
    run(false, "plain");
    // The plain run reads all three messages from the mailbox, while the third run fetched one and
    // took the rest from the store; the results must still be the same text.
    EXPECT_EQ(without_time(slurp(tmp.path / "plain.json")), without_time(slurp(tmp.path / "third.json")));

    // Dovecot hands out a new UIDVALIDITY when its UID list is gone: every message is read, none counted twice.
    for (const auto& e : fs::directory_iterator(server.maildir()))
        if (e.path().filename().string().starts_with("dovecot")) fs::remove(e.path());
    // Dovecot takes a new UIDVALIDITY from the clock in whole seconds, so the wait of more than
    // one second keeps it from repeating the old value.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    out = run(true, "renewed");
    // Old UIDs mean nothing under the new UIDVALIDITY, so none is skipped; all three are fetched,
    // yet their reports are already in the store and none is added.
    EXPECT_NE(std::string::npos, out.find(store_line(0, 0))) << out;
    std::size_t fetched = 0;
    for (std::size_t at = out.find("  \u2192 UID"); at != std::string::npos; at = out.find("  \u2192 UID", at + 1))
        ++fetched;
    EXPECT_EQ(3u, fetched) << out;
    EXPECT_EQ(without_time(slurp(tmp.path / "plain.json")), without_time(slurp(tmp.path / "renewed.json")));
}


// A message the server failed to send is asked for again by the next run, alone, and imported then; once it has
// arrived nothing is fetched again, and the page is the one a run without the store makes.
TEST(StoreImap, AMessageTheServerFailedToSendIsAskedForAgain) {
    TempDir tmp;
    const vk::testing::TestPki pki = vk::testing::make_test_pki(tmp.path);
    const fs::path log = tmp.path / "commands.log";
    // In this mode the server holds back one message the first time, UID 2 as the first run below
    // shows, and sends it when asked again.
    std::vector<std::string> args{"--cert", pki.cert, "--key", pki.key, "--mode", "withhold-first", "--log",
                                  log.string()};
    const std::string bodies[] = {
        slurp(SAMPLES / "mail.example.net-2024-01-05.eml"),
        message_with({{"text/xml", "google.xml", slurp(SAMPLES / "google.com!example.com!1704067200!1704153599.xml")}},
                     "Report Domain: example.com"),
        message_with({{"text/xml", "yahoo.xml", slurp(SAMPLES / "yahoo.com!example.org!1704240000!1704326399.xml")}},
                     "Report Domain: example.org"),
    };
    // The files are written before the server starts and are passed in order, so bodies[0] becomes
    // UID 1. Binary mode keeps their bytes unchanged.
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        args.push_back((tmp.path / (std::to_string(i + 1) + ".eml")).string());
        std::ofstream(args.back(), std::ios::binary) << bodies[i];
    }
    vk::testing::FakeServices server(args, "../ingest/hostile_imap.py");
    const fs::path store = tmp.path / "h.sqlite";
    auto run = [&](bool with_store, const std::string& name) {
        std::vector<std::string> a{"--imap", "imaps://u@127.0.0.1:" + std::to_string(server.port()) + "/INBOX",
                                   "--no-geo", "--no-rdns", "--no-dns", "--output",
                                   (tmp.path / (name + ".html")).string(), "--json",
                                   (tmp.path / (name + ".json")).string()};
        if (with_store) a.insert(a.end(), {"--store", store.string()});
        RunResult r = run_binary(a, tmp.path, {"SSL_CERT_FILE=" + pki.ca, "VELMORAKIST_IMAP_PASSWORD=pw"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out;
    };
    auto store_line = [&](int added, int skipped) {
        return "\nStore: " + std::to_string(added) + " new report(s) added to " + store.string() + "; " +
               std::to_string(skipped) + " message(s) already read were skipped\n";
    };
    // Collects the UIDs in the order they were fetched. The arrow takes three bytes in UTF-8, so
    // the prefix is 10 bytes long, and the digits run from there to the next space or line break:
    // "  → UID 2 " gives "2".
    auto fetched = [](const std::string& out) {
        std::vector<std::string> uids;
        constexpr std::string_view arrow = "  \u2192 UID ";
        for (std::size_t at = out.find(arrow); at != std::string::npos; at = out.find(arrow, at + 1)) {
            const std::size_t from = at + arrow.size();
            uids.push_back(out.substr(from, out.find_first_of(" \n", from) - from));
        }
        return uids;
    };

    std::string out = run(true, "first");
    // One missing message does not fail the run: it still exits with 0 and stores the other two.
    // The retry is left to the next run, so no retry line may appear yet.
    EXPECT_NE(std::string::npos, out.find("    \u2717 Error reading UID 2: the server did not send it")) << out;
    EXPECT_NE(std::string::npos, out.find(store_line(2, 0))) << out;
    EXPECT_EQ(std::string::npos, out.find("Retrying")) << out;

    out = run(true, "second");
    // Nothing newer than UID 3 has arrived, so the one message found is the one that failed. UID
    // 3, though higher than 2 and already stored, must not make the program pass over it.
    EXPECT_NE(std::string::npos, out.find("Found 1 message(s)\u2026\nRetrying 1 message(s) that failed last time\n"))
        << out;
    EXPECT_EQ(std::vector<std::string>{"2"}, fetched(out)) << out;
    EXPECT_NE(std::string::npos, out.find(store_line(1, 2))) << out;

    out = run(true, "third");
    EXPECT_TRUE(fetched(out).empty()) << out;
    // All three now count as read, so the retry mark for UID 2 has to be gone as well.
    EXPECT_NE(std::string::npos, out.find(store_line(0, 3))) << out;
    // The late message is stored after UID 3, so the store hands its reports back in that order: the figures
    // are the same, the order of the maps is not.
    run(false, "plain");
    // nlohmann::json keeps object keys sorted, so comparing parsed values ignores the order in
    // which the maps were written; comparing the text, as the test above does, would fail here.
    const auto plain = nlohmann::json::parse(slurp(tmp.path / "plain.json"));
    const auto third = nlohmann::json::parse(slurp(tmp.path / "third.json"));
    for (const char* key : {"file_count", "record_count", "totals", "by_ip", "by_domain", "by_org", "timeline"})
        EXPECT_EQ(plain[key], third[key]) << key << ": " << nlohmann::json::diff(plain[key], third[key]).dump();
}

}  // namespace
}  // namespace vk
