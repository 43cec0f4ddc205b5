// Fuzz target: parse_xml on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "ingest/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::ostringstream out;
    try {
        vk::parse_xml({reinterpret_cast<const char*>(data), size}, "fuzz.xml", out);
    } catch (const std::runtime_error&) {
        // A count that is not an integer: the documented way out.
    }
    return 0;
}
