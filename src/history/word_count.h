#pragma once

#include <cstdint>
#include <string_view>

namespace talvik {

// Maximal runs of characters without the White_Space property.
uint64_t count_words(std::string_view text);

}  // namespace talvik
