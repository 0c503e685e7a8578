// The key-value store: one in-memory table per file name, shared by every
// handle, kept as a JSON object file in the application-data folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/app.h"

namespace kiln {

struct StoreTable;  // private

class StoreHandle {
 public:
  explicit StoreHandle(std::shared_ptr<StoreTable> table) : table_(std::move(table)) {}
  StoreTable& table() const { return *table_; }

 private:
  std::shared_ptr<StoreTable> table_;
};

// The file is read only on the first open of a name in a run. A missing or
// unreadable file opens empty; unreadable content is kept aside, never lost.
Result<StoreHandle> open_store(const AppHandle& app, std::string_view file_name);
std::optional<Json> store_get(const StoreHandle& store, std::string_view key);
void store_set(const StoreHandle& store, std::string_view key, Json value);
Status store_save(const StoreHandle& store);

}  // namespace kiln
