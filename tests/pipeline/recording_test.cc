// Recording start and stop on the test backend, through the shortcut handler.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "audio/dictation.h"
#include "audio/recording.h"
#include "pipeline_fixture.h"

namespace talvik::testing {
namespace {

using kiln::SampleFormat;
using kiln::testing::ScriptedDevice;

// audio-level events keep arriving while recording, so their number and position vary. Dropping
// them makes the order of the other events comparable.
std::vector<std::string> without_levels(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n != "audio-level") out.push_back(n);
  }
  return out;
}

class Recording : public PipelineTest {};

TEST_F(Recording, StartThenStopSendsTheEventsInOrder) {
  start();
  press_dictation();
  // 16000 samples is all ten buffers of the one-second mono tone.
  ASSERT_TRUE(wait_for_samples(16000));
  EXPECT_EQ(without_levels(event_names()),
            (std::vector<std::string>{"recording-mode", "indicator-status", "recording-started"}));
  EXPECT_EQ(events("recording-mode").at(0), "standard");
  EXPECT_EQ(events("indicator-status").at(0), "recording");
  EXPECT_TRUE(events("recording-started").at(0).is_null());
  EXPECT_EQ(tray_title(), " REC");
  EXPECT_TRUE(indicator_visible());
  EXPECT_EQ(backend().live_streams(), 1u);
  ASSERT_TRUE(wait_for_event("audio-level", 2));  // keeps coming while recording
  // RMS of a 0.1 sine is 0.1/√2 ≈ 0.070711. Times 50000 that is ≈ 3535.5, with a tolerance of 2.
  EXPECT_NEAR(events("audio-level").back().get<double>(), 3535, 2);  // RMS of a 0.1 tone, times 50000

  clear_events();
  press_dictation();
  // The stream is already closed when the stop press returns.
  EXPECT_EQ(backend().live_streams(), 0u);
  auto names = without_levels(event_names());
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "indicator-status");
  EXPECT_EQ(names[1], "recording-finished");
  EXPECT_EQ(events("indicator-status").at(0), "optimizing");
  // The payload equals the 16000 samples captured.
  EXPECT_EQ(events("recording-finished").at(0), 16000);
  EXPECT_TRUE(indicator_visible());  // until the task's end steps
  ASSERT_TRUE(wait_for_idle_tray());
}

// Whoever waits for no dictation in flight once the stop is reported (an
// ending run, a test's tear-down) must not miss the one just handed on.
TEST_F(Recording, AStoppedDictationIsInFlightWhenItsRecordingFinishedIsSent) {
  start();
  std::atomic<int> in_flight_at_finish{-1};
  // The observer runs as each callback is sent, so the in-flight count is read at that moment. The
  // value stays -1 if it never fires.
  backend().set_callback_observer([&](const std::string&, const kiln::Json& payload) {
    if (payload.is_object() && payload.value("event", "") == "recording-finished") {
      in_flight_at_finish = static_cast<int>(dictations_in_flight(app()));
    }
  });
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  press_dictation();
  // Removed before the captured local goes out of scope.
  backend().set_callback_observer(nullptr);
  EXPECT_EQ(in_flight_at_finish.load(), 1);
  ASSERT_TRUE(wait_for_idle_tray());
}

TEST_F(Recording, LevelEventsStopAfterTheStop) {
  start();
  press_dictation();
  ASSERT_TRUE(wait_for_event("audio-level", 3));
  press_dictation();
  const size_t after_stop = events("audio-level").size();
  // Absence can only be seen by waiting: six periods. One pass may have read
  // the flag just before the stop; none may emit after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One extra level event is tolerated, from a pass already under way at the stop.
  EXPECT_LE(events("audio-level").size(), after_stop + 1);
  ASSERT_TRUE(wait_for_idle_tray());
}

