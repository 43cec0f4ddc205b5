// Builds small MIME messages and mbox files for tests: attachments are base64, as report senders send them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::testing {

inline std::string base64(std::string_view in) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(in[i]);
        const unsigned b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        const unsigned b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
        out += abc[b0 >> 2];
        out += abc[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < in.size() ? abc[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += i + 2 < in.size() ? abc[b2 & 63] : '=';
        if (++line == 19) {  // 76 characters a line
            out += "\r\n";
            line = 0;
        }
    }
    return out + "\r\n";
}

/// One part of a message: its headers' type and name, and its content (base64-encoded when `encode`).
struct Part {
    std::string type;
    std::string name;  // empty: no file name
    std::string content;
    bool encode = true;
};

/// A multipart/mixed message with a text body and `parts` after it.
inline std::string message_with(const std::vector<Part>& parts, std::string_view subject = "Report",
                                std::string_view boundary = "=_b") {
    std::string m = "From: reports@mail.example.net\r\nTo: dmarc@example.com\r\nSubject: " + std::string(subject) +
                    "\r\nDate: Fri, 05 Jan 2024 00:12:31 +0000\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"" + std::string(boundary) + "\"\r\n\r\n";
    m += "--" + std::string(boundary) + "\r\nContent-Type: text/plain\r\n\r\nA report is attached.\r\n";
    for (const Part& p : parts) {
        m += "--" + std::string(boundary) + "\r\nContent-Type: " + p.type;
        if (!p.name.empty()) m += "; name=\"" + p.name + "\"";
        m += "\r\n";
        if (p.encode) m += "Content-Transfer-Encoding: base64\r\n";
        if (!p.name.empty()) m += "Content-Disposition: attachment; filename=\"" + p.name + "\"\r\n";
        m += "\r\n" + (p.encode ? base64(p.content) : p.content + "\r\n");
    }
    return m + "--" + std::string(boundary) + "--\r\n";
}

/// An mbox (mboxo) of the messages, each after its "From " line.
inline std::string mbox_of(const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& m : messages) {
        out += "From reports@mail.example.net Fri Jan  5 00:12:31 2024\n";
        for (std::size_t pos = 0; pos < m.size();) {
            std::size_t end = m.find('\n', pos);
            if (end == std::string::npos) end = m.size();
            std::string_view line = std::string_view(m).substr(pos, end - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.starts_with("From ")) out += '>';
            out.append(line);
            out += '\n';
            pos = end + 1;
        }
        out += '\n';
    }
    return out;
}

}  // namespace vk::testing
