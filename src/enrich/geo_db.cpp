#include "enrich/geo_db.h"

#include <maxminddb.h>

#include <arpa/inet.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include "common/format.h"

namespace vk {

struct GeoDatabases::Db {
    MMDB_s mmdb{};
    std::string path;
    bool open = false;
    ~Db() {
        if (open) MMDB_close(&mmdb);
    }
};

namespace {

// The value at a path of keys and array indexes in the entry, as text; nothing when absent or not a text or number.
std::optional<std::string> text_at(MMDB_entry_s& entry, std::initializer_list<const char*> path) {
    std::vector<const char*> keys(path);
    keys.push_back(nullptr);
    MMDB_entry_data_s data{};
    const int rc = MMDB_aget_value(&entry, &data, keys.data());
    if (rc != MMDB_SUCCESS || !data.has_data) return std::nullopt;
    switch (data.type) {
        case MMDB_DATA_TYPE_UTF8_STRING:
            return std::string(data.utf8_string, data.data_size);
        case MMDB_DATA_TYPE_UINT16: return std::to_string(data.uint16);
        case MMDB_DATA_TYPE_UINT32: return std::to_string(data.uint32);
        case MMDB_DATA_TYPE_UINT64: return std::to_string(data.uint64);
        case MMDB_DATA_TYPE_INT32: return std::to_string(data.int32);
        default: return std::nullopt;
    }
}

void fill(std::string& field, std::optional<std::string> value) {
    if (field.empty() && value) field = std::move(*value);
}

// The layouts in use: GeoLite2 / GeoIP2 / DB-IP (nested "names" maps and autonomous_system_* keys) and
// IPinfo Lite (flat keys). Each field takes the first layout that has it.
void read_entry(MMDB_entry_s& e, GeoInfo& g) {
    fill(g.country, text_at(e, {"country", "names", "en"}));
    fill(g.country, text_at(e, {"country"}));
    fill(g.countryCode, text_at(e, {"country", "iso_code"}));
    fill(g.countryCode, text_at(e, {"country_code"}));
    fill(g.region, text_at(e, {"subdivisions", "0", "names", "en"}));
    fill(g.city, text_at(e, {"city", "names", "en"}));
    fill(g.city, text_at(e, {"city"}));

    auto as_org = text_at(e, {"autonomous_system_organization"});
    if (!as_org) as_org = text_at(e, {"as_name"});
    fill(g.isp, text_at(e, {"isp"}));
    fill(g.isp, as_org);
    fill(g.org, text_at(e, {"organization"}));
    fill(g.org, as_org);

    // The service writes "AS15169 Google LLC"; build the same text.
    std::optional<std::string> asn = text_at(e, {"autonomous_system_number"});
    if (asn) asn = "AS" + *asn;
    if (!asn) asn = text_at(e, {"asn"});
    if (asn && g.as.empty()) g.as = as_org ? *asn + " " + *as_org : *asn;
}

}  // namespace

GeoDatabases::GeoDatabases(std::span<const std::string> files) {
    for (const auto& f : files) {
        auto db = std::make_unique<Db>();
        db->path = f;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f, ec))
            throw GeoDbError("Geolocation database not found: " + f);
        const int rc = MMDB_open(f.c_str(), MMDB_MODE_MMAP, &db->mmdb);
        if (rc != MMDB_SUCCESS)
            throw GeoDbError("Not a MaxMind DB file: " + f + " (" + MMDB_strerror(rc) + ")");
        db->open = true;
        dbs_.push_back(std::move(db));
    }
}

GeoDatabases::~GeoDatabases() = default;

GeoInfo GeoDatabases::lookup(const std::string& ip) const {
    GeoInfo g;
    // Only address texts are looked up: libmaxminddb would hand anything else to the system resolver.
    unsigned char buf[16];
    if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) return g;
    for (const auto& db : dbs_) {
        int gai_error = 0, mmdb_error = 0;
        MMDB_lookup_result_s r = MMDB_lookup_string(&db->mmdb, ip.c_str(), &gai_error, &mmdb_error);
        if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !r.found_entry) continue;
        read_entry(r.entry, g);
    }
    return g;
}

std::string GeoDatabases::names() const {
    std::string out;
    for (const auto& db : dbs_) {
        if (!out.empty()) out += ", ";
        out += std::filesystem::path(db->path).filename().string();
    }
    return out;
}

GeoMap geolocate_local(std::span<const std::string> ips, const GeoDatabases& dbs, std::ostream& out) {
    out << "  Geolocating " << ips.size() << " IP(s) from the local database(s)…" << std::endl;
    GeoMap result;
    for (const auto& ip : ips) result.emplace(ip, dbs.lookup(ip));
    return result;
}

}  // namespace vk
