#include "ingest/imap.h"

#include <curl/curl.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "common/format.h"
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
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

/// One connection that curl has opened and logged in; commands and answers go over it as raw bytes.
class Session {
public:
    Session(const ImapOptions& opt) : opt_(opt), shown_(opt.source.host + ":" + std::to_string(opt.source.port)) {}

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
        const CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) throw ImapError(connect_error(rc));
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
            throw ImapError("IMAP: the connection to " + shown_ + " was lost");
        sock_ = sock;
    }

    /// Sends one tagged command and reads its answer; untagged lines go to `untagged`, literals to `literal`.
    /// Returns the tagged status line after the tag ("OK …", "NO …", "BAD …").
    std::string command(const std::string& text, const std::function<void(std::string_view line)>& untagged,
                        const std::function<void(std::string&& literal)>& literal = {}) {
        std::string tag = "V";
        tag += std::to_string(++tag_no_);
        send(tag + " " + text + "\r\n");
        for (;;) {
            std::string line = read_line();
            // A line that ends in {n} announces n bytes of literal data, after which the line goes on.
            while (line.size() >= 3 && line.back() == '}') {
                const std::size_t open = line.rfind('{');
                if (open == std::string::npos) break;
                std::size_t n = 0;
                const auto [p, ec] = std::from_chars(line.data() + open + 1, line.data() + line.size() - 1, n);
                if (ec != std::errc() || p != line.data() + line.size() - 1) break;
                if (n > MAX_DOCUMENT_BYTES) throw ImapError("IMAP: a message from " + shown_ + " is larger than 1 GiB");
                std::string data = read_bytes(n);
                if (literal) literal(std::move(data));
                line.resize(open);
                line += read_line();
            }
            if (line.starts_with(tag + " ")) return line.substr(tag.size() + 1);
            if (line.starts_with("* BYE")) throw ImapError("IMAP: " + shown_ + " closed the connection: " + console_safe(line.substr(2)));
            if (line.starts_with("* ") && untagged) untagged(std::string_view(line).substr(2));
        }
    }

    void logout() {
        try {
            command("LOGOUT", {});
        } catch (const std::exception&) {
            // The messages are read; a server that hangs up first changes nothing.
        }
    }

    const std::string& shown() const { return shown_; }

private:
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

    void wait(short events) {
        pollfd p{static_cast<int>(sock_), events, 0};
        for (;;) {
            const int n = ::poll(&p, 1, static_cast<int>(opt_.timeout.count() * 1000));
            if (n > 0) return;
            if (n == 0)
                throw ImapError("The IMAP server " + shown_ + " did not answer in time (" +
                                std::to_string(opt_.timeout.count()) + " s)");
            if (errno != EINTR) throw ImapError("IMAP: waiting for " + shown_ + " failed: " + std::strerror(errno));
        }
    }

    void send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            std::size_t n = 0;
            const CURLcode rc = curl_easy_send(handle_.get(), data.data() + done, data.size() - done, &n);
            if (rc == CURLE_AGAIN) {
                wait(POLLOUT);
                continue;
            }
            if (rc != CURLE_OK) throw ImapError("IMAP: the connection to " + shown_ + " was lost: " + curl_easy_strerror(rc));
            done += n;
        }
    }

    /// More bytes into the buffer; throws when the connection ends.
    void fill() {
        char chunk[64 * 1024];
        for (;;) {
            std::size_t n = 0;
            const CURLcode rc = curl_easy_recv(handle_.get(), chunk, sizeof chunk, &n);
            if (rc == CURLE_AGAIN) {
                wait(POLLIN);
                continue;
            }
            if (rc != CURLE_OK) throw ImapError("IMAP: the connection to " + shown_ + " was lost: " + curl_easy_strerror(rc));
            if (n == 0) throw ImapError("IMAP: " + shown_ + " closed the connection");
            buf_.append(chunk, n);
            return;
        }
    }

    std::string read_line() {
        for (;;) {
            const std::size_t eol = buf_.find("\r\n", pos_);
            if (eol != std::string::npos) {
                std::string line = buf_.substr(pos_, eol - pos_);
                pos_ = eol + 2;
                compact();
                return line;
            }
            // A protocol line is short; one that never ends is a broken or hostile server.
            if (buf_.size() - pos_ > 1024 * 1024) throw ImapError("IMAP: " + shown_ + " sent a line that never ends");
            fill();
        }
    }

    std::string read_bytes(std::size_t n) {
        std::string out;
        out.reserve(std::min<std::size_t>(n, 64 * 1024 * 1024));
        for (;;) {
            const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
            out.append(buf_, pos_, take);
            pos_ += take;
            compact();
            if (out.size() == n) return out;
            fill();
        }
    }

    void compact() {
        if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 1024 * 1024)) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }

    const ImapOptions& opt_;
    std::string shown_;
    CurlHandle handle_;
    char errbuf_[CURL_ERROR_SIZE] = {};
    curl_socket_t sock_ = CURL_SOCKET_BAD;
    std::string buf_;
    std::size_t pos_ = 0;
    unsigned tag_no_ = 0;
};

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
    const std::optional<std::string> user = percent_decode(userinfo);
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
    const std::optional<std::string> mailbox = percent_decode(box);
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

