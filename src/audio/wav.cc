#include "audio/wav.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "kiln/file.h"

namespace talvik {
namespace {

void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string io_error(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::generic_category().message(err);
}

// wav_sample over a whole block, in a form the compiler turns into vector code.
template <size_t N>
void convert_block_n(const float* in, int16_t* out) {
  for (size_t i = 0; i < N; ++i) {
    float v = in[i] * 32767.0f;
    v = v != v ? 0.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    v = v < -32768.0f ? -32768.0f : v;
    out[i] = static_cast<int16_t>(static_cast<int32_t>(v));
  }
}
// Samples per write: few system calls, and a buffer that stays in the cache.
constexpr size_t kBlock = 64 * 1024;
void convert_block(const float* in, int16_t* out) { convert_block_n<kBlock>(in, out); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int16_t wav_sample(float x) {
  if (std::isnan(x)) return 0;
  float v = x * 32767.0f;
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return static_cast<int16_t>(v);
}

uint64_t duration_ms_for(uint64_t sample_count) { return sample_count * 1000 / 16000; }

kiln::Status write_wav(const std::string& path, std::span<const float> samples) {
  // The last recording's file is written over and then cut to length, not
  // truncated first: its pages are reused instead of freed and made anew,
  // and some file systems flush a file truncated to nothing on close (ext4
  // takes milliseconds).
  // The user's voice: readable by the user only.
  // The RIFF sizes are 32-bit: a longer recording cannot be described, and
  // is refused before anything is written.
  const uint64_t data_size = static_cast<uint64_t>(samples.size()) * 2;
  if (data_size > kMaxWavDataBytes) return kiln::fail("Failed to create " + path + ": recording too long for a WAV file");
  const std::filesystem::path file_path = kiln::path_from_utf8(path);
  std::unique_ptr<std::FILE, FileCloser> file(kiln::open_private_file(file_path));
  if (!file) return kiln::fail(io_error("Failed to create", path, errno));
  // What stays after a failure is what was written, as after a truncation.
  uint64_t written = 0;
  const auto cut = [&](kiln::Status failure) {
    file.reset();
    std::error_code ignored;
    std::filesystem::resize_file(file_path, written, ignored);
    return failure;
  };
  // The buffer below is the write buffer: each block goes out in one call.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  // The header leads the first block's buffer, so it is written with it.
  constexpr size_t kLead = kWavHeaderSize / sizeof(int16_t);
  std::vector<int16_t> buffer(kLead + kBlock);
  std::array<uint8_t, kWavHeaderSize> header{};
  std::memcpy(&header[0], "RIFF", 4);
  put_u32(&header[4], 0);
  std::memcpy(&header[8], "WAVE", 4);
  std::memcpy(&header[12], "fmt ", 4);
  put_u32(&header[16], 16);
  put_u16(&header[20], 1);
  put_u16(&header[22], 1);
  put_u32(&header[24], 16000);
  put_u32(&header[28], 32000);
  put_u16(&header[32], 2);
  put_u16(&header[34], 16);
  std::memcpy(&header[36], "data", 4);
  put_u32(&header[40], 0);
  std::memcpy(buffer.data(), header.data(), header.size());

  // One pass: converted a block at a time into the buffer and written whole.
  size_t lead = kLead;
  size_t at = 0;
  do {
    const size_t n = std::min(kBlock, samples.size() - at);
    int16_t* out = buffer.data() + kLead;
    if (n == kBlock) {
      convert_block(samples.data() + at, out);
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = wav_sample(samples[at + i]);
    }
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::byteswap(static_cast<uint16_t>(out[i])));
    }
    const int16_t* from = out - lead;
    const size_t put = std::fwrite(from, sizeof(int16_t), lead + n, file.get());
    written += put * sizeof(int16_t);
    if (put != lead + n) return cut(kiln::fail(io_error("Failed to write", path, errno)));
    lead = 0;
    at += n;
  } while (at < samples.size());

  std::array<uint8_t, 4> size_field{};
  put_u32(size_field.data(), static_cast<uint32_t>(36 + data_size));
  if (std::fseek(file.get(), 4, SEEK_SET) != 0 || std::fwrite(size_field.data(), 1, 4, file.get()) != 4) {
    return cut(kiln::fail(io_error("Failed to finish", path, errno)));
  }
  put_u32(size_field.data(), static_cast<uint32_t>(data_size));
  if (std::fseek(file.get(), 40, SEEK_SET) != 0 || std::fwrite(size_field.data(), 1, 4, file.get()) != 4) {
    return cut(kiln::fail(io_error("Failed to finish", path, errno)));
  }
  if (std::fflush(file.get()) != 0) return cut(kiln::fail(io_error("Failed to finish", path, errno)));
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) return kiln::fail(io_error("Failed to finish", path, errno));
  // A longer earlier recording leaves its end behind the new one.
  std::error_code ec;
  std::filesystem::resize_file(file_path, written, ec);
  if (ec) return kiln::fail("Failed to finish " + path + ": " + ec.message());
  return kiln::ok();
}

}  // namespace talvik
