// simulate_text against a fake keyboard that records what it is handed.
#include "kiln/keyboard.h"

#include <gtest/gtest.h>

#include "kiln/platform/backend.h"

namespace kiln {
namespace {

using platform::KeyEvent;
using Kind = KeyEvent::Kind;

struct FakeKeyboard : platform::KeyboardImpl {
  std::vector<std::vector<KeyEvent>>* batches;
  std::optional<size_t> accept;  // how many to accept; all when absent
  explicit FakeKeyboard(std::vector<std::vector<KeyEvent>>* b, std::optional<size_t> a = std::nullopt)
      : batches(b), accept(a) {}
  uint32_t wait_released(const Shortcut&, std::chrono::milliseconds) override { return 0; }
  size_t send(const std::vector<KeyEvent>& events, uint32_t) override {
    batches->push_back(events);
    return accept ? std::min(*accept, events.size()) : events.size();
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
};

Typed type(std::string_view text, std::optional<size_t> accept = std::nullopt) {
  Typed t;
  KeyboardSimulator keyboard(std::make_unique<FakeKeyboard>(&t.batches, accept));
  t.status = simulate_text(keyboard, text);
  return t;
}

TEST(SimulateText, EachCharacterAsUtf16UnitsInOneBatch) {
  struct Case {
    std::string text;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"aä€", {"u:0061", "u:00E4", "u:20AC"}},
      {"Grüße", {"u:0047", "u:0072", "u:00FC", "u:00DF", "u:0065"}},
      {"😀!", {"u:D83D", "u:DE00", "u:0021"}},
      {"a\nb", {"u:0061", "Return", "u:000A", "u:0062"}},
      {"\tx\r\n", {"Tab", "u:0009", "u:0078", "u:000D", "Return", "u:000A"}},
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

}  // namespace
}  // namespace kiln
