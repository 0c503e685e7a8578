// The fuzz targets, each through the entry point the outside reaches.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "fuzz.h"
#include "history/history.h"
#include "kiln/json.h"
#include "kiln/plugin.h"
#include "kiln/store.h"
#include "kiln/testing/test_backend.h"
#include "minisign_tool_files.h"
#include "test_http_server.h"
#include "updater_minisign.h"

namespace talvik::fuzz {

namespace {

namespace fs = std::filesystem;
using kiln::Json;
using kiln::testing::TestApp;
using talvik::testing::kToolDefaultCommentSignature;
using talvik::testing::kToolInstaller;
using talvik::testing::kToolLegacySignature;
using talvik::testing::kToolOldReleaseSignature;
using talvik::testing::kToolPublicKey;
using talvik::testing::kToolReleaseSignature;
using talvik::testing::kToolSignature;

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

// An object of n members, some keys repeated: the shape whose reading once
// cost the square of its size.
std::string many_keys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i % (n - n / 8)) + "\":" + std::to_string(i);
  return text + "}";
}

// A scratch folder and an application on the in-process backend, made anew
// every so many inputs so tables and answers do not pile up.
struct Harness {
  fs::path root;
  std::function<kiln::AppBuilder()> plugins;
  std::function<kiln::AppContext()> context;
  std::unique_ptr<TestApp> app;
  uint64_t inputs = 0;

  Harness() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("talvik-fuzz-" + std::to_string(rd()));
  }
  ~Harness() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "roaming" / "org.kiln.test"; }
  TestApp& get(uint64_t every) {
    if (app && inputs++ % every != 0) return *app;
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    auto backend = std::make_shared<kiln::testing::TestBackend>();
    backend->set_roaming_data_dir(root / "roaming");
    backend->set_temp_dir(root / "temp");
    backend->set_executable_dir(root / "bin");
    auto started = TestApp::start(plugins(), context(), backend);
    if (!started) {
      std::fprintf(stderr, "cannot start the application: %s\n", started.error().c_str());
      std::abort();
    }
    app = std::move(*started);
    return *app;
  }
};

Target bridge_target() {
  auto h = std::make_shared<Harness>();
  h->plugins = [] {
    kiln::AppBuilder b;
    b.plugin(kiln::store_plugin()).plugin(kiln::updater_plugin());
    return b;
  };
  h->context = [] {
    return kiln::testing::test_context(
        {"plugin:app|version", "plugin:store|load", "plugin:store|get_store", "plugin:store|set", "plugin:store|get",
         "plugin:store|keys", "plugin:store|entries", "plugin:store|delete", "plugin:store|save",
         "plugin:store|reload", "plugin:image|new", "plugin:image|from_bytes", "plugin:image|size",
         "plugin:image|rgba", "plugin:resources|close", "plugin:updater|check", "plugin:updater|download",
         "plugin:updater|install", "plugin:path|join", "plugin:path|basename", "plugin:window|title"});
  };
  Target t;
  t.name = "bridge";
  t.seeds = {
      R"({"id":1,"cmd":"plugin:store|load","args":{"path":"settings.json"}})",
      R"({"id":2,"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":[1,{"a":"b"},"\ud83d\ude00"]}})",
      R"({"id":3,"cmd":"plugin:image|new","args":{"rgba":[1,2,3,4],"width":1,"height":1}})",
      R"({"id":4,"cmd":"plugin:image|size","args":{"rid":2}})",
      R"({"id":5,"cmd":"plugin:store|get","args":{"rid":2,"key":"k"}})",
      R"({"id":6,"cmd":"plugin:resources|close","args":{"rid":1}})",
      R"({"id":7,"cmd":"plugin:updater|install","args":{"rid":1}})",
      R"({"id":8,"cmd":"plugin:store|save","args":{"rid":1}})",
      R"({"id":9,"cmd":"plugin:path|join","args":{"paths":["a","..","b"]}})",
      R"({"id":10,"cmd":"plugin:window|title","args":{"label":"settings"}})",
      // Answered though they cannot be taken: bytes that are not UTF-8, bytes after the envelope.
      "{\"id\":11,\"cmd\":\"plugin:store|lo\xED\xA0\x80" "ad\",\"args\":{\"path\":\"\xC0\xAF\"}}",
      R"({"id":12,"cmd":"plugin:store|load","args":{"path":"set\u0000tings.json"}} {"id":13})",
      // Answered though cut or strewn with bytes a parser stops at: cut after the id, inside a
      // string, inside a multi-byte sequence; 0xFF between members; a raw NUL and a raw control in
      // strings.
      R"({"id":14,)",
      R"({"id":15,"cmd":"plugin:store|load","args":{"path":"sett)",
      "{\"id\":16,\"cmd\":\"plugin:store|set\",\"args\":{\"rid\":1,\"key\":\"\xE2\x82",
      "{\"id\":17,\xFF\"cmd\":\"plugin:app|version\"}",
      std::string("{\"id\":18,\"cmd\":\"plugin:store|get\",\"args\":{\"rid\":1,\"key\":\"k\0\x01\"}}", 63),
      R"({"args":{"id":19,"rid":[1,{"id":20}]},"cmd":"plugin:store|save","id":21)",
  };
  t.seeds.push_back(R"({"id":14,"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":)" + many_keys(4000) + "}}");
  t.run = [h](std::string_view input) {
    TestApp& app = h->get(2000);
    app.backend().send_message({"main", "main", "kiln://localhost/index.html", std::string(input)});
    // Now and then wait for the loop, so the queue stays short.
    if (h->inputs % 32 == 0) (void)app.invoke("main", "plugin:app|version");
  };
  t.finish = [h] { h->app.reset(); };
  return t;
}

