#include "ingest/imap.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/text.h"
#include "ingest/containers.h"

namespace vk {
namespace {

// libcurl connects, verifies the certificate, does STARTTLS and logs in (SASL or LOGIN); the three read-only
// commands then go over that connection. Its own custom FETCH hands back only the first line of a literal
// (curl 7.88), and its URL fetch SELECTs the mailbox and fetches BODY[], which marks every message as seen.

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void ensure_curl_global() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw ImapError(std::string("IMAP: ") + curl_easy_strerror(rc));
}

/// An IMAP quoted string; the mailbox name comes from the user and must stay one argument.
std::string imap_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that a raised cancel flag is seen within one of them.
constexpr auto CANCEL_SLICE = std::chrono::milliseconds(100);
// Protocol text of one answer, literals apart: a line that never ends is a broken or hostile server.
constexpr std::size_t MAX_ANSWER_TEXT = 1024 * 1024;
// UIDs per size query: the command line stays a few kilobytes long.
constexpr std::size_t SIZE_BATCH = 250;
constexpr std::uint64_t MAX_UID = 4294967295u;

void throw_if_cancelled(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) throw RunCancelled();
}

/// One connection that curl opens, secures and logs in; the commands after the login go over it as raw bytes.
class CurlTransport : public ImapTransport {
public:
    CurlTransport(const ImapOptions& opt, std::string shown) : opt_(opt), shown_(std::move(shown)) {}

    void connect() {
        ensure_curl_global();
        handle_.reset(curl_easy_init());
        if (!handle_) throw ImapError("IMAP: could not create a connection handle");
        CURL* c = handle_.get();
        const ImapSource& s = opt_.source;
        const std::string host = s.host.find(':') != std::string::npos ? '[' + s.host + ']' : s.host;
        const std::string url = std::string(s.implicit_tls ? "imaps://" : "imap://") + host + ":" +
                                std::to_string(s.port) + "/";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, opt_.password.c_str());
        // imap:// must upgrade with STARTTLS: a clear-text login is never made.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl ignores SSL_CERT_FILE; honour it as every other connection of the program does.
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
        const long secs = static_cast<long>(opt_.timeout.count());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, secs);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, secs);
        // curl calls this often while it connects and logs in: the place to honour a stop.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlTransport::progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, opt_.cancel);
        const CURLcode rc = curl_easy_perform(c);
        if (rc == CURLE_ABORTED_BY_CALLBACK) throw RunCancelled();
        if (rc != CURLE_OK) throw ImapError(connect_error(rc));
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
            throw ImapError("IMAP: the connection to " + shown_ + " was lost");
        sock_ = sock;
    }

    bool send(std::string_view data, Deadline deadline) override {
        std::size_t done = 0;
        while (done < data.size()) {
            std::size_t n = 0;
            const CURLcode rc = curl_easy_send(handle_.get(), data.data() + done, data.size() - done, &n);
            if (rc == CURLE_AGAIN) {
                if (!wait(POLLOUT, deadline)) return false;
                continue;
            }
            if (rc != CURLE_OK) throw ImapError("IMAP: the connection to " + shown_ + " was lost: " + curl_easy_strerror(rc));
            done += n;
        }
        return true;
    }

    std::size_t receive(char* buf, std::size_t size, Deadline deadline) override {
        for (;;) {
            std::size_t n = 0;
            const CURLcode rc = curl_easy_recv(handle_.get(), buf, size, &n);
            if (rc == CURLE_AGAIN) {
                if (!wait(POLLIN, deadline)) return 0;
                continue;
            }
            if (rc != CURLE_OK) throw ImapError("IMAP: the connection to " + shown_ + " was lost: " + curl_easy_strerror(rc));
            if (n == 0) throw ImapError("IMAP: " + shown_ + " closed the connection");
            return n;
        }
    }

