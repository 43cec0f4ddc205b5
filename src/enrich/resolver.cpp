/*
 * Asks DNS questions in bulk over one c-ares channel. ask() settles a question from earlier
 * answers or the cache, or else queues it; run() sends the queue with a bounded number in flight,
 * and answer() reads the results. Replies come back through the callbacks on_query and on_ptr,
 * which turn them into a DnsAnswer and hand it to Channel::done, the place where counters, byte
 * budgets and the shared answer map are updated. The callbacks run inside calls into c-ares on the
 * thread that is in run(), so a question's Flight must live until its callback has fired.
 */
#include "enrich/resolver.h"

#include "enrich/cache.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace vk {

namespace {

bool is_address_text(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void ensure_ares_library() {
    // A function-local static runs the initialisation once, even when several threads build their
    // first Resolver together; it has to come before a channel is set up.
    static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
    (void)rc;
}

std::string server_csv(const std::vector<std::string>& servers) {
    std::string csv;
    for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
    return csv;
}

// The least TTL of the answer records of `type` in a reply; glibc's own message reader does the walking.
std::uint32_t least_ttl(const unsigned char* abuf, int alen, int type) {
    ns_msg msg;
    if (ns_initparse(abuf, alen, &msg) != 0) return 0;
    // The maximum marks "no matching record seen" and becomes 0 at the end, which run() takes as
    // "do not store". Records of other types, such as a CNAME on the way, are passed over: A
    // records with 300 and 60 seconds give 60.
    std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
    const int n = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < n; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        if (ns_rr_type(rr) == type) least = std::min<std::uint32_t>(least, ns_rr_ttl(rr));
    }
    return least == std::numeric_limits<std::uint32_t>::max() ? 0 : least;
}

// How long a "no such record" answer may be kept: the SOA's TTL in the authority section (RFC 2308).
std::uint32_t negative_ttl(const unsigned char* abuf, int alen) {
    ns_msg msg;
    // A question can end without any reply, so a null buffer is accepted here and yields 0, as
    // does a reply with no SOA.
    if (!abuf || ns_initparse(abuf, alen, &msg) != 0) return 0;
    const int n = ns_msg_count(msg, ns_s_ns);
    for (int i = 0; i < n; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_ns, i, &rr) != 0) break;
        if (ns_rr_type(rr) == ns_t_soa) return ns_rr_ttl(rr);
    }
    return 0;
}

int wire_type(DnsType t) {
    switch (t) {
        case DnsType::txt: return ns_t_txt;
        case DnsType::a: return ns_t_a;
        case DnsType::aaaa: return ns_t_aaaa;
        case DnsType::mx: return ns_t_mx;
        case DnsType::ptr: return ns_t_ptr;
    }
    return ns_t_a;
}

// Failure statuses say nothing about the records; only these two are answers that something is missing.
DnsStatus status_of(int status) {
    // This order matters only for the last line: whatever is not named above it, time-outs and
    // refusals included, becomes failed and is never written to the cache by run().
    if (status == ARES_SUCCESS) return DnsStatus::ok;
    if (status == ARES_ENODATA) return DnsStatus::empty;
    if (status == ARES_ENOTFOUND) return DnsStatus::nxdomain;
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return DnsStatus::cancelled;
    return DnsStatus::failed;
}

