#include "config/app_context.h"

namespace talvik {
namespace {

struct Grants {
  std::map<std::string, int> commands;  // key -> how many grants name it
  std::map<std::string, kiln::ScopeLists> global_scopes;
};

std::string plugin_of(std::string_view catalogue_key) {
  std::string_view name = catalogue_key;
  if (name.starts_with("core:")) name.remove_prefix(5);
  return std::string(name);
}

kiln::Status resolve(const std::map<std::string, kiln::PermissionCatalogue>& catalogues,
                     std::string_view reference, Grants& out, int depth) {
  if (depth > 8) return kiln::fail("permission sets nest too deeply at " + std::string(reference));
  const size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) return kiln::fail("unknown permission " + std::string(reference));
  const std::string key(reference.substr(0, colon));
  const std::string id(reference.substr(colon + 1));
  const auto cat = catalogues.find(key);
  if (cat == catalogues.end()) return kiln::fail("unknown permission " + std::string(reference));

  const kiln::PermissionSet* set = nullptr;
  if (id == "default" && cat->second.default_set) set = &*cat->second.default_set;
  else if (auto s = cat->second.sets.find(id); s != cat->second.sets.end()) set = &s->second;
  if (set != nullptr) {
    for (const std::string& member : set->permissions) {
      const std::string ref = member.find(':') == std::string::npos ? key + ":" + member : member;
      if (auto r = resolve(catalogues, ref, out, depth + 1); !r) return r;
    }
    return kiln::ok();
  }
  const auto perm = cat->second.permissions.find(id);
  if (perm == cat->second.permissions.end())
    return kiln::fail("unknown permission " + std::string(reference));
  const std::string plugin = plugin_of(key);
  for (const std::string& command : perm->second.commands_allow)
    ++out.commands["plugin:" + plugin + "|" + command];
  if (perm->second.scope_allow || perm->second.scope_deny) {
    kiln::ScopeLists& scope = out.global_scopes[plugin];
    if (perm->second.scope_allow)
      scope.allow.insert(scope.allow.end(), perm->second.scope_allow->begin(),
                         perm->second.scope_allow->end());
    if (perm->second.scope_deny)
      scope.deny.insert(scope.deny.end(), perm->second.scope_deny->begin(),
                        perm->second.scope_deny->end());
  }
  return kiln::ok();
}

kiln::Result<kiln::CommandGrant> local_grant(const ContextConstants& constants,
                                             const std::string& key) {
  kiln::CommandGrant grant;
  grant.context.local = true;
  for (const std::string& text : constants.window_patterns) {
    auto pattern = kiln::GlobPattern::compile(text);
    if (!pattern)
      return kiln::fail("window pattern \"" + text + "\" of " + key + " does not compile: " +
                        pattern.error());
    grant.windows.push_back(std::move(*pattern));
  }
  return grant;
}

}  // namespace

std::vector<std::string> granted_permissions() {
  return {
      "core:default",
      // The menu and tray defaults are named once more on their own.
      "core:menu:default",
      "core:tray:default",
      "clipboard-manager:allow-write-text",
      "dialog:default",
      "global-shortcut:allow-is-registered",
      "global-shortcut:allow-register",
      "global-shortcut:allow-unregister",
      "opener:default",
      "process:default",
      "shell:allow-execute",
      "store:default",
      "updater:default",
  };
}

kiln::Result<kiln::PermissionTable> build_permission_table(
    const ContextConstants& constants,
    const std::map<std::string, kiln::PermissionCatalogue>& catalogues) {
  Grants grants;
  for (const std::string& reference : granted_permissions())
    if (auto r = resolve(catalogues, reference, grants, 0); !r) return kiln::fail(r.error());

  kiln::PermissionTable table;
  for (const auto& [key, count] : grants.commands) {  // ascending byte order
    std::vector<kiln::CommandGrant> list;
    for (int i = 0; i < count; ++i) {
      auto grant = local_grant(constants, key);
      if (!grant) return kiln::fail(grant.error());
      list.push_back(std::move(*grant));
    }
    table.allowed.emplace(key, std::move(list));
  }
  for (auto& [plugin, scope] : grants.global_scopes) table.global_scopes.emplace(plugin, scope);
  table.own_command_manifest = false;
  return table;
}

}  // namespace talvik
