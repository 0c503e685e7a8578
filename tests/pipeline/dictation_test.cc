// Whole dictations: shortcut press to typed text, history and duration report.
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "audio/dictation.h"
#include "audio/recording.h"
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
  // Saved after the typing, and before the dictation ends.
  auto file = kiln::Json::parse(read_file(data_dir() / "history.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file["history"].is_array() && file["history"].size() == 1u) << file.dump();
  EXPECT_EQ(file["history"][0]["text"], "Hallo Welt. (poliert)");

  ASSERT_TRUE(wait_until([&] { return requests_to(cloud_, "/functions/v1/record-session").size() == 1; }));
  EXPECT_EQ(requests_to(cloud_, "/functions/v1/record-session")[0].body, R"({"duration_seconds":1})");

  // The recording stays; its transcript file is gone once read. Both are in
  // a folder of the user's own, as other users share the temporary folder.
  // (Windows gives each user a temporary folder of their own.)
  const auto folder = recording_dir();
  EXPECT_TRUE(std::filesystem::exists(folder / "murvel_rec.wav"));
  EXPECT_FALSE(std::filesystem::exists(folder / "murvel_rec.wav.txt"));
#ifdef _WIN32
  EXPECT_EQ(folder, temp_dir());
#else
  EXPECT_EQ(folder.parent_path(), temp_dir());
  EXPECT_FALSE(std::filesystem::exists(temp_dir() / "murvel_rec.wav"));
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::symlink_status(folder).permissions(), perms::owner_all);
  EXPECT_EQ(std::filesystem::status(folder / "murvel_rec.wav").permissions(), perms::owner_read | perms::owner_write);
#endif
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
  // Nothing to type: a machine without a keyboard has nothing to report.
  backend().set_keyboard_error("no keyboard here");
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-success"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_EQ(events("transcription-success")[0], "");
  EXPECT_TRUE(event_names().back() == "transcription-success" || event_names().back() == "audio-level");
  EXPECT_TRUE(events("injection-error").empty());
  EXPECT_TRUE(backend().keyboard_batches().empty());
  EXPECT_EQ(take_stderr().find("Failed to type text"), std::string::npos);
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

// The text is typed, but the page must hear that the history did not keep it.
// A control would be typed as its key: Escape, Backspace, or a null byte,
// which the keyboard refuses, so nothing of the text would arrive.
TEST_F(Dictation, ControlsInTheTranscriptAreNotTyped) {
  start();
  write_file(model_file().string() + ".standin-text", std::string("a\0b\x1b\x08" "c", 6));
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-success"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_EQ(events("transcription-success")[0], "abc (poliert)");
  EXPECT_EQ(typed(), std::vector<std::string>{"abc (poliert)"});
  EXPECT_TRUE(events("injection-error").empty());
}

TEST_F(Dictation, AFailedHistorySaveIsReportedAfterTheTypedText) {
  start();
  // Read first, so the store does not take the folder for an odd file to keep aside.
  ASSERT_TRUE(load_history(app()));
  std::filesystem::create_directories(data_dir() / "history.json" / "in the way");
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-error"));
  ASSERT_TRUE(wait_for_idle_tray());
  auto names = without_levels(event_names());
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "transcription-success");
  EXPECT_EQ(names.back(), "transcription-error");
  const std::string error = events("transcription-error")[0].get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to save history: ")) << error;
  EXPECT_NE(take_stderr().find(error), std::string::npos);
  EXPECT_EQ(typed(), std::vector<std::string>{"Hallo Welt. (poliert)"});
  // Kept in the open history for the next save.
  auto history = load_history(app());
  ASSERT_TRUE(history && history->size() == 1u);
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

// The program's own window in front when the text is ready (the main window
// brought up during the recording): the window that was in front when the
// recording started gets the text, or the typing fails when it is gone.
TEST_F(Dictation, TheTextGoesToTheWindowInFrontAtTheStart) {
  struct Case {
    const char* name;
    bool target_gone;
  } cases[] = {{"still there", false}, {"closed meanwhile", true}};
  constexpr uint64_t kEditor = 100, kMainWindow = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start();
    backend().set_own_windows({kMainWindow});
    backend().set_foreground_window(kEditor);
    press_dictation();
    ASSERT_TRUE(wait_for_samples(expected_samples_));
    backend().set_foreground_window(kMainWindow);
    if (c.target_gone) backend().close_desktop_window(kEditor);
    press_dictation();
    ASSERT_TRUE(wait_for_event("transcription-success"));
    ASSERT_TRUE(wait_for_idle_tray());
    EXPECT_EQ(backend().activations(), std::vector<uint64_t>{kEditor});
    if (!c.target_gone) {
      EXPECT_EQ(typed(), std::vector<std::string>{"Hallo Welt. (poliert)"});
      EXPECT_EQ(backend().foreground_window(), kEditor);
      EXPECT_TRUE(events("injection-error").empty());
    } else {
      EXPECT_TRUE(backend().keyboard_batches().empty());
      ASSERT_TRUE(wait_for_event("injection-error"));
      EXPECT_EQ(events("injection-error")[0], R"(Failed to type text: Simulate("the window to type into is gone"))");
    }
  }
}

