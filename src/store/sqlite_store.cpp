/*
 * Keeps mail reports in one SQLite file, so that later runs can skip what was read before and
 * replay what was stored. open_sqlite_store checks the file, opens it and brings its tables up to
 * date, and only then builds the SqliteStore, whose prepared statements need those tables. An
 * import writes reports, their records and the mark of their source in one transaction. Each text
 * is stored once and referred to by id, and a report finds its records through a range of
 * consecutive record ids. Replay reads texts, reports and records back in one read transaction and
 * hands them to a sink report by report. The in-memory copies of text ids and known files must
 * agree with the tables, so what a failed write added to them is taken back or never put in.
 */
#include "store/sqlite_store.h"

#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/format.h"
#include "common/ordered_map.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "store/store_keys.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

using store_keys::REPORT_TEXTS;

// Marks a file as one of our stores ("VKHS"), so a foreign database is never taken for one.
constexpr std::int32_t APPLICATION_ID = 0x564B4853;
// Bumped whenever the tables change; MIGRATIONS[v - 1] takes a store from version v to v + 1.
constexpr int SCHEMA_VERSION = 4;
// Handed to sqlite3_busy_timeout: a statement that meets another process's lock keeps trying for
// up to 30 seconds before it fails as busy.
constexpr int BUSY_WAIT_MS = 30000;

// The tables of the newest version, used for a new store, which runs no migration. A change here
// needs a matching step in MIGRATIONS, or new and migrated stores would differ. Most INTEGER
// columns named after a text, such as org, policy or ip, hold an id in texts. records has no
// column for its report: first_record and last_record in reports are the one link between them,
// and 0 to -1 means no records.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE texts (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE);
CREATE TABLE reports (
    id INTEGER PRIMARY KEY,
    org_key TEXT NOT NULL,
    report_id TEXT NOT NULL,
    digest TEXT NOT NULL,
    label TEXT NOT NULL,
    failed INTEGER NOT NULL,
    org INTEGER NOT NULL, email INTEGER NOT NULL, domain INTEGER NOT NULL,
    date INTEGER NOT NULL, date_begin INTEGER NOT NULL, date_end INTEGER NOT NULL,
    policy INTEGER NOT NULL, pct INTEGER NOT NULL, adkim INTEGER NOT NULL, aspf INTEGER NOT NULL,
    day_from TEXT, day_to TEXT,
    first_record INTEGER NOT NULL, last_record INTEGER NOT NULL,
    stored_at INTEGER NOT NULL,
    sp INTEGER, begin_ts INTEGER, end_ts INTEGER,
    UNIQUE (org_key, report_id, digest)
);
CREATE INDEX reports_day_to ON reports (day_to);
CREATE INDEX reports_org_day ON reports (org, day_from);
CREATE TABLE records (
    id INTEGER PRIMARY KEY,
    ip INTEGER NOT NULL, header_from INTEGER NOT NULL, envelope_from INTEGER NOT NULL,
    count INTEGER NOT NULL,
    disposition INTEGER NOT NULL, dkim INTEGER NOT NULL, spf INTEGER NOT NULL, aligned INTEGER NOT NULL,
    auth BLOB NOT NULL
);
CREATE TABLE files (
    path TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
    inode INTEGER NOT NULL DEFAULT 0, ctime_ns INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (path, size, mtime_ns)
) WITHOUT ROWID;
CREATE TABLE mailboxes (
    server TEXT NOT NULL, user TEXT NOT NULL, mailbox TEXT NOT NULL,
    uidvalidity INTEGER NOT NULL, highest_uid INTEGER NOT NULL,
    PRIMARY KEY (server, user, mailbox)
) WITHOUT ROWID;
CREATE TABLE dns_seen (domain TEXT PRIMARY KEY, spf TEXT, dmarc TEXT, seen_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE failed_uids (
    server TEXT NOT NULL, user TEXT NOT NULL, mailbox TEXT NOT NULL, uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL,
    PRIMARY KEY (server, user, mailbox, uid)
) WITHOUT ROWID;
)sql";

// Steps from one schema version to the next, each run inside the migration's single transaction.
constexpr const char* MIGRATIONS[] = {
    // 1 -> 2: per-organisation questions over a period need not read every report.
    "CREATE INDEX reports_org_day ON reports (org, day_from);",
    // 2 -> 3: the changes since last time read the subdomain policy, the exact times of a report's range and the
    // DNS records the last run saw. Reports stored before have none of these (NULL) and are dated by their days.
    "ALTER TABLE reports ADD COLUMN sp INTEGER; ALTER TABLE reports ADD COLUMN begin_ts INTEGER; "
    "ALTER TABLE reports ADD COLUMN end_ts INTEGER; "
    "CREATE TABLE dns_seen (domain TEXT PRIMARY KEY, spf TEXT, dmarc TEXT, seen_at INTEGER NOT NULL) WITHOUT ROWID;",
    // 3 -> 4: a file is also known by its inode and change time, and a mailbox keeps the UIDs the server failed
    // to send. Files kept before have 0 for both and still match on path, size and time.
    "ALTER TABLE files ADD COLUMN inode INTEGER NOT NULL DEFAULT 0; "
    "ALTER TABLE files ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0; "
    "CREATE TABLE failed_uids (server TEXT NOT NULL, user TEXT NOT NULL, mailbox TEXT NOT NULL, "
    "uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL, PRIMARY KEY (server, user, mailbox, uid)) WITHOUT ROWID;",
};
// Version 4 needs the three steps 1 to 2, 2 to 3 and 3 to 4; raising the version without adding
// its step does not compile.
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION - 1);

