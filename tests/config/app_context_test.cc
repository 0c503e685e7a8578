// The application context: configuration, windows, package details,
// permission set, catalogues and the command authority.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "config/app_context.h"

namespace {

const kiln::AppContext& shipped() {
  static const kiln::AppContext context = [] {
    auto built = talvik::build_app_context();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return context;
}

TEST(AppConfig, IdentityAndBundle) {
  const kiln::AppConfig& c = shipped().config;
  EXPECT_EQ(c.app_name, "talvik");
  EXPECT_EQ(c.version, "1.1.4");
  EXPECT_EQ(c.identifier, "com.brekholt.talvik-app");
  EXPECT_EQ(c.frontend_dir, "../dist");
  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_EQ(c.security.pattern, kiln::SecurityPattern::Plain);
  EXPECT_FALSE(c.with_global_page_object);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"bin/whisper-cli"});
}

TEST(AppConfig, UpdaterIsTheOnlyPluginSetting) {
  const kiln::AppConfig& c = shipped().config;
  ASSERT_EQ(c.plugins.size(), 1u);
  const kiln::Json& updater = c.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/storage/v1/object/public/releases/latest.json"));
  EXPECT_EQ(endpoint.find('{'), std::string::npos);  // same address for every platform
  EXPECT_EQ(endpoint, "https://" + talvik::shipped_constants().storage_host +
                          "/storage/v1/object/public/releases/latest.json");
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(PackageDetails, VersionFormatsBackExactly) {
  const kiln::PackageDetails& p = shipped().package;
  EXPECT_EQ(p.name, "talvik");
  EXPECT_EQ(p.package_name, "talvik");
  EXPECT_EQ(p.description, "Talvik App");
  EXPECT_FALSE(p.authors.empty());
  EXPECT_EQ(p.version, (kiln::SemVer{1, 1, 4, {}, {}}));
  EXPECT_EQ(kiln::format_semver(p.version), "1.1.4");
  EXPECT_EQ(talvik::package_version(), "1.1.4");
}

TEST(Windows, MainThenIndicatorWithTheirProperties) {
  const auto& w = shipped().config.windows;
  ASSERT_EQ(w.size(), 2u);
  const kiln::WindowDefinition& main = w[0];
  const kiln::WindowDefinition& ind = w[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "talvik");
  EXPECT_EQ(main.width, 710);
  EXPECT_EQ(main.height, 970);
  EXPECT_EQ(main.min_width, 700);
  EXPECT_EQ(main.min_height, 500);
  EXPECT_FALSE(main.x || main.y || main.max_width || main.max_height);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.focus && main.visible && main.decorations && main.transparent);
  EXPECT_FALSE(main.always_on_top || main.skip_taskbar || main.center);

  EXPECT_EQ(ind.label, "recording-indicator");
  EXPECT_EQ(ind.url, "/recording-indicator");
  EXPECT_EQ(ind.title, "");
  EXPECT_EQ(ind.x, 20);
  EXPECT_EQ(ind.y, 20);
  EXPECT_EQ(ind.width, 120);
  EXPECT_EQ(ind.height, 56);
  EXPECT_FALSE(ind.min_width || ind.min_height);
  EXPECT_FALSE(ind.resizable || ind.focus || ind.focusable || ind.visible || ind.decorations);
  EXPECT_TRUE(ind.transparent && ind.always_on_top && ind.skip_taskbar);
  EXPECT_TRUE(ind.maximizable && ind.minimizable && ind.closable);

  // Everything else stays at the format's defaults.
  for (const kiln::WindowDefinition* d : {&main, &ind}) {
    SCOPED_TRACE(d->label);
    EXPECT_TRUE(d->create && d->drag_drop_enabled && d->shadow && d->allow_link_preview);
    EXPECT_FALSE(d->user_agent || d->prevent_overflow || d->window_classname || d->theme ||
                 d->additional_browser_args || d->window_effects || d->parent || d->proxy_url ||
                 d->devtools || d->background_color || d->background_throttling ||
                 d->data_directory || d->data_store_identifier);
    EXPECT_FALSE(d->fullscreen || d->maximized || d->always_on_bottom ||
                 d->visible_on_all_workspaces || d->content_protected || d->incognito ||
                 d->zoom_hotkeys_enabled || d->browser_extensions_enabled ||
                 d->use_https_scheme || d->javascript_disabled ||
                 d->disable_input_accessory_view);
    EXPECT_EQ(d->title_bar_style, kiln::TitleBarStyle::Visible);
    EXPECT_EQ(d->scroll_bar_style, kiln::ScrollBarStyle::Default);
  }
}

