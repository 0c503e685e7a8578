// The key-value store: one table per name, read once, never losing content.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <functional>
#include <set>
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

// Tests call start themselves rather than relying on SetUp. This lets them write files into the
// data folder before the app reads them, and choose which store page commands are granted.
class StoreTest : public ::testing::Test {
 protected:
  // allowed lists the page commands the pages may call; by default none is granted.
  void start(std::vector<std::string> allowed = {}) {
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto started = TestApp::start(std::move(builder), kiln::testing::test_context(allowed), kiln_test::backend_in(dir_));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }
  // The store resolves names in this folder under the scratch directory.
  fs::path data() const { return dir_.path() / "roaming" / "org.kiln.test"; }
  // Opens a store by name and expects success. Every handle for one name shares a single in-memory
  // table.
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
  // The value is set through a and read through b with no save in between.
  kiln::store_set(a, "vocab", Json("Kiln, Talg"));
  EXPECT_EQ(kiln::store_get(b, "vocab"), Json("Kiln, Talg"));  // unsaved, seen at once
  // A different name has its own table, so the key is absent there.
  EXPECT_EQ(kiln::store_get(open("history.json"), "vocab"), std::nullopt);
  // Nothing touches the disk until a save or the exit.
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(StoreTest, FileIsReadOnlyOnTheFirstOpen) {
  // The file is written before start, so the first open reads it.
  write_file(data() / "settings.json", R"({"shortcut":"Alt+Q","count":5})");
  start();
  auto first = open("settings.json");
  EXPECT_EQ(kiln::store_get(first, "shortcut"), Json("Alt+Q"));
  EXPECT_EQ(kiln::store_get(first, "count"), Json(5));
  // A change on disk after the first open is ignored: later opens get the table already held in
  // memory.
  write_file(data() / "settings.json", R"({"shortcut":"changed outside"})");
  EXPECT_EQ(kiln::store_get(open("settings.json"), "shortcut"), Json("Alt+Q"));
}

TEST_F(StoreTest, SaveWritesTheWholeTableAtomically) {
  start();
  auto s = open("settings.json");
  kiln::store_set(s, "a", Json("1"));
  kiln::store_set(s, "b", Json("2"));
  // The save writes both keys as one JSON object.
  ASSERT_TRUE(kiln::store_save(s));
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"a", "1"}, {"b", "2"}}));
  std::vector<std::string> names;
  // Only settings.json remains, so the temporary file used to replace it did not stay behind.
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});  // no temporary file left
}

TEST_F(StoreTest, UnreadableContentIsMovedAsideNeverLost) {
  // Four contents that are no JSON object: broken text, an array, a string and an empty file.
  const std::vector<std::string> unreadable = {"{not json", "[1,2,3]", "\"text\"", ""};
  for (size_t i = 0; i < unreadable.size(); ++i) {
    SCOPED_TRACE(unreadable[i]);
    // Each case gets its own scratch folder and app, so the aside numbering starts fresh.
    kiln_test::ScratchDir dir;
    auto backend = kiln_test::backend_in(dir);
    fs::path file = dir.path() / "roaming" / "org.kiln.test" / "settings.json";
    write_file(file, unreadable[i]);
    // An existing .unreadable-1 forces the store to take the next free suffix instead of
    // overwriting it.
    write_file(fs::path(file) += ".unreadable-1", "older copy");
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto app = TestApp::start(std::move(builder), kiln::testing::test_context(), backend);
    ASSERT_TRUE(app);
    auto s = kiln::open_store((*app)->handle(), "settings.json");
    ASSERT_TRUE(s);
    // Unreadable content yields an empty table, not a failed open.
    EXPECT_EQ(kiln::store_get(*s, "shortcut"), std::nullopt);
    kiln::store_set(*s, "shortcut", Json("Alt+Q"));
    ASSERT_TRUE(kiln::store_save(*s));
    EXPECT_EQ(Json::parse(read_file(file)), (Json{{"shortcut", "Alt+Q"}}));
    EXPECT_EQ(read_file(fs::path(file) += ".unreadable-1"), "older copy");
    // The damaged bytes are kept, unchanged, under the first free suffix, 2.
    EXPECT_EQ(read_file(fs::path(file) += ".unreadable-2"), unreadable[i]);
    // Only the first save moves it aside.
    ASSERT_TRUE(kiln::store_save(*s));
    // The file now holds what the first save wrote, so the second save moves nothing aside.
    EXPECT_FALSE(fs::exists(fs::path(file) += ".unreadable-3"));
  }
}

