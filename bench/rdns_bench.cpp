// Reverse DNS at scale against a DNS server on 127.0.0.1 that this benchmark starts: half the IPs have a
// forward-confirmed name, the other half are never answered. Prints the time for 5,000 and 30,000 IPs.
//   ninja -C build rdns_bench && build/bench/rdns_bench [N ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "enrich/local_services.h"
#include "enrich/rdns.h"

int main(int argc, char** argv) {
    std::vector<int> sizes{5000, 30000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    for (int n : sizes) {
        vk::testing::FakeServices dns({"--bench", std::to_string(n)}, "fake_dns.py");
        std::vector<std::string> ips;
        ips.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            ips.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                          std::to_string(i % 256));
        vk::ResolverConfig cfg;  // the stage's own bounds: 3 s x 1 try, 1,000 in flight
        cfg.servers = {dns.host()};
        vk::RdnsStats stats;
        std::ostringstream out;
        const auto t0 = std::chrono::steady_clock::now();
        const vk::RdnsMap map = vk::rdns_lookup(ips, out, nullptr, cfg, &stats);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::size_t named = 0, confirmed = 0;
        for (const auto& [ip, name] : map) {
            named += name.host.empty() ? 0 : 1;
            confirmed += name.confirmed ? 1 : 0;
        }
        std::printf("rDNS %6d IPs: %6.1f s  (named %zu, confirmed %zu, unanswered %zu, peak in flight %zu; target %s)\n",
                    n, secs, named, confirmed, map.size() - named, stats.peak_in_flight,
                    n <= 5000 ? "<= 15 s" : "<= 60 s");
        std::fflush(stdout);
    }
    return 0;
}
