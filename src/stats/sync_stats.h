// The duration report to the cloud backend.
#pragma once

#include <cstdint>
#include <string>

#include "kiln/app.h"

namespace talvik {

// SUPABASE_URL when set (any value), else the built-in address; read per request.
std::string cloud_base_url();
// duration_ms in whole seconds, held at INT32_MAX rather than wrapping negative.
int32_t report_duration_seconds(uint64_t duration_ms);
kiln::Status sync_stats(const kiln::AppHandle& app, uint64_t duration_ms);
// Runs sync_stats and prints its failure; call it inside a spawned task.
void sync_stats_task(const kiln::AppHandle& app, uint64_t duration_ms);

}  // namespace talvik
