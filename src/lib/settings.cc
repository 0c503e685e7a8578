/*
 * Reads one text setting from an open store, falling back when the value is missing or not text.
 */
#include "lib/settings.h"

namespace talvik {

std::string setting_text(const kiln::StoreHandle& store, std::string_view key, std::string_view fallback) {
  auto value = kiln::store_get(store, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

}  // namespace talvik
