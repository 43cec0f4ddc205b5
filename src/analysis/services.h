// The table of sending services (services.tsv), built into the program.
#pragma once

#include <string_view>

namespace vk::assets {

/// services.tsv as it was when the program was built.
std::string_view services_tsv();

}  // namespace vk::assets