TEST(Icons, DefaultWindowIconIsTheReadOnly32By32Picture) {
  const kiln::AppContext& c = shipped();
  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  ASSERT_EQ(c.default_window_icon->rgba.size(), 4096u);
  const auto px = c.default_window_icon->rgba;
  for (size_t corner : {size_t{0}, size_t{31}, size_t{31 * 32}, size_t{32 * 32 - 1}})
    EXPECT_EQ(px[corner * 4 + 3], 0) << "corner pixel " << corner;
  EXPECT_EQ(px[(16 * 32 + 16) * 4 + 3], 255);
  // Referred to, not copied.
  EXPECT_EQ(talvik::default_window_icon().rgba.data(), px.data());
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.plugin_scripts);
}

TEST(Assets, TheContextServesTheEmbeddedPage) {
  const kiln::AppContext& c = shipped();
  ASSERT_TRUE(c.assets);
  EXPECT_EQ(c.assets->assets.entries.data(), talvik::embedded_assets().assets.entries.data());
  auto page = kiln::serve_page_request(*c.assets, "kiln://localhost/recording-indicator",
                                       "kiln://localhost");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->content_type, "text/html");
  const std::string html(page->bytes.begin(), page->bytes.end());
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "'sha256-<base64 of the digest>'", computed here with libsodium.
std::string csp_source_of(const std::vector<uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)] = {};
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(encoded) + "'";
}

// The table the program ships against the front-end build it was made from.
TEST(Assets, ShippedTableHoldsTheFrontEndBuild) {
  const std::filesystem::path site = TALVIK_FRONTEND_DIR;
  std::map<std::string, std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(site)) {
    if (e.is_regular_file()) files["/" + e.path().lexically_relative(site).generic_string()] = e.path();
  }
  const kiln::AssetTable& table = talvik::embedded_assets();
  std::set<std::string> keys;
  for (const auto& [key, stored] : kiln::list_assets(table)) keys.insert(std::string(key));
  std::set<std::string> file_keys;
  for (const auto& [key, path] : files) file_keys.insert(key);
  ASSERT_EQ(keys, file_keys);

  std::string bundle;
  for (const auto& key : keys) {
    if (key.starts_with("/assets/") && key.ends_with(".js")) bundle = key;
  }
  ASSERT_FALSE(bundle.empty());
  if (site.filename() != "placeholder_frontend") {
    // The real interface: the page, bundle, style sheet, two images and the
    // two template pictures.
    ASSERT_EQ(keys.size(), 7u);
    std::vector<std::string> shapes;
    for (const auto& key : keys) {
      if (key.starts_with("/assets/index-") && key.ends_with(".js")) shapes.push_back("bundle");
      else if (key.starts_with("/assets/index-") && key.ends_with(".css")) shapes.push_back("style");
      else if (key.ends_with(".svg") && key.find('/', 1) == std::string::npos) shapes.push_back("svg");
      else shapes.push_back(key);
    }
    std::sort(shapes.begin(), shapes.end());
    EXPECT_EQ(shapes, (std::vector<std::string>{"/index.html", "/talvik-logo.png", "/talvik-tray.icns", "bundle",
                                                "style", "svg", "svg"}));
  }

  // Every entry decompresses to exactly its file and is served with its type.
  for (const auto& [key, path] : files) {
    SCOPED_TRACE(key);
    auto stored = kiln::read_asset(table, key);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == file_bytes(path));
    auto served = kiln::serve_page_request(table, "kiln://localhost" + key, "kiln://localhost");
    ASSERT_TRUE(served) << served.error();
    std::string type = "?";
    if (key.ends_with(".html")) type = "text/html";
    else if (key.ends_with(".js")) type = "text/javascript";
    else if (key.ends_with(".css")) type = "text/css";
    else if (key.ends_with(".png") || key.ends_with(".icns")) type = "image/png";
    else if (key.ends_with(".svg")) type = "image/svg+xml";
    EXPECT_EQ(served->content_type, type);
  }

  // One script hash for every page: the bundle's SHA-256.
  const std::string expected = csp_source_of(file_bytes(files[bundle]));
  EXPECT_EQ(expected.size(), 53u);
  for (std::string_view page : {"/index.html", "/recording-indicator", ""}) {
    SCOPED_TRACE(std::string(page));
    const auto hashes = kiln::page_csp_hashes(table, page);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, kiln::CspHashKind::Script);
    EXPECT_EQ(hashes[0].text, expected);
  }
}