bool valid_day(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int y = std::atoi(std::string(d.substr(0, 4)).c_str());
    const int m = std::atoi(std::string(d.substr(5, 2)).c_str());
    const int day = std::atoi(std::string(d.substr(8, 2)).c_str());
    if (y < 1 || m < 1 || m > 12 || day < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return day <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

LoadCounts load_imap_each(const ImapOptions& options, const std::optional<std::string>& domain_filter,
                          const RecordSink& sink, std::ostream& out, const LoadHooks& hooks) {
    Session session(options);
    session.connect();
    const std::string shown = shown_url(options.source);

    MailboxSource mailbox{options.source.host + ':' + std::to_string(options.source.port), options.source.user,
                          options.source.mailbox, 0};
    std::string status = session.command("EXAMINE " + imap_quoted(options.source.mailbox), [&](std::string_view line) {
        // "OK [UIDVALIDITY n]": UIDs stay valid across sessions only while n stays the same.
        constexpr std::string_view key = "OK [UIDVALIDITY ";
        if (!line.starts_with(key)) return;
        line.remove_prefix(key.size());
        std::from_chars(line.data(), line.data() + line.size(), mailbox.uidvalidity);
    });
    if (!status.starts_with("OK"))
        throw ImapError("The IMAP server has no mailbox " + console_safe(options.source.mailbox) + " (" +
                        console_safe(status) + ")");

    std::vector<unsigned long> uids;
    const std::string search = options.since ? "UID SEARCH SINCE " + imap_date(*options.since) : "UID SEARCH ALL";
    status = session.command(search, [&](std::string_view line) {
        if (!line.starts_with("SEARCH")) return;
        line.remove_prefix(6);
        while (!line.empty()) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            unsigned long uid = 0;
            const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
            if (ec != std::errc()) break;
            uids.push_back(uid);
            line.remove_prefix(static_cast<std::size_t>(p - line.data()));
        }
    });
    if (!status.starts_with("OK")) throw ImapError("The IMAP search failed: " + console_safe(status));

    LoadState state = start_loading(domain_filter, sink);
    state.file_done = hooks.file_done;
    // A server may answer a search with UIDs below the one asked for, so the filter is here, on this side.
    const std::optional<std::uint64_t> read_up_to =
        hooks.read_up_to && mailbox.uidvalidity != 0 ? hooks.read_up_to(mailbox) : std::nullopt;
    if (read_up_to)
        state.counts.skipped = std::erase_if(uids, [&](unsigned long uid) { return uid <= *read_up_to; });
    if (uids.empty() && state.counts.skipped > 0) {
        session.logout();
        return finish_loading(state, domain_filter, out);
    }
    if (uids.empty()) {
        const std::string msg = "No messages found in " + shown + (options.since ? " since " + *options.since : "");
        out << msg << '\n';
        session.logout();
        throw NoReportFilesError(msg);
    }
    out << "Found " << uids.size() << " message(s)\u2026\n";

    for (unsigned long uid : uids) {
        // One message at a time, so memory holds one message whatever the mailbox's size. BODY.PEEK leaves
        // the \Seen flag alone, and the mailbox is open read-only anyway.
        std::string message;
        bool got = false;
        status = session.command("UID FETCH " + std::to_string(uid) + " BODY.PEEK[]", {}, [&](std::string&& data) {
            if (got) return;
            message = std::move(data);
            got = true;
        });
        const std::string base = "UID " + std::to_string(uid);
        FileReports file;
        std::string subject;
        if (!status.starts_with("OK") || !got) {
            file.mail = true;
            file.tail = "    \u2717 Error reading " + base + ": the server did not send it (" + console_safe(status) + ")\n";
        } else {
            file = read_message_reports(message, base, &subject);
        }
        // A message the server did not send is not marked read: the next run asks for it again.
        if (mailbox.uidvalidity != 0 && got) file.source = MessageSource{mailbox, uid};
        message = std::string();
        const std::string cut(cp_prefix(subject, 100));
        write_arrow(subject.empty() ? base : base + " \u2014 " + cut + (cut.size() < subject.size() ? "\u2026" : ""),
                    out);
        add_file(state, file, out);
    }
    session.logout();
    return finish_loading(state, domain_filter, out);
}

LoadResult load_imap(const ImapOptions& options, const std::optional<std::string>& domain_filter, std::ostream& out) {
    LoadResult result;
    result.file_count = load_imap_each(options, domain_filter, collect_into(result.records), out).file_count;
    return result;
}

}  // namespace vk
