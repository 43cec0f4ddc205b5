// What the stores share: the varints and the packed auth results they keep (read back as written, by this version
// and by the one before), and the plan that keys and dates each report the same way in every engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/dates.h"
#include "ingest/copies.h"
#include "ingest/parse.h"
#include "store/store_keys.h"

namespace vk {
namespace {

using namespace store_keys;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST(StoreVarints, ReadAsWrittenAndSayWhereTheyEnd) {
    struct Case {
        std::string in;
        std::uint64_t value;
        VarintEnd end;
        std::size_t left;
    };
    const Case cases[] = {
        {bytes({0x00}), 0, VarintEnd::whole, 0},
        {bytes({0x7f, 0x05}), 127, VarintEnd::whole, 1},
        {bytes({0x80, 0x01}), 128, VarintEnd::whole, 0},
        {bytes({0x8f, 0x01}), 143, VarintEnd::whole, 0},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), std::numeric_limits<std::uint64_t>::max(),
         VarintEnd::whole, 0},
        // Cut off: what was read stays read, and the reader says so.
        {bytes({0x80}), 0, VarintEnd::cut, 0},
        {bytes({0x81, 0x81}), 129, VarintEnd::cut, 0},
        {"", 0, VarintEnd::cut, 0},
        // Ten bytes that all go on: never an eleventh, whatever follows.
        {std::string(10, '\x80') + '\x01', 0, VarintEnd::overlong, 1},
    };
    for (const Case& c : cases) {
        std::string_view in = c.in;
        std::uint64_t v = 7;
        EXPECT_EQ(c.end, read_varint(in, v)) << ::testing::PrintToString(c.in);
        EXPECT_EQ(c.value, v) << ::testing::PrintToString(c.in);
        EXPECT_EQ(c.left, in.size()) << ::testing::PrintToString(c.in);
    }
    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{16383},
                                  std::uint64_t{16384}, std::uint64_t{1} << 35,
                                  std::numeric_limits<std::uint64_t>::max()}) {
        std::string out;
        put_varint(out, v);
        std::string_view in = out;
        EXPECT_EQ(v, get_varint(in));
        EXPECT_TRUE(in.empty());
    }
}

/// A record's auth results and overrides as one comparable line.
std::string entries(std::span<const SpfAuthResult> spf, std::span<const DkimAuthResult> dkim,
                    std::span<const PolicyOverride> overrides) {
    std::string s;
    for (const auto& d : spf) s += "|spf " + std::string(d.domain) + " " + std::string(d.scope) + " " + std::string(d.result);
    for (const auto& d : dkim)
        s += "|dkim " + std::string(d.domain) + " " + std::string(d.selector) + " " + std::string(d.result);
    for (const auto& o : overrides) s += "|reason " + std::string(o.type) + " " + std::string(o.comment);
    return s;
}

/// Unpacks `blob` onto a report that holds entries already, and reads back the record's own.
std::string unpacked(std::string_view blob, const std::function<std::string_view(std::uint64_t)>& text) {
    ReportMeta meta;
    meta.spf_results.push_back({"earlier", "mfrom", "pass"});
    meta.overrides.push_back({"earlier", ""});
    const RecordPlace p = unpack_auth(blob, meta, text);
    return entries(std::span(meta.spf_results).subspan(p.spf_at, p.spf_n),
                   std::span(meta.dkim_results).subspan(p.dkim_at, p.dkim_n),
                   std::span(meta.overrides).subspan(p.over_at, p.over_n));
}

TEST(StoreAuthBlob, RoundTripsEveryShapeAndReadsTheBlobsOfTheVersionBefore) {
    // Ids beyond one varint byte and beyond 32 bits, as a large store's texts get them.
    const std::vector<std::uint64_t> ids = {1, 127, 128, 16384, std::uint64_t{1} << 35};
    std::map<std::string, std::uint64_t, std::less<>> id_of;
    std::map<std::uint64_t, std::string> text_of;
    std::size_t next = 0;
    auto id = [&](std::string_view t) {
        auto [it, fresh] = id_of.try_emplace(std::string(t), 0);
        if (fresh) {
            it->second = ids[next % ids.size()] + next;
            ++next;
            text_of[it->second] = t;
        }
        return it->second;
    };
    auto text = [&](std::uint64_t i) -> std::string_view { return text_of.at(i); };

    const std::vector<SpfAuthResult> spf = {{"a.example", "mfrom", "pass"}, {"b.example", "helo", "softfail"}};
    const std::vector<DkimAuthResult> dkim = {
        {"a.example", "s1", "fail"}, {"esp.example", "k2", "pass"}, {"esp.example", "", "none"}};
    const std::vector<PolicyOverride> reasons = {{"forwarded", "list"}, {"local_policy", ""}};
    struct Case {
        const char* name;
        std::span<const SpfAuthResult> spf;
        std::span<const DkimAuthResult> dkim;
        std::span<const PolicyOverride> overrides;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"spf only", spf, {}, {}},
        {"dkim and reasons", {}, dkim, reasons},
        {"all", spf, dkim, reasons},
    };
    for (const Case& c : cases) {
        ReportRecord rec;
        rec.spf_details = c.spf;
        rec.dkim_details = c.dkim;
        rec.overrides = c.overrides;
        std::string blob = "left from the record before";
        pack_auth(blob, rec, id);
        EXPECT_EQ(entries(c.spf, c.dkim, c.overrides), unpacked(blob, text)) << c.name;
    }

    // A blob that the version before wrote (the SQLite fixture store's record of 198.51.100.24), read with its
    // text ids as the texts.
    const std::string before = bytes({0x02, 0x8F, 0x01, 0x13, 0x11, 0x90, 0x01, 0x1B, 0x1C, 0x03, 0x03, 0x26, 0x11,
                                      0x91, 0x01, 0x28, 0x0E, 0x91, 0x01, 0x29, 0x11, 0x02, 0x20, 0x92, 0x01, 0x22,
                                      0x93, 0x01});
    std::deque<std::string> names;  // keeps what the views point at
    auto as_number = [&](std::uint64_t i) -> std::string_view { return names.emplace_back(std::to_string(i)); };
    EXPECT_EQ("|spf 143 19 17|spf 144 27 28|dkim 3 38 17|dkim 145 40 14|dkim 145 41 17|reason 32 146|reason 34 147",
              unpacked(before, as_number));
}

