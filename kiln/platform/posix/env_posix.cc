// Environment variables over the POSIX C library.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiln/env.h"
#include "kiln/utf8.h"

namespace kiln {

namespace {

// Refuses an empty name and any name holding '=' or a NUL, since the C library cannot take these
// as a single variable name; all other bytes pass.
Status checked_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return fail("not an environment variable name: " + std::string(name));
  }
  return ok();
}

}  // namespace

// Returns nothing for a bad name, for an unset variable and for a value that is not valid UTF-8,
// so callers cannot tell these apart. The value is copied out of the environment at once.
std::optional<std::string> env_var(std::string_view name) {
  if (!checked_name(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Status set_env_var(std::string_view name, std::string_view value) {
  if (auto checked = checked_name(name); !checked) return checked;
  if (value.find('\0') != std::string_view::npos) return fail("the value of " + std::string(name) + " holds a NUL");
  // The final 1 replaces a value that is already set.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return fail("cannot set " + std::string(name) + ": " + std::strerror(errno));
  }
  return ok();
}

Status unset_env_var(std::string_view name) {
  if (auto checked = checked_name(name); !checked) return checked;
  // Unsetting a name that is not set succeeds under POSIX.
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return fail("cannot unset " + std::string(name) + ": " + std::strerror(errno));
  }
  return ok();
}

}  // namespace kiln