// Fills in status, records and TTL from a raw reply. A reply that parses but holds no record of
// the wanted type ends as empty, with the negative TTL; a reply that cannot be parsed ends as
// failed, with the library's error text.
void read_reply(DnsType type, const unsigned char* abuf, int alen, DnsAnswer& ans) {
    int rc = ARES_SUCCESS;
    switch (type) {
        case DnsType::txt: {
            ares_txt_ext* txt = nullptr;
            rc = ares_parse_txt_reply_ext(abuf, alen, &txt);
            // A record's strings are joined with nothing between them; record_start marks each new record.
            for (ares_txt_ext* t = txt; t; t = t->next) {
                // The length is passed along because a TXT string may contain zero bytes, at which
                // a plain C string would end.
                std::string part(reinterpret_cast<const char*>(t->txt), t->length);
                if (t->record_start || ans.records.empty())
                    ans.records.push_back(std::move(part));
                else
                    ans.records.back() += part;
            }
            if (txt) ares_free_data(txt);
            break;
        }
        case DnsType::a:
        case DnsType::aaaa: {
            hostent* h = nullptr;
            rc = type == DnsType::a ? ares_parse_a_reply(abuf, alen, &h, nullptr, nullptr)
                                    : ares_parse_aaaa_reply(abuf, alen, &h, nullptr, nullptr);
            if (rc == ARES_SUCCESS && h) {
                char text[INET6_ADDRSTRLEN];
                for (char** p = h->h_addr_list; p && *p; ++p)
                    if (inet_ntop(h->h_addrtype, *p, text, sizeof text)) ans.records.emplace_back(text);
            }
            if (h) ares_free_hostent(h);
            break;
        }
        case DnsType::mx: {
            ares_mx_reply* mx = nullptr;
            rc = ares_parse_mx_reply(abuf, alen, &mx);
            std::vector<std::pair<unsigned, std::string>> got;
            for (ares_mx_reply* m = mx; m; m = m->next) got.emplace_back(m->priority, m->host ? m->host : "");
            // Lowest preference first, and equal ones keep their order in the reply: 20 b, 10 a,
            // 10 c becomes a, c, b. Only the hosts are kept, so this order is all that callers see
            // of the preferences.
            std::stable_sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (auto& [pref, host] : got) ans.records.push_back(std::move(host));
            if (mx) ares_free_data(mx);
            break;
        }
        // PTR questions go through ares_gethostbyaddr and on_ptr, so no raw PTR reply is parsed
        // here.
        case DnsType::ptr: break;
    }
    if (rc == ARES_SUCCESS && !ans.records.empty()) {
        ans.status = DnsStatus::ok;
        ans.ttl = least_ttl(abuf, alen, wire_type(type));
    } else if (rc == ARES_SUCCESS || rc == ARES_ENODATA) {
        ans.status = DnsStatus::empty;
        ans.ttl = negative_ttl(abuf, alen);
    } else {
        ans.status = DnsStatus::failed;
        ans.error = ares_strerror(rc);
    }
}

}  // namespace

// These texts are part of the cache key, together with the resolver's key and the name, so a
// changed text no longer matches entries stored earlier.
std::string_view type_name(DnsType type) {
    switch (type) {
        case DnsType::txt: return "TXT";
        case DnsType::a: return "A";
        case DnsType::aaaa: return "AAAA";
        case DnsType::mx: return "MX";
        case DnsType::ptr: return "PTR";
    }
    return "?";
}

// Reads resolv.conf text line by line and keeps the usable nameserver entries in their order, each
// as an address or as address and port in the form c-ares reads. A line that fails a check is
// skipped without affecting the others.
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
        // The order of the tests protects std::stoi, which throws on text without digits and on
        // numbers too large for an int. At most five digits get that far, so 99999 converts and is
        // then refused by the range check.
        if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                              std::stoi(port) < 1 || std::stoi(port) > 65535))
            continue;
        const bool v6 = host.find(':') != std::string::npos;
        // An IPv6 address with a port gets its brackets back, as the port could not be told from
        // the address otherwise.
        out.push_back(port.empty() ? host : (v6 ? "[" + host + "]" : host) + ":" + port);
    }
    return out;
}

ResolverConfig resolver_config() {
    ResolverConfig cfg;
    const char* file = std::getenv("VELMORAKIST_RESOLV_CONF");
    // With the variable unset or empty the server list stays empty, which the constructor takes as
    // the system's own configuration. An unusable file leaves the list empty too, but also sets
    // `problem` for the caller to show.
    if (!file || !*file) return cfg;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    cfg.servers = nameservers_of(text.str());
    if (!in || cfg.servers.empty())
        cfg.problem = std::string("VELMORAKIST_RESOLV_CONF names no usable nameserver in ") + file;
    return cfg;
}

// One question on its way; its address stays put while c-ares holds it.
struct Flight {
    Resolver::Channel* owner;
    DnsType type;
    std::string name;
    std::size_t group;
};

