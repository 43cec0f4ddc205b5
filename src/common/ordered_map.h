// The insertion-ordered map every stage uses: iteration follows first insertion.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace vk {

/// Hash of texts that finds std::string keys by a std::string_view, with no string made for the lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

namespace detail {
template <class K>
using MapHash = std::conditional_t<std::is_same_v<K, std::string>, TextHash, std::hash<K>>;
template <class K>
using MapEqual = std::conditional_t<std::is_same_v<K, std::string>, std::equal_to<>, std::equal_to<K>>;
}  // namespace detail

/// Map that iterates in insertion order. Values live in a vector (tsl's default deque costs about
/// 600 bytes even when empty, and every IP carries a small map); references do not survive an insertion.
/// Text keys can be looked up by std::string_view.
template <class K, class V>
using OrderedMap = tsl::ordered_map<K, V, detail::MapHash<K>, detail::MapEqual<K>, std::allocator<std::pair<K, V>>,
                                    std::vector<std::pair<K, V>>>;

}  // namespace vk
