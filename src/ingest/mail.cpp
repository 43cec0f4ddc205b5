#include "ingest/mail.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "common/text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

/// Owns one GObject reference.
template <typename T>
struct GRef {
    T* p = nullptr;
    explicit GRef(T* obj = nullptr) : p(obj) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

std::string mime_type(GMimeObject* obj) {
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (!ct) return "text/plain";
    char* t = g_mime_content_type_get_mime_type(ct);
    if (!t) return "text/plain";
    std::string out = lower_ascii(t);
    g_free(t);
    return out;
}

/// The container that a part's declared type names; none for types that say nothing (octet-stream).
ReportKind kind_of_type(const std::string& type) {
    if (type == "application/zip" || type == "application/x-zip-compressed" || type == "application/x-zip")
        return ReportKind::zip;
    if (type == "application/gzip" || type == "application/x-gzip") return ReportKind::gzip;
    if (type == "text/xml" || type == "application/xml") return ReportKind::xml;
    return ReportKind::none;
}

bool may_carry_report(const std::string& type) {
    return kind_of_type(type) != ReportKind::none || type == "application/octet-stream";
}

/// Decodes a part's content (base64, quoted-printable, uuencode) in chunks, stopping at `limit`.
std::string decode_part(GMimePart* part, std::size_t limit) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (!wrapper) return {};
    GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper);
    if (!raw) return {};
    if (g_mime_stream_reset(raw) != 0) throw ContainerError("cannot read the attachment");
    GRef<GMimeStream> filtered(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(wrapper);
    if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        enc == GMIME_CONTENT_ENCODING_UUENCODE) {
        GRef<GMimeFilter> dec(g_mime_filter_basic_new(enc, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), dec.get());
    }
    std::string out;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = g_mime_stream_read(filtered.get(), buf.data(), buf.size());
        if (n < 0) throw ContainerError("cannot read the attachment");
        if (n == 0) {
            if (g_mime_stream_eos(filtered.get())) break;
            continue;
        }
        if (static_cast<std::size_t>(n) > limit - out.size())
            throw ContainerError("document size limit exceeded (more than " +
                                 (limit % (std::size_t{1} << 30) == 0 ? std::to_string(limit >> 30) + " GiB"
                                                                       : std::to_string(limit) + " bytes") +
                                 ")");
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

[[noreturn]] void throw_too_many_parts() {
    throw ContainerError("more than " + grouped(MAX_MIME_PARTS) + " MIME parts in the message");
}

[[noreturn]] void throw_too_large() {
    throw ContainerError("message larger than " + std::to_string(MAX_MESSAGE_BYTES >> 20) + " MiB");
}

/// Counts the lines of a message that GMime would turn into objects, before it builds any: every part of a
/// multipart follows a line that starts with "--" (and a multipart ends with one more), and every header field is a
/// line that starts with a name and a colon. Lines that only look so are counted too; the caps leave room for them.
struct DelimiterCount {
    std::size_t lines = 0;
    std::size_t header_lines = 0;
    std::size_t bytes = 0;
    int dashes = 0;        // '-' seen at the line's start (0, 1 or 2); -1: the line is no delimiter
    int name = 0;          // field-name characters seen at the line's start; -1: the line is no header field

    void add_char(char c) {
        ++bytes;
        if (c == '\n') {
            dashes = name = 0;
            return;
        }
        if (dashes >= 0 && dashes < 2) {
            dashes = c == '-' ? dashes + 1 : -1;
            if (dashes == 2) ++lines;
        }
        if (name >= 0) {
            if (c == ':' && name > 0) {
                ++header_lines;
                name = -1;
            } else {
                name = c > ' ' && c < 127 && c != ':' ? name + 1 : -1;
            }
        }
    }
    void add(std::string_view piece) {
        for (char c : piece) add_char(c);
    }
    bool over() const {
        return bytes > MAX_MESSAGE_BYTES || lines > 2 * MAX_MIME_PARTS + 2 || header_lines > MAX_HEADER_LINES;
    }
    /// Throws when GMime would be handed more parts, header fields or bytes than a message may have.
    void check() const {
        if (bytes > MAX_MESSAGE_BYTES) throw_too_large();
        if (lines > 2 * MAX_MIME_PARTS + 2) throw_too_many_parts();
        if (header_lines > MAX_HEADER_LINES)
            throw ContainerError("more than " + grouped(MAX_HEADER_LINES) + " header lines in the message");
    }
};

/// The number of MIME objects in a message's tree, stopping once past the cap.
std::size_t count_parts(GMimeObject* obj, int depth) {
    if (obj == nullptr || depth > MAX_MAIL_DEPTH) return 1;
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        const int n = g_mime_multipart_get_count(mp);
        std::size_t total = 1;
        for (int i = 0; i < n && total <= MAX_MIME_PARTS; ++i)
            total += count_parts(g_mime_multipart_get_part(mp, i), depth + 1);
        return total;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        return 1 + (inner ? count_parts(g_mime_message_get_mime_part(inner), depth + 1) : 0);
    }
    return 1;
}

