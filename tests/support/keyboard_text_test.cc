// simulate_text against a fake keyboard that records what it is handed.
#include "kiln/keyboard.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "kiln/platform/backend.h"
#include "kiln/utf8.h"

namespace kiln {
namespace {

using platform::KeyEvent;
using Kind = KeyEvent::Kind;
// The pace of a backend that keeps the default.
constexpr size_t kTypingChunk = platform::TypingPace{}.characters;

// Records what it is handed; the desktop behind it is a few window numbers.
struct FakeKeyboard : platform::KeyboardImpl {
  std::vector<std::vector<KeyEvent>>* batches;
  std::optional<size_t> accept;  // how many to accept; all when absent
  uint64_t front = 10;
  std::set<uint64_t> own;
  std::set<uint64_t> gone;
  int refusals = 0;  // activations refused before one is granted
  platform::TypingPace pace;
  std::vector<uint64_t> activated;
  std::function<void(FakeKeyboard&)> after_send;
  explicit FakeKeyboard(std::vector<std::vector<KeyEvent>>* b, std::optional<size_t> a = std::nullopt)
      : batches(b), accept(a) {}
  platform::TypingPace typing_pace() const override { return pace; }
  uint32_t wait_released(const Shortcut&, std::chrono::milliseconds) override { return 0; }
  size_t send(const std::vector<KeyEvent>& events, uint32_t) override {
    batches->push_back(events);
    if (after_send) after_send(*this);
    return accept ? std::min(*accept, events.size()) : events.size();
  }
  uint64_t foreground() override { return front; }
  bool is_own_window(uint64_t window) override { return own.contains(window); }
  Status activate(uint64_t window) override {
    activated.push_back(window);
    if (gone.contains(window)) return fail("the window to type into is gone");
    if (refusals > 0) {
      --refusals;
      return fail("the window to type into did not come to the front");
    }
    front = window;
    return ok();
  }
};

// The batch in short form: "u:XXXX" per Unicode unit (down then up checked),
// "Return" and "Tab" for those keys.
std::vector<std::string> describe(const std::vector<KeyEvent>& events) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < events.size(); i += 2) {
    const KeyEvent& d = events[i];
    const KeyEvent& u = events[i + 1];
    if (!d.down || u.down || d.kind != u.kind || d.unit != u.unit) {
      out.push_back("unpaired");
      continue;
    }
    char buf[16];
    switch (d.kind) {
      case Kind::Unicode: std::snprintf(buf, sizeof buf, "u:%04X", d.unit); out.push_back(buf); break;
      case Kind::Return: out.push_back("Return"); break;
      case Kind::Tab: out.push_back("Tab"); break;
    }
  }
  if (events.size() % 2) out.push_back("odd");
  return out;
}

struct Typed {
  Status status;
  std::vector<std::vector<KeyEvent>> batches;
  std::vector<uint64_t> activated;
};

Typed type(std::string_view text, std::optional<size_t> accept = std::nullopt,
           const std::function<void(FakeKeyboard&)>& setup = {}, uint64_t return_to = 0) {
  Typed t;
  auto fake = std::make_unique<FakeKeyboard>(&t.batches, accept);
  FakeKeyboard& desk = *fake;
  if (setup) setup(desk);
  KeyboardSimulator keyboard(std::move(fake));
  t.status = simulate_text(keyboard, text, return_to);
  t.activated = desk.activated;
  return t;
}