struct Resolver::Channel {
    ares_channel ch = nullptr;
    // Raised in send() and lowered in done(), once each per question; run() loops until it is back
    // at 0.
    std::size_t in_flight = 0;
    std::size_t bytes = 0;  // of every reply taken in
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // each group's bytes taken in and its most
    // A deque, because push_back leaves the existing elements where they are; a vector could move
    // them while c-ares still holds pointers to them.
    std::deque<Flight> flights;
    std::map<std::pair<DnsType, std::string>, DnsAnswer>* answers = nullptr;

    ~Channel() {
        // Destroying the channel calls back any question still pending. This happens in the
        // destructor's body, while the members those callbacks use still exist.
        if (ch) ares_destroy(ch);
    }

    void done(const Flight& f, DnsAnswer ans) {
        --in_flight;
        if (ans.status == DnsStatus::cancelled) return;  // nothing was learnt
        bytes += ans.size;
        // Group numbers start at 1, and 0 means no budget of its own. With a limit of 1000 and 900
        // taken, a reply of 200 brings the group to 1100, so its records are dropped and it is
        // kept as failed with the budget text. The bytes count even then.
        if (f.group > 0 && f.group <= groups.size()) {
            auto& [taken, most] = groups[f.group - 1];
            taken += ans.size;
            if (taken > most) ans = DnsAnswer{DnsStatus::failed, {}, 0, std::string(DNS_BUDGET_SPENT), ans.size};
        }
        (*answers)[{f.type, f.name}] = std::move(ans);
    }

    static void on_query(void* arg, int status, int, unsigned char* abuf, int alen) {
        Flight& f = *static_cast<Flight*>(arg);
        DnsAnswer ans;
        ans.status = status_of(status);
        ans.size = abuf && alen > 0 ? static_cast<std::size_t>(alen) : 0;
        if (status == ARES_SUCCESS && abuf)
            read_reply(f.type, abuf, alen, ans);
        else if (ans.status == DnsStatus::failed)
            ans.error = ares_strerror(status);
        // Replies that c-ares itself reports as "no data" or "not found" never reach read_reply,
        // so their TTL is read here.
        if (ans.status == DnsStatus::empty || ans.status == DnsStatus::nxdomain) ans.ttl = negative_ttl(abuf, alen);
        f.owner->done(f, std::move(ans));
    }

    static void on_ptr(void* arg, int status, int timeouts, hostent* h) {
        Flight& f = *static_cast<Flight*>(arg);
        DnsAnswer ans;
        ans.status = status_of(status);
        // c-ares reports a PTR question that timed out as "not found"; the time-out count tells them apart.
        if (status == ARES_ENOTFOUND && timeouts > 0) {
            ans.status = DnsStatus::failed;
            ans.error = ares_strerror(ARES_ETIMEOUT);
        } else if (ans.status == DnsStatus::failed) {
            ans.error = ares_strerror(status);
        }
        if (status == ARES_SUCCESS && h) {
            if (h->h_name && *h->h_name) ans.records.emplace_back(h->h_name);
            for (char** a = h->h_aliases; a && *a; ++a)
                if (**a) ans.records.emplace_back(*a);
            ans.status = ans.records.empty() ? DnsStatus::empty : DnsStatus::ok;
        }
        // This callback gets no raw reply, so the lengths of the names stand in for its size in
        // the byte budgets.
        for (const auto& r : ans.records) ans.size += r.size();
        f.owner->done(f, std::move(ans));
    }

    void send(Flight& f) {
        // Counted before the call, because c-ares may call back before it returns, and done()
        // would then lower an unsigned 0.
        ++in_flight;
        if (f.type != DnsType::ptr) {
            ares_query(ch, f.name.c_str(), ns_c_in, wire_type(f.type), on_query, &f);
            return;
        }
        unsigned char addr[16];
        if (inet_pton(AF_INET, f.name.c_str(), addr) == 1)
            ares_gethostbyaddr(ch, addr, 4, AF_INET, on_ptr, &f);
        else if (inet_pton(AF_INET6, f.name.c_str(), addr) == 1)
            ares_gethostbyaddr(ch, addr, 16, AF_INET6, on_ptr, &f);
        else
            done(f, DnsAnswer{DnsStatus::failed, {}, 0, "not an IP address"});
    }

