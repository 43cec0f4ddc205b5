#include "enrich/answers.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vk {

namespace {

// A member as the service wrote it; missing or null reads as empty text.
std::string member_text(const nlohmann::json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

}  // namespace

std::size_t apply_geo_answer(std::string_view text, GeoMap& result) {
    const nlohmann::json answer = nlohmann::json::parse(text);
    if (!answer.is_array()) throw std::runtime_error("answer is not a JSON array");
    std::size_t placed = 0;
    for (const auto& entry : answer) {
        if (!entry.is_object()) throw std::runtime_error("answer entry is not a JSON object");
        auto status = entry.find("status");
        if (status == entry.end() || !status->is_string() || status->get<std::string>() != "success") continue;
        auto query = entry.find("query");
        const std::string ip = (query != entry.end() && query->is_string()) ? query->get<std::string>() : "";
        // Only IPs that were asked about are kept; the map holds exactly the input IPs.
        auto slot = result.find(ip);
        if (slot == result.end()) continue;
        slot.value() = GeoInfo{member_text(entry, "country"), member_text(entry, "countryCode"),
                               member_text(entry, "regionName"), member_text(entry, "city"),
                               member_text(entry, "isp"), member_text(entry, "org"), member_text(entry, "as")};
        ++placed;
    }
    return placed;
}

// The whole list is walked, so a broken entry after a match still discards the match.
namespace {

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

}  // namespace

std::optional<std::string> pick_txt_record(std::string_view text, std::string_view marker) {
    const std::runtime_error odd_shape("the answer has an unexpected shape");
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) throw std::runtime_error("the answer is not JSON");
    if (!doc.is_object()) throw odd_shape;
    if (auto failed = failed_status(doc)) throw std::runtime_error(*failed);
    auto answers = doc.find("Answer");
    if (answers == doc.end()) return std::nullopt;
    if (!answers->is_array()) throw odd_shape;

    // The whole list is walked, so a broken entry after a match still discards the match.
    std::optional<std::string> kept;
    for (const auto& a : *answers) {
        if (!a.is_object()) throw odd_shape;
        std::string_view data;
        auto d = a.find("data");
        if (d != a.end()) {
            if (!d->is_string()) throw odd_shape;
            data = d->get_ref<const std::string&>();
        }
        const std::string_view value = strip_quotes(data);
        if (!kept && value.starts_with(marker)) kept = std::string(value);
    }
    return kept;
}

}  // namespace vk