// A recording left running ends at its bound and is dictated as if the
// shortcut had been pressed then; the main window says why.
TEST_F(Dictation, ARecordingEndsAtItsBoundAndGoesOnAsIfStopped) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
  } cases[] = {{"16 kHz", 16000, 1}, {"48 kHz, two channels", 48000, 2}};
  struct Restore {
    std::chrono::milliseconds saved = max_recording();
    ~Restore() { set_max_recording(saved); }
  } restore;
  set_max_recording(std::chrono::seconds(1));
  const std::string notice = "Die Aufnahme hat ihre Höchstlänge von 1 Sekunde erreicht und wurde beendet.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto device = tone_device("Mic", c.rate, c.channels, 3.0);
    device.configs = {{c.channels, c.rate, c.rate, kiln::SampleFormat::F32}};
    start({device});
    write_file(model_file().string() + ".standin-text", "n={samples}");
    press_dictation();  // and never again
    ASSERT_TRUE(wait_for_event("transcription-success"));
    ASSERT_TRUE(wait_for_idle_tray());
    EXPECT_FALSE(state().is_recording.load());
    EXPECT_EQ(events("recording-limit-reached"), std::vector<kiln::Json>{notice});
    EXPECT_EQ(events("recording-finished"), std::vector<kiln::Json>{16000});
    EXPECT_EQ(typed(), std::vector<std::string>{"n=16000 (poliert)"});
    auto names = without_levels(event_names());
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
              (std::vector<std::string>{"recording-limit-reached", "indicator-status", "recording-finished",
                                        "transcription-started", "transcription-success"}));
    auto main = backend().window("main");
    EXPECT_TRUE(main && main->visible);
    EXPECT_NE(take_stderr().find("Recording stopped: " + notice), std::string::npos);
  }
  EXPECT_EQ(recording_limit_text(kMaxRecording),
            "Die Aufnahme hat ihre Höchstlänge von 10 Minuten erreicht und wurde beendet.");
}

