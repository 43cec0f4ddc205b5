/*
 * Builds small MaxMind databases with a Perl script and checks what GeoDatabases reads from them,
 * how it reports files it cannot open, and how geolocate_local turns lookups into a map. Each test
 * writes its databases to a temporary directory and opens them as one set, so a result can combine
 * fields from several files. The Perl writer has to be installed, or the tests fail while
 * preparing their data.
 */
#include "enrich/geo_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace vk {

// gtest finds this by argument-dependent lookup when a comparison fails, so it has to sit in vk
// and not in the unnamed namespace below.
void PrintTo(const GeoInfo& g, std::ostream* os) {
    *os << "{" << g.country << "|" << g.countryCode << "|" << g.region << "|" << g.city << "|" << g.isp << "|"
        << g.org << "|" << g.as << "}";
}

namespace {

namespace fs = std::filesystem;

// Writes a database with Debian's MaxMind DB writer for Perl; nothing is downloaded.
std::string make_mmdb(const fs::path& dir, const std::string& name, const std::string& spec_json) {
    const fs::path spec = dir / (name + ".json"), out = dir / (name + ".mmdb");
    // The stream closes at the end of this statement, so the script reads a complete file.
    std::ofstream(spec) << spec_json;
    const std::string cmd = "perl '" + std::string(VK_SOURCE_DIR) + "/tests/enrich/make_mmdb.pl' '" + out.string() +
                            "' '" + spec.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not write " + out.string());
    return out.string();
}

// The GeoLite2 / DB-IP layout: nested "names" maps, subdivisions as a list.
const char* CITY = R"({"type": "GeoLite2-City",
  "types": {"country": "map", "city": "map", "names": "map", "subdivisions": ["array", "map"]},
  "networks": {
    "192.0.2.0/24": {"country": {"iso_code": "DE", "names": {"en": "Germany", "de": "Deutschland"}},
                     "subdivisions": [{"names": {"en": "Hesse"}}], "city": {"names": {"en": "Frankfurt"}}},
    "2001:db8::/32": {"country": {"iso_code": "SE", "names": {"en": "Sweden"}}}}})";
const char* ASN = R"({"type": "GeoLite2-ASN",
  "types": {"autonomous_system_number": "uint32"},
  "networks": {
    "192.0.2.0/25": {"autonomous_system_number": 15169, "autonomous_system_organization": "Google LLC"},
    "198.51.100.0/24": {"autonomous_system_number": 64500, "autonomous_system_organization": "Example Net"}}})";
// IPinfo Lite: flat keys.
const char* IPINFO = R"({"type": "ipinfo lite",
  "networks": {"203.0.113.0/24": {"country": "Chile", "country_code": "CL", "asn": "AS64501",
                                  "as_name": "Andes Hosting", "as_domain": "andes.example"}}})";

TEST(GeoDatabases, FillsTheServicesFieldsFromEachLayout) {
    vk::testing::TempDir dir;
    const std::vector<std::string> files{make_mmdb(dir.path, "city", CITY), make_mmdb(dir.path, "asn", ASN),
                                         make_mmdb(dir.path, "ipinfo", IPINFO)};
    const GeoDatabases dbs(files);
    EXPECT_EQ(dbs.names(), "city.mmdb, asn.mmdb, ipinfo.mmdb");
    struct Case {
        std::string ip;
        GeoInfo want;
    };
    const Case cases[] = {
        {"192.0.2.7", {"Germany", "DE", "Hesse", "Frankfurt", "Google LLC", "Google LLC", "AS15169 Google LLC"}},
        {"192.0.2.200", {"Germany", "DE", "Hesse", "Frankfurt", "", "", ""}},
        {"198.51.100.1", {"", "", "", "", "Example Net", "Example Net", "AS64500 Example Net"}},
        {"203.0.113.9", {"Chile", "CL", "", "", "Andes Hosting", "Andes Hosting", "AS64501 Andes Hosting"}},
        {"2001:db8::1", {"Sweden", "SE", "", "", "", "", ""}},
        {"192.0.3.1", {}},
        {"localhost", {}},
        {"not an ip", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(dbs.lookup(c.ip), c.want) << c.ip;

    std::ostringstream out;
    const std::vector<std::string> ips{"203.0.113.9", "192.0.3.1"};
    const GeoMap map = geolocate_local(ips, dbs, out);
    EXPECT_EQ(out.str(), "  Geolocating 2 IP(s) from the local database(s)…\n");
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "203.0.113.9");
    // An address found in no database still gets an entry, with empty fields.
    EXPECT_EQ(map.at("192.0.3.1"), GeoInfo{});
}

TEST(GeoDatabases, MissingOrForeignFileIsOneClearError) {
    vk::testing::TempDir dir;
    std::ofstream(dir.path / "fake.mmdb") << "this is not a database";
    const std::string good = make_mmdb(dir.path, "city", CITY);
    struct Case {
        std::string file, message;
    };
    // A directory counts as not found. The last message ends in " (" because the reason after it
    // is left open, hence the prefix comparison below.
    const Case cases[] = {
        {(dir.path / "missing.mmdb").string(), "Geolocation database not found: " + (dir.path / "missing.mmdb").string()},
        {dir.path.string(), "Geolocation database not found: " + dir.path.string()},
        {(dir.path / "fake.mmdb").string(), "Not a MaxMind DB file: " + (dir.path / "fake.mmdb").string() + " ("},
    };
    for (const Case& c : cases) {
        try {
            // The good file comes first, so the error has to come from the second one, and one bad
            // file fails the whole set.
            const std::vector<std::string> files{good, c.file};
            GeoDatabases dbs(files);
            ADD_FAILURE() << c.file;
        } catch (const GeoDbError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vk
