// Fuzz target: one mail message as bytes through GMime and every report attachment through the report readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/load.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string subject;
    // Never throws: every failure is a line.
    vk::read_message_reports(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.eml", &subject);
    return 0;
}