TEST_F(Dictation, ARecordingThatCannotBeWrittenIsReported) {
  start();
  std::filesystem::remove_all(temp_dir());
  write_file(data_dir() / kRecordingFallbackFolder, "");  // nor can the data folder take it
  dictate(false);
  ASSERT_TRUE(wait_for_event("transcription-error"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_TRUE(events("transcription-error")[0].get<std::string>().starts_with("Failed to save wav: "))
      << events("transcription-error")[0];
  EXPECT_NE(take_stderr().find("Failed to save wav: "), std::string::npos);
  EXPECT_EQ(without_levels(event_names()).back(), "transcription-error");
  EXPECT_FALSE(indicator_visible());
  EXPECT_TRUE(backend().keyboard_batches().empty());
}

#ifndef _WIN32
// Another user can plant something at the private folder's guessable name, or
// change a temporary folder that all may write: the recording then goes to the
// data folder, which is the user's own, and the dictation goes on.
TEST_F(Dictation, ATemporaryFolderOthersCanChangeIsNotUsed) {
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& temp, const std::filesystem::path& at,
                  const std::filesystem::path& elsewhere);
    std::string reason;  // ends the line that names the folder used instead
  };
  const Case cases[] = {
      {"a link at its name",
       [](const std::filesystem::path&, const std::filesystem::path& at, const std::filesystem::path& elsewhere) {
         std::filesystem::create_symlink(elsewhere, at);
       },
       " is not a folder of the user's own: it is a link or a file"},
      {"a temporary folder all may write",
       [](const std::filesystem::path& temp, const std::filesystem::path&, const std::filesystem::path&) {
         std::filesystem::permissions(temp, std::filesystem::perms::all);
       },
       " may be written by other users and has no sticky bit"},
  };
  start();
  const std::string identifier = kiln::app_context(app()).config.identifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_dir());
    std::filesystem::create_directories(temp_dir());
    const auto elsewhere = root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    c.plant(temp_dir(), temp_dir() / (identifier + "-" + std::to_string(::geteuid())), elsewhere);
    clear_events();
    const size_t typed_before = typed().size();
    (void)take_stderr();
    dictate(false);
    ASSERT_TRUE(wait_for_event("transcription-success"));
    ASSERT_TRUE(wait_for_idle_tray());
    ASSERT_EQ(typed().size(), typed_before + 1);
    EXPECT_EQ(typed().back(), "Hallo Welt. (poliert)");
    const auto folder = data_dir() / kRecordingFallbackFolder;
    const std::string err = take_stderr();
    EXPECT_NE(err.find("Recording into " + folder.string() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason + "\n"), std::string::npos) << err;
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::symlink_status(folder).permissions(), perms::owner_all);
    EXPECT_EQ(std::filesystem::status(folder / "murvel_rec.wav").permissions(), perms::owner_read | perms::owner_write);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    std::filesystem::permissions(temp_dir(), perms::owner_all);
  }
}
#endif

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
    write_file(recording_dir() / "murvel_rec.wav.standin-wait", release_.string());
  }
  void use_short_device() {
    backend().set_input_devices({tone_device("Mic", 16000, 1, 0.5)}, 0);
    expected_samples_ = 8000;
  }
  std::filesystem::path release_;
};

