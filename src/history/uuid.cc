#include "history/uuid.h"

#include <exception>
#include <random>

namespace talvik {

namespace {

// libstdc++ reads a token naming a device file from that file, and "rand_s"
// is the system generator on Windows; its "default" token may pick the CPU's
// RDSEED instead, which is not the system's source.
#ifdef _WIN32
constexpr const char* kSystemRandomToken = "rand_s";
#else
constexpr const char* kSystemRandomToken = "/dev/urandom";
#endif

}  // namespace

kiln::Result<std::array<uint8_t, 16>> os_random_bytes() {
  try {
    std::random_device source(kSystemRandomToken);
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
      const uint32_t word = source();
      for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return bytes;
  } catch (const std::exception& e) {
    return kiln::fail(std::string("system random source failed: ") + e.what());
  }
}

std::string format_uuid_v4(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

kiln::Result<std::string> new_uuid_v4() {
  auto bytes = os_random_bytes();
  if (!bytes) return kiln::fail(bytes.error());
  return format_uuid_v4(*bytes);
}

}  // namespace talvik