/// Reads that see one state of the file, whatever other processes write meanwhile; ended on leaving.
struct ReadTransaction {
    sqlite3* db;
    // A plain BEGIN takes no lock yet: SQLite fixes the state that is seen at the first read that
    // follows.
    explicit ReadTransaction(sqlite3* d) : db(d) { sql::exec(db, "BEGIN"); }
    // Nothing was written, so a rollback loses nothing. It calls SQLite directly and ignores the
    // result, since a destructor that runs during another exception must not throw.
    ~ReadTransaction() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
};

// One open store. Its public methods turn SQLite errors into store errors that name the file,
// through fail. The methods share the prepared statements and caches without any locking, so one
// object serves one thread at a time.
class SqliteStore final : public Store {
public:
    // The tables must exist in their newest form by now, because preparing a statement on a
    // missing table or column fails.
    SqliteStore(sql::Db db, fs::path file) : db_(std::move(db)), file_(std::move(file)) { prepare_statements(); }

    // Returns how many reports were new; those stored already are not counted. The work is done in
    // import_in_transaction, and this wrapper puts the text cache right when that fails.
    std::size_t import(const SourceIdentity& source, std::span<const LoadedReport> reports) override {
        try {
            return import_in_transaction(source, reports);
        } catch (const sql::Error& e) {
            // Texts added by the failed transaction are not in the table, so a cached id would let
            // a later import refer to a row that does not exist. Ids that were merely looked up
            // are dropped too, and are found again by a query.
            forget_pending_texts();
            fail("write", e);
        }
    }

