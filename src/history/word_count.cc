#include "history/word_count.h"

#include "lib/unicode.h"

namespace talvik {

uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    auto cp = unicode::next_code_point(text, pos);
    // A malformed byte is no separator: it belongs to the word around it.
    const bool separator = cp && unicode::is_white_space(*cp);
    if (!separator && !in_word) ++words;
    in_word = !separator;
  }
  return words;
}

}  // namespace talvik
