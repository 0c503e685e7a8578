// minisign verification over libsodium's Ed25519 and BLAKE2b, as the
// minisign tool itself does it.
#include "updater_minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "kiln/context.h"

namespace kiln {

namespace {

// Matched with starts_with only, so any text may follow it on the first line of a key or signature
// file.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Includes the trailing space: the trusted_comment substring cuts exactly this many bytes, and a
// third line reading "trusted comment:" without the space is refused.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Maps the standard alphabet to 0..63, e.g. 'a' gives 26 and '/' gives 63; '=' and every other
// character give -1, so the caller must handle padding first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits on LF and drops one CR per line, so CRLF files parse like LF ones; blank lines inside are
// kept and counted, trailing ones dropped, e.g. "a\r\nb\n\n" gives {"a", "b"} and empty text gives
// no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Trailing blank lines carry nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Only spaces and tabs are removed; any other white space stays and then fails base64 decoding.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// std::call_once runs sodium_init once for all threads; its result is kept, so a failed start is
// reported again on every later call without a retry.
Status sodium_ready() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = sodium_init(); });
  if (rc < 0) return fail("the signature library could not start");
  return ok();
}

// crypto_sign_verify_detached reads exactly crypto_sign_BYTES of signature, so any other length is
// refused before the call; it returns 0 only for a valid signature.
bool ed25519_verify(const std::array<uint8_t, 32>& key, std::span<const uint8_t> sig, std::span<const uint8_t> msg) {
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

// Unkeyed BLAKE2b with a 64-byte output: the message that a prehashed "ED" signature covers.
std::array<uint8_t, 64> blake2b512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace

// Each group of four characters forms a 24-bit value n giving up to three bytes, and padding
// shortens only the last group, e.g. "TWE=" has pad 1 and writes two bytes; empty text gives an
// empty vector.
Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 text has a length that is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + size_t(j)];
      if (c == '=') {
        // Padding only at the very end, and at most two.
        if (i + 4 != text.size() || j < 2) return fail("misplaced base64 padding");
        v[j] = 0;
        ++pad;
        continue;
      }
      // A data character after '=' in the last group, as in "TW=E", is refused.
      if (pad > 0) return fail("misplaced base64 padding");
      v[j] = base64_value(c);
      if (v[j] < 0) return fail("invalid base64 character");
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    // With pad 2 only the top byte is data, with pad 1 the top two; padded positions were set to
    // 0, so they add nothing to n.
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

// The decoded key line must be 42 bytes: two algorithm bytes, an 8-byte key id, then the 32-byte
// Ed25519 key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // A first line without the untrusted prefix is kept, so two lines of that kind are refused just
  // below.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("a minisign public key has a comment line and a key line");
  auto raw = base64_decode(trim(lines[0]));
  if (!raw) return fail("the public key line is not base64: " + raw.error());
  if (raw->size() != 42) return fail("the public key has " + std::to_string(raw->size()) + " bytes, not 42");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// The key file arrives as base64 of its text: this outer layer is decoded here and its bytes are
// then parsed as that text.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text) {
  auto file = base64_decode(trim(text));
  if (!file) return fail("the public key is not base64: " + file.error());
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string decoded;
  // A file in its own form starts with the untrusted comment once trimmed; anything else is taken
  // as the base64 form.
  if (!trim(text).starts_with(kUntrustedPrefix)) {
    // Update manifests often carry the file base64-encoded.
    std::string compact;
    // Line breaks and spaces are removed so wrapped base64 still decodes; tabs are not removed and
    // make decoding fail.
    for (char c : text)
      if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    auto raw = base64_decode(compact);
    if (!raw) return fail("the signature is neither a minisign file nor its base64 form");
    decoded.assign(raw->begin(), raw->end());
    // text now views decoded, which lives until the function returns, so the lines split from it
    // stay valid.
    text = decoded;
  }
  auto lines = split_lines(text);
  // Exactly four lines remain after trailing blanks are dropped: untrusted comment, signature,
  // trusted comment, global signature; a blank line inside makes five.
  if (lines.size() != 4) return fail("a minisign signature has 4 lines, not " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the signature's first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("the signature's third line is not a trusted comment");

  auto sig = base64_decode(trim(lines[1]));
  if (!sig) return fail("the signature line is not base64: " + sig.error());
  // 74 bytes: two algorithm bytes, the 8-byte key id and the 64-byte signature.
  if (sig->size() != 74) return fail("the signature has " + std::to_string(sig->size()) + " bytes, not 74");
  MinisignSignature out;
  std::string alg(sig->begin(), sig->begin() + 2);
  // "ED" marks a signature over the BLAKE2b-512 hash, "Ed" one over the file itself; any other
  // pair is refused.
  if (alg == "ED") out.prehashed = true;
  else if (alg != "Ed") return fail("unknown signature algorithm \"" + alg + "\"");
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());

  // Kept untrimmed, because the global signature is checked over these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global) return fail("the global signature line is not base64: " + global.error());
  if (global->size() != 64) return fail("the global signature has " + std::to_string(global->size()) + " bytes, not 64");
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

