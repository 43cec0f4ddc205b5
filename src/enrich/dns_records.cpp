#include "enrich/dns_records.h"

#include "common/text.h"
#include "enrich/answers.h"
#include "enrich/http.h"

namespace vk {

namespace {

constexpr std::chrono::seconds DNS_WAIT{6};
constexpr std::chrono::seconds DNS_DEADLINE{20};

// The first TXT value starting with `marker`; nothing when none does or anything about the answer is wrong.
std::optional<std::string> query_txt(std::string_view host, const std::string& name, std::string_view marker) {
    try {
        const std::string url = "https://" + std::string(host) + "/resolve?name=" + percent_encode(name) + "&type=TXT";
        return pick_txt_record(http_get(url, HttpLimits{DNS_WAIT, DNS_DEADLINE}), marker);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

DnsRecords fetch_dns_records(const std::optional<std::string>& domain, std::string_view host) {
    if (!domain || domain->empty() || *domain == "all domains") return {};
    DnsRecords r;
    r.looked_up = true;
    r.spf = query_txt(host, *domain, "v=spf1");
    r.dmarc = query_txt(host, "_dmarc." + *domain, "v=DMARC1");
    return r;
}

}  // namespace vk
