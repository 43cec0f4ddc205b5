// Texts kept once in blocks that never move, so that many records and statistics can view the same copy.
#pragma once

#include <memory_resource>
#include <string_view>
#include <unordered_set>

namespace vk {

/// Owns copies of texts; views of them stay valid for as long as the store lives.
struct TextStore {
    std::pmr::monotonic_buffer_resource arena{512};
};

/// A view of a copy of `text` kept in `store`.
std::string_view keep_text(TextStore& store, std::string_view text);

/// Hands out one kept copy per distinct text, so a text repeated by many records is stored once.
struct TextInterner {
    TextStore* store = nullptr;
    std::unordered_set<std::string_view> known;
};

/// The kept copy of `text` in `interner`'s store, made on its first appearance.
std::string_view intern(TextInterner& interner, std::string_view text);

}  // namespace vk
