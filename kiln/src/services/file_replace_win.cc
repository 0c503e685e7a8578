// Windows: write, FlushFileBuffers, then a write-through MoveFileExW, which
// returns only once the rename is on the disk. Virus scanners, the search
// indexer and backup tools open a file just written for a moment, and a
// rename over it fails meanwhile: every rename here is tried again for about
// a second before it fails.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "kiln/file.h"
#include "services/file_replace.h"
#include "text_win.h"

namespace kiln {

namespace {

using platform::win::error_text;
using platform::win::to_utf8;

// Waits between the tries of the rename: about a second in all.
constexpr int kRenameWaitsMs[] = {15, 30, 60, 100, 150, 250, 400};

std::string shown(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

std::string why(const std::string& what, DWORD err) { return what + ": " + error_text(err); }

// A file held open by another program refuses a rename over it.
bool held_by_another_program(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

// A write-through rename over `to`, tried again while another program holds
// the file; `failed` names the step when it fails for another reason.
Status move_over(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& failed) {
  for (size_t tried = 0;; ++tried) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return ok();
    const DWORD err = GetLastError();
    if (!held_by_another_program(err)) return fail(why(failed, err));
    if (tried == std::size(kRenameWaitsMs)) {
      return fail(why("cannot save " + shown(to) +
                          ": the file stayed locked for a second, perhaps by a virus scanner, the search indexer or "
                          "a backup program",
                      err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRenameWaitsMs[tried]));
  }
}

}  // namespace

Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path temp = path;
  temp += std::string(kReplaceTempInfix) + std::to_string(rd()) + std::to_string(rd());
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(why("cannot create " + shown(temp), GetLastError()));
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
      return give_up("cannot write " + shown(temp), GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(h)) return give_up("cannot flush " + shown(temp), GetLastError());
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return give_up("cannot write " + shown(temp), GetLastError());
  if (auto moved = move_over(temp, path, "cannot replace " + shown(path)); !moved) {
    DeleteFileW(temp.c_str());
    return moved;
  }
  return ok();
}

Status flush_file_to_disk(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(why("cannot flush " + shown(path), GetLastError()));
  BOOL flushed = FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!flushed) return fail(why("cannot flush " + shown(path), err));
  return ok();
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_over(from, to, "cannot move " + shown(from) + " to " + shown(to));
}

}  // namespace kiln