TEST(Permissions, The120GrantedKeysByGroup) {
  const std::vector<std::string> expected = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|kiln_version",
      "plugin:app|name", "plugin:app|register_listener", "plugin:app|remove_listener",
      "plugin:app|version", "plugin:clipboard-manager|write_text", "plugin:dialog|ask",
      "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
      "plugin:dialog|save", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
      "plugin:event|unlisten", "plugin:global-shortcut|is_registered",
      "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new",
      "plugin:image|rgba", "plugin:image|size", "plugin:menu|append",
      "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text",
      "plugin:menu|text", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
      "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize",
      "plugin:path|resolve", "plugin:path|resolve_directory", "plugin:process|exit",
      "plugin:process|restart", "plugin:resources|close", "plugin:shell|execute",
      "plugin:store|clear", "plugin:store|delete", "plugin:store|entries", "plugin:store|get",
      "plugin:store|get_store", "plugin:store|has", "plugin:store|keys", "plugin:store|length",
      "plugin:store|load", "plugin:store|reload", "plugin:store|reset", "plugin:store|save",
      "plugin:store|set", "plugin:store|values", "plugin:tray|get_by_id", "plugin:tray|new",
      "plugin:tray|remove_by_id", "plugin:tray|set_icon", "plugin:tray|set_icon_as_template",
      "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
      "plugin:tray|set_visible", "plugin:updater|check", "plugin:updater|download",
      "plugin:updater|download_and_install", "plugin:updater|install",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows",
      "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title"};
  ASSERT_EQ(expected.size(), 120u);
  const kiln::CommandAuthority& a = *shipped().authority;
  std::vector<std::string> keys;
  size_t two = 0;
  for (const auto& [key, grants] : a.allowed) {
    keys.push_back(key);
    SCOPED_TRACE(key);
    const bool doubled = key.starts_with("plugin:menu|") || key.starts_with("plugin:tray|");
    ASSERT_EQ(grants.size(), doubled ? 2u : 1u);
    two += doubled;
    for (const kiln::CommandGrant& g : grants) {
      EXPECT_TRUE(g.context.local);
      ASSERT_EQ(g.windows.size(), 2u);
      EXPECT_EQ(g.windows[0].source(), "main");
      EXPECT_EQ(g.windows[1].source(), "recording-indicator");
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
  EXPECT_EQ(keys, expected);  // the map iterates in ascending byte order
  EXPECT_EQ(two, 33u);
  EXPECT_TRUE(a.allowed.contains(std::string(kiln::kFrameworkVersionCommand)));
}

TEST(Permissions, AuthorityHoldsTheTableAndEmptyCaches) {
  const kiln::CommandAuthority& a = *shipped().authority;
  EXPECT_EQ(a.allowed.size(), 120u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.command_scopes.empty());
  EXPECT_TRUE(a.command_scope_cache.empty());
  EXPECT_TRUE(a.global_scope_cache.empty());
  EXPECT_FALSE(a.own_command_manifest);
  ASSERT_EQ(a.global_scopes.size(), 1u);
  const kiln::ScopeLists& opener = a.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<kiln::Json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                                                   {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(Catalogues, KeysOrderAndForm) {
  const auto& cats = shipped().authority->catalogues;
  std::vector<std::string> keys;
  for (const auto& [k, _] : cats) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "clipboard-manager", "core", "core:app", "core:event", "core:image",
                      "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                      "core:window", "deep-link", "dialog", "global-shortcut", "opener",
                      "process", "shell", "store", "updater"}));
  size_t total = 0;
  for (const auto& [key, cat] : cats) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(cat.default_set);
    EXPECT_EQ(cat.default_set->identifier, "default");
    EXPECT_EQ(cat.default_set->description, "");
    EXPECT_FALSE(cat.global_scope_schema);
    EXPECT_TRUE(cat.sets.empty());
    total += cat.permissions.size();
    bool seen_deny = false;
    for (const auto& [id, perm] : cat.permissions) {
      EXPECT_EQ(id, perm.identifier);
      EXPECT_FALSE(perm.description);
      if (id == "allow-default-urls") continue;
      // All allow- identifiers sort before the deny- ones.
      if (id.starts_with("deny-")) {
        seen_deny = true;
      } else {
        EXPECT_FALSE(seen_deny) << id;
      }
      const bool allow = id.starts_with("allow-");
      const auto& commands = allow ? perm.commands_allow : perm.commands_deny;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE((allow ? perm.commands_deny : perm.commands_allow).empty());
      std::string name = commands[0];
      for (char& ch : name)
        if (ch == '_') ch = '-';
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + name);
      EXPECT_TRUE(cat.permissions.contains((allow ? "deny-" : "allow-") + name));
      EXPECT_FALSE(perm.scope_allow || perm.scope_deny);
    }
  }
  EXPECT_EQ(total, 415u);
  EXPECT_EQ(cats.at("clipboard-manager").permissions.size(), 12u);
  EXPECT_TRUE(cats.at("clipboard-manager").default_set->permissions.empty());
  EXPECT_TRUE(cats.at("core").permissions.empty());
  EXPECT_EQ(cats.at("core").default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default",
                                      "core:window:default", "core:webview:default",
                                      "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default",
                                      "core:tray:default"}));
  EXPECT_EQ(cats.at("core:app").permissions.size(), 28u);
  EXPECT_EQ(cats.at("core:app").default_set->permissions,
            (std::vector<std::string>{"allow-version", "allow-name", "allow-kiln-version",
                                      "allow-identifier", "allow-bundle-type",
                                      "allow-register-listener", "allow-remove-listener"}));
  EXPECT_EQ(cats.at("opener").default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  const kiln::Permission& urls = cats.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty() && urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(*urls.scope_allow, shipped().authority->global_scopes.at("opener").allow);
}

