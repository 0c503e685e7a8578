// minisign signatures: the public-key and signature file formats and their
// Ed25519 check (plain "Ed", or "ED" over the file's BLAKE2b-512 hash).
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/result.h"

namespace kiln {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512(file)
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// Standard base64 with padding; whitespace is not allowed inside.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// The key file's text ("untrusted comment: ...\n<base64 key line>\n") or just
// its key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The base64 form of a key file, as the updater settings carry it.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text);

// The .minisig file's text, or the base64 form of that text.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Ok only when the signature was made by key over data and its trusted
// comment is signed too; the error says which check failed.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const uint8_t> data);
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_text, std::span<const uint8_t> data);
// The legacy form signs the file itself, so its check holds the whole file in
// memory: larger files need the prehashed form.
inline constexpr uint64_t kMinisignLegacyMaxBytes = uint64_t{64} << 20;

// The same for a file on disk, read in blocks for the prehashed form; a
// legacy signature over more than kMinisignLegacyMaxBytes is refused.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                            const std::filesystem::path& file);
Status verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_text,
                            const std::filesystem::path& file);

// What a trusted comment says of the file it signs, read from its fields
// (separated by any white space, Unicode's included, as
// "timestamp:<t>\tfile:<name>\tversion:<v>"): the file names of its "file:"
// fields, the versions of its "version:" fields, and the versions it names in
// free text ("talvik 1.2.0 linux"). Only meaningful once the comment's
// signature checked out.
struct TrustedCommentClaims {
  std::vector<std::string> files;
  std::vector<std::string> versions;  // as written, without a leading "v"
  std::vector<std::string> bare_versions;  // likewise
};
TrustedCommentClaims trusted_comment_claims(std::string_view comment);

}  // namespace kiln
