// Fuzz target: the gzip reader on arbitrary bytes, with a small cap so bombs end quickly.
#include <cstddef>
#include <cstdint>

#include "ingest/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vk::gunzip({reinterpret_cast<const char*>(data), size}, std::size_t{1} << 24);
    } catch (const vk::ContainerError&) {
    }
    return 0;
}
