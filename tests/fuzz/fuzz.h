// A fuzz target takes one input and must neither crash nor trip a sanitizer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik::fuzz {

struct Target {
  std::string name;
  std::vector<std::string> seeds;
  std::function<void(std::string_view)> run;
  std::function<void()> finish;  // once after the last input, may be empty
};

std::vector<Target> targets();

}  // namespace talvik::fuzz