private:
    static int progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        const auto* flag = static_cast<const std::atomic<bool>*>(cancel);
        return flag && flag->load() ? 1 : 0;
    }

    std::string connect_error(CURLcode rc) const {
        const std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
        switch (rc) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                return "Cannot reach the IMAP server " + shown_ + ": " + console_safe(detail);
            case CURLE_LOGIN_DENIED:
                return "The IMAP server " + shown_ + " refused the login for " + console_safe(opt_.source.user);
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
                return "The certificate of the IMAP server " + shown_ + " does not verify: " + console_safe(detail);
            case CURLE_OPERATION_TIMEDOUT:
                return "The IMAP server " + shown_ + " did not answer in time (" +
                       std::to_string(opt_.timeout.count()) + " s)";
            case CURLE_USE_SSL_FAILED:
                return "The IMAP server " + shown_ + " offers no STARTTLS; the login is never sent without TLS";
            default:
                return "IMAP connection to " + shown_ + " failed: " + console_safe(detail);
        }
    }

    /// Waits until the socket is ready; false when `deadline` passed first. Looks at the cancel flag every slice.
    bool wait(short events, Deadline deadline) {
        pollfd p{static_cast<int>(sock_), events, 0};
        for (;;) {
            throw_if_cancelled(opt_.cancel);
            const auto now = Clock::now();
            if (now >= deadline) return false;
            const auto slice = std::min<Clock::duration>(deadline - now, CANCEL_SLICE);
            const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
            const int n = ::poll(&p, 1, ms);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) throw ImapError("IMAP: waiting for " + shown_ + " failed: " + std::strerror(errno));
        }
    }

    const ImapOptions& opt_;
    std::string shown_;
    CurlHandle handle_;
    char errbuf_[CURL_ERROR_SIZE] = {};
    curl_socket_t sock_ = CURL_SOCKET_BAD;
};

bool ieq_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

/// One answer of the server with its literals cut out: `text` keeps each literal's "{n}" marker, at the offsets
/// in `literal_at`; the literals themselves went to where the caller said.
struct Answer {
    std::string text;
    std::vector<std::size_t> literal_at;
};

/// What the caller does with the untagged answers of one command.
struct Untagged {
    /// Where a literal of `size` bytes that follows `text_so_far` goes; nullptr: it is read and dropped.
    std::function<std::string*(const Answer& so_far, std::size_t size)> literal;
    /// One complete untagged answer, after "* ".
    std::function<void(Answer& answer)> answer;
    /// The numbers of a "* SEARCH" answer, streamed as they come, so no list is ever held whole.
    std::function<void(std::uint64_t number)> search_number;
};

/// The client side of the conversation after the login: tagged commands, and answers read within the command's
/// deadline, the literals streamed to their place.
class Conversation {
public:
    Conversation(ImapTransport& t, const ImapOptions& opt, std::string shown)
        : t_(t), opt_(opt), shown_(std::move(shown)) {}

    /// Sends one tagged command and reads every answer up to its tagged one; returns that line after the tag
    /// ("OK …", "NO …", "BAD …").
    std::string command(const std::string& text, const Untagged& untagged) {
        throw_if_cancelled(opt_.cancel);
        const std::string tag = "V" + std::to_string(++tag_no_);
        end_ = Clock::now() + opt_.command_deadline;
        if (!t_.send(tag + " " + text + "\r\n", next_deadline())) too_slow();
        for (;;) {
            if (untagged.search_number && at_search()) {
                stream_search(untagged.search_number);
                continue;
            }
            Answer a = read_answer(untagged.literal);
            if (a.text.starts_with(tag + " ")) return a.text.substr(tag.size() + 1);
            if (!a.text.starts_with("* ")) continue;  // a continuation request we never asked for
            a.text.erase(0, 2);
            for (std::size_t& at : a.literal_at) at -= 2;
            if (ieq_prefix(a.text, "BYE"))
                throw ImapError("IMAP: " + shown_ + " closed the connection: " + console_safe(a.text));
            if (untagged.answer) untagged.answer(a);
        }
    }

private:
    // The sooner of the command's end and the next silence limit.
    ImapTransport::Deadline next_deadline() const { return std::min(end_, Clock::now() + opt_.timeout); }

