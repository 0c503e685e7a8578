// random_bytes on Windows: BCryptGenRandom with the system's preferred generator.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include <windows.h>
#include <bcrypt.h>

#include "kiln/random.h"

namespace kiln {

Status random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // BCryptGenRandom takes a ULONG length, so a buffer larger than ULONG_MAX bytes is filled in
    // several calls of at most ULONG_MAX bytes each.
    const ULONG step = static_cast<ULONG>(std::min<size_t>(out.size() - done, ULONG_MAX));
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS is an error status; it is reported in hex.
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(st));
      return fail(std::string("system random source failed: status ") + code);
    }
    // A successful call fills the whole step, so the position advances by step.
    done += step;
  }
  return ok();
}

}  // namespace kiln
