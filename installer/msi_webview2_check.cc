// The MSI package's check for the WebView2 runtime, a custom action run once
// the files are in place: the program shows its windows with the runtime, so
// a machine without it hears so before the installation finishes. The
// runtime's updater records its version as "pv" below its client key, per
// machine (in the 32-bit view) or per user; an empty one or "0.0.0.0" is no
// runtime. The installation goes on either way.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

namespace {

constexpr wchar_t kClientKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kDownload[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

bool has_runtime(HKEY root, DWORD view) {
  wchar_t value[128] = {};
  DWORD bytes = sizeof value;
  if (RegGetValueW(root, kClientKey, L"pv", RRF_RT_REG_SZ | view, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring version(value);
  return !version.empty() && version != L"0.0.0.0";
}

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  wchar_t value[256] = {};
  DWORD size = 256;
  if (MsiGetPropertyW(install, name, value, &size) != ERROR_SUCCESS) return {};
  return value;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckWebView2Runtime(MSIHANDLE install) {
  if (has_runtime(HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY) || has_runtime(HKEY_CURRENT_USER, 0)) {
    return ERROR_SUCCESS;
  }
  const std::wstring text = property(install, L"ProductName") +
                            L" needs the Microsoft WebView2 Runtime to show its windows, and it is not installed on "
                            L"this computer. It can be downloaded from Microsoft at " +
                            kDownload;
  MSIHANDLE record = MsiCreateRecord(1);
  if (record == 0) return ERROR_SUCCESS;
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text.c_str());
  // A warning with an OK button where the package shows a user interface; in
  // the log in any case.
  MsiProcessMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_WARNING | MB_OK | MB_ICONWARNING), record);
  MsiCloseHandle(record);
  return ERROR_SUCCESS;
}
