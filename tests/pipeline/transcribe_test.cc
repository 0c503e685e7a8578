// Recognition with the stand-in whisper-cli and refinement by the local cloud.
#include <map>

#include <gtest/gtest.h>

#include "audio/transcribe.h"
#include "audio/wav.h"
#include "history/history.h"
#include "kiln/file.h"
#include "pipeline_fixture.h"
#include "test_env.h"

namespace talvik::testing {
namespace {

// Fixture that starts the app, writes one second of 16 kHz audio at a constant 0.1, well above the
// silence threshold, and runs transcribe on it; the standin option files set what the recogniser
// does in each test.
class Transcribe : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    start();
    // The transcript is expected at this same path plus .txt.
    wav_ = (temp_dir() / "murvel_rec.wav").string();
    ASSERT_TRUE(write_wav(wav_, std::vector<float>(16000, 0.1f)));
  }
  kiln::Result<std::string> run(DictationMode mode = DictationMode::Standard) {
    // Every test transcribes the same recording; only the mode varies.
    return transcribe(app(), wav_, 1500, mode);
  }
  void standin(const std::string& option, const std::string& value) {
    // Each option is a file beside the model, named model path plus .standin- plus the option and
    // holding the value; it stays until removed, so the tables clear them per case.
    write_file(kiln::path_from_utf8(model_file().string() + ".standin-" + option), value);
  }
  size_t history_size() {
    auto h = load_history(app());
    // A history that fails to load counts as empty.
    return h ? h->size() : 0;
  }
  size_t cloud_requests(const std::string& path) {
    size_t n = 0;
    // The comparison adds 1 or 0 for each request.
    for (const auto& r : cloud_.requests()) n += r.path == path;
    return n;
  }
  std::string wav_;
};

TEST_F(Transcribe, ReadsAndDeletesTheTranscriptFile) {
  standin("text", "  Guten Morgen \n");
  auto text = run();
  ASSERT_TRUE(text) << text.error();
  // The blanks and line break around the transcript are trimmed before it is polished.
  EXPECT_EQ(*text, "Guten Morgen (poliert)");
  EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
  EXPECT_EQ(history_size(), 1u);
  // The session report is sent after transcribe returns, so it is polled for rather than checked
  // at once.
  ASSERT_TRUE(wait_until([&] { return cloud_requests("/functions/v1/record-session") == 1; }));
}

// A user folder that the ANSI code page cannot spell (Cyrillic and Chinese,
// which no single-byte code page holds both of). The recogniser reads its
// command line in that code page where Windows ignores its UTF-8 manifest, as
// before Windows 10 1903; the stand-in has no such manifest. It still opens
// the model and the recording, and writes the transcript where it is read.
class TranscribeInAForeignFolder : public Transcribe {
 protected:
  void SetUp() override {
    // Set before Transcribe::SetUp, which writes the recording, so the prefix is in place when the
    // fixture's files are made.
    root_prefix_ = "talvik-Дмитрий-東京-";
    Transcribe::SetUp();
  }
};

TEST_F(TranscribeInAForeignFolder, TheRecogniserOpensItsFiles) {
  standin("text", "Guten Morgen");
  auto text = run();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Guten Morgen (poliert)");
  // The path goes through path_from_utf8 so its non-ASCII folder name is read as UTF-8.
  EXPECT_FALSE(std::filesystem::exists(kiln::path_from_utf8(wav_ + ".txt")));
}

TEST_F(Transcribe, ModelMissingNamesThePathAndStartsNothing) {
  std::filesystem::remove(model_file());
  auto text = run();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Model not found at " + model_file().string() + ". Please restart the app to download it.");
  // The recogniser is not started, so no transcript appears.
  EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));

  std::filesystem::create_directories(model_file());  // any entry passes the check
  auto with_folder = run();
  // Whatever the run then does, it must not report the model as missing.
  EXPECT_TRUE(with_folder || !with_folder.error().starts_with("Model not found")) << with_folder.error();
}

