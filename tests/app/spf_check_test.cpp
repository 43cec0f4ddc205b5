/*
 * Runs the program with --spf-check and compares its exit status, standard output and error text
 * with what fixed DNS records must give. One name server, a proxy in front of it and a temporary
 * folder are shared by all tests of the suite. Each call goes through a helper that points the
 * program's resolver at the proxy, so a verdict depends on the zone text below and on the one name
 * the proxy leaves unanswered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/run_binary.h"
#include "app/spf_check.h"
#include "enrich/local_services.h"
#include "enrich/nsd_server.h"

namespace vk::testing {
namespace {

const char* ZONE = R"(
example.test. TXT "v=spf1 include:_spf.example.net.test mx -all"
example.test. MX 10 mx.example.test.
mx.example.test. A 198.51.100.7
_spf.example.net.test. TXT "v=spf1 ip4:192.0.2.0/24 ~all"
void.test. TXT "v=spf1 a:nohost.test ?all"
helo.example.test. TXT "v=spf1 exists:%{l}.%{h}.ok.test -all"
postmaster.helo.example.test.ok.test. A 127.0.0.2
slow.test. TXT "v=spf1 include:silent.test -all"
)";

class SpfCheckCommand : public ::testing::Test {
protected:
    // The order matters: the name server needs the folder, and the proxy needs the server's
    // address as its upstream. Teardown runs the other way round.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        nsd_ = new vk::testing::NsdServer(dir_->path, {{"test", ZONE}});
        proxy_ = new vk::testing::FakeDns(dir_->path, R"({"silent": ["silent.test"]})", {"--upstream", nsd_->server()});
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete nsd_;
        delete dir_;
    }
    static RunResult check(const std::vector<std::string>& args, const std::filesystem::path& cache = {}) {
        std::vector<std::string> env{"VELMORAKIST_RESOLV_CONF=" + proxy_->resolv_conf()};
        // With no cache path given, the variable is not passed at all.
        if (!cache.empty()) env.push_back("XDG_CACHE_HOME=" + cache.string());
        std::vector<std::string> all{"--spf-check"};
        all.insert(all.end(), args.begin(), args.end());
        return run_binary(all, {}, env);
    }
    static inline TempDir* dir_ = nullptr;
    static inline vk::testing::NsdServer* nsd_ = nullptr;
    static inline vk::testing::FakeDns* proxy_ = nullptr;
};

TEST_F(SpfCheckCommand, PrintsResultPathAndLookups) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"192.0.2.55", "alice@example.test"},
         "pass\nexample.test → include:_spf.example.net.test → ip4:192.0.2.0/24 matched\nlookups: 1 of 10\n"},
        {{"198.51.100.7", "example.test"}, "pass\nexample.test → mx matched\nlookups: 2 of 10\n"},
        {{"203.0.113.1", "alice@example.test"}, "fail\nexample.test → -all matched\nlookups: 2 of 10\n"},
        {{"203.0.113.1", "x@void.test"}, "neutral\nvoid.test → ?all matched\nlookups: 1 of 10\nvoid lookups: 1 of 2\n"},
        {{"203.0.113.1", "", "--helo", "helo.example.test"},
         "pass\nhelo.example.test → exists:%{l}.%{h}.ok.test matched\nlookups: 1 of 10\n"},
        {{"203.0.113.1", "x@nowhere.test"}, "none\nnowhere.test → no SPF record at nowhere.test\nlookups: 0 of 10\n"},
        {{"203.0.113.1", "x@slow.test"},
         "temperror\nslow.test → include:silent.test → DNS lookup failed for TXT silent.test: Timeout while "
         "contacting DNS servers\nlookups: 1 of 10\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const RunResult r = check(c.args);
        // The verdict is in the output, not in the exit status: fail and temperror also exit with
        // 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(SpfCheckCommand, UsageErrorsExitTwo) {
    // An empty sender is an error here because no --helo comes with it; the pair is accepted in
    // the test above.
    const std::vector<std::vector<std::string>> cases{
        {}, {"192.0.2.1"}, {"not-an-ip", "a@example.test"}, {"192.0.2.1", ""}, {"192.0.2.1", "a@b.test", "--helo"},
        {"192.0.2.1", "a@b.test", "--bogus"}, {"192.0.2.1", "a@b.test", "extra"}};
    for (const auto& args : cases) {
        const RunResult r = check(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this is a prefix test and the
        // wording after "error: " stays free.
        EXPECT_EQ(r.err.rfind(spf_check_usage() + "VelmoraKIST: error: ", 0), 0u) << r.err;
    }
}

TEST_F(SpfCheckCommand, NeverTouchesTheLookupCache) {
    TempDir cache;
    const RunResult r = check({"192.0.2.55", "alice@example.test"}, cache.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(cache.path)) << "nothing may be created in the cache folder";
}

}  // namespace
}  // namespace vk::testing
