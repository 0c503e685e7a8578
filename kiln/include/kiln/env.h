// Environment variables of this process, as UTF-8 text on every system.
// Windows keeps them as UTF-16, and its C runtime's copy cannot hold an
// empty value: these go to the system's own block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiln/result.h"

namespace kiln {

// None when the variable is unset or its value is not text (bytes that are
// not UTF-8; a lone surrogate on Windows). An empty value is a value.
std::optional<std::string> env_var(std::string_view name);
// For this process and the children it starts. On Windows the value must be
// UTF-8; elsewhere its bytes are kept as they are.
Status set_env_var(std::string_view name, std::string_view value);
// Unsetting a variable that is not set succeeds.
Status unset_env_var(std::string_view name);

}  // namespace kiln
