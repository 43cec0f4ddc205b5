// The checks of a run's settings, shared by the command line, the window and the pipeline.
#include <algorithm>

#include "app/pipeline.h"
#include "common/dates.h"
#include "common/url_secrets.h"
#include "enrich/webhook.h"
#include "ingest/imap.h"
#include "store/pg_conn.h"

namespace vk {

namespace {

// A password in a command line is seen by every user of the machine (ps) and kept in shell histories.
std::optional<std::string> store_password_refusal(const std::string& dest) {
    static constexpr std::string_view no_password = "the URL must not hold a password";
    if (dest.starts_with("postgresql://") || dest.starts_with("postgres://")) {
        // Either finding is enough to refuse the destination: a password url_password sees in the
        // URL, or anything conninfo_secrets reports for the same text.
        if (url_password(dest) || !pg::conninfo_secrets(dest).empty())
            return std::string(no_password) + "; PostgreSQL reads it from PGPASSWORD or ~/.pgpass";
    } else if (dest.starts_with("clickhouse://") && url_password(dest)) {
        return std::string(no_password) + "; give it in VELMORAKIST_CLICKHOUSE_PASSWORD";
    }
    // Any other destination passes unexamined, whatever it contains.
    return std::nullopt;
}

}  // namespace

// Collects problems instead of stopping at the first, and the order of the checks is the order of
// the result, so moving one changes what first_problem returns.
std::vector<OptionProblem> validate(const RunOptions& opts) {
    using Kind = OptionProblem::Kind;
    std::vector<OptionProblem> found;
    const bool with_store = !opts.store.empty();
    if (!with_store && (opts.since || opts.until || opts.keep_days)) found.push_back({Kind::needs_store, "--store", {}});
    if (with_store) {
        if (auto why = store_password_refusal(opts.store)) found.push_back({Kind::store_password, "--store", opts.store, *why});
    }
    // Pairs hold pointers to the optionals, so `*day` is the optional and `**day` its text. This
    // runs without a store too: a lone --since of 2024-02-30 gives needs_store, then not_a_day.
    for (const auto& [name, day] : {std::pair{"--since", &opts.since}, std::pair{"--until", &opts.until}})
        if (*day && !valid_day(**day)) found.push_back({Kind::not_a_day, name, **day});
    if (!opts.imap_url.empty()) {
        if (url_password(opts.imap_url)) found.push_back({Kind::imap_password, "--imap", opts.imap_url});
        std::string why;
        if (!parse_imap_url(opts.imap_url, why)) found.push_back({Kind::imap_url, "--imap", opts.imap_url, why});
    } else if (opts.imap_since) {
        found.push_back({Kind::needs_imap, "--imap-since", *opts.imap_since});
    }
    // Kept apart from the branch above so that a malformed day without a mailbox yields needs_imap
    // alone.
    if (!opts.imap_url.empty() && opts.imap_since && !valid_day(*opts.imap_since))
        found.push_back({Kind::not_a_day, "--imap-since", *opts.imap_since});
    // Valid days are zero-padded to a fixed width, so comparing the texts compares the dates.
    // Equal days pass as a one-day period.
    if (opts.since && opts.until && valid_day(*opts.since) && valid_day(*opts.until) && *opts.until < *opts.since)
        found.push_back({Kind::period_order, "--until", *opts.until});
    if (opts.keep_days && *opts.keep_days < 0)
        found.push_back({Kind::negative_keep_days, "--keep-days", std::to_string(*opts.keep_days)});
    if (!opts.webhook_url.empty() && !valid_webhook_url(opts.webhook_url))
        found.push_back({Kind::webhook_url, "--webhook", opts.webhook_url});
    return found;
}

const OptionProblem* first_problem(const std::vector<OptionProblem>& problems,
                                   std::initializer_list<OptionProblem::Kind> kinds) {
    // The order of `problems` decides, not that of `kinds`. The returned pointer refers into the
    // caller's vector and must not outlive it.
    const auto hit = std::find_if(problems.begin(), problems.end(), [&](const OptionProblem& p) {
        return std::find(kinds.begin(), kinds.end(), p.kind) != kinds.end();
    });
    return hit == problems.end() ? nullptr : &*hit;
}

}  // namespace vk