// One recogniser at a time, in the order of the recordings: the second
// dictation, shorter and stopped while the first waits, is typed after it.
TEST_F(Overlapping, ASecondDictationWaitsForTheFirstAndKeepsItsOwnFileTextAndMode) {
  const auto log = root() / "recogniser-runs.log";
  write_file(model_file().string() + ".standin-log", log.string());
  dictate(false);  // standard, 1 s, waits in the recogniser
  ASSERT_TRUE(wait_for_event("transcription-started"));
  use_short_device();
  dictate(true);  // translation, 0.5 s
  ASSERT_TRUE(wait_until([&] { return dictations_in_flight(app()) == 2; }));
  EXPECT_TRUE(indicator_visible());
  EXPECT_EQ(tray_title(), " WORKING ...");

  write_file(release_, "");
  ASSERT_TRUE(wait_until([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{"n=16000 (poliert)", "n=8000 (en)"}));
  EXPECT_EQ(read_file(log), "start murvel_rec.wav\nend murvel_rec.wav\nstart murvel_rec-2.wav\nend murvel_rec-2.wav\n");
  // Events reach the page through the loop, maybe after the typing.
  ASSERT_TRUE(wait_for_event("transcription-success", 2));
  EXPECT_EQ(events("transcription-success"), (std::vector<kiln::Json>{"n=16000 (poliert)", "n=8000 (en)"}));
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

namespace talvik::testing {
namespace {

// Level events come one chain at a time, every 50 ms at the most, however
// many dictations wait on a slow recogniser meanwhile.
TEST_F(Dictation, LevelEventsKeepTheirRateWhileEightDictationsWait) {
  start({tone_device("Mic", 16000, 1, 0.2)});
  expected_samples_ = 3200;
  const auto gate = root() / "release-recognisers";
  write_file(model_file().string() + ".standin-wait", gate.string());
  const auto log = root() / "recogniser-runs.log";
  write_file(model_file().string() + ".standin-log", log.string());
  for (size_t i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    dictate(false);
    ASSERT_TRUE(wait_until([&] { return dictations_in_flight(app()) == i; }));
  }
  // The first recogniser runs; the other seven wait their turn.
  ASSERT_TRUE(wait_for_event("transcription-started"));

  // Counts the level events until `want` more have come and `until` holds;
  // false when that took longer than the wait limit.
  const auto levels = [&] { return events("audio-level").size(); };
  const auto measure = [&](size_t want, const std::function<bool()>& until, size_t& got,
                           std::chrono::steady_clock::duration& took) {
    const size_t before = levels();
    const auto begin = std::chrono::steady_clock::now();
    const bool reached = wait_until([&] { return levels() >= before + want && until(); });
    took = std::chrono::steady_clock::now() - begin;
    got = levels() - before;
    return reached;
  };
  // At most one event per 50 ms, give or take the ones already on their way.
  const auto within_rate = [](size_t got, std::chrono::steady_clock::duration took) {
    return got <= static_cast<size_t>(took / std::chrono::milliseconds(50)) + 3;
  };

  press_dictation();  // the ninth recording
  size_t got = 0;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(measure(20, [] { return true; }, got, took)) << "only " << got << " level events";
  EXPECT_TRUE(within_rate(got, took)) << got << " events in " << took / std::chrono::milliseconds(1) << " ms";

  // The eight finish while the ninth still records: no burst of late events.
  write_file(gate, "");
  ASSERT_TRUE(measure(5, [&] { return typed().size() == 8; }, got, took));
  EXPECT_TRUE(within_rate(got, took)) << got << " events in " << took / std::chrono::milliseconds(1) << " ms";
  ASSERT_TRUE(measure(10, [] { return true; }, got, took));
  EXPECT_TRUE(within_rate(got, took)) << got << " events in " << took / std::chrono::milliseconds(1) << " ms";

  ASSERT_TRUE(wait_until([&] { return dictations_in_flight(app()) == 0; }));  // the ninth takes the first file again
  press_dictation();
  ASSERT_TRUE(wait_until([&] { return typed().size() == 9; }));
  ASSERT_TRUE(wait_for_idle_tray());
  // Never two at once, and in the order of the recordings.
  std::string runs;
  for (const char* name : {"murvel_rec.wav", "murvel_rec-2.wav", "murvel_rec-3.wav", "murvel_rec-4.wav",
                           "murvel_rec-5.wav", "murvel_rec-6.wav", "murvel_rec-7.wav", "murvel_rec-8.wav",
                           "murvel_rec.wav"}) {
    runs += std::string("start ") + name + "\nend " + name + "\n";
  }
  EXPECT_EQ(read_file(log), runs);
}

TEST_F(Dictation, QuitDuringARecordingStopsTheCapture) {
  start();
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  ASSERT_TRUE(wait_for_event("audio-level", 2));
  ASSERT_EQ(backend().live_streams(), 1u);
  ASSERT_TRUE(backend().click_tray_item("main", "quit"));
  EXPECT_TRUE(wait_until([&] { return backend().exit_code().has_value(); }));
  EXPECT_EQ(backend().exit_code(), 0);
  EXPECT_TRUE(wait_until([&] { return backend().live_streams() == 0; }));
  EXPECT_FALSE(state().is_recording.load());
}

}  // namespace
}  // namespace talvik::testing
