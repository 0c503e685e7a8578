#include "model_handler/model.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "kiln/http.h"

namespace talvik {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{600};

// Downloads in flight, by model path; later callers wait for the first.
struct Downloads {
  std::mutex mutex;
  std::map<std::string, std::vector<kiln::CommandCall>> waiting;
};
Downloads& downloads() {
  static Downloads d;
  return d;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

std::string io_error(const char* what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::generic_category().message(err);
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The body goes to a name of its own beside the model and becomes the model
// only once complete, so a broken download never counts as present.
kiln::Status fetch_model(const kiln::AppHandle& app, const std::filesystem::path& model, const std::string& url) {
  const auto folder = model.parent_path();
  if (!entry_exists(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return kiln::fail("Failed to create " + folder.string() + ": " + ec.message());
  }
  auto client = kiln::http_client_with_timeout(kDownloadTimeout);
  if (!client) return kiln::fail(client.error());
  auto response = kiln::http_send(*client, kiln::http_request("GET", url));
  if (!response) return kiln::fail(response.error());
  const uint16_t status = response->status();
  if (status < 200 || status > 299) {
    std::string text = "Failed to download model: " + std::to_string(status);
    if (auto reason = kiln::http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return kiln::fail(text);
  }
  const uint64_t total = response->content_length().value_or(0);
  uint64_t downloaded = 0;

  auto partial = model;
  partial += ".part";
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(partial.c_str(), "wb"));
  if (!file) return kiln::fail(io_error("Failed to create", partial, errno));
  auto abandon = [&](std::string error) {
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return kiln::fail(std::move(error));
  };

  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return abandon(chunk.error());
    if (!*chunk) break;
    const auto& bytes = **chunk;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      return abandon(io_error("Failed to write", partial, errno));
    }
    downloaded += bytes.size();
    if (total > 0) {
      const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      (void)kiln::emit_event(app, "model-download-progress", kiln::Json(percent));
    }
  }
  if (std::fflush(file.get()) != 0) return abandon(io_error("Failed to write", partial, errno));
  if (std::fclose(file.release()) != 0) return abandon(io_error("Failed to write", partial, errno));
  std::error_code ec;
  std::filesystem::rename(partial, model, ec);
  if (ec) return abandon("Failed to move " + partial.string() + " to " + model.string() + ": " + ec.message());
  return kiln::ok();
}

}  // namespace

std::string model_download_url() {
  return std::string("https://") + TALVIK_STORAGE_HOST + "/storage/v1/object/public/models/ggml-large-v3-turbo-q5_0.bin";
}

kiln::Result<std::filesystem::path> model_path(const kiln::AppHandle& app) {
  auto dir = kiln::app_data_dir(app);
  if (!dir) return kiln::fail(dir.error());
  return *dir / "models/ggml-base.bin";
}

void check_model_status(const kiln::AppHandle& app, kiln::CommandCall call) {
  auto path = model_path(app);
  if (!path) {
    kiln::respond_to_command(call, kiln::fail(path.error()));
    return;
  }
  kiln::respond_to_command(call, kiln::Json(entry_exists(*path)));
}

void download_model(const kiln::AppHandle& app, kiln::CommandCall call) {
  download_model_from(app, std::move(call), model_download_url());
}

void download_model_from(const kiln::AppHandle& app, kiln::CommandCall call, const std::string& url) {
  auto path = model_path(app);
  if (!path) {
    kiln::respond_to_command(call, kiln::fail(path.error()));
    return;
  }
  if (entry_exists(*path)) {
    kiln::respond_to_command(call, kiln::Json(nullptr));
    return;
  }
  const std::string key = path->string();
  {
    auto& d = downloads();
    std::lock_guard lock(d.mutex);
    auto [it, first] = d.waiting.try_emplace(key);
    it->second.push_back(std::move(call));
    if (!first) return;  // answered when the running download ends
  }

  auto result = fetch_model(app, *path, url);

  std::vector<kiln::CommandCall> calls;
  {
    auto& d = downloads();
    std::lock_guard lock(d.mutex);
    calls = std::move(d.waiting[key]);
    d.waiting.erase(key);
  }
  for (const auto& c : calls) {
    if (result) {
      kiln::respond_to_command(c, kiln::Json(nullptr));
    } else {
      kiln::respond_to_command(c, kiln::fail(result.error()));
    }
  }
}

}  // namespace talvik
