// This process's memory as the kernel counts it, for the benchmarks' figures.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vk::bench {

/// A "Vm…:" figure of /proc/self/status in KiB (VmRSS now, VmHWM the peak so far); -1 when there is none.
inline long self_vm_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

}  // namespace vk::bench