TEST(StoreAuthBlob, ADamagedBlobGivesNoMoreThanItHolds) {
    std::deque<std::string> names;  // keeps what the views point at
    auto as_number = [&](std::uint64_t i) -> std::string_view { return names.emplace_back(std::to_string(i)); };
    struct Case {
        const char* name;
        std::string blob;
        std::string want;
    };
    const Case cases[] = {
        {"empty", "", ""},
        // A count that no blob could hold is bounded by what follows it, never allocated for.
        {"huge spf count", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x05, 0x06, 0x07}),
         "|spf 5 6 7"},
        {"cut inside an entry", bytes({0x01, 0x05}), "|spf 5 0 0"},
        {"cut after the spf list", bytes({0x01, 0x05, 0x06, 0x07}), "|spf 5 6 7"},
        {"dkim count without entries", bytes({0x00, 0x09}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, unpacked(c.blob, as_number)) << c.name;
}

std::vector<LoadedReport> loaded(std::initializer_list<std::string> xmls) {
    std::vector<LoadedReport> out;
    for (const std::string& xml : xmls) {
        LoadedReport r;
        r.label = "r" + std::to_string(out.size()) + ".xml";
        std::ostringstream lines;
        r.records = parse_xml(xml, r.label, lines);
        out.push_back(std::move(r));
    }
    return out;
}

std::string report(std::string_view org, std::string_view id, std::string_view range) {
    return "<feedback><report_metadata><org_name>" + std::string(org) + "</org_name>" +
           (id.empty() ? "" : "<report_id>" + std::string(id) + "</report_id>") + "<date_range>" + std::string(range) +
           "</date_range></report_metadata><policy_published><domain>example.com</domain></policy_published>"
           "<record><row><source_ip>192.0.2.1</source_ip><count>3</count></row><identifiers><header_from>"
           "example.com</header_from></identifiers></record></feedback>";
}

TEST(StoreReportPlan, KeysAndDatesEachReportAsEveryEngineStoresIt) {
    std::vector<LoadedReport> reports = loaded({
        report(" Google.COM ", "r1", "<begin>1704067200</begin><end>1704153599</end>"),
        report("Other", "", "<begin>1704067200</begin><end>1704153599</end>"),
        report("Late", "r3", "<begin>junk</begin><end>1704153599</end>"),
        report("Undated", "r4", "<begin>junk</begin><end>junk</end>"),
    });
    reports.emplace_back().label = "broken.xml";
    reports.back().failed = true;
    reports.emplace_back().label = "empty.xml";
    const FileSource file{"/in/a.zip", 10, 20};
    const std::vector<ReportPlan> plans = plan_reports(file, reports);
    ASSERT_EQ(reports.size(), plans.size());

    EXPECT_EQ(report_org_key(" Google.COM "), plans[0].org_key);
    EXPECT_EQ("r1", plans[0].report_id);
    EXPECT_EQ(report_digest(*reports[0].records.front().report, reports[0].records), plans[0].digest);
    EXPECT_EQ("2024-01-01", plans[0].day_from);
    EXPECT_EQ("2024-01-01", plans[0].day_to);
    // Without an id a report is known by its content alone, whoever sent it.
    EXPECT_EQ("", plans[1].org_key);
    EXPECT_EQ("", plans[1].report_id);
    // A range with one readable end is dated by that end; one with none by no day at all.
    EXPECT_EQ("2024-01-01", plans[2].day_from);
    EXPECT_EQ("2024-01-01", plans[2].day_to);
    EXPECT_EQ("", plans[3].day_from);
    EXPECT_EQ("", plans[3].day_to);
    // Reports without content are known by their source and place, and dated today so that they age out.
    for (const std::size_t i : {4u, 5u}) {
        EXPECT_FALSE(plans[i].has_meta);
        EXPECT_EQ("source:" + source_key(file, reports[i].label, i), plans[i].digest);
        EXPECT_EQ(days_ago_utc(0), plans[i].day_from);
        EXPECT_EQ(days_ago_utc(0), plans[i].day_to);
    }
    EXPECT_NE(plans[4].digest, plans[5].digest);
    EXPECT_NE(plan_reports(FileSource{"/in/a.zip", 10, 21}, reports)[4].digest, plans[4].digest);
}

}  // namespace
}  // namespace vk
