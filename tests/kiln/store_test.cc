// The key-value store: one table per name, read once, never losing content.
#include <gtest/gtest.h>

#include <thread>

#include "kiln/plugin.h"
#include "kiln/store.h"
#include "kiln_test_util.h"

namespace {

namespace fs = std::filesystem;
using kiln::Json;
using kiln::testing::TestApp;
using kiln_test::read_file;
using kiln_test::write_file;

class StoreTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> allowed = {}) {
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto started = TestApp::start(std::move(builder), kiln::testing::test_context(allowed), kiln_test::backend_in(dir_));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }
  fs::path data() const { return dir_.path() / "roaming" / "org.kiln.test"; }
  kiln::StoreHandle open(const std::string& name) {
    auto s = kiln::open_store(app_->handle(), name);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return *s;
  }

  kiln_test::ScratchDir dir_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(StoreTest, EveryOpenOfANameSharesOneTable) {
  start();
  auto a = open("settings.json");
  auto b = open("settings.json");
  kiln::store_set(a, "vocab", Json("Kiln, Talg"));
  EXPECT_EQ(kiln::store_get(b, "vocab"), Json("Kiln, Talg"));  // unsaved, seen at once
  EXPECT_EQ(kiln::store_get(open("history.json"), "vocab"), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(StoreTest, FileIsReadOnlyOnTheFirstOpen) {
  write_file(data() / "settings.json", R"({"shortcut":"Alt+Q","count":5})");
  start();
  auto first = open("settings.json");
  EXPECT_EQ(kiln::store_get(first, "shortcut"), Json("Alt+Q"));
  EXPECT_EQ(kiln::store_get(first, "count"), Json(5));
  write_file(data() / "settings.json", R"({"shortcut":"changed outside"})");
  EXPECT_EQ(kiln::store_get(open("settings.json"), "shortcut"), Json("Alt+Q"));
}

TEST_F(StoreTest, SaveWritesTheWholeTableAtomically) {
  start();
  auto s = open("settings.json");
  kiln::store_set(s, "a", Json("1"));
  kiln::store_set(s, "b", Json("2"));
  ASSERT_TRUE(kiln::store_save(s));
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"a", "1"}, {"b", "2"}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});  // no temporary file left
}

TEST_F(StoreTest, UnreadableContentIsMovedAsideNeverLost) {
  const std::vector<std::string> unreadable = {"{not json", "[1,2,3]", "\"text\"", ""};
  for (size_t i = 0; i < unreadable.size(); ++i) {
    SCOPED_TRACE(unreadable[i]);
    kiln_test::ScratchDir dir;
    auto backend = kiln_test::backend_in(dir);
    fs::path file = dir.path() / "roaming" / "org.kiln.test" / "settings.json";
    write_file(file, unreadable[i]);
    write_file(fs::path(file) += ".unreadable-1", "older copy");
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto app = TestApp::start(std::move(builder), kiln::testing::test_context(), backend);
    ASSERT_TRUE(app);
    auto s = kiln::open_store((*app)->handle(), "settings.json");
    ASSERT_TRUE(s);
    EXPECT_EQ(kiln::store_get(*s, "shortcut"), std::nullopt);
    kiln::store_set(*s, "shortcut", Json("Alt+Q"));
    ASSERT_TRUE(kiln::store_save(*s));
    EXPECT_EQ(Json::parse(read_file(file)), (Json{{"shortcut", "Alt+Q"}}));
    EXPECT_EQ(read_file(fs::path(file) += ".unreadable-1"), "older copy");
    EXPECT_EQ(read_file(fs::path(file) += ".unreadable-2"), unreadable[i]);
    // Only the first save moves it aside.
    ASSERT_TRUE(kiln::store_save(*s));
    EXPECT_FALSE(fs::exists(fs::path(file) += ".unreadable-3"));
  }
}

TEST_F(StoreTest, EveryOpenStoreIsSavedAtExit) {
  start();
  kiln::store_set(open("settings.json"), "vocab", Json("x"));
  open("history.json");  // opened, nothing set
  ASSERT_EQ(app_->stop(0).value(), 0);
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"vocab", "x"}}));
  EXPECT_EQ(Json::parse(read_file(data() / "history.json")), Json::object());
}

