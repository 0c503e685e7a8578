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

// The program's own files are small: a file past this is kept aside unread,
// and a table that would write one is not saved.
inline constexpr size_t kStoreFileMaxBytes = size_t{16} << 20;

// The file is read only on the first open of a name in a run. A missing or
// unreadable file opens empty; unreadable content is kept aside, never lost.
Result<StoreHandle> open_store(const AppHandle& app, std::string_view file_name);
std::optional<Json> store_get(const StoreHandle& store, std::string_view key);
void store_set(const StoreHandle& store, std::string_view key, Json value);
Status store_save(const StoreHandle& store);
// The file holds content its reader cannot use: like an unreadable file, it
// is moved aside by the next save.
void store_keep_file_aside(const StoreHandle& store);

}  // namespace kiln
