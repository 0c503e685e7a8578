#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiln/result.h"

namespace kiln {

// Objects keep their insertion order, so answers list members in the order the
// program builds them.
using Json = nlohmann::ordered_json;

// Copying and writing a value recurse, so every JSON text that enters the
// program is held to this nesting depth, far above any real use.
inline constexpr size_t kJsonMaxDepth = 512;

// Parses text, refusing invalid JSON and values nested deeper than max_depth
// with a clear error.
Result<Json> parse_json(std::string_view text, size_t max_depth = kJsonMaxDepth);

// The deepest nesting of arrays and objects in text (0 for a scalar), counted
// without parsing; stops counting once past limit.
size_t json_text_depth(std::string_view text, size_t limit);

}  // namespace kiln
