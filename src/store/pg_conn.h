// libpq in RAII holders: a connection, results read in binary form, typed parameters, COPY and retried transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace vk::pg {

/// A failure reported by libpq or the server. The text never holds a password: the connection text's password,
/// wherever it appears, is replaced by "***".
class PgError : public std::runtime_error {
public:
    PgError(const std::string& what, std::string sqlstate = {})
        : std::runtime_error(what), sqlstate_(std::move(sqlstate)) {}
    /// The five-character SQLSTATE, empty when the failure came from the client side.
    const std::string& sqlstate() const { return sqlstate_; }
    /// A deadlock (40P01) or a serialisation failure (40001): the transaction may succeed when run again.
    bool retryable() const { return sqlstate_ == "40P01" || sqlstate_ == "40001"; }

private:
    std::string sqlstate_;
};

/// The secrets (password, sslpassword) a connection text (URL or key=value list) holds, as written and as
/// decoded; empty when none.
std::vector<std::string> conninfo_secrets(std::string_view conninfo);

/// `text` with every occurrence of `secret` replaced by "***" (nothing replaced when the secret is empty).
std::string redact(std::string text, std::string_view secret);

/// Parameters of one statement, each sent with its type, so that no value is ever spliced into SQL text.
class Params {
public:
    Params& int8(std::int64_t v);
    Params& text(std::string_view v);
    Params& bytea(std::string_view v);
    Params& boolean(bool v);
    /// A one-dimensional bytea[] (for unnest($n) in bulk statements).
    Params& bytea_array(const std::vector<std::string_view>& items);
    Params& int8_array(const std::vector<std::int64_t>& items);
    Params& null();
    std::size_t size() const { return values_.size(); }

private:
    friend class Connection;
    std::vector<std::string> values_;
    std::vector<unsigned> types_;
    std::vector<int> formats_;
    std::vector<bool> nulls_;
};

/// One statement's result; its values come in binary form (integers decoded, texts and bytea as their bytes).
class Result {
public:
    explicit Result(pg_result* r) : r_(r) {}
    int rows() const;
    int columns() const;
    bool is_null(int row, int col) const;
    /// An int2, int4 or int8 column; 0 when NULL.
    std::int64_t int64(int row, int col) const;
    /// A text or bytea column's bytes; empty when NULL. Valid while the result lives.
    std::string_view bytes(int row, int col) const;
    bool boolean(int row, int col) const;
    /// Rows touched by an INSERT, UPDATE or DELETE.
    std::int64_t affected() const;

private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> r_;
};

/// One libpq connection, closed when destroyed.
class Connection {
public:
    /// Connects with the text exactly as given (libpq itself reads PGPASSWORD, ~/.pgpass and sslmode).
    explicit Connection(const std::string& conninfo);

    /// Runs a statement with no parameters (may hold several commands when it returns no rows).
    Result exec(std::string_view sql);
    /// Runs one statement with parameters $1, $2, …
    Result exec(std::string_view sql, const Params& params);

    /// Streams rows into `copy_sql` ("COPY t (a, b) FROM STDIN (FORMAT binary)"); see CopyIn.
    class CopyIn begin_copy(std::string_view copy_sql);

    /// The server's setting of `name` as reported at connection (server_version, server_encoding, …).
    std::string parameter(const char* name) const;

    pg_conn* raw() const { return c_.get(); }
    /// Throws the failure of `r` (or, without one, the connection's latest error), without any password.
    [[noreturn]] void fail(pg_result* r) const;

private:
    struct Finish {
        void operator()(pg_conn* c) const;
    };
    std::unique_ptr<pg_conn, Finish> c_;
    std::vector<std::string> secrets_;
};

/// Binary COPY into one table: a row is begin_row(number of fields) followed by that many values.
class CopyIn {
public:
    explicit CopyIn(Connection& c) : c_(&c) {}
    /// An unfinished copy is aborted, so that the connection can roll back.
    ~CopyIn();
    CopyIn(const CopyIn&) = delete;
    CopyIn& operator=(const CopyIn&) = delete;

    void begin_row(int fields);
    void int8(std::int64_t v);
    void int4(std::int32_t v);
    void boolean(bool v);
    void bytes(std::string_view v);  ///< text or bytea
    void null();
    /// Ends the data and returns the rows the server took.
    std::int64_t finish();

private:
    void flush();
    Connection* c_;
    std::string buf_;
    bool started_ = false;
    bool done_ = false;
};

/// Runs `body` in one transaction and commits it. A deadlock or serialisation failure rolls back and runs the
/// whole body again (after a short random pause), up to `attempts` times; any other failure rolls back and throws.
void transaction(Connection& c, const std::function<void()>& body, int attempts = 30);

}  // namespace vk::pg
