#include "audio/transcribe.h"

#include <atomic>
#include <optional>
#include <system_error>

#include "config/app_context.h"
#include "history/history.h"
#include "kiln/file.h"
#include "kiln/http.h"
#include "kiln/runtime.h"
#include "kiln/shell.h"
#include "kiln/store.h"
#include "lib/app_state.h"
#include "lib/settings.h"
#include "model_handler/model.h"
#include "stats/sync_stats.h"
#include "lib/unicode.h"

namespace talvik {
namespace {

std::optional<std::string> auth_token(const kiln::AppHandle& app) {
  auto state = kiln::get_app_state<AppState>(app);
  if (!state) return std::nullopt;
  return state->auth_token->get();
}

struct CloudCall {
  std::string_view path;
  std::string_view answer_key;
};

kiln::Result<std::string> call_cloud(const kiln::AppHandle& app, const CloudCall& call, const kiln::Json& body,
                                     const std::string& transcript) {
  const std::string url = cloud_base_url() + std::string(call.path);
  auto token = auth_token(app);
  if (!token) return kiln::fail("Auth required");

  auto client = kiln::http_client_with_timeout(kCloudTimeout);
  if (!client) return kiln::fail(client.error());
  auto request = kiln::http_post(url);
  kiln::http_json_content_type(request);
  kiln::http_header(request, "Authorization", "Bearer " + *token);
  kiln::http_header(request, "x-app-version", package_version());
  kiln::http_json_body(request, body);

  auto response = kiln::blocking_wait([&] { return kiln::http_send(*client, std::move(request)); });
  if (!response) return kiln::fail(response.error());
  const uint16_t status = response->status();
  if (status == 426) {
    // The status decides: a body that cannot be read still asks for the update.
    auto text = response->text();
    return kiln::fail(edge_function_error(status, text ? *text : std::string(), app));
  }
  if (status >= 200 && status <= 299) {
    auto answer = response->json();
    if (!answer) return kiln::fail(answer.error());
    if (answer->is_object()) {
      auto it = answer->find(call.answer_key);
      if (it != answer->end() && it->is_string()) return it->get<std::string>();
    }
    return transcript;
  }
  auto text = response->text();
  if (!text) return kiln::fail(text.error());
  return kiln::fail(edge_function_error(status, *text, app));
}

std::atomic<std::chrono::milliseconds::rep> recogniser_limit_ms{
    std::chrono::milliseconds(kRecogniserTimeout).count()};

enum class Device { Any, CpuOnly };

struct RecogniserRun {
  std::string stdout_bytes;
  bool stdout_cut = false;
  std::string failure;  // empty when the run succeeded
  bool gpu_used = false;
};

kiln::Result<RecogniserRun> run_recogniser(const kiln::AppHandle& app, const std::string& model,
                                           const std::string& recording, Device device) {
  auto command = kiln::run_sidecar(app, "whisper-cli");
  if (!command) return kiln::fail(command.error());
  for (auto& a : whisper_arguments(model, recording)) command->arg(std::move(a));
  // Without this a crashing recogniser attaches a debugger to print a backtrace.
  command->set_env("GGML_NO_BACKTRACE", "1");
  if (device == Device::CpuOnly) command->set_env(std::string(kCpuOnlyVariable), "1");

  const auto began = std::chrono::steady_clock::now();
  const auto limit = recogniser_timeout();
  auto output = kiln::blocking_wait([&] { return kiln::command_output(*command, limit); });
  if (!output) return kiln::fail(output.error());
  RecogniserRun run;
  // Without a GPU it says so early; a run cut off before that may still have been on one.
  run.gpu_used = device == Device::Any && output->stderr_bytes.find(kNoGpuLine) == std::string::npos;
  if (!output->exit_code && std::chrono::steady_clock::now() - began >= limit) {
    // Killed at the bound: a hang, which its output would not tell from a crash.
    run.failure = recogniser_timeout_text(limit);
  } else if (!output->exit_code || *output->exit_code != 0) {
    run.failure = "Whisper failed: " + unicode::utf8_lossy(output->stderr_bytes);
  }
  run.stdout_bytes = std::move(output->stdout_bytes);
  run.stdout_cut = output->stdout_cut;
  return run;
}

}  // namespace

std::chrono::milliseconds recogniser_timeout() { return std::chrono::milliseconds(recogniser_limit_ms.load()); }
void set_recogniser_timeout(std::chrono::milliseconds limit) { recogniser_limit_ms.store(limit.count()); }

std::string recogniser_timeout_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  std::string span = seconds % 60 == 0 ? std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes")
                                       : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  return "Whisper failed: took longer than " + span;
}

std::vector<std::string> whisper_arguments(const std::string& model, const std::string& recording) {
  return {"-m",         model,  "-f",          recording, "--no-timestamps",
          "--language", "de",   "--prompt",    std::string(kRecognitionPrompt),
          "-otxt",      "-t",   "4",           "--beam-size", "5",
          "--best-of",  "5",    "--max-len",   "60",        "--word-thold",
          "0.01"};
}

std::string edge_function_error(uint16_t status, const std::string& body, const kiln::AppHandle& app) {
  if (status == 426) {
    (void)kiln::emit_event(app, "app-update-required", kiln::Json(body));
    return "AppUpdateRequired";
  }
  return "Edge Function error: " + body;
}

bool refined_text_fits(std::string_view refined, std::string_view transcript) {
  const size_t said = unicode::code_point_count(transcript);
  return unicode::code_point_count(refined) <= kRefinedTextFactor * said + kRefinedTextMargin;
}

bool is_update_required_error(std::string_view error) { return error.find("AppUpdateRequired") != std::string_view::npos; }

