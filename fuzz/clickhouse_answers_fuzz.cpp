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

// The input starts with the length of the scopes' answer (two bytes, little-endian, cut to what is left); the
// shapes' answer takes the rest.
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
    if (size < 2) return 0;
    const std::size_t scopes = data[0] | (std::size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    try {
        vk::FigureAnswers answers;
        answers.scopes = std::make_unique<vk::RowStream>(answer(data, size, scopes));
        answers.shapes = std::make_unique<vk::RowStream>(answer(data, size, size));
        // As the store reads them: every domain the scopes' answer names, one after another.
        for (const std::string* next = answers.scopes->scope(); next; next = answers.scopes->scope()) {
            vk::DomainFigures one;
            one.domain = *next;
            vk::read_scope(answers, one.domain, one);
        }
    } catch (const std::runtime_error&) {
        // A malformed answer is an error the run reports, never a crash.
    }
    return 0;
}