    [[noreturn]] void too_slow() const {
        if (Clock::now() >= end_)
            throw ImapError("The IMAP server " + shown_ + " did not finish its answer within " +
                            std::to_string(std::chrono::ceil<std::chrono::seconds>(opt_.command_deadline).count()) +
                            " s");
        throw ImapError("The IMAP server " + shown_ + " did not answer in time (" +
                        std::to_string(opt_.timeout.count()) + " s)");
    }

    /// More bytes into the buffer.
    void fill() {
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 64 * 1024) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        char chunk[64 * 1024];
        const std::size_t n = t_.receive(chunk, sizeof chunk, next_deadline());
        if (n == 0) too_slow();
        buf_.append(chunk, n);
    }

    std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

    /// Whether the next answer is "* SEARCH", looking at no more than its first bytes.
    bool at_search() {
        static constexpr std::string_view head = "* SEARCH";
        while (pending().size() <= head.size() && pending().find("\r\n") == std::string_view::npos) fill();
        const std::string_view p = pending();
        return ieq_prefix(p, head) && (p[head.size()] == ' ' || p[head.size()] == '\r');
    }

    void stream_search(const std::function<void(std::uint64_t)>& number) {
        pos_ += 8;
        std::uint64_t value = 0;
        bool in_number = false;
        for (;;) {
            if (pos_ == buf_.size()) fill();
            const char c = buf_[pos_];
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<unsigned>(c - '0');
                if (value > MAX_UID) throw ImapError("IMAP: " + shown_ + " sent a malformed search answer");
                in_number = true;
                ++pos_;
                continue;
            }
            if (in_number) number(value);
            in_number = false;
            value = 0;
            if (c == ' ') {
                ++pos_;
                continue;
            }
            if (c != '\r') throw ImapError("IMAP: " + shown_ + " sent a malformed search answer");
            if (pos_ + 1 == buf_.size()) fill();
            if (buf_[pos_ + 1] != '\n') throw ImapError("IMAP: " + shown_ + " sent a malformed search answer");
            pos_ += 2;
            return;
        }
    }

    /// One line of text, without its CRLF; `room` is what the answer may still grow by.
    std::string read_line(std::size_t room) {
        std::size_t scanned = 0;  // bytes after pos_ known to hold no CRLF but perhaps its CR
        for (;;) {
            const std::size_t eol = buf_.find("\r\n", pos_ + (scanned > 0 ? scanned - 1 : 0));
            if (eol != std::string::npos) {
                if (eol - pos_ > room) break;
                std::string line = buf_.substr(pos_, eol - pos_);
                pos_ = eol + 2;
                return line;
            }
            scanned = buf_.size() - pos_;
            if (scanned > room) break;
            fill();
        }
        throw ImapError("IMAP: " + shown_ + " sent an answer line that never ends");
    }

    /// A literal's bytes into `into` (which the caller sized), or dropped when `into` is null.
    void read_literal(std::string* into, std::size_t size) {
        std::size_t got = 0;
        char scratch[64 * 1024];
        while (got < size) {
            if (pos_ < buf_.size()) {
                const std::size_t take = std::min(size - got, buf_.size() - pos_);
                if (into) std::memcpy(into->data() + got, buf_.data() + pos_, take);
                pos_ += take;
                got += take;
                continue;
            }
            // Straight from the connection into its place: a message is never held twice.
            char* dest = into ? into->data() + got : scratch;
            const std::size_t want = into ? size - got : std::min(size - got, sizeof scratch);
            const std::size_t n = t_.receive(dest, want, next_deadline());
            if (n == 0) too_slow();
            got += n;
        }
    }

    /// One whole answer: a line, and while it ends in "{n}", n bytes of literal and the line's next part.
    Answer read_answer(const std::function<std::string*(const Answer&, std::size_t)>& literal) {
        Answer a;
        for (;;) {
            a.text += read_line(MAX_ANSWER_TEXT - a.text.size());
            if (a.text.size() < 3 || a.text.back() != '}') return a;
            const std::size_t open = a.text.rfind('{');
            if (open == std::string::npos || open + 2 >= a.text.size()) return a;
            std::uint64_t n = 0;
            const auto [p, ec] = std::from_chars(a.text.data() + open + 1, a.text.data() + a.text.size() - 1, n);
            if (ec != std::errc() || p != a.text.data() + a.text.size() - 1) return a;
            if (n > std::numeric_limits<std::size_t>::max() / 2)
                throw ImapError("IMAP: " + shown_ + " announced an impossible amount of data");
            std::string* into = literal ? literal(a, static_cast<std::size_t>(n)) : nullptr;
            a.literal_at.push_back(open);
            read_literal(into, static_cast<std::size_t>(n));
        }
    }

    ImapTransport& t_;
    const ImapOptions& opt_;
    std::string shown_;
    std::string buf_;
    std::size_t pos_ = 0;
    unsigned tag_no_ = 0;
    ImapTransport::Deadline end_{};
};

