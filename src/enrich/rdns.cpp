#include "enrich/rdns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace vk {

namespace {

constexpr std::size_t MAX_WORKERS = 50;

// glibc's default is 5 s x 2 tries per lookup. _res is per thread, so bounding it at about 3 s on the
// pool's own threads leaves the resolver of every other thread (the caller's included) as it was.
void bound_resolver_wait() {
    if (res_init() == 0) {
        _res.retrans = 3;
        _res.retry = 1;
    }
}

}  // namespace

std::pair<std::string, std::string> lookup(const std::string& ip) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        return {ip, ""};
    }
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return {ip, ""};
    return {ip, host};
}

RdnsMap rdns_lookup(std::span<const std::string> ips, std::ostream& out, const LookupFn& fn) {
    out << "  Reverse DNS for " << ips.size() << " IP(s)…" << std::endl;

    std::vector<std::string> names(ips.size());
    std::atomic<std::size_t> next{0};
    auto work = [&](bool own_thread) {
        if (own_thread) bound_resolver_wait();
        for (std::size_t i = next++; i < ips.size(); i = next++) {
            try {
                names[i] = fn(ips[i]).second;
            } catch (...) {
                // A lookup that breaks its promise not to throw still only costs its own name.
                names[i].clear();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        const std::size_t workers = std::min(MAX_WORKERS, ips.size());
        pool.reserve(workers);
        try {
            for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work, true);
        } catch (const std::system_error&) {
            // Out of threads: the workers already started drain the queue; with none, this thread does it.
            if (pool.empty()) work(false);
        }
    }  // joins every worker

    RdnsMap result;
    for (std::size_t i = 0; i < ips.size(); ++i) result.insert_or_assign(ips[i], std::move(names[i]));
    return result;
}

}  // namespace vk
