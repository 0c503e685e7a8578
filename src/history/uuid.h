// Random identifiers for history items.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kiln/result.h"

namespace talvik {

// 16 bytes from the operating system's cryptographic random source.
kiln::Result<std::array<uint8_t, 16>> os_random_bytes();
// Version 4, RFC 4122 variant, hyphenated lower-case hex.
std::string format_uuid_v4(std::array<uint8_t, 16> bytes);
kiln::Result<std::string> new_uuid_v4();

}  // namespace talvik