/// The items of a "N FETCH (…)" answer that matter here.
struct FetchItems {
    std::uint64_t uid = 0;  ///< 0: the answer named none
    std::optional<std::uint64_t> size;
    int body_literal = -1;  ///< which literal of the answer holds BODY[]; -1: none
};

/// Reads a FETCH answer (after "* "); nullopt when it is not one or is malformed.
std::optional<FetchItems> parse_fetch(const Answer& a) {
    std::string_view t = a.text;
    std::size_t i = 0;
    auto skip_spaces = [&] {
        while (i < t.size() && t[i] == ' ') ++i;
    };
    auto literal_index = [&](std::size_t at) -> int {
        for (std::size_t k = 0; k < a.literal_at.size(); ++k)
            if (a.literal_at[k] == at) return static_cast<int>(k);
        return -1;
    };
    auto number = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        const auto [p, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v);
        if (ec != std::errc()) return std::nullopt;
        i = static_cast<std::size_t>(p - t.data());
        return v;
    };
    // Skips one value: an atom or number, a quoted string, a literal or a parenthesised list. False on malformed.
    std::function<bool(int)> skip_value = [&](int depth) -> bool {
        if (i >= t.size() || depth > 16) return false;
        if (t[i] == '"') {
            for (++i; i < t.size(); ++i) {
                if (t[i] == '\\') {
                    ++i;
                    continue;
                }
                if (t[i] == '"') {
                    ++i;
                    return true;
                }
            }
            return false;
        }
        if (t[i] == '{') {
            if (literal_index(i) < 0) return false;
            i = t.find('}', i);
            if (i == std::string_view::npos) return false;
            ++i;
            return true;
        }
        if (t[i] == '(') {
            ++i;
            for (;;) {
                skip_spaces();
                if (i >= t.size()) return false;
                if (t[i] == ')') {
                    ++i;
                    return true;
                }
                if (!skip_value(depth + 1)) return false;
            }
        }
        const std::size_t from = i;
        while (i < t.size() && t[i] != ' ' && t[i] != '(' && t[i] != ')' && t[i] != '"') {
            if (t[i] == '[') {
                const std::size_t close = t.find(']', i);
                if (close == std::string_view::npos) return false;
                i = close;
            }
            ++i;
        }
        return i > from;
    };

    if (!number()) return std::nullopt;
    if (!ieq_prefix(t.substr(i), " FETCH (")) return std::nullopt;
    i += 8;
    FetchItems items;
    for (;;) {
        skip_spaces();
        if (i >= t.size()) return std::nullopt;
        if (t[i] == ')') return items;
        // The item's name: an atom, with a section in brackets that may hold spaces and its own list.
        const std::size_t name_from = i;
        if (!skip_value(0)) return std::nullopt;
        std::string name(t.substr(name_from, i - name_from));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (i >= t.size() || t[i] != ' ') return std::nullopt;
        ++i;
        if (name == "UID" || name == "RFC822.SIZE") {
            const std::optional<std::uint64_t> v = number();
            if (!v) return std::nullopt;
            if (name == "UID") {
                if (*v == 0 || *v > MAX_UID) return std::nullopt;
                items.uid = *v;
            } else {
                items.size = *v;
            }
            continue;
        }
        if ((name == "BODY[]" || name == "BODY[]<0>") && i < t.size() && t[i] == '{')
            items.body_literal = literal_index(i);
        if (!skip_value(0)) return std::nullopt;
    }
}

