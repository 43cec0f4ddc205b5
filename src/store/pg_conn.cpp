/*
 * Wraps libpq so that callers deal in C++ values and exceptions. Params collects values in the
 * server's binary form, Connection::exec sends them, and Result decodes what comes back. CopyIn
 * builds binary COPY data in a buffer and sends it in large pieces while its connection stays in
 * the COPY state. Errors from libpq and the server pass through Connection::fail, which removes
 * the secrets gathered before connecting. The transaction function repeats its body when the
 * error's SQLSTATE says that another run may succeed.
 */
#include "store/pg_conn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "common/text.h"
#include "common/url_secrets.h"

namespace vk::pg {
namespace {

// Type oids of the built-in types used as parameters (pg_type.h is a server header).
constexpr Oid BOOL_OID = 16;
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT8_OID = 20;
constexpr Oid TEXT_OID = 25;
// An array parameter is declared with the array type's oid, while the header inside its value
// carries the element's oid.
constexpr Oid BYTEA_ARRAY_OID = 1001;
constexpr Oid INT8_ARRAY_OID = 1016;

// Appends the low `bytes` bytes of v, highest first, as the binary protocol wants: 258 in 4 bytes
// is 00 00 01 02.
void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t get_be(const char* p, int bytes) {
    std::uint64_t v = 0;
    // The cast matters where char is signed: a byte of 0xff would otherwise widen to all ones and
    // overwrite the bytes already read.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// libpq's texts span lines ("…failed: Connection refused\n\tIs the server running…"); the console wants one.
std::string one_line(std::string_view s) {
    std::string out;
    for (char c : s) {
        // A run of breaks becomes one space, since none is added after another: "failed\n\tIs"
        // turns into "failed Is".
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::vector<std::string> conninfo_secrets(std::string_view conninfo) {
    std::vector<std::string> found;
    auto add = [&](std::string s) {
        // Without empties and duplicates, since the raw and the decoded form are often the same
        // text.
        if (!s.empty() && std::find(found.begin(), found.end(), s) == found.end()) found.push_back(std::move(s));
    };
    // As written in a URL: the userinfo's part after ':', and any password= in the query string. These are what
    // libpq echoes in its texts about a URL it cannot parse.
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (!conninfo.starts_with(scheme)) continue;
        const std::string_view rest = conninfo.substr(scheme.size());
        // Also a password with '/' or '@' in it, which libpq would read as part of the host or path.
        if (const auto pw = url_password(conninfo)) {
            add(std::string(*pw));
            add(*percent_decode(*pw, BadEscape::keep));
        }
        if (const auto qm = rest.find('?'); qm != std::string_view::npos) {
            std::string_view query = rest.substr(qm + 1);
            while (!query.empty()) {
                const std::string_view pair = query.substr(0, query.find('&'));
                // A pair matches at most one key, because "sslpassword=" does not begin with
                // "password=".
                for (std::string_view key : {"password=", "sslpassword="})
                    if (pair.starts_with(key)) {
                        add(std::string(pair.substr(key.size())));
                        add(*percent_decode(pair.substr(key.size()), BadEscape::keep));
                    }
                // The last pair reaches the end of the query and stops the loop; before that, the
                // extra 1 steps over the '&'.
                if (pair.size() >= query.size()) break;
                query.remove_prefix(pair.size() + 1);
            }
        }
    }
    // As libpq reads it, for either form.
    char* err = nullptr;
    // Gives null for a text libpq cannot parse; what the URL scan above found is then all there
    // is. Options the text does not set have a null val.
    if (PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o)
            if ((std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0) && o->val)
                add(o->val);
        PQconninfoFree(opts);
    }
    if (err) PQfreemem(err);
    return found;
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    // The search goes on behind the three stars just written, so a secret that is itself "*"
    // cannot make the loop endless.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

// ---- parameters ----

Params& Params::int8(std::int64_t v) {
    // The three vectors grow by one entry per call and are read by the same index in exec, so a
    // new kind of parameter must push to all of them.
    std::string b;
    put_be(b, static_cast<std::uint64_t>(v), 8);
    values_.push_back(std::move(b));
    types_.push_back(INT8_OID);
    nulls_.push_back(false);
    return *this;
}

// Texts go in binary form too: with a length, so that a stray NUL is refused by the server, never truncated.
Params& Params::text(std::string_view v) {
    values_.emplace_back(v);
    types_.push_back(TEXT_OID);
    nulls_.push_back(false);
    return *this;
}

Params& Params::bytea(std::string_view v) {
    values_.emplace_back(v);
    types_.push_back(BYTEA_OID);
    nulls_.push_back(false);
    return *this;
}

Params& Params::boolean(bool v) {
    values_.emplace_back(1, v ? '\1' : '\0');
    types_.push_back(BOOL_OID);
    nulls_.push_back(false);
    return *this;
}

namespace {
// The binary form of a one-dimensional array without NULLs: header, one dimension, then each element's length
// and bytes.
std::string array_header(Oid element, std::size_t n) {
    // Five 4-byte fields: number of dimensions, no-NULLs flag, element type, length, and the lower
    // bound 1. An int8 array of one element is thus 20 + 4 + 8 = 32 bytes.
    std::string b;
    put_be(b, 1, 4);
    put_be(b, 0, 4);
    put_be(b, element, 4);
    put_be(b, n, 4);
    put_be(b, 1, 4);
    return b;
}
}  // namespace

Params& Params::bytea_array(const std::vector<std::string_view>& items) {
    std::string b = array_header(BYTEA_OID, items.size());
    for (std::string_view v : items) {
        put_be(b, v.size(), 4);
        b.append(v);
    }
    values_.push_back(std::move(b));
    types_.push_back(BYTEA_ARRAY_OID);
    nulls_.push_back(false);
    return *this;
}

Params& Params::int8_array(const std::vector<std::int64_t>& items) {
    std::string b = array_header(INT8_OID, items.size());
    for (std::int64_t v : items) {
        put_be(b, 8, 4);
        put_be(b, static_cast<std::uint64_t>(v), 8);
    }
    values_.push_back(std::move(b));
    types_.push_back(INT8_ARRAY_OID);
    nulls_.push_back(false);
    return *this;
}

Params& Params::null() {
    // The empty value keeps the indexes in line; exec sends a null pointer in its place. Type 0
    // leaves it to the server to infer the type.
    values_.emplace_back();
    types_.push_back(0);
    nulls_.push_back(true);
    return *this;
}

// ---- results ----

void Result::Clear::operator()(pg_result* r) const { PQclear(r); }

int Result::rows() const { return PQntuples(r_.get()); }
int Result::columns() const { return PQnfields(r_.get()); }
bool Result::is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }

std::int64_t Result::int64(int row, int col) const {
    if (is_null(row, col)) return 0;
    const char* v = PQgetvalue(r_.get(), row, col);
    const int len = PQgetlength(r_.get(), row, col);
    // The exec without parameters yields text columns and the one with parameters binary ones, so
    // both forms are read here.
    if (PQfformat(r_.get(), col) == 0) return std::strtoll(v, nullptr, 10);
    switch (len) {
        // Narrowing to the column's own width first restores the sign: ff ff reads as 65535 and
        // becomes -1.
        case 2: return static_cast<std::int16_t>(get_be(v, 2));
        case 4: return static_cast<std::int32_t>(get_be(v, 4));
        case 8: return static_cast<std::int64_t>(get_be(v, 8));
        default: throw PgError("unexpected integer of " + std::to_string(len) + " bytes in a result");
    }
}

std::string_view Result::bytes(int row, int col) const {
    if (is_null(row, col)) return {};
    // Nothing is converted: a bytea fetched by the exec without parameters arrives in its text
    // form, not as raw bytes.
    return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
}

bool Result::boolean(int row, int col) const {
    if (is_null(row, col)) return false;
    const char* v = PQgetvalue(r_.get(), row, col);
    return PQfformat(r_.get(), col) == 0 ? v[0] == 't' : v[0] != 0;
}

std::int64_t Result::affected() const {
    const char* n = PQcmdTuples(r_.get());
    // The count is an empty string for commands that have none, such as BEGIN; that gives 0.
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

// ---- connection ----

void Connection::Finish::operator()(pg_conn* c) const { PQfinish(c); }

// The secrets are gathered before connecting, so that a failed connection's message can already be
// redacted.
Connection::Connection(const std::string& conninfo) : secrets_(conninfo_secrets(conninfo)) {
    c_.reset(PQconnectdb(conninfo.c_str()));
    // libpq returns a null connection only when memory runs out; other failures leave an object
    // that holds the message and still has to be finished.
    if (!c_) throw PgError("out of memory");
    if (PQstatus(c_.get()) != CONNECTION_OK) fail(nullptr);
    // The server's notices ("already exists, skipping") would go to standard error between the console lines.
    PQsetNoticeProcessor(c_.get(), [](void*, const char*) {}, nullptr);
    if (PQsetClientEncoding(c_.get(), "UTF8") != 0) fail(nullptr);
}

// Takes over `r` and frees it, so callers must not touch it again. The fields point into the
// result and are therefore copied before PQclear. Without `r` the SQLSTATE stays empty, so such an
// error is never retried.
void Connection::fail(pg_result* r) const {
    std::string text, state;
    if (r) {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        text = primary ? primary : PQresultErrorMessage(r);
        if (code) state = code;
        PQclear(r);
    }
    if (text.empty()) text = c_ ? PQerrorMessage(c_.get()) : "";
    text = one_line(text);
    if (text.empty()) text = "unknown PostgreSQL failure";
    for (const std::string& s : secrets_) text = redact(std::move(text), s);
    throw PgError(text, state);
}

Result Connection::exec(std::string_view sql) {
    pg_result* r = PQexec(c_.get(), std::string(sql).c_str());
    // A null result counts as a fatal error; fail then takes its text from the connection.
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r);
    return Result(r);
}

Result Connection::exec(std::string_view sql, const Params& p) {
    const std::size_t n = p.size();
    std::vector<const char*> values(n);
    // Format 1 is binary for the parameters, and the last argument of PQexecParams asks for binary
    // results as well.
    std::vector<int> lengths(n), formats(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        // These pointers lead into `p`, which therefore has to stay unchanged until the call
        // returns.
        values[i] = p.nulls_[i] ? nullptr : p.values_[i].data();
        lengths[i] = static_cast<int>(p.values_[i].size());
    }
    pg_result* r = PQexecParams(c_.get(), std::string(sql).c_str(), static_cast<int>(n), p.types_.data(),
                                values.data(), lengths.data(), formats.data(), 1);
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r);
    return Result(r);
}

CopyIn Connection::begin_copy(std::string_view copy_sql) {
    pg_result* r = PQexec(c_.get(), std::string(copy_sql).c_str());
    // exec cannot be used here, as it treats the COPY_IN status as a failure.
    if (!r || PQresultStatus(r) != PGRES_COPY_IN) fail(r);
    PQclear(r);
    // The CopyIn keeps a pointer to this connection, which must outlive it and run no other
    // statement until the copy is finished or aborted.
    return CopyIn(*this);
}

std::string Connection::parameter(const char* name) const {
    const char* v = PQparameterStatus(c_.get(), name);
    return v ? v : "";
}

// ---- binary COPY ----

namespace {
// The length is given because the signature ends in a NUL byte, which a length taken from the
// literal's end mark would leave out.
constexpr std::string_view COPY_SIGNATURE("PGCOPY\n\377\r\n\0", 11);
constexpr std::size_t COPY_CHUNK = 1 << 20;
}  // namespace

CopyIn::~CopyIn() {
    // Set once finish has sent all its data. If the last flush throws, it is still false, and the
    // copy is aborted here.
    if (done_) return;
    // Abort the copy so that the connection leaves the COPY state; the caller's rollback follows.
    PQputCopyEnd(c_->raw(), "aborted");
    while (pg_result* r = PQgetResult(c_->raw())) PQclear(r);
}

void CopyIn::begin_row(int fields) {
    // The buffer is empty again after a flush, so started_ is what keeps the header from being
    // written twice.
    if (buf_.empty() && !started_) {
        buf_.append(COPY_SIGNATURE);
        put_be(buf_, 0, 4);  // flags
        put_be(buf_, 0, 4);  // header extension length
        started_ = true;
    }
    // Flushing happens between rows, so the buffer can pass COPY_CHUNK by the size of one row.
    if (buf_.size() >= COPY_CHUNK) flush();
    put_be(buf_, static_cast<std::uint64_t>(fields), 2);
}

// A value is its 4-byte length and then its bytes. Binary COPY converts nothing, so the width must
// be the column's: an int8 sent to an int4 column is refused.
void CopyIn::int8(std::int64_t v) {
    put_be(buf_, 8, 4);
    put_be(buf_, static_cast<std::uint64_t>(v), 8);
}

void CopyIn::int4(std::int32_t v) {
    put_be(buf_, 4, 4);
    put_be(buf_, static_cast<std::uint32_t>(v), 4);
}

void CopyIn::boolean(bool v) {
    put_be(buf_, 1, 4);
    buf_ += v ? '\1' : '\0';
}

void CopyIn::bytes(std::string_view v) {
    put_be(buf_, v.size(), 4);
    buf_.append(v);
}

// A length of -1 with no bytes after it means NULL; an empty text has length 0 instead.
void CopyIn::null() { put_be(buf_, 0xffffffffu, 4); }

void CopyIn::flush() {
    if (buf_.empty()) return;
    // Data the server rejects, such as a duplicate key, may not show here but in the results that
    // finish reads.
    if (PQputCopyData(c_->raw(), buf_.data(), static_cast<int>(buf_.size())) != 1) c_->fail(nullptr);
    buf_.clear();
}

std::int64_t CopyIn::finish() {
    // A copy without rows still needs the header; the eight zero bytes are its two 4-byte fields
    // in one go.
    if (!started_) {
        buf_.append(COPY_SIGNATURE);
        put_be(buf_, 0, 8);
        started_ = true;
    }
    // A field count of -1 where a row would begin marks the end of the data.
    put_be(buf_, 0xffff, 2);  // trailer
    flush();
    done_ = true;
    if (PQputCopyEnd(c_->raw(), nullptr) != 1) c_->fail(nullptr);
    std::int64_t rows = 0;
    pg_result* failed = nullptr;
    // Results are read until null, or the connection would stay busy for the next command. The
    // first failure is therefore kept and thrown after the loop, where fail frees it.
    while (pg_result* r = PQgetResult(c_->raw())) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed) {
            failed = r;
            continue;
        }
        if (!failed) {
            const char* n = PQcmdTuples(r);
            rows = n && *n ? std::strtoll(n, nullptr, 10) : 0;
        }
        PQclear(r);
    }
    if (failed) c_->fail(failed);
    return rows;
}