    // Answers from memory after the first call. Files imported through this object are added to
    // that memory, while those another process imports after the first call are not noticed by
    // this one.
    bool file_read(const FileSource& file) override {
        try {
            // Read once for the run: a folder of thousands of files is then checked without a query each.
            if (!files_loaded_) {
                sql::Stmt s = sql::prepare(db(), "SELECT path, size, mtime_ns, inode, ctime_ns FROM files");
                while (sql::step(db(), s.get()))
                    store_keys::know_file(known_files_, sql::column_view(s.get(), 0),
                                          static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1)),
                                          sqlite3_column_int64(s.get(), 2),
                                          static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 3)),
                                          sqlite3_column_int64(s.get(), 4));
                // Set after the last row, so that an error halfway leaves it false and the next
                // call reads the table again.
                files_loaded_ = true;
            }
            return store_keys::file_known(known_files_, file);
        } catch (const sql::Error& e) {
            fail("read", e);
        }
    }

    // Gives nothing both for a mailbox never seen and for one whose UIDVALIDITY has changed: in
    // IMAP a new UIDVALIDITY voids the old UIDs, so the stored number says nothing about the
    // messages there now.
    std::optional<std::uint64_t> highest_uid(const MailboxSource& mailbox) override {
        try {
            sql::Stmt s = sql::prepare(
                db(), "SELECT uidvalidity, highest_uid FROM mailboxes WHERE server = ? AND user = ? AND mailbox = ?");
            sql::bind_text(s.get(), 1, mailbox.server);
            sql::bind_text(s.get(), 2, mailbox.user);
            sql::bind_text(s.get(), 3, mailbox.mailbox);
            if (!sql::step(db(), s.get())) return std::nullopt;
            if (static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)) != mailbox.uidvalidity)
                return std::nullopt;
            return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1));
        } catch (const sql::Error& e) {
            fail("read", e);
        }
    }

    // The UIDs come in ascending order, and those kept under another UIDVALIDITY are left out.
    std::vector<std::uint64_t> failed_uids(const MailboxSource& mailbox) override {
        try {
            sql::Stmt s = sql::prepare(db(), "SELECT uid FROM failed_uids WHERE server = ? AND user = ? AND "
                                             "mailbox = ? AND uidvalidity = ? ORDER BY uid");
            bind_mailbox(s.get(), mailbox);
            std::vector<std::uint64_t> uids;
            while (sql::step(db(), s.get())) uids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)));
            return uids;
        } catch (const sql::Error& e) {
            fail("read", e);
        }
    }

    // Remembers a message that could not be fetched and returns the UIDs given up to stay within
    // MAX_FAILED_UIDS, lowest first. The lowest UIDs go first, so a new one that is below all
    // those kept in a full list is dropped at once and returned. Clearing, adding and trimming
    // share a transaction, so the limit holds for whatever is committed.
    std::vector<std::uint64_t> keep_failed(const MessageSource& message) override {
        try {
            sql::Transaction tx(db());
            // Must come before the insert: the table's key leaves out uidvalidity, so an old row
            // with the same UID would make INSERT OR IGNORE skip the new one without a word.
            sql::Stmt gone = sql::prepare(db(), "DELETE FROM failed_uids WHERE server = ? AND user = ? AND "
                                                "mailbox = ? AND uidvalidity <> ?");
            bind_mailbox(gone.get(), message.mailbox);
            sql::run(db(), gone.get());
            sql::Stmt add = sql::prepare(db(), "INSERT OR IGNORE INTO failed_uids (server, user, mailbox, "
                                               "uidvalidity, uid) VALUES (?,?,?,?,?)");
            bind_mailbox(add.get(), message.mailbox);
            sqlite3_bind_int64(add.get(), 5, static_cast<std::int64_t>(message.uid));
            sql::run(db(), add.get());
            // Sorted from the highest UID down, the first MAX_FAILED_UIDS rows are skipped and the
            // rest is what is too much. SQLite takes OFFSET only after a LIMIT, and -1 means no
            // limit.
            sql::Stmt over = sql::prepare(db(), "SELECT uid FROM failed_uids WHERE server = ? AND user = ? AND "
                                                "mailbox = ? AND uidvalidity = ? ORDER BY uid DESC LIMIT -1 OFFSET ?");
            bind_mailbox(over.get(), message.mailbox);
            sqlite3_bind_int64(over.get(), 5, static_cast<std::int64_t>(MAX_FAILED_UIDS));
            std::vector<std::uint64_t> dropped;
            // The rows arrive in descending order, and putting each one in front turns them into
            // ascending order. They are collected before the deletes begin, so the query does not
            // walk rows that are being removed.
            while (sql::step(db(), over.get()))
                dropped.insert(dropped.begin(), static_cast<std::uint64_t>(sqlite3_column_int64(over.get(), 0)));
            sql::Stmt drop = sql::prepare(db(), "DELETE FROM failed_uids WHERE server = ? AND user = ? AND "
                                                "mailbox = ? AND uid = ?");
            for (const std::uint64_t uid : dropped) {
                bind_mailbox(drop.get(), message.mailbox);
                // bind_mailbox has just put the UIDVALIDITY in parameter 4, but here the fourth is
                // the UID. The order of the two calls therefore matters, and both are repeated for
                // each UID.
                sqlite3_bind_int64(drop.get(), 4, static_cast<std::int64_t>(uid));
                sql::run(db(), drop.get());
            }
            tx.commit();
            return dropped;
        } catch (const sql::Error& e) {
            fail("write", e);
        }
    }

    // The sink is called while the read transaction is still open, so a slow sink holds the
    // snapshot for that long.
    ReplayCounts replay(const StoreQuery& query, const RecordSink& sink) override {
        try {
            return replay_from_snapshot(query, sink);
        } catch (const sql::Error& e) {
            fail("read", e);
        }
    }

    // Removes the reports whose last day lies before the given day and returns their number. A
    // report ending on that very day stays, and so does one without days, since NULL is not less
    // than anything. Days are compared as text, so the argument must be written as the stored days
    // are. The texts and the marks of read files stay: cached text ids remain valid, and a file
    // whose reports were removed still counts as read.
    std::size_t remove_ended_before(std::string_view day) override {
        try {
            sql::Transaction tx(db());
            // The records go first, because their ids are known only from the ranges in the report
            // rows deleted next.
            sql::Stmt records = sql::prepare(
                db(), "DELETE FROM records WHERE id IN (SELECT r.id FROM reports p JOIN records r ON r.id BETWEEN "
                      "p.first_record AND p.last_record WHERE p.day_to < ?1)");
            sql::bind_text(records.get(), 1, day);
            sql::run(db(), records.get());
            sql::Stmt reports = sql::prepare(db(), "DELETE FROM reports WHERE day_to < ?1");
            sql::bind_text(reports.get(), 1, day);
            sql::run(db(), reports.get());
            // Read straight after the second delete, since SQLite gives the count of the latest
            // one; before it, this would be the number of records.
            const auto removed = static_cast<std::size_t>(sqlite3_changes64(db()));
            tx.commit();
            return removed;
        } catch (const sql::Error& e) {
            fail("write", e);
        }
    }

    // No value at all means the domain was never kept. A value whose spf or dmarc is unset means
    // it was kept without that record, which is not the same as a record with empty text.
    std::optional<SeenDns> dns_seen(std::string_view domain) override {
        try {
            sql::Stmt s = sql::prepare(db(), "SELECT spf, dmarc FROM dns_seen WHERE domain = ?");
            // keep_dns_seen lowers the name in the same way, so the two find one row however the
            // caller writes the domain.
            sql::bind_text(s.get(), 1, lower_text(domain));
            if (!sql::step(db(), s.get())) return std::nullopt;
            SeenDns seen;
            if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) seen.spf = std::string(sql::column_view(s.get(), 0));
            if (sqlite3_column_type(s.get(), 1) != SQLITE_NULL) seen.dmarc = std::string(sql::column_view(s.get(), 1));
            return seen;
        } catch (const sql::Error& e) {
            fail("read", e);
        }
    }

    // Replaces what was kept for the domain as a whole: a record missing from seen is written as
    // NULL over the former text rather than leaving it in place.
    void keep_dns_seen(std::string_view domain, const SeenDns& seen) override {
        try {
            sql::Transaction tx(db());
            sql::Stmt s = sql::prepare(db(), "INSERT INTO dns_seen (domain, spf, dmarc, seen_at) VALUES (?1,?2,?3,?4) "
                                             "ON CONFLICT (domain) DO UPDATE SET spf = ?2, dmarc = ?3, seen_at = ?4");
            sql::bind_text(s.get(), 1, lower_text(domain));
            // Pairs each parameter number with its optional text: the first star reaches the
            // optional, the second the text in it.
            for (const auto& [col, value] : {std::pair{2, &seen.spf}, std::pair{3, &seen.dmarc}}) {
                if (*value)
                    sql::bind_text(s.get(), col, **value);
                else
                    sqlite3_bind_null(s.get(), col);
            }
            sqlite3_bind_int64(s.get(), 4, store_keys::now_seconds());
            sql::run(db(), s.get());
            tx.commit();
        } catch (const sql::Error& e) {
            fail("write", e);
        }
    }

    // Counts each report row, including failed reports and those without days or records.
    std::size_t report_count() override {
        try {
            return static_cast<std::size_t>(sql::scalar_int(db(), "SELECT count(*) FROM reports"));
        } catch (const sql::Error& e) {
            fail("read", e);
        }
    }

    std::string shown() const override { return file_.string(); }

