// Fuzzes the DMARC record reader (DNS input: a record is anyone's to write, and so are its report addresses).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "enrich/dmarc_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The input is one record, or two when it holds a newline.
    std::vector<std::string> records;
    const std::size_t nl = text.find('\n');
    records.push_back(text.substr(0, nl));
    if (nl != std::string::npos) records.push_back(text.substr(nl + 1));
    const vk::DmarcRecordCheck c = vk::check_dmarc_records(records);
    // A record receivers ignore always says why.
    if (c.found && !c.usable && c.problem.empty()) __builtin_trap();
    if (c.usable && !c.problem.empty()) __builtin_trap();
    const std::vector<vk::ReportAddress> a = vk::report_addresses(c);
    if (a.size() > vk::MAX_REPORT_ADDRESSES) __builtin_trap();
    for (const vk::ReportAddress& r : a)
        if (r.domain.empty() || r.address.empty()) __builtin_trap();
    return 0;
}
