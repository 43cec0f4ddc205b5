#include "enrich/dns_records.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "enrich/http.h"

namespace vk {

namespace {

constexpr std::chrono::seconds DNS_WAIT{6};

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The first TXT value starting with `marker`; nothing when none does or anything about the answer is wrong.
// The whole list is walked, so a broken entry after a match still discards the match.
std::optional<std::string> query_txt(std::string_view host, const std::string& name, std::string_view marker) {
    try {
        const std::string url = "https://" + std::string(host) + "/resolve?name=" + percent_encode(name) + "&type=TXT";
        const nlohmann::json doc = nlohmann::json::parse(http_get(url, DNS_WAIT));
        if (!doc.is_object()) return std::nullopt;
        auto answers = doc.find("Answer");
        if (answers == doc.end()) return std::nullopt;
        if (!answers->is_array()) return std::nullopt;

        std::optional<std::string> kept;
        for (const auto& a : *answers) {
            if (!a.is_object()) return std::nullopt;
            std::string_view data;
            auto d = a.find("data");
            if (d != a.end()) {
                if (!d->is_string()) return std::nullopt;
                data = d->get_ref<const std::string&>();
            }
            const std::string_view value = strip_quotes(data);
            if (!kept && value.starts_with(marker)) kept = std::string(value);
        }
        return kept;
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
