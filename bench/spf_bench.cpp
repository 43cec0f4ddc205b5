// Live SPF evaluation at report scale against NSD on 127.0.0.1, started here with a zone written here: a domain
// whose record reaches 10 includes (five, each with one of its own) and 300 IPs that fail it. Prints the time of
// each cold run (a fresh resolver: every answer asked again).
//   ninja -C build spf_bench && build/bench/spf_bench [IPS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "enrich/spf.h"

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
    vktest::TempDir dir;
    vktest::NsdServer nsd(dir.path, {{"test", zone}});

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
    return 0;
}
