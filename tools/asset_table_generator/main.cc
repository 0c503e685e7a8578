// Turns a front-end build folder into C++ source: every file Brotli-compressed
// into read-only data, found by a perfect hash whose lookup is kiln's own.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kiln/context.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input, output, manifest;
  std::string ns = "talvik";
  std::string function = "embedded_assets";
  int quality = BROTLI_MAX_QUALITY;
};

struct Asset {
  std::string key;
  fs::path file;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> packed;
};

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> brotli(const std::vector<uint8_t>& raw, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::vector<uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             raw.data(), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string base64(const uint8_t* data, size_t n) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = data[i], b1 = i + 1 < n ? data[i + 1] : 0, b2 = i + 2 < n ? data[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string csp_sha256(const std::vector<uint8_t>& raw) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(raw.data(), raw.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct PerfectHash {
  uint64_t hash_key = 0;
  std::vector<kiln::DisplacementPair> pairs;
  std::vector<size_t> order;  // order[slot] = index into keys
};

// Buckets of about five keys; each bucket searches a displacement pair that
// puts all its keys on free slots. A fixed seed keeps the output reproducible.
PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  PerfectHash ph;
  const size_t n = keys.size();
  if (n == 0) return ph;
  const size_t m = (n + 4) / 5;
  uint64_t seed = 0x74616c76696b0001ULL;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const uint64_t hash_key = splitmix64(seed);
    std::vector<std::vector<size_t>> buckets(m);
    for (size_t i = 0; i < n; ++i) {
      const auto h = kiln::siphash13_128(
          0, hash_key, {reinterpret_cast<const uint8_t*>(keys[i].data()), keys[i].size()});
      buckets[static_cast<uint32_t>(h.lo >> 32) % m].push_back(i);
    }
    std::vector<size_t> bucket_order(m);
    for (size_t b = 0; b < m; ++b) bucket_order[b] = b;
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<kiln::DisplacementPair> pairs(m);
    std::vector<long> slots(n, -1);
    bool all_placed = true;
    for (size_t b : bucket_order) {
      if (buckets[b].empty()) continue;
      bool placed = false;
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          pairs[b] = {d1, d2};
          std::vector<size_t> taken;
          bool good = true;
          for (size_t i : buckets[b]) {
            const auto idx =
                kiln::perfect_hash_index(hash_key, m, pairs.data(), n, keys[i]).value();
            if (slots[idx] != -1 || std::find(taken.begin(), taken.end(), idx) != taken.end()) {
              good = false;
              break;
            }
            taken.push_back(idx);
          }
          if (!good) continue;
          for (size_t k = 0; k < taken.size(); ++k)
            slots[taken[k]] = static_cast<long>(buckets[b][k]);
          placed = true;
        }
      }
      if (!placed) {
        all_placed = false;
        break;
      }
    }
    if (!all_placed) continue;
    ph.hash_key = hash_key;
    ph.pairs = pairs;
    for (long s : slots) ph.order.push_back(static_cast<size_t>(s));
    return ph;
  }
  throw std::runtime_error("no perfect hash found");
}

