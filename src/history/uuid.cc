/*
 * Makes random version 4 identifiers: os_random_bytes fills 16 bytes from kiln's random source,
 * and format_uuid_v4 stamps the version and variant bits and writes 36 hyphenated hex characters.
 * new_uuid_v4 chains the two, passing any random-source failure up unchanged.
 */
#include "history/uuid.h"

#include "kiln/random.h"

namespace talvik {

kiln::Result<std::array<uint8_t, 16>> os_random_bytes() {
  std::array<uint8_t, 16> bytes{};
  if (auto r = kiln::random_bytes(bytes); !r) return kiln::fail(r.error());
  return bytes;
}

std::string format_uuid_v4(std::array<uint8_t, 16> bytes) {
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become
  // binary 10 (the variant).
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