// ---- transactions ----

void transaction(Connection& c, const std::function<void()>& body, int attempts) {
    // One generator per thread needs no lock, and the random seed makes separate processes pause
    // differently.
    thread_local std::minstd_rand jitter{std::random_device{}()};
    for (int attempt = 1;; ++attempt) {
        // Outside the try block: if BEGIN fails, there is nothing to roll back or repeat.
        c.exec("BEGIN");
        try {
            // May run several times, so whatever the body changes outside the database has to
            // stand a repeat from the start.
            body();
            // Inside the try block because a serialisation failure can also be reported at COMMIT.
            c.exec("COMMIT");
            return;
        } catch (const PgError& e) {
            try {
                c.exec("ROLLBACK");
            } catch (const PgError&) {
                // The connection is gone; the first failure is the one to report.
            }
            // With attempts = 30 the thirtieth failure is passed on. The inner handler has ended
            // by now, so this rethrows the body's error and not that of the ROLLBACK.
            if (!e.retryable() || attempt >= attempts) throw;
        } catch (...) {
            try {
                c.exec("ROLLBACK");
            } catch (const PgError&) {
            }
            throw;
        }
        // The other transaction of the deadlock usually finishes within milliseconds; a random pause keeps two
        // retrying importers from meeting again in step.
        const int ms = static_cast<int>(jitter() % static_cast<unsigned>(10 * std::min(attempt, 10))) + 1;
        // The range grows with the attempts: 1 to 10 ms after the first, 1 to 100 ms from the
        // tenth on.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace vk::pg
