// The updater's page commands: read the update manifest, download the
// installer, check its minisign signature and start it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "app_core.h"
#include "kiln/http.h"
#include "kiln/plugin.h"
#include "kiln/runtime.h"
#include "updater_install.h"
#include "updater_minisign.h"

namespace kiln {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::minutes(10);
// 1u << 20 bytes is 1 MiB. It bounds the manifest body in read_bounded.
constexpr size_t kManifestMaxBytes = 1u << 20;
// Far above any installer of ours; an endless body stops here.
constexpr uint64_t kInstallerMaxBytes = uint64_t{512} << 20;
constexpr std::string_view kNotConfigured = "updater is not available in this build";

// Read once by initialize and copied into each command's task, so a task keeps the settings it
// started with.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  MinisignPublicKey pubkey;
};

// The manifest's key for this build and the installer kind that put this
// copy in place: "windows-x86_64" (the NSIS installer), "windows-x86_64-msi".
std::string platform_key(InstallKind kind) {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string key = os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string key = os + "-aarch64";
#else
  std::string key = os + "-unknown";
#endif
  // Linux on aarch64 with a Setup install gives "linux-aarch64". Only Msi adds the "-msi" suffix.
  return kind == InstallKind::Msi ? key + "-msi" : key;
}

// Without a known executable folder, the kind falls back to Setup. The product name is the
// configured app_name, or the package name when that is absent.
InstallKind this_install_kind(const AppHandle& app) {
  const AppContext& context = app_context(app);
  auto folder = app.core().backend->executable_dir();
  if (!folder) return InstallKind::Setup;
  return installed_kind(context.config.app_name.value_or(context.package.name), *folder);
}

// Plain http only to this machine (local test servers); everything else over TLS.
bool transport_allowed(std::string_view url) { return http_address_is_tls_or_local(url); }

Result<UpdaterSettings> read_settings(const AppContext& context) {
  auto it = context.config.plugins.find("updater");
  // A missing or null "updater" entry means the updater is not configured, which is reported
  // differently from settings that are present but malformed.
  if (it == context.config.plugins.end() || it->second.is_null()) return fail(std::string(kNotConfigured));
  const Json& s = it->second;
  auto invalid = [](std::string why) { return fail("the updater settings are invalid: " + why); };
  if (!s.is_object()) return invalid("expected an object");
  auto endpoints = s.find("endpoints");
  if (endpoints == s.end() || !endpoints->is_array() || endpoints->empty())
    return invalid("`endpoints` must be a non-empty array of addresses");
  UpdaterSettings out;
  // Every endpoint must be a text that passes the transport check. One bad entry rejects the whole
  // settings object.
  for (const Json& e : *endpoints) {
    if (!e.is_string()) return invalid("`endpoints` must hold texts");
    std::string url = e.get<std::string>();
    if (!transport_allowed(url)) return invalid("the endpoint " + url + " is not an https address");
    out.endpoints.push_back(std::move(url));
  }
  auto pubkey = s.find("pubkey");
  if (pubkey == s.end() || !pubkey->is_string()) return invalid("`pubkey` must be a text");
  // The public key is parsed here once, so a bad key shows up at initialization rather than at the
  // first download.
  auto key = parse_minisign_public_key_base64(pubkey->get<std::string>());
  if (!key) return invalid("`pubkey`: " + key.error());
  out.pubkey = *key;
  return out;
}

// An offered update, held for the page as a resource.
struct PendingUpdate {
  std::string version;
  std::string url;
  std::string signature;
  std::string installer_name;
  // It can differ from installer_name. For ".../My%20App.exe", this is "My App.exe" while
  // installer_name is "installer".
  std::string url_file_name;  // the file the address names, for the signature's "file:"
  InstallKind kind = InstallKind::Setup;
  // Guards busy and verified, which the download and install tasks read and write.
  std::mutex mu;
  // Set while one task downloads or installs this update, so a second request for the same update
  // is refused instead of running alongside.
  bool busy = false;
  std::optional<std::filesystem::path> verified;  // the installer on disk, once its signature checked out
};

