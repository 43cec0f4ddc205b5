#include "analysis/figures.h"

#include <utility>

#include "common/text.h"

namespace vk {

RecordFigures::RecordFigures(const FigureWants& wants, bool facts_from_these)
    : facts_(wants.facts && facts_from_these),
      domains_(wants.per_domain ? std::make_shared<OrderedMap<std::string, Domain>>() : nullptr) {}

void RecordFigures::add(std::span<const ReportRecord> records) {
    aggregate_more(*run_, records);
    // A report's records come together; one without a date range is read as starting at the epoch.
    for (const ReportRecord& r : records)
        if (r.report.get() != last_report_) {
            last_report_ = r.report.get();
            if (r.report->date == UNDATED_DAY) ++undated_;
        }
    if (facts_) collect_facts(collected_, records);
    if (!domains_) return;
    // A batch holds whole reports, mostly of one domain: look the domain up once per run of equal names.
    std::size_t i = 0;
    while (i < records.size()) {
        const std::string_view name = records[i].report->published_domain;
        std::size_t j = i + 1;
        while (j < records.size() && records[j].report->published_domain == name) ++j;
        Domain& one = (*domains_)[lower_text(name)];
        const std::span<const ReportRecord> run = records.subspan(i, j - i);
        aggregate_more(*one.aggregation, run);
        one.records += run.size();
        for (const ReportRecord& r : run)
            if (r.report.get() != one.last_report) {
                one.last_report = r.report.get();
                ++one.reports;
            }
        i = j;
    }
}

void RecordFigures::add_facts(std::span<const ReportRecord> records) { collect_facts(collected_, records); }

RunFigures RecordFigures::finish(std::size_t report_count, std::size_t record_count) {
    RunFigures out;
    out.report_count = report_count;
    out.record_count = record_count;
    out.undated_reports = undated_;
    out.aggregate = finish_aggregate(std::move(run_));
    out.facts = std::move(collected_);
    if (domains_)
        out.domains = [domains = std::move(domains_)](const DomainFiguresEach& each) {
            std::size_t n = 0;
            for (auto it = domains->begin(); it != domains->end(); ++it, ++n) {
                Domain& one = it.value();
                // Each domain's figures are finished, handed on and let go before the next: memory holds one
                // domain's figures at a time.
                DomainFigures figures{it->first, one.records, one.reports,
                                      finish_aggregate(std::move(one.aggregation))};
                each(figures);
            }
            return n;
        };
    return out;
}

}  // namespace vk
