#include "config/app_context.h"

namespace talvik {

namespace detail {
std::span<const std::uint8_t> window_icon_rgba();
extern const std::uint32_t window_icon_rgba_width;
extern const std::uint32_t window_icon_rgba_height;
}  // namespace detail

kiln::ImageView default_window_icon() {
  return {detail::window_icon_rgba_width, detail::window_icon_rgba_height,
          detail::window_icon_rgba()};
}

kiln::Result<kiln::AppContext> build_app_context_from(const ContextConstants& constants) {
  auto config = build_app_config(constants);
  if (!config) return kiln::fail(config.error());
  // A small object of spans; the data stays in read-only storage.
  auto assets = std::make_shared<const kiln::AssetTable>(embedded_assets());
  auto package = build_package_details(constants);
  if (!package) return kiln::fail(package.error());
  auto catalogues = kiln::builtin_permission_catalogues();
  auto table = build_permission_table(constants, catalogues);
  if (!table) return kiln::fail(table.error());

  auto authority = std::make_shared<kiln::CommandAuthority>();
  authority->catalogues = std::move(catalogues);
  authority->allowed = std::move(table->allowed);
  authority->denied = std::move(table->denied);
  authority->command_scopes = std::move(table->command_scopes);
  authority->global_scopes = std::move(table->global_scopes);
  for (const auto& entry : authority->command_scopes)
    authority->command_scope_cache.emplace(entry.first, std::map<std::string, kiln::Json>{});
  authority->own_command_manifest = table->own_command_manifest;

  kiln::AppContext context;
  context.config = std::move(*config);
  context.package = std::move(*package);
  context.default_window_icon = default_window_icon();
  context.authority = std::move(authority);
  context.assets = std::move(assets);
  return context;
}

kiln::Result<kiln::AppContext> build_app_context() {
  return build_app_context_from(shipped_constants());
}

std::string context_failure_line(std::string_view error) {
  return "error while building the application context: " + std::string(error);
}

}  // namespace talvik