kiln::Result<std::string> request_polish(const kiln::AppHandle& app, const std::string& transcript) {
  std::string vocab;
  if (auto store = kiln::open_store(app, kSettingsFile)) vocab = setting_text(*store, kVocabKey, "");
  kiln::Json body = kiln::Json::object();
  body["text"] = transcript;
  body["context"] = vocab;
  return call_cloud(app, CloudCall{"/functions/v1/polish-text", "polished_text"}, body, transcript);
}

kiln::Result<std::string> request_translation(const kiln::AppHandle& app, const std::string& transcript) {
  kiln::Json body = kiln::Json::object();
  body["text"] = transcript;
  body["target_lang"] = "en";
  return call_cloud(app, CloudCall{"/functions/v1/translate-text", "translated_text"}, body, transcript);
}

kiln::Result<std::string> transcribe(const kiln::AppHandle& app, const std::string& recording_path,
                                     uint64_t duration_ms, DictationMode mode) {
  auto model = model_path(app);
  if (!model) return kiln::fail(model.error());
  const std::string model_text = unicode::utf8_lossy(model->string());
  std::error_code ec;
  if (!std::filesystem::exists(*model, ec)) {
    return kiln::fail("Model not found at " + model_text + ". Please restart the app to download it.");
  }

  // The recogniser leaves an older transcript untouched when it cannot read
  // the audio or open its output; it must never be taken for this
  // recording's text. One that cannot be removed is not read after the run.
  const std::filesystem::path transcript_path = kiln::path_from_utf8(recording_path + ".txt");
  bool stale = false;
  auto clear_transcript = [&] {
    std::filesystem::remove(transcript_path, ec);
    stale = ec && ec != std::errc::no_such_file_or_directory;
  };
  clear_transcript();

  // In forms the recogniser can open where Windows ignores its UTF-8 manifest.
  const std::string model_arg = kiln::path_for_ansi_program(*model);
  const std::string recording_arg = kiln::path_for_ansi_program(kiln::path_from_utf8(recording_path));
  auto run = run_recogniser(app, model_arg, recording_arg, Device::Any);
  if (!run) return kiln::fail(run.error());
  // A GPU or its driver can fail where the CPU would not (a device lost, an
  // allocation it cannot make, a driver crash): the dictation is not lost to it.
  if (!run->failure.empty() && run->gpu_used) {
    kiln::eprint_line("Recogniser failed on the GPU, running it again on the CPU: " + run->failure);
    clear_transcript();
    run = run_recogniser(app, model_arg, recording_arg, Device::CpuOnly);
    if (!run) return kiln::fail(run.error());
  }
  if (!run->failure.empty()) return kiln::fail(run->failure);

  // A file this run did not write (older, or another user's) is refused, and
  // standard output, which comes from the recogniser itself, is used instead.
  using Outcome = kiln::OwnFileRead::Outcome;
  kiln::OwnFileRead file;
  if (stale) {
    file.outcome = Outcome::Refused;
    file.error = "it was there before the recogniser ran and could not be removed: " + ec.message();
  } else {
    file = kiln::read_own_file(transcript_path, kMaxTranscriptBytes);
  }
  if (file.outcome == Outcome::TooLarge) {
    std::filesystem::remove(transcript_path, ec);
    return kiln::fail("Whisper failed: the transcript is larger than " + std::to_string(kMaxTranscriptBytes >> 20) +
                      " MiB");
  }
  if (file.outcome == Outcome::Refused) {
    kiln::eprint_line("Ignoring the transcript " + unicode::utf8_lossy(transcript_path.string()) + ": " + file.error);
  }
  std::string transcript;
  if (file.outcome == Outcome::Read) std::filesystem::remove(transcript_path, ec);
  if (file.outcome == Outcome::Read && unicode::is_valid_utf8(file.bytes)) {
    transcript = std::string(unicode::trim_white_space(file.bytes));
  } else if (run->stdout_cut) {
    // Its start and end with a note between them: not what was said.
    kiln::eprint_line("Ignoring the recogniser's output: it is too large");
  } else {
    transcript = std::string(unicode::trim_white_space(unicode::utf8_lossy(run->stdout_bytes)));
  }
  transcript = std::string(unicode::trim_white_space(unicode::without_controls(transcript)));
  if (transcript.empty()) return std::string();

  const bool translate = mode == DictationMode::Translation;
  auto refined = translate ? request_translation(app, transcript) : request_polish(app, transcript);
  if (refined && !refined_text_fits(*refined, transcript)) {
    refined = kiln::fail("the answer has " + std::to_string(unicode::code_point_count(*refined)) +
                         " characters for a transcript of " + std::to_string(unicode::code_point_count(transcript)));
  }
  std::string final_text;
  if (refined) {
    final_text = unicode::without_controls(*refined);
  } else {
    kiln::eprint_line((translate ? "Cloud translation failed: " : "Cloud polish failed: ") + refined.error());
    if (is_update_required_error(refined.error())) {
      // Not typed, but kept: the words can be copied from the history once the update is in.
      if (auto kept = add_history_item(app, transcript, duration_ms); !kept) {
        kiln::eprint_line("Failed to save history: " + kept.error());
      }
      return kiln::fail(refined.error());
    }
    final_text = transcript;
  }
  if (final_text.empty()) return std::string();

  if (auto saved = insert_history_item(app, final_text, duration_ms); !saved) {
    kiln::eprint_line("Failed to save history: " + saved.error());
  }
  kiln::spawn_task(app, [app, duration_ms] { sync_stats_task(app, duration_ms); });
  return final_text;
}

}  // namespace talvik
