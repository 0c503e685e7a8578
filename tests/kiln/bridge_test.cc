// A command's road through the bridge: envelope, gate, routing, answer.
#include <gtest/gtest.h>

#include "kiln/plugin.h"
#include "kiln_test_util.h"

namespace {

using kiln::AppBuilder;
using kiln::AppHandle;
using kiln::CommandCall;
using kiln::Json;
using kiln::testing::TestApp;
using kiln_test::ScratchDir;

// The program side: a few own commands in the shape the dispatcher uses.
bool own_commands(const AppHandle&, CommandCall& call) {
  // Each branch answers through respond_to_command and returns true to mark the call as handled.
  // Returning false at the end passes the call on, so a name that own_commands declines ends as
  // "Command <name> not found".
  if (call.name == "greet") {
    auto name = kiln::arg_text(call, "name");
    // The comma expression sends the argument error as the answer and still returns true. A bad
    // argument is therefore reported as this command's failure, not as an unknown command.
    if (!name) return kiln::respond_to_command(call, kiln::fail(name.error())), true;
    kiln::respond_to_command(call, Json("Hello, " + *name));
    return true;
  }
  if (call.name == "save_transcription") {
    // text is read before durationMs, so when both are wrong only the text error is reported, as
    // the case with "text":3 and "durationMs":"x" expects.
    auto text = kiln::arg_text(call, "text");
    if (!text) return kiln::respond_to_command(call, kiln::fail(text.error())), true;
    auto ms = kiln::arg_u64(call, "durationMs");
    if (!ms) return kiln::respond_to_command(call, kiln::fail(ms.error())), true;
    // Echoing the parsed number lets the argument tests see the exact value arg_u64 accepted, for
    // example 0 and the largest uint64_t.
    kiln::respond_to_command(call, Json(*ms));
    return true;
  }
  // Handled but never answered: the page must still receive "the command ended without an answer".
  if (call.name == "forgets_to_answer") return true;
  // Two answers for one call: the page must see only the first.
  if (call.name == "answers_twice") {
    kiln::respond_to_command(call, Json(1));
    kiln::respond_to_command(call, Json(2));
    return true;
  }
  return false;
}

class BridgeTest : public ::testing::Test {
 protected:
  // Builds a fresh app with own_commands as its invoke handler and a backend rooted in dir_.
  // ASSERT_TRUE only returns from this helper, so on failure app_ stays null.
  void start(kiln::AppContext context) {
    AppBuilder builder;
    builder.invoke_handler(own_commands);
    auto started = TestApp::start(std::move(builder), std::move(context), kiln_test::backend_in(dir_));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }
  // An empty list grants no plugin command, but the program's own commands still pass the gate.
  void start_allowing(const std::vector<std::string>& allowed = {}) { start(kiln::testing::test_context(allowed)); }
  // Only cases about the page's origin pass page_url; the others leave it empty.
  kiln::Result<Json> invoke(const std::string& window, const std::string& cmd, Json args = Json::object(),
                            std::optional<std::string> page_url = std::nullopt) {
    return app_->invoke(window, cmd, std::move(args), std::move(page_url));
  }