TEST_F(StoreTest, EveryOpenStoreIsSavedAtExit) {
  start();
  kiln::store_set(open("settings.json"), "vocab", Json("x"));
  open("history.json");  // opened, nothing set
  // stop(0) returns the exit code, and stopping saves every open store, even one never saved
  // explicitly.
  ASSERT_EQ(app_->stop(0).value(), 0);
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"vocab", "x"}}));
  // history.json had no file, so its empty table differs from the disk, and the exit writes {}.
  EXPECT_EQ(Json::parse(read_file(data() / "history.json")), Json::object());
}

// The exit writes only what differs from the file: a file that was merely
// read keeps its bytes (and a file opened by mistake is never replaced).
TEST_F(StoreTest, AtExitOnlyTablesThatDifferFromTheirFileAreWritten) {
  // Any write reformats the file with a two-space indent and a trailing newline, as the expected
  // texts show. So the compact bytes survive only if the exit skips the write.
  const std::string compact = R"({"a":1})";  // a save would write it indented
  struct Case {
    const char* name;
    std::function<void(TestApp&, const fs::path&)> act;
    std::string file_at_exit;
  };
  // Loads settings.json through the page to get its resource id, then calls the given store
  // command with that rid. Every call must succeed.
  auto page = [](TestApp& app, const char* cmd, Json args) {
    args["rid"] = app.invoke("main", "plugin:store|load", {{"path", "settings.json"}}).value();
    auto answer = app.invoke("main", std::string("plugin:store|") + cmd, args);
    ASSERT_TRUE(answer) << answer.error();
  };
  const std::vector<Case> cases = {
      {"only read",
       [](TestApp& app, const fs::path&) {
         auto s = kiln::open_store(app.handle(), "settings.json");
         ASSERT_TRUE(s);
         EXPECT_EQ(kiln::store_get(*s, "a"), Json(1));
       },
       compact},
      {"read by the page",
       [&](TestApp& app, const fs::path&) {
         // Six read commands through the page; none of them counts as a change.
         for (const char* cmd : {"get", "has", "keys", "values", "entries", "length"}) page(app, cmd, {{"key", "a"}});
         // Deleting an absent key changes nothing, so the file keeps its bytes.
         page(app, "delete", {{"key", "absent"}});
       },
       compact},
      {"saved, then changed outside",
       [](TestApp& app, const fs::path& file) {
         auto s = kiln::open_store(app.handle(), "settings.json");
         ASSERT_TRUE(s);
         kiln::store_set(*s, "b", Json(2));
         ASSERT_TRUE(kiln::store_save(*s));
         // After the explicit save the table matches what was saved, so the exit must leave the
         // outside text alone.
         write_file(file, "outside");
       },
       "outside"},
      {"only read, then removed outside", [](TestApp& app, const fs::path& file) {
         ASSERT_TRUE(kiln::open_store(app.handle(), "settings.json"));
         // With the file gone, the table differs from the disk, so the exit writes it back in the
         // indented form.
         fs::remove(file);
       },
       "{\n  \"a\": 1\n}\n"},
      {"reloaded", [&](TestApp& app, const fs::path&) { page(app, "reload", Json::object()); }, compact},
      {"set", [&](TestApp& app, const fs::path&) { page(app, "set", {{"key", "b"}, {"value", 2}}); },
       "{\n  \"a\": 1,\n  \"b\": 2\n}\n"},
      {"deleted", [&](TestApp& app, const fs::path&) { page(app, "delete", {{"key", "a"}}); }, "{}\n"},
      {"cleared", [&](TestApp& app, const fs::path&) { page(app, "clear", Json::object()); }, "{}\n"},
      {"set after a reload",
       [&](TestApp& app, const fs::path&) {
         // A reload rereads the file. The set that follows must still count as a change, so the
         // exit writes a = 3.
         page(app, "reload", Json::object());
         kiln::store_set(*kiln::open_store(app.handle(), "settings.json"), "a", Json(3));
       },
       "{\n  \"a\": 3\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiln_test::ScratchDir dir;
    fs::path file = dir.path() / "roaming" / "org.kiln.test" / "settings.json";
    // Every case starts from the same compact file and a fresh app that grants all the store
    // commands it uses.
    write_file(file, compact);
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto app = TestApp::start(std::move(builder),
                              kiln::testing::test_context({"plugin:store|load", "plugin:store|get", "plugin:store|has",
                                                           "plugin:store|keys", "plugin:store|values",
                                                           "plugin:store|entries", "plugin:store|length",
                                                           "plugin:store|delete", "plugin:store|reload",
                                                           "plugin:store|set", "plugin:store|clear"}),
                              kiln_test::backend_in(dir));
    ASSERT_TRUE(app) << app.error();
    c.act(**app, file);
    ASSERT_EQ((*app)->stop(0).value(), 0);
    // Bytes are compared, not parsed JSON, so a rewrite with identical content would still be
    // caught.
    EXPECT_EQ(read_file(file), c.file_at_exit);
  }
}

TEST_F(StoreTest, NamesAreJsonFilesDirectlyInTheDataFolder) {
  write_file(data() / "models" / "ggml-base.bin", "model bytes");
  start({"plugin:store|load", "plugin:store|set", "plugin:store|get_store"});
  struct Case {
    std::string name;
    std::string error;
  };
  using namespace std::string_literals;
  // The refusals fall into groups. Empty names are refused, and so are absolute paths. So is
  // anything that does not reduce to a plain name directly in the folder, including backslashes, a
  // trailing slash and ".". Names must end in .json. Control characters are refused, including DEL
  // and the UTF-8 encoded U+0085. NUL, newline and tab are shown escaped in the message.
  const std::vector<Case> refused = {
      {"", "a store needs a file name"},
      {"/tmp/abs.json", "store file name must be relative: /tmp/abs.json"},
      {"../escape.json", "store file name must name a file directly in the data folder: ../escape.json"},
      {"a/../../b.json", "store file name must name a file directly in the data folder: a/../../b.json"},
      {"sub/nested.json", "store file name must name a file directly in the data folder: sub/nested.json"},
      {"models/ggml-base.bin", "store file name must name a file directly in the data folder: models/ggml-base.bin"},
      {"sub\\nested.json", "store file name must name a file directly in the data folder: sub\\nested.json"},
      {"settings.json/", "store file name must name a file directly in the data folder: settings.json/"},
      {".", "store file name must name a file directly in the data folder: ."},
      {"settings.txt", "store file name must end in .json: settings.txt"},
      {"settings", "store file name must end in .json: settings"},
      {".json", "store file name must end in .json: .json"},
      {"settings.json.", "store file name must end in .json: settings.json."},
      // The system would end the name at the NUL: "set", or history.json itself.
      {"set\0tings.json"s, R"(store file name must not hold control characters: "set\u0000tings.json")"},
      {"history.json\0.json"s, R"(store file name must not hold control characters: "history.json\u0000.json")"},
      {"settings\n.json", R"(store file name must not hold control characters: "settings\n.json")"},
      {"\tsettings.json", R"(store file name must not hold control characters: "\tsettings.json")"},
      {"settings\x7F.json", "store file name must not hold control characters: \"settings\x7F.json\""},
      {"settings\u0085.json", "store file name must not hold control characters: \"settings\u0085.json\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto s = kiln::open_store(app_->handle(), c.name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    // The page's load command refuses with the same text, so both paths go through one check.
    EXPECT_EQ(app_->invoke("main", "plugin:store|load", {{"path", c.name}}).error(), c.error);
  }
  // Every spelling of one file is one table, so no save loses another's keys.
  kiln::store_set(open("./history.json"), "a", Json(1));
  kiln::store_set(open("history.json"), "b", Json(2));
  kiln::store_set(open("x/../history.json"), "c", Json(3));
  auto rid = app_->invoke("main", "plugin:store|load", {{"path", ".//history.json"}}).value();
  ASSERT_TRUE(app_->invoke("main", "plugin:store|set", {{"rid", rid}, {"key", "d"}, {"value", 4}}));
#ifdef _WIN32
  // File names on Windows ignore case, so History.json is the same file and must join that table
  // too.
  kiln::store_set(open("History.json"), "e", Json(5));
#endif
  // Once the name is loaded, get_store answers something other than null, even under another
  // spelling.
  EXPECT_NE(app_->invoke("main", "plugin:store|get_store", {{"path", "./history.json"}}).value(), Json());
  ASSERT_EQ(app_->stop(0).value(), 0);
  Json expected = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
#ifdef _WIN32
  expected["e"] = 5;
#endif
  EXPECT_EQ(Json::parse(read_file(data() / "history.json")), expected);
  EXPECT_EQ(read_file(data() / "models" / "ggml-base.bin"), "model bytes");
}

// Gives depth levels of empty arrays; for example, nested_array(2) is "[[]]".
std::string nested_array(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Copying and writing a value recurse: a file nested deeper than the limit
// is unreadable, kept aside like any damaged file, and the program runs on.
TEST_F(StoreTest, FilesNestedTooDeepAreKeptAsideAndDefaultsUsed) {
  // depth counts the outer object as well, so the value inside it is nested_array(depth - 1).
  struct Case {
    size_t depth;  // of the whole file
    bool readable;
  };
  // The limit sits exactly between 512 and 513. 200000 checks that a far deeper file is refused
  // too and the run continues.
  for (const Case& c : {Case{512, true}, Case{513, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.depth);
    kiln_test::ScratchDir dir;
    fs::path file = dir.path() / "roaming" / "org.kiln.test" / "settings.json";
    std::string text = R"({"shortcut":)" + nested_array(c.depth - 1) + "}";
    write_file(file, text);
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto app = TestApp::start(std::move(builder), kiln::testing::test_context(), kiln_test::backend_in(dir));
    ASSERT_TRUE(app) << app.error();
    auto s = kiln::open_store((*app)->handle(), "settings.json");
    ASSERT_TRUE(s);
    // At a readable depth the value is present; one level deeper, the table opens empty.
    EXPECT_EQ(kiln::store_get(*s, "shortcut").has_value(), c.readable);
    kiln::store_set(*s, "vocab", Json("x"));
    ASSERT_EQ((*app)->stop(0).value(), 0);
    Json saved = Json::parse(read_file(file));
    EXPECT_EQ(saved["vocab"], Json("x"));
    if (c.readable) {
      EXPECT_EQ(saved["shortcut"], Json::parse(nested_array(c.depth - 1)));
    } else {
      // An unreadable file is replaced by a table holding only vocab, and the deep text is kept in
      // .unreadable-1 exactly as written.
      EXPECT_EQ(saved.size(), 1u);
      EXPECT_EQ(read_file(fs::path(file) += ".unreadable-1"), text);
    }
  }
}

// People read the files, but indenting every level made a 40 KB value a
// file of hundreds of megabytes.
TEST_F(StoreTest, DeepValuesAreWrittenWithoutGrowingWithTheDepth) {
  start({"plugin:store|load", "plugin:store|set"});
  std::string deep = nested_array(500);
  auto rid = app_->invoke("main", "plugin:store|load", {{"path", "settings.json"}}).value();
  // 500 levels, set through the page, is under the limit and is accepted.
  ASSERT_TRUE(app_->invoke("main", "plugin:store|set", {{"rid", rid}, {"key", "deep"}, {"value", Json::parse(deep)}}));
  kiln::store_set(open("settings.json"), "shortcut", Json("Alt+Q"));
  ASSERT_TRUE(kiln::store_save(open("settings.json")));
  std::string text = read_file(data() / "settings.json");
  // Indenting all 500 levels would put about 2k spaces before each bracket at level k, roughly
  // 500000 characters. deep is 1000 characters, so under 2000 shows that the inner levels are
  // written compactly.
  EXPECT_LT(text.size(), 2 * deep.size()) << text.size();
  EXPECT_EQ(Json::parse(text), (Json{{"deep", Json::parse(deep)}, {"shortcut", "Alt+Q"}}));
  EXPECT_TRUE(text.starts_with("{\n  \"deep\": [\n    [\n")) << text.substr(0, 40);  // outer levels stay readable

  // Deeper than the limit never reaches the table, so the exit's save is whole.
  auto deeper = app_->backend().invoke_raw(
      "main", R"("cmd":"plugin:store|set","args":{"rid":)" + rid.dump() + R"(,"key":"deeper","value":)" +
                  nested_array(100000) + "}");
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().find("nested deeper than 512 levels"), std::string::npos) << deeper.error();
  // A later set and the exit's save still work, and the file holds the three keys with nothing
  // from the refused set.
  kiln::store_set(open("settings.json"), "after", Json(1));
  ASSERT_EQ(app_->stop(0).value(), 0);
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")),
            (Json{{"deep", Json::parse(deep)}, {"shortcut", "Alt+Q"}, {"after", 1}}));
}

// What sits at a store's path and is no readable file of ours: the store
// opens empty without waiting on it, the program runs on, and the first save
// keeps the odd thing aside under its own name.
TEST_F(StoreTest, OddFilesAreKeptAsideAndDefaultsUsed) {
  // The {"vocab":""} wrapper is 12 characters, so padding with kStoreFileMaxBytes - 12 letters
  // makes the text exactly the bound.
  const std::string at_bound = R"({"vocab":")" + std::string(kiln::kStoreFileMaxBytes - 12, 'w') + R"("})";
  ASSERT_EQ(at_bound.size(), kiln::kStoreFileMaxBytes);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool readable;
    // kept is null for readable cases, because those stop before the aside check.
    std::function<bool(const fs::path&)> kept;  // the aside copy is what was there
  };
  // same_text builds a check that a path holds exactly the given text.
  auto same_text = [](std::string text) { return [text](const fs::path& p) { return read_file(p) == text; }; };
  const std::vector<Case> cases = {
      {"a folder",
       [](const fs::path& p) { write_file(p / "inside", "x"); },
       false, [](const fs::path& p) { return fs::is_directory(p) && read_file(p / "inside") == "x"; }},
      {"a file one byte past the bound",
       [&](const fs::path& p) { write_file(p, at_bound + " "); },
       false, same_text(at_bound + " ")},
      {"a file at the bound", [&](const fs::path& p) { write_file(p, at_bound); }, true, nullptr},
#ifndef _WIN32
      {"a pipe",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // mkfifo makes a named pipe with no writer; opening it for reading would block.
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       false, [](const fs::path& p) { return fs::is_fifo(p); }},
      {"a link to a pipe",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(mkfifo((p.parent_path() / "pipe").c_str(), 0600), 0);
         // A relative link target resolves inside the data folder, to the pipe made above.
         fs::create_symlink("pipe", p);
       },
       false, [](const fs::path& p) { return fs::is_symlink(p) && fs::is_fifo(p); }},
      {"a link to a file",
       [](const fs::path& p) {
         // A link to a regular file with valid content counts as readable; its vocab is read
         // through the link.
         write_file(p.parent_path() / "real.json", R"({"vocab":"verlinkt"})");
         fs::create_symlink("real.json", p);
       },
       true, nullptr},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiln_test::ScratchDir dir;
    fs::path file = dir.path() / "roaming" / "org.kiln.test" / "settings.json";
    c.make(file);
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    auto app = TestApp::start(std::move(builder), kiln::testing::test_context(), kiln_test::backend_in(dir));
    ASSERT_TRUE(app) << app.error();
    auto s = kiln::open_store((*app)->handle(), "settings.json");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(kiln::store_get(*s, "vocab").has_value(), c.readable);
    kiln::store_set(*s, "shortcut", Json("Alt+Q"));
    auto saved = kiln::store_save(*s);
    // Readable cases stop here, so what the save does to a link is not checked.
    if (c.readable) continue;
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(Json::parse(read_file(file)), (Json{{"shortcut", "Alt+Q"}}));
    // No earlier copy exists, so the aside name is .unreadable-1.
    EXPECT_TRUE(c.kept(fs::path(file) += ".unreadable-1"));
  }
}