namespace {

// message is the file for the legacy form, its BLAKE2b-512 hash for the prehashed one.
Status verify_signed_message(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const uint8_t> message) {
  // The file check runs first; the global signature then covers this signature followed by the
  // trusted comment, so the comment is tied to this very signature.
  if (!ed25519_verify(key.key, sig.signature, message)) return fail("the signature does not match the file");
  std::vector<uint8_t> global_msg(sig.signature.begin(), sig.signature.end());
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global_msg)) return fail("the trusted comment's signature is invalid");
  return ok();
}

}  // namespace

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const uint8_t> data) {
  // Key ids are compared before any crypto, so a signature from another key gets its own error
  // rather than a failed match.
  if (sig.key_id != key.key_id) return fail("the signature was made with another key");
  if (auto r = sodium_ready(); !r) return r;
  // The prehashed form verifies the 64-byte digest of the data instead of the data.
  if (!sig.prehashed) return verify_signed_message(key, sig, data);
  return verify_signed_message(key, sig, blake2b512(data));
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                            const std::filesystem::path& file) {
  if (sig.key_id != key.key_id) return fail("the signature was made with another key");
  if (auto r = sodium_ready(); !r) return r;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  if (!sig.prehashed) {
    // Ed25519 over the whole file: the legacy form needs it in memory once.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return fail("cannot read " + file.string() + ": " + ec.message());
    // kMinisignLegacyMaxBytes is 64 MiB; shifting it right by 20 gives the 64 shown in the
    // message.
    if (size > kMinisignLegacyMaxBytes)
      return fail("a legacy (non-prehashed) signature covers at most " + std::to_string(kMinisignLegacyMaxBytes >> 20) +
                  " MiB; this file has " + std::to_string(size) + " bytes");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    // A short read, as when the file shrank after its size was taken, is refused instead of
    // verified.
    if (size_t(in.gcount()) != data.size()) return fail("cannot read " + file.string());
    return verify_signed_message(key, sig, data);
  }
  crypto_generichash_state state;
  std::array<uint8_t, 64> digest{};
  // A 64-byte digest length makes this BLAKE2b-512, the same digest blake2b512 gives for data held
  // in memory.
  if (crypto_generichash_init(&state, nullptr, 0, digest.size()) != 0) return fail("BLAKE2b-512 is not available");
  std::vector<char> block(64 * 1024);
  // The last read falls short and ends the loop, but gcount still counts its bytes, so the file's
  // tail is hashed before stopping.
  while (in) {
    in.read(block.data(), std::streamsize(block.size()));
    if (in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(block.data()), size_t(in.gcount()));
  }
  // bad() marks a read error; eof and fail are set at the end of every complete read.
  if (in.bad()) return fail("cannot read " + file.string());
  if (crypto_generichash_final(&state, digest.data(), digest.size()) != 0) return fail("BLAKE2b-512 is not available");
  return verify_signed_message(key, sig, digest);
}

Status verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_text,
                            const std::filesystem::path& file) {
  // Parse errors come back with their own message, just as verification errors do.
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(sig.error());
  return verify_minisign_file(key, *sig, file);
}

namespace {

// The UTF-8 forms of Unicode's white space (its White_Space property).
constexpr std::string_view kWhiteSpace[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000"};

// The length of the white space at the start of `text`, 0 for none.
size_t white_space_at(std::string_view text) {
  // The first matching entry wins; entries are one to three bytes long, and that byte count is
  // what the caller skips.
  for (std::string_view w : kWhiteSpace) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

TrustedCommentClaims trusted_comment_claims(std::string_view comment) {
  TrustedCommentClaims claims;
  // Drops a single leading 'v' or 'V', so "v1.2.0" and "1.2.0" are stored alike.
  auto without_v = [](std::string_view v) {
    if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
    return v;
  };
  while (!comment.empty()) {
    if (size_t n = white_space_at(comment)) {
      comment.remove_prefix(n);
      continue;
    }
    size_t end = 0;
    while (end < comment.size() && white_space_at(comment.substr(end)) == 0) ++end;
    std::string_view field = comment.substr(0, end);
    comment.remove_prefix(end);
    if (field.starts_with("file:")) {
      // Everything after the prefix is stored, so "file:" alone adds an empty name.
      claims.files.emplace_back(field.substr(5));
    } else if (field.starts_with("version:")) {
      claims.versions.emplace_back(without_v(field.substr(8)));
    } else {
      // A bare version in free text, as in "talvik 1.2.0 linux" or "(1.2.0),".
      std::string_view word = field;
      // Opening brackets and quotes go from the front and closing punctuation from the back, e.g.
      // "(v1.2.0)," becomes "v1.2.0" and then "1.2.0".
      while (!word.empty() && std::string_view("([{\"'").find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
      while (!word.empty() && std::string_view(")]}\"',;:.").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
      word = without_v(word);
      // Only words that start with a digit and that parse_semver accepts count, so "timestamp:1"
      // and "linux" are skipped.
      if (!word.empty() && word.front() >= '0' && word.front() <= '9' && parse_semver(word))
        claims.bare_versions.emplace_back(word);
    }
  }
  return claims;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_text, std::span<const uint8_t> data) {
  // Same as the file variant: parse the text, then verify the data held in memory.
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(sig.error());
  return verify_minisign(key, *sig, data);
}

}  // namespace kiln
