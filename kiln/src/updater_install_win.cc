// Starting the installer on Windows, of the kind that installed this copy:
// the NSIS installer in its silent mode with /UPDATE, or the MSI package
// through msiexec, quiet, with UPDATE=1; either starts the program again when
// it is done. The MSI package records its folder under
// HKCU\Software\<product>\msi as "InstallLocation".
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

std::wstring utf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? size_t(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::wstring registry_text(const std::wstring& key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = DWORD(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
    return {};
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

// Whether two paths name the same folder, however each is spelt (case, a
// short name, a last backslash, another drive letter for it).
bool same_folder(const std::wstring& a, const std::wstring& b) {
  auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool got = GetFileInformationByHandle(h, &info) != FALSE;
    CloseHandle(h);
    return got;
  };
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return identity(a, x) && identity(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

InstallKind installed_kind(const std::string& product, const std::filesystem::path& program_folder) {
  const std::wstring location = registry_text(L"Software\\" + utf16(product) + L"\\msi", L"InstallLocation");
  if (location.empty()) return InstallKind::Setup;
  return same_folder(location, program_folder.native()) ? InstallKind::Msi : InstallKind::Setup;
}

Status start_installer_detached(const std::filesystem::path& installer, InstallKind kind) {
  // The path is ours (a fresh temporary folder), so quoting it is enough.
  std::wstring program = installer.wstring();
  std::wstring command_line = L"\"" + installer.wstring() + L"\" /S /UPDATE";
  if (kind == InstallKind::Msi) {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail("could not start the installer: " + last_error_text(GetLastError()));
    program = std::wstring(system, n) + L"\\msiexec.exe";
    command_line = L"\"" + program + L"\" /i \"" + installer.wstring() + L"\" /qn UPDATE=1";
  }
  std::wstring folder = installer.parent_path().wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Out of our job too, where the job allows it: a job that ends its
  // processes with us would take the installer along.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(), &startup, &process);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                             folder.c_str(), &startup, &process);
  }
  if (!started) return fail("could not start the installer: " + last_error_text(GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ok();
}

}  // namespace kiln