TEST(Catalogues, EveryGrantedKeyIsAnAllowPermissionOfItsPlugin) {
  const kiln::CommandAuthority& a = *shipped().authority;
  for (const auto& [key, _] : a.allowed) {
    SCOPED_TRACE(key);
    const std::string plugin = key.substr(7, key.find('|') - 7);
    std::string command = key.substr(key.find('|') + 1);
    for (char& ch : command)
      if (ch == '_') ch = '-';
    const std::string cat = a.catalogues.contains(plugin) ? plugin : "core:" + plugin;
    ASSERT_TRUE(a.catalogues.contains(cat));
    EXPECT_TRUE(a.catalogues.at(cat).permissions.contains("allow-" + command));
  }
  EXPECT_TRUE(a.catalogues.at("deep-link").permissions.size() > 0);
  for (const auto& [key, _] : a.allowed) EXPECT_FALSE(key.starts_with("plugin:deep-link|"));
}

TEST(AppContext, TwoBuildsGiveEqualRecords) {
  auto a = talvik::build_app_context();
  auto b = talvik::build_app_context();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->config, b->config);
  EXPECT_EQ(a->package, b->package);
  EXPECT_EQ(*a->authority, *b->authority);
  EXPECT_NE(a->authority.get(), b->authority.get());
  EXPECT_EQ(a->default_window_icon->rgba.data(), b->default_window_icon->rgba.data());
  EXPECT_EQ(a->assets->assets.hash_key, b->assets->assets.hash_key);
  EXPECT_EQ(a->assets->assets.entries.data(), b->assets->assets.entries.data());
}

TEST(AppContext, EachFailingConstantNamesItsFailure) {
  struct Case { const char* what; void (*change)(talvik::ContextConstants&); const char* needle; };
  const Case cases[] = {
      {"window pattern", [](talvik::ContextConstants& c) { c.window_patterns = {"main", "ind["}; },
       "window pattern \"ind[\""},
      {"version without patch", [](talvik::ContextConstants& c) { c.version_text = "1.1"; },
       "invalid package version \"1.1\""},
      {"version with a letter", [](talvik::ContextConstants& c) { c.version_text = "v1.1.4"; },
       "invalid package version \"v1.1.4\""},
      {"dev server", [](talvik::ContextConstants& c) { c.dev_server_url = "localhost:1420"; },
       "invalid development server address"},
      {"dev server port", [](talvik::ContextConstants& c) { c.dev_server_url = "http://localhost:99999"; },
       "invalid port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto constants = talvik::shipped_constants();
    c.change(constants);
    auto built = talvik::build_app_context_from(constants);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find(c.needle), std::string::npos) << built.error();
  }
  EXPECT_TRUE(talvik::build_app_context_from(talvik::shipped_constants()));
}

}  // namespace