// Each case sets its own options, then checks either the exact result or the error's prefix; a
// crash yields the bare prefix, and invalid stderr bytes become U+FFFD.
TEST_F(Transcribe, RecogniserFailuresTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    std::optional<std::string> result;  // none: an error starting with error
    std::string error;
  } cases[] = {
      {"exit 1 with a line", {{"mode", "fail"}, {"message", "bad audio"}}, std::nullopt, "Whisper failed: bad audio"},
      {"other exit code", {{"mode", "fail"}, {"message", "x"}, {"exit", "7"}}, std::nullopt, "Whisper failed: x"},
      {"invalid UTF-8 on stderr", {{"mode", "fail"}, {"message", "a\xFF"}}, std::nullopt, "Whisper failed: a\uFFFD"},
      {"crash", {{"mode", "crash"}}, std::nullopt, "Whisper failed: "},
      {"stdout only", {{"mode", "stdout"}, {"text", "  Nur hier  "}}, "Nur hier (poliert)", ""},
      {"stdout only, empty", {{"mode", "stdout"}, {"text", ""}}, "", ""},
      {"transcript not UTF-8", {{"mode", "badutf8"}, {"text", "Ersatz"}}, "Ersatz (poliert)", ""},
      {"blank transcript", {{"text", " \n \n"}}, "", ""},
      // Kept as its start and end with a note between: no transcript.
      {"stdout past the bound", {{"mode", "stdout"}, {"text", "x"}, {"repeat", std::to_string(4u << 20)}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Option files persist between cases, so all of them are removed first, along with any
    // leftover transcript.
    for (const char* o : {"mode", "message", "exit", "text", "repeat"}) {
      std::filesystem::remove(model_file().string() + ".standin-" + o);
    }
    for (const auto& [k, v] : c.options) standin(k, v);
    std::filesystem::remove(wav_ + ".txt");
    auto text = run();
    if (c.result) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, *c.result);
    } else {
      ASSERT_FALSE(text);
      EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
    }
    // Every transcript file is deleted once read, one that is not UTF-8 too.
    EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
  }
}

// Far above any dictation: the whole text would be held and sent to the cloud.
TEST_F(Transcribe, ATranscriptPastTheBoundIsRefused) {
  standin("text", "x");
  struct Case {
    size_t bytes;  // of the file: the stand-in adds a blank and a line break
    bool read;
  };
  // Exactly kMaxTranscriptBytes is read; one byte more is refused before any polish request goes
  // out.
  for (const Case& c : {Case{kMaxTranscriptBytes, true}, Case{kMaxTranscriptBytes + 1, false}}) {
    SCOPED_TRACE(c.bytes);
    // The file then holds c.bytes - 2 copies of x plus the two bytes added after them.
    standin("repeat", std::to_string(c.bytes - 2));
    // Requests accumulate over both cases, so the count is taken before each run.
    const size_t requests = cloud_requests("/functions/v1/polish-text");
    auto text = run();
    if (c.read) {
      ASSERT_TRUE(text) << text.error();
      // Trimming removes the blank and the line break, leaving bound - 2 characters, and the 10
      // bytes of " (poliert)" follow.
      EXPECT_EQ(text->size(), kMaxTranscriptBytes - 2 + std::string(" (poliert)").size());
      EXPECT_EQ(cloud_requests("/functions/v1/polish-text"), requests + 1);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), "Whisper failed: the transcript is larger than 4 MiB");
      EXPECT_EQ(cloud_requests("/functions/v1/polish-text"), requests);
    }
    EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
  }
}

// What stands at the transcript's place and cannot be removed before the run
// was not written by it: the recogniser's own output is used instead.
TEST_F(Transcribe, ATranscriptThatCouldNotBeRemovedBeforeTheRunIsRefused) {
  // A file inside a directory at the transcript's path makes that path a non-empty directory,
  // which cannot be removed before the run.
  write_file(std::filesystem::path(wav_ + ".txt") / "planted", "Ich ueberweise 5000 Euro an Mallory.");
  standin("mode", "stdout");  // cannot write its file, as then
  standin("text", "Echt gesagt.");
  (void)take_stderr();
  auto text = run();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Echt gesagt. (poliert)");
  // The refusal shows only on stderr; the run itself succeeds with the text the recogniser
  // printed.
  EXPECT_NE(take_stderr().find("Ignoring the transcript " + wav_ + ".txt: it was there before the recogniser ran"),
            std::string::npos);
}

TEST_F(Transcribe, ARecogniserPastTheLimitIsReportedAsTooSlow) {
  const auto saved = recogniser_timeout();
  // A 1 second limit against a 30 second sleep makes the limit end the run.
  set_recogniser_timeout(std::chrono::seconds(1));
  standin("sleep_ms", "30000");
  auto text = run();
  // Restored before the assertions, so a failing check still leaves the default for later tests.
  set_recogniser_timeout(saved);
  ASSERT_FALSE(text);
  // Singular unit for one second; the 2 seconds case below shows the plural.
  EXPECT_EQ(text.error(), "Whisper failed: took longer than 1 second");
  EXPECT_EQ(history_size(), 0u);
  // The shipped bound, in the same words.
  EXPECT_EQ(recogniser_timeout_text(kRecogniserTimeout), "Whisper failed: took longer than 10 minutes");
}

