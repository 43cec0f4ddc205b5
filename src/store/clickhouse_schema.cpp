#include "store/clickhouse_schema.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "store/clickhouse_rows.h"
#include "store/store_keys.h"

namespace vk::ch {

namespace {

// Bumped whenever the tables change; upgrade() adds what a store of an older version lacks.
constexpr int SCHEMA_VERSION = 2;

/// Where a report's rows live: copies of a report (same key) always meet on one shard, so the engine collapses them.
constexpr const char* SHARD_KEY = "cityHash64(if(report_id = '', digest, concat(org_key, '\\n', report_id)))";

struct TableDef {
    const char* name;
    const char* columns;
    const char* engine;  ///< for the table holding the rows
    const char* shard;   ///< the Distributed table's sharding key
};

// The sorting keys never hold an import time: copies imported by racing importers are the same row to the engine.
// Reports and records are kept in monthly parts by their first day (YYYY-MM), which every copy of a report shares
// (its date range is part of its digest), so copies still meet in one part and old months are whole parts.
// `keep` makes the earliest stored copy the one a merge keeps; queries never rely on merges (GROUP BY on the key).
constexpr TableDef TABLES[] = {
    {"reports",
     "org_key String, report_id String, digest String, label String, failed UInt8, org String, email String, "
     "domain String, date String, date_begin String, date_end String, policy String, sp String, pct String, "
     "adkim String, aspf String, begin_ts Int64, end_ts Int64, day_from String, day_to String, record_count UInt32, "
     "stored_at UInt64, keep UInt64",
     "ReplacingMergeTree(keep) PARTITION BY substring(day_from, 1, 7) ORDER BY (org_key, report_id, digest)",
     SHARD_KEY},
    {"records",
     "org_key String, report_id String, digest String, seq UInt32, domain String, org String, day_from String, "
     "day_to String, ip String, header_from String, envelope_from String, count Int64, disposition String, "
     "dkim String, spf String, aligned UInt8, spf_domain Array(String), spf_scope Array(String), "
     "spf_result Array(String), dkim_domain Array(String), dkim_selector Array(String), dkim_result Array(String), "
     "reason_type Array(String), reason_comment Array(String)",
     "ReplacingMergeTree PARTITION BY substring(day_from, 1, 7) ORDER BY (org_key, report_id, digest, seq)",
     SHARD_KEY},
    {"files", "path String, size UInt64, mtime_ns Int64, inode UInt64, ctime_ns Int64",
     "ReplacingMergeTree ORDER BY (path, size, mtime_ns)", "cityHash64(path)"},
    // `failed`: 0 a message imported, 1 one the server failed to send (asked for again), 2 one given up on.
    {"mailboxes",
     "server String, user String, mailbox String, uidvalidity UInt64, uid UInt64, stored_at UInt64, failed UInt8",
     "MergeTree ORDER BY (server, user, mailbox)", "cityHash64(server, user, mailbox)"},
    {"dns_seen", "domain String, has_spf UInt8, spf String, has_dmarc UInt8, dmarc String, seen_at UInt64",
     "MergeTree ORDER BY domain", "cityHash64(domain)"},
};

bool all_tables(const ClickHouseUrl& url, const std::set<std::string>& have) {
    for (const TableDef& t : TABLES) {
        if (!have.contains(t.name)) return false;
        if (!url.cluster.empty() && !have.contains(std::string(t.name) + "_local")) return false;
    }
    return true;
}

/// Adds to a store of an older version the columns it lacks: every node's own tables first, then every
/// Distributed table (one altered first refuses inserts), the version last, so that a run stopped halfway
/// leaves the old version, and the next run adds what is still missing.
void upgrade(Connection& c, const std::vector<std::size_t>& nodes) {
    const ClickHouseUrl& url = c.url();
    Http& http = c.http();
    struct Added {
        const char* table;
        const char* column;
        const char* type;
    };
    // Version 2: a file's inode and change time (0 for rows kept before: they match as before), and the
    // mailbox rows of messages the server failed to send (0 for rows kept before: imported).
    static constexpr Added ADDED[] = {
        {"files", "inode", "UInt64"}, {"files", "ctime_ns", "Int64"}, {"mailboxes", "failed", "UInt8"}};
    const std::string db = "`" + url.database + "`";
    auto add_missing = [&](std::size_t n, bool local) {
        for (const Added& a : ADDED) {
            const std::string name = local && !url.cluster.empty() ? std::string(a.table) + "_local" : a.table;
            RowReader have(http.run(n, "SELECT count() FROM system.columns WHERE database = " +
                                            lit(url.database) + " AND table = " + lit(name) +
                                            " AND name = " + lit(a.column) + " FORMAT RowBinary"));
            if (have.num<std::uint64_t>() != 0) continue;
            http.run(n, "ALTER TABLE " + db + ".`" + name + "` ADD COLUMN " + a.column + " " + a.type);
        }
    };
    for (const std::size_t n : nodes) add_missing(n, true);
    if (!url.cluster.empty())
        for (const std::size_t n : nodes) add_missing(n, false);
    for (const std::size_t n : nodes) {
        std::string row;
        put_int<std::uint32_t>(row, SCHEMA_VERSION);
        http.run(n, "INSERT INTO " + db + ".velmorakist_schema FORMAT RowBinary", &row);
    }
}

/// Creates what is missing on node `n`; true when it held the whole store already.
bool prepare_node(Connection& c, std::size_t n, const std::string& shown, bool& older) {
    const ClickHouseUrl& url = c.url();
    Http& http = c.http();
    const std::string db = "`" + url.database + "`";
    std::set<std::string> have;
    {
        RowReader rows(http.run(n, "SELECT name FROM system.tables WHERE database = " + lit(url.database) +
                                        " FORMAT RowBinary"));
        while (!rows.done()) have.emplace(rows.str());
    }
    if (have.contains("velmorakist_schema")) {
        RowReader v(http.run(n, "SELECT toUInt32(max(version)) FROM " + db +
                                     ".velmorakist_schema FORMAT RowBinary"));
        const auto version = v.num<std::uint32_t>();
        if (version > SCHEMA_VERSION)
            throw store_keys::newer_store(shown, version, SCHEMA_VERSION);
        if (version == SCHEMA_VERSION && all_tables(url, have)) return true;
        older = older || version < SCHEMA_VERSION;
    }
    http.run(n, "CREATE DATABASE IF NOT EXISTS " + db);
    for (const TableDef& t : TABLES) {
        const std::string own = url.cluster.empty() ? t.name : std::string(t.name) + "_local";
        if (!have.contains(own))
            http.run(n, "CREATE TABLE IF NOT EXISTS " + db + ".`" + own + "` (" + t.columns + ") ENGINE = " +
                             t.engine);
        if (!url.cluster.empty() && !have.contains(t.name))
            http.run(n, "CREATE TABLE IF NOT EXISTS " + db + ".`" + t.name + "` AS " + db + ".`" + own +
                             "` ENGINE = Distributed(" + url.cluster + ", " + url.database + ", " + own + ", " +
                             t.shard + ")");
    }
    if (!have.contains("velmorakist_schema")) {
        // A MergeTree table, not a Log one: two first runs at once may create and fill it together.
        http.run(n, "CREATE TABLE IF NOT EXISTS " + db +
                         ".velmorakist_schema (version UInt32) ENGINE = ReplacingMergeTree ORDER BY version");
        RowReader v(http.run(n, "SELECT count() FROM " + db + ".velmorakist_schema FORMAT RowBinary"));
        if (v.num<std::uint64_t>() == 0) {
            std::string row;
            put_int<std::uint32_t>(row, SCHEMA_VERSION);
            http.run(n, "INSERT INTO " + db + ".velmorakist_schema FORMAT RowBinary", &row);
        }
    }
    return false;
}

}  // namespace

void prepare_schema(Connection& c, const std::string& shown) {
    // Every node of a cluster gets its own tables, one by one: ON CLUSTER would need ZooKeeper.
    std::vector<std::size_t> nodes = c.shard_nodes();
    // The node in use first: a newer store is refused before anything is created anywhere.
    std::stable_partition(nodes.begin(), nodes.end(), [&](std::size_t n) { return n == c.node(); });
    bool exists = false, older = false;
    for (const std::size_t n : nodes) {
        try {
            exists = prepare_node(c, n, shown, older) || exists;
        } catch (const ChError& e) {
            // A node that is down is no obstacle where the store already exists: the others serve it.
            if (e.unreachable && exists) continue;
            throw store_keys::store_failure("open", shown, e.what());
        }
    }
    if (!older) return;
    try {
        upgrade(c, nodes);
    } catch (const ChError& e) {
        throw store_keys::store_failure("upgrade", shown, e.what());
    }
}

}  // namespace vk::ch
