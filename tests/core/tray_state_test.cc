/*
 * Checks that tray status titles and the tray reset reach the main tray of a started core app. It
 * also checks that tray calls on an app built without a setup step create no tray. The AppState
 * tests need no running app: they check a fresh record's empty values and how its shared cells
 * behave. One test throws inside a cell's lock and another drops the record while cell handles are
 * still held.
 */
#include <stdexcept>

#include "core_fixture.h"
#include "audio/capture.h"
#include "lib/tray_status.h"

namespace talvik::testing {
namespace {

TEST_F(CoreTest, TrayTitlesAndResetReachTheMainTray) {
  start();
  // From a task's thread as well as the test thread.
  std::thread([&] { set_tray_status(handle(), kTrayLogin); }).join();
  // join() returns only after the worker's call has finished, so the title read here already
  // reflects it. The leading space is part of every expected title.
  EXPECT_EQ(backend().tray("main")->title, " LOGIN");
  set_tray_status(handle(), kTrayRecording);
  EXPECT_EQ(backend().tray("main")->title, " REC");
  set_tray_status(handle(), kTrayWorking);
  EXPECT_EQ(backend().tray("main")->title, " WORKING ...");

  // After a reset the title is empty and the icon equals a fresh decode of tray_icon_png(),
  // compared as images. main_tray still finds the tray afterwards.
  reset_tray(handle());
  auto tray = backend().tray("main");
  EXPECT_EQ(tray->title, "");
  ASSERT_TRUE(tray->icon.has_value());
  EXPECT_EQ(*tray->icon, kiln::image_from_png(tray_icon_png()).value());
  EXPECT_TRUE(main_tray(handle()).has_value());
}

TEST_F(CoreTest, TrayChangesBeforeSetupAreSkipped) {
  kiln::AppBuilder builder;  // no setup: no tray icon
  // The app runs on the fixture's backend_ with the core context but an empty builder, so nothing
  // creates a tray.
  auto app = kiln::testing::TestApp::start(std::move(builder), core_context(), backend_);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_FALSE(main_tray((*app)->handle()).has_value());
  // Both calls must return quietly with no tray to act on, and neither may create one: the
  // backend's tray list stays empty.
  set_tray_status((*app)->handle(), kTrayLogin);
  reset_tray((*app)->handle());
  EXPECT_TRUE(backend().trays().empty());
}

TEST(AppState, StartsSignedOutAndIdle) {
  AppState state;
  EXPECT_TRUE(state.samples->get().empty());
  EXPECT_EQ(state.sample_rate->get(), 0u);
  EXPECT_FALSE(state.auth_token->get().has_value());
  // The stream lives inside the cell and is only reachable through with(); the lambda reports
  // whether no stream is open yet.
  EXPECT_EQ(state.input_stream->with([](auto& stream) { return stream == nullptr; }), true);
  EXPECT_EQ(state.audio_level->load(), 0u);
  EXPECT_FALSE(state.translation_mode.get());
  EXPECT_FALSE(state.is_recording.load());
}

// Appends one mono sample. A fresh SampleList::Block is passed as append_mono's spare argument on
// every call.
void push(SampleList& samples, float value) {
  SampleList::Block spare;
  append_mono(samples, std::span<const float>(&value, 1), 1, spare);
}

TEST(AppState, CellStaysUsableAfterAnErrorUnderItsLock) {
  AppState state;
  state.samples->set(SampleList(std::vector<float>{1.0f, 2.0f}));
  // with() runs the lambda under the cell's lock. The sample pushed before the throw is not
  // undone, and the exception passes out of with() to EXPECT_THROW.
  EXPECT_THROW(state.samples->with([](SampleList& samples) -> int {
    push(samples, 3.0f);
    throw std::runtime_error("capture failed");
  }),
               std::runtime_error);
  // The lock was released and the last value stays.
  std::thread([&] { state.samples->with([](SampleList& samples) { push(samples, 4.0f); }); }).join();
  // The order 1, 2, 3, 4 shows that the write made before the throw was kept. It also shows the
  // second thread could take the lock afterwards; a lock left held would hang its join.
  EXPECT_EQ(state.samples->get().to_vector(), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

TEST(AppState, CellHandlesAreSharedApartFromTheRecord) {
  auto state = std::make_shared<AppState>();
  auto samples = state->samples;
  auto level = state->audio_level;
  // samples and audio_level are shared handles. Copied before the record is destroyed, they keep
  // their cells usable, so the push and store below still work on their own.
  state.reset();
  samples->with([](SampleList& s) { push(s, 0.5f); });
  level->store(42);
  EXPECT_EQ(samples->get().size(), 1u);
  EXPECT_EQ(level->load(), 42u);
}

}  // namespace
}  // namespace talvik::testing