// Accepts the channel as a plain unsigned number, or as "__CHANNEL__:" followed by digits only.
// "__CHANNEL__:42" gives 42, while "__CHANNEL__:" and "__CHANNEL__:-1" give nullopt. Digits too
// large for 64 bits make stoull throw, which also yields nullopt.
std::optional<uint64_t> channel_of(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("onEvent");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (!it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!s.starts_with(prefix)) return std::nullopt;
  std::string digits = s.substr(prefix.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  try {
    return std::stoull(digits);
  } catch (...) {
    return std::nullopt;
  }
}

// The last path segment when it is a plain file name; a fixed name otherwise.
std::string installer_name_from(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // With no '/', rfind returns npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
               std::all_of(name.begin(), name.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
               });
  return plain ? std::string(name) : "installer";
}

// The last path segment as the address names it, percent escapes decoded.
std::string url_file_name_from(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  return percent_decode(path.substr(path.rfind('/') + 1));
}

// The signed trusted comment ties the signature to one release: it must name
// the offered version and the downloaded file, and may name no other.
Status check_trusted_comment(const MinisignSignature& sig, const PendingUpdate& update) {
  const TrustedCommentClaims claims = trusted_comment_claims(sig.trusted_comment);
  // Both a version and a file claim are required. A comment naming only one of them fails.
  if (claims.versions.empty())
    return fail("the signature's trusted comment names no version (it must hold version:" + update.version + ")");
  if (claims.files.empty())
    return fail("the signature's trusted comment names no file (it must hold file:" + update.url_file_name + ")");
  auto other_version = [&](const std::string& v) {
    return fail("the signature is for version " + v + ", not for the offered " + update.version);
  };
  // Tagged versions must print exactly as the offered version, which check stored as format_semver
  // output.
  for (const auto& v : claims.versions) {
    auto named = parse_semver(v);
    if (!named || format_semver(*named) != update.version) return other_version(v);
  }
  // Free text may say more of the release ("1.2.0+build.7"), not another one.
  auto offered = parse_semver(update.version);
  // Bare versions are compared by compare_semver instead. If the offered version does not parse,
  // every bare version fails.
  for (const auto& v : claims.bare_versions) {
    auto named = parse_semver(v);
    if (!named || !offered || compare_semver(*named, *offered) != 0) return other_version(v);
  }
  // Each file claim must equal the decoded file name exactly, including case.
  for (const auto& f : claims.files) {
    if (f != update.url_file_name)
      return fail("the signature is for the file " + f + ", not for " + update.url_file_name);
  }
  return ok();
}

