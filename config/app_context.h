// The program's build-time configuration: identity, windows, bundle and
// updater settings, embedded pages and the permission set of the two windows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/context.h"
#include "kiln/json.h"
#include "kiln/result.h"

namespace talvik {

inline constexpr std::string_view kProductName = "talvik";
inline constexpr std::string_view kVersionText = "1.1.4";
inline constexpr std::string_view kIdentifier = "com.brekholt.talvik-app";
inline constexpr std::string_view kDescription = "Talvik App";
inline constexpr std::string_view kAuthors = "The talvik developers";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kIndicatorWindowLabel = "recording-indicator";
inline constexpr std::string_view kIndicatorPagePath = "/recording-indicator";
// The indicator's placement assumes exactly this size.
inline constexpr double kIndicatorWidth = 120;
inline constexpr double kIndicatorHeight = 56;
inline constexpr std::string_view kExternalBin = "bin/whisper-cli";
inline constexpr std::string_view kSidecarName = "whisper-cli";
inline constexpr std::string_view kUpdateManifestPath =
    "/storage/v1/object/public/releases/latest.json";

// "1.1.4", parsed as a semantic version and formatted back.
std::string package_version();

// The updater plugin's settings, written into AppConfig::plugins["updater"].
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  kiln::Json to_json() const;  // {"endpoints": [...], "pubkey": "..."}
  bool operator==(const UpdaterSettings&) const = default;
};

// The constants a context is built from; the shipped ones come from the build
// settings. Tests change them to reach the failure paths.
struct ContextConstants {
  std::string version_text;
  std::optional<std::string> dev_server_url;
  std::vector<std::string> window_patterns;  // the windows every grant names
  std::string storage_host;
  std::string update_pubkey;
};
ContextConstants shipped_constants();

UpdaterSettings updater_settings(const ContextConstants& constants);
// `main`, then `recording-indicator`.
std::vector<kiln::WindowDefinition> window_definitions();
kiln::Result<kiln::AppConfig> build_app_config(const ContextConstants& constants);
kiln::Result<kiln::PackageDetails> build_package_details(const ContextConstants& constants);

// The permissions the two windows' pages are granted, as catalogue references.
std::vector<std::string> granted_permissions();
kiln::Result<kiln::PermissionTable> build_permission_table(
    const ContextConstants& constants,
    const std::map<std::string, kiln::PermissionCatalogue>& catalogues);

// The embedded web user interface (generated from the front-end build).
const kiln::AssetTable& embedded_assets();
// The 32 x 32 window icon, straight RGBA in read-only data.
kiln::ImageView default_window_icon();

// Builds the whole context; an error names what failed.
kiln::Result<kiln::AppContext> build_app_context_from(const ContextConstants& constants);
kiln::Result<kiln::AppContext> build_app_context();
// The single line start-up writes to standard error before it exits with 101.
std::string context_failure_line(std::string_view error);

}  // namespace talvik