private:
    sqlite3* db() const { return db_.get(); }

    /// Binds a mailbox's server, user, name and UIDVALIDITY as the statement's first four parameters.
    static void bind_mailbox(sqlite3_stmt* s, const MailboxSource& m) {
        sql::bind_text(s, 1, m.server);
        sql::bind_text(s, 2, m.user);
        sql::bind_text(s, 3, m.mailbox);
        // SQLite integers are signed, so unsigned values are cast on the way in and cast back when
        // read, which returns the same number.
        sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(m.uidvalidity));
    }

    // For contents that contradict themselves, as opposed to errors reported by SQLite, which go
    // through fail. The path is passed through console_safe because it becomes part of the
    // message.
    [[noreturn]] void damaged(const std::string& why) const {
        throw StoreError("The store " + console_safe(file_.string()) + " is damaged: " + why);
    }

    // The word in what names the action that failed, such as read or write. As it never returns,
    // the methods that give a value may end in a catch block without a return.
    [[noreturn]] void fail(const char* what, const sql::Error& e) const {
        throw store_keys::store_failure(what, file_.string(), e.what());
    }

    // Prepares the statements that an import runs again and again, so that SQL is parsed once per
    // store and not once per row. The parameter numbers used in add_report and
    // import_in_transaction follow the order written here.
    void prepare_statements() {
        text_find_ = sql::prepare(db(), "SELECT id FROM texts WHERE text = ?");
        text_add_ = sql::prepare(db(), "INSERT INTO texts (text) VALUES (?)");
        // Parameters 1 to 5 are the key and state, 6 to 15 the ten text columns, 16 and 17 the
        // days, 18 the time of storing and 19 to 21 sp and the two timestamps. The range starts as
        // 0 to -1, which is empty, until the records are in. A report with the same organisation,
        // id and digest is left untouched.
        report_add_ = sql::prepare(
            db(), "INSERT INTO reports (org_key, report_id, digest, label, failed, " + store_keys::text_columns() +
                      ", day_from, day_to, first_record, last_record, stored_at, sp, begin_ts, end_ts) VALUES "
                      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,-1,?,?,?,?) ON CONFLICT (org_key, report_id, digest) DO "
                      "NOTHING");
        report_range_ = sql::prepare(db(), "UPDATE reports SET first_record = ?, last_record = ? WHERE id = ?");
        record_add_ = sql::prepare(db(), "INSERT INTO records (ip, header_from, envelope_from, count, disposition, "
                                         "dkim, spf, aligned, auth) VALUES (?,?,?,?,?,?,?,?,?)");
        // One row per path, size and time: the file read last under them is the one a later run compares with.
        file_add_ = sql::prepare(db(), "INSERT INTO files (path, size, mtime_ns, inode, ctime_ns) VALUES (?,?,?,?,?) "
                                       "ON CONFLICT (path, size, mtime_ns) DO UPDATE SET inode = excluded.inode, "
                                       "ctime_ns = excluded.ctime_ns");
        // Forgets a failed UID once its message has arrived, together with whatever was kept under
        // another UIDVALIDITY.
        failed_arrived_ = sql::prepare(db(), "DELETE FROM failed_uids WHERE server = ?1 AND user = ?2 AND "
                                             "mailbox = ?3 AND (uidvalidity <> ?4 OR uid = ?5)");
        // The highest UID only grows while the UIDVALIDITY stays the same, and starts afresh when
        // it changes. With 7 and 120 stored, UID 90 under 7 leaves 120, while UID 90 under 8 gives
        // 8 and 90. The CASE sees the stored uidvalidity although the same statement sets it, as
        // SQLite evaluates the right-hand sides before it assigns.
        mailbox_add_ = sql::prepare(
            db(), "INSERT INTO mailboxes (server, user, mailbox, uidvalidity, highest_uid) VALUES (?1,?2,?3,?4,?5) "
                  "ON CONFLICT (server, user, mailbox) DO UPDATE SET highest_uid = CASE WHEN uidvalidity = ?4 THEN "
                  "max(highest_uid, ?5) ELSE ?5 END, uidvalidity = ?4");
    }

    /// The id of a text, added on its first use; the ids of this transaction are forgotten if it fails.
    std::int64_t text_id(std::string_view text) {
        // Looks in memory first, then in the table, and inserts only when both lack the text,
        // which keeps the UNIQUE column from ever refusing it here.
        if (auto it = text_ids_.find(text); it != text_ids_.end()) return it->second;
        std::int64_t id = 0;
        sqlite3_stmt* find = text_find_.get();
        sql::bind_text(find, 1, text);
        if (sql::step(db(), find)) {
            id = sqlite3_column_int64(find, 0);
            // The id is read before the reset, which ends the row. Without the reset, here and in
            // the other branch, the statement would refuse the next bind.
            sqlite3_reset(find);
        } else {
            sqlite3_reset(find);
            sql::bind_text(text_add_.get(), 1, text);
            sql::run(db(), text_add_.get());
            id = sqlite3_last_insert_rowid(db());
        }
        const auto [it, fresh] = text_ids_.emplace(std::string(text), id);
        // Noted for found texts as well as added ones, so forget_pending_texts need not tell them
        // apart.
        pending_texts_.push_back(it->first);
        return id;
    }

    /// As text_id, for a text of the current report's records: the parser keeps one copy of each distinct text
    /// per report, so a text met again is found by where it lies, without hashing it.
    std::int64_t record_text_id(std::string_view text) {
        // The size is compared too, because a text and its own beginning share an address: 11
        // characters and the first 7 of them are two texts. A fresh entry must be tested for by
        // itself, as its size of 0 would match an empty text and give the id 0, which no text has.
        auto [it, fresh] = report_texts_.try_emplace(text.data());
        if (fresh || it->second.first != text.size()) it->second = {text.size(), text_id(text)};
        return it->second.second;
    }

    // Removes from text_ids_ what the current import put there; ids from earlier, committed
    // imports stay.
    void forget_pending_texts() {
        for (const std::string& t : pending_texts_) text_ids_.erase(t);
        pending_texts_.clear();
    }

    // Stores the new reports and then marks their source as read, all in one transaction. An
    // interruption thus cannot leave a file or message marked while its reports are missing; it is
    // simply read again.
    std::size_t import_in_transaction(const SourceIdentity& source, std::span<const LoadedReport> reports) {
        pending_texts_.clear();
        sql::Transaction tx(db());
        // Taken once, so all reports of one import carry the same time.
        const std::int64_t now = store_keys::now_seconds();
        std::size_t added = 0;
        for (const store_keys::ReportPlan& p : store_keys::plan_reports(source, reports))
            if (add_report(p, now)) ++added;
        // A source that is neither a file nor a mailbox message leaves no mark, and its reports
        // are stored all the same.
        if (const auto* f = std::get_if<FileSource>(&source)) {
            sqlite3_stmt* s = file_add_.get();
            sql::bind_text(s, 1, f->path);
            sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(f->size));
            sqlite3_bind_int64(s, 3, f->mtime_ns);
            sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(f->inode));
            sqlite3_bind_int64(s, 5, f->ctime_ns);
            sql::run(db(), s);
        } else if (const auto* m = std::get_if<MessageSource>(&source)) {
            // Both statements take the same five parameters: one raises the mailbox's highest UID,
            // the other removes this UID from the failed ones.
            for (sqlite3_stmt* s : {mailbox_add_.get(), failed_arrived_.get()}) {
                bind_mailbox(s, m->mailbox);
                sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(m->uid));
                sql::run(db(), s);
            }
        }
        tx.commit();
        // After the commit the ids are in the table for good, so a later failure must not drop
        // them.
        pending_texts_.clear();
        // Memory follows the disk only once the commit has succeeded. If the files have not been
        // loaded yet, nothing is needed, as the first file_read will find the row in the table.
        if (const auto* f = std::get_if<FileSource>(&source); f && files_loaded_) store_keys::know_file(known_files_, *f);
        return added;
    }

    /// Adds one report and its records unless the same report is stored already; true when it was added.
    bool add_report(const store_keys::ReportPlan& p, std::int64_t now) {
        // The report row goes in first, to learn whether it is new; the records follow, and last
        // the row is given their range.
        const ReportMeta& m = *p.meta;
        sqlite3_stmt* s = report_add_.get();
        sql::bind_text(s, 1, p.org_key);
        sql::bind_text(s, 2, p.report_id);
        sql::bind_text(s, 3, p.digest);
        sql::bind_text(s, 4, p.report->label);
        sqlite3_bind_int(s, 5, p.report->failed ? 1 : 0);
        int col = 6;
        // Binds columns 6 to 15, so REPORT_TEXTS must have the order and number of the columns in
        // text_columns. text_id runs statements of its own and leaves this one's parameters alone.
        for (const store_keys::ReportText& t : REPORT_TEXTS) sqlite3_bind_int64(s, col++, text_id(m.*t.field));
        // Without days both columns are NULL: such a report appears in a replay without a period,
        // but in none with one, and remove_ended_before leaves it alone.
        if (p.day_from.empty()) {
            sqlite3_bind_null(s, 16);
            sqlite3_bind_null(s, 17);
        } else {
            sql::bind_text(s, 16, p.day_from);
            sql::bind_text(s, 17, p.day_to);
        }
        sqlite3_bind_int64(s, 18, now);
        // A report without a subdomain policy gets NULL, as do reports from before the column
        // existed, so the two read back alike.
        if (m.sp.empty())
            sqlite3_bind_null(s, 19);
        else
            sqlite3_bind_int64(s, 19, text_id(m.sp));
        for (const auto& [col, ts] : {std::pair{20, m.begin_time}, std::pair{21, m.end_time}}) {
            // A negative time stands for none and is stored as NULL; 0 is a real time and is kept.
            if (ts < 0)
                sqlite3_bind_null(s, col);
            else
                sqlite3_bind_int64(s, col, ts);
        }
        sql::run(db(), s);
        // No changed row means that the conflict clause met a report stored earlier. Its records
        // are there already, and adding them again would count them twice.
        if (sqlite3_changes64(db()) == 0) return false;
        // Must be read now, since each text or record inserted below replaces SQLite's last row
        // id.
        const std::int64_t report_row = sqlite3_last_insert_rowid(db());
        // Without metadata the row stands alone with its empty range: replay counts it but hands
        // nothing to the sink.
        if (!p.has_meta) return true;

        // Row ids start at 1 here, so 0 can mean that no record has been added yet. Records with
        // the ids 41, 42 and 43 give 41 to 43; a report without records keeps 0 to -1.
        std::int64_t first = 0, last = -1;
        std::string auth;
        // The cache is keyed by address, and another report's texts may lie where the last one's
        // did, so it must not outlive a report.
        report_texts_.clear();
        for (const ReportRecord& rec : p.report->records) {
            sqlite3_stmt* a = record_add_.get();
            sqlite3_bind_int64(a, 1, record_text_id(rec.source_ip));
            sqlite3_bind_int64(a, 2, record_text_id(rec.header_from));
            sqlite3_bind_int64(a, 3, record_text_id(rec.envelope_from));
            sqlite3_bind_int64(a, 4, rec.count);
            sqlite3_bind_int64(a, 5, record_text_id(rec.disposition));
            sqlite3_bind_int64(a, 6, record_text_id(rec.dkim_policy));
            sqlite3_bind_int64(a, 7, record_text_id(rec.spf_policy));
            sqlite3_bind_int(a, 8, store_keys::aligned_bits(rec));
            // The texts named in the auth results get their ids here, before the record is
            // inserted. If a text were added after it, the row id read below would be the text's.
            store_keys::pack_auth(auth, rec, [&](std::string_view t) { return record_text_id(t); });
            sql::bind_blob(a, 9, auth);
            sql::run(db(), a);
            // The ids of one report are consecutive because nothing else is inserted into records
            // between them: other processes cannot write during this transaction. The range in the
            // report row depends on this.
            last = sqlite3_last_insert_rowid(db());
            if (first == 0) first = last;
        }
        sqlite3_stmt* u = report_range_.get();
        sqlite3_bind_int64(u, 1, first);
        sqlite3_bind_int64(u, 2, last);
        sqlite3_bind_int64(u, 3, report_row);
        sql::run(db(), u);
        return true;
    }

    /// A report row and the range of its records' ids.
    struct StoredReport : store_keys::StoredRow {
        // The defaults form an empty range, as last lies below first.
        std::int64_t first = 0, last = -1;
    };

    // Works in three steps: loads all texts into memory, picks the reports of the period, then
    // reads the records of each and hands them on. The domain filter is left to hand_back, so
    // report_count includes reports of other domains.
    ReplayCounts replay_from_snapshot(const StoreQuery& query, const RecordSink& sink) {
        // One read transaction: a concurrent import is either wholly in the replay or wholly out of it.
        ReadTransaction snapshot(db());
        // Texts by id. The ids are numbered from 1 without gaps as texts are added; an id far beyond the count
        // is damage (or a hand edit), and must not size what is allocated.
        std::vector<std::string> texts;
        // Tells an id that is missing from the table from one whose text is empty, which texts
        // alone could not.
        std::vector<bool> held;
        {
            const std::int64_t count = sql::scalar_int(db(), "SELECT count(*) FROM texts");
            sql::Stmt s = sql::prepare(db(), "SELECT id, text FROM texts");
            while (sql::step(db(), s.get())) {
                const std::int64_t id = sqlite3_column_int64(s.get(), 0);
                // With 100 texts, ids up to 1224 are accepted. The bound keeps one absurd id from
                // making the resize below ask for a huge amount of memory.
                if (id < 1 || id > 2 * count + 1024)
                    damaged("a text's id is " + std::to_string(id) + ", while it holds " + std::to_string(count) +
                            " texts");
                const auto at = static_cast<std::size_t>(id);
                if (at >= texts.size()) {
                    texts.resize(at + 1);
                    held.resize(at + 1);
                }
                texts[at] = sql::column_view(s.get(), 1);
                held[at] = true;
            }
        }
        std::string where;
        // A report belongs to the period when the two overlap. For since day 5 and until day 10, a
        // report of days 10 to 11 is taken and one of days 11 to 12 is not. Reports without days
        // are left out as soon as either end is given.
        const bool period = query.since || query.until;
        if (period) where = " WHERE day_from IS NOT NULL";
        if (query.since) where += " AND day_to >= ?1";
        if (query.until) where += " AND day_from <= ?2";
        std::vector<StoredReport> chosen;
        {
            sql::Stmt s = sql::prepare(db(), "SELECT first_record, last_record, failed, label, " +
                                                 store_keys::text_columns() +
                                                 ", report_id, sp, begin_ts, end_ts FROM reports" + where +
                                                 " ORDER BY id");
            // The parameters are numbered in the SQL, so until is bound as 2 even when since is
            // absent.
            if (query.since) sql::bind_text(s.get(), 1, *query.since);
            if (query.until) sql::bind_text(s.get(), 2, *query.until);
            while (sql::step(db(), s.get())) {
                StoredReport r;
                r.first = sqlite3_column_int64(s.get(), 0);
                r.last = sqlite3_column_int64(s.get(), 1);
                r.failed = sqlite3_column_int(s.get(), 2) != 0;
                r.label = sql::column_view(s.get(), 3);
                // The columns are the four named first, the ten texts at 4 to 13, then report_id
                // at 14 and the three that may be NULL at 15 to 17. Adding a text column moves the
                // later numbers.
                for (std::size_t i = 0; i < r.text.size(); ++i)
                    r.text[i] = sqlite3_column_int64(s.get(), 4 + static_cast<int>(i));
                r.report_id = sql::column_view(s.get(), 14);
                // A NULL leaves the field at its default, so that a missing value is not taken for
                // 0.
                for (auto [col, field] : {std::pair{15, &r.sp}, std::pair{16, &r.begin_ts}, std::pair{17, &r.end_ts}})
                    if (sqlite3_column_type(s.get(), col) != SQLITE_NULL) *field = sqlite3_column_int64(s.get(), col);
                chosen.push_back(std::move(r));
            }
        }
        // Ids arrive unsigned, so a negative one from a damaged row becomes very large and fails
        // the same range check.
        auto text = [&](std::uint64_t id) -> std::string_view {
            if (id >= held.size() || !held[id]) damaged("a report refers to text " + std::to_string(id) + ", which it does not hold");
            return texts[id];
        };
        const std::string filter_lower = query.domain ? lower_text(*query.domain) : std::string();

        ReplayCounts counts;
        sql::Stmt rows = sql::prepare(db(), "SELECT ip, header_from, envelope_from, count, disposition, dkim, spf, "
                                            "aligned, auth FROM records WHERE id BETWEEN ? AND ? ORDER BY id");
        std::vector<ReportRecord> records;
        std::vector<store_keys::RecordPlace> places;
        // The report's copy of each text by id, valid while its stamp is the current report's number.
        struct Kept {
            std::size_t report = 0;
            std::string_view text;
        };
        // Report numbers start at 1, so the initial stamp of 0 matches none. Stamps spare clearing
        // the whole table for each report: a text copied for report 1 has stamp 1, which report 2
        // sees as out of date, and copies it anew.
        std::vector<Kept> kept(texts.size());
        std::size_t report_no = 0;
        for (const StoredReport& r : chosen) {
            ++counts.report_count;
            // An empty range means there is nothing to hand on; the report has been counted
            // already.
            if (r.last < r.first) continue;
            auto meta = store_keys::stored_meta(r, text);
            ++report_no;
            // Each distinct text is copied once into the report, as the parser keeps them.
            auto keep = [&](std::uint64_t id) -> std::string_view {
                if (id >= held.size() || !held[id])
                    damaged("a record refers to text " + std::to_string(id) + ", which it does not hold");
                Kept& k = kept[id];
                // The views in a record point into the report's own copies, not into texts, which
                // is gone once the replay returns.
                if (k.report != report_no) k = {report_no, keep_text(meta->texts, texts[id])};
                return k.text;
            };
            records.clear();
            places.clear();
            sqlite3_stmt* s = rows.get();
            sqlite3_bind_int64(s, 1, r.first);
            sqlite3_bind_int64(s, 2, r.last);
            while (sql::step(db(), s)) {
                ReportRecord rec;
                rec.source_ip = keep(static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)));
                rec.header_from = keep(static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)));
                rec.envelope_from = keep(static_cast<std::uint64_t>(sqlite3_column_int64(s, 2)));
                rec.count = sqlite3_column_int64(s, 3);
                rec.disposition = keep(static_cast<std::uint64_t>(sqlite3_column_int64(s, 4)));
                rec.dkim_policy = keep(static_cast<std::uint64_t>(sqlite3_column_int64(s, 5)));
                rec.spf_policy = keep(static_cast<std::uint64_t>(sqlite3_column_int64(s, 6)));
                store_keys::set_aligned(rec, sqlite3_column_int(s, 7));
                // One place is added for each record, so the same index in places and records
                // belongs together.
                places.push_back(store_keys::unpack_auth(sql::column_view(s, 8), *meta, keep));
                records.push_back(rec);
            }
            // Needed before the next report can bind its range, since SQLite refuses to bind a
            // statement that has been stepped and not reset.
            sqlite3_reset(s);
            counts.record_count += store_keys::hand_back(meta, records, places, filter_lower, sink);
        }
        return counts;
    }

    // Declared before the statements and therefore destroyed after them: a connection has to
    // outlive the statements prepared on it.
    sql::Db db_;
    fs::path file_;
    sql::Stmt text_find_, text_add_, report_add_, report_range_, record_add_, file_add_, mailbox_add_,
        failed_arrived_;
    // Whether known_files_ holds the files table; until then file_read must not answer from it.
    bool files_loaded_ = false;
    store_keys::KnownFiles known_files_;
    // Ids of texts met by any import of this object, kept from one import to the next. It can be
    // searched by string_view without building a string.
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> text_ids_;
    // For the current report, the address of a text mapped to its size and id.
    std::unordered_map<const char*, std::pair<std::size_t, std::int64_t>> report_texts_;
    // Texts cached since the current import began, to be taken out of text_ids_ if it fails.
    std::vector<std::string> pending_texts_;
};

