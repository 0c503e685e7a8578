// Environment variables set and cleared by tests, on every system.
// Windows' C runtime has no empty values: setting one clears the variable.
#pragma once

#include <cstdlib>
#include <string>

namespace talvik::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

}  // namespace talvik::testing
