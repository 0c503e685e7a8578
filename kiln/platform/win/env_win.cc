// Environment variables in the process's own block, not the C runtime's
// copy, which drops empty values.
#include <windows.h>

#include <string>

#include "kiln/env.h"
#include "kiln/utf8.h"
#include "text_win.h"

namespace kiln {

using platform::win::error_text;
using platform::win::to_utf16;

namespace {

// Refuses an empty name, an '=' (it separates name from value in the environment block), a NUL (it
// would end the wide name early) and invalid UTF-8.
Status checked_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      !is_valid_utf8(name)) {
    return fail("not an environment variable name: " + std::string(name));
  }
  return ok();
}

// None for a lone surrogate, which has no UTF-8 form.
std::optional<std::string> strict_utf8(std::wstring_view utf16) {
  // Answered directly, because WideCharToMultiByte fails on zero input and that would read as a
  // lone surrogate.
  if (utf16.empty()) return std::string();
  const int size = static_cast<int>(utf16.size());
  // The first call only measures; the second fills a buffer of exactly that size.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (!checked_name(name)) return std::nullopt;
  const std::wstring wide_name = to_utf16(name);
  // When the buffer is too small the call returns the size needed with its terminator: a 100-unit
  // value gives 101, the buffer grows to 101, and the retry returns 100.
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value also answers 0, without an error.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero with not-found means the variable is absent, as distinct from present but empty.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return strict_utf8(value);
    }
    value.resize(n);  // the size asked for, with its terminator
  }
}

Status set_env_var(std::string_view name, std::string_view value) {
  if (auto checked = checked_name(name); !checked) return checked;
  // Checked before conversion, since a NUL would silently cut the stored value.
  if (value.find('\0') != std::string_view::npos) return fail("the value of " + std::string(name) + " holds a NUL");
  if (!is_valid_utf8(value)) return fail("the value of " + std::string(name) + " is not UTF-8");
  if (!SetEnvironmentVariableW(to_utf16(name).c_str(), to_utf16(value).c_str())) {
    return fail("cannot set " + std::string(name) + ": " + error_text(GetLastError()));
  }
  return ok();
}

Status unset_env_var(std::string_view name) {
  if (auto checked = checked_name(name); !checked) return checked;
  // Removing a variable that is already absent counts as success.
  if (!SetEnvironmentVariableW(to_utf16(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return fail("cannot unset " + std::string(name) + ": " + error_text(GetLastError()));
  }
  return ok();
}

}  // namespace kiln
