// random_bytes on POSIX: getrandom, which blocks only until the kernel's
// pool was first seeded.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/random.h>

#include "kiln/random.h"

namespace kiln {

Status random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("system random source failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return ok();
}

}  // namespace kiln