// A table the store could not read back is not written at all.
TEST_F(StoreTest, TableLargerThanTheBoundIsNotSaved) {
  write_file(data() / "settings.json", R"({"shortcut":"Alt+Q"})");
  start();
  auto s = open("settings.json");
  // kStoreFileMaxBytes letters alone already reach the bound, so the whole table would exceed it
  // once quoted and wrapped.
  kiln::store_set(s, "vocab", Json(std::string(kiln::kStoreFileMaxBytes, 'w')));
  auto saved = kiln::store_save(s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cannot save settings.json: it would be larger than 16 MiB");
  // The failed save leaves the old file byte for byte.
  EXPECT_EQ(read_file(data() / "settings.json"), R"({"shortcut":"Alt+Q"})");
  kiln::store_set(s, "vocab", Json("kurz"));
  // Replacing the value with a short one lets the same table save again.
  ASSERT_TRUE(kiln::store_save(s));
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"shortcut", "Alt+Q"}, {"vocab", "kurz"}}));
}

// A killed save leaves "<name>.tmp-*" behind; the next run's open removes
// what is ours and leaves everything else.
TEST_F(StoreTest, StaleTemporaryFilesOfOurOwnAreRemovedOnOpen) {
  // Only names of the form <store name>.tmp-<anything> for the store being opened are removed.
  // Both settings.json leftovers go. history.json.tmp-99 waits for history.json's open. The .bak
  // file and the name without the dot stay.
  for (const char* name : {"settings.json.tmp-1234", "settings.json.tmp-", "history.json.tmp-99",
                           "settings.json.bak", "settings.jsontmp-1"})
    write_file(data() / name, "left over");
  write_file(data() / "settings.json", R"({"a":1})");
  start();
  auto s = open("settings.json");
  EXPECT_EQ(kiln::store_get(s, "a"), Json(1));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"settings.json", "history.json.tmp-99", "settings.json.bak",
                                          "settings.jsontmp-1"}));
  // Opening history.json removes its own leftover.
  open("history.json");
  EXPECT_FALSE(fs::exists(data() / "history.json.tmp-99"));
}