class Walker {
public:
    Walker(const MailSink& sink, std::size_t limit) : sink_(sink), limit_(limit) {}

    void message(GMimeMessage* msg, int depth) {
        GMimeObject* body = g_mime_message_get_mime_part(msg);
        if (depth == 0 && count_parts(body, 1) > MAX_MIME_PARTS) throw_too_many_parts();
        if (body) object(body, depth + 1);
    }

private:
    void object(GMimeObject* obj, int depth) {
        if (depth > MAX_MAIL_DEPTH) {
            if (!too_deep_) sink_.problem("parts nested deeper than " + std::to_string(MAX_MAIL_DEPTH) + " levels");
            too_deep_ = true;
            return;
        }
        const std::string type = mime_type(obj);
        if (GMIME_IS_MULTIPART(obj)) {
            if (type == "multipart/report") {
                // A failure or TLS report is a multipart/report; the original message inside a failure report
                // is the reported mail, not one of ours to read.
                const char* rt = g_mime_object_get_content_type_parameter(obj, "report-type");
                const std::string report_type = rt ? lower_ascii(rt) : std::string();
                if (report_type == "feedback-report") return sink_.other("failure report");
                if (report_type == "tlsrpt") return sink_.other("SMTP TLS report");
            }
            GMimeMultipart* mp = GMIME_MULTIPART(obj);
            const int n = g_mime_multipart_get_count(mp);
            for (int i = 0; i < n && !too_deep_; ++i) object(g_mime_multipart_get_part(mp, i), depth + 1);
            return;
        }
        if (GMIME_IS_MESSAGE_PART(obj)) {
            // Forwarded reports arrive as attached messages.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
            if (inner) message(inner, depth);
            return;
        }
        if (type == "message/feedback-report" || type == "text/rfc822-headers") return sink_.other("failure report");
        if (type == "application/tlsrpt+json" || type == "application/tlsrpt+gzip")
            return sink_.other("SMTP TLS report");
        if (!GMIME_IS_PART(obj)) return;
        GMimePart* part = GMIME_PART(obj);
        const char* fname = g_mime_part_get_filename(part);
        const std::string name = fname && *fname ? valid_utf8(fname) : std::string();
        const ReportKind by_name = name.empty() ? ReportKind::none : report_kind(name);
        if (!may_carry_report(type) && by_name == ReportKind::none) return;
        // The name's suffix, then the declared type, say what to expect when the bytes do not.
        const ReportKind declared = by_name != ReportKind::none ? by_name : kind_of_type(type);

        MailReport r;
        r.name = name.empty() ? "(unnamed part)" : name;
        try {
            r.content = decode_part(part, limit_);
        } catch (const std::bad_alloc&) {
            r.error = "out of memory";
        } catch (const ContainerError& e) {
            r.error = e.what();
        }
        if (!r.error.empty()) {
            r.kind = declared;
            sink_.report(r);
            return;
        }
        r.kind = sniff_report_kind(r.content);
        if (r.kind == ReportKind::none) r.kind = declared;
        // An octet-stream without a report's name or bytes is some other file (a PDF, a picture).
        if (r.kind == ReportKind::none) return;
        sink_.report(r);
    }

    const MailSink& sink_;
    std::size_t limit_;
    bool too_deep_ = false;
};

GMimeParserOptions* options() {
    // GMime's defaults are lenient in the ways real mail needs (bare LF line ends, 8-bit headers).
    return g_mime_parser_options_get_default();
}

struct FdStream {
    GRef<GMimeStream> stream;
};

FdStream open_stream(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw UnreadError(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw UnreadError(std::strerror(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw UnreadError(std::strerror(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw UnreadError("not a regular file");
    }
    return FdStream{GRef<GMimeStream>(g_mime_stream_fs_new(fd))};  // the stream owns the descriptor
}

void walk_stream(GMimeStream* stream, const MailSink& sink, std::size_t limit, std::string* subject = nullptr) {
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    GRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), options()));
    if (!msg) throw ContainerError("not a mail message");
    if (subject) {
        const char* s = g_mime_message_get_subject(msg.get());
        *subject = s ? valid_utf8(s) : std::string();
    }
    Walker(sink, limit).message(msg.get(), 0);
}

}  // namespace

ReportKind sniff_report_kind(std::string_view b) {
    if (b.starts_with("PK\x03\x04") || b.starts_with(std::string_view("PK\x05\x06", 4))) return ReportKind::zip;
    if (b.starts_with("\x1f\x8b")) return ReportKind::gzip;
    if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) return ReportKind::xml;  // UTF-16 with its mark
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    const std::size_t at = b.find_first_not_of(" \t\r\n");
    if (at != std::string_view::npos && b[at] == '<') return ReportKind::xml;
    return ReportKind::none;
}

