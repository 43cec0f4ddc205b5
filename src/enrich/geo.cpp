#include "enrich/geo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "common/format.h"
#include "common/json.h"
#include "enrich/http.h"

namespace vk {

namespace {

constexpr std::size_t BATCH_SIZE = 100;
constexpr std::chrono::milliseconds BATCH_PAUSE{1500};
constexpr std::chrono::seconds GEO_WAIT{12};
constexpr const char* GEO_FIELDS = "query,status,country,countryCode,regionName,city,isp,org,as";

// The IP texts come from the reports, so each goes through the JSON string writer; the separators
// (", " and ": ") are written out here because the service's expected body is fixed byte for byte.
std::string batch_body(std::span<const std::string> batch) {
    std::string body = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) body += ", ";
        body += R"({"query": )";
        append_json_string(body, batch[i]);
        body += R"(, "fields": ")";
        body += GEO_FIELDS;
        body += "\"}";
    }
    body += "]";
    return body;
}

// A member as the service wrote it; missing or null reads as empty text.
std::string member_text(const nlohmann::json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Fills the result entry by entry, so what an answer filled before a bad entry stays filled.
void apply_answer(std::string_view text, GeoMap& result) {
    const nlohmann::json answer = nlohmann::json::parse(text);
    if (!answer.is_array()) throw std::runtime_error("answer is not a JSON array");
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
    }
}

}  // namespace

GeoMap geolocate(std::span<const std::string> ips, std::string_view host, std::ostream& out, const SleepFn& sleep) {
    GeoMap result;
    for (const auto& ip : ips) result.emplace(ip, GeoInfo{});

    const std::size_t batches = (ips.size() + BATCH_SIZE - 1) / BATCH_SIZE;
    out << "  Geolocating " << ips.size() << " IP(s) in " << batches << " batch(es)…" << std::endl;

    const std::string url = "http://" + std::string(host) + "/batch?fields=" + GEO_FIELDS;
    for (std::size_t b = 0; b < batches; ++b) {
        if (b > 0) {
            if (sleep)
                sleep(BATCH_PAUSE);
            else
                std::this_thread::sleep_for(BATCH_PAUSE);
        }
        const std::size_t start = b * BATCH_SIZE;
        const auto batch = ips.subspan(start, std::min(BATCH_SIZE, ips.size() - start));
        try {
            apply_answer(http_post_json(url, batch_body(batch), GEO_WAIT), result);
        } catch (const std::exception& e) {
            out << "    ⚠  Geo batch " << (b + 1) << " failed: " << console_safe(e.what()) << std::endl;
        }
    }
    return result;
}

}  // namespace vk
