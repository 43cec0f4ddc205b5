// Fuzz target: the answers a ClickHouse server gives to the figure queries, read domain by domain into figures.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <memory>
#include <string>

#include "store/clickhouse_answers.h"

namespace {

// The input starts with the lengths of the first five answers (two bytes each, little-endian, cut to what is
// left), in the order domains, organisations, IPs, dispositions, history; the failing shapes take the rest.
vk::TempFile answer(const std::uint8_t*& data, std::size_t& size, std::size_t wanted) {
    const std::size_t n = std::min(wanted, size);
    vk::TempFile file(std::tmpfile());
    if (!file) throw std::runtime_error("no temporary file");
    if (n > 0 && std::fwrite(data, 1, n, file.get()) != n) throw std::runtime_error("cannot write");
    std::rewind(file.get());
    data += n;
    size -= n;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    std::size_t lengths[6];
    for (int i = 0; i < 5; ++i) lengths[i] = data[2 * i] | (std::size_t{data[2 * i + 1]} << 8);
    lengths[5] = size;
    data += 10;
    size -= 10;
    try {
        vk::FigureAnswers answers;
        std::unique_ptr<vk::RowStream>* parts[] = {&answers.domains, &answers.orgs, &answers.ips,
                                                   &answers.dispositions, &answers.history, &answers.failing};
        for (int i = 0; i < 6; ++i)
            *parts[i] = std::make_unique<vk::RowStream>(answer(data, size, lengths[i]));
        // As the store reads them: every domain the domains' answer names, one after another.
        for (const std::string* next = answers.domains->scope(); next; next = answers.domains->scope()) {
            vk::DomainFigures one;
            one.domain = *next;
            vk::read_scope(answers, one.domain, one);
        }
    } catch (const std::runtime_error&) {
        // A malformed answer is an error the run reports, never a crash.
    }
    return 0;
}
