// The updater: manifest check, download events, minisign check of the
// installer and its start, against a local HTTP server.
#include <gtest/gtest.h>
#include <sodium.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiln/plugin.h"
#include "kiln_test_util.h"
#include "minisign_tool_files.h"
#include "test_http_server.h"

namespace {

using kiln::Json;
using kiln::testing::TestApp;
using talvik::testing::TestHttpServer;
using talvik::testing::kToolInstaller;
using talvik::testing::kToolLegacySignature;
using talvik::testing::kToolPublicKey;
using talvik::testing::kToolDefaultCommentSignature;
using talvik::testing::kToolOldReleaseSignature;
using talvik::testing::kToolReleasePublicKey;
using talvik::testing::kToolReleaseSignature;
using talvik::testing::kToolSignature;

// Encodes bytes as padded standard base64; the buffer is sized by sodium_base64_ENCODED_LEN, which
// counts the terminating NUL, then trimmed at that NUL, so three bytes get five chars of room and
// keep four.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// An Ed25519 key pair with a minisign key id.
struct SigningKey {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string key_id;  // 8 bytes
  std::string public_key;  // 32 bytes

  // The key id is stored as given, not derived from the key, so two different keys can carry the
  // same id; sodium_init returns 1 when already initialised, so any result of at least 0 passes.
  static SigningKey generate(std::string key_id) {
    EXPECT_GE(sodium_init(), 0);
    SigningKey k;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
    crypto_sign_keypair(pub.data(), k.secret_key.data());
    k.key_id = std::move(key_id);
    k.public_key.assign(reinterpret_cast<const char*>(pub.data()), pub.size());
    return k;
  }

  // Returns the 64-byte detached Ed25519 signature over msg exactly as passed; any prehashing is
  // done by the caller.
  std::string sign(const std::string& msg) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         secret_key.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }

  // A minisign public key file: a comment line, then base64 of the "Ed" algorithm tag, the 8-byte
  // key id and the 32-byte public key.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key 0123456789ABCDEF\n" + b64("Ed" + key_id + public_key) + "\n";
  }
};

