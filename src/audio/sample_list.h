// The recording at the capture rate, mono, kept in fixed-size blocks: an
// append never moves what is already recorded, and a copy shares the blocks
// instead of copying the samples.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace talvik {

class SampleList {
 public:
  static constexpr size_t kBlockSamples = size_t{1} << 15;  // 128 KiB
  using Block = std::shared_ptr<float[]>;

  // Uninitialised storage for one block; made outside any lock by the writer.
  static Block new_block();

  SampleList() = default;
  explicit SampleList(std::span<const float> samples);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](size_t i) const { return blocks_[i / kBlockSamples][i % kBlockSamples]; }

  // Length 0. Blocks that no copy shares stay for the next recording.
  void clear();
  // The free part of the last block; empty when a block must be added first.
  std::span<float> room();
  // Marks n samples written into room() as recorded.
  void commit(size_t n) { size_ += n; }
  // Adds `fresh` for the next samples, unless a kept block is still free.
  // Returns whether `fresh` was taken.
  bool add_block(Block& fresh);

  // The recorded samples as contiguous runs, in order.
  template <class Fn>
  void for_each_run(Fn&& fn) const {
    size_t left = size_;
    for (size_t b = 0; left > 0; ++b) {
      const size_t n = left < kBlockSamples ? left : kBlockSamples;
      fn(std::span<const float>(blocks_[b].get(), n));
      left -= n;
    }
  }
  std::vector<float> to_vector() const;

 private:
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace talvik
