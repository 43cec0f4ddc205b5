// Fuzz target: a server's side of an IMAP conversation after the login (EXAMINE, SEARCH, sizes, bodies, LOGOUT)
// through the client that reads a mailbox, and every message it takes through the mail readers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "ingest/imap.h"

namespace {

// The input's first byte sets how many bytes each read gets, so answers split at every place a socket may split
// them; the rest is what the server says. Commands go nowhere.
class MemoryTransport : public vk::ImapTransport {
public:
    MemoryTransport(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
    bool send(std::string_view, Deadline) override { return true; }
    std::size_t receive(char* buf, std::size_t size, Deadline) override {
        if (data_.empty()) throw vk::ImapError("IMAP: the server closed the connection");
        const std::size_t n = std::min({size, chunk_, data_.size()});
        std::copy_n(data_.data(), n, buf);
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
    std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    MemoryTransport connection(all.substr(1), 1 + static_cast<unsigned char>(all[0]) % 64);
    vk::ImapOptions options;
    options.source.host = "127.0.0.1";
    options.source.user = "fuzz";
    options.source.mailbox = "INBOX";
    // Small limits keep each input fast; the code paths are those of the real ones.
    options.max_messages = 64;
    options.max_message_bytes = 64 * 1024;
    std::ostringstream out;
    try {
        vk::read_mailbox(connection, options, std::nullopt, [](std::vector<vk::ReportRecord>&) {}, out);
    } catch (const vk::ImapError&) {
    } catch (const vk::NoReportFilesError&) {
    }
    return 0;
}