std::string status_text(uint16_t status) {
  std::string text = "status " + std::to_string(status);
  if (auto reason = http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
  return text;
}

// The whole body, refused past limit bytes (an endless body must not fill the memory).
Result<std::string> read_bounded(HttpResponse& resp, size_t limit) {
  // A declared Content-Length over the limit fails before any body is read.
  if (auto length = resp.content_length(); length && *length > limit)
    return fail("the answer is larger than " + std::to_string(limit) + " bytes");
  std::string all;
  for (;;) {
    auto chunk = resp.next_chunk();
    if (!chunk) return fail(chunk.error());
    // An empty chunk marks the end of the body.
    if (!*chunk) return all;
    // all.size() never exceeds limit, so the subtraction cannot wrap. With 1,048,000 bytes held
    // against a 1 MiB limit (1,048,576 bytes), a 1000-byte chunk exceeds the remaining 576 bytes
    // and fails.
    if ((*chunk)->size() > limit - all.size()) return fail("the answer is larger than " + std::to_string(limit) + " bytes");
    all.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
}

// Endpoints are tried in order, and send failures and non-2xx statuses move on to the next one.
// Once an endpoint answers with 2xx, a body too large or invalid JSON fails at once without trying
// the rest.
Result<Json> fetch_manifest(const std::vector<std::string>& endpoints) {
  auto client = http_client_with_timeout(kCheckTimeout);
  if (!client) return fail(client.error());
  std::string errors;
  for (const auto& url : endpoints) {
    auto resp = http_send(*client, http_request("GET", url));
    std::string why;
    if (!resp) {
      why = resp.error();
    } else if (resp->status() < 200 || resp->status() >= 300) {
      why = status_text(resp->status());
    } else {
      auto text = read_bounded(*resp, kManifestMaxBytes);
      if (!text) return fail("could not fetch the update manifest from " + url + ": " + text.error());
      auto body = parse_json(*text);
      if (!body) return fail("the update manifest from " + url + " is not valid JSON: " + body.error());
      return std::move(*body);
    }
    // Collected reasons read "a: status 404 Not Found; b: …" when every endpoint fails.
    if (!errors.empty()) errors += "; ";
    errors += url + ": " + why;
  }
  return fail("could not fetch the update manifest: " + errors);
}

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  // Even a failed Result is stored, so every later command answers with why the settings were
  // refused.
  Status initialize(const AppHandle& app) override {
    auto settings = read_settings(app_context(app));
    std::lock_guard lock(mu_);
    settings_ = std::move(settings);
    return ok();
  }

  // Returns false only for commands it does not own. Every owned command returns true, whether it
  // answered at once or handed the work to a task.
  bool handle(const AppHandle& app, PluginCall& call) override {
    const std::string& cmd = call.command;
    bool known = cmd == "check" || cmd == "download" || cmd == "install" || cmd == "download_and_install";
    if (!known) return false;
    auto settings = current_settings();
    if (!settings) {
      call.responder.respond(fail(settings.error()));
      return true;
    }
    if (cmd == "check") {
      spawn_task(app, [this, app, settings = *settings, responder = call.responder] {
        responder.respond(check(app, settings));
      });
      return true;
    }

    // Prefixed with the plugin name so errors from arg_u64 name the command as the page called it.
    std::string full = "plugin:updater|" + cmd;
    CommandCall c{full, call.args, call.window_label, call.webview_label, call.responder};
    auto rid = arg_u64(c, "rid");
    if (!rid) {
      call.responder.respond(fail(rid.error()));
      return true;
    }
    // The rid must name a PendingUpdate registered by an earlier check.
    auto found = find_resource<PendingUpdate>(app.core(), *rid, "an update");
    if (!found) {
      call.responder.respond(fail(found.error()));
      return true;
    }
    auto update = std::move(*found);
    std::optional<uint64_t> channel;
    // Only "install" runs without a channel, because it sends no progress events.
    if (cmd != "install") {
      channel = channel_of(call.args);
      if (!channel) {
        call.responder.respond(fail("invalid args `onEvent` for command `" + full + "`: expected a channel"));
        return true;
      }
    }
    // "download" only downloads, "install" only installs, and "download_and_install" does both.
    bool download = cmd != "install";
    bool install = cmd != "download";
    spawn_task(app, [app, settings = *settings, update, channel, download, install, label = call.window_label,
                     responder = call.responder] {
      {
        std::lock_guard lock(update->mu);
        if (update->busy) {
          responder.respond(fail("this update is already being downloaded or installed"));
          return;
        }
        update->busy = true;
      }
      Status st = ok();
      // *channel is safe here, since download is true only when the channel was found above.
      if (download) st = download_verified(app, settings, *update, label, *channel);
      // start_installer needs verified to be set, either by this download or by an earlier one for
      // the same rid.
      if (st && install) st = start_installer(app, *update);
      {
        std::lock_guard lock(update->mu);
        // Cleared before answering, so a failed download or install can be retried on the same
        // rid.
        update->busy = false;
      }
      if (!st) {
        responder.respond(fail(st.error()));
        return;
      }
      responder.respond(Json());
      // The app exits only after the answer is sent and the installer has started.
      if (install) exit_app(app, 0);
    });
    return true;
  }

 private:
  Result<UpdaterSettings> current_settings() {
    std::lock_guard lock(mu_);
    // settings_ is empty only before initialize has run.
    if (!settings_) return fail(std::string(kNotConfigured));
    return *settings_;
  }

  Result<Json> check(const AppHandle& app, const UpdaterSettings& settings) {
    auto manifest = fetch_manifest(settings.endpoints);
    if (!manifest) return fail(manifest.error());
    const Json& m = *manifest;
    if (!m.is_object()) return fail("the update manifest is not a JSON object");
    auto version_it = m.find("version");
    if (version_it == m.end() || !version_it->is_string()) return fail("the update manifest has no `version` text");
    std::string version_text = version_it->get<std::string>();
    std::string_view bare = version_text;
    // A leading "v" or "V" is dropped, so "v1.3.0" parses as 1.3.0.
    if (bare.starts_with('v') || bare.starts_with('V')) bare.remove_prefix(1);
    auto offered = parse_semver(bare);
    if (!offered) return fail("the update manifest's version \"" + version_text + "\" is invalid: " + offered.error());
    const SemVer& current = app_context(app).package.version;
    // An offered version not newer than the running one gives null JSON, which tells the page
    // there is no update.
    if (compare_semver(*offered, current) <= 0) return Json();

    // The entry is chosen for the kind that installed this copy, so an MSI install looks up the
    // "-msi" key.
    const InstallKind kind = this_install_kind(app);
    std::string key = platform_key(kind);
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(key))
      return fail("the update manifest has no entry for platform " + key);
    const Json& entry = (*platforms)[key];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
      return fail("the update manifest's entry for platform " + key + " needs `url` and `signature` texts");
    std::string url = entry["url"].get<std::string>();
    if (!transport_allowed(url)) return fail("the installer address " + url + " is not an https address");

    auto update = std::make_shared<PendingUpdate>();
    // Stored in formatted form, which is what check_trusted_comment matches tagged versions
    // against.
    update->version = format_semver(*offered);
    update->url = url;
    update->signature = entry["signature"].get<std::string>();
    update->installer_name = installer_name_from(url);
    update->url_file_name = url_file_name_from(url);
    update->kind = kind;
    // The shared PendingUpdate stays held as a resource, and later commands find it by the
    // returned rid.
    uint64_t rid = add_resource(app.core(), "an update", update);

    Json answer = Json::object();
    answer["rid"] = rid;
    answer["currentVersion"] = format_semver(current);
    answer["version"] = update->version;
    auto date = m.find("pub_date");
    // Missing or non-text pub_date and notes become null rather than failing the check.
    answer["date"] = date != m.end() && date->is_string() ? *date : Json();
    auto notes = m.find("notes");
    answer["body"] = notes != m.end() && notes->is_string() ? *notes : Json();
    answer["rawJson"] = m;
    return answer;
  }

  static void send_event(const AppHandle& app, const std::string& label, uint64_t channel, Json message) {
    // The page's scripts run on the loop; posting keeps the events ahead of the answer.
    post_to_loop(app, [app, label, channel, message = std::move(message)] {
      app.core().backend->deliver_callback(label, channel, message);
    });
  }

  // A fresh private folder: nobody can have planted a file or link at the installer's path.
  static Result<std::filesystem::path> private_folder(const AppHandle& app) {
    auto temp = temp_folder(app);
    if (!temp) return fail(temp.error());
    std::random_device rd;
    char suffix[17];
    // Two random 32-bit values as eight hex digits each fill 16 characters plus the terminating
    // NUL, matching suffix's 17 bytes.
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    std::string base = app_context(app).config.identifier.empty() ? "kiln" : app_context(app).config.identifier;
    std::filesystem::path dir = *temp / (base + "-update-" + suffix);
    std::error_code ec;
    // Errors here are ignored, because create_directory below reports any real failure.
    std::filesystem::create_directories(*temp, ec);
    // create_directory returns false when the folder already exists, and that case is refused
    // rather than reused.
    if (!std::filesystem::create_directory(dir, ec) || ec)
      return fail("could not create " + dir.string() + ": " + (ec ? ec.message() : "it exists already"));
    // owner_all leaves access to the owner only.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return fail("could not protect " + dir.string() + ": " + ec.message());
    return dir;
  }

  // Streamed to a file that cannot run until its signature checked out: the
  // installer is never held in memory whole, and what runs is what was checked.
  static Status download_verified(const AppHandle& app, const UpdaterSettings& settings, PendingUpdate& update,
                                  const std::string& label, uint64_t channel) {
    // The signature's form bounds the download: a legacy one is checked in memory.
    auto sig = parse_minisign_signature(update.signature);
    // The signature is parsed before any network traffic, so a malformed one costs no download.
    if (!sig) return fail("signature verification failed: " + sig.error());
    // The form of the signature chooses the size limit. A prehashed signature allows up to 512 MiB
    // (512 << 20 bytes).
    const uint64_t limit = sig->prehashed ? kInstallerMaxBytes : kMinisignLegacyMaxBytes;
    const std::string too_large = "download failed: the installer is larger than " + std::to_string(limit >> 20) +
                                  " MiB" +
                                  (sig->prehashed ? "" : ", the most a legacy (non-prehashed) signature covers");
    auto client = http_client_with_timeout(kDownloadTimeout);
    if (!client) return fail(client.error());
    auto resp = http_send(*client, http_request("GET", update.url));
    if (!resp) return fail("download failed: " + resp.error());
    if (resp->status() < 200 || resp->status() >= 300) return fail("download failed: " + status_text(resp->status()));
    auto length = resp->content_length();
    // A declared oversize body fails before the folder is even created.
    if (length && *length > limit) return fail(too_large);
    auto dir = private_folder(app);
    if (!dir) return fail("download failed: " + dir.error());
    std::filesystem::path file = *dir / update.installer_name;
    // Removes the whole private folder, so no partial or unverified installer is left behind.
    auto discard = [&](std::string why) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
      return fail(std::move(why));
    };
    // The page sees Started, then one Progress per chunk, then Finished once the file is closed.
    // Finished comes before verification, so a failed check still follows it.
    send_event(app, label, channel,
               Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (!out) return discard("download failed: could not write the installer to " + file.string());
      // Closed first: Windows removes no file that is still open.
      auto abandon = [&](std::string why) {
        out.close();
        return discard(std::move(why));
      };
      uint64_t received = 0;
      for (;;) {
        auto chunk = resp->next_chunk();
        if (!chunk) return abandon("download failed: " + chunk.error());
        if (!*chunk) break;
        received += (*chunk)->size();
        // The running count catches bodies that declared no length or lied about it.
        if (received > limit) return abandon(too_large);
        out.write(reinterpret_cast<const char*>((*chunk)->data()), std::streamsize((*chunk)->size()));
        if (!out) return abandon("download failed: could not write the installer to " + file.string());
        send_event(app, label, channel, Json{{"event", "Progress"}, {"data", {{"chunkLength", (*chunk)->size()}}}});
      }
      out.close();
      // Checked after close, because buffered data is only flushed there.
      if (!out) return discard("download failed: could not write the installer to " + file.string());
    }
    send_event(app, label, channel, Json{{"event", "Finished"}});
    // Verification reads the file on disk, the same bytes that will run.
    if (auto st = verify_minisign_file(settings.pubkey, *sig, file); !st)
      return discard("signature verification failed: " + st.error());
    if (auto st = check_trusted_comment(*sig, update); !st)
      return discard("signature verification failed: " + st.error());
    std::error_code ec;
    // owner_all replaces the mode and adds execute, which the POSIX spawn needs.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all, ec);
    if (ec) return discard("could not make the installer executable: " + ec.message());
    std::lock_guard lock(update.mu);
    // Set only after every check passed, under the mutex that start_installer reads it with.
    update.verified = file;
    return ok();
  }

  static Status start_installer(const AppHandle&, PendingUpdate& update) {
    std::filesystem::path file;
    {
      std::lock_guard lock(update.mu);
      if (!update.verified) return fail("the update has not been downloaded and verified yet");
      // The path is copied under the lock and the installer is started after the lock is released.
      file = *update.verified;
    }
    return start_installer_detached(file, update.kind);
  }

  std::mutex mu_;
  // Holds three states: empty before initialize, a failed Result, or usable settings.
  std::optional<Result<UpdaterSettings>> settings_;
};

}  // namespace

// Each call builds a fresh plugin with no settings until initialize runs.
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace kiln
