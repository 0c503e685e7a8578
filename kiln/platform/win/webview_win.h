#pragma once
#include <windows.h>
#include <filesystem>
#include <memory>
#include <string>
#include "kiln/platform/backend.h"
namespace kiln::platform::win {
struct WebViewHost;  // one per window, defined by the implementation
struct WebViewHostDeleter { void operator()(WebViewHost*) const; };
using WebViewHostPtr = std::unique_ptr<WebViewHost, WebViewHostDeleter>;
// Loop thread, right after the window's HWND exists. Creation may finish asynchronously;
// scripts given to webview_eval before then are queued in order.
Result<WebViewHostPtr> webview_create(HWND hwnd, const WindowDefinition& def, WebViewSetup setup,
                                      const std::filesystem::path& user_data_dir);
void webview_resize(WebViewHost& host, const RECT& client);
// A window that is not focusable keeps its web view visible (see webview2_win.cc).
void webview_set_visible(WebViewHost& host, bool visible);
// The window got the keyboard focus: it goes on into the page.
void webview_take_focus(WebViewHost& host);
// The window moved on the screen.
void webview_parent_moved(WebViewHost& host);
void webview_eval(WebViewHost& host, const std::string& script);
// No web view can show, and the runtime's own dialog has told the user why.
bool webview_runtime_failed();
}  // namespace kiln::platform::win