TEST_F(Recording, FailedStopsResetEverythingAndReportZero) {
  struct Case {
    const char* name;
    ScriptedDevice device;
  } cases[] = {
      {"silent", tone_device("Mic", 16000, 1, 1.0, 0.0f)},
      {"no buffers", [] {
         auto d = tone_device();
         // No buffers means no samples at all, so the expected count below is 0.
         d.buffers.clear();
         return d;
       }()},
      // Opposite phase: the level moves, the mono recording is silent.
      {"opposite phase", [] {
         auto d = tone_device("Mic", 16000, 2);
         for (auto& b : d.buffers)
           for (size_t i = 1; i < b.size(); i += 2) b[i] = -b[i - 1];
         return d;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture. TearDown stops the previous app and restores stderr, and
    // SetUp makes a new root and log. On the first pass there is no app yet.
    TearDown();
    SetUp();
    const size_t expected = c.device.buffers.empty() ? 0 : 16000;
    start({c.device});
    press_dictation();
    ASSERT_TRUE(wait_for_samples(expected));
    clear_events();
    (void)take_stderr();
    press_dictation();
    EXPECT_EQ(without_levels(event_names()), std::vector<std::string>{"recording-finished"});
    // A failed stop reports 0 samples.
    EXPECT_EQ(events("recording-finished").at(0), 0);
    EXPECT_FALSE(indicator_visible());
    EXPECT_EQ(tray_title(), "");
    EXPECT_NE(take_stderr().find("Failed to stop recording: Silence detected"), std::string::npos);
  }
}

TEST_F(Recording, AFailedStopLeavesTheIndicatorAndTrayToTheDictationStillProcessed) {
  start();
  const auto release = root() / "release-first";
  // The file placed by the recording holds the path of release. The first dictation's recogniser
  // run stays blocked until that path exists, at 513.
  write_file(recording_dir() / "murvel_rec.wav.standin-wait", release.string());
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  press_dictation();
  ASSERT_TRUE(wait_for_event("transcription-started"));  // waits in the recogniser

  // Only the second recording uses this silent device; the first dictation is still waiting.
  backend().set_input_devices({tone_device("Mic", 16000, 1, 1.0, 0.0f)}, 0);
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  clear_events();
  (void)take_stderr();
  press_dictation();  // silent
  EXPECT_NE(take_stderr().find("Failed to stop recording: Silence detected"), std::string::npos);
  // The failed stop sends exactly one recording-finished with 0 and one optimizing status.
  EXPECT_EQ(events("recording-finished"), std::vector<kiln::Json>{0});
  EXPECT_EQ(events("indicator-status"), std::vector<kiln::Json>{"optimizing"});
  EXPECT_TRUE(indicator_visible());
  // Indicator and tray are left as they are because the first dictation is still in flight.
  EXPECT_EQ(tray_title(), " WORKING ...");

  write_file(release, "");
  ASSERT_TRUE(wait_for_event("transcription-success"));
  ASSERT_TRUE(wait_for_idle_tray());
  EXPECT_FALSE(indicator_visible());
}

TEST_F(Recording, SignedOutPressAsksToSignInAndTouchesNoRecording) {
  // Empty or whitespace-only tokens, including Unicode spaces, all count as signed out.
  for (const char* token : {"", "   ", "\u00A0\u3000\t"}) {
    SCOPED_TRACE(token);
    TearDown();
    SetUp();
    start();
    state().auth_token->set(std::string(token));
    press_dictation();
    EXPECT_TRUE(backend().opened_streams().empty());
    EXPECT_EQ(tray_title(), " LOGIN");
    auto main = backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    ASSERT_EQ(events("transcription-error").size(), 1u);
    EXPECT_EQ(events("transcription-error")[0], "Bitte melde dich an, um talvik zu nutzen.");
  }
  // Signed out mid-recording: the recording goes on until a signed-in press.
  state().auth_token->set("token");
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  state().auth_token->set(std::nullopt);
  press_dictation();
  // A press while signed out does not stop a running recording.
  EXPECT_TRUE(state().is_recording.load());
  EXPECT_EQ(backend().live_streams(), 1u);
  state().auth_token->set("token");
  press_dictation();
  EXPECT_FALSE(state().is_recording.load());
}

TEST_F(Recording, DeviceIsChosenByExactNameElseTheDefault) {
  auto unnamed = tone_device("Broken");
  unnamed.name_error = "no name";
  // The middle device's name query fails; default index 0 is Mic A.
  start({tone_device("Mic A"), unnamed, tone_device("Mic C")}, 0);
  struct Case {
    kiln::Json setting;
    const char* opened;
  } cases[] = {
      {"Mic C", "Mic C"}, {"mic c", "Mic A"},   {"Gone", "Mic A"},
      {"default", "Mic A"}, {42, "Mic A"},      {"Broken", "Mic A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    set_setting("input_device", c.setting);
    press_dictation();
    ASSERT_FALSE(backend().opened_streams().empty());
    EXPECT_EQ(backend().opened_streams().back().device, c.opened);
    ASSERT_TRUE(wait_for_samples(16000));
    press_dictation();
    ASSERT_TRUE(wait_for_idle_tray());
  }
}

TEST_F(Recording, ConfigurationIsTheFirstRangeWithSixteenKilohertz) {
  auto device = tone_device("Mic", 16000, 2);
  // The first range holding 16000 Hz is the second, so two channels at 16000 Hz are opened; the
  // exact mono range after it is never reached.
  device.configs = {{2, 44100, 48000, SampleFormat::F32}, {2, 8000, 192000, SampleFormat::F32},
                    {1, 16000, 16000, SampleFormat::F32}};
  start({device});
  press_dictation();
  ASSERT_EQ(backend().opened_streams().size(), 1u);
  EXPECT_EQ(backend().opened_streams()[0].channels, 2);
  EXPECT_EQ(backend().opened_streams()[0].sample_rate, 16000u);
  ASSERT_TRUE(wait_for_samples(16000));  // two channels averaged into one
  press_dictation();
  EXPECT_EQ(events("recording-finished").at(0), 16000);  // no resampling
}

TEST_F(Recording, WithoutAMatchingRangeTheDefaultConfigIsResampled) {
  // 48001 frames at 48 kHz, scripted as ten buffers of 4800 and a last one of a single frame.
  auto device = tone_device("Mic", 48000, 1, 48001.0 / 48000.0);
  device.configs = {{1, 48000, 48000, SampleFormat::F32}};
  start({device});
  press_dictation();
  ASSERT_EQ(backend().opened_streams().size(), 1u);
  EXPECT_EQ(backend().opened_streams()[0].sample_rate, 48000u);
  ASSERT_TRUE(wait_for_samples(48001));
  press_dictation();
  // 48001 frames / 3 = 16000.33 at 16 kHz; the test expects the partial frame to be kept, giving
  // 16001.
  EXPECT_EQ(events("recording-finished").at(0), 16001);
}

// Standard error reaches nobody on Windows: every failed start brings up the
// main window with the reason, as a failed dictation does.
TEST_F(Recording, FailedStartsAreShownInTheMainWindow) {
  const std::string privacy_error = "cannot record from Mic: " + std::string(kiln::kMicrophoneAccessOff) +
                                    " in Windows' privacy settings (E_ACCESSDENIED)";
  struct Case {
    const char* name;
    std::function<void(ScriptedDevice&)> change;
    bool no_default;
    std::string error;
    std::string shown;
  } cases[] = {
      {"no device", [](ScriptedDevice&) {}, true, "No input device available", std::string(kNoMicrophoneHint)},
      {"no config",
       [](ScriptedDevice& d) {
         d.configs = {{1, 44100, 48000, SampleFormat::F32}};
         // The default config fails too, and 44100–48000 excludes 16000, so no config is found.
         d.default_config = kiln::fail("no default");
       },
       false, "No supported config found", "Die Aufnahme konnte nicht starten: No supported config found"},
      {"not float", [](ScriptedDevice& d) { d.configs = {{1, 8000, 48000, SampleFormat::I16}}; }, false,
       "Unsupported sample format (only F32 supported for MVP)",
       "Die Aufnahme konnte nicht starten: Unsupported sample format (only F32 supported for MVP)"},
      {"open", [](ScriptedDevice& d) { d.open_error = "device busy"; }, false, "device busy",
       "Die Aufnahme konnte nicht starten: device busy"},
      {"start", [](ScriptedDevice& d) { d.start_error = "start refused"; }, false, "start refused",
       "Die Aufnahme konnte nicht starten: start refused"},
      // The switch to turn on is named.
      {"privacy", [&](ScriptedDevice& d) { d.open_error = privacy_error; }, false, privacy_error,
       std::string(kMicrophoneAccessOffHint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto device = tone_device();
    c.change(device);
    // no_default passes no default index, so there is no device to fall back to.
    start({device}, c.no_default ? std::nullopt : std::optional<size_t>(0));
    // Hidden first, so the test can see the failure bring the main window back.
    ASSERT_TRUE(kiln::hide_window(*kiln::get_window(app(), "main")));
    // A value that cannot come from the app, so the check at 652 shows it was overwritten.
    state().sample_rate->set(1);
    (void)take_stderr();
    press_translation();
    EXPECT_NE(take_stderr().find("Failed to start recording: " + c.error), std::string::npos);
    // Exactly one event: a failed start sends no recording-mode or indicator-status.
    EXPECT_EQ(event_names(), std::vector<std::string>{"transcription-error"});
    EXPECT_EQ(events("transcription-error").at(0), c.shown);
    auto main = backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(state().is_recording.load());
    EXPECT_FALSE(indicator_visible());
    EXPECT_EQ(backend().live_streams(), 0u);
    EXPECT_NE(tray_title(), " REC");
    if (std::string(c.name) == "not float") {
      // Both cells are written before the format check.
      EXPECT_EQ(state().sample_rate->get(), 16000u);
      EXPECT_TRUE(state().translation_mode.get());
    }
  }
}

// The chosen microphone unplugged, and no other: the same.
TEST_F(Recording, AnUnpluggedChoiceWithoutADefaultIsShownInTheMainWindow) {
  // The only device is Headset, there is no default, and the setting names a device that is
  // absent.
  start({tone_device("Headset")}, std::nullopt);
  set_setting("input_device", "USB Mic");
  press_dictation();
  EXPECT_EQ(events("transcription-error"), std::vector<kiln::Json>{std::string(kNoMicrophoneHint)});
  EXPECT_TRUE(backend().window("main")->visible);
  EXPECT_FALSE(state().is_recording.load());
}

TEST_F(Recording, DeviceListErrorFailsANamedStart) {
  start();
  // A named input_device needs the device list, so the list error ends the start.
  backend().set_device_list_error("enumeration failed");
  set_setting("input_device", "Other");
  (void)take_stderr();
  press_dictation();
  EXPECT_NE(take_stderr().find("Failed to start recording: enumeration failed"), std::string::npos);
  EXPECT_FALSE(state().is_recording.load());
}

TEST_F(Recording, IndicatorGoesToTheConfiguredCorner) {
  start();
  struct Case {
    kiln::Json setting;
    double x, y;
  } cases[] = {{"bottom-right", 1396, 788}, {"top-right", 1396, 20}, {"bottom-left", 20, 788}, {"TOP-RIGHT", 20, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    set_setting("indicator_position", c.setting);
    press_dictation();
    auto w = backend().window("recording-indicator");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->position.x, c.x);
    EXPECT_EQ(w->position.y, c.y);
    ASSERT_TRUE(wait_for_samples(16000));
    press_dictation();
    ASSERT_TRUE(wait_for_idle_tray());
  }
}

TEST_F(Recording, StreamErrorIsReportedAndTheRecordingGoesOn) {
  auto device = tone_device();
  device.stream_error = "device unplugged";
  start({device});
  press_dictation();
  std::string seen;
  ASSERT_TRUE(wait_until([&] {
    // take_stderr returns only new bytes each time, so output is gathered across polls.
    seen += take_stderr();
    return seen.find("an error occurred on stream: device unplugged") != std::string::npos;
  }));
  EXPECT_TRUE(state().is_recording.load());
  press_dictation();
  // The stream error cost no samples: all 16000 arrived.
  EXPECT_EQ(events("recording-finished").at(0), 16000);
}

}  // namespace
}  // namespace talvik::testing
