// The insertion-ordered map every stage uses: iteration follows first insertion.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace vk {

/// Map that iterates in insertion order. Values live in a vector (tsl's default deque costs about
/// 600 bytes even when empty, and every IP carries a small map); references do not survive an insertion.
template <class K, class V>
using OrderedMap = tsl::ordered_map<K, V, std::hash<K>, std::equal_to<K>, std::allocator<std::pair<K, V>>,
                                    std::vector<std::pair<K, V>>>;

}  // namespace vk