// Octal escapes never swallow the following character, unlike hex ones.
void write_literal(std::ostream& out, const std::vector<uint8_t>& bytes) {
  constexpr size_t kLine = 120;
  size_t col = 0;
  out << "\n    \"";
  char buf[8];
  for (uint8_t b : bytes) {
    if (col >= kLine) {
      out << "\"\n    \"";
      col = 0;
    }
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?') {
      out << static_cast<char>(b);
      ++col;
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

std::string cxx_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--input") o.input = v;
    else if (a == "--output") o.output = v;
    else if (a == "--manifest") o.manifest = v;
    else if (a == "--namespace") o.ns = v;
    else if (a == "--function") o.function = v;
    else if (a == "--quality") o.quality = std::stoi(v);
    else throw std::runtime_error("unknown option " + a);
  }
  if (o.input.empty() || (o.output.empty() && o.manifest.empty()))
    throw std::runtime_error("usage: asset_table_generator --input DIR --output FILE "
                             "[--namespace NS] [--function NAME]\n"
                             "       asset_table_generator --input DIR --manifest FILE");
  return o;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// One line per file: path, size and modification time. Rewritten only when it
// changes, so the table is regenerated exactly when a file is added, removed
// or touched.
int write_manifest(const Options& o) {
  std::vector<std::string> lines;
  if (fs::is_directory(o.input)) {
    for (const auto& e : fs::recursive_directory_iterator(o.input)) {
      if (!e.is_regular_file()) continue;
      lines.push_back(fs::relative(e.path(), o.input).generic_string() + " " +
                      std::to_string(e.file_size()) + " " +
                      std::to_string(e.last_write_time().time_since_epoch().count()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (fs::exists(o.manifest)) {
    const auto old = read_file(o.manifest);
    if (std::string(old.begin(), old.end()) == text) return 0;
  }
  fs::create_directories(o.manifest.parent_path());
  std::ofstream(o.manifest, std::ios::binary) << text;
  return 0;
}

int run(const Options& o) {
  if (!o.manifest.empty()) return write_manifest(o);
  if (!fs::is_directory(o.input))
    throw std::runtime_error("front-end folder not found: " + o.input.string());
  std::vector<Asset> assets;
  for (const auto& e : fs::recursive_directory_iterator(o.input)) {
    if (!e.is_regular_file()) continue;
    Asset a;
    a.key = "/" + fs::relative(e.path(), o.input).generic_string();
    a.file = e.path();
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(),
            [](const Asset& x, const Asset& y) { return x.key < y.key; });
  std::vector<std::string> keys;
  std::vector<std::string> hashes;
  for (Asset& a : assets) {
    a.raw = read_file(a.file);
    a.packed = brotli(a.raw, o.quality);
    keys.push_back(a.key);
    if (a.key.starts_with("/assets/") && a.key.ends_with(".js")) hashes.push_back(csp_sha256(a.raw));
  }
  const PerfectHash ph = build_perfect_hash(keys);

  std::ostringstream out;
  out << "// Generated by asset_table_generator; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      << "#include \"kiln/context.h\"\n\n"
      << "namespace " << o.ns << " {\nnamespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].key << ": " << assets[i].raw.size() << " bytes\n";
    out << "constexpr unsigned char kData" << i << "[" << assets[i].packed.size() + 1 << "] =";
    write_literal(out, assets[i].packed);
    out << ";\n";
  }
  out << "\n";
  if (!ph.pairs.empty()) {
    out << "constexpr kiln::DisplacementPair kPairs[] = {\n";
    for (const auto& p : ph.pairs) out << "    {" << p.d1 << "u, " << p.d2 << "u},\n";
    out << "};\n";
    out << "constexpr kiln::AssetEntry kEntries[] = {\n";
    for (size_t slot = 0; slot < ph.order.size(); ++slot) {
      const size_t i = ph.order[slot];
      out << "    {std::string_view(" << cxx_string(assets[i].key) << ", " << assets[i].key.size()
          << "), std::span<const std::uint8_t>(kData" << i << ", " << assets[i].packed.size()
          << ")},\n";
    }
    out << "};\n";
  }
  if (!hashes.empty()) {
    out << "constexpr kiln::CspHash kGlobalHashes[] = {\n";
    for (const auto& h : hashes)
      out << "    {kiln::CspHashKind::Script, std::string_view(" << cxx_string(h) << ", " << h.size()
          << ")},\n";
    out << "};\n";
  }
  out << "\nconstexpr kiln::AssetTable kTable{\n"
      << "    kiln::PerfectHashMap{" << ph.hash_key << "ull, "
      << (ph.pairs.empty() ? "{}, {}" : "kPairs, kEntries") << "},\n"
      << "    " << (hashes.empty() ? "std::span<const kiln::CspHash>{}" : "kGlobalHashes") << ",\n"
      << "    kiln::PageHashMap{0, {}, {}},\n};\n\n"
      << "}  // namespace\n\n"
      << "const kiln::AssetTable& " << o.function << "() { return kTable; }\n\n"
      << "}  // namespace " << o.ns << "\n";
  write_file(o.output, out.str());

  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_args(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "asset_table_generator: " << e.what() << "\n";
    return 1;
  }
}
