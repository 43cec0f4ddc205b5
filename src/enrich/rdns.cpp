#include "enrich/rdns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/format.h"
#include "enrich/cache.h"

namespace vk {

namespace {

// One IP's way through the lookups: PTR, then the name's A and AAAA records.
struct Job {
    std::string ip;
    int family = 0;
    unsigned char addr[16] = {};
    std::string host;
    bool confirmed = false;
    bool negative = false;
    bool keep = true;  // false for a lookup cut off by the end of the stage: nothing was learnt
    std::size_t* in_flight = nullptr;
    ares_channel channel = nullptr;
};

std::size_t addr_len(int family) { return family == AF_INET ? 4 : 16; }

bool is_address_text(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void finish(Job& job) { --*job.in_flight; }

bool cut_off(int status) { return status == ARES_EDESTRUCTION || status == ARES_ECANCELLED; }

void on_addresses(void* arg, int status, int, ares_addrinfo* info) {
    Job& job = *static_cast<Job*>(arg);
    if (status == ARES_SUCCESS && info) {
        for (const ares_addrinfo_node* n = info->nodes; n && !job.confirmed; n = n->ai_next) {
            if (n->ai_family != job.family || !n->ai_addr) continue;
            const void* a = job.family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr);
            job.confirmed = std::memcmp(a, job.addr, addr_len(job.family)) == 0;
        }
    } else if (cut_off(status)) {
        job.keep = false;
    } else if (status != ARES_ENOTFOUND && status != ARES_ENODATA) {
        // Not knowing whether the name is confirmed is worth asking again tomorrow.
        job.negative = true;
    }
    if (info) ares_freeaddrinfo(info);
    finish(job);
}

void on_ptr(void* arg, int status, int, hostent* h) {
    Job& job = *static_cast<Job*>(arg);
    if (status != ARES_SUCCESS || !h || !h->h_name || !*h->h_name) {
        job.negative = true;
        job.keep = !cut_off(status);
        return finish(job);
    }
    job.host = h->h_name;
    // A PTR "name" that is itself an address would be "confirmed" without any query; it names nobody.
    if (is_address_text(job.host)) return finish(job);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(job.channel, job.host.c_str(), nullptr, &hints, on_addresses, &job);
}

struct ChannelCloser {
    void operator()(ares_channeldata* c) const { ares_destroy(c); }
};

void ensure_ares_library() {
    static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
    (void)rc;
}

std::string server_csv(const std::vector<std::string>& servers) {
    std::string csv;
    for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
    return csv;
}

// Runs the channel until every job has finished, starting queued jobs as slots free up.
void run_jobs(std::vector<Job>& jobs, std::vector<std::size_t>& queue, ares_channel ch, const ResolverConfig& cfg,
              std::size_t& in_flight, RdnsStats& stats) {
    std::size_t next = 0;
    while (next < queue.size() || in_flight > 0) {
        while (next < queue.size() && in_flight < cfg.max_in_flight) {
            Job& job = jobs[queue[next++]];
            ++in_flight;
            stats.peak_in_flight = std::max(stats.peak_in_flight, in_flight);
            ares_gethostbyaddr(ch, job.addr, static_cast<int>(addr_len(job.family)), job.family, on_ptr, &job);
        }
        if (in_flight == 0) continue;

        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t nfds = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
            if (!r && !w) continue;
            fds[nfds++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
        }
        timeval most{1, 0}, tv{};
        const timeval* t = ares_timeout(ch, &most, &tv);
        const int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
        const int ready = ::poll(fds, nfds, ms);
        if (ready <= 0) {
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < nfds; ++i) {
            const short ev = fds[i].revents;
            if (!ev) continue;
            ares_process_fd(ch, (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (ev & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
}

}  // namespace

std::vector<std::string> nameservers_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        // Only addresses (with an optional port) reach c-ares, never names or option text.
        std::string host = value, port;
        if (value.starts_with('[')) {
            const auto close = value.find(']');
            if (close == std::string::npos) continue;
            host = value.substr(1, close - 1);
            if (close + 1 < value.size()) {
                if (value[close + 1] != ':') continue;
                port = value.substr(close + 2);
            }
        } else if (std::count(value.begin(), value.end(), ':') == 1) {
            host = value.substr(0, value.find(':'));
            port = value.substr(value.find(':') + 1);
        }
        if (!is_address_text(host)) continue;
        if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                              std::stoi(port) < 1 || std::stoi(port) > 65535))
            continue;
        const bool v6 = host.find(':') != std::string::npos;
        out.push_back(port.empty() ? host : (v6 ? "[" + host + "]" : host) + ":" + port);
    }
    return out;
}

ResolverConfig resolver_config() {
    ResolverConfig cfg;
    const char* file = std::getenv("VELMORAKIST_RESOLV_CONF");
    if (!file || !*file) return cfg;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    cfg.servers = nameservers_of(text.str());
    if (!in || cfg.servers.empty())
        cfg.problem = std::string("VELMORAKIST_RESOLV_CONF names no usable nameserver in ") + file;
    return cfg;
}

RdnsMap rdns_lookup(std::span<const std::string> ips, std::ostream& out, LookupCache* cache,
                    const ResolverConfig& cfg, RdnsStats* stats_out) {
    RdnsStats stats;
    std::vector<Job> jobs(ips.size());
    std::vector<std::size_t> queue;
    std::vector<bool> cached(ips.size(), false);
    const std::string resolver = server_csv(cfg.servers);  // the cache keeps each resolver's answers apart
    for (std::size_t i = 0; i < ips.size(); ++i) {
        Job& job = jobs[i];
        job.ip = ips[i];
        if (inet_pton(AF_INET, job.ip.c_str(), job.addr) == 1)
            job.family = AF_INET;
        else if (inet_pton(AF_INET6, job.ip.c_str(), job.addr) == 1)
            job.family = AF_INET6;
        else
            continue;  // not an address: never handed to the resolver
        if (auto hit = cache ? cache->rdns(resolver, job.ip) : std::nullopt) {
            job.host = hit->host;
            job.confirmed = hit->confirmed;
            cached[i] = true;
            ++stats.from_cache;
            continue;
        }
        queue.push_back(i);
    }
    stats.asked = ips.size() - stats.from_cache;
    if (stats.from_cache)
        out << "  Reverse DNS: " << group_thousands(static_cast<std::int64_t>(stats.from_cache)) << " of "
            << group_thousands(static_cast<std::int64_t>(ips.size())) << " IP(s) from the cache" << std::endl;
    out << "  Reverse DNS for " << stats.asked << " IP(s)…" << std::endl;

    if (!queue.empty()) {
        if (!cfg.problem.empty()) out << "    \u26a0  " << console_safe(cfg.problem) << std::endl;
        ensure_ares_library();
        ares_options o{};
        o.timeout = static_cast<int>(cfg.wait.count());
        o.tries = cfg.tries;
        // PTR names are absolute: no search domain may be tried after them.
        o.flags = ARES_FLAG_NOSEARCH;
        // A thousand answers may arrive in one burst; the default socket buffer holds a few hundred.
        o.socket_receive_buffer_size = 1 << 20;
        int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_SOCK_RCVBUF;
        char dns_only[] = "b";
        if (!cfg.servers.empty()) {
            // The named servers answer alone; the hosts file is part of the configuration they replace.
            o.lookups = dns_only;
            mask |= ARES_OPT_LOOKUPS;
        }
        ares_channel raw = nullptr;
        std::size_t in_flight = 0;
        if (ares_init_options(&raw, &o, mask) == ARES_SUCCESS) {
            std::unique_ptr<ares_channeldata, ChannelCloser> ch(raw);
            if (cfg.servers.empty() || ares_set_servers_ports_csv(raw, server_csv(cfg.servers).c_str()) == ARES_SUCCESS) {
                for (auto& job : jobs) {
                    job.in_flight = &in_flight;
                    job.channel = raw;
                }
                run_jobs(jobs, queue, raw, cfg, in_flight, stats);
            }
        }
        for (std::size_t i : queue) {
            if (jobs[i].in_flight == nullptr) jobs[i].keep = false;  // the resolver could not be set up
        }
        if (cache) {
            cache->begin();
            for (std::size_t i : queue) {
                const Job& j = jobs[i];
                if (j.keep)
                    cache->put_rdns(resolver, j.ip, CachedRdns{j.host, j.confirmed, j.negative || j.host.empty()});
            }
            cache->commit();
        }
    }

    RdnsMap result;
    for (std::size_t i = 0; i < ips.size(); ++i)
        result.insert_or_assign(ips[i], RdnsName{std::move(jobs[i].host), jobs[i].confirmed});
    if (stats_out) *stats_out = stats;
    return result;
}

}  // namespace vk
