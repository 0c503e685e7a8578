// The WebView2 COM interfaces the host calls, declared from the published ABI:
// each interface's IID and its methods in vtable order. An interface is
// declared up to the last method the host uses, with every slot before it, so
// each call lands on the runtime's own slot. Slots the host never calls keep
// their documented names and a plausible signature; only their place counts.
//
// Each interface lists its slot numbers (IUnknown's three first), so a
// mismatch against the documentation is easy to spot; the test stand-in
// builds its tables from those numbers independently of this header.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

// COM interfaces have no virtual destructor: objects are freed by Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kiln::platform::win::wv2 {

// ---- plain types ----
struct EventToken {
  int64_t value;
};
struct Color {  // COREWEBVIEW2_COLOR, passed by value
  BYTE a, r, g, b;
};
using WebResourceContext = int;  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT
inline constexpr WebResourceContext kWebResourceContextAll = 0;
using ProcessFailedKind = int;  // COREWEBVIEW2_PROCESS_FAILED_KIND
inline constexpr ProcessFailedKind kBrowserProcessExited = 0;
inline constexpr ProcessFailedKind kRenderProcessExited = 1;
inline constexpr ProcessFailedKind kRenderProcessUnresponsive = 2;
inline constexpr ProcessFailedKind kFrameRenderProcessExited = 3;

// ---- IIDs ----
inline constexpr GUID IID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID IID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID IID_ICoreWebView2Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID IID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID IID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr GUID IID_ICoreWebView2WebResourceRequestedEventArgs = {
    0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
inline constexpr GUID IID_ICoreWebView2WebResourceRequest = {
    0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
inline constexpr GUID IID_ICoreWebView2WebResourceResponse = {
    0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr GUID IID_ICoreWebView2NavigationCompletedEventArgs = {
    0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};

// Handlers the host implements.
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID IID_ICoreWebView2ExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr GUID IID_ICoreWebView2WebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID IID_ICoreWebView2NavigationCompletedEventHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;

// ---- handlers (IUnknown, then Invoke at slot 3) ----
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* created) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* created) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR result_json) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventArgs;
// Also the handler of FrameNavigationStarting, with the same arguments.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

// ---- ICoreWebView2Environment: slots 3..4 ----
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(  // 3
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(  // 4
      IStream* content, int status_code, LPCWSTR reason_phrase, LPCWSTR headers,
      ICoreWebView2WebResourceResponse** response) = 0;
};

// ---- ICoreWebView2Controller: slots 3..25 ----
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                       // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                        // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                           // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                            // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;                     // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;                      // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* h, EventToken* t) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken t) = 0;             // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0; // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                              // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* h, EventToken* t) = 0; // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken t) = 0;            // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* h, EventToken* t) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken t) = 0;                      // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* h, EventToken* t) = 0;          // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken t) = 0;                     // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* h, EventToken* t) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken t) = 0;         // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                     // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                      // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                            // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;             // 25
};

// ---- ICoreWebView2Controller2: ICoreWebView2Controller, then 26..27 ----
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;  // 26
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;   // 27
};

// ---- ICoreWebView2Settings: slots 3..18 ----
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) = 0;                 // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) = 0;            // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) = 0;             // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0; // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;  // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) = 0;             // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) = 0;              // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) = 0;             // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) = 0;              // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) = 0;   // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) = 0;          // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) = 0;           // 16
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) = 0;           // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) = 0;            // 18
};

// ---- ICoreWebView2: slots 3..57 ----
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                          // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                            // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                   // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(                               // 7
      ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) = 0;          // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* h, EventToken* t) = 0;   // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken t) = 0;              // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* h, EventToken* t) = 0;    // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken t) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* h, EventToken* t) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken t) = 0;              // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(                              // 15
      ICoreWebView2NavigationCompletedEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken t) = 0;         // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(                          // 17
      ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken t) = 0;     // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* h, EventToken* t) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken t) = 0;    // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* h, EventToken* t) = 0;       // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken t) = 0;         // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* h, EventToken* t) = 0;       // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken t) = 0;         // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(                                    // 25
      ICoreWebView2ProcessFailedEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken t) = 0;               // 26
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(                  // 27
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;  // 28
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(                                        // 29
      LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* s, IUnknown* h) = 0;  // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                         // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;               // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;             // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(                               // 34
      ICoreWebView2WebMessageReceivedEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) = 0;          // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR m, LPCWSTR p, IUnknown* h) = 0;  // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;                // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* v) = 0;                           // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* v) = 0;                        // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                         // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                      // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR e, IUnknown** r) = 0;  // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                           // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(                               // 44
      ICoreWebView2NewWindowRequestedEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken t) = 0;          // 45
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* h, EventToken* t) = 0;  // 46
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken t) = 0;        // 47
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;                 // 48
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;  // 49
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;         // 50
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                             // 51
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* h, EventToken* t) = 0;  // 52
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken t) = 0;  // 53
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* v) = 0;           // 54
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(                             // 55
      ICoreWebView2WebResourceRequestedEventHandler* h, EventToken* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken t) = 0;        // 56
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(                        // 57
      LPCWSTR uri, WebResourceContext context) = 0;
};

// ---- ICoreWebView2WebResourceRequestedEventArgs: slots 3..5 ----
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;     // 3
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;   // 5
};

// ---- ICoreWebView2WebResourceRequest: slot 3 ----
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
};

// ---- ICoreWebView2WebResourceResponse: handed over whole, no method called ----
struct ICoreWebView2WebResourceResponse : IUnknown {};

// ---- ICoreWebView2WebMessageReceivedEventArgs: slots 3..5 ----
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;        // 4
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;    // 5
};

// ---- ICoreWebView2ProcessFailedEventArgs: slot 3 ----
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};

// ---- ICoreWebView2NewWindowRequestedEventArgs: slots 3..8 ----
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0; // 5
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;             // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;            // 7
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;       // 8
};

// ---- ICoreWebView2NavigationStartingEventArgs: slots 3..8 ----
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;           // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;        // 5
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) = 0;    // 6
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;                  // 7
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;                   // 8
};

// ---- entry points ----
// WebView2Loader.dll's export.
using CreateEnvironmentWithOptionsFn = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentWithOptions[] = "CreateCoreWebView2EnvironmentWithOptions";
// The installed runtime's client library (EmbeddedBrowserWebView.dll) export;
// runtime_type 0 is an installed (Evergreen) runtime.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentInternal[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace kiln::platform::win::wv2

#pragma GCC diagnostic pop
