// The application context: everything the build fixes, handed to the framework
// once at start. The program fills it (config/); the framework reads it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiln/image.h"
#include "kiln/json.h"
#include "kiln/result.h"

namespace kiln {

// ---- semantic versions (semver 2.0.0) ----
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);
std::string format_semver(const SemVer& v);
// Precedence as semver defines it (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);

// ---- addresses ----
// "%XX" escapes decoded; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// ---- glob patterns (window labels, opener addresses) ----
// '*' any run (separators included), '?' one character, '[...]' a class;
// whole-text, case-sensitive match.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }
  bool operator==(const GlobPattern& o) const { return source_ == o.source_; }

 private:
  std::string source_;
};

// ---- windows ----
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize { double width = 0, height = 0; };

// Keep the window inside the monitor's work area, optionally with a margin.
struct PreventOverflow {
  std::optional<std::pair<uint32_t, uint32_t>> margin;  // width, height
  bool operator==(const PreventOverflow&) const = default;
};
enum class WindowTheme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, Overlay };
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

// One configured window, with the fields of the configuration format.
struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url;  // page path inside the embedded pages
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false, focus = true, focusable = true, transparent = false,
       maximized = false, visible = true, decorations = true,
       always_on_bottom = false, always_on_top = false,
       visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<WindowTheme> theme;
  // macOS window chrome; no effect elsewhere.
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false, allow_link_preview = true,
       disable_input_accessory_view = false;
  std::optional<bool> devtools;
  std::optional<std::string> data_directory;
  std::optional<std::array<uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool operator==(const WindowDefinition&) const = default;
};

// ---- configuration ----
enum class SecurityPattern { Plain, Isolation };
struct SecuritySettings {
  std::optional<std::string> csp;  // absent: pages served without a policy
  std::optional<std::string> dev_csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  bool freeze_prototype = false;
  std::optional<Json> headers;              // extra response headers
  std::vector<std::string> capabilities;    // grants written into the config
  std::vector<std::string> asset_protocol_scope;
  SecurityPattern pattern = SecurityPattern::Plain;
  bool operator==(const SecuritySettings&) const = default;
};

struct BundleSettings {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  bool operator==(const BundleSettings&) const = default;
};

struct AppConfig {
  std::optional<std::string> app_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  std::optional<Json> tray_icon;  // absent: the program builds its tray in code
  bool with_global_page_object = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  std::string frontend_dir;
  std::optional<std::string> dev_server_url;  // parsed and checked at build
  BundleSettings bundle;
  std::unordered_map<std::string, Json> plugins;  // plugin name -> its settings
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
  bool operator==(const AppConfig&) const = default;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
  bool operator==(const PackageDetails&) const = default;
};

// ---- embedded assets ----
struct AssetEntry {
  std::string_view key;
  std::span<const uint8_t> data;  // one complete Brotli stream
};
struct DisplacementPair { uint32_t d1 = 0, d2 = 0; };
struct PerfectHashMap {
  uint64_t hash_key = 0;
  std::span<const DisplacementPair> displacements;
  std::span<const AssetEntry> entries;
};
enum class CspHashKind : uint64_t { Script = 0, Style = 1 };
struct CspHash { CspHashKind kind; std::string_view text; };
struct PageHashEntry { std::string_view key; std::span<const CspHash> hashes; };
struct PageHashMap {
  uint64_t hash_key = 0;
  std::span<const DisplacementPair> displacements;
  std::span<const PageHashEntry> entries;
};

struct AssetTable {
  PerfectHashMap assets;
  std::span<const CspHash> global_hashes;
  PageHashMap page_hashes;
};

// SipHash with 128-bit output; lo is the first half produced, hi the second.
struct SipHash128 {
  uint64_t lo = 0, hi = 0;
  bool operator==(const SipHash128&) const = default;
};
SipHash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                      std::span<const uint8_t> data);
SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);
// The 64-bit output variant, same rounds.
uint64_t siphash64(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                   std::span<const uint8_t> data);

// SipHash-1-3, 128-bit output, key (0, hash_key); returns the entry index or none.
std::optional<size_t> perfect_hash_index(uint64_t hash_key, size_t pairs_count,
                                         const DisplacementPair* pairs,
                                         size_t entries_count, std::string_view key);
const AssetEntry* find_asset_entry(const PerfectHashMap& map, std::string_view key);
std::optional<std::vector<uint8_t>> read_asset(const AssetTable& table, std::string_view key);
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> list_assets(const AssetTable& table);
std::vector<CspHash> page_csp_hashes(const AssetTable& table, std::string_view page_key);

struct ServedAsset {
  std::vector<uint8_t> bytes;
  std::string content_type;
};
// The page server's rules: address to key, four fallbacks, content type.
// origin is the framework's application origin, e.g. "kiln://localhost".
Result<ServedAsset> serve_page_request(const AssetTable& table, std::string_view url,
                                       std::string_view origin);

// ---- permissions ----
struct ExecutionContext {
  bool local = true;
  std::optional<GlobPattern> remote_url;  // set only when !local
  bool operator==(const ExecutionContext&) const = default;
};
struct CommandGrant {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};
struct ScopeLists {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const ScopeLists&) const = default;
};
struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  bool own_command_manifest = false;
  bool operator==(const PermissionTable&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
  bool operator==(const PermissionSet&) const = default;
};
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  bool operator==(const Permission&) const = default;
};
struct PermissionCatalogue {
  std::optional<PermissionSet> default_set;
  std::optional<Json> global_scope_schema;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  bool operator==(const PermissionCatalogue&) const = default;
};

struct CommandAuthority {
  std::map<std::string, PermissionCatalogue> catalogues;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  std::map<uint64_t, std::map<std::string, Json>> command_scope_cache;
  std::map<std::string, Json> global_scope_cache;
  bool own_command_manifest = false;
  bool operator==(const CommandAuthority&) const = default;
};

// The catalogue a plugin publishes for its command list: an allow-/deny- pair
// per command ("_" written "-"), and a default set of the given permissions.
PermissionCatalogue catalogue_from_commands(const std::vector<std::string_view>& commands,
                                            const std::vector<std::string_view>& defaults);
// The catalogues of the framework's core plugins and of kiln's plugins, by key.
std::map<std::string, PermissionCatalogue> builtin_permission_catalogues();

// Who sent a command.
struct CallOrigin {
  bool local = true;    // served from the embedded assets
  std::string url;      // the page's address (meaningful when remote)
};

// The gate: the matching grants of an allowed call, or
// "Command <name> not allowed by ACL".
Result<std::vector<CommandGrant>> authorize_command(const CommandAuthority& authority,
                                                    std::string_view name,
                                                    std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const CallOrigin& origin);
// The link opener's address check: ok, or "Not allowed to open url <url>[ with <program>]".
Status check_open_url(const CommandAuthority& authority, const std::vector<CommandGrant>& access,
                      std::string_view url, const std::optional<std::string>& with);

// ---- the context ----
struct AppContext {
  AppConfig config;
  PackageDetails package;
  std::optional<std::vector<uint8_t>> app_icon;
  std::optional<ImageView> default_window_icon;
  std::optional<ImageView> tray_icon;
  std::shared_ptr<CommandAuthority> authority;  // the framework locks it
  std::shared_ptr<const AssetTable> assets;
  std::optional<std::vector<std::string>> plugin_scripts;
};

// The version of this framework, answered by its own version query.
std::string_view framework_version();
inline constexpr std::string_view kFrameworkVersionCommand = "plugin:app|kiln_version";
// The bridge's channel-data fetch; the gate never refuses it.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__KILN_INTERNAL__|fetch";

}  // namespace kiln
