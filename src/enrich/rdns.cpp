/*
 * Turns IP texts into host names in two rounds on one Resolver: a PTR question for each address
 * not found in the cache, then an A or AAAA question for the name that came back. A name is
 * confirmed when one of its own addresses equals the IP it came from. The jobs sit in input order
 * and `queue` holds the indexes still to be asked, so the later steps walk the same subset.
 * Finished jobs go to the cache under the resolver's key, and a cancelled run throws before
 * anything is stored.
 */
#include "enrich/rdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/errors.h"
#include "common/format.h"
#include "enrich/cache.h"

namespace vk {

namespace {

// One IP's way through the lookups: PTR, then the name's A or AAAA records.
struct Job {
    std::string ip;
    // Stays 0 for text that is no address; otherwise it picks the type of the forward query and
    // how many bytes of `addr` count, 4 or 16.
    int family = 0;
    unsigned char addr[16] = {};
    std::string host;
    bool confirmed = false;
    bool negative = false;
};

// The cache keeps each resolver's answers apart: "" for the system's configuration, else its servers.
std::string resolver_key(const ResolverConfig& cfg) {
    // Server order is part of the key: the same two servers listed the other way round make a
    // different key.
    std::string key;
    for (const std::string& s : cfg.servers) key += (key.empty() ? "" : ",") + s;
    return key;
}

bool is_address_text(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

RdnsMap rdns_lookup(std::span<const std::string> ips, std::ostream& out, LookupCache* cache,
                    const ResolverConfig& cfg, RdnsStats* stats_out, const std::atomic<bool>* cancel) {
    RdnsStats stats;
    std::vector<Job> jobs(ips.size());
    std::vector<std::size_t> queue;
    const std::string resolver_id = resolver_key(cfg);
    for (std::size_t i = 0; i < ips.size(); ++i) {
        Job& job = jobs[i];
        job.ip = ips[i];
        if (inet_pton(AF_INET, job.ip.c_str(), job.addr) == 1)
            job.family = AF_INET;
        else if (inet_pton(AF_INET6, job.ip.c_str(), job.addr) == 1)
            job.family = AF_INET6;
        else
            continue;  // not an address: never handed to the resolver
        // Without a cache this is an empty optional, so each valid address is queued. A hit skips
        // both rounds, as `confirmed` was stored with the name.
        if (auto hit = cache ? cache->rdns(resolver_id, job.ip) : std::nullopt) {
            job.host = hit->host;
            job.confirmed = hit->confirmed;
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
        Resolver resolver(cfg, cancel);
        if (!resolver.problem().empty())
            out << "    \u26a0  Reverse DNS skipped: " << console_safe(resolver.problem()) << std::endl;
        for (std::size_t i : queue) resolver.ask(DnsType::ptr, jobs[i].ip);
        if (!resolver.run()) throw RunCancelled();
        for (std::size_t i : queue) {
            Job& job = jobs[i];
            const DnsAnswer* ptr = resolver.answer(DnsType::ptr, job.ip);
            if (!ptr || ptr->status != DnsStatus::ok) {
                job.negative = true;
                continue;
            }
            // A PTR answer has the status ok only when it holds at least one record, so front() is
            // valid here; further names of the IP are not used.
            job.host = ptr->records.front();
            // A PTR "name" that is itself an address would be "confirmed" without any query; it names nobody.
            if (is_address_text(job.host)) continue;
            // IPs that share a host name cost one forward query, because ask() drops a question
            // that is already queued.
            resolver.ask(job.family == AF_INET ? DnsType::a : DnsType::aaaa, job.host);
        }
        if (!resolver.run()) throw RunCancelled();
        for (std::size_t i : queue) {
            Job& job = jobs[i];
            if (job.host.empty() || is_address_text(job.host)) continue;
            const DnsType type = job.family == AF_INET ? DnsType::a : DnsType::aaaa;
            const DnsAnswer* fwd = resolver.answer(type, job.host);
            if (!fwd) continue;
            // Not knowing whether the name is confirmed is worth asking again tomorrow.
            if (fwd->status == DnsStatus::failed) job.negative = true;
            char text[INET6_ADDRSTRLEN];
            inet_ntop(job.family, job.addr, text, sizeof text);
            for (const std::string& a : fwd->records) {
                // Comparing bytes instead of text lets different spellings of one IPv6 address
                // match.
                unsigned char got[16];
                if (inet_pton(job.family, a.c_str(), got) == 1 &&
                    std::memcmp(got, job.addr, job.family == AF_INET ? 4 : 16) == 0)
                    job.confirmed = true;
            }
        }
        stats.peak_in_flight = resolver.peak_in_flight();
        // A resolver that could not be set up learnt nothing worth keeping.
        if (cache && resolver.problem().empty()) {
            cache->begin();
            for (std::size_t i : queue) {
                const Job& j = jobs[i];
                cache->put_rdns(resolver_id, j.ip, CachedRdns{j.host, j.confirmed, j.negative || j.host.empty()});
            }
            cache->commit();
        }
    }

    RdnsMap result;
    // A repeated IP has a job of its own at each position, so moving one host out leaves the other
    // intact. Text that is no address still gets an entry, with an empty host.
    for (std::size_t i = 0; i < ips.size(); ++i)
        result.insert_or_assign(ips[i], RdnsName{std::move(jobs[i].host), jobs[i].confirmed});
    if (stats_out) *stats_out = stats;
    return result;
}

}  // namespace vk