/// The UIDs a search named, each once, in order, at most `cap` of them.
class UidSet {
public:
    UidSet(std::size_t cap, std::string too_many) : cap_(cap), too_many_(std::move(too_many)) {}

    void add(std::uint64_t uid) {
        if (uid == 0 || (!uids_.empty() && uids_.back() == uid)) return;
        uids_.push_back(static_cast<std::uint32_t>(uid));
        // Repeats are folded away as they come, so an answer of millions of repeats stays small.
        if (uids_.size() >= 2 * cap_ + 1024) settle();
    }

    /// The UIDs in ascending order.
    std::vector<std::uint32_t> take() {
        settle();
        return std::move(uids_);
    }

private:
    void settle() {
        std::sort(uids_.begin(), uids_.end());
        uids_.erase(std::unique(uids_.begin(), uids_.end()), uids_.end());
        if (uids_.size() > cap_) throw ImapError(too_many_);
    }

    std::size_t cap_;
    std::string too_many_;
    std::vector<std::uint32_t> uids_;
};

/// UIDs as an IMAP sequence set, runs of consecutive ones as "a:b".
std::string uid_set(std::span<const std::uint32_t> uids) {
    std::string out;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(uids[i]);
        if (j > i) out += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return out;
}

/// A byte count for people: whole MiB when it is one, else grouped bytes.
std::string size_text(std::uint64_t n) {
    if (n % (1u << 20) == 0 && n > 0) return std::to_string(n >> 20) + " MB";
    return group_thousands(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))) + " bytes";
}

std::string imap_date(std::string_view day) {
    const int y = std::atoi(std::string(day.substr(0, 4)).c_str());
    const int m = std::atoi(std::string(day.substr(5, 2)).c_str());
    const int d = std::atoi(std::string(day.substr(8, 2)).c_str());
    return std::to_string(d) + "-" + MONTHS[m - 1] + "-" + std::to_string(y);
}

}  // namespace

std::optional<ImapSource> parse_imap_url(std::string_view url, std::string& error) {
    ImapSource s;
    std::string_view rest;
    if (url.starts_with("imaps://")) {
        rest = url.substr(8);
    } else if (url.starts_with("imap://")) {
        s.implicit_tls = false;
        s.port = 143;
        rest = url.substr(7);
    } else {
        error = "an IMAP URL starts with imaps:// or imap://";
        return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The user may itself be an address (dmarc@example.com@imap.example.com): the host follows the last "@".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        error = "the IMAP URL needs a user: imaps://USER@HOST[:PORT]/MAILBOX";
        return std::nullopt;
    }
    const std::string_view userinfo = authority.substr(0, at);
    if (userinfo.find(':') != std::string_view::npos) {
        error = "the password does not belong in the URL; use VELMORAKIST_IMAP_PASSWORD or --imap-password-file";
        return std::nullopt;
    }
    const std::optional<std::string> user = percent_decode(userinfo, BadEscape::refuse);
    std::string_view hostport = authority.substr(at + 1);
    std::string_view host = hostport, port;
    bool has_port = false;
    if (hostport.starts_with("[")) {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) {
            error = "the IMAP URL's host is not closed by ]";
            return std::nullopt;
        }
        host = hostport.substr(1, close - 1);
        const std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "the IMAP URL's host is followed by something other than a port";
                return std::nullopt;
            }
            port = after.substr(1);
            has_port = true;
        }
    } else if (const std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        has_port = true;
    }
    if (!user || user->empty() || host.empty()) {
        error = "the IMAP URL needs a user and a host: imaps://USER@HOST[:PORT]/MAILBOX";
        return std::nullopt;
    }
    s.user = *user;
    s.host = std::string(host);
    if (has_port) {
        int p = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
            error = "the IMAP URL's port is not a number from 1 to 65535";
            return std::nullopt;
        }
        s.port = p;
    }
    std::string_view box = path;
    while (box.ends_with("/")) box.remove_suffix(1);
    const std::optional<std::string> mailbox = percent_decode(box, BadEscape::refuse);
    if (!mailbox || mailbox->find_first_of("\r\n") != std::string::npos || mailbox->find('\0') != std::string::npos) {
        error = "the IMAP URL's mailbox is not a valid name";
        return std::nullopt;
    }
    s.mailbox = mailbox->empty() ? "INBOX" : *mailbox;
    return s;
}

