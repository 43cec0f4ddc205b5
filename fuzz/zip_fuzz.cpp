// Fuzz target: the zip reader on arbitrary bytes; every member is touched to catch bad lengths.
#include <cstddef>
#include <cstdint>

#include "ingest/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t sum = 0;
    try {
        vk::read_zip_xml(
            {reinterpret_cast<const char*>(data), size},
            [&](std::string_view name, std::string_view content) {
                for (char c : name) sum += static_cast<unsigned char>(c);
                for (char c : content) sum += static_cast<unsigned char>(c);
            },
            std::size_t{1} << 24);
    } catch (const vk::ContainerError&) {
    }
    return static_cast<int>(sum & 0);
}
