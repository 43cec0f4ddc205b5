// ClickHouse's RowBinary rows, written for inserts and tables sent along, and read from answers held whole, and
// the string literals that carry texts into a statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "store/store_keys.h"

namespace vk::ch {

/// Appends a number as the engine reads it.
template <typename T>
void put_int(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the engine reads little-endian, as this machine writes
    out.append(b, sizeof(T));
}

/// Appends a String: its length, then its bytes.
inline void put_str(std::string& out, std::string_view s) {
    store_keys::put_varint(out, s.size());
    out.append(s);
}

/// An Array(String) column holding one text field of each item.
template <typename T>
void put_array(std::string& out, std::span<const T> items, std::string_view T::*field) {
    store_keys::put_varint(out, items.size());
    for (const T& item : items) put_str(out, item.*field);
}

/// A row of a table of report keys.
void put_key(std::string& out, std::string_view org_key, std::string_view report_id, std::string_view digest);

/// A text as a ClickHouse string literal; bytes outside printable ASCII as \xHH, so any text goes through.
std::string lit(std::string_view s);

/// Reads the RowBinary answer of a query; any short or malformed answer is an error, never a guess.
class RowReader {
public:
    /// Reads a text that the caller keeps alive.
    explicit RowReader(std::string_view data) : d_(data) {}
    /// Reads, and keeps, an answer handed over whole.
    explicit RowReader(std::string&& data) : own_(std::move(data)), d_(own_) {}
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;
    /// Whether the whole answer was read.
    bool done() const { return d_.empty(); }
    /// Where the next field starts, for a caller that keeps a row to read later.
    const char* pos() const { return d_.data(); }
    /// An unsigned LEB128 number.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        switch (store_keys::read_varint(d_, v)) {
        case store_keys::VarintEnd::whole:
            return v;
        case store_keys::VarintEnd::cut:
            throw std::runtime_error("the server's answer was cut short");
        case store_keys::VarintEnd::overlong:
            break;
        }
        throw std::runtime_error("the server's answer is malformed");
    }
    /// The length of an Array(String): each of its texts takes a byte at least, so a length beyond what the
    /// answer holds is never allocated for.
    std::size_t count() {
        const std::uint64_t n = varint();
        if (n > d_.size()) throw std::runtime_error("the server's answer was cut short");
        return static_cast<std::size_t>(n);
    }
    /// A String, as a view of the answer.
    std::string_view str() {
        const std::uint64_t n = varint();
        if (n > d_.size()) throw std::runtime_error("the server's answer was cut short");
        const std::string_view s = d_.substr(0, n);
        d_.remove_prefix(n);
        return s;
    }
    /// A number of the type the column holds.
    template <typename T>
    T num() {
        if (d_.size() < sizeof(T)) throw std::runtime_error("the server's answer was cut short");
        T v;
        std::memcpy(&v, d_.data(), sizeof(T));
        d_.remove_prefix(sizeof(T));
        return v;
    }

private:
    std::string own_;
    std::string_view d_;
};

}  // namespace vk::ch
