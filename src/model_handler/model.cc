#include "model_handler/model.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "kiln/file.h"
#include "kiln/http.h"
#include "kiln/runtime.h"

namespace talvik {
namespace {

// Each limit in milliseconds, so that a test can shorten them.
std::atomic<int64_t> connect_limit_ms{std::chrono::milliseconds(kModelDownloadLimits.connect).count()};
std::atomic<int64_t> headers_limit_ms{std::chrono::milliseconds(kModelDownloadLimits.headers).count()};
std::atomic<int64_t> silence_limit_ms{std::chrono::milliseconds(kModelDownloadLimits.silence).count()};

// Downloads in flight, by model path; later callers wait for the first.
struct Downloads {
  std::mutex mutex;
  std::map<std::string, std::vector<kiln::CommandCall>> waiting;
};
// Never destroyed: a download may still finish while the process exits.
Downloads& downloads() {
  static auto* d = new Downloads;
  return *d;
}

std::string io_error(const char* what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::generic_category().message(err);
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Bytes per block and elements per block of the tensor types a ggml model
// file may hold; none for a type this check does not know.
struct TensorType {
  uint64_t block_bytes;
  uint64_t block_elements;
};
std::optional<TensorType> tensor_type(int32_t type) {
  switch (type) {
    case 0: return TensorType{4, 1};     // f32
    case 1: return TensorType{2, 1};     // f16
    case 2: return TensorType{18, 32};   // q4_0
    case 3: return TensorType{20, 32};   // q4_1
    case 6: return TensorType{22, 32};   // q5_0
    case 7: return TensorType{24, 32};   // q5_1
    case 8: return TensorType{34, 32};   // q8_0
    case 10: return TensorType{84, 256};   // q2_k
    case 11: return TensorType{110, 256};  // q3_k
    case 12: return TensorType{144, 256};  // q4_k
    case 13: return TensorType{176, 256};  // q5_k
    case 14: return TensorType{210, 256};  // q6_k
    case 30: return TensorType{2, 1};      // bf16
    default: return std::nullopt;
  }
}

// Reads a ggml model file's sections by the sizes they declare, without
// loading the tensor data.
class ModelReader {
 public:
  explicit ModelReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) in_.setstate(std::ios::failbit);
  }
  bool ok() const { return static_cast<bool>(in_); }
  uint64_t left() { return size_ - static_cast<uint64_t>(in_.tellg()); }
  bool read_i32(int32_t& v) {
    if (left() < 4) return false;
    unsigned char b[4];
    in_.read(reinterpret_cast<char*>(b), 4);
    v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return static_cast<bool>(in_);
  }
  bool skip(uint64_t bytes) {
    if (left() < bytes) return false;
    in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// Whether the file holds a whole ggml speech model: the magic, the
// hyperparameters, the mel filters, the vocabulary and every tensor with
// the data its shape declares, ending exactly at the end of the file. A
// body cut short without a length to tell fails here.
bool is_whole_ggml_model(const std::filesystem::path& path) {
  ModelReader r(path);
  if (!r.ok()) return false;
  int32_t magic = 0;
  if (!r.read_i32(magic) || static_cast<uint32_t>(magic) != 0x67676d6cu) return false;
  for (int i = 0; i < 11; ++i) {  // n_vocab ... n_mels, then ftype
    int32_t v = 0;
    if (!r.read_i32(v) || v < 0) return false;
  }
  int32_t mels = 0, fft = 0;
  if (!r.read_i32(mels) || !r.read_i32(fft) || mels < 0 || fft < 0) return false;
  if (!r.skip(uint64_t(mels) * uint64_t(fft) * 4)) return false;
  int32_t tokens = 0;
  if (!r.read_i32(tokens) || tokens < 0) return false;
  for (int32_t i = 0; i < tokens; ++i) {
    int32_t length = 0;
    if (!r.read_i32(length) || length < 0 || !r.skip(uint64_t(length))) return false;
  }
  size_t tensors = 0;
  while (r.left() > 0) {
    int32_t dims = 0, name_length = 0, type = 0;
    if (!r.read_i32(dims) || !r.read_i32(name_length) || !r.read_i32(type)) return false;
    if (dims < 1 || dims > 4 || name_length < 1) return false;
    const auto kind = tensor_type(type);
    if (!kind) return false;
    uint64_t elements = 1;
    int32_t first = 0;
    for (int32_t d = 0; d < dims; ++d) {
      int32_t extent = 0;
      if (!r.read_i32(extent) || extent < 1) return false;
      if (d == 0) first = extent;
      elements *= uint64_t(extent);
      if (elements > (uint64_t{1} << 40)) return false;
    }
    if (uint64_t(first) % kind->block_elements != 0) return false;
    if (!r.skip(uint64_t(name_length))) return false;
    if (!r.skip(elements / kind->block_elements * kind->block_bytes)) return false;
    ++tensors;
  }
  return tensors > 0;
}

// The body goes to a name of its own beside the model and becomes the model
// only once complete, so a broken download never counts as present.
kiln::Status fetch_model(const kiln::AppHandle& app, const std::filesystem::path& model, const std::string& url,
                         uint64_t max_bytes) {
  const auto folder = model.parent_path();
  // The data folder is the user's alone, whoever makes it first.
  for (const auto& private_folder : {folder.parent_path(), folder}) {
    if (auto made = kiln::create_private_folder(private_folder); !made) return kiln::fail("Failed to download model: " + made.error());
  }
  auto client = kiln::http_client_with_limits(model_download_limits());
  if (!client) return kiln::fail(client.error());
  auto response = kiln::blocking_wait([&] { return kiln::http_send(*client, kiln::http_request("GET", url)); });
  if (!response) return kiln::fail(response.error());
  const uint16_t status = response->status();
  if (status < 200 || status > 299) {
    std::string text = "Failed to download model: " + std::to_string(status);
    if (auto reason = kiln::http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return kiln::fail(text);
  }
  const std::string too_large =
      "Failed to download model: the file is larger than " + std::to_string(max_bytes >> 20) + " MiB";
  const uint64_t total = response->content_length().value_or(0);
  if (total > max_bytes) return kiln::fail(too_large);
  uint64_t downloaded = 0;

  auto partial = model;
  partial += ".part";
  // A stream opens the path as the system names it (UTF-16 on Windows).
  std::ofstream file(partial, std::ios::binary | std::ios::trunc);
  if (!file) return kiln::fail(io_error("Failed to create", partial, errno));
  auto abandon = [&](std::string error) {
    file.close();
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return kiln::fail(std::move(error));
  };

  kiln::BlockingWait waiting;  // the body arrives over minutes
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return abandon(chunk.error());
    if (!*chunk) break;
    const auto& bytes = **chunk;
    if (bytes.size() > max_bytes - downloaded) return abandon(too_large);
    if (!bytes.empty() && !file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()))) {
      return abandon(io_error("Failed to write", partial, errno));
    }
    downloaded += bytes.size();
    if (total > 0) {
      const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      (void)kiln::emit_event(app, "model-download-progress", kiln::Json(percent));
    }
  }
  if (!file.flush()) return abandon(io_error("Failed to write", partial, errno));
  file.close();
  if (!file) return abandon(io_error("Failed to write", partial, errno));
  if (!is_whole_ggml_model(partial)) return abandon("Failed to download model: the file is not a whole ggml model");
  // On the disk before it takes the model's name, and the name in the folder
  // after: a power loss must not leave a torn file that counts as the model.
  if (auto st = kiln::flush_file_to_disk(partial); !st) return abandon("Failed to download model: " + st.error());
  // Only the folder's flush can fail once the whole model has its name; after
  // a power loss it would be downloaded again, never counted torn.
  if (auto st = kiln::rename_durably(partial, model); !st && !entry_exists(model))
    return abandon("Failed to download model: " + st.error());
  return kiln::ok();
}

}  // namespace

kiln::HttpStreamLimits model_download_limits() {
  return {std::chrono::milliseconds(connect_limit_ms.load()), std::chrono::milliseconds(headers_limit_ms.load()),
          std::chrono::milliseconds(silence_limit_ms.load())};
}

void set_model_download_limits(const kiln::HttpStreamLimits& limits) {
  connect_limit_ms.store(limits.connect.count());
  headers_limit_ms.store(limits.headers.count());
  silence_limit_ms.store(limits.silence.count());
}

std::string model_download_url() {
  return std::string("https://") + TALVIK_STORAGE_HOST + "/storage/v1/object/public/models/ggml-large-v3-turbo-q5_0.bin";
}

kiln::Result<std::filesystem::path> model_path(const kiln::AppHandle& app) {
  auto dir = kiln::app_data_dir(app);
  if (!dir) return kiln::fail(dir.error());
  return *dir / "models" / "ggml-base.bin";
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

void download_model_from(const kiln::AppHandle& app, kiln::CommandCall call, const std::string& url,
                         uint64_t max_bytes) {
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

  auto result = fetch_model(app, *path, url, max_bytes);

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
