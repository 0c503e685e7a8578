// The data behind to_upper (unicode.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvik::unicode_detail {

// first through last, every step-th code point counted from first, maps to itself plus delta.
// delta is signed because many upper cases lie below.
struct UpperRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t step;
};
struct UpperSpecial {
  char32_t code_point;
  const char* upper;
};

extern const UpperRun kUpperRuns[];
extern const size_t kUpperRunCount;
extern const UpperSpecial kUpperSpecials[];
extern const size_t kUpperSpecialCount;

}  // namespace talvik::unicode_detail
