#include "stats/sync_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "kiln/env.h"
#include "kiln/http.h"
#include "kiln/runtime.h"
#include "lib/app_state.h"

#ifndef TALVIK_CLOUD_BASE_URL
#error "TALVIK_CLOUD_BASE_URL comes from talvik_build_settings"
#endif

namespace talvik {

namespace {

// The function itself answers in well under a second; this only keeps a
// stalled connection from holding a worker thread for ever.
constexpr std::chrono::seconds kReportTimeout{30};

}  // namespace

std::string cloud_base_url() {
  // Read on every request so a changed environment takes effect at once.
  if (auto value = kiln::env_var("SUPABASE_URL")) return *value;
  return TALVIK_CLOUD_BASE_URL;
}

int32_t report_duration_seconds(uint64_t duration_ms) {
  const uint64_t seconds = duration_ms / 1000;
  return static_cast<int32_t>(std::min<uint64_t>(seconds, std::numeric_limits<int32_t>::max()));
}

kiln::Status sync_stats(const kiln::AppHandle& app, uint64_t duration_ms) {
  auto state = kiln::get_app_state<AppState>(app);
  if (!state) return kiln::ok();
  const std::optional<std::string> token = state->auth_token->get();
  if (!token) return kiln::ok();

  auto client = kiln::http_client_with_timeout(kReportTimeout);
  if (!client) return kiln::fail(client.error());
  kiln::HttpRequest request = kiln::http_post(cloud_base_url() + "/functions/v1/record-session");
  kiln::http_json_content_type(request);
  kiln::http_header(request, "Authorization", "Bearer " + *token);
  kiln::http_json_body(request, kiln::Json{{"duration_seconds", report_duration_seconds(duration_ms)}});

  auto response = kiln::http_send(*client, std::move(request));
  if (!response) return kiln::fail(response.error());
  const uint16_t status = response->status();
  if (status >= 200 && status <= 299) return kiln::ok();
  return kiln::fail("Supabase RPC error: " + response->text().value_or(std::string()));
}

void sync_stats_task(const kiln::AppHandle& app, uint64_t duration_ms) {
  if (auto status = sync_stats(app, duration_ms); !status)
    kiln::eprint_line("Failed to sync stats to Supabase: " + status.error());
}

}  // namespace talvik
