// Starting the installer on Windows: the NSIS installer in its silent mode,
// with /UPDATE so it starts the program again when it is done.
#include <windows.h>

#include <string>

#include "updater_install.h"

namespace kiln {

namespace {

std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  std::string out;
  if (!text.empty()) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    out.resize(size > 0 ? size_t(size) : 0);
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out.empty() ? "error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}

}  // namespace

Status start_installer_detached(const std::filesystem::path& installer) {
  // The path is ours (a fresh temporary folder), so quoting it is enough.
  std::wstring command_line = L"\"" + installer.wstring() + L"\" /S /UPDATE";
  std::wstring folder = installer.parent_path().wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Out of our job too, where the job allows it: a job that ends its
  // processes with us would take the installer along.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = CreateProcessW(installer.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(), &startup, &process);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    started = CreateProcessW(installer.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                             folder.c_str(), &startup, &process);
  }
  if (!started) return fail("could not start the installer: " + last_error_text(GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ok();
}

}  // namespace kiln
