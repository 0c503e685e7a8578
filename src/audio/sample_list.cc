#include "audio/sample_list.h"

#include <algorithm>

namespace talvik {

SampleList::Block SampleList::new_block() { return Block(new float[kBlockSamples]); }

SampleList::SampleList(std::span<const float> samples) {
  while (size_ < samples.size()) {
    Block fresh = new_block();
    add_block(fresh);
    auto free = room();
    const size_t n = std::min(free.size(), samples.size() - size_);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(size_), n, free.begin());
    commit(n);
  }
}

void SampleList::clear() {
  // A block still shared belongs to a stopped recording being processed.
  std::erase_if(blocks_, [](const Block& b) { return b.use_count() > 1; });
  size_ = 0;
}

std::span<float> SampleList::room() {
  const size_t b = size_ / kBlockSamples;
  if (b >= blocks_.size()) return {};
  const size_t used = size_ % kBlockSamples;
  return {blocks_[b].get() + used, kBlockSamples - used};
}

bool SampleList::add_block(Block& fresh) {
  if (size_ / kBlockSamples < blocks_.size()) return false;
  blocks_.push_back(std::move(fresh));
  return true;
}

std::vector<float> SampleList::to_vector() const {
  std::vector<float> out;
  out.reserve(size_);
  for_each_run([&](std::span<const float> run) { out.insert(out.end(), run.begin(), run.end()); });
  return out;
}

}  // namespace talvik