// File-size limits and fork are POSIX's.
#ifndef _WIN32
// A file system that fills up: the save fails, says so, leaves the old file
// as it was and no temporary file; the change is still saved later.
TEST_F(StoreTest, FailedWriteKeepsThePreviousFileAndReportsTheFailure) {
  write_file(data() / "settings.json", R"({"shortcut":"Alt+Q"})");
  start();
  auto s = open("settings.json");
  // A 1 MiB value makes the save far exceed the 64 KiB file-size limit set below.
  kiln::store_set(s, "big", Json(std::string(1 << 20, 'x')));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it makes
  // the write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = kiln::store_save(s);
  // The limit and the handler are restored right after the save, before any assertion can return
  // early.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("cannot write"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(data() / "settings.json"), R"({"shortcut":"Alt+Q"})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  ASSERT_EQ(app_->stop(0).value(), 0);  // the unsaved change is written at exit
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json"))["big"].get<std::string>().size(), size_t(1 << 20));
}

// The files hold the user's dictations: the data folder and every saved
// file are the user's alone, whatever the umask, and an older, wider folder
// or file is narrowed by the next save.
TEST_F(StoreTest, DataFolderAndFilesAreTheUsersAlone) {
  // Under umask 022, new files would normally be readable by group and others; the store must
  // narrow them anyway. The old umask is restored at the end.
  const mode_t old_umask = umask(022);
  start();
  kiln::store_set(open("settings.json"), "vocab", Json("x"));
  ASSERT_TRUE(kiln::store_save(open("settings.json")));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(data()), fs::perms::owner_all);
  EXPECT_EQ(mode(data() / "settings.json"), fs::perms::owner_read | fs::perms::owner_write);

  // The folder is widened to 755 and the file to 644, so the next save must narrow both back.
  fs::permissions(data(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(data() / "settings.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  ASSERT_TRUE(kiln::store_save(open("settings.json")));
  EXPECT_EQ(mode(data()), fs::perms::owner_all);
  EXPECT_EQ(mode(data() / "settings.json"), fs::perms::owner_read | fs::perms::owner_write);
  umask(old_umask);
}

// The program killed while saving: the file is a whole earlier or later
// version, never less than the last save reported done.
TEST(StoreKillTest, KilledDuringSavesTheFileHoldsAWholeVersion) {
  // A child process saves in a loop and reports each finished save through a pipe. The parent
  // kills it during a later save and checks the file.
  kiln_test::ScratchDir dir;
  fs::path data = dir.path() / "roaming" / "org.kiln.test";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child ends only through _exit and never returns into gtest. It adds no store plugin, and
  // open_store is relied on to work without it.
  if (child == 0) {
    close(fds[0]);
    kiln::AppBuilder builder;
    auto app = TestApp::start(std::move(builder), kiln::testing::test_context(), kiln_test::backend_in(dir));
    if (!app) _exit(2);
    auto s = kiln::open_store((*app)->handle(), "settings.json");
    if (!s) _exit(3);
    for (uint64_t n = 1;; ++n) {
      kiln::store_set(*s, "n", Json(n));
      // Each save writes a 2 MiB pad whose letter depends on n. A file mixing two versions would
      // show a pad that does not match its n.
      kiln::store_set(*s, "pad", Json(std::string(2 << 20, char('a' + n % 26))));
      if (!kiln::store_save(*s)) _exit(4);
      // n is reported only after its save returned, so the reported count never runs ahead of the
      // disk.
      if (write(fds[1], &n, sizeof n) != sizeof n) _exit(5);
    }
  }
  close(fds[1]);
  uint64_t reported = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The parent waits up to 20 s for each report and stops after five saves.
    if (poll(&p, 1, 20000) != 1) break;
    uint64_t n = 0;
    if (read(fds[0], &n, sizeof n) != sizeof n) break;
    reported = n;
    if (reported >= 5) break;
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Saves that finished before the kill landed.
  for (uint64_t n = 0; read(fds[0], &n, sizeof n) == sizeof n;) reported = n;
  close(fds[0]);
  ASSERT_GE(reported, 5u) << "the saving child stopped early";
  Json file = Json::parse(read_file(data / "settings.json"), nullptr, false);
  ASSERT_FALSE(file.is_discarded());
  uint64_t n = file["n"].get<uint64_t>();
  // The file holds the last reported save, or the one that finished before the kill landed: n is
  // reported or reported + 1.
  EXPECT_GE(n, reported);
  EXPECT_LE(n, reported + 1);
  // The pad's letter matches n, so the whole file came from one save.
  EXPECT_EQ(file["pad"], Json(std::string(2 << 20, char('a' + n % 26))));

  // The next run removes what the killed save left.
  kiln::AppBuilder builder;
  auto app = TestApp::start(std::move(builder), kiln::testing::test_context(), kiln_test::backend_in(dir));
  ASSERT_TRUE(app);
  auto s = kiln::open_store((*app)->handle(), "settings.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(kiln::store_get(*s, "n"), Json(n));
  // The kill may have left a temporary file; opening the store removes it, leaving settings.json
  // alone.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string(), "settings.json");
}
#endif

TEST_F(StoreTest, OpenFailsWithTheDataFolderText) {
  // Unlike backend_in, this backend has no data folder, so open_store fails with the backend's own
  // text.
  auto backend = std::make_shared<kiln::testing::TestBackend>();
  auto app = TestApp::start(kiln::AppBuilder(), kiln::testing::test_context(), backend);
  ASSERT_TRUE(app);
  auto s = kiln::open_store((*app)->handle(), "settings.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the test backend has no data folder set");
}

TEST_F(StoreTest, ConcurrentSetsAndSavesFromManyThreadsKeepEveryKey) {
  start();
  // Four threads times 100 keys gives 400 distinct keys, named k<thread>-<key>.
  constexpr int kThreads = 4, kKeys = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Each step opens the store anew, so the threads race on opening, setting, reading and
        // saving one shared table.
        auto s = kiln::open_store(app_->handle(), "settings.json");
        ASSERT_TRUE(s);
        kiln::store_set(*s, "k" + std::to_string(t) + "-" + std::to_string(k), Json(k));
        (void)kiln::store_get(*s, "k0-0");
        // Saves happen at k = 0, 10, ..., 90: ten per thread, overlapping with the other threads'
        // sets.
        if (k % 10 == 0) {
          ASSERT_TRUE(kiln::store_save(*s));
        }
      }
    });
  for (auto& th : threads) th.join();
  auto s = open("settings.json");
  ASSERT_TRUE(kiln::store_save(s));
  Json file = Json::parse(read_file(data() / "settings.json"));
  // All 400 keys are present after the final save, so no concurrent save dropped another thread's
  // key.
  EXPECT_EQ(file.size(), size_t(kThreads * kKeys));
  EXPECT_EQ(file["k3-99"], Json(99));
}

