#include "config/app_context.h"

namespace talvik {
namespace {

// Accepts what a development server address looks like: a scheme, "//", a
// host and an optional port, then anything.
kiln::Status check_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return kiln::fail("relative URL without a base");
  const std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return kiln::fail("relative URL without a base");
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return kiln::fail("empty host");
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport, port;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return kiln::fail("invalid IPv6 address");
    host = hostport.substr(0, close + 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return kiln::fail("invalid IPv6 address");
      port = hostport.substr(close + 2);
    }
  } else if (const size_t c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  if (host.empty()) return kiln::fail("empty host");
  for (char c : host)
    if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|')
      return kiln::fail("invalid domain character");
  if (!port.empty()) {
    if (port.size() > 5) return kiln::fail("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return kiln::fail("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return kiln::fail("invalid port number");
  }
  return kiln::ok();
}

kiln::WindowDefinition main_window() {
  kiln::WindowDefinition w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.width = 710;
  w.height = 970;
  w.min_width = 700;
  w.min_height = 500;
  w.title = std::string(kProductName);
  w.transparent = true;
  return w;
}

kiln::WindowDefinition indicator_window() {
  kiln::WindowDefinition w;
  w.label = std::string(kIndicatorWindowLabel);
  w.url = std::string(kIndicatorPagePath);
  w.x = 20;
  w.y = 20;
  w.width = kIndicatorWidth;
  w.height = kIndicatorHeight;
  w.resizable = false;
  w.title = "";
  w.focus = false;
  // Never the foreground: the text of the dictation goes to the window the user typed in.
  w.focusable = false;
  w.transparent = true;
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

}  // namespace

std::string package_version() {
  auto v = kiln::parse_semver(kVersionText);
  return v ? kiln::format_semver(*v) : std::string(kVersionText);
}

kiln::Json UpdaterSettings::to_json() const {
  kiln::Json j = kiln::Json::object();
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  return j;
}

ContextConstants shipped_constants() {
  ContextConstants c;
  c.version_text = std::string(kVersionText);
  // The configuration names a development server, but no build loads it:
  // every build serves its embedded pages.
  c.dev_server_url = "http://localhost:1420";
  c.window_patterns = {std::string(kMainWindowLabel), std::string(kIndicatorWindowLabel)};
  c.storage_host = TALVIK_STORAGE_HOST;
  c.update_pubkey = TALVIK_UPDATE_PUBKEY;
  return c;
}

UpdaterSettings updater_settings(const ContextConstants& constants) {
  // One address for every platform and version: no placeholders in it.
  return {{"https://" + constants.storage_host + std::string(kUpdateManifestPath)},
          constants.update_pubkey};
}

std::vector<kiln::WindowDefinition> window_definitions() {
  return {main_window(), indicator_window()};
}

kiln::Result<kiln::AppConfig> build_app_config(const ContextConstants& constants) {
  kiln::AppConfig config;
  config.app_name = std::string(kProductName);
  config.version = constants.version_text;
  config.identifier = std::string(kIdentifier);
  config.windows = window_definitions();
  config.security = kiln::SecuritySettings{};  // no policy, plain pattern, nothing frozen
  config.frontend_dir = "../dist";
  if (constants.dev_server_url) {
    if (auto checked = check_url(*constants.dev_server_url); !checked)
      return kiln::fail("invalid development server address \"" + *constants.dev_server_url +
                        "\": " + checked.error());
    config.dev_server_url = constants.dev_server_url;
  }
  config.bundle.active = true;
  config.bundle.targets = "all";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.external_bin = {std::string(kExternalBin)};
  config.plugins.emplace("updater", updater_settings(constants).to_json());
  return config;
}

kiln::Result<kiln::PackageDetails> build_package_details(const ContextConstants& constants) {
  auto version = kiln::parse_semver(constants.version_text);
  if (!version)
    return kiln::fail("invalid package version \"" + constants.version_text + "\": " +
                      version.error());
  kiln::PackageDetails p;
  p.name = std::string(kProductName);
  p.version = std::move(*version);
  p.authors = std::string(kAuthors);
  p.description = std::string(kDescription);
  p.package_name = std::string(kProductName);
  return p;
}

}  // namespace talvik