/// Checks what the file holds, then creates or migrates the tables; nothing is written to a file that is not one
/// of our stores or is of a newer version.
void prepare_schema(sqlite3* db, const fs::path& file) {
    const std::string shown = file.string();
    // The header's marks and the tables are read as one state: another run creating the store meanwhile must
    // not be seen half done (its tables without its mark).
    auto check = [&]() -> int {
        const auto app = sql::scalar_int(db, "PRAGMA application_id");
        const auto version = sql::scalar_int(db, "PRAGMA user_version");
        const auto tables = sql::scalar_int(db, "SELECT count(*) FROM sqlite_schema");
        // Nothing set and no tables: a new or empty file, which may become a store. A file with
        // tables but no mark belongs to something else and is refused by the next test.
        if (app == 0 && version == 0 && tables == 0) return 0;
        // Tested before the version, as the version number of another program's database means
        // nothing here.
        if (app != APPLICATION_ID) throw store_keys::not_a_store(shown);
        if (version > SCHEMA_VERSION) throw store_keys::newer_store(shown, version, SCHEMA_VERSION);
        if (version < 1) throw store_keys::not_a_store(shown);
        return static_cast<int>(version);
    };
    int version = 0;
    try {
        {
            // The block ends the read transaction before the write transaction starts, as SQLite
            // does not nest them.
            ReadTransaction snapshot(db);
            version = check();
        }
        // The usual case, which returns without ever asking for the write lock.
        if (version == SCHEMA_VERSION) return;
        // Checked again inside the write transaction: another run may have created or migrated it meanwhile.
        sql::Transaction tx(db);
        version = check();
        if (version == SCHEMA_VERSION) return;
        if (version == 0) {
            sql::exec(db, SCHEMA);
            sql::exec(db, ("PRAGMA application_id = " + std::to_string(APPLICATION_ID)).c_str());
        } else {
            // A store of version 2 runs MIGRATIONS[1] and then MIGRATIONS[2], and so reaches 4.
            // Its application id needs no writing, since check has just found it there.
            for (int v = version; v < SCHEMA_VERSION; ++v) sql::exec(db, MIGRATIONS[v - 1]);
        }
        // Both marks lie in the database header and are covered by the transaction like the
        // tables, so a failed step leaves the old version number with the old tables.
        sql::exec(db, ("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
        tx.commit();
    } catch (const sql::Error& e) {
        // The low byte of an extended SQLite code is the primary one. SQLite first looks at the
        // contents when it reads, so a file that is no database at all shows up here and not at
        // opening.
        if ((e.code & 0xff) == SQLITE_NOTADB) throw store_keys::not_a_store(shown);
        throw store_keys::store_failure("open", shown, e.what());
    }
}

}  // namespace

// The order matters: the file is checked, opened, compared with what was checked and its contents
// examined before any setting is written to it. SQLite's errors on the way are reported as a
// failure to open the store.
std::unique_ptr<Store> open_sqlite_store(const fs::path& file) {
    const std::string shown = file.string();
    std::error_code ec;
    if (fs::is_directory(file, ec)) throw store_keys::not_a_store(shown, " is a folder");
    // An error here is not reported at once: if the folder is missing, the steps below fail and
    // name the file. A bare file name has no parent folder to create.
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
    // A name in a shared folder may be a link planted by another user: nothing is created or written through it,
    // and a store another user owns or can write is theirs to change, not ours to trust.
    sql::FileId checked;
    try {
        checked = sql::check_own_file(file);
    } catch (const std::runtime_error& e) {
        throw store_keys::store_failure("open", shown, e.what());
    }
    // The connection is opened without SQLite's own mutexes, so it must not be used by two threads
    // at once.
    try {
        // NOFOLLOW: a link put in the name's place since the check is refused rather than written through (the
        // folders reach here resolved, since SQLite refuses a link anywhere in the path).
        sql::Db db = sql::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                         SQLITE_OPEN_NOFOLLOW);
        // Refusing links does not notice another ordinary file put in the place of the checked
        // one, so the identity is compared once more after opening.
        if (!sql::still_same_file(file, checked))
            throw store_keys::store_failure("open", shown, "it was replaced while it was being opened");
        // Set before prepare_schema, whose transactions may have to wait for another run that is
        // creating or migrating the same store.
        sqlite3_busy_timeout(db.get(), BUSY_WAIT_MS);
        prepare_schema(db.get(), file);
        // Only now that the file is known to be ours: WAL lets a window and a cron job share it.
        sql::exec(db.get(), "PRAGMA journal_mode = WAL");
        // In WAL mode a power cut may then lose the latest commits but does not corrupt the file.
        // A lost import takes its source's mark with it, so the source is read again.
        sql::exec(db.get(), "PRAGMA synchronous = NORMAL");
        // The tables declare no foreign keys; remove_ended_before deletes the records of a report
        // itself.
        sql::exec(db.get(), "PRAGMA foreign_keys = OFF");
        return std::make_unique<SqliteStore>(std::move(db), file);
    } catch (const sql::Error& e) {
        throw store_keys::store_failure("open", shown, e.what());
    }
}

}  // namespace vk