TEST_F(StoreTest, PageCommandsWorkOnTheSameTables) {
  start({"plugin:store|load", "plugin:store|get_store", "plugin:store|set", "plugin:store|get", "plugin:store|has",
         "plugin:store|delete", "plugin:store|keys", "plugin:store|entries", "plugin:store|length",
         "plugin:store|save", "plugin:store|clear", "plugin:resources|close"});
  // Before any load, get_store answers null for the name.
  EXPECT_EQ(app_->invoke("main", "plugin:store|get_store", {{"path", "settings.json"}}).value(), Json());
  auto rid = app_->invoke("main", "plugin:store|load", {{"path", "settings.json"}}).value();
  ASSERT_TRUE(app_->invoke("main", "plugin:store|set", {{"rid", rid}, {"key", "vocab"}, {"value", "a, b"}}));
  // A value set by the page is visible to the program through its own handle, and the reverse
  // holds below.
  EXPECT_EQ(kiln::store_get(open("settings.json"), "vocab"), Json("a, b"));
  kiln::store_set(open("settings.json"), "shortcut", Json("Alt+Q"));
  // The page's get answers [value, found]; a missing key gives [null, false].
  EXPECT_EQ(app_->invoke("main", "plugin:store|get", {{"rid", rid}, {"key", "shortcut"}}).value(),
            Json::array({"Alt+Q", true}));
  EXPECT_EQ(app_->invoke("main", "plugin:store|get", {{"rid", rid}, {"key", "none"}}).value(),
            Json::array({nullptr, false}));
  // Keys come back in insertion order: vocab was set first, then shortcut.
  EXPECT_EQ(app_->invoke("main", "plugin:store|keys", {{"rid", rid}}).value(), Json::array({"vocab", "shortcut"}));
  EXPECT_EQ(app_->invoke("main", "plugin:store|length", {{"rid", rid}}).value(), Json(2));
  // delete answers true because the key was there.
  EXPECT_EQ(app_->invoke("main", "plugin:store|delete", {{"rid", rid}, {"key", "vocab"}}).value(), Json(true));
  EXPECT_EQ(app_->invoke("main", "plugin:store|has", {{"rid", rid}, {"key", "vocab"}}).value(), Json(false));
  ASSERT_TRUE(app_->invoke("main", "plugin:store|save", {{"rid", rid}}));
  EXPECT_EQ(Json::parse(read_file(data() / "settings.json")), (Json{{"shortcut", "Alt+Q"}}));
  // The page's load applies the same name check as open_store.
  EXPECT_FALSE(app_->invoke("main", "plugin:store|load", {{"path", "../outside.json"}}));
  // Closing the resource id ends the page's access, so length with that rid then fails.
  ASSERT_TRUE(app_->invoke("main", "plugin:resources|close", {{"rid", rid}}));
  EXPECT_FALSE(app_->invoke("main", "plugin:store|length", {{"rid", rid}}));
}

}  // namespace
