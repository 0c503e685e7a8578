// Events to pages: listeners in both windows, emits from any thread, unlisten.
#include <gtest/gtest.h>

#include <thread>

#include "kiln_test_util.h"

namespace {

using kiln::Json;
using kiln::testing::TestApp;

class EventsTest : public ::testing::Test {
 protected:
  // Each test starts an app with no own commands; its only keys are the four event commands.
  void SetUp() override {
    auto started = TestApp::start(kiln::AppBuilder(),
                                  kiln::testing::test_context({"plugin:event|listen", "plugin:event|unlisten",
                                                               "plugin:event|emit", "plugin:event|emit_to"}),
                                  kiln_test::backend_in(dir_));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }
  // handler is the page callback id that later deliveries carry. The returned event id is 0 when
  // listening failed, which EXPECT_TRUE records without stopping the test.
  uint64_t listen(const std::string& window, const std::string& event, uint64_t handler) {
    auto id = app_->invoke(window, "plugin:event|listen",
                           {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? id->get<uint64_t>() : 0;
  }
  kiln::testing::TestBackend& backend() { return app_->backend(); }

  kiln_test::ScratchDir dir_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(EventsTest, EmitReachesSubscribersInBothWindowsUntilUnlisten) {
  uint64_t main_id = listen("main", "audio-level", 11);
  uint64_t settings_id = listen("settings", "audio-level", 22);
  listen("main", "other-event", 33);
  // Listeners in different windows get distinct event ids.
  EXPECT_NE(main_id, settings_id);

  // From a thread other than the loop, as the pipeline's tasks do.
  std::thread([&] { ASSERT_TRUE(kiln::emit_event(app_->handle(), "audio-level", Json(4200))); }).join();
  // An emit from another thread is delivered later, so the test waits for each window's callback
  // before reading them.
  ASSERT_TRUE(backend().wait_for_callbacks("main", 1));
  ASSERT_TRUE(backend().wait_for_callbacks("settings", 1));
  auto main_calls = backend().callbacks("main");
  ASSERT_EQ(main_calls.size(), 1u);
  EXPECT_EQ(main_calls[0].callback_id, 11u);
  // Each delivery carries the event name, the listener's own event id and the payload.
  EXPECT_EQ(main_calls[0].payload, (Json{{"event", "audio-level"}, {"id", main_id}, {"payload", 4200}}));
  EXPECT_EQ(backend().callbacks("settings")[0].callback_id, 22u);

  ASSERT_TRUE(app_->invoke("main", "plugin:event|unlisten", {{"event", "audio-level"}, {"eventId", main_id}}));
  ASSERT_TRUE(kiln::emit_event(app_->handle(), "audio-level", Json(7)));
  // settings should get the second emit and main, which unlistened, should not; main is checked
  // below once the loop has run everything posted.
  ASSERT_TRUE(backend().wait_for_callbacks("settings", 2));
  // Everything posted before this answer has run: the loop keeps order.
  ASSERT_TRUE(app_->invoke("main", "plugin:event|listen", {{"event", "x"}, {"handler", 1}}));
  EXPECT_EQ(backend().events("main", "audio-level"), std::vector<Json>{Json(4200)});
  EXPECT_EQ(backend().events("settings", "audio-level"), (std::vector<Json>{Json(4200), Json(7)}));
}

// emit reaches every window listening, while emit_to with a WebviewWindow target reaches only the
// window with that label. So settings ends with both payloads and main with one.
TEST_F(EventsTest, PageEmitsReachEveryWindowOrTheTarget) {
  listen("main", "ping", 1);
  listen("settings", "ping", 2);
  ASSERT_TRUE(app_->invoke("main", "plugin:event|emit", {{"event", "ping"}, {"payload", "all"}}));
  ASSERT_TRUE(app_->invoke("main", "plugin:event|emit_to",
                           {{"target", {{"kind", "WebviewWindow"}, {"label", "settings"}}},
                            {"event", "ping"},
                            {"payload", "one"}}));
  EXPECT_EQ(backend().events("main", "ping"), std::vector<Json>{Json("all")});
  EXPECT_EQ(backend().events("settings", "ping"), (std::vector<Json>{Json("all"), Json("one")}));
}

// Names with a space and the empty name are refused by both emit_event and listen; a hyphenated
// name is accepted.
TEST_F(EventsTest, InvalidEventNamesAreRefused) {
  EXPECT_FALSE(kiln::emit_event(app_->handle(), "has space", Json()));
  EXPECT_FALSE(kiln::emit_event(app_->handle(), "", Json()));
  EXPECT_FALSE(app_->invoke("main", "plugin:event|listen", {{"event", "bad name"}, {"handler", 1}}));
  EXPECT_TRUE(kiln::emit_event(app_->handle(), "model-download-progress", Json(12.5)));
}

}  // namespace
