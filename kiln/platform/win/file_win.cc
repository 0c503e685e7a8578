// C streams on the path's UTF-16 name, and files of the user's own.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "kiln/file.h"
#include "text_win.h"

namespace kiln {

using platform::win::error_text;
using platform::win::to_utf8;

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), platform::win::to_utf16(mode).c_str());
}

// GetTempPathW gives the profile's own temporary folder (TMP), which only the
// user, the system and administrators may enter: it needs no folder inside.
Result<std::filesystem::path> user_private_folder(const std::filesystem::path& parent, std::string_view) {
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) return fail("cannot use " + to_utf8(parent.native()) + ": not a folder");
  return parent;
}

// The file takes the folder's permissions, which are the user's own.
std::FILE* open_private_file(const std::filesystem::path& path) {
  std::FILE* file = open_file(path, "r+b");
  if (file == nullptr) file = open_file(path, "w+b");
  return file;
}

namespace {

enum class Link { Refuse, Follow };

OwnFileRead read_whole_file(const std::filesystem::path& path, size_t max_bytes, Link link) {
  using Outcome = OwnFileRead::Outcome;
  OwnFileRead result;
  const std::string shown = to_utf8(path.native());
  // Refusing links, the reparse point itself, not what it names, so a link is
  // seen as one; a folder opens too (backup semantics) and is then refused.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (link == Link::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    result.outcome = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? Outcome::Missing : Outcome::Failed;
    result.error = "cannot open " + shown + ": " + error_text(err);
    return result;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    result.error = "cannot read " + shown + ": " + error_text(GetLastError());
    return result;
  }
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | (link == Link::Refuse ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
  if ((info.dwFileAttributes & refused) != 0 || GetFileType(file) != FILE_TYPE_DISK) {
    result.outcome = Outcome::Refused;
    result.error = shown + " is not a regular file";
    return result;
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) {
      result.error = "cannot read " + shown + ": " + error_text(GetLastError());
      return result;
    }
    if (got == 0) break;
    if (bytes.size() + got > max_bytes) {
      result.outcome = Outcome::TooLarge;
      result.error = shown + " is larger than " + std::to_string(max_bytes) + " bytes";
      return result;
    }
    bytes.append(buf, got);
  }
  result.outcome = Outcome::Read;
  result.bytes = std::move(bytes);
  return result;
}

}  // namespace

OwnFileRead read_own_file(const std::filesystem::path& path, size_t max_bytes) {
  return read_whole_file(path, max_bytes, Link::Refuse);
}

OwnFileRead read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  return read_whole_file(path, max_bytes, Link::Follow);
}

// A folder made in the user's profile inherits its access list, which lets in
// only the user, the system and administrators.
Status create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + to_utf8(folder.native()) + ": " + ec.message());
  return ok();
}

namespace {

bool ansi_code_page_spells(const std::wstring& text) {
  if (GetACP() == CP_UTF8) return true;
  BOOL used_default = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, &used_default);
  return n > 0 && used_default == FALSE;
}

}  // namespace

// The short form of the folder only, where the name can be spelt: a program
// that derives names from the path (whisper-cli's "<input>.txt") then makes
// the names that the long path has.
std::string path_for_ansi_program(const std::filesystem::path& path) {
  const std::wstring& full = path.native();
  if (full.empty() || ansi_code_page_spells(full)) return to_utf8(full);
  auto short_form = [](const std::wstring& of) -> std::optional<std::wstring> {
    const DWORD size = GetShortPathNameW(of.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring out(size, L'\0');
    const DWORD n = GetShortPathNameW(of.c_str(), out.data(), size);
    if (n == 0 || n >= size) return std::nullopt;
    out.resize(n);
    return out;
  };
  const std::wstring name = path.filename().native();
  if (!name.empty() && ansi_code_page_spells(name)) {
    if (auto folder = short_form(path.parent_path().native())) {
      std::wstring joined = *folder;
      if (!joined.empty() && joined.back() != L'\\') joined += L'\\';
      joined += name;
      if (ansi_code_page_spells(joined)) return to_utf8(joined);
    }
  }
  if (auto whole = short_form(full); whole && ansi_code_page_spells(*whole)) return to_utf8(*whole);
  return to_utf8(full);
}

}  // namespace kiln
