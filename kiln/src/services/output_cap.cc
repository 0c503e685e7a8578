#include "services/output_cap.h"

#include <algorithm>

namespace kiln {

void keep_output(KeptOutput& kept, std::string_view bytes) {
  kept.total += bytes.size();
  size_t head_limit = kept.limit / 2;
  if (kept.head.size() < head_limit) {
    size_t take = std::min(bytes.size(), head_limit - kept.head.size());
    kept.head.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  size_t tail_limit = kept.limit - head_limit;
  kept.tail.append(bytes);
  // Trimmed in batches, so keeping costs a constant per byte.
  if (kept.tail.size() > 2 * tail_limit) kept.tail.erase(0, kept.tail.size() - tail_limit);
}

bool kept_output_cut(const KeptOutput& kept) { return kept.total > kept.limit; }

std::string kept_output_text(const KeptOutput& kept) {
  size_t tail_limit = kept.limit - kept.limit / 2;
  std::string_view tail = kept.tail;
  if (tail.size() > tail_limit) tail.remove_prefix(tail.size() - tail_limit);
  uint64_t left_out = kept.total - kept.head.size() - tail.size();
  if (left_out == 0) return kept.head + std::string(tail);
  return kept.head + "\n[... " + std::to_string(left_out) + " bytes of output left out ...]\n" + std::string(tail);
}

}  // namespace kiln
