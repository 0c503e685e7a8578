// Depth-bounded JSON parsing for everything that comes from outside.
#include "kiln/json.h"

#include <string>

namespace kiln {

size_t json_text_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<Json> parse_json(std::string_view text, size_t max_depth) {
  if (json_text_depth(text, max_depth) > max_depth)
    return fail("the JSON is nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library's text opens with its own codes: keep the reason only.
    std::string what = e.what();
    if (auto dash = what.find(" - "); dash != std::string::npos) what = what.substr(dash + 3);
    return fail("invalid JSON at byte " + std::to_string(e.byte) + ": " + what);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace kiln