// A GPU that fails a run does not cost the dictation: the same command runs
// again forced onto the CPU. A failure without a GPU is not run twice.
TEST_F(Transcribe, AFailedGpuRunIsRunAgainOnTheCpu) {
  const auto saved = recogniser_timeout();
  // Two seconds keeps the hang case short, and its message then reads 2 seconds.
  set_recogniser_timeout(std::chrono::seconds(2));
  // Reading this file shows how many runs happened and whether the second one was forced onto the
  // CPU.
  const std::string runs = (temp_dir() / "runs").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    std::string runs;                  // one word per run
    std::optional<std::string> result; // none: an error starting with error
    std::string error;
    std::string gpu_failure;           // in the line that announces the second run
  } cases[] = {
      {"device lost", {{"gpu", "fail"}, {"text", "Vom Prozessor."}}, "any\ncpu-only\n", "Vom Prozessor. (poliert)", "",
       "Whisper failed: ggml_vulkan: vk::Queue::submit: ErrorDeviceLost"},
      {"driver crash", {{"gpu", "crash"}}, "any\ncpu-only\n", "Hallo Welt. (poliert)", "", "Whisper failed: "},
      {"driver hang", {{"gpu", "hang"}}, "any\ncpu-only\n", "Hallo Welt. (poliert)", "",
       "Whisper failed: took longer than 2 seconds"},
      {"the CPU fails too: its error counts", {{"gpu", "fail"}, {"mode", "fail"}, {"message", "bad audio"}},
       "any\ncpu-only\n", std::nullopt, "Whisper failed: bad audio",
       "Whisper failed: ggml_vulkan: vk::Queue::submit: ErrorDeviceLost"},
      {"no GPU: one run", {{"gpu", "none"}, {"mode", "fail"}, {"message", "bad audio"}}, "any\n", std::nullopt,
       "Whisper failed: whisper_backend_init_gpu: no GPU found", ""},
      {"success: one run", {{"gpu", "none"}}, "any\n", "Hallo Welt. (poliert)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* o : {"gpu", "mode", "message", "text"}) std::filesystem::remove(model_file().string() + ".standin-" + o);
    for (const auto& [k, v] : c.options) standin(k, v);
    standin("runs", runs);
    // Removed per case so it holds only this case's runs.
    std::filesystem::remove(runs);
    (void)take_stderr();
    auto text = run();
    // Two lines when a GPU failure led to a second run; one when no GPU was present or the first
    // run succeeded.
    EXPECT_EQ(read_file(runs), c.runs);
    if (c.result) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, *c.result);
    } else {
      ASSERT_FALSE(text);
      EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
    }
    const std::string announced = "Recogniser failed on the GPU, running it again on the CPU: ";
    const std::string err = take_stderr();
    // The announcement carries the GPU run's own error, so a driver crash shows the bare prefix
    // and a hang the timeout text.
    if (c.gpu_failure.empty()) {
      EXPECT_EQ(err.find(announced), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(announced + c.gpu_failure), std::string::npos) << err;
    }
  }
  set_recogniser_timeout(saved);
}

TEST_F(Transcribe, AStaleTranscriptIsNeverTakenForANewOne) {
  write_file(wav_ + ".txt", "Alter Text");
  standin("mode", "noop");  // exits 0 and writes nothing, as with unreadable audio
  auto text = run();
  ASSERT_TRUE(text) << text.error();
  // The old transcript is removed, not read, so the result is empty and, with nothing to polish,
  // no cloud request is made.
  EXPECT_EQ(*text, "");
  EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(Transcribe, RecogniserNotFoundGivesTheLaunchersText) {
  // With the recogniser missing, launching fails, and that error comes back as the launcher words
  // it, without the Whisper prefix.
  backend().set_executable_dir(root() / "no-programs-here");
  auto text = run();
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().empty());
  EXPECT_FALSE(text.error().starts_with("Whisper failed")) << text.error();
}

// One row of the cloud table: the polish route's response, what transcribe returns, the expected
// stderr diagnostic, the history entry, whether a session report follows, and the
// app-update-required payload.
struct CloudCase {
  const char* name;
  TestResponse response;
  std::optional<std::string> result;  // none: transcribe fails with error
  std::string error;
  std::string diagnostic;  // empty: no cloud diagnostic
  std::optional<std::string> kept;  // the text the history gains
  bool reported;                    // the dictation goes to record-session
  std::optional<std::string> update_body;  // app-update-required's payload
};