std::vector<KeyEvent> joined(const std::vector<std::vector<KeyEvent>>& batches) {
  std::vector<KeyEvent> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(SimulateText, EachCharacterAsItsKeyOrUtf16Units) {
  struct Case {
    std::string text;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"aä€", {"u:0061", "u:00E4", "u:20AC"}},
      {"Grüße", {"u:0047", "u:0072", "u:00FC", "u:00DF", "u:0065"}},
      {"😀!", {"u:D83D", "u:DE00", "u:0021"}},
      // A break or a tab is its key alone; LF, CR LF and a lone CR are one break each.
      {"a\nb", {"u:0061", "Return", "u:0062"}},
      {"\tx\r\n", {"Tab", "u:0078", "Return"}},
      {"a\rb\r", {"u:0061", "Return", "u:0062", "Return"}},
      {"\n\n\r\n\r\n\r\r\n", {"Return", "Return", "Return", "Return", "Return", "Return"}},
      {"\t\t", {"Tab", "Tab"}},
      // Broken UTF-8: one replacement per broken sequence.
      {"a\xFF" "b", {"u:0061", "u:FFFD", "u:0062"}},
      {"\xF0\x9F\x98", {"u:FFFD"}},
      {"\xC0\xAF", {"u:FFFD", "u:FFFD"}},
      {"\xED\xA0\x80", {"u:FFFD", "u:FFFD", "u:FFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Typed t = type(c.text);
    ASSERT_TRUE(t.status) << t.status.error();
    ASSERT_EQ(t.batches.size(), 1u);
    EXPECT_EQ(describe(t.batches[0]), c.events);
  }
}

TEST(SimulateText, NullByteRefusedBeforeAnythingIsSent) {
  Typed t = type(std::string_view("ab\0c", 4));
  ASSERT_FALSE(t.status);
  EXPECT_EQ(t.status.error(), "InvalidInput(\"the text contained a null byte\")");
  EXPECT_TRUE(t.batches.empty());
}

TEST(SimulateText, PartlyAcceptedBatchIsAnError) {
  Typed t = type("abc", 5);
  ASSERT_FALSE(t.status);
  EXPECT_EQ(t.status.error(), "Simulate(\"not all input events were sent. they may have been blocked by UIPI\")");
  EXPECT_EQ(t.batches.size(), 1u);
  EXPECT_TRUE(type("abc", 6).status);
}

TEST(SimulateText, EmptyTextSendsNothing) {
  Typed t = type("");
  EXPECT_TRUE(t.status);
  EXPECT_TRUE(t.batches.empty());
}

// Up to the pace's characters go as one burst; more in chunks of whole
// characters (a surrogate pair or a CR LF never split), all of it in order.
TEST(SimulateText, LongTextsGoInChunksOfWholeCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> characters;  // per batch
  };
  std::string with_pair(kTypingChunk - 1, 'a');
  with_pair += "😀";  // its two units end the first chunk
  with_pair += std::string(10, 'b');
  std::string with_crlf(kTypingChunk - 1, 'a');
  with_crlf += "\r\nb";
  const Case cases[] = {
      {"exactly one chunk", std::string(kTypingChunk, 'x'), {kTypingChunk}},
      {"200 characters", std::string(200, 'x'), {64, 64, 64, 8}},
      {"a pair at the boundary", with_pair, {64, 10}},
      {"CR LF at the boundary", with_crlf, {64, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Typed t = type(c.text);
    ASSERT_TRUE(t.status) << t.status.error();
    ASSERT_EQ(t.batches.size(), c.characters.size());
    for (size_t i = 0; i < t.batches.size(); ++i) {
      size_t units = 0;
      for (const std::string& d : describe(t.batches[i])) units += d == "unpaired" || d == "odd" ? 1000 : 1;
      // A pair is two units of one character.
      const bool has_pair = i == 0 && c.name == "a pair at the boundary";
      EXPECT_EQ(units, c.characters[i] + (has_pair ? 1 : 0)) << "batch " << i;
    }
    // The chunks together are the burst the text would be in one piece.
    std::vector<std::string> all = describe(joined(t.batches));
    std::vector<std::string> expected;
    for (char32_t cp : decode_utf8_lossy(c.text)) {
      if (cp == U'\r') expected.push_back("Return");
      else if (cp == U'\n') continue;  // only after CR here
      else if (cp >= 0x10000) expected.insert(expected.end(), {"u:D83D", "u:DE00"});
      else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "u:%04X", static_cast<unsigned>(cp));
        expected.push_back(buf);
      }
    }
    EXPECT_EQ(all, expected);
  }
}

// Another window in front between chunks stops the typing and says how far it got.
TEST(SimulateText, ForegroundChangeStopsTypingBetweenChunks) {
  Typed t = type(std::string(200, 'x'), std::nullopt, [](FakeKeyboard& k) {
    k.after_send = [](FakeKeyboard& self) {
      if (self.batches->size() == 2) self.front = 99;
    };
  });
  ASSERT_FALSE(t.status);
  EXPECT_EQ(t.status.error(),
            "Simulate(\"another window came to the front after 128 of 200 characters; the rest was not typed\")");
  EXPECT_EQ(t.batches.size(), 2u);

  // A CR LF counts as the two characters it is in the text.
  std::string text = "\r\n" + std::string(kTypingChunk - 1, 'x') + std::string(10, 'y');
  t = type(text, std::nullopt, [](FakeKeyboard& k) { k.after_send = [](FakeKeyboard& self) { self.front = 99; }; });
  EXPECT_EQ(t.status.error(),
            "Simulate(\"another window came to the front after 65 of 75 characters; the rest was not typed\")");

  // A refused event in a chunk stops the rest as well.
  t = type(std::string(200, 'x'), 100);
  EXPECT_EQ(t.status.error(), "Simulate(\"not all input events were sent. they may have been blocked by UIPI\")");
  EXPECT_EQ(t.batches.size(), 1u);
}

// A backend that types one character at a time: each its own batch, the
// pause between any two, and the foreground checked before each.
TEST(SimulateText, OneCharacterPaceSendsEachAloneWithThePauseBetween) {
  const platform::TypingPace pace{1, std::chrono::milliseconds(20)};
  const std::string text = "Hi\r\n😀\t.";  // CR LF one character, the pair one
  std::vector<std::chrono::steady_clock::time_point> sent;
  Typed t = type(text, std::nullopt, [&](FakeKeyboard& k) {
    k.pace = pace;
    k.after_send = [&](FakeKeyboard&) { sent.push_back(std::chrono::steady_clock::now()); };
  });
  ASSERT_TRUE(t.status) << t.status.error();
  std::vector<std::vector<std::string>> batches;
  for (const auto& b : t.batches) batches.push_back(describe(b));
  const std::vector<std::vector<std::string>> expected = {
      {"u:0048"}, {"u:0069"}, {"Return"}, {"u:D83D", "u:DE00"}, {"Tab"}, {"u:002E"}};
  EXPECT_EQ(batches, expected);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], pace.pause) << "before batch " << i;

  // A single character is no reason to wait.
  t = type("x", std::nullopt, [&](FakeKeyboard& k) { k.pace = pace; });
  EXPECT_TRUE(t.status);
  EXPECT_EQ(t.batches.size(), 1u);

  // Another window in front stops it after the character before.
  t = type("abcdef", std::nullopt, [&](FakeKeyboard& k) {
    k.pace = pace;
    k.after_send = [](FakeKeyboard& self) {
      if (self.batches->size() == 3) self.front = 99;
    };
  });
  EXPECT_EQ(t.status.error(),
            "Simulate(\"another window came to the front after 3 of 6 characters; the rest was not typed\")");
}