void read_message(std::string_view bytes, const MailSink& sink, std::string* subject, std::size_t limit) {
    DelimiterCount count;
    count.add(bytes);
    count.check();
    ensure_gmime();
    if (bytes.size() > G_MAXUINT) throw ContainerError("message too large");
    // The stream reads the caller's bytes in place (it never owns or changes them): a large message is not copied
    // again. Every part and substream of the message is gone when walk_stream returns, before `view` is.
    GByteArray view{reinterpret_cast<guint8*>(const_cast<char*>(bytes.data())), static_cast<guint>(bytes.size())};
    GRef<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), &view);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    walk_stream(stream.get(), sink, limit, subject);
}

/// One message of an mbox as the check found it: where it lies, and why it cannot be read when it cannot.
struct MboxMessage {
    gint64 start = 0;
    std::string problem;
};

/// Counts the delimiter lines of a mail file before GMime builds any of it: throws when the message is too large
/// or has too many parts. In an mbox, where a "From " line starts each message, it gives each message's start and
/// problem instead, so that one bad message fails alone.
std::vector<MboxMessage> check_mail_file(GMimeStream* stream, bool mbox) {
    std::vector<MboxMessage> messages(1);
    DelimiterCount count;
    const auto end_message = [&] {
        try {
            count.check();
        } catch (const ContainerError& e) {
            messages.back().problem = e.what();
        }
    };
    static constexpr std::string_view from = "From ";
    std::size_t matched = 0;  // how much of "From " the current line has begun with; npos: it does not
    gint64 offset = 0;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = g_mime_stream_read(stream, buf.data(), buf.size());
        if (n < 0) throw UnreadError("cannot read the file");
        if (n == 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i, ++offset) {
            const char c = buf[i];
            if (mbox && matched != std::string_view::npos) {
                matched = c == from[matched] ? matched + 1 : std::string_view::npos;
                if (matched == from.size()) {
                    const gint64 line_at = offset + 1 - static_cast<gint64>(from.size());
                    if (line_at > messages.back().start) {
                        end_message();
                        messages.push_back({line_at, {}});
                        count = DelimiterCount{};
                    }
                    matched = std::string_view::npos;
                }
            }
            if (c == '\n') matched = 0;
            count.add_char(c);
        }
        // Past a cap, reading on only costs time; an mbox goes on to the next message.
        if (!mbox && count.over()) break;
    }
    end_message();
    if (!mbox && !messages.back().problem.empty()) throw ContainerError(messages.back().problem);
    if (g_mime_stream_reset(stream) != 0) throw UnreadError("cannot read the file");
    return messages;
}

void read_message_file(const fs::path& path, const MailSink& sink, std::size_t limit) {
    ensure_gmime();
    FdStream s = open_stream(path);
    check_mail_file(s.stream.get(), false);
    walk_stream(s.stream.get(), sink, limit);
}

void read_mbox_file(const fs::path& path, const std::function<void(std::size_t)>& begin, const MailSink& sink,
                    std::size_t limit) {
    ensure_gmime();
    FdStream s = open_stream(path);
    const std::vector<MboxMessage> checked = check_mail_file(s.stream.get(), true);
    // A message past a cap is never handed to GMime: the others are then read one by one, each from its own
    // stretch of the file.
    const bool one_by_one = std::any_of(checked.begin(), checked.end(), [](const MboxMessage& m) {
        return !m.problem.empty();
    });
    std::size_t number = 0;
    const auto walk = [&](GMimeMessage* msg) {
        try {
            Walker(sink, limit).message(msg, 0);
        } catch (const ContainerError& e) {
            sink.problem(e.what());  // this message alone
        }
    };
    if (!one_by_one) {
        GRef<GMimeParser> parser(g_mime_parser_new_with_stream(s.stream.get()));
        g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
        while (!g_mime_parser_eos(parser.get())) {
            GRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), options()));
            if (!msg) break;
            begin(++number);
            walk(msg.get());
        }
    } else {
        for (std::size_t i = 0; i < checked.size(); ++i) {
            const gint64 end = i + 1 < checked.size() ? checked[i + 1].start : -1;
            GRef<GMimeStream> part(g_mime_stream_substream(s.stream.get(), checked[i].start, end));
            GRef<GMimeParser> parser(g_mime_parser_new_with_stream(part.get()));
            g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
            if (!checked[i].problem.empty()) {
                begin(++number);
                sink.problem(checked[i].problem);
                continue;
            }
            GRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), options()));
            if (!msg) continue;
            begin(++number);
            walk(msg.get());
        }
    }
    if (number == 0) throw ContainerError("not an mbox file (no \"From \" line)");
}

bool is_maildir_message(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name[0] == '.') return false;  // Maildir readers pass over hidden entries
    const fs::path dir = path.parent_path();
    const std::string leaf = dir.filename().string();
    if (leaf != "cur" && leaf != "new") return false;
    const fs::path box = dir.parent_path();
    std::error_code ec;
    return fs::is_directory(box / "cur", ec) && fs::is_directory(box / "new", ec) && fs::is_directory(box / "tmp", ec);
}

}  // namespace vk