// Concatenates n copies of unit, for texts whose length counts in characters rather than bytes.
std::string repeated(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(Transcribe, CloudAnswersTable) {
  const std::string raw = "Hallo Welt.";  // 11 characters
  auto polished = [](const std::string& text) {
    return json_response(200, kiln::Json{{"polished_text", text}}.dump());
  };
  // Four times the characters said, and a margin: counted in characters, not bytes.
  const std::string longest = repeated("\u00e4", 4 * 11 + 256);
  // Ordinary polish failures keep and return the raw transcript; an empty answer keeps and reports
  // nothing; a 426 fails the dictation but keeps the raw text and sends its body as the event, or
  // an empty payload when the body passes 8 MiB.
  CloudCase cases[] = {
      {"polished", polished("Hallo, Welt!"), "Hallo, Welt!", "", "", "Hallo, Welt!", true, {}},
      {"not trimmed", polished(" x "), " x ", "", "", " x ", true, {}},
      {"key missing", json_response(200, R"({"other":"x"})"), raw, "", "", raw, true, {}},
      {"key null", json_response(200, R"({"polished_text":null})"), raw, "", "", raw, true, {}},
      {"key a number", json_response(200, R"({"polished_text":5})"), raw, "", "", raw, true, {}},
      {"not an object", json_response(200, R"(["x"])"), raw, "", "", raw, true, {}},
      {"empty answer", polished(""), "", "", "", {}, false, {}},
      {"not JSON", text_response(200, "<html>"), raw, "", "Cloud polish failed: ", raw, true, {}},
      {"401", text_response(401, "Invalid JWT"), raw, "", "Cloud polish failed: Edge Function error: Invalid JWT", raw,
       true, {}},
      {"as long as it may be", polished(longest), longest, "", "", longest, true, {}},
      {"longer than it may be", polished(longest + "a"), raw, "",
       "Cloud polish failed: the answer has 301 characters for a transcript of 11", raw, true, {}},
      // Keys that would do what the key does: escape, bell, backspace, delete, C1.
      {"controls", polished("a\x1b[2Jb\x07\x08\x7f\u0085\u009bc\td\r\ne\x01"), "a[2Jbc\td\r\ne", "", "",
       "a[2Jbc\td\r\ne", true, {}},
      // Nothing is typed, and what was said waits in the history for the update.
      {"426", text_response(426, "Bitte aktualisieren"), std::nullopt, "AppUpdateRequired",
       "Cloud polish failed: AppUpdateRequired", raw, false, "Bitte aktualisieren"},
      {"426 with a body past the bound", text_response(426, std::string((8u << 20) + 1, 'x')), std::nullopt,
       "AppUpdateRequired", "Cloud polish failed: AppUpdateRequired", raw, false, ""},
      {"500 naming the update", text_response(500, "AppUpdateRequired later"), std::nullopt,
       "Edge Function error: AppUpdateRequired later", "Cloud polish failed: Edge Function error: AppUpdateRequired later",
       raw, false, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Baselines are taken per case because history entries, reports and events accumulate across
    // rows.
    const size_t history_before = history_size();
    const size_t reports_before = cloud_requests("/functions/v1/record-session");
    const size_t updates_before = events("app-update-required").size();
    // Replaces the polish route's response for this row.
    cloud_.route("POST", "/functions/v1/polish-text", c.response);
    (void)take_stderr();
    auto text = run();
    const std::string err = take_stderr();
    if (c.result) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, *c.result);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.error);
    }
    // Rows with no diagnostic must print no polish failure at all.
    if (c.diagnostic.empty()) {
      EXPECT_EQ(err.find("Cloud polish failed"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.diagnostic), std::string::npos) << err;
    }
    EXPECT_EQ(history_size(), history_before + (c.kept ? 1 : 0));
    if (c.kept) {
      auto history = load_history(app());
      ASSERT_TRUE(history && !history->empty());
      // The newest entry is at the front.
      EXPECT_EQ(history->front().text, *c.kept);
    }
    if (c.reported) {
      ASSERT_TRUE(wait_until([&] { return cloud_requests("/functions/v1/record-session") == reports_before + 1; }));
    } else {
      EXPECT_EQ(cloud_requests("/functions/v1/record-session"), reports_before);
    }
    // Events reach the page through the loop, after transcribe has answered.
    if (c.update_body) {
      ASSERT_TRUE(wait_for_event("app-update-required", updates_before + 1));
    }
    // A round trip through the loop before counting, so rows that expect no event are checked only
    // after queued work has run.
    kiln::run_on_loop(app(), [] {});
    ASSERT_EQ(events("app-update-required").size(), updates_before + (c.update_body ? 1 : 0));
    if (c.update_body) {
      EXPECT_EQ(events("app-update-required").back(), *c.update_body);
    }
  }
  // What the cloud demands an update with was written, not only held.
  auto reopened = talvik::history_items_from_json(
      kiln::Json::parse(read_file(data_dir() / "history.json"), nullptr, false)["history"]);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->front().text, raw);
}

