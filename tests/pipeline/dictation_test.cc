// Whole dictations: shortcut press to typed text, history and duration report.
#include <thread>

#include <gtest/gtest.h>

#include "audio/dictation.h"
#include "history/history.h"
#include "pipeline_fixture.h"

namespace talvik::testing {
namespace {

std::vector<std::string> without_levels(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n != "audio-level") out.push_back(n);
  }
  return out;
}

std::vector<RecordedRequest> requests_to(const TestHttpServer& server, const std::string& path) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

class Dictation : public PipelineTest {
 protected:
  // Records the current device's buffers with one shortcut and stops.
  void dictate(bool translate) {
    translate ? press_translation() : press_dictation();
    ASSERT_TRUE(wait_for_samples(expected_samples_));
    translate ? press_translation() : press_dictation();
  }
  size_t expected_samples_ = 16000;
};

TEST_F(Dictation, WholeDictationFromThePressToTheTypedText) {
  start();
  set_setting("vocab", "Talvik, Murvel");
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-success"));
  ASSERT_TRUE(wait_for_idle_tray());

  EXPECT_EQ(without_levels(event_names()),
            (std::vector<std::string>{"recording-mode", "indicator-status", "recording-started", "indicator-status",
                                      "recording-finished", "transcription-started", "transcription-success"}));
  EXPECT_EQ(events("transcription-success")[0], "Hallo Welt. (poliert)");
  EXPECT_EQ(typed(), std::vector<std::string>{"Hallo Welt. (poliert)"});
  EXPECT_FALSE(indicator_visible());

  auto polish = requests_to(cloud_, "/functions/v1/polish-text");
  ASSERT_EQ(polish.size(), 1u);
  EXPECT_EQ(polish[0].body, R"({"text":"Hallo Welt.","context":"Talvik, Murvel"})");
  // Our three headers in this order, among the client's own.
  std::vector<std::string> ours;
  for (const auto& [name, value] : polish[0].headers) {
    if (name == "Content-Type" || name == "Authorization" || name == "x-app-version") ours.push_back(name + ": " + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer test-token",
                                            "x-app-version: 1.1.4"}));

  auto history = load_history(app());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].text, "Hallo Welt. (poliert)");
  EXPECT_EQ((*history)[0].duration_ms, 1000u);

  ASSERT_TRUE(wait_until([&] { return requests_to(cloud_, "/functions/v1/record-session").size() == 1; }));
  EXPECT_EQ(requests_to(cloud_, "/functions/v1/record-session")[0].body, R"({"duration_seconds":1})");

  // The recording stays; its transcript file is gone once read.
  EXPECT_TRUE(std::filesystem::exists(temp_dir() / "murvel_rec.wav"));
  EXPECT_FALSE(std::filesystem::exists(temp_dir() / "murvel_rec.wav.txt"));
  EXPECT_FALSE(backend().clipboard_text().has_value());
}

TEST_F(Dictation, WholeTranslationUsesTheTranslateFunction) {
  start();
  dictate(true);
  ASSERT_TRUE(wait_for_event("transcription-success"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_EQ(events("recording-mode")[0], "translation");
  EXPECT_EQ(events("indicator-status")[1], "translating");
  EXPECT_EQ(typed(), std::vector<std::string>{"Hallo Welt. (en)"});
  auto translate = requests_to(cloud_, "/functions/v1/translate-text");
  ASSERT_EQ(translate.size(), 1u);
  EXPECT_EQ(translate[0].body, R"({"text":"Hallo Welt.","target_lang":"en"})");
  EXPECT_TRUE(requests_to(cloud_, "/functions/v1/polish-text").empty());
  auto history = load_history(app());
  ASSERT_TRUE(history && history->size() == 1);
  EXPECT_EQ((*history)[0].text, "Hallo Welt. (en)");
  ASSERT_TRUE(wait_until([&] { return requests_to(cloud_, "/functions/v1/record-session").size() == 1; }));
}

TEST_F(Dictation, EmptyTranscriptTypesNothingAndSkipsTheCloud) {
  start();
  write_file(model_file().string() + ".standin-text", " \n\t ");
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-success"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_EQ(events("transcription-success")[0], "");
  EXPECT_TRUE(event_names().back() == "transcription-success" || event_names().back() == "audio-level");
  EXPECT_TRUE(events("injection-error").empty());
  for (const auto& t : typed()) EXPECT_EQ(t, "");
  EXPECT_EQ(cloud_.request_count(), 0u);
  auto history = load_history(app());
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
}

TEST_F(Dictation, TypingFailuresFollowTheSuccessEvent) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> accept;
    std::string error;
  } cases[] = {
      {"null byte", std::string("a\0b", 3), std::nullopt,
       R"(Failed to type text: InvalidInput("the text contained a null byte"))"},
      {"blocked", "Hallo", size_t{3},
       R"(Failed to type text: Simulate("not all input events were sent. they may have been blocked by UIPI"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start();
    write_file(model_file().string() + ".standin-text", c.text);
    backend().set_keyboard_accept_limit(c.accept);
    dictate(false);
    ASSERT_TRUE(wait_for_event("injection-error"));
    ASSERT_TRUE(wait_for_idle_tray());
    auto names = without_levels(event_names());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "transcription-success");
    EXPECT_EQ(names.back(), "injection-error");
    EXPECT_EQ(events("injection-error")[0], c.error);
    EXPECT_NE(take_stderr().find(c.error), std::string::npos);
  }
}