// Unkeyed 64-byte BLAKE2b digest, the value a prehashed minisign signature signs in place of the
// file.
std::string blake2b512(const std::string& data) {
  std::array<unsigned char, 64> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// The installer as each system's updater gets it: Windows starts only programs.
#ifdef _WIN32
constexpr const char* kPlatform = "windows-x86_64";
constexpr const char* kInstaller = "installer.exe";
#else
constexpr const char* kPlatform = "linux-x86_64";
constexpr const char* kInstaller = "installer.sh";
#endif
// Route the installer is served under; its last segment is the file name the default trusted
// comment names, so a download from here matches the signature's file: field.
const std::string kInstallerPath = std::string("/") + kInstaller;

struct SignOptions {
  // True signs the BLAKE2b-512 digest and tags the signature "ED"; false signs the raw bytes and
  // tags it "Ed".
  bool prehashed = true;
  std::optional<std::string> key_id;  // written instead of the key's own
  bool tamper_trusted_comment = false;  // comment changed after signing
  std::optional<std::string> comment;  // instead of release 1.2.0's for the installer
};

// Builds a minisign signature file for data: the untrusted comment line, base64 of tag, key id and
// signature, the trusted comment line, and base64 of a global signature binding the signature to
// that comment.
std::string minisig(const SigningKey& key, const std::string& data, SignOptions opt = {}) {
  std::string sig = key.sign(opt.prehashed ? blake2b512(data) : data);
  // Without an override the comment names kInstaller and version 1.2.0, so it fits only manifests
  // offering 1.2.0 for that file name.
  std::string comment =
      opt.comment.value_or(std::string("timestamp:1765000000\tfile:") + kInstaller + "\tversion:1.2.0\thashed");
  // The global signature covers the 64 signature bytes followed by the comment text, so a change
  // to either made after this point, such as the edit on the next line, no longer verifies.
  std::string global = key.sign(sig + comment);
  if (opt.tamper_trusted_comment) comment += " (edited)";
  return "untrusted comment: signature from minisign secret key\n" +
         b64(std::string(opt.prehashed ? "ED" : "Ed") + opt.key_id.value_or(key.key_id) + sig) +
         "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
}


// A manifest with a single platform entry; the key defaults to this build's platform, so the
// updater finds its entry unless a test passes another.
Json manifest(const std::string& version, const std::string& url, const std::string& signature,
              const std::string& platform = kPlatform) {
  return Json{{"version", version},
              {"notes", "Faster start"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The key id is fixed so tests can give a second key the same id or write another id into a
  // signature.
  UpdaterTest() : key_(SigningKey::generate("\x11\x22\x33\x44\x55\x66\x77\x88")) {
    // The stand-in installer reports its start and its arguments here.
    marker_ = dir_.path() / "installed.txt";
#ifdef _WIN32
    _putenv_s("KILN_TEST_INSTALLER_MARKER", marker_.string().c_str());
#else
    setenv("KILN_TEST_INSTALLER_MARKER", marker_.c_str(), 1);
#endif
    // The installer bytes are read in binary mode, so the served body and every signature made
    // over installer_ agree byte for byte.
    std::ifstream in(KILN_INSTALLER_STANDIN, std::ios::binary);
    installer_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Registered here so every test serves the real installer bytes unless it routes
    // kInstallerPath again.
    server_.route("GET", kInstallerPath, kiln_test_response(installer_));
  }

  // Splits body into three pieces, the last taking the remainder: a 10-byte body gives pieces of
  // 3, 3 and 4 bytes.
  static talvik::testing::TestResponse kiln_test_response(std::string body) {
    // Several pieces, so the download reports more than one chunk.
    size_t third = body.size() / 3;
    return talvik::testing::chunked_response(
        {body.substr(0, third), body.substr(third, third), body.substr(2 * third)});
  }

  // Starts the app; settings null leaves the updater unconfigured.
  void start(std::optional<Json> settings) {
    // Grants the app only the four updater commands.
    auto context = kiln::testing::test_context({"plugin:updater|check", "plugin:updater|download",
                                                "plugin:updater|install", "plugin:updater|download_and_install"});
    // The running version every offered version is compared against: 1.2.0 is newer, 1.1.4 is not.
    context.package.version = *kiln::parse_semver("1.1.4");
    if (settings) context.config.plugins["updater"] = *settings;
    kiln::AppBuilder builder;
    builder.plugin(kiln::updater_plugin());
    // Each start gets a fresh backend rooted in dir_, the folder whose temp subfolder
    // anything_in_temp inspects.
    auto started = TestApp::start(std::move(builder), std::move(context), kiln_test::backend_in(dir_));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }

  Json settings(std::vector<std::string> endpoints) const {
    // pubkey is the whole public key file base64-encoded once more, not the bare key.
    return Json{{"endpoints", endpoints}, {"pubkey", b64(key_.public_key_file())}};
  }

  // Replaces the /latest.json route and starts with it as the only endpoint; loops reset app_
  // before calling this so the old app is gone first.
  void start_with_manifest(const Json& m) {
    server_.route("GET", "/latest.json", talvik::testing::json_response(200, m.dump()));
    start(settings({server_.url("/latest.json")}));
  }

  kiln::Result<Json> check() { return app_->invoke("main", "plugin:updater|check"); }

  // Collects, in recorded order, the payloads sent to window main under one callback id, the
  // number a test wrote after __CHANNEL__: in onEvent.
  std::vector<Json> channel_messages(uint64_t id) const {
    std::vector<Json> out;
    for (const auto& cb : app_->backend().callbacks("main"))
      if (cb.callback_id == id) out.push_back(cb.payload);
    return out;
  }

  // True only if the temp folder exists and holds at least one entry; a filesystem error makes
  // either call return false, so it counts as empty.
  bool anything_in_temp() const {
    std::error_code ec;
    auto temp = dir_.path() / "temp";
    return std::filesystem::exists(temp, ec) && !std::filesystem::is_empty(temp, ec);
  }

  // Declared in this order so app_ is destroyed first, stopping the app while the server and the
  // scratch folder still exist.
  kiln_test::ScratchDir dir_;
  TestHttpServer server_;
  SigningKey key_;
  std::filesystem::path marker_;
  std::string installer_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(UpdaterTest, NoNewerVersionAnswersNull) {
  // None is newer than 1.1.4: the same version with and without a leading v, two older ones, and a
  // pre-release of 1.1.4, which ranks below the release itself.
  for (const char* offered : {"1.1.4", "v1.1.4", "1.1.3", "1.0.9", "1.1.4-rc.1"}) {
    SCOPED_TRACE(offered);
    // Stops the previous case's app before the next one starts on the same folder and server.
    app_.reset();
    start_with_manifest(manifest(offered, server_.url(kInstallerPath), minisig(key_, installer_)));
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error();
    // An offer that is not newer is a null answer, not an error.
    EXPECT_TRUE(answer->is_null()) << answer->dump();
  }
}

TEST_F(UpdaterTest, NewerVersionAnswersItsMetadata) {
  Json m = manifest("v1.2.0", server_.url(kInstallerPath), minisig(key_, installer_));
  start_with_manifest(m);
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_object()) << answer->dump();
  EXPECT_TRUE((*answer)["rid"].is_number_unsigned());
  EXPECT_EQ((*answer)["currentVersion"], "1.1.4");
  // The leading v of the offered version is dropped in the answer.
  EXPECT_EQ((*answer)["version"], "1.2.0");
  EXPECT_EQ((*answer)["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ((*answer)["body"], "Faster start");
  // rawJson carries the whole manifest unchanged, extra fields included.
  EXPECT_EQ((*answer)["rawJson"], m);
  // Each check hands out its own handle.
  auto again = check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)["rid"], (*answer)["rid"]);
}

TEST_F(UpdaterTest, ManifestWithoutThisPlatformNamesIt) {
  start_with_manifest(manifest("1.2.0", server_.url(kInstallerPath), minisig(key_, installer_), "plan9-mips"));
  auto answer = check();
  ASSERT_FALSE(answer);
  // The error names this build's platform key, the one the manifest lacks.
  EXPECT_NE(answer.error().find(kPlatform), std::string::npos) << answer.error();
}

TEST_F(UpdaterTest, EndpointsAreTriedInOrderUntilOneAnswers) {
  server_.route("GET", "/latest.json",
                talvik::testing::json_response(200, manifest("1.2.0", server_.url(kInstallerPath),
                                                             minisig(key_, installer_)).dump()));
  // /missing.json has no route, so the first endpoint fails and the second answers.
  start(settings({server_.url("/missing.json"), server_.url("/latest.json")}));
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["version"], "1.2.0");
  auto paths = server_.requests();
  // Exactly two requests: checking stops at the first endpoint that answers and fetches no
  // installer.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, "/missing.json");
  EXPECT_EQ(paths[1].path, "/latest.json");
}

TEST_F(UpdaterTest, OnlyFailingEndpointsGiveTheirErrors) {
  start(settings({server_.url("/missing.json")}));
  auto answer = check();
  ASSERT_FALSE(answer);
  // The error keeps the failing endpoint's status and path.
  EXPECT_NE(answer.error().find("404"), std::string::npos) << answer.error();
  EXPECT_NE(answer.error().find("/missing.json"), std::string::npos) << answer.error();
}

TEST_F(UpdaterTest, MissingOrMalformedSettingsFailEveryCommand) {
  struct Case {
    const char* name;
    std::optional<Json> settings;
    const char* expected;
  };
  // No settings, a non-object, a missing endpoints field, an endpoint over plain http to another
  // host, and a pubkey that is no key file; each error names what is wrong.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "updater is not available in this build"},
      {"not an object", Json("x"), "the updater settings are invalid"},
      {"no endpoints", Json{{"pubkey", b64(key_.public_key_file())}}, "`endpoints`"},
      {"plain http", Json{{"endpoints", {"http://updates.example.com/latest.json"}},
                          {"pubkey", b64(key_.public_key_file())}},
       "not an https address"},
      {"bad key", Json{{"endpoints", {"https://updates.example.com/latest.json"}}, {"pubkey", "bm90IGEga2V5"}},
       "`pubkey`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    start(c.settings);
    // Both commands fail with the configuration error even though rid and onEvent look well
    // formed, so the settings are judged before any argument.
    for (const char* cmd : {"plugin:updater|check", "plugin:updater|download_and_install"}) {
      auto answer = app_->invoke("main", cmd, Json{{"rid", 1}, {"onEvent", "__CHANNEL__:5"}});
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().find(c.expected), std::string::npos) << answer.error();
    }
  }
  // No case reached the server, not even for a manifest.
  EXPECT_EQ(server_.request_count(), 0u);
}

struct GoodSignature {
  const char* name;
  bool prehashed;
  bool base64_file;  // the manifest carries the .minisig file base64-encoded
};

// Runs the full install once for each signature shape instantiated below.
class UpdaterInstallTest : public UpdaterTest, public ::testing::WithParamInterface<GoodSignature> {};

TEST_P(UpdaterInstallTest, VerifiedInstallerRunsAndTheAppExits) {
  std::string sig = minisig(key_, installer_, {.prehashed = GetParam().prehashed});
  // The manifest may also carry the whole signature file base64-encoded once more, and the updater
  // must accept that form.
  if (GetParam().base64_file) sig = b64(sig);
  start_with_manifest(manifest("1.2.0", server_.url(kInstallerPath), sig));
  auto update = check();
  ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());

  auto answer = app_->invoke("main", "plugin:updater|download_and_install",
                             Json{{"onEvent", "__CHANNEL__:77"}, {"rid", (*update)["rid"]}});
  ASSERT_TRUE(answer) << answer.error();
  // A successful install ends with the app exiting with code 0.
  EXPECT_EQ(app_->wait_for_exit(), 0);
  // The installer runs apart from the app, so the marker is polled for rather than checked once.
  ASSERT_TRUE(kiln_test::eventually([&] { return std::filesystem::exists(marker_); }));
  std::ifstream marker(marker_);
  std::string started((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
#ifdef _WIN32
  EXPECT_EQ(started, "started\n/S\n/UPDATE\n");  // silent, and the installer starts the program again
#else
  EXPECT_EQ(started, "started\n");
#endif

  auto events = channel_messages(77);
  // At least a Started event, one Progress event and a Finished event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_TRUE(events.front()["data"]["contentLength"].is_null());  // chunked: length unknown
  uint64_t received = 0;
  // Every event between the first and the last must be Progress, and their chunk lengths must add
  // up to the whole installer.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(received, installer_.size());
  EXPECT_EQ(events.back()["event"], "Finished");
}

// Each instance takes its parameter's name, such as legacy, as its suffix.
INSTANTIATE_TEST_SUITE_P(Signatures, UpdaterInstallTest,
                         ::testing::Values(GoodSignature{"prehashed", true, false},
                                           GoodSignature{"legacy", false, false},
                                           GoodSignature{"base64_file", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

#ifdef _WIN32
// A copy that the MSI package installed updates with the package (the NSIS
// installer over it would make a second installation of the same folder);
// any other copy with the installer program. The package records its folder
// in the registry.
TEST_F(UpdaterTest, AnMsiInstalledCopyTakesThePackagesEntry) {
  // Registry key under HKEY_CURRENT_USER holding the InstallLocation value each case sets or
  // leaves out.
  const std::wstring key = L"Software\\kiln-test\\msi";
  const std::filesystem::path bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // The same folder in upper case with a trailing backslash; the case expects it to count as the
  // package's folder, so case and a final separator must not matter.
  std::wstring spelt_otherwise = bin.wstring() + L"\\";
  CharUpperW(spelt_otherwise.data());
  struct Case {
    const char* name;
    std::optional<std::wstring> location;
    std::string downloaded;
  };
  // The package is expected only when the recorded folder is dir_/bin, however spelt; another
  // folder or no entry leaves the ordinary installer.
  const std::vector<Case> cases = {
      {"installed by the package", bin.wstring(), "/package.msi"},
      {"the package's folder spelt otherwise", spelt_otherwise, "/package.msi"},
      {"the package installed elsewhere", (dir_.path() / "elsewhere").wstring(), kInstallerPath},
      {"no package installed", std::nullopt, kInstallerPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    // Removed before each case so an earlier value cannot leak into a case that expects no entry.
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    if (c.location) {
      // The size is in bytes and includes the terminating NUL: a 10-character path takes 22 bytes.
      ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"InstallLocation", REG_SZ, c.location->c_str(),
                                static_cast<DWORD>((c.location->size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
    // Clears the log so only this case's downloads are counted below.
    server_.clear_requests();
    server_.route("GET", "/package.msi", kiln_test_response(installer_));
    Json m = manifest("1.2.0", server_.url(kInstallerPath), minisig(key_, installer_));
    // A second platform entry with its own route and a signature whose trusted comment names
    // package.msi and the offered version.
    m["platforms"]["windows-x86_64-msi"] = {
        {"url", server_.url("/package.msi")},
        {"signature", minisig(key_, installer_, {.comment = "file:package.msi version:1.2.0"})}};
    start_with_manifest(m);
    auto update = check();
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    // Download only, so nothing is started and the app is not expected to exit.
    auto answer = app_->invoke("main", "plugin:updater|download", Json{{"onEvent", "__CHANNEL__:9"}, {"rid", (*update)["rid"]}});
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> installers;
    // Every request other than the manifest is an installer download, and exactly the expected one
    // must appear.
    for (const auto& r : server_.requests()) {
      if (r.path != "/latest.json") installers.push_back(r.path);
    }
    EXPECT_EQ(installers, std::vector<std::string>{c.downloaded});
  }
  // Leaves no registry keys behind: the tree first, then its parent, now empty.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\kiln-test");
}
#endif

TEST_F(UpdaterTest, BadSignaturesStopTheInstall) {
  // Carries key_'s id, so the id check passes and only the signature itself can fail.
  SigningKey other = SigningKey::generate("\x11\x22\x33\x44\x55\x66\x77\x88");  // same id, other key
  struct Case {
    const char* name;
    std::string served;     // what the server hands out
    std::string signature;  // what the manifest claims
    const char* why;
  };
  // The served bytes differ from the signed ones by one appended line.
  std::string tampered = installer_ + "echo tampered\n";
  const std::vector<Case> cases = {
      {"tampered file", tampered, minisig(key_, installer_), "does not match"},
      {"tampered legacy file", tampered, minisig(key_, installer_, {.prehashed = false}), "does not match"},
      {"wrong key id", installer_, minisig(key_, installer_, {.key_id = std::string("ABCDEFGH")}), "another key"},
      {"edited trusted comment", installer_, minisig(key_, installer_, {.tamper_trusted_comment = true}),
       "trusted comment"},
      {"other key", installer_, minisig(other, installer_), "does not match"},
      {"missing signature", installer_, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    // Overrides the installer route for this case; each later case routes it again.
    server_.route("GET", kInstallerPath, kiln_test_response(c.served));
    start_with_manifest(manifest("1.2.0", server_.url(kInstallerPath), c.signature));
    auto update = check();
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    auto answer = app_->invoke("main", "plugin:updater|download_and_install",
                               Json{{"onEvent", "__CHANNEL__:9"}, {"rid", (*update)["rid"]}});
    ASSERT_FALSE(answer);
    // Every refusal is reported as a signature failure, whatever the reason.
    EXPECT_TRUE(answer.error().starts_with("signature verification failed: ")) << answer.error();
    EXPECT_NE(answer.error().find(c.why), std::string::npos) << answer.error();
    // A refused update must not exit the app, leave a file in temp or start the installer.
    EXPECT_FALSE(app_->wait_for_exit(std::chrono::milliseconds(200)));
    EXPECT_FALSE(anything_in_temp());
    EXPECT_FALSE(std::filesystem::exists(marker_));
  }
}

TEST_F(UpdaterTest, DownloadThenInstallAsTwoSteps) {
  start_with_manifest(manifest("1.2.0", server_.url(kInstallerPath), minisig(key_, installer_)));
  auto update = check();
  ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
  Json rid = (*update)["rid"];

  // install before any download is refused: nothing has been kept for that rid yet.
  auto early = app_->invoke("main", "plugin:updater|install", Json{{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("not been downloaded"), std::string::npos) << early.error();

  auto downloaded = app_->invoke("main", "plugin:updater|download", Json{{"onEvent", "__CHANNEL__:3"}, {"rid", rid}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  // Kept on disk, not in memory, in a folder of its own.
  std::vector<std::filesystem::path> kept;
  // Exactly one regular file under temp, named kInstaller and holding the served bytes.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "temp"))
    if (e.is_regular_file()) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename(), kInstaller);
  EXPECT_EQ(kiln_test::read_file(kept[0]), installer_);
  EXPECT_EQ(channel_messages(3).back()["event"], "Finished");

  // The same rid then installs the kept file, and the app exits after it.
  ASSERT_TRUE(app_->invoke("main", "plugin:updater|install", Json{{"rid", rid}}));
  EXPECT_EQ(app_->wait_for_exit(), 0);
  EXPECT_TRUE(kiln_test::eventually([&] { return std::filesystem::exists(marker_); }));
}

TEST_F(UpdaterTest, UnknownHandlesAndChannelsAreRefused) {
  start_with_manifest(manifest("1.2.0", server_.url(kInstallerPath), minisig(key_, installer_)));
  // No check has run yet, so rid 999 names nothing; the error text is matched exactly.
  auto unknown = app_->invoke("main", "plugin:updater|download_and_install",
                              Json{{"onEvent", "__CHANNEL__:9"}, {"rid", 999}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "resource id 999 is invalid");

  auto update = check();
  ASSERT_TRUE(update && update->is_object());
  // An onEvent not of the __CHANNEL__: form is refused, and the error names the argument.
  auto no_channel = app_->invoke("main", "plugin:updater|download_and_install",
                                 Json{{"onEvent", "nope"}, {"rid", (*update)["rid"]}});
  ASSERT_FALSE(no_channel);
  EXPECT_NE(no_channel.error().find("`onEvent`"), std::string::npos) << no_channel.error();
}

// The resource table is shared: every command that takes a rid must refuse
// one another plugin handed out, never use it as its own kind.
TEST_F(UpdaterTest, ResourceIdsOfAnotherKindAreRefused) {
  server_.route("GET", "/latest.json", talvik::testing::json_response(
                                           200, manifest("1.2.0", server_.url(kInstallerPath),
                                                         minisig(key_, installer_)).dump()));
  // Grants updater, store and image commands so that rids of three kinds exist side by side.
  auto context = kiln::testing::test_context(
      {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
       "plugin:updater|download_and_install", "plugin:store|load", "plugin:store|get", "plugin:store|set",
       "plugin:store|keys", "plugin:store|save", "plugin:store|reload", "plugin:image|new", "plugin:image|size",
       "plugin:image|rgba"});
  context.package.version = *kiln::parse_semver("1.1.4");
  context.config.plugins["updater"] = settings({server_.url("/latest.json")});
  kiln::AppBuilder builder;
  builder.plugin(kiln::updater_plugin()).plugin(kiln::store_plugin());
  auto started = TestApp::start(std::move(builder), std::move(context), kiln_test::backend_in(dir_));
  ASSERT_TRUE(started) << started.error();
  app_ = std::move(*started);

  auto store = app_->invoke("main", "plugin:store|load", {{"path", "settings.json"}});
  ASSERT_TRUE(store) << store.error();
  auto image = app_->invoke("main", "plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(image) << image.error();
  auto update = check();
  ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
  // The rid each kind handed out: store and image commands answer with a bare rid, the check with
  // an object holding one.
  const std::map<std::string, Json> rids = {{"a store", *store}, {"an image", *image}, {"an update", (*update)["rid"]}};

  struct Case {
    const char* command;
    Json args;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"plugin:store|get", {{"key", "a"}}, "a store"},
      {"plugin:store|set", {{"key", "a"}, {"value", 1}}, "a store"},
      {"plugin:store|keys", Json::object(), "a store"},
      {"plugin:store|save", Json::object(), "a store"},
      {"plugin:store|reload", Json::object(), "a store"},
      {"plugin:image|size", Json::object(), "an image"},
      {"plugin:image|rgba", Json::object(), "an image"},
      {"plugin:updater|download", {{"onEvent", "__CHANNEL__:5"}}, "an update"},
      {"plugin:updater|install", Json::object(), "an update"},
      {"plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:5"}}, "an update"},
  };
  // Each command is tried with the rid of every kind but its own; an image rid of 3 sent to
  // plugin:store|get, for example, must fail with "resource 3 is not a store".
  for (const auto& c : cases) {
    for (const auto& [kind, rid] : rids) {
      if (kind == c.kind) continue;
      SCOPED_TRACE(std::string(c.command) + " with " + kind);
      Json args = c.args;
      args["rid"] = rid;
      auto answer = app_->invoke("main", c.command, args);
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), "resource " + rid.dump() + " is not " + c.kind);
    }
  }
  // The ids still work for their own kind.
  EXPECT_EQ(app_->invoke("main", "plugin:image|size", {{"rid", *image}}).value(), (Json{{"width", 1}, {"height", 1}}));
  EXPECT_EQ(app_->invoke("main", "plugin:store|keys", {{"rid", *store}}).value(), Json::array());
  // The single request is the manifest fetch made by check, so no updater command started a
  // download with a foreign rid.
  EXPECT_EQ(server_.request_count(), 1u);  // no download started on a wrong id
}

// Plain http only to this machine, judged by the host the address really
// names, not by how the text begins.
TEST_F(UpdaterTest, PlainHttpInstallerAddressesMustNameThisMachine) {
  std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    bool allowed;
  };
  // Refused: userinfo tricks whose real host is evil.example, a backslash before @, local names
  // used as the start of another host, a malformed port, a space, an embedded NUL, plain http to
  // another host and a scheme other than http or https. Allowed: this server, localhost in any
  // case, [::1] and https anywhere.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "@evil.example/i.sh", false},
      {"http://127.0.0.1@evil.example/i.sh", false},
      {"http://[::1]:" + port + "@evil.example/i.sh", false},
      {"http://127.0.0.1:" + port + "\\@evil.example/i.sh", false},
      {"http://127.0.0.1.evil.example/i.sh", false},
      {"http://localhost.evil.example/i.sh", false},
      {"http://127.0.0.1:80x/i.sh", false},
      {"http://127.0.0.1 /i.sh", false},
      {std::string("http://127.0.0.1/i.sh\0.evil", 27), false},
      {"HTTP://evil.example/i.sh", false},
      {"ftp://127.0.0.1/i.sh", false},
      {server_.url(kInstallerPath), true},
      {"http://localhost:" + port + kInstallerPath, true},
      {"http://LocalHost/i.sh", true},
      {"http://[::1]:" + port + "/i.sh", true},
      {"https://updates.example.com/i.sh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.url));
    app_.reset();
    start_with_manifest(manifest("1.2.0", c.url, minisig(key_, installer_)));
    // The address is judged at check time, before any download, and the error quotes it verbatim.
    auto answer = check();
    if (c.allowed) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->is_object());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "the installer address " + c.url + " is not an https address");
    }
  }
}

// A hostile update server: endless or huge manifests and deep nesting are
// refused with a clear error instead of filling the memory or the stack.
TEST_F(UpdaterTest, OversizedOrTooDeepManifestsAreRefused) {
  // 100000 opening and closing brackets nest far past the 512-level bound while the body stays
  // small.
  std::string deep = R"({"version":"1.2.0","notes":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Sent as 64 pieces with no length, so only a running count of received bytes can stop it.
  std::vector<std::string> endless(64, std::string(64 * 1024, ' '));  // 4 MiB of white space, chunked
  struct Case {
    const char* name;
    talvik::testing::TestResponse response;
    const char* why;
  };
  // 2 << 20 is 2097152 bytes of white space, twice the 1048576-byte bound, and the chunked case
  // sends four times the bound.
  const std::vector<Case> cases = {
      {"nested too deep", talvik::testing::json_response(200, deep), "nested deeper than 512 levels"},
      {"announced too large", talvik::testing::json_response(200, std::string(2 << 20, ' ') + "{}"),
       "larger than 1048576 bytes"},
      {"chunked past the limit", talvik::testing::chunked_response(endless), "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    server_.route("GET", "/latest.json", c.response);
    start(settings({server_.url("/latest.json")}));
    auto answer = check();
    ASSERT_FALSE(answer);
    // Only the start of the error is printed, keeping a failure's output short.
    EXPECT_NE(answer.error().find(c.why), std::string::npos) << answer.error().substr(0, 300);
  }
}

// The manifest is not signed, so only the signed trusted comment ties a
// signature to one release: it must name the offered version and the file
// downloaded, as fields apart by any white space, and no other version or
// file. A genuinely signed old installer offered as a newer version, or a
// signed file handed out under another name, is refused.
TEST_F(UpdaterTest, TrustedCommentMustNameTheOfferedVersionAndFile) {
  const std::string file = kInstaller;
  // Exact error texts for offered version 9.0.0 and this build's file name.
  const std::string no_version = "the signature's trusted comment names no version (it must hold version:9.0.0)";
  const std::string no_file = "the signature's trusted comment names no file (it must hold file:" + file + ")";
  auto version = [](const std::string& v) { return "the signature is for version " + v + ", not for the offered 9.0.0"; };
  auto other_file = [&](const std::string& f) { return "the signature is for the file " + f + ", not for " + file; };
  const std::string fields = "file:" + file + " version:9.0.0";
  struct Case {
    std::string comment;
    std::string why;  // empty: accepted
  };
  // Every signature is valid under key_, so each outcome rests on the comment alone; a leading v
  // is accepted, while 09.0.0 and 9.0 count as other versions and a bare 1.0.0 after the fields
  // still counts as one.
  const std::vector<Case> cases = {
      {fields, ""},
      {"version:9.0.0 file:" + file, ""},
      {"timestamp:1765000000\tfile:" + file + "\tversion:9.0.0\thashed", ""},
      {"version:v9.0.0 file:" + file, ""},
      {"  file:" + file + "   version:9.0.0  ", ""},
      {"file:" + file + "\u00A0version:9.0.0", ""},
      {"file:" + file + "\u3000version:9.0.0", ""},
      {"file:" + file + "\vversion:9.0.0\f", ""},
      {"talvik 9.0.0 windows " + fields, ""},
      {fields + " talvik v9.0.0+build.7 (x86_64)", ""},
      // minisign's default comment, for the old release's file and for this one.
      {"timestamp:1765000000\tfile:talvik-1.0.0.sh\thashed", no_version},
      {"timestamp:1765000000\tfile:" + file + "\thashed", no_version},
      {"file:talvik-1.0.0.sh", no_version},
      {"talvik-1.0.0 release", no_version},
      {"", no_version},
      {"nightly build", no_version},
      // Not a version field: another name, another separator, glued to another field.
      {"Version:1.0.0 file:" + file, no_version},
      {"Version:9.0.0 file:" + file, no_version},
      {"version=1.0.0 file:" + file, no_version},
      {"timestamp:1;version:1.0.0 file:" + file, no_version},
      {"01.0.0 file:" + file, no_version},
      {"file:" + file + "\u200Bversion:9.0.0", no_version},  // a zero-width space is no white space
      // Another version after white space of any kind.
      {fields + "\vversion:1.0.0", version("1.0.0")},
      {fields + "\fversion:1.0.0", version("1.0.0")},
      {fields + "\u00A0version:1.0.0", version("1.0.0")},
      {fields + "\u3000version:1.0.0", version("1.0.0")},
      {fields + "\u2028version:1.0.0", version("1.0.0")},
      {fields + "\u0085version:1.0.0", version("1.0.0")},
      {"version:1.0.0 file:" + file, version("1.0.0")},
      {"version:9.0.0-rc.1 file:" + file, version("9.0.0-rc.1")},
      {"version:9.0.0+build.7 file:" + file, version("9.0.0+build.7")},
      {"version:09.0.0 file:" + file, version("09.0.0")},
      {"version:9.0 file:" + file, version("9.0")},
      {fields + " talvik 1.0.0 linux", version("1.0.0")},
      {fields + " replaces (1.0.0),", version("1.0.0")},
      // The file.
      {"version:9.0.0", no_file},
      {"version:9.0.0 talvik-9.0.0-setup.exe", no_file},
      {"version:9.0.0 file:talvik-1.0.0.sh", other_file("talvik-1.0.0.sh")},
      {"version:9.0.0 file:" + file + ".old", other_file(file + ".old")},
      {fields + "\u2003file:other.sh", other_file("other.sh")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.comment));
    app_.reset();
    // Clears the previous case's download so anything_in_temp reflects only this case.
    std::filesystem::remove_all(dir_.path() / "temp");
    start_with_manifest(manifest("9.0.0", server_.url(kInstallerPath), minisig(key_, installer_, {.comment = c.comment})));
    auto update = check();
    // The check accepts every case; the trusted comment is judged only when the file is
    // downloaded.
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    auto answer = app_->invoke("main", "plugin:updater|download", Json{{"onEvent", "__CHANNEL__:9"}, {"rid", (*update)["rid"]}});
    if (c.why.empty()) {
      EXPECT_TRUE(answer) << answer.error();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "signature verification failed: " + c.why);
    // A refused download leaves nothing behind in temp.
    EXPECT_FALSE(anything_in_temp());
  }
}

// The same with signatures of the minisign tool: its default comment, a
// release's "file:... version:..." and an old release's own comment offered
// as a newer version.
TEST_F(UpdaterTest, ToolSignedCommentsAreCheckedAgainstTheManifest) {
  struct Case {
    const char* name;
    const char* offered;
    const char* path;
    const char* signature;
    const char* why;  // empty: accepted
  };
  // Each case serves kToolInstaller at path and offers version offered; the comment must name that
  // version and the last segment of path.
  const std::vector<Case> cases = {
      {"default comment", "2.0.0", "/inst.sh", kToolDefaultCommentSignature, "names no version"},
      {"release comment", "2.0.0", "/inst.sh", kToolReleaseSignature, ""},
      {"release offered as a later version", "9.9.9", "/inst.sh", kToolReleaseSignature, "for version 2.0.0"},
      {"old release offered as a newer one", "9.9.9", "/inst.sh", kToolOldReleaseSignature, "names no version"},
      {"release comment, other name", "2.0.0", "/talvik-2.0.0-setup.sh", kToolReleaseSignature,
       "for the file inst.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    std::filesystem::remove_all(dir_.path() / "temp");
    // A plain, unchunked body for this case's path.
    server_.route("GET", c.path, talvik::testing::text_response(200, kToolInstaller));
    server_.route("GET", "/latest.json", talvik::testing::json_response(
                                             200, manifest(c.offered, server_.url(c.path), c.signature).dump()));
    // These signatures verify only under the release key, given as its public key file
    // base64-encoded once more.
    start(Json{{"endpoints", {server_.url("/latest.json")}}, {"pubkey", b64(kToolReleasePublicKey)}});
    auto update = check();
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    // Downloaded only: a shell script is no Windows installer.
    auto answer = app_->invoke("main", "plugin:updater|download", Json{{"onEvent", "__CHANNEL__:4"}, {"rid", (*update)["rid"]}});
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(answer) << answer.error();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("signature verification failed: ")) << answer.error();
    EXPECT_NE(answer.error().find(c.why), std::string::npos) << answer.error();
    EXPECT_FALSE(anything_in_temp());
  }
}

// An endless or huge installer body stops at a bound, before the disk fills;
// a legacy signature, checked over the file held in memory, at a lower one.
TEST_F(UpdaterTest, InstallerDownloadsAreBounded) {
  // A 256 KiB block, served once under a false length or repeated without end.
  const std::string block(256 * 1024, 'x');
  // Sends one block but announces length; with close-delimited framing the body ends when the
  // connection closes, so the refusal can only come from the announced length.
  auto announced = [&](uint64_t length) {
    talvik::testing::TestResponse r = talvik::testing::text_response(200, block, "application/octet-stream");
    r.framing = talvik::testing::Framing::CloseDelimited;
    r.headers.emplace_back("Content-Length", std::to_string(length));
    return r;
  };
  // A chunked body that repeats the block forever.
  auto endless = [&] {
    talvik::testing::TestResponse r = talvik::testing::chunked_response({block});
    r.endless = true;
    return r;
  };
  const std::string legacy_limit = "download failed: the installer is larger than 64 MiB, the most a legacy "
                                   "(non-prehashed) signature covers";
  const std::string limit = "download failed: the installer is larger than 512 MiB";
  struct Case {
    const char* name;
    talvik::testing::TestResponse response;
    bool prehashed;
    std::string why;
  };
  // One byte past each bound: 64 << 20 is 67108864, the most a legacy signature covers, and 512 <<
  // 20 is 536870912 for any installer.
  const std::vector<Case> cases = {
      {"legacy, announced past its bound", announced((uint64_t{64} << 20) + 1), false, legacy_limit},
      {"legacy, endless", endless(), false, legacy_limit},
      // An endless body stops by the same count as the legacy one, 512 MiB in.
      {"prehashed, announced past the bound", announced((uint64_t{512} << 20) + 1), true, limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    server_.route("GET", kInstallerPath, c.response);
    start_with_manifest(manifest("1.2.0", server_.url(kInstallerPath), minisig(key_, installer_, {.prehashed = c.prehashed})));
    auto update = check();
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    // 64 MiB take a while under Wine.
    auto answer = app_->backend().invoke("main", "plugin:updater|download_and_install",
                                         Json{{"onEvent", "__CHANNEL__:9"}, {"rid", (*update)["rid"]}}, std::nullopt,
                                         std::chrono::minutes(2));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.why);
    // The partial download is removed and the installer never starts.
    EXPECT_FALSE(anything_in_temp());
    EXPECT_FALSE(std::filesystem::exists(marker_));
  }
}

TEST_F(UpdaterTest, FailedDownloadIsReported) {
  // /gone.sh has no route, so the download gets a 404.
  start_with_manifest(manifest("1.2.0", server_.url("/gone.sh"), minisig(key_, installer_)));
  auto update = check();
  ASSERT_TRUE(update && update->is_object());
  auto answer = app_->invoke("main", "plugin:updater|download_and_install",
                             Json{{"onEvent", "__CHANNEL__:9"}, {"rid", (*update)["rid"]}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("download failed: status 404"), std::string::npos) << answer.error();
  // The failed download leaves no file in temp.
  EXPECT_FALSE(anything_in_temp());
}

TEST_F(UpdaterTest, SignaturesMadeByTheMinisignToolVerify) {
  struct Case {
    const char* name;
    std::string served;
    const char* signature;
    bool good;
  };
  // The good cases serve exactly what the tool signed; appending "#" changes the file, so both
  // signature forms must then fail.
  const std::vector<Case> cases = {
      {"prehashed", kToolInstaller, kToolSignature, true},
      {"legacy", kToolInstaller, kToolLegacySignature, true},
      {"prehashed, other file", std::string(kToolInstaller) + "#", kToolSignature, false},
      {"legacy, other file", std::string(kToolInstaller) + "#", kToolLegacySignature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    // Served under the name its trusted comment gives ("file:inst.sh").
    server_.route("GET", "/inst.sh", talvik::testing::text_response(200, c.served));
    server_.route("GET", "/latest.json", talvik::testing::json_response(
                                             200, manifest("2.0.0", server_.url("/inst.sh"), c.signature).dump()));
    // These verify under the tool's public key file, base64-encoded once more as the settings
    // require.
    start(Json{{"endpoints", {server_.url("/latest.json")}}, {"pubkey", b64(kToolPublicKey)}});
    auto update = check();
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    auto answer = app_->invoke("main", "plugin:updater|download", Json{{"onEvent", "__CHANNEL__:4"}, {"rid", (*update)["rid"]}});
    // Download only: a bad signature shows as a failed download, a good one as success.
    EXPECT_EQ(bool(answer), c.good) << (answer ? answer->dump() : answer.error());
  }
}

}  // namespace
