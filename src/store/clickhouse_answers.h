// Reading ClickHouse's RowBinary answers of the figure queries, spooled to files, into a run's figures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "store/store_keys.h"

namespace vk {

/// Closes a spooled answer.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using TempFile = std::unique_ptr<std::FILE, FileCloser>;

/// Reads a RowBinary answer spooled to a file, a piece at a time, so that an answer of any size costs the client
/// a small buffer. Every row starts with its scope (a domain, or '' for the whole run), by which rows are sorted.
class RowStream {
public:
    explicit RowStream(TempFile file) : file_(std::move(file)) {
        if (std::fseek(file_.get(), 0, SEEK_END) != 0) throw std::runtime_error("cannot read the spooled answer back");
        left_ = static_cast<std::uint64_t>(std::max(0L, std::ftell(file_.get())));
        std::rewind(file_.get());
        advance();
    }
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;

    /// Whether the next row belongs to `scope`.
    bool at(std::string_view scope) const { return has_ && scope_ == scope; }
    /// The scope of the next row; nothing after the last.
    const std::string* scope() const { return has_ ? &scope_ : nullptr; }
    /// Moves on to the next row once the current one is read.
    void advance() {
        has_ = fill(1);
        if (has_) scope_ = str();
    }

    std::uint64_t varint() {
        // A number takes ten bytes at most; fewer are left only at the end of the answer.
        fill(std::min<std::uint64_t>(10, buf_.size() - pos_ + left_));
        std::string_view in(buf_.data() + pos_, buf_.size() - pos_);
        const std::size_t before = in.size();
        std::uint64_t v = 0;
        const store_keys::VarintEnd end = store_keys::read_varint(in, v);
        pos_ += before - in.size();
        if (end == store_keys::VarintEnd::cut) throw std::runtime_error("the server's answer was cut short");
        if (end == store_keys::VarintEnd::overlong) throw std::runtime_error("the server's answer is malformed");
        return v;
    }
    std::string str() {
        const std::uint64_t n = varint();
        need(n);
        std::string out = buf_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::vector<std::string> strings() {
        // Each text takes a byte at least: a count beyond what the answer holds is never allocated for.
        const std::uint64_t n = varint();
        if (n > buf_.size() - pos_ + left_) throw std::runtime_error("the server's answer was cut short");
        std::vector<std::string> out(n);
        for (std::string& one : out) one = str();
        return out;
    }
    template <typename T>
    T num() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, buf_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

private:
    static constexpr std::size_t CHUNK = 1 << 20;

    bool fill(std::uint64_t n) {
        // A length beyond what the answer holds is never allocated for.
        if (buf_.size() - pos_ < n && n - (buf_.size() - pos_) > left_) return false;
        while (buf_.size() - pos_ < n) {
            if (eof_) return false;
            buf_.erase(0, pos_);
            pos_ = 0;
            const std::size_t have = buf_.size();
            buf_.resize(have + std::max<std::uint64_t>(CHUNK, n - have));
            const std::size_t got = std::fread(buf_.data() + have, 1, buf_.size() - have, file_.get());
            buf_.resize(have + got);
            left_ -= std::min<std::uint64_t>(left_, got);
            if (got == 0) {
                if (std::ferror(file_.get())) throw std::runtime_error("cannot read the spooled answer back");
                eof_ = true;
            }
        }
        return true;
    }
    void need(std::uint64_t n) {
        if (!fill(n)) throw std::runtime_error("the server's answer was cut short");
    }

    TempFile file_;
    std::uint64_t left_ = 0;  // bytes of the file not yet read into the buffer
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool has_ = false;
    std::string scope_;
};

/// The answers of the figure queries, each sorted by scope: per scope its records and reports, and per scope the
/// records' distinct shapes with their summed messages, in the order their first records were stored.
struct FigureAnswers {
    std::unique_ptr<RowStream> scopes, shapes;
};

/// The columns of a shape row after its scope, in the order read_scope reads them.
inline constexpr const char* SHAPE_COLUMNS =
    "r_org, r_domain, r_date, r_policy, r_aspf, r_adkim, ip, envelope_from, header_from, disposition, dkim, spf, "
    "aligned, spf_domain, spf_scope, spf_result, dkim_domain, dkim_selector, dkim_result, reason_type, "
    "reason_comment";

/// Reads the rows of `scope` from every answer into `out`, its shapes aggregated as the records they stand for.
/// Throws std::runtime_error for an answer that is cut short or malformed.
void read_scope(FigureAnswers& answers, const std::string& scope, DomainFigures& out);

}  // namespace vk
