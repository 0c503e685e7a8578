// UTF-8 inside the program, UTF-16 at every Win32 call: the conversions, and
// the system's own texts for its error codes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kiln::platform::win {

// Broken UTF-8 becomes U+FFFD, so a conversion never fails.
std::wstring to_utf16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// The system's text for a Win32 error code (GetLastError), with the number.
std::string error_text(DWORD code);
// The same for a COM result.
std::string hresult_text(HRESULT hr);

}  // namespace kiln::platform::win
