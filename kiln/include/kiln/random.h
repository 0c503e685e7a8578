// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "kiln/result.h"

namespace kiln {

// Fills out completely, or fails saying why.
Status random_bytes(std::span<uint8_t> out);

}  // namespace kiln