TEST_F(Dictation, TwoLinesPressReturnBetweenThem) {
  start();
  write_file(model_file().string() + ".standin-text", "Zeile eins\nZeile zwei");
  // The cloud answers the text unchanged.
  cloud_.route("POST", "/functions/v1/polish-text", json_response(200, R"({"other":1})"));
  dictate(false);
  ASSERT_TRUE(wait_until([&] { return !backend().keyboard_batches().empty(); }));
  const auto batch = backend().keyboard_batches()[0];
  EXPECT_EQ(typed_text(batch), "Zeile eins\nZeile zwei");
  size_t returns = 0;
  for (const auto& e : batch) returns += e.kind == kiln::platform::KeyEvent::Kind::Return && e.down;
  EXPECT_EQ(returns, 1u);
}

TEST_F(Dictation, UnwritableRecordingFileEndsQuietly) {
  start();
  std::filesystem::remove_all(temp_dir());
  dictate(false);
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_NE(take_stderr().find("Failed to save wav: "), std::string::npos);
  EXPECT_EQ(without_levels(event_names()).back(), "recording-finished");
  EXPECT_FALSE(indicator_visible());
  EXPECT_TRUE(backend().keyboard_batches().empty());
}

TEST_F(Dictation, FailedRecognitionReportsTheError) {
  start();
  write_file(model_file().string() + ".standin-mode", "fail");
  write_file(model_file().string() + ".standin-message", "kaputt");
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-error"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_EQ(events("transcription-error")[0], "Whisper failed: kaputt");
  EXPECT_NE(take_stderr().find("Transcription failed: Whisper failed: kaputt"), std::string::npos);
  EXPECT_TRUE(backend().keyboard_batches().empty());
  EXPECT_FALSE(indicator_visible());
}

// The first dictation's recogniser waits for a file the test creates; its
// transcript carries the sample count of the WAV file it was given.
class Overlapping : public Dictation {
 protected:
  void SetUp() override {
    Dictation::SetUp();
    start({tone_device("Mic", 16000, 1, 1.0)});
    write_file(model_file().string() + ".standin-text", "n={samples}");
    release_ = root() / "release-first";
    write_file(temp_dir() / "murvel_rec.wav.standin-wait", release_.string());
  }
  void use_short_device() {
    backend().set_input_devices({tone_device("Mic", 16000, 1, 0.5)}, 0);
    expected_samples_ = 8000;
  }
  std::filesystem::path release_;
};

TEST_F(Overlapping, ASecondDictationStoppedDuringTheFirstKeepsItsOwnFileTextAndMode) {
  dictate(false);  // standard, 1 s, waits in the recogniser
  ASSERT_TRUE(wait_for_event("transcription-started"));
  use_short_device();
  dictate(true);  // translation, 0.5 s, done first
  ASSERT_TRUE(wait_until([&] { return typed().size() == 1; }));
  EXPECT_EQ(typed()[0], "n=8000 (en)");
  EXPECT_TRUE(std::filesystem::exists(temp_dir() / "murvel_rec-2.wav"));
  // The first dictation is still processed: the indicator and tray stay.
  ASSERT_TRUE(wait_until([&] { return dictations_in_flight(app()) == 1; }));
  EXPECT_TRUE(indicator_visible());
  EXPECT_EQ(tray_title(), " WORKING ...");

  write_file(release_, "");
  ASSERT_TRUE(wait_until([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed()[1], "n=16000 (poliert)");
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_FALSE(indicator_visible());
  EXPECT_EQ(requests_to(cloud_, "/functions/v1/translate-text").size(), 1u);
  EXPECT_EQ(requests_to(cloud_, "/functions/v1/polish-text").size(), 1u);
}

TEST_F(Overlapping, AnEndingDictationLeavesARunningRecordingShown) {
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-started"));
  use_short_device();
  press_translation();  // a new recording runs while the first is processed
  ASSERT_TRUE(wait_for_samples(8000));
  write_file(release_, "");
  ASSERT_TRUE(wait_until([&] { return typed().size() == 1 && dictations_in_flight(app()) == 0; }));
  EXPECT_EQ(typed()[0], "n=16000 (poliert)");  // its own mode, though the flag now says translation
  // The end steps run on the loop; a round trip through it lets them finish.
  kiln::run_on_loop(app(), [] {});
  EXPECT_TRUE(indicator_visible());
  EXPECT_EQ(tray_title(), " REC");

  press_translation();
  ASSERT_TRUE(wait_until([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed()[1], "n=8000 (en)");
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_FALSE(indicator_visible());
}

}  // namespace
}  // namespace talvik::testing