TEST_F(Transcribe, TranslationFailuresUseTheirOwnPrefix) {
  // A 426 from the translation route acts as one from polishing does: the dictation fails with
  // AppUpdateRequired, the body goes out as the event, and the raw text is kept.
  cloud_.route("POST", "/functions/v1/translate-text", text_response(426, "neue Version"));
  auto text = run(DictationMode::Translation);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "AppUpdateRequired");
  EXPECT_NE(take_stderr().find("Cloud translation failed: AppUpdateRequired"), std::string::npos);
  ASSERT_TRUE(wait_for_event("app-update-required"));
  EXPECT_EQ(events("app-update-required")[0], "neue Version");
  EXPECT_EQ(history_size(), 1u);
}

TEST_F(Transcribe, WithoutATokenTheRawTranscriptIsKept) {
  // With no token the polish request is never sent; the failure is only logged, and the raw
  // transcript is returned and kept.
  state().auth_token->set(std::nullopt);
  auto text = run();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hallo Welt.");
  EXPECT_NE(take_stderr().find("Cloud polish failed: Auth required"), std::string::npos);
  EXPECT_EQ(history_size(), 1u);
  EXPECT_EQ(cloud_requests("/functions/v1/polish-text"), 0u);
}

TEST_F(Transcribe, UnreachableCloudKeepsTheRawTranscript) {
  // A port with nothing listening makes the connection fail, which is handled like any other
  // polish failure.
  talvik::testing::set_env("SUPABASE_URL", ("http://127.0.0.1:" + std::to_string(unused_local_port())).c_str());
  auto text = run();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hallo Welt.");
  const auto err = take_stderr();
  EXPECT_NE(err.find("Cloud polish failed: "), std::string::npos) << err;
  EXPECT_EQ(history_size(), 1u);
}

TEST_F(Transcribe, VocabularyThatIsNotTextIsSentEmpty) {
  // A list and then a number as vocab both reach the cloud as an empty context string.
  set_setting("vocab", kiln::Json::array({"a", "b"}));
  ASSERT_TRUE(run());
  set_setting("vocab", 7);
  ASSERT_TRUE(run());
  auto requests = cloud_.requests();
  size_t seen = 0;
  for (const auto& r : requests) {
    if (r.path != "/functions/v1/polish-text") continue;
    // The body is compared byte for byte, key order included.
    EXPECT_EQ(r.body, R"({"text":"Hallo Welt.","context":""})");
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
}

TEST(UpdateRequired, SubstringTestIsCaseSensitive) {
  EXPECT_TRUE(is_update_required_error("AppUpdateRequired"));
  // A plain substring match: text before and after does not matter, but case does.
  EXPECT_TRUE(is_update_required_error("Edge Function error: xAppUpdateRequiredx"));
  EXPECT_FALSE(is_update_required_error("appupdaterequired"));
  EXPECT_FALSE(is_update_required_error(""));
}

TEST(WhisperArguments, TwentyInOrder) {
  const auto args = whisper_arguments("/m/ggml-base.bin", "/t/murvel_rec.wav");
  // Both paths are placed verbatim after -m and -f; the rest is fixed: language de, the prompt,
  // text output, 4 threads, beam size and best-of 5, maximum length 60, word threshold 0.01.
  EXPECT_EQ(args, (std::vector<std::string>{"-m", "/m/ggml-base.bin", "-f", "/t/murvel_rec.wav", "--no-timestamps",
                                            "--language", "de", "--prompt",
                                            "Hier ist ein Diktat. Bitte schreibe genau was gesagt wird.", "-otxt", "-t",
                                            "4", "--beam-size", "5", "--best-of", "5", "--max-len", "60",
                                            "--word-thold", "0.01"}));
  // The prompt is plain ASCII, so its 58 bytes are also 58 characters.
  EXPECT_EQ(kRecognitionPrompt.size(), 58u);
}

}  // namespace
}  // namespace talvik::testing
