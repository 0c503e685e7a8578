#include "core_fixture.h"
#include "lib/tray_status.h"

namespace talvik::testing {
namespace {

// Signed out, a press reaches the pipeline, which asks for a sign-in.
TEST_F(CoreTest, ShortcutPressReachesTheRecordingToggle) {
  start();
  ASSERT_TRUE(backend().request_close("main").value());
  ASSERT_EQ(error_text(backend().press(alt(kiln::KeyCode::KeyQ))), "");
  EXPECT_TRUE(eventually([&] { return backend().tray("main")->title == std::string(kTrayLogin); }));
  EXPECT_TRUE(backend().window("main")->visible);
  EXPECT_FALSE(state_->is_recording.load());
}

}  // namespace
}  // namespace talvik::testing
