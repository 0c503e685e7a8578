/*
 * Tests reporting of recorded time to the cloud endpoint. Each test starts the app, sets an auth
 * token and points SUPABASE_URL at a local TestHttpServer. sync_stats returns a status the tests
 * check directly. sync_stats_task prints one line to standard error on failure. windows.h is used
 * only to set a wide-character environment value.
 */
#ifdef _WIN32
#include <windows.h>
#endif

#include "core_fixture.h"
#include "stats/sync_stats.h"
#include "test_env.h"
#include "test_http_server.h"

namespace talvik::testing {
namespace {

using kiln::Json;
using namespace std::chrono_literals;

// This path is appended to the base address taken from SUPABASE_URL.
constexpr const char* kPath = "/functions/v1/record-session";

class SyncStatsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    start();
    state_->auth_token->set("token-123");
    // The base address is read from the environment on each request, so setting it after start
    // still takes effect.
    talvik::testing::set_env("SUPABASE_URL", ("http://127.0.0.1:" + std::to_string(server_.port())).c_str());
  }
  void TearDown() override {
    // Unset so that later tests see the built-in base address.
    talvik::testing::unset_env("SUPABASE_URL");
    CoreTest::TearDown();
  }
  TestHttpServer server_;
};

TEST_F(SyncStatsTest, ReportsWholeSecondsWithTheToken) {
  server_.route("POST", kPath, text_response(200, "{}"));
  // Milliseconds are cut down to whole seconds: 999 gives 0, 61500 gives 61 and 3600000 gives
  // 3600. The three requests arrive in call order.
  for (uint64_t ms : {999ull, 61500ull, 3600000ull}) {
    ASSERT_TRUE(sync_stats(handle(), ms).has_value());
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kPath);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-123");
  EXPECT_FALSE(requests[0].header("x-app-version").has_value());
  EXPECT_EQ(requests[0].body, R"({"duration_seconds":0})");
  EXPECT_EQ(requests[1].body, R"({"duration_seconds":61})");
  EXPECT_EQ(requests[2].body, R"({"duration_seconds":3600})");
}

TEST_F(SyncStatsTest, HugeDurationsStayPositive) {
  server_.route("POST", kPath, text_response(200, ""));
  // 2^62 milliseconds is about 4.6e15 seconds, more than a 32-bit signed value holds. The count is
  // capped at 2147483647.
  ASSERT_TRUE(sync_stats(handle(), 1ull << 62).has_value());
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].body, R"({"duration_seconds":2147483647})");
}

// Any 2xx status counts as success, including 204 with an empty body. Other statuses become an
// error that carries the response body verbatim after a fixed prefix.
TEST_F(SyncStatsTest, StatusDecidesTheOutcome) {
  server_.route("POST", kPath, text_response(204, ""));
  EXPECT_TRUE(sync_stats(handle(), 1000).has_value());
  server_.route("POST", kPath, text_response(401, "Invalid JWT"));
  EXPECT_EQ(error_text(sync_stats(handle(), 1000)), "Supabase RPC error: Invalid JWT");
  server_.route("POST", kPath, json_response(500, R"({"error":"db down"})"));
  EXPECT_EQ(error_text(sync_stats(handle(), 1000)), R"(Supabase RPC error: {"error":"db down"})");
}

TEST_F(SyncStatsTest, NoTokenSendsNothing) {
  server_.route("POST", kPath, text_response(200, ""));
  state_->auth_token->set(std::nullopt);
  ::testing::internal::CaptureStderr();
  // Without a token, the task sends nothing and prints nothing.
  sync_stats_task(handle(), 5000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_.request_count(), 0u);
  // An empty token is still a token.
  state_->auth_token->set("");
  ASSERT_TRUE(sync_stats(handle(), 5000).has_value());
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization").value_or("").rfind("Bearer", 0), 0u);
}

TEST_F(SyncStatsTest, TrailingSlashIsKept) {
  // The base address ends in "/" and the path starts with one. The server expects the doubled
  // slash, which shows that no slash is removed.
  server_.route("POST", std::string("/") + kPath, text_response(200, ""));
  talvik::testing::set_env("SUPABASE_URL", server_.url("/").c_str());
  ASSERT_TRUE(sync_stats(handle(), 1000).has_value());
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, std::string("/") + kPath);
}

TEST_F(SyncStatsTest, BaseAddressComesFromTheEnvironmentOnEveryRequest) {
  // An empty value is kept as empty. Only a value that is not text, or an unset variable, gives
  // the built-in address.
  talvik::testing::set_env("SUPABASE_URL", "");
  EXPECT_EQ(cloud_base_url(), "");
  talvik::testing::set_env("SUPABASE_URL", "https://example.org");
  EXPECT_EQ(cloud_base_url(), "https://example.org");
  // A value that is not text: bytes that are not UTF-8 where the system
  // keeps bytes, a lone surrogate where it keeps UTF-16.
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(L"SUPABASE_URL", L"https://bad-\xD800"));
#else
  talvik::testing::set_env("SUPABASE_URL", "https://bad-\xFF");
#endif
  EXPECT_EQ(cloud_base_url(), TALVIK_CLOUD_BASE_URL);
  talvik::testing::unset_env("SUPABASE_URL");
  EXPECT_EQ(cloud_base_url(), TALVIK_CLOUD_BASE_URL);
  EXPECT_TRUE(std::string_view(TALVIK_CLOUD_BASE_URL).starts_with("https://"));
}

TEST_F(SyncStatsTest, FailuresPrintOneLine) {
  server_.route("POST", kPath, text_response(500, "boom"));
  ::testing::internal::CaptureStderr();
  sync_stats_task(handle(), 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to sync stats to Supabase: Supabase RPC error: boom\n");

  // An empty base address leaves only the path, which the client refuses.
  talvik::testing::set_env("SUPABASE_URL", "");
  ::testing::internal::CaptureStderr();
  sync_stats_task(handle(), 1000);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("Failed to sync stats to Supabase: ", 0), 0u) << line;
  EXPECT_GT(line.size(), std::string("Failed to sync stats to Supabase: \n").size());
  // Still one request, the one from the first part of this test.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(SyncStatsTest, UnreachableBackendGivesTheClientsError) {
  talvik::testing::set_env("SUPABASE_URL", ("http://127.0.0.1:" + std::to_string(unused_local_port())).c_str());
  auto status = sync_stats(handle(), 1000);
  ASSERT_FALSE(status.has_value());
  // A connection failure passes on the client's own error. The "Supabase RPC error" prefix appears
  // only when a status was received.
  EXPECT_EQ(status.error().find("Supabase RPC error"), std::string::npos);
}

TEST_F(SyncStatsTest, SaveTranscriptionStartsTheReport) {
  server_.route("POST", kPath, text_response(200, ""));
  // save_transcription starts the report asynchronously, so the test waits for the request. 2500
  // ms gives 2 seconds.
  ASSERT_TRUE(invoke("save_transcription", {{"text", "Hallo"}, {"durationMs", 2500}}).has_value());
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(server_.requests()[0].body, R"({"duration_seconds":2})");
}

}  // namespace
}  // namespace talvik::testing