std::string shown_url(const ImapSource& s) {
    const std::string host = s.host.find(':') != std::string::npos ? '[' + s.host + ']' : s.host;
    const bool default_port = s.port == (s.implicit_tls ? 993 : 143);
    std::string url = s.implicit_tls ? "imaps://" : "imap://";
    url += s.user;
    url += '@';
    url += host;
    if (!default_port) url += ':' + std::to_string(s.port);
    url += '/';
    url += s.mailbox;
    return console_safe(url);
}

std::string imap_mailbox_name(std::string_view utf8) {
    static constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    std::string units;  // UTF-16BE bytes of the run of characters that are not printable ASCII
    auto flush = [&] {
        if (units.empty()) return;
        out += '&';
        std::uint32_t bits = 0;
        int nbits = 0;
        for (unsigned char b : units) {
            bits = (bits << 8) | b;
            nbits += 8;
            while (nbits >= 6) {
                nbits -= 6;
                out += B64[(bits >> nbits) & 0x3F];
            }
        }
        if (nbits > 0) out += B64[(bits << (6 - nbits)) & 0x3F];
        out += '-';
        units.clear();
    };
    auto unit = [&](std::uint32_t u) {
        units += static_cast<char>(u >> 8);
        units += static_cast<char>(u & 0xFF);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const std::optional<char32_t> cp = decode_utf8(utf8, i);
        const char32_t c = cp ? *cp : U'\uFFFD';
        if (c >= 0x20 && c <= 0x7E) {
            flush();
            out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
            continue;
        }
        if (c > 0xFFFF) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    flush();
    return out;
}

LoadCounts read_mailbox(ImapTransport& connection, const ImapOptions& options,
                        const std::optional<std::string>& domain_filter, const RecordSink& sink, std::ostream& out,
                        const LoadHooks& hooks) {
    const std::string host = options.source.host + ":" + std::to_string(options.source.port);
    Conversation session(connection, options, host);
    const std::string shown = shown_url(options.source);
    auto logout = [&session] {
        try {
            session.command("LOGOUT", {});
        } catch (const ImapError&) {
            // The messages are read; a server that hangs up first changes nothing.
        }
    };

    MailboxSource mailbox{host, options.source.user, options.source.mailbox, 0};
    Untagged examine;
    examine.answer = [&mailbox](Answer& a) {
        // "OK [UIDVALIDITY n]": UIDs stay valid across sessions only while n stays the same.
        std::string_view line = a.text;
        constexpr std::string_view key = "OK [UIDVALIDITY ";
        if (!line.starts_with(key)) return;
        line.remove_prefix(key.size());
        std::from_chars(line.data(), line.data() + line.size(), mailbox.uidvalidity);
    };
    std::string status =
        session.command("EXAMINE " + imap_quoted(imap_mailbox_name(options.source.mailbox)), examine);
    if (!status.starts_with("OK"))
        throw ImapError("The IMAP server has no mailbox " + console_safe(options.source.mailbox) + " (" +
                        console_safe(status) + ")");

    UidSet found(options.max_messages, "The mailbox " + shown + " holds more than " +
                                           group_thousands(static_cast<std::int64_t>(options.max_messages)) +
                                           " messages to read; choose fewer with --imap-since");
    Untagged search;
    search.search_number = [&found](std::uint64_t uid) { found.add(uid); };
    const std::string query = options.since ? "UID SEARCH SINCE " + imap_date(*options.since) : "UID SEARCH ALL";
    status = session.command(query, search);
    if (!status.starts_with("OK")) throw ImapError("The IMAP search failed: " + console_safe(status));
    std::vector<std::uint32_t> uids = found.take();

    LoadState state = start_loading(domain_filter, sink);
    state.file_done = hooks.file_done;
    // A server may answer a search with UIDs below the one asked for, so the filter is here, on this side.
    const bool known_box = mailbox.uidvalidity != 0;
    const std::optional<std::uint64_t> read_up_to =
        hooks.read_up_to && known_box ? hooks.read_up_to(mailbox) : std::nullopt;
    // Messages the server failed to send before are asked for again, whatever UIDs were read after them.
    const std::vector<std::uint64_t> retry = hooks.retry && known_box ? hooks.retry(mailbox) : std::vector<std::uint64_t>{};
    const auto to_retry = [&retry](std::uint32_t uid) { return std::binary_search(retry.begin(), retry.end(), uid); };
    if (read_up_to)
        state.counts.skipped =
            std::erase_if(uids, [&](std::uint32_t uid) { return uid <= *read_up_to && !to_retry(uid); });
    const auto retried = static_cast<std::size_t>(std::count_if(uids.begin(), uids.end(), to_retry));
    if (uids.empty() && state.counts.skipped > 0) {
        logout();
        return finish_loading(state, domain_filter, out);
    }
    if (uids.empty()) {
        const std::string msg = "No messages found in " + shown + (options.since ? " since " + *options.since : "");
        out << msg << '\n';
        logout();
        throw NoReportFilesError(msg);
    }
    out << "Found " << uids.size() << " message(s)\u2026\n";
    if (retried > 0) out << "Retrying " << retried << " message(s) that failed last time\n";

    for (std::size_t from = 0; from < uids.size(); from += SIZE_BATCH) {
        const std::span<const std::uint32_t> batch(uids.data() + from, std::min(SIZE_BATCH, uids.size() - from));
        // Sizes first: a message too large for one run is skipped without being sent at all.
        std::vector<std::optional<std::uint64_t>> sizes(batch.size());
        Untagged size_answers;
        size_answers.answer = [&](Answer& a) {
            const std::optional<FetchItems> f = parse_fetch(a);
            if (!f || !f->uid || !f->size) return;
            const auto it = std::lower_bound(batch.begin(), batch.end(), f->uid);
            if (it != batch.end() && *it == f->uid) sizes[static_cast<std::size_t>(it - batch.begin())] = f->size;
        };
        session.command("UID FETCH " + uid_set(batch) + " (UID RFC822.SIZE)", size_answers);

        for (std::size_t k = 0; k < batch.size(); ++k) {
            const std::uint32_t uid = batch[k];
            const std::string base = "UID " + std::to_string(uid);
            FileReports file;
            file.mail = true;
            std::string subject;
            auto fail = [&](const std::string& why) {
                file.tail = "    \u2717 Error reading " + base + ": " + why + "\n";
            };
            // Not sent (or not read for want of memory): the next run asks for it again.
            bool passing = false;
            if (sizes[k] && *sizes[k] > options.max_message_bytes) {
                fail("larger than " + size_text(options.max_message_bytes) + " (" + size_text(*sizes[k]) +
                     "); not fetched");
            } else {
                // One message at a time, so memory holds one message whatever the mailbox's size. BODY.PEEK
                // leaves the \Seen flag alone, and the mailbox is open read-only anyway.
                std::string message, pending;
                bool got = false;
                std::optional<std::size_t> oversized;
                // Which literal of the answer being read went to `pending`, and which one was too large.
                int pending_index = -1, oversized_index = -1;
                std::size_t oversized_size = 0;
                Untagged body;
                body.literal = [&](const Answer& so_far, std::size_t size) -> std::string* {
                    // Only the body of a FETCH answer is kept, one per answer, and never beyond the limit.
                    if (pending_index >= 0 || !so_far.text.starts_with("* ")) return nullptr;
                    std::string_view head = std::string_view(so_far.text).substr(0, so_far.text.rfind('{'));
                    while (head.ends_with(' ')) head.remove_suffix(1);
                    if (head.size() < 6 || !ieq_prefix(head.substr(head.size() - 6), "BODY[]")) return nullptr;
                    const int index = static_cast<int>(so_far.literal_at.size());
                    if (size > options.max_message_bytes) {
                        oversized_index = index;
                        oversized_size = size;
                        return nullptr;
                    }
                    pending_index = index;
                    pending.resize(size);
                    return &pending;
                };
                body.answer = [&](Answer& a) {
                    std::string kept = std::move(pending);
                    pending.clear();
                    const int kept_index = std::exchange(pending_index, -1);
                    const int too_large_index = std::exchange(oversized_index, -1);
                    const std::optional<FetchItems> f = parse_fetch(a);
                    // A message sent for another UID is not this one, whatever the server meant.
                    if (!f || f->uid != uid || got || f->body_literal < 0) return;
                    if (f->body_literal == too_large_index) oversized = oversized_size;
                    if (f->body_literal != kept_index) return;
                    message = std::move(kept);
                    got = true;
                };
                status = session.command("UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])", body);
                if (got) {
                    file = read_message_reports(message, base, &subject);
                    // A message the server did not send is not marked read: the next run asks for it again.
                    if (mailbox.uidvalidity != 0) file.source = MessageSource{mailbox, uid};
                } else if (oversized) {
                    fail("larger than " + size_text(options.max_message_bytes) + " (" + size_text(*oversized) + ")");
                } else {
                    fail("the server did not send it (" + console_safe(status) + ")");
                    passing = true;
                }
            }
            passing = passing || file.unread;
            const std::string cut(cp_prefix(subject, 100));
            const std::string more = cut.size() < subject.size() ? "\u2026" : "";
            write_arrow(subject.empty() ? base : base + " \u2014 " + cut + more, out);
            std::vector<std::uint64_t> given_up;
            if (passing && known_box && hooks.failed) {
                given_up = hooks.failed(MessageSource{mailbox, uid});
                file.unread = true;  // kept as failed, never as read
            }
            add_file(state, file, out);
            for (const std::uint64_t old : given_up)
                out << "    \u26a0  UID " << old << " will not be asked for again: only the newest "
                    << group_thousands(static_cast<std::int64_t>(MAX_FAILED_UIDS))
                    << " failed messages of a mailbox are kept\n";
        }
    }
    logout();
    return finish_loading(state, domain_filter, out);
}

LoadCounts load_imap_each(const ImapOptions& options, const std::optional<std::string>& domain_filter,
                          const RecordSink& sink, std::ostream& out, const LoadHooks& hooks) {
    CurlTransport connection(options, options.source.host + ":" + std::to_string(options.source.port));
    connection.connect();
    return read_mailbox(connection, options, domain_filter, sink, out, hooks);
}

LoadResult load_imap(const ImapOptions& options, const std::optional<std::string>& domain_filter, std::ostream& out) {
    LoadResult result;
    result.file_count = load_imap_each(options, domain_filter, collect_into(result.records), out).file_count;
    return result;
}

}  // namespace vk
