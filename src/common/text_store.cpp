/*
 * Copies texts into an arena and returns views of the copies; intern first searches its set to
 * reuse one.
 */
#include "common/text_store.h"

#include <cstring>

namespace vk {

std::string_view keep_text(TextStore& store, std::string_view text) {
    if (text.empty()) return {};
    char* copy = static_cast<char*>(store.arena.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

std::string_view intern(TextInterner& interner, std::string_view text) {
    if (text.empty()) return {};
    if (auto it = interner.known.find(text); it != interner.known.end()) return *it;
    const std::string_view kept = keep_text(*interner.store, text);
    // The set must hold the arena's view, because the caller's text may not last.
    interner.known.insert(kept);
    return kept;
}

}  // namespace vk
