// The insertion-ordered map every stage uses: iteration follows first insertion.
#pragma once

#include <tsl/ordered_map.h>

namespace vk {

/// Map that iterates in insertion order.
template <class K, class V>
using OrderedMap = tsl::ordered_map<K, V>;

}  // namespace vk
