// The one result type of the code base: a value or an error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kiln {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace kiln
