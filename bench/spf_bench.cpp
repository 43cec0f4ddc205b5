// Live SPF evaluation at report scale against NSD on 127.0.0.1, started here with a zone written here: a domain
// whose record reaches 10 includes (five, each with one of its own) and 300 IPs that fail it. Prints the time of
// each cold run (a fresh resolver: every answer asked again). Then hostile records under the run's lookup budget,
// 5,000 IPs each: one that spells ten MX questions per IP, and one that includes a 50 KB record per IP; prints the
// questions sent, the answer bytes taken in, the time and the peak memory.
//   ninja -C build spf_bench && build/bench/spf_bench [IPS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "enrich/spf.h"
#include "self_memory.h"

namespace {

void hostile_runs() {
    std::string zone = "evil.test. TXT \"v=spf1";
    for (int i = 0; i < 10; ++i) zone.append(" mx:%{i}.m").append(std::to_string(i)).append(".evil.test");
    zone.append(" -all\"\nmx.evil.test. A 192.0.2.1\n");
    for (int i = 0; i < 10; ++i) zone.append("*.m").append(std::to_string(i)).append(".evil.test. MX 10 mx.evil.test.\n");
    zone.append("big.test. TXT \"v=spf1 include:%{i}.wide.big.test -all\"\n*.wide.big.test. TXT \"v=spf1\"");
    for (int i = 0; i < 200; ++i) zone.append(" \" ip4:10.255.").append(std::to_string(i)).append(".0/24").append(220, ' ').append("\"");
    zone.append(" \" -all\"\n");
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", zone}});
    for (const char* domain : {"evil.test", "big.test"}) {
        std::vector<vk::SpfQuery> queries;
        for (int i = 0; i < 5000; ++i)
            queries.push_back({"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "",
                               std::string("bounces@") + domain, ""});
        vk::ResolverConfig cfg;
        cfg.servers = {nsd.server()};
        cfg.max_queries = vk::SPF_QUERIES_PER_RUN;
        cfg.max_answer_bytes = vk::SPF_ANSWER_BYTES_PER_RUN;
        vk::Resolver resolver(cfg);
        const long before = vk::bench::self_vm_kib("VmHWM:");
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<vk::SpfOutcome> got = vk::check_hosts(queries, resolver);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        int unchecked = 0;
        std::map<std::string, int> results;
        for (const auto& o : got) {
            unchecked += o.problem == vk::SPF_BUDGET_SPENT;
            ++results[std::string(vk::spf_result_word(o.result))];
        }
        std::string summary;
        for (const auto& [word, count] : results) summary += " " + word + " " + std::to_string(count);
        std::printf("hostile %s: 5000 IPs in %.3f s, %zu DNS questions, %.1f MB of answers, %d left unchecked "
                    "(%s ), VmHWM %ld -> %ld MB\n",
                    domain, secs, resolver.asked(), resolver.answer_bytes() / 1e6, unchecked, summary.c_str(),
                    before / 1024, vk::bench::self_vm_kib("VmHWM:") / 1024);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 300;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string chains.
    std::string zone = "bench.test. TXT \"v=spf1";
    for (int i = 1; i <= 5; ++i) zone.append(" include:i").append(std::to_string(i)).append(".bench.test");
    zone.append(" -all\"\n");
    for (int i = 1; i <= 5; ++i) {
        const std::string k = std::to_string(i);
        zone.append("i").append(k).append(".bench.test. TXT \"v=spf1 ip4:192.0.").append(k);
        zone.append(".0/24 ip6:2001:db8:").append(k).append("::/48 include:j").append(k).append(".bench.test ~all\"\n");
        // A long record arrives in several strings, as real providers publish them.
        zone.append("j").append(k).append(".bench.test. TXT \"v=spf1\"");
        for (int r = 0; r < 12; ++r)
            zone.append(" \" ip4:10.").append(k).append(".").append(std::to_string(r)).append(".0/24\"");
        zone.append(" \" -all\"\n");
    }
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", zone}});

    std::vector<vk::SpfQuery> queries;
    for (int i = 0; i < n; ++i)
        queries.push_back({"198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250 + 1), "",
                           "bounces@bench.test", ""});
    for (int run = 1; run <= 3; ++run) {
        vk::ResolverConfig cfg;  // the report's own bounds: 3 s x 1 try
        cfg.servers = {nsd.server()};
        vk::Resolver resolver(cfg);
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<vk::SpfOutcome> got = vk::check_hosts(queries, resolver);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::map<std::string, int> results;
        int lookups = 0;
        for (const auto& o : got) {
            ++results[std::string(vk::spf_result_word(o.result))];
            lookups = std::max(lookups, o.lookups);
        }
        std::string summary;
        for (const auto& [word, count] : results) summary += " " + word + " " + std::to_string(count);
        std::printf("SPF run %d: %d failing IPs through a tree of 10 includes in %.3f s (%zu DNS questions, %d "
                    "lookups each;%s; target <= 2 s)\n",
                    run, n, secs, resolver.asked(), lookups, summary.c_str());
    }
    hostile_runs();
    return 0;
}
