#include "enrich/dns_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>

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

struct TxtAnswer {
    std::optional<std::string> value;
    std::optional<std::string> failure;
};

// Resolver codes other than NOERROR and NXDOMAIN say the name could not be looked up, not that it has no record.
std::optional<std::string> failed_status(const nlohmann::json& doc) {
    auto status = doc.find("Status");
    if (status == doc.end() || !status->is_number_integer()) return std::nullopt;
    const auto code = status->get<std::int64_t>();
    switch (code) {
        case 0:
        case 3: return std::nullopt;
        case 1: return "the resolver answered FORMERR";
        case 2: return "the resolver answered SERVFAIL";
        case 4: return "the resolver answered NOTIMP";
        case 5: return "the resolver answered REFUSED";
        default: return "the resolver answered status " + std::to_string(code);
    }
}

// The first TXT value starting with `marker`, nothing when none does, or why the query failed.
// The whole list is walked, so a broken entry after a match still discards the match.
TxtAnswer query_txt(std::string_view host, const std::string& name, std::string_view marker) {
    const TxtAnswer odd_shape{std::nullopt, "the answer has an unexpected shape"};
    try {
        const std::string url = "https://" + std::string(host) + "/resolve?name=" + percent_encode(name) + "&type=TXT";
        const std::string body = http_get(url, DNS_WAIT);
        const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
        if (doc.is_discarded()) return {std::nullopt, "the answer is not JSON"};
        if (!doc.is_object()) return odd_shape;
        if (auto failed = failed_status(doc)) return {std::nullopt, std::move(failed)};
        auto answers = doc.find("Answer");
        if (answers == doc.end()) return {};
        if (!answers->is_array()) return odd_shape;

        TxtAnswer kept;
        for (const auto& a : *answers) {
            if (!a.is_object()) return odd_shape;
            std::string_view data;
            auto d = a.find("data");
            if (d != a.end()) {
                if (!d->is_string()) return odd_shape;
                data = d->get_ref<const std::string&>();
            }
            const std::string_view value = strip_quotes(data);
            if (!kept.value && value.starts_with(marker)) kept.value = std::string(value);
        }
        return kept;
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace

DnsRecords fetch_dns_records(const std::optional<std::string>& domain, std::string_view host) {
    if (!domain || domain->empty() || *domain == "all domains") return {};
    DnsRecords r;
    r.looked_up = true;
    TxtAnswer spf = query_txt(host, *domain, "v=spf1");
    TxtAnswer dmarc = query_txt(host, "_dmarc." + *domain, "v=DMARC1");
    r.spf = std::move(spf.value);
    r.spf_failure = std::move(spf.failure);
    r.dmarc = std::move(dmarc.value);
    r.dmarc_failure = std::move(dmarc.failure);
    return r;
}

}  // namespace vk
