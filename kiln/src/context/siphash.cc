#include <cstring>

#include "kiln/context.h"

namespace kiln {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

namespace {

// Absorbs the message: full 8-byte words, then the tail with the length byte.
SipState absorb(int c_rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> data,
                bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const size_t n = data.size();
  const size_t full = n - (n % 8);
  for (size_t i = 0; i < full; i += 8) {
    const uint64_t m = load_le64(data.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t i = 0; i < n % 8; ++i) last |= static_cast<uint64_t>(data[full + i]) << (8 * i);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  return s;
}

}  // namespace

SipHash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                      std::span<const uint8_t> data) {
  SipState s = absorb(c_rounds, k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int r = 0; r < d_rounds; ++r) s.round();
  SipHash128 out;
  out.lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int r = 0; r < d_rounds; ++r) s.round();
  out.hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

uint64_t siphash64(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                   std::span<const uint8_t> data) {
  SipState s = absorb(c_rounds, k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  return siphash128(1, 3, k0, k1, data);
}

std::optional<size_t> perfect_hash_index(uint64_t hash_key, size_t pairs_count,
                                         const DisplacementPair* pairs,
                                         size_t entries_count, std::string_view key) {
  if (pairs_count == 0 || entries_count == 0 || pairs == nullptr) return std::nullopt;
  const SipHash128 h = siphash13_128(
      0, hash_key, {reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  const uint32_t g = static_cast<uint32_t>(h.lo >> 32);
  const uint32_t f1 = static_cast<uint32_t>(h.lo);
  const uint32_t f2 = static_cast<uint32_t>(h.hi);
  const DisplacementPair& d = pairs[g % pairs_count];
  const uint32_t index = d.d2 + f1 * d.d1 + f2;  // wraps in 32 bits on purpose
  return static_cast<size_t>(index) % entries_count;
}

const AssetEntry* find_asset_entry(const PerfectHashMap& map, std::string_view key) {
  const auto index = perfect_hash_index(map.hash_key, map.displacements.size(),
                                        map.displacements.data(), map.entries.size(), key);
  if (!index) return nullptr;
  const AssetEntry& entry = map.entries[*index];
  return entry.key == key ? &entry : nullptr;
}

}  // namespace kiln