    // One wait on the sockets c-ares uses, at most `most_ms`, then whatever is ready is processed.
    void step(int most_ms) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t nfds = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
            if (!r && !w) continue;
            fds[nfds++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
        }
        // The wait is split into seconds and microseconds, 200 ms being 0 and 200000. ares_timeout
        // returns the shorter of this and the time to its next retry or time-out.
        timeval most{most_ms / 1000, (most_ms % 1000) * 1000}, tv{};
        const timeval* t = ares_timeout(ch, &most, &tv);
        // The added millisecond makes up for the division rounding down; without it poll could
        // wake just before a time-out is due and spin.
        const int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
        const int ready = ::poll(fds, nfds, ms);
        if (ready <= 0) {
            // Nothing is ready or poll was interrupted: a call without sockets still lets c-ares
            // resend or give up on overdue queries.
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            return;
        }
        for (nfds_t i = 0; i < nfds; ++i) {
            const short ev = fds[i].revents;
            if (!ev) continue;
            // Errors and hang-ups count as readable, so that c-ares reads from the socket and
            // learns of the failure.
            ares_process_fd(ch, (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (ev & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
};

Resolver::Resolver(const ResolverConfig& cfg, const std::atomic<bool>* cancel)
    : key_(cfg.servers.empty() ? std::string("system") : server_csv(cfg.servers)),
      max_in_flight_(std::max<std::size_t>(cfg.max_in_flight, 1)),
      max_queries_(cfg.max_queries),
      max_answer_bytes_(cfg.max_answer_bytes),
      cancel_(cancel) {
    ensure_ares_library();
    ares_options o{};
    o.timeout = static_cast<int>(cfg.wait.count());
    o.tries = cfg.tries;
    // Names asked are absolute: no search domain may be tried after them.
    o.flags = ARES_FLAG_NOSEARCH;
    // A thousand answers may arrive in one burst; the default socket buffer holds a few hundred.
    o.socket_receive_buffer_size = 1 << 20;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_SOCK_RCVBUF;
    // An array, since the options take a pointer to non-const char.
    char dns_only[] = "b";
    if (!cfg.servers.empty()) {
        // The named servers answer alone; the hosts file is part of the configuration they replace.
        o.lookups = dns_only;
        mask |= ARES_OPT_LOOKUPS;
    }
    ares_channel raw = nullptr;
    const int rc = ares_init_options(&raw, &o, mask);
    if (rc != ARES_SUCCESS) {
        problem_ = std::string("the DNS resolver could not be set up: ") + ares_strerror(rc);
        return;
    }
    // From here the Channel owns the raw handle, so the early return below destroys it. `channel_`
    // is set only after full success; while it is null, run() answers its questions as failed with
    // `problem_`.
    auto channel = std::make_unique<Channel>();
    channel->ch = raw;
    channel->answers = &answers_;
    if (!cfg.servers.empty()) {
        const int set = ares_set_servers_ports_csv(raw, server_csv(cfg.servers).c_str());
        if (set != ARES_SUCCESS) {
            problem_ = std::string("the DNS resolver could not be set up: ") + ares_strerror(set);
            return;
        }
    }
    channel_ = std::move(channel);
}

Resolver::~Resolver() = default;

void Resolver::use_cache(LookupCache* cache) { cache_ = cache; }

std::size_t Resolver::new_group(std::size_t max_bytes) {
    if (!channel_) return 0;
    channel_->groups.emplace_back(0, max_bytes);
    // The new size is the 1-based number of the group just added. Without a channel the result is
    // 0, which done() treats as no group.
    return channel_->groups.size();
}

// Settles the question at once when it is already answered or cached, which costs neither a query
// nor budget. PTR questions skip this cache. When the same question is asked twice before a run,
// the first one's group pays for it.
void Resolver::ask(DnsType type, const std::string& name, std::size_t group) {
    if (answers_.count({type, name})) return;
    if (cache_ && type != DnsType::ptr) {
        if (auto hit = cache_->dns(key_, type_name(type), name)) {
            DnsAnswer& a = answers_[{type, name}];
            a.status = !hit->records.empty() ? DnsStatus::ok : hit->nxdomain ? DnsStatus::nxdomain : DnsStatus::empty;
            a.records = std::move(hit->records);
            return;
        }
    }
    if (!queued_.emplace(type, name).second) return;
    queue_.push_back(Queued{type, name, group});
}

// Sends what was queued and returns when every question has ended. The result is false only after
// a cancel; a passed deadline or a spent budget still gives true, and the questions it cut off
// have no answer, so answer() returns null for them.
bool Resolver::run() {
    std::vector<Queued> todo;
    todo.swap(queue_);
    // Cleared along with the queue, so a question that this run leaves unanswered can be asked
    // again.
    queued_.clear();
    if (!channel_) {
        for (auto& q : todo) answers_[{q.type, q.name}] = DnsAnswer{DnsStatus::failed, {}, 0, problem_, 0};
        return !(cancel_ && cancel_->load());
    }
    Channel& c = *channel_;
    std::size_t next = 0;
    bool stopped = false;
    auto over_budget = [&] {
        // A limit of 0 means none. `asked_` and the bytes are not reset here, so the budgets span
        // all runs of this Resolver.
        return (max_queries_ && asked_ >= max_queries_) || (max_answer_bytes_ && c.bytes >= max_answer_bytes_);
    };
    while (next < todo.size() || c.in_flight > 0) {
        if (cancel_ && cancel_->load()) {
            // Every question still out ends as cancelled, which keeps no answer.
            ares_cancel(c.ch);
            stopped = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // What is still out would arrive too late or add to a spent budget: it stays unanswered.
        if (now >= deadline_) {
            ares_cancel(c.ch);
            break;
        }
        if (max_answer_bytes_ && c.bytes >= max_answer_bytes_) {
            spent_ = true;
            ares_cancel(c.ch);
            break;
        }
        while (next < todo.size() && c.in_flight < max_in_flight_) {
            if (over_budget()) {
                spent_ = true;
                // Gives up the unsent questions but lets those in flight finish. With a limit of
                // 100 queries the hundredth is still sent, and a further one sets `spent_`.
                next = todo.size();
                break;
            }
            auto& [type, name, group] = todo[next++];
            if (answers_.count({type, name})) continue;
            c.flights.push_back(Flight{&c, type, name, group});
            ++asked_;
            c.send(c.flights.back());
            peak_ = std::max(peak_, c.in_flight);
        }
        // Questions may have ended inside send(); with nothing out there is no socket to wait for,
        // so the loop conditions are checked again.
        if (c.in_flight == 0) continue;
        // A stop is seen within a fifth of a second, however long the queries wait; the deadline at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
        // With 1500 ms left the wait is 200, with 80 left it is 80. Under a millisecond rounds to
        // 0, which step() turns into a wait of 1 ms.
        c.step(static_cast<int>(std::clamp<long long>(left, 0, 200)));
    }
    // The loop ends either with nothing in flight or after ares_cancel has called back every open
    // question, so no pointer into the deque is held any more.
    c.flights.clear();
    if (cache_ && !stopped) {
        cache_->begin();
        for (const auto& [type, name, group] : todo) {
            const DnsAnswer* a = answer(type, name);
            // Questions cut off have no answer, and a TTL of 0 means the reply gave no time for
            // which it may be kept. After a deadline or a spent budget, the answers that did
            // arrive are still stored.
            if (!a || a->ttl == 0 || type == DnsType::ptr) continue;
            if (a->status != DnsStatus::ok && a->status != DnsStatus::empty && a->status != DnsStatus::nxdomain)
                continue;
            cache_->put_dns(key_, type_name(type), name, CachedDns{a->records, a->status == DnsStatus::nxdomain},
                            a->ttl);
        }
        cache_->commit();
    }
    return !stopped;
}

std::size_t Resolver::answer_bytes() const { return channel_ ? channel_->bytes : 0; }

const DnsAnswer* Resolver::answer(DnsType type, const std::string& name) const {
    // The pointer goes into a map, whose entries stay in place when others are added, so it
    // outlives later calls of ask() but not the Resolver. Null means not answered, which differs
    // from an answer with the status failed.
    auto it = answers_.find({type, name});
    return it == answers_.end() ? nullptr : &it->second;
}

}  // namespace vk
