// The MSI package's custom actions, in a DLL embedded in the package (not
// installed).
//
// CloseRunningProgram, before InstallValidate: a running copy holds its
// program open, so it is asked to quit as the tray menu's "Quit" does (the
// message its hidden tray window, of class KilnTrayWindow and titled with the
// product's name, understands; the NSIS installer sends the same), and waited
// for; a copy that does not quit in time is ended. Only a process whose image
// is the program in the package's folder counts.
//
// CheckWebView2Runtime, once the files are in place: the program shows its
// windows with the runtime, so a machine without it hears so before the
// installation finishes. The runtime's updater records its version as "pv"
// below its client key, per machine (in the 32-bit view) or per user; an
// empty one or "0.0.0.0" is no runtime. The installation goes on either way.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <filesystem>
#include <string>
#include <vector>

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
  DWORD size = 0;
  wchar_t none[1] = {};
  if (MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// A line in the package's log.
void log_line(MSIHANDLE install, const std::wstring& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (record == 0) return;
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

constexpr UINT kTrayQuitRequest = WM_APP + 11;  // the program's tray window takes it
constexpr DWORD kQuitWaitMs = 20000;
constexpr DWORD kEndWaitMs = 10000;

struct Running {
  HWND window;
  HANDLE process;
};

// The processes behind the program's tray windows that run `program`.
std::vector<Running> running_copies(const std::wstring& product, const std::filesystem::path& program) {
  std::vector<Running> out;
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"KilnTrayWindow", product.c_str())) != nullptr;) {
    DWORD pid = 0;
    if (GetWindowThreadProcessId(w, &pid) == 0 || pid == 0) continue;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    std::error_code ec;
    if (QueryFullProcessImageNameW(process, 0, image.data(), &size) && size > 0 &&
        std::filesystem::equivalent(std::filesystem::path(image.substr(0, size)), program, ec) && !ec) {
      out.push_back({w, process});
    } else {
      CloseHandle(process);
    }
  }
  return out;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CloseRunningProgram(MSIHANDLE install) {
  const std::wstring product = property(install, L"ProductName");
  const std::wstring folder = property(install, L"INSTALLDIR");
  if (product.empty() || folder.empty()) return ERROR_SUCCESS;
  const std::filesystem::path program = std::filesystem::path(folder) / (product + L".exe");
  std::vector<Running> copies = running_copies(product, program);
  for (const Running& copy : copies) {
    log_line(install, L"Asking the running " + product + L" to quit");
    SendMessageTimeoutW(copy.window, kTrayQuitRequest, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  }
  for (const Running& copy : copies) {
    if (WaitForSingleObject(copy.process, kQuitWaitMs) != WAIT_OBJECT_0) {
      log_line(install, L"Ending the running " + product + L", which did not quit");
      TerminateProcess(copy.process, 1);
      WaitForSingleObject(copy.process, kEndWaitMs);
    }
    CloseHandle(copy.process);
  }
  return ERROR_SUCCESS;
}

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
