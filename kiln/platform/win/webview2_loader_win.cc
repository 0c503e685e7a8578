// The WebView2 loader: WebView2Loader.dll's CreateCoreWebView2EnvironmentWithOptions
// when the program ships the library, else the installed runtime's client
// library, EmbeddedBrowserWebView.dll, whose folder the runtime's updater
// records in the registry, and its CreateWebViewEnvironmentWithOptionsInternal.
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a runtime's folder that comes
// before the installed one, as it does for the loader library.
#include "webview2_loader_win.h"

#include <optional>

#include "kiln/env.h"
#include "text_win.h"

namespace kiln::platform::win {

namespace {

constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

std::wstring read_string_value(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kRuntimeClientStateKey, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return {};
  std::wstring value;
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, kRuntimeFolderValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(wchar_t)) {
    value.resize(bytes / sizeof(wchar_t));
    if (RegQueryValueExW(key, kRuntimeFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &bytes) != ERROR_SUCCESS) {
      value.clear();
    }
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
  }
  RegCloseKey(key);
  return value;
}

// The folder is named after the runtime's version: ...\Application\<version>.
std::string version_of(const std::filesystem::path& folder) {
  std::filesystem::path p = folder;
  if (!p.has_filename()) p = p.parent_path();
  return to_utf8(p.filename().wstring());
}

HMODULE load(const std::filesystem::path& path) {
  // Its own folder first for the library's dependencies, not the current directory.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The client library of the runtime in folder (its version's folder).
std::optional<WebView2Runtime> runtime_in(const std::wstring& folder, std::string& tried) {
  std::filesystem::path dll = std::filesystem::path(folder) / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  HMODULE module = load(dll);
  if (module == nullptr) {
    tried += "; " + to_utf8(dll.wstring()) + ": " + error_text(GetLastError());
    return std::nullopt;
  }
  auto entry = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, wv2::kCreateEnvironmentInternal)));
  if (entry == nullptr) {
    tried += "; " + to_utf8(dll.wstring()) + " has no " + wv2::kCreateEnvironmentInternal;
    FreeLibrary(module);
    return std::nullopt;
  }
  WebView2Runtime rt;
  rt.kind = WebView2Runtime::Kind::Installed;
  rt.library = dll;
  rt.version = version_of(folder);
  rt.client_entry = entry;
  return rt;
}

std::optional<WebView2Runtime> installed_runtime(HKEY root, REGSAM view, std::string& tried) {
  std::wstring folder = read_string_value(root, view);
  if (folder.empty()) return std::nullopt;
  return runtime_in(folder, tried);
}

std::wstring override_folder() {
  auto value = env_var(to_utf8(kBrowserFolderVariable));
  return value ? to_utf16(*value) : std::wstring();
}

}  // namespace

Result<WebView2Runtime> find_webview2_runtime(const std::filesystem::path& exe_dir) {
  std::string tried;
  std::filesystem::path loader = exe_dir / kLoaderName;
  if (GetFileAttributesW(loader.c_str()) != INVALID_FILE_ATTRIBUTES) {
    HMODULE module = load(loader);
    if (module != nullptr) {
      auto entry = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
          reinterpret_cast<void*>(GetProcAddress(module, wv2::kCreateEnvironmentWithOptions)));
      if (entry != nullptr) {
        WebView2Runtime rt;
        rt.kind = WebView2Runtime::Kind::Loader;
        rt.library = loader;
        rt.loader_entry = entry;
        return rt;
      }
      tried += "; " + to_utf8(loader.wstring()) + " has no " + wv2::kCreateEnvironmentWithOptions;
      FreeLibrary(module);
    } else {
      tried += "; " + to_utf8(loader.wstring()) + ": " + error_text(GetLastError());
    }
  }
  // The named runtime or none: a wrong folder is not mended with another runtime.
  if (std::wstring folder = override_folder(); !folder.empty()) {
    if (auto rt = runtime_in(folder, tried)) return *rt;
    return fail("no WebView2 runtime in the folder that " + to_utf8(kBrowserFolderVariable) + " names (" +
                to_utf8(folder) + ")" + tried);
  }
  // The runtime's updater is a 32-bit program: its machine-wide keys live in the 32-bit view.
  if (auto rt = installed_runtime(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, tried)) return *rt;
  if (auto rt = installed_runtime(HKEY_CURRENT_USER, 0, tried)) return *rt;
  return fail("the WebView2 runtime is not installed (no " + to_utf8(loader.wstring()) +
              ", no runtime registered" + tried + ")");
}

HRESULT start_webview2_environment(const WebView2Runtime& runtime, const std::filesystem::path& user_data_dir,
                                   wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const wchar_t* data = user_data_dir.empty() ? nullptr : user_data_dir.c_str();
  if (runtime.kind == WebView2Runtime::Kind::Loader && runtime.loader_entry != nullptr)
    return runtime.loader_entry(nullptr, data, nullptr, handler);
  if (runtime.kind == WebView2Runtime::Kind::Installed && runtime.client_entry != nullptr)
    return runtime.client_entry(true, 0, data, nullptr, handler);
  return E_UNEXPECTED;
}

}  // namespace kiln::platform::win
