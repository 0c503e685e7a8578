// Environment variables set and cleared by tests, as the program reads them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kiln/env.h"

namespace talvik::testing {

inline void set_env(const char* name, const std::string& value) {
  if (auto set = kiln::set_env_var(name, value); !set) ADD_FAILURE() << set.error();
}

inline void unset_env(const char* name) {
  if (auto unset = kiln::unset_env_var(name); !unset) ADD_FAILURE() << unset.error();
}

}  // namespace talvik::testing
