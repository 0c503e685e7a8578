#include "kiln/context.h"

namespace kiln {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool grant_matches(const CommandGrant& g, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  if (g.context.local != origin.local) return false;
  if (!g.context.local && !(g.context.remote_url && g.context.remote_url->matches(origin.url)))
    return false;
  for (const GlobPattern& p : g.webviews)
    if (p.matches(webview_label)) return true;
  for (const GlobPattern& p : g.windows)
    if (p.matches(window_label)) return true;
  return false;
}

std::vector<CommandGrant> matching_grants(
    const std::map<std::string, std::vector<CommandGrant>>& table, std::string_view name,
    std::string_view window_label, std::string_view webview_label, const CallOrigin& origin) {
  std::vector<CommandGrant> kept;
  const auto it = table.find(std::string(name));
  if (it == table.end()) return kept;
  for (const CommandGrant& g : it->second)
    if (grant_matches(g, window_label, webview_label, origin)) kept.push_back(g);
  return kept;
}

std::string refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// An entry names a program with "app": true for any program, a text for one.
bool program_rule_accepts(const Json& entry, const std::optional<std::string>& with) {
  const auto it = entry.find("app");
  if (it == entry.end() || it->is_null() || (it->is_boolean() && !it->get<bool>()))
    return !with.has_value();
  if (!with) return true;
  if (it->is_boolean()) return true;
  return it->is_string() && it->get<std::string>() == *with;
}

bool scope_entry_matches(const Json& entry, std::string_view url,
                         const std::optional<std::string>& with) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return false;
  auto pattern = GlobPattern::compile(it->get<std::string>());
  return pattern && pattern->matches(url) && program_rule_accepts(entry, with);
}

}  // namespace

Result<std::vector<CommandGrant>> authorize_command(const CommandAuthority& authority,
                                                    std::string_view name,
                                                    std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const CallOrigin& origin) {
  if (name == kFetchChannelDataCommand) return std::vector<CommandGrant>{};
  const bool plugin_command = name.starts_with(kPluginPrefix);
  if (!plugin_command && !authority.own_command_manifest) {
    // The program's own commands need no key, only a page of our own.
    if (!origin.local) return fail(refusal(name));
    return std::vector<CommandGrant>{};
  }
  if (!matching_grants(authority.denied, name, window_label, webview_label, origin).empty())
    return fail(refusal(name));
  auto kept = matching_grants(authority.allowed, name, window_label, webview_label, origin);
  if (kept.empty()) return fail(refusal(name));
  return kept;
}

Status check_open_url(const CommandAuthority& authority, const std::vector<CommandGrant>& access,
                      std::string_view url, const std::optional<std::string>& with) {
  std::vector<const Json*> allow, deny;
  for (const CommandGrant& g : access) {
    if (!g.scope_id) continue;
    const auto it = authority.command_scopes.find(*g.scope_id);
    if (it == authority.command_scopes.end()) continue;
    for (const Json& j : it->second.allow) allow.push_back(&j);
    for (const Json& j : it->second.deny) deny.push_back(&j);
  }
  if (const auto it = authority.global_scopes.find("opener"); it != authority.global_scopes.end()) {
    for (const Json& j : it->second.allow) allow.push_back(&j);
    for (const Json& j : it->second.deny) deny.push_back(&j);
  }
  bool denied = false, allowed = false;
  for (const Json* j : deny) denied = denied || scope_entry_matches(*j, url, with);
  for (const Json* j : allow) allowed = allowed || scope_entry_matches(*j, url, with);
  if (denied || !allowed) {
    std::string text = "Not allowed to open url " + std::string(url);
    if (with) text += " with " + *with;
    return fail(text);
  }
  return ok();
}

}  // namespace kiln
