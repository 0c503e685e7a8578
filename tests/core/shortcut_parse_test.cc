/*
 * Checks how shortcut text becomes a modifier-and-key combination. shortcut_from_tokens reads
 * '+'-separated tokens without regard to case. parse_shortcut wraps it and takes a flag that picks
 * the fallback: true falls back to Alt+Q and false to Alt+W whenever the tokens are rejected.
 * Every parsable case is run under both flags, because text that parses must give the same result
 * for either flag.
 */
#include <gtest/gtest.h>

#include "lib/shortcuts.h"

namespace talvik {
namespace {

using kiln::KeyCode;
namespace mod = kiln::modifier;

// Expected values are built by the library's own make_shortcut, so the comparisons also cover the
// id it derives.
ParsedShortcut combo(uint32_t modifiers, KeyCode key) { return kiln::make_shortcut(modifiers, key); }

TEST(ParseShortcut, ReadsTokens) {
  struct Case {
    const char* text;
    uint32_t modifiers;
    KeyCode key;
  };
  // The accepted keys here are letters, digits, F1 to F12, Space and Enter. Cmd, Command, Meta and
  // Super all give the same modifier.
  const Case cases[] = {
      {"alt+q", mod::Alt, KeyCode::KeyQ},
      {"ALT+Q", mod::Alt, KeyCode::KeyQ},
      {"Option+Q", mod::Alt, KeyCode::KeyQ},
      {"Ctrl+Shift+F12", mod::Control | mod::Shift, KeyCode::F12},
      {"Control+F1", mod::Control, KeyCode::F1},
      {"Cmd+Q", mod::Super, KeyCode::KeyQ},
      {"Command+Q", mod::Super, KeyCode::KeyQ},
      {"Meta+Q", mod::Super, KeyCode::KeyQ},
      {"Super+Q", mod::Super, KeyCode::KeyQ},
      {"Q", 0, KeyCode::KeyQ},
      {"Alt+Q+W", mod::Alt, KeyCode::KeyW},     // the last key counts
      {"Alt+Alt+Q", mod::Alt, KeyCode::KeyQ},   // a modifier twice counts once
      {"Q+Alt", mod::Alt, KeyCode::KeyQ},       // order does not matter
      {"Shift+Space", mod::Shift, KeyCode::Space},
      {"Ctrl+enter", mod::Control, KeyCode::Enter},
      {"Alt+0", mod::Alt, KeyCode::Digit0},
      {"Alt+9", mod::Alt, KeyCode::Digit9},
      {"Alt+f9", mod::Alt, KeyCode::F9},
      {"Alt+F10", mod::Alt, KeyCode::F10},
      {"Alt+Z", mod::Alt, KeyCode::KeyZ},
      {"\xC5\xBFhift+\xC4\xB1", mod::Shift, KeyCode::KeyI},  // ſhift+ı upper-case to SHIFT+I
      {"Alt+\xC5\xBF", mod::Alt, KeyCode::KeyS},
  };
  for (const Case& c : cases) {
    // Streaming the text names the failing case in the test output.
    EXPECT_EQ(parse_shortcut(c.text, true), combo(c.modifiers, c.key)) << c.text;
    EXPECT_EQ(parse_shortcut(c.text, false), combo(c.modifiers, c.key)) << c.text;
  }
}

// Only the exact spelling "Default" stands for the flag's own combination. Under false that is
// Alt+W, which "Option+W" also gives.
TEST(ParseShortcut, DefaultIsTheBuiltInCombination) {
  EXPECT_EQ(parse_shortcut("Default", true), combo(mod::Alt, KeyCode::KeyQ));
  EXPECT_EQ(parse_shortcut("Default", false), combo(mod::Alt, KeyCode::KeyW));
  EXPECT_EQ(parse_shortcut("Option+W", false), combo(mod::Alt, KeyCode::KeyW));
  // Lower case is no special value, and no shortcut either.
  EXPECT_FALSE(shortcut_from_tokens("default").has_value());
  // This equals Alt+Q only because the rejected text falls back to the flag's combination, not
  // because "default" was recognised.
  EXPECT_EQ(parse_shortcut("default", true), combo(mod::Alt, KeyCode::KeyQ));
}

TEST(ParseShortcut, UnparsableTextsFallBackToTheRolesCombination) {
  // The texts are rejected for several reasons: spaces are not trimmed, empty tokens are refused,
  // a modifier alone is refused, and keys outside letters, digits, F1 to F12, Space and Enter are
  // refused. Unknown modifier names and tokens longer than one letter are refused as well.
  const char* cases[] = {
      "Alt", "", "Alt+", "Alt++Q", "Alt + Q", " Alt+Q", "Alt+ ", "Alt+Escape", "Alt+ArrowUp",
      "Alt+!", "Alt+F13", "Alt+F0", "Alt+F01", "Alt+\xC3\xA4", "Alt+QQ", "Alt+Tab", "+",
      "Alt+Numpad1", "Hyper+Q", "Alt+\xEF\xAC\x81",  // ﬁ upper-cases to two letters
  };
  for (const char* text : cases) {
    EXPECT_FALSE(shortcut_from_tokens(text).has_value()) << text;
    EXPECT_EQ(parse_shortcut(text, true), combo(mod::Alt, KeyCode::KeyQ)) << text;
    EXPECT_EQ(parse_shortcut(text, false), combo(mod::Alt, KeyCode::KeyW)) << text;
  }
}

// The id depends only on the combination. Spelling, token order and the flag do not change it,
// while a different key or modifier does.
TEST(ParseShortcut, EqualCombinationsShareTheirId) {
  EXPECT_EQ(parse_shortcut("Ctrl+Shift+A", true).id, parse_shortcut("shift+control+a", false).id);
  EXPECT_NE(parse_shortcut("Ctrl+A", true).id, parse_shortcut("Ctrl+B", true).id);
  EXPECT_NE(parse_shortcut("Ctrl+A", true).id, parse_shortcut("Alt+A", true).id);
}

}  // namespace
}  // namespace talvik
