// Stand-ins for the context and image services while their own files have not
// landed in the tree. Weak, so the real definitions win as soon as they link.
#include <algorithm>

#include "kiln/context.h"
#include "kiln/image.h"

namespace kiln {

namespace {
// Matches the whole text: '*' matches any run of characters, including none, '?' matches any one
// character, and every other character matches only itself. For "a*c" against "abbc", the '*'
// tries the suffixes "bbc", "bc" and "c", and "c" matches. Each '*' backtracks over every split.
bool glob_match(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    for (size_t i = 0; i <= t.size(); ++i)
      if (glob_match(p.substr(1), t.substr(i))) return true;
    return false;
  }
  if (t.empty()) return false;
  return (p[0] == '?' || p[0] == t[0]) && glob_match(p.substr(1), t.substr(1));
}
}  // namespace

// Never fails: the pattern is kept as given and read only by matches.
__attribute__((weak)) Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.source_ = std::string(pattern);
  return g;
}

__attribute__((weak)) bool GlobPattern::matches(std::string_view text) const { return glob_match(source_, text); }

// Prints only major.minor.patch, so {1, 0, 0} gives "1.0.0"; no other field of v is printed.
__attribute__((weak)) std::string format_semver(const SemVer& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// A command that does not start with "plugin:" is allowed with no grants for a local origin when
// own_command_manifest is unset, and refused for a remote one. Every other command is refused if
// any deny grant matches the call. Otherwise it gets the allow grants that match, and it is
// refused when none match.
__attribute__((weak)) Result<std::vector<CommandGrant>> authorize_command(const CommandAuthority& authority,
                                                                          std::string_view name,
                                                                          std::string_view window_label,
                                                                          std::string_view webview_label,
                                                                          const CallOrigin& origin) {
  std::string refused = "Command " + std::string(name) + " not allowed by ACL";
  bool plugin = name.starts_with("plugin:");
  if (!plugin && !authority.own_command_manifest) {
    if (!origin.local) return fail(refused);
    return std::vector<CommandGrant>{};
  }
  // A grant fits when its context agrees with the origin and a webview or window pattern matches
  // the label. A local grant fits only local calls; a remote grant fits only remote calls whose
  // URL matches its pattern.
  auto matches = [&](const CommandGrant& g) {
    bool context = g.context.local ? origin.local
                                   : (!origin.local && g.context.remote_url && g.context.remote_url->matches(origin.url));
    if (!context) return false;
    for (const auto& w : g.webviews)
      if (w.matches(webview_label)) return true;
    for (const auto& w : g.windows)
      if (w.matches(window_label)) return true;
    return false;
  };
  if (auto d = authority.denied.find(std::string(name)); d != authority.denied.end())
    if (std::any_of(d->second.begin(), d->second.end(), matches)) return fail(refused);
  auto a = authority.allowed.find(std::string(name));
  if (a == authority.allowed.end()) return fail(refused);
  std::vector<CommandGrant> kept;
  for (const auto& g : a->second)
    if (matches(g)) kept.push_back(g);
  if (kept.empty()) return fail(refused);
  return kept;
}

// Any request naming a program to open with is refused. Otherwise the URL needs an allow entry in
// the global "opener" scope, and no deny entry may match it first. Entries with no string "url"
// member are skipped, and the grants argument is not read.
__attribute__((weak)) Status check_open_url(const CommandAuthority& authority, const std::vector<CommandGrant>&,
                                            std::string_view url, const std::optional<std::string>& with) {
  std::string refused = "Not allowed to open url " + std::string(url) + (with ? " with " + *with : "");
  if (with) return fail(refused);
  auto it = authority.global_scopes.find("opener");
  if (it == authority.global_scopes.end()) return fail(refused);
  auto entry_matches = [&](const Json& e) {
    return e.is_object() && e.contains("url") && e["url"].is_string() &&
           glob_match(e["url"].get<std::string>(), url);
  };
  for (const auto& e : it->second.deny)
    if (entry_matches(e)) return fail(refused);
  for (const auto& e : it->second.allow)
    if (entry_matches(e)) return ok();
  return fail(refused);
}

__attribute__((weak)) Result<ServedAsset> serve_page_request(const AssetTable&, std::string_view url,
                                                             std::string_view) {
  return fail("no page server in this build: " + std::string(url));
}

// Always fails, so a caller gets an error in place of an image.
__attribute__((weak)) Result<Image> image_from_png(std::span<const uint8_t>) {
  return fail("no PNG decoder in this build");
}

}  // namespace kiln