Target store_target() {
  auto h = std::make_shared<Harness>();
  h->plugins = [] {
    kiln::AppBuilder b;
    b.plugin(kiln::store_plugin());
    return b;
  };
  h->context = [] { return kiln::testing::test_context(); };
  Target t;
  t.name = "store";
  t.seeds = {R"({"shortcut":"Alt+Q","vocab":"Kiln, Talg","indicator_position":"top-left"})",
             R"({"history":[{"id":"a","text":"t","timestamp":1,"duration_ms":2,"word_count":1}]})", "{}",
             R"({"a":{"b":[[[[{"c":null}]]]]}})", many_keys(5000)};
  t.run = [h](std::string_view input) {
    TestApp& app = h->get(500);
    std::string name = "s" + std::to_string(h->inputs) + ".json";
    fs::create_directories(h->data());
    std::ofstream(h->data() / name, std::ios::binary) << input;
    auto store = kiln::open_store(app.handle(), name);
    if (!store) std::abort();
    for (const char* key : {"shortcut", "history", "a"}) (void)kiln::store_get(*store, key);
    kiln::store_set(*store, "fuzz", Json(1));
    (void)kiln::store_save(*store);
  };
  t.finish = [h] { h->app.reset(); };
  return t;
}

Target history_target() {
  Target t;
  t.name = "history";
  t.seeds = {R"([{"id":"a","text":"drei Teile","timestamp":7,"duration_ms":0,"word_count":2}])",
             R"([["a","",18446744073709551615,0,18446744073709551615]])",
             R"([{"id":"a","text":"t","timestamp":-4}])", "[]", R"({"history":[]})", "[" + many_keys(2000) + "]"};
  t.run = [](std::string_view input) {
    auto json = kiln::parse_json(input);
    if (!json) return;
    auto items = history_items_from_json(*json);
    if (!items) return;
    Json back = history_items_to_json(*items);
    auto again = history_items_from_json(back);
    if (!again || *again != *items) std::abort();  // what is written reads back the same
  };
  return t;
}

Target manifest_target() {
  auto server = std::make_shared<talvik::testing::TestHttpServer>();
  auto body = std::make_shared<std::pair<std::mutex, std::string>>();
  server->route("GET", "/latest.json", [body](const talvik::testing::RecordedRequest&) {
    std::lock_guard lock(body->first);
    return talvik::testing::json_response(200, body->second);
  });
  auto h = std::make_shared<Harness>();
  h->plugins = [] {
    kiln::AppBuilder b;
    b.plugin(kiln::updater_plugin());
    return b;
  };
  h->context = [server] {
    auto c = kiln::testing::test_context({"plugin:updater|check"});
    c.package.version = *kiln::parse_semver("1.1.4");
    c.config.plugins["updater"] = Json{{"endpoints", {server->url("/latest.json")}}, {"pubkey", base64(kToolPublicKey)}};
    return c;
  };
  Target t;
  t.name = "manifest";
  std::string url = server->url("/installer.sh");
  t.seeds = {
      Json{{"version", "1.2.0"}, {"notes", "n"}, {"pub_date", "2026-12-01T10:00:00Z"},
           {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", kToolSignature}}}}}}
          .dump(),
      Json{{"version", "v1.1.4"}, {"platforms", Json::object()}}.dump(),
      Json{{"version", "2.0.0-rc.1+b"}, {"platforms", {{"linux-x86_64", {{"url", "https://x/y"}, {"signature", ""}}}}}}
          .dump(),
  };
  t.run = [h, body](std::string_view input) {
    TestApp& app = h->get(1000);
    {
      std::lock_guard lock(body->first);
      body->second = std::string(input);
    }
    (void)app.invoke("main", "plugin:updater|check");
  };
  t.finish = [h, server] { h->app.reset(); };
  return t;
}

Target minisign_target() {
  auto key = kiln::parse_minisign_public_key(kToolPublicKey);
  if (!key) std::abort();
  Target t;
  t.name = "minisign";
  t.seeds = {kToolPublicKey, kToolSignature, kToolLegacySignature, base64(kToolSignature),
             kToolDefaultCommentSignature, kToolReleaseSignature, kToolOldReleaseSignature};
  t.run = [key = *key](std::string_view input) {
    (void)kiln::trusted_comment_claims(input);
    (void)kiln::parse_minisign_public_key(input);
    (void)kiln::parse_minisign_public_key_base64(input);
    (void)kiln::base64_decode(input);
    std::string_view installer = kToolInstaller;
    auto st = kiln::verify_minisign(key, input, std::span(reinterpret_cast<const uint8_t*>(installer.data()), installer.size()));
    // Only the two real signatures may verify.
    if (st && input != kToolSignature && input != kToolLegacySignature && input != base64(kToolSignature)) {
      auto sig = kiln::parse_minisign_signature(input);
      auto real = kiln::parse_minisign_signature(sig && sig->prehashed ? kToolSignature : kToolLegacySignature);
      if (!sig || !real || sig->signature != real->signature || sig->trusted_comment != real->trusted_comment) std::abort();
    }
  };
  return t;
}

}  // namespace

std::vector<Target> targets() {
  return {bridge_target(), store_target(), history_target(), manifest_target(), minisign_target()};
}

}  // namespace talvik::fuzz