// The window that had the foreground when the recording started gets it back
// from the program's own windows, and only from them.
TEST(SimulateText, GivesTheForegroundBackFromOwnWindows) {
  struct Case {
    std::string name;
    uint64_t front;
    uint64_t return_to;
    bool target_gone;
    std::vector<uint64_t> activated;
    std::string error;  // empty: typed
  };
  // 1 and 2 are ours, 10 and 11 other programs' windows.
  const Case cases[] = {
      {"our window in front", 1, 10, false, {10}, ""},
      {"nothing in front", 0, 10, false, {10}, ""},
      {"the target in front", 10, 10, false, {}, ""},
      {"the user went on to another program", 11, 10, false, {}, ""},
      {"no target known", 1, 0, false, {}, ""},
      {"the target was ours", 2, 1, false, {}, ""},
      {"the target is gone", 1, 10, true, {10}, "Simulate(\"the window to type into is gone\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t front_when_sent = 0;
    Typed t = type("Hallo", std::nullopt, [&](FakeKeyboard& k) {
      k.front = c.front;
      k.own = {1, 2};
      if (c.target_gone) k.gone = {c.return_to};
      k.after_send = [&](FakeKeyboard& self) { front_when_sent = self.front; };
    }, c.return_to);
    EXPECT_EQ(t.activated, c.activated);
    if (c.error.empty()) {
      ASSERT_TRUE(t.status) << t.status.error();
      ASSERT_EQ(t.batches.size(), 1u);
      EXPECT_EQ(front_when_sent, c.activated.empty() ? c.front : c.return_to);
    } else {
      EXPECT_EQ(t.status.error(), c.error);
      EXPECT_TRUE(t.batches.empty());
    }
  }
}

// The system refuses the foreground while a menu is open: the window is
// asked again until the bound, then the typing fails as before.
TEST(SimulateText, RefusedForegroundIsAskedForAgainUntilTheBound) {
  struct Case {
    std::string name;
    int refusals;
    std::string error;  // empty: typed
  };
  const Case cases[] = {
      {"granted at the fourth request", 3, ""},
      {"refused past the bound", 1 << 20, "Simulate(\"the window to type into did not come to the front\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    Typed t = type("Hallo", std::nullopt, [&](FakeKeyboard& k) {
      k.front = 1;
      k.own = {1};
      k.refusals = c.refusals;
    }, 10);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      ASSERT_TRUE(t.status) << t.status.error();
      EXPECT_EQ(t.activated, std::vector<uint64_t>(4, 10));
      EXPECT_EQ(t.batches.size(), 1u);
    } else {
      EXPECT_EQ(t.status.error(), c.error);
      EXPECT_GT(t.activated.size(), 4u);
      EXPECT_GE(took, kReturnFocusBound);
      EXPECT_TRUE(t.batches.empty());
    }
  }
}

}  // namespace
}  // namespace kiln
