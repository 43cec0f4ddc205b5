// One c-ares resolver for a run: TXT, A, AAAA, MX and PTR questions on one channel, many in flight, answers kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk {

class LookupCache;

/// Where and how questions are sent.
struct ResolverConfig {
    std::vector<std::string> servers;  ///< "ip", "ip:port" or "[ipv6]:port"; empty means the system's configuration
    std::chrono::milliseconds wait{3000};  ///< each query's time-out
    int tries = 1;
    std::size_t max_in_flight = 1000;
    std::size_t max_queries = 0;       ///< questions sent in the resolver's life; 0 means no bound
    std::size_t max_answer_bytes = 0;  ///< bytes of answers taken in; 0 means no bound
    std::string problem;  ///< why VELMORAKIST_RESOLV_CONF could not be used, when it could not
};

/// The nameservers of a resolv.conf-format text ("nameserver ADDRESS", where ADDRESS may carry ":port").
std::vector<std::string> nameservers_of(std::string_view resolv_conf);

/// The system's configuration, or the nameservers of the file VELMORAKIST_RESOLV_CONF names.
ResolverConfig resolver_config();

/// The kinds of question asked. A PTR question names the IP itself ("192.0.2.1"), not its reverse name.
enum class DnsType { txt, a, aaaa, mx, ptr };

/// "TXT", "A", "AAAA", "MX" or "PTR".
std::string_view type_name(DnsType type);

/// The error of a question whose answer arrived after its group had spent its bytes: the answer is not kept.
inline constexpr std::string_view DNS_BUDGET_SPENT = "lookup budget spent";

/// How a question ended. `empty` (the name exists, no record of the type) and `nxdomain` are answers; `failed`
/// (time-out, server failure, refusal, a reply that cannot be read) says nothing about the records.
enum class DnsStatus { ok, empty, nxdomain, failed, cancelled };

/// One answer. TXT records come with their strings joined; A and AAAA as address texts; MX as exchange names,
/// most preferred first; PTR as names.
struct DnsAnswer {
    DnsStatus status = DnsStatus::failed;
    std::vector<std::string> records;
    std::uint32_t ttl = 0;  ///< the least TTL of the records, seconds
    std::string error;      ///< why it failed, when it failed
    std::size_t size = 0;   ///< bytes of the reply as it arrived
};

/// A c-ares channel with the answers it has got so far. Questions are asked in batches: ask() what is needed, then
/// run() until every question has its answer; an answer, once got, is kept for the resolver's life.
class Resolver {
public:
    /// Sets up the channel; when that fails, problem() says why and every question fails.
    explicit Resolver(const ResolverConfig& cfg, const std::atomic<bool>* cancel = nullptr);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    /// Answers questions from `cache` while their TTL lasts, and keeps new answers there (never failures).
    void use_cache(LookupCache* cache);

    /// Queues a question unless it is answered or queued already. A `group` from new_group() pays for its answer.
    void ask(DnsType type, const std::string& name, std::size_t group = 0);
    /// A new group of questions whose answers may hold `max_bytes` in all; an answer past that ends failed with
    /// DNS_BUDGET_SPENT as its error, and is not kept.
    std::size_t new_group(std::size_t max_bytes);
    /// Runs the queued questions, at most max_in_flight at once; false when the cancel flag stopped it. Questions
    /// left when the deadline passes or the budget is spent stay unanswered.
    bool run();
    /// No question is sent or waited for past `deadline`; time_point::max() lifts it.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    /// The deadline in force.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    /// True once the deadline has passed.
    bool out_of_time() const { return std::chrono::steady_clock::now() >= deadline_; }
    /// True once max_queries questions were sent or max_answer_bytes taken in: nothing more is sent.
    bool budget_spent() const { return spent_; }
    /// Bytes of answers taken in so far.
    std::size_t answer_bytes() const;
    /// The answer to a question, or null when it was never answered.
    const DnsAnswer* answer(DnsType type, const std::string& name) const;

    /// Why the channel could not be set up; empty when it was.
    const std::string& problem() const { return problem_; }
    /// The most questions that were in flight at once.
    std::size_t peak_in_flight() const { return peak_; }
    /// Questions sent so far.
    std::size_t asked() const { return asked_; }

    struct Channel;

private:
    std::unique_ptr<Channel> channel_;
    std::map<std::pair<DnsType, std::string>, DnsAnswer> answers_;
    struct Queued {
        DnsType type;
        std::string name;
        std::size_t group;
    };
    std::vector<Queued> queue_;
    std::set<std::pair<DnsType, std::string>> queued_;
    LookupCache* cache_ = nullptr;
    std::string key_;  // the servers asked, so that answers of one resolver never answer for another
    std::size_t max_in_flight_;
    std::size_t max_queries_;
    std::size_t max_answer_bytes_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool spent_ = false;
    const std::atomic<bool>* cancel_;
    std::string problem_;
    std::size_t peak_ = 0;
    std::size_t asked_ = 0;
};

}  // namespace vk
