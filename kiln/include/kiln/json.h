#pragma once

#include <nlohmann/json.hpp>

namespace kiln {

// Objects keep their insertion order, so answers list members in the order the
// program builds them.
using Json = nlohmann::ordered_json;

}  // namespace kiln
