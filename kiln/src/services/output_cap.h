// A child's output kept within a bound: its start and its end, with a note of
// what was left out between them. Shared by every system's process runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiln {

// Per stream: a runaway child must not fill the memory.
inline constexpr size_t kKeptOutputBytes = 4u << 20;

struct KeptOutput {
  size_t limit = kKeptOutputBytes;
  std::string head;     // the first limit/2 bytes
  std::string tail;     // the newest bytes after head, trimmed to limit/2 now and then
  uint64_t total = 0;   // every byte seen
};

void keep_output(KeptOutput& kept, std::string_view bytes);
// All of it when it fit; otherwise the start, a line saying how many bytes
// were left out, and the end.
std::string kept_output_text(const KeptOutput& kept);
// Whether kept_output_text leaves bytes out.
bool kept_output_cut(const KeptOutput& kept);

}  // namespace kiln
