// A web view that shows nothing: the window stays empty and scripts are
// dropped. Stands in where no web view engine is built in.
#include "webview_win.h"

namespace kiln::platform::win {

struct WebViewHost {
  WebViewSetup setup;
};

void WebViewHostDeleter::operator()(WebViewHost* host) const { delete host; }

Result<WebViewHostPtr> webview_create(HWND, const WindowDefinition&, WebViewSetup setup,
                                      const std::filesystem::path&) {
  return WebViewHostPtr(new WebViewHost{std::move(setup)});
}

void webview_resize(WebViewHost&, const RECT&) {}
void webview_set_visible(WebViewHost&, bool) {}
void webview_eval(WebViewHost&, const std::string&) {}

}  // namespace kiln::platform::win
