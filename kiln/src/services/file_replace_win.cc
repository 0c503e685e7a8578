// Windows: write, FlushFileBuffers, then a write-through MoveFileExW, which
// returns only once the rename is on the disk.
#include <windows.h>

#include <algorithm>
#include <random>
#include <string>

#include "kiln/file.h"
#include "services/file_replace.h"

namespace kiln {

namespace {

std::string why(const std::string& what, DWORD err) { return what + ": Windows error " + std::to_string(err); }

}  // namespace

Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path temp = path;
  temp += std::string(kReplaceTempInfix) + std::to_string(rd()) + std::to_string(rd());
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(why("cannot create " + temp.string(), GetLastError()));
  auto give_up = [&](const std::string& what, DWORD err) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    return fail(why(what, err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0)
      return give_up("cannot write " + temp.string(), GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(h)) return give_up("cannot flush " + temp.string(), GetLastError());
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return give_up("cannot write " + temp.string(), GetLastError());
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return give_up("cannot replace " + path.string(), GetLastError());
  return ok();
}

Status flush_file_to_disk(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(why("cannot flush " + path.string(), GetLastError()));
  BOOL flushed = FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!flushed) return fail(why("cannot flush " + path.string(), err));
  return ok();
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(why("cannot move " + from.string() + " to " + to.string(), GetLastError()));
  return ok();
}

}  // namespace kiln