TEST_F(StoreTest, NamesMustStayInsideTheDataFolder) {
  start();
  for (const char* name : {"../escape.json", "/tmp/abs.json", "a/../../b.json", ""})
    EXPECT_FALSE(kiln::open_store(app_->handle(), name)) << name;
  EXPECT_TRUE(kiln::open_store(app_->handle(), "sub/nested.json"));
}

TEST_F(StoreTest, OpenFailsWithTheDataFolderText) {
  auto backend = std::make_shared<kiln::testing::TestBackend>();
  auto app = TestApp::start(kiln::AppBuilder(), kiln::testing::test_context(), backend);
  ASSERT_TRUE(app);
  auto s = kiln::open_store((*app)->handle(), "settings.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the test backend has no data folder set");
}

TEST_F(StoreTest, ConcurrentSetsAndSavesFromManyThreadsKeepEveryKey) {
  start();
  constexpr int kThreads = 4, kKeys = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        auto s = kiln::open_store(app_->handle(), "settings.json");
        ASSERT_TRUE(s);
        kiln::store_set(*s, "k" + std::to_string(t) + "-" + std::to_string(k), Json(k));
        (void)kiln::store_get(*s, "k0-0");
        if (k % 10 == 0) {
          ASSERT_TRUE(kiln::store_save(*s));
        }
      }
    });
  for (auto& th : threads) th.join();
  auto s = open("settings.json");
  ASSERT_TRUE(kiln::store_save(s));
  Json file = Json::parse(read_file(data() / "settings.json"));
  EXPECT_EQ(file.size(), size_t(kThreads * kKeys));
  EXPECT_EQ(file["k3-99"], Json(99));
}

TEST_F(StoreTest, PageCommandsWorkOnTheSameTables) {
  start({"plugin:store|load", "plugin:store|get_store", "plugin:store|set", "plugin:store|get", "plugin:store|has",
         "plugin:store|delete", "plugin:store|keys", "plugin:store|entries", "plugin:store|length",
         "plugin:store|save", "plugin:store|clear", "plugin:resources|close"});
  EXPECT_EQ(app_->invoke("main", "plugin:store|get_store", {{"path", "settings.json"}}).value(), Json());
  auto rid = app_->invoke("main", "plugin:store|load", {{"path", "settings.json"}}).value();
  ASSERT_TRUE(app_->invoke("main", "plugin:store|set", {{"rid", rid}, {"key", "vocab"}, {"value", "a, b"}}));
  EXPECT_EQ(kiln::store_get(open("settings.json"), "vocab"), Json("a, b"));
  kiln::store_set(open("settings.json"), "shortcut", Json("Alt+Q"));
  EXPECT_EQ(app_->invoke("main", "plugin:store|get", {{"rid", rid}, {"key", "shortcut"}}).value(),
            Json::array({"Alt+Q", true}));
  EXPECT_EQ(app_->invoke("main", "plugin:store|get", {{"rid", rid}, {"key", "none"}}).value(),
            Json::array({nullptr, false}));
  EXPECT_EQ(app_->invoke("main", "plugin:store|keys", {{"rid", rid}}).value(), Json::array({"vocab", "shortcut"}));
  EXPECT_EQ(app_->invoke("main", "plugin:store|length", {{"rid", rid}}).value(), Json(2));
  EXPECT_EQ(app_->invoke("main", "plugin:store|delete", {{"rid", rid}, {"key", "vocab"}}).value(), Json(true));
  EXPECT_EQ(app_->invoke("main", "plugin:store|has", {{"rid", rid}, {"key", "vocab"}}).value(), Json(false));
  ASSERT_TRUE(app_->invoke("main", "plugin:store|save", {{"rid", rid}}));
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"shortcut", "Alt+Q"}}));
  EXPECT_FALSE(app_->invoke("main", "plugin:store|load", {{"path", "../outside.json"}}));
  ASSERT_TRUE(app_->invoke("main", "plugin:resources|close", {{"rid", rid}}));
  EXPECT_FALSE(app_->invoke("main", "plugin:store|length", {{"rid", rid}}));
}

}  // namespace
