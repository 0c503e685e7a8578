#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kiln/context.h"
#include "kiln/utf8.h"

namespace kiln {
namespace {

// Whether the text is UTF-8 already: ASCII 64 bytes at a time, the rest
// through the shared decoder.
bool is_utf8(std::string_view text) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* const data = text.data();
  size_t i = 0;
  while (i < text.size()) {
    if (i + 64 <= text.size()) {
      uint64_t w[8];
      std::memcpy(w, data + i, 64);
      if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh) == 0) {
        i += 64;
        continue;
      }
    }
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

// "/" joined with the path's segments: "\\" separates like "/", empty and "."
// segments vanish, ".." stays (keys are looked up, never opened).
std::string asset_key(std::string_view t) {
  std::string key;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = start;
    while (end < t.size() && t[end] != '/' && t[end] != '\\') ++end;
    const std::string_view seg = t.substr(start, end - start);
    if (!seg.empty() && seg != ".") {
      key += '/';
      key.append(seg);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Without the locale: sniffing and extensions are ASCII rules.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

std::optional<std::string_view> sniff_content_type(std::span<const uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string_view t = s;
  // No signature opens with '<': markup goes straight to the tags.
  if (!t.starts_with('<')) {
    if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (s.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
    if (s.size() >= 12 && s.starts_with("RIFF") && s.substr(8, 4) == "WEBP") return "image/webp";
    if (s.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    if (s.starts_with("wOF2")) return "font/woff2";
    if (s.starts_with("wOFF")) return "font/woff";
    if (s.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
    if (s.starts_with("%PDF-")) return "application/pdf";
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f'))
      t.remove_prefix(1);
  }
  if (t.starts_with("<!--")) return "text/html";
  // The HTML openings a browser's sniffer knows, each ended by a space or '>'.
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font",
      "<table", "<a", "<style", "<title", "<b", "<body", "<br", "<p"};
  for (std::string_view tag : kTags) {
    if (starts_with_ci(t, tag) && t.size() > tag.size()) {
      const char next = t[tag.size()];
      if (next == ' ' || next == '>') return "text/html";
    }
  }
  return std::nullopt;
}

std::string content_type_by_extension(std::string_view p) {
  const size_t slash = p.find_last_of("/\\");
  const std::string_view name = slash == p.npos ? p : p.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == name.npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"svg", "image/svg+xml"},
      {"html", "text/html"},          {"htm", "text/html"},
      {"json", "application/json"},   {"map", "application/json"},
      {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
      {"webp", "image/webp"},         {"ico", "image/x-icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"otf", "font/otf"},
      {"wasm", "application/wasm"},   {"txt", "text/plain"},
      {"md", "text/markdown"},        {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

template <class Map>
const auto* find_page_entry(const Map& map, std::string_view key) {
  using Entry = typename decltype(map.entries)::value_type;
  const auto index = perfect_hash_index(map.hash_key, map.displacements.size(),
                                        map.displacements.data(), map.entries.size(), key);
  if (!index) return static_cast<const Entry*>(nullptr);
  const Entry& e = map.entries[*index];
  return e.key == key ? &e : static_cast<const Entry*>(nullptr);
}

}  // namespace

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  if (s.find('%') == s.npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int a = hex_value(s[i + 1]), b = hex_value(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> read_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_asset_entry(table.assets, key);
  if (entry == nullptr) return std::nullopt;
  // Decoded in one call straight into the result, sized from the stored
  // length: the built pages shrink four- to fivefold, so eight times the
  // stored length holds them. A stream that needs more is decoded again by
  // steps; trailing bytes after the stream count as damage, as a short one does.
  std::vector<uint8_t> out(std::max<size_t>(entry->data.size() * 8, 1024));
  size_t size = out.size();
  if (BrotliDecoderDecompress(entry->data.size(), entry->data.data(), &size, out.data()) ==
          BROTLI_DECODER_RESULT_SUCCESS &&
      size < out.size()) {
    out.resize(size);
    return out;
  }
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  size_t avail_in = entry->data.size();
  const uint8_t* next_in = entry->data.data();
  size_t produced = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - produced;
    uint8_t* next_out = out.data() + produced;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = static_cast<size_t>(next_out - out.data());
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  const bool good = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!good) return std::nullopt;
  out.resize(produced);
  return out;
}

std::vector<std::pair<std::string_view, std::span<const uint8_t>>> list_assets(
    const AssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> out;
  out.reserve(table.assets.entries.size());
  for (const AssetEntry& e : table.assets.entries) out.emplace_back(e.key, e.data);
  return out;
}

std::vector<CspHash> page_csp_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
  if (const PageHashEntry* e = find_page_entry(table.page_hashes, page_key))
    out.insert(out.end(), e->hashes.begin(), e->hashes.end());
  return out;
}

Result<ServedAsset> serve_page_request(const AssetTable& table, std::string_view url,
                                       std::string_view origin) {
  // A plain loop: find_first_of calls memchr once per character.
  size_t query = 0;
  while (query < url.size() && url[query] != '?' && url[query] != '#') ++query;
  std::string_view path = url.substr(0, query);
  if (path.starts_with(origin)) path.remove_prefix(origin.size());
  else path = {};
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = percent_decode(path);
  if (!is_utf8(p)) p = utf8_lossy(p);
  if (p.empty()) p = "index.html";
  else if (p.front() == '/') p.erase(0, 1);

  // Tried in this order; each key is made only when the one before missed.
  const std::string_view suffixes[] = {"", ".html", "/index.html"};
  for (size_t c = 0; c <= std::size(suffixes); ++c) {
    const std::string key = c == 0                   ? asset_key(p)
                            : c < std::size(suffixes) ? asset_key(p + std::string(suffixes[c]))
                                                      : asset_key("index.html");
    auto bytes = read_asset(table, key);
    if (!bytes) continue;
    ServedAsset served;
    if (key.ends_with(".html")) {
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (!is_utf8(text)) {
        const std::string repaired = utf8_lossy(text);
        bytes->assign(repaired.begin(), repaired.end());
      }
    }
    std::optional<std::string_view> sniffed;
    if (!p.ends_with(".svg")) sniffed = sniff_content_type(*bytes);
    served.content_type = sniffed ? std::string(*sniffed) : content_type_by_extension(p);
    served.bytes = std::move(*bytes);
    return served;
  }
  return fail("asset not found: " + p);
}

}  // namespace kiln
