/*
 * Turns the spooled rows of one scope into its figures: the counts are summed, then each shape row
 * is rebuilt as a record and fed to the aggregation. RowBinary carries no column names, so the
 * order and width of the reads must match the queries' columns exactly. The streams only move
 * forward, so scopes have to be asked for in the order the answers are sorted by.
 */
#include "store/clickhouse_answers.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "common/text_store.h"

namespace vk {

namespace {

/// The report a run of shapes is read as: a new one whenever a report-level text changes, so that within one
/// report each text keeps one place, as the loader's records do.
struct ShapeReport {
    std::shared_ptr<ReportMeta> meta;
    TextInterner texts{nullptr, {}};
    std::array<std::string, 6> fields;  // org, domain, date, policy, aspf, adkim

    // Keeps the current report when all six texts equal those of the row before, so neighbouring
    // rows of one report share one meta.
    void use(std::array<std::string, 6>&& next) {
        if (meta && next == fields) return;
        fields = std::move(next);
        meta = std::make_shared<ReportMeta>();
        meta->reporting_org = fields[0];
        meta->published_domain = fields[1];
        meta->date = fields[2];
        meta->policy = fields[3];
        meta->aspf = fields[4];
        meta->adkim = fields[5];
        // Texts kept from here on go into the new meta's store, so a record must hold that meta
        // for as long as it uses them.
        texts = TextInterner{&meta->texts, {}};
    }
    std::string_view keep(const std::string& text) { return intern(texts, text); }
};

}  // namespace

void read_scope(FigureAnswers& s, const std::string& scope, DomainFigures& out) {
    // A scope whose row is not next adds nothing; the sums go on top of what `out` already holds.
    for (RowStream& r = *s.scopes; r.at(scope); r.advance()) {
        out.records += static_cast<std::size_t>(r.num<std::uint64_t>());
        out.reports += static_cast<std::size_t>(r.num<std::uint64_t>());
    }
    Aggregation aggregation = begin_aggregate();
    ShapeReport report;
    std::vector<SpfAuthResult> spf;
    std::vector<DkimAuthResult> dkim;
    std::vector<PolicyOverride> overrides;
    for (RowStream& r = *s.shapes; r.at(scope); r.advance()) {
        std::array<std::string, 6> fields;
        for (std::string& f : fields) f = r.str();
        report.use(std::move(fields));
        RecordShape shape;
        ReportRecord& rec = shape.record;
        rec.report = report.meta;
        rec.source_ip = report.keep(r.str());
        rec.envelope_from = report.keep(r.str());
        rec.header_from = report.keep(r.str());
        rec.disposition = report.keep(r.str());
        rec.dkim_policy = report.keep(r.str());
        rec.spf_policy = report.keep(r.str());
        // Bit 0 is SPF and bit 1 is DKIM: 2 means DKIM alone aligned, 3 means both.
        const auto aligned = r.num<std::uint8_t>();
        rec.spf_aligned = (aligned & 1) != 0;
        rec.dkim_aligned = (aligned & 2) != 0;
        std::array<std::vector<std::string>, 8> lists;
        // Lists 0 to 2 describe SPF, 3 to 5 DKIM, 6 and 7 the overrides; the first of each group
        // sets how many entries it gets.
        for (std::vector<std::string>& l : lists) l = r.strings();
        // A list shorter than its first column reads as the replay reads it: empty texts.
        auto at = [&report](const std::vector<std::string>& l, std::size_t i) {
            return i < l.size() ? report.keep(l[i]) : std::string_view();
        };
        spf.clear();
        dkim.clear();
        overrides.clear();
        for (std::size_t i = 0; i < lists[0].size(); ++i)
            spf.push_back({at(lists[0], i), at(lists[1], i), at(lists[2], i)});
        for (std::size_t i = 0; i < lists[3].size(); ++i)
            dkim.push_back({at(lists[3], i), at(lists[4], i), at(lists[5], i)});
        for (std::size_t i = 0; i < lists[6].size(); ++i) overrides.push_back({at(lists[6], i), at(lists[7], i)});
        rec.spf_details = spf;
        rec.dkim_details = dkim;
        rec.overrides = overrides;
        // These reads take 8, 8 and 4 raw bytes; another width in the query would shift everything
        // read after it.
        rec.count = r.num<std::int64_t>();
        shape.last.first = r.num<std::uint64_t>();
        shape.last.second = r.num<std::uint32_t>();
        aggregate_shape(*aggregation, shape);
    }
    out.aggregate = finish_aggregate(std::move(aggregation));
}

}  // namespace vk