  // Declared before app_, and members are destroyed in reverse order, so the app goes first and
  // the scratch folder is removed after it.
  ScratchDir dir_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(BridgeTest, AllowedCommandsAnswerFromBothWindows) {
  // The allowed list of test_context applies to every window, unlike the window-bound grant in
  // GrantForOneWindowRefusesTheOther.
  start_allowing({"plugin:app|version", "plugin:app|identifier"});
  for (const char* window : {"main", "settings"}) {
    EXPECT_EQ(invoke(window, "plugin:app|version").value(), Json("1.0.0")) << window;
    EXPECT_EQ(invoke(window, "plugin:app|identifier").value(), Json("org.kiln.test")) << window;
    EXPECT_EQ(invoke(window, "greet", {{"name", "Ada"}}).value(), Json("Hello, Ada")) << window;
  }
}

// Every refusal must quote the command exactly as it was sent, whatever made the gate refuse it.
TEST_F(BridgeTest, GateRefusesWithTheFullName) {
  start_allowing({"plugin:app|version"});
  struct Case {
    const char* cmd;
    std::optional<std::string> page_url;
  };
  const Case cases[] = {
      {"plugin:app|name", std::nullopt},                               // no key
      {"plugin:app|version|x", std::nullopt},                          // the whole name is looked up
      {"plugin:APP|version", std::nullopt},                            // case matters
      {"plugin:app|version", "https://example.com/index.html"},        // remote page
      {"greet", "https://example.com/index.html"},                     // own command, remote page
      {"greet", "kiln://localhost.example.com/index.html"},            // only looks like our origin
  };
  // The "name" argument would let greet succeed if the gate wrongly let it through, and the error
  // check would then catch that.
  for (const auto& c : cases) {
    auto r = invoke("main", c.cmd, {{"name", "x"}}, c.page_url);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error(), std::string("Command ") + c.cmd + " not allowed by ACL");
  }
}

TEST_F(BridgeTest, GrantForOneWindowRefusesTheOther) {
  auto context = kiln::testing::test_context();
  kiln::CommandGrant grant;
  // value() assumes "main" compiles as a pattern; the grant then holds only for windows that match
  // it.
  grant.windows.push_back(kiln::GlobPattern::compile("main").value());
  // Grants are kept per full command name; this one names a single window instead of using the
  // allowed list of test_context.
  context.authority->allowed["plugin:app|version"].push_back(grant);
  start(std::move(context));
  EXPECT_TRUE(invoke("main", "plugin:app|version"));
  auto refused = invoke("settings", "plugin:app|version");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command plugin:app|version not allowed by ACL");
  // The program's own commands need no key.
  EXPECT_EQ(invoke("settings", "greet", {{"name", "Bo"}}).value(), Json("Hello, Bo"));
}

// Each name passes the gate, so the error comes from routing. A missing plugin is named by the
// part between "plugin:" and "|". A missing command in a known plugin is named by the part after
// "|". An own command that own_commands declines is named whole.
TEST_F(BridgeTest, UnknownPluginAndCommandAreNamed) {
  start_allowing({"plugin:nowhere|thing", "plugin:app|nothing"});
  EXPECT_EQ(invoke("main", "plugin:nowhere|thing").error(), "plugin nowhere not found");
  EXPECT_EQ(invoke("main", "plugin:app|nothing").error(), "Command nothing not found");
  EXPECT_EQ(invoke("main", "no_such_command").error(), "Command no_such_command not found");
}

TEST_F(BridgeTest, ArgumentErrorsNameCommandAndKey) {
  start_allowing();
  const std::string u64_error =
      "invalid args `durationMs` for command `save_transcription`: expected an unsigned 64-bit integer";
  struct Case {
    Json args;
    std::string error;
  };
  // Every number form that is not a plain non-negative integer is refused. That includes 1e3 and
  // 1.0, whose values are whole, and 18446744073709551616, one past the largest uint64_t.
  const std::vector<Case> cases = {
      {Json::parse(R"({"text":"t","durationMs":1.5})"), u64_error},
      {Json::parse(R"({"text":"t","durationMs":-1})"), u64_error},
      {Json::parse(R"({"text":"t","durationMs":1e3})"), u64_error},
      {Json::parse(R"({"text":"t","durationMs":1.0})"), u64_error},
      {Json::parse(R"({"text":"t","durationMs":"5"})"), u64_error},
      {Json::parse(R"({"text":"t","durationMs":18446744073709551616})"), u64_error},
      {Json::parse(R"({"text":"t"})"), "`durationMs`"},
      {Json::parse(R"({"text":3,"durationMs":"x"})"),
       "invalid args `text` for command `save_transcription`: expected a string"},
      {Json::parse(R"({})"), "`text`"},
  };
  for (const auto& c : cases) {
    auto r = invoke("main", "save_transcription", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    // Only a part of the error is checked, so the missing-key cases need just the key name; the
    // next check requires the command name in every message.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.args.dump() << " -> " << r.error();
    EXPECT_NE(r.error().find("save_transcription"), std::string::npos) << r.error();
  }
  // 18446744073709551615 is the largest uint64_t and must come back exact, not rounded through a
  // double.
  EXPECT_EQ(invoke("main", "save_transcription", Json::parse(R"({"text":"t","durationMs":18446744073709551615})"))
                .value(),
            Json(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(invoke("main", "save_transcription", Json::parse(R"({"text":"t","durationMs":0})")).value(), Json(0));
}

TEST_F(BridgeTest, EveryCallIsAnsweredExactlyOnce) {
  start_allowing();
  // own_commands returns true without answering, so this error comes from the call's responder
  // being dropped unanswered.
  auto dropped = invoke("main", "forgets_to_answer");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "the command ended without an answer");
  // Only the first of the two answers reaches the page.
  EXPECT_EQ(invoke("main", "answers_twice").value(), Json(1));
  // A second reply for the same call would have been recorded as a stray one.
  EXPECT_EQ(invoke("main", "greet", {{"name", "x"}}).value(), Json("Hello, x"));
}

TEST_F(BridgeTest, MalformedMessagesAreDroppedAndTheBridgeGoesOn) {
  start_allowing();
  // No id to answer: none, a negative or cut one, or only one inside the arguments.
  for (const char* body : {"not json", "[1,2]", R"({"cmd":"greet"})", R"({"id":-4,"cmd":"greet"})", R"({"id":12)",
                           R"({"id":1.5,"cmd":)", R"({"args":{"id":3},"cmd":"gr)", "{\"cmd\":\"\xFF\",\"id\":07,"})
    app_->backend().send_message({"main", "main", "kiln://localhost/index.html", body});
  // A greet sent after the bad bodies still gets its answer, so none of them stopped the bridge.
  EXPECT_EQ(invoke("main", "greet", {{"name", "still"}}).value(), Json("Hello, still"));
}

// A call the bridge cannot take is still answered when it has an id: the
// page's promise would otherwise wait for ever.
TEST_F(BridgeTest, CallsThatCannotBeTakenAreAnsweredWithAnError) {
  start_allowing();
  // 100000 levels is far past the 512 limit, so depth must be refused without recursing that deep.
  std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string members;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"lone high surrogate", R"("cmd":"greet","args":{"name":"\ud83d"})", "surrogate"},
      {"lone low surrogate", R"("cmd":"greet","args":{"name":"\ude00x"})", "surrogate"},
      {"high surrogate twice", R"("cmd":"greet","args":{"name":"\ud83d\ud83d\ude00"})", "surrogate"},
      {"nested too deep", R"("cmd":"greet","args":{"name":)" + too_deep + "}", "nested deeper than 512 levels"},
      {"too deep before the command", R"("args":{"name":)" + too_deep + R"(},"cmd":"greet")",
       "nested deeper than 512 levels"},
      // Raw bytes that are not UTF-8, whatever string holds them.
      {"overlong sequence", "\"cmd\":\"greet\",\"args\":{\"name\":\"\xC0\xAF\"}", "UTF-8"},
      {"encoded surrogate", "\"cmd\":\"greet\",\"args\":{\"name\":\"\xED\xA0\x80\"}", "UTF-8"},
      {"in the command", "\"cmd\":\"gr\xED\xB0\x80" "eet\",\"args\":{}", "UTF-8"},
      {"in a key", "\"cmd\":\"greet\",\"\xE0\x80\xAF\":1", "UTF-8"},
      {"after a backslash", "\"cmd\":\"greet\",\"args\":{\"name\":\"\\\xFF\"}", "string"},
      // The envelope is closed here and "}" follows the trailing bytes.
      {"bytes after the envelope", R"("cmd":"greet","args":{"name":"x"}} trailing)", "end of input"},
      {"a second envelope after it", R"("cmd":"greet"}{"id":1,"cmd":"greet")", "end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // invoke_raw wraps the members in an envelope that carries an id, so the refusal comes back as
    // an answer instead of being dropped.
    auto answer = app_->backend().invoke_raw("main", c.members);
    // The streamed message is evaluated only when the assertion fails, so answer is dereferenced
    // only when it holds a value.
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_TRUE(answer.error().starts_with("the call is not valid: ")) << answer.error();
    // Besides the common prefix, each case must name its own reason, such as "surrogate" or "end
    // of input".
    EXPECT_NE(answer.error().find(c.why), std::string::npos) << answer.error();
  }
  // Shapes a parser gives up on before the end, or that end too soon: the
  // id is read from the bytes before them.
  const std::vector<std::pair<const char*, std::string>> cut_or_stray = {
      {"a byte 0xFF between members", ",\xFF\"cmd\":\"greet\",\"args\":{\"name\":\"x\"}}"},
      {"a byte 0xFF before the closing brace", ",\"cmd\":\"greet\"\xFF}"},
      {"a byte 0xFF right after the id", "\xFF,\"cmd\":\"greet\"}"},
      {"a multi-byte sequence cut at the end", ",\"cmd\":\"greet\",\"args\":{\"name\":\"\xC3"},
      {"a raw NUL inside a string", std::string(",\"cmd\":\"greet\",\"args\":{\"name\":\"a") + '\0' + "b\"}}"},
      {"a raw line break inside a string", ",\"cmd\":\"greet\",\"args\":{\"name\":\"a\nb\"}}"},
      {"cut right after the id", ","},
      {"cut inside the command", ",\"cmd\":\"gr"},
      {"cut inside a nested value", ",\"cmd\":\"greet\",\"args\":{\"name\":[\"x\","},
  };
  for (const auto& [name, rest] : cut_or_stray) {
    SCOPED_TRACE(name);
    // invoke_after_id places rest straight after the id. These cases check only that a call with a
    // readable id gets the prefixed error; their reasons are not checked.
    auto answer = app_->backend().invoke_after_id("main", rest);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_TRUE(answer.error().starts_with("the call is not valid: ")) << answer.error();
  }
  // A whole pair is text; the deepest envelope allowed reaches the command.
  EXPECT_EQ(app_->backend().invoke_raw("main", R"("cmd":"greet","args":{"name":"\ud83d\ude00"})").value(),
            Json("Hello, \U0001F600"));
  // The envelope object, the args object and 510 arrays make 512 levels, the most allowed. The
  // name is then an array, so greet itself refuses it with "expected a string", which shows the
  // call got past the depth check.
  std::string deepest = std::string(510, '[') + std::string(510, ']');
  auto reached = app_->backend().invoke_raw("main", R"("cmd":"greet","args":{"name":)" + deepest + "}");
  ASSERT_FALSE(reached);
  EXPECT_NE(reached.error().find("expected a string"), std::string::npos) << reached.error();
}

TEST(ArgReaders, OptionalTextAndBool) {
  CommandCall call{"set_auth_token", Json::parse(R"({"a":null,"b":"x","c":5,"d":true})"), "main", "main", {}};
  // A null value and a missing key both read as no text, not as an error.
  EXPECT_EQ(kiln::arg_optional_text(call, "a").value(), std::nullopt);
  EXPECT_EQ(kiln::arg_optional_text(call, "missing").value(), std::nullopt);
  EXPECT_EQ(kiln::arg_optional_text(call, "b").value(), std::optional<std::string>("x"));
  // find returning 0 shows the error begins with the key and the command, in the same form as
  // arg_text and arg_u64.
  EXPECT_EQ(kiln::arg_optional_text(call, "c").error().find("invalid args `c` for command `set_auth_token`"), 0u);
  EXPECT_TRUE(kiln::arg_bool(call, "d").value());
  // A string where a bool is expected is an error.
  EXPECT_FALSE(kiln::arg_bool(call, "b"));
  // Arguments that are an array, not an object, still give an error naming the key.
  CommandCall not_object{"greet", Json::array({1}), "main", "main", {}};
  EXPECT_NE(kiln::arg_text(not_object, "name").error().find("`name`"), std::string::npos);
}

TEST(ResponderTest, SendsOnceAndAnswersForADroppedCall) {
  std::vector<kiln::Result<Json>> sent;
  {
    kiln::Responder r([&](kiln::Result<Json> a) { sent.push_back(std::move(a)); });
    // The copy and r act as one answer: once the copy responds, r's respond sends nothing. Leaving
    // the scope then sends no dropped-call error either.
    kiln::Responder copy = r;
    EXPECT_FALSE(copy.answered());
    copy.respond(Json(1));
    r.respond(Json(2));
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value(), Json(1));
  {
    // A responder destroyed without an answer sends one error answer itself, the same outcome a
    // call left unanswered by own_commands gets.
    kiln::Responder dropped([&](kiln::Result<Json> a) { sent.push_back(std::move(a)); });
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1]);
}

}  // namespace
