// Finding a WebView2 runtime and starting an environment from it: the loader
// library beside the program when it ships one, otherwise the installed
// (Evergreen) runtime's own client library, found as the loader finds it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "kiln/result.h"
#include "webview2_abi.h"

namespace kiln::platform::win {

struct WebView2Runtime {
  enum class Kind { Loader, Installed } kind = Kind::Loader;
  std::filesystem::path library;  // the library that was loaded
  std::string version;            // the installed runtime's version; empty for the loader
  wv2::CreateEnvironmentWithOptionsFn loader_entry = nullptr;
  wv2::CreateEnvironmentInternalFn client_entry = nullptr;
};

// WebView2Loader.dll in exe_dir first (it reads the override itself);
// otherwise the runtime in the folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
// names, when set; otherwise the runtime that the registry's client state
// names, per machine and then per user. The library
// stays loaded for the rest of the process.
Result<WebView2Runtime> find_webview2_runtime(const std::filesystem::path& exe_dir);

// Asks the runtime for an environment; the handler runs later on this thread.
HRESULT start_webview2_environment(const WebView2Runtime& runtime, const std::filesystem::path& user_data_dir,
                                   wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Where the installed runtime registers itself (below HKLM in the 32-bit view,
// or below HKCU), and the value that holds its folder.
inline constexpr wchar_t kRuntimeClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kRuntimeFolderValue[] = L"EBWebView";
// The documented override of the runtime's folder.
inline constexpr wchar_t kBrowserFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// What the program says when no runtime is there.
inline constexpr char kMissingRuntimeTitle[] = "WebView2 runtime missing";
inline constexpr char kMissingRuntimeText[] =
    "This program shows its windows with the Microsoft WebView2 runtime, which is not installed on "
    "this computer.\n\nInstall the WebView2 Runtime from Microsoft and start the program again.";
// Microsoft's download page of the runtime, offered in the same dialog.
inline constexpr char kRuntimeDownloadAddress[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace kiln::platform::win
