/*
 * Asks a DNS-over-HTTPS host for a domain's SPF and then its DMARC record, turning an ordinary
 * error in either query into a failure text, so one failing leaves the other's result intact. A
 * cancellation passes through to the caller and drops both.
 */
#include "enrich/dns_records.h"

#include "common/text.h"
#include "enrich/answers.h"
#include "enrich/http.h"

namespace vk {

namespace {

constexpr std::chrono::seconds DNS_WAIT{6};
// Holds for each query, so the two in sequence can take about 40 s.
constexpr std::chrono::seconds DNS_DEADLINE{20};

// At most one member is set; both empty means an answer without a matching record.
struct TxtAnswer {
    std::optional<std::string> value;
    std::optional<std::string> failure;
};

// The first TXT value starting with `marker`, nothing when none does, or why the query failed.
TxtAnswer query_txt(std::string_view host, const std::string& name, std::string_view marker,
                    const std::atomic<bool>* cancel) {
    try {
        const std::string url = "https://" + std::string(host) + "/resolve?name=" + percent_encode(name) + "&type=TXT";
        return {pick_txt_record(http_get(url, HttpLimits{DNS_WAIT, DNS_DEADLINE, MAX_ANSWER_BYTES, cancel}), marker),
                std::nullopt};
    } catch (const HttpCancelled&) {
        throw;  // the run was stopped: the query did not fail
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace

DnsRecords fetch_dns_records(const std::optional<std::string>& domain, std::string_view host,
                             const std::atomic<bool>* cancel) {
    if (!domain || domain->empty() || *domain == "all domains") return {};
    DnsRecords r;
    // Stays true even if both queries fail, so empty() still tells "not asked" from "failed".
    r.looked_up = true;
    TxtAnswer spf = query_txt(host, *domain, "v=spf1", cancel);
    TxtAnswer dmarc = query_txt(host, "_dmarc." + *domain, "v=DMARC1", cancel);
    r.spf = std::move(spf.value);
    r.spf_failure = std::move(spf.failure);
    r.dmarc = std::move(dmarc.value);
    r.dmarc_failure = std::move(dmarc.failure);
    return r;
}

}  // namespace vk
