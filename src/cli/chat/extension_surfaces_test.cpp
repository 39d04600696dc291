// Extension surfaces as transcript lines, on the chat model and on a real
// pseudo-terminal (libvterm): status and notification lines with their
// severities, cards with their actions, forms, and an action run from the
// composer.

#include "cli/chat/extension_surfaces.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

// Checks the line builders first as plain functions, then the whole path through a chat drawn on a
// pseudo-terminal. The helpers build payloads for a plugin "ci" and strip styling, so that
// expected lines can be written as plain text. The terminal tests send events or keystrokes
// through TuiDriver and wait for text to appear before the next step, since the screen changes
// asynchronously. One of them runs against a recording session and the other against a real
// controller with an extension hub. Tests that look at colours set the process-wide colour profile
// and put the old one back at their end.
std::string Plain(std::string_view s) {
  return termtext::Strip(s);
}

// Strips line by line and keeps empty lines, so a comparison also covers the number and order of
// lines.
std::vector<std::string> Plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(termtext::Strip(l));
  return out;
}

// Only the status view is set; the other views stay null, which the tests use to check that the
// other builders return nothing. A progress of std::nullopt means no percentage at all.
event::ExtensionSurfacePayload Status(std::string label, std::string detail, std::optional<double> progress,
                                      std::string severity) {
  event::ExtensionSurfacePayload p;
  p.plugin_id = "ci";
  auto s = std::make_shared<event::ExtensionStatusView>();
  s->label = std::move(label);
  s->detail = std::move(detail);
  s->progress = progress;
  s->severity = std::move(severity);
  p.status = s;
  return p;
}

// The counterpart with only a notification set, so the status builder has to return "" for it.
event::ExtensionSurfacePayload Notification(std::string title, std::string body, std::string severity) {
  event::ExtensionSurfacePayload p;
  p.plugin_id = "ci";
  auto n = std::make_shared<event::ExtensionNotificationView>();
  n->title = std::move(title);
  n->body = std::move(body);
  n->severity = std::move(severity);
  p.notification = n;
  return p;
}

TEST(ExtensionLines, StatusAndNotificationBySeverity) {
  const render::Profile profile = render::colorProfile();
  render::setColorProfile(termtext::Profile::kTrueColor);
  // The checks after the loop pick cases by index: 0 is a warning, 1 an error, 2 a plain status
  // and 4 a notification. Add new cases at the end, or those indexes point at the wrong payload.
  const struct {
    event::ExtensionSurfacePayload p;
    std::string line;
  } cases[] = {
      {Status("Build", "3 of 10", 0.3, "warn"), "  ! [ci] Build: 3 of 10 (30%)"},
      {Status("Build", "", std::nullopt, "error"), "  \xe2\x9c\x97 [ci] Build"},
      {Status("Lint", "clean", 1.0, ""), "  \xc2\xb7 [ci] Lint: clean (100%)"},
      {Status("Lint", "", 0.004, "shout"), "  \xc2\xb7 [ci] Lint (0%)"},
      {Notification("Deployed", "", "info"), "  \xc2\xb7 [ci] Deployed"},
      {Notification("Deployed", "to staging", "warn"), "  ! [ci] Deployed \xe2\x80\x94 to staging"},
  };
  for (const auto& c : cases) {
    // The view that is set decides which builder is under test.
    const std::string got = c.p.status ? extensionStatusLine(&c.p) : extensionNotificationLine(&c.p);
    EXPECT_EQ(Plain(got), c.line);
  }
  // The whole warning line is in the palette's warn colour; a plain one dim.
  EXPECT_EQ(extensionStatusLine(&cases[0].p), render::colored(render::activePalette().warn, cases[0].line));
  // These compare the styled strings, so they fail if only a part of the line is coloured or the
  // prefix is left out of the colour.
  EXPECT_EQ(extensionStatusLine(&cases[1].p), render::colored(render::activePalette().danger, cases[1].line));
  EXPECT_EQ(extensionStatusLine(&cases[2].p), render::dim(cases[2].line));
  // Missing views give nothing.
  EXPECT_EQ(extensionStatusLine(nullptr), "");
  EXPECT_EQ(extensionStatusLine(&cases[4].p), "");
  EXPECT_EQ(extensionNotificationLine(&cases[0].p), "");
  EXPECT_TRUE(extensionSurfaceLines(nullptr, 80).empty());
  // A status has its own builder, so a payload with nothing else gives no surface lines.
  EXPECT_TRUE(extensionSurfaceLines(&cases[0].p, 80).empty());
  render::setColorProfile(profile);
}

TEST(ExtensionLines, CardsAndForms) {
  event::ExtensionCardView card;
  // The blank line in the middle must survive as "", while the trailing line end must not add a
  // line.
  card.text = "Pipeline 42\n\nall green\n";
  card.fields = {{"branch", "main"}, {"took", "3m"}};
  card.progress = 0.5;
  // The second action has no label, so its line shows the command hint alone, without the dash.
  card.actions = {{"deploy", "Deploy"}, {"rerun", ""}};
  EXPECT_EQ(Plain(extensionCardLines("ci", card, 80)),
            (std::vector<std::string>{"\xe2\x97\x86 ci", "  \xe2\x94\x82 Pipeline 42", "", "  \xe2\x94\x82 all green",
                                      "  \xe2\x94\x82 branch: main", "  \xe2\x94\x82 took: 3m", "  \xe2\x94\x82 50%",
                                      "  \xe2\x94\x82 \xe2\x86\x92 Deploy \xe2\x80\x94 run /ci:deploy",
                                      "  \xe2\x94\x82 \xe2\x86\x92 run /ci:rerun"}));
  // Neither Markdown nor text: the heading and one empty line.
  event::ExtensionCardView bare;
  // With a title set the heading no longer falls back to the plugin id, as it does for the card
  // above.
  bare.title = "Status";
  EXPECT_EQ(Plain(extensionCardLines("ci", bare, 80)), (std::vector<std::string>{"\xe2\x97\x86 Status", ""}));
  // Markdown is rendered for the terminal inside the body's margin.
  event::ExtensionCardView md;
  md.markdown = "**Ready** to ship";
  const std::vector<std::string> shown = Plain(extensionCardLines("ci", md, 80));
  // Stops the test here on a wrong count, because the next check indexes the second line.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "  \xe2\x94\x82 Ready to ship");
  // A form: no empty body lines, the fields hint last.
  event::ExtensionFormView form;
  // Holds both an empty line and one of two spaces; neither may appear in the result.
  form.message = "Pick a target\n\n  \nthen confirm\n";
  // The field is filled in to show that the lines do not list it: the expected result has only the
  // general hint.
  form.fields = {{"target", "Target", "string", {}, {}, true}};
  EXPECT_EQ(Plain(extensionFormLines("ci", form)),
            (std::vector<std::string>{"\xe2\x97\x86 ci", "  \xe2\x94\x82 Pick a target", "  \xe2\x94\x82 then confirm",
                                      "  \xe2\x94\x82 fields are collected through the usual prompts"}));
  // A payload with a card gives the card, one with a form the form.
  event::ExtensionSurfacePayload p;
  p.plugin_id = "ci";
  p.form = std::make_shared<event::ExtensionFormView>(form);
  // Four lines: the heading, two lines of message and the hint.
  EXPECT_EQ(extensionSurfaceLines(&p, 80).size(), 4u);
  p.card = std::make_shared<event::ExtensionCardView>(bare);
  // The form is still set, so two lines, the heading and the empty body, prove that the card takes
  // precedence.
  EXPECT_EQ(extensionSurfaceLines(&p, 80).size(), 2u);
}

// An extension's texts are outside input: they never drive the terminal.
TEST(ExtensionLines, TextsCannotDriveTheTerminal) {
  // OSC 52 is the terminal sequence for setting the clipboard; it starts with an escape and ends
  // here with a bell, so both bytes are looked for below.
  const std::string osc = "\x1b]52;c;aGk=\x07";
  event::ExtensionSurfacePayload p = Status("Build" + osc, "x\ny" + osc, std::nullopt, "warn");
  // The plugin id is tried as well, with the sequence that clears the screen in its middle, since
  // it appears in status lines, headings and action hints.
  p.plugin_id = "c\x1b[2Ji";
  event::ExtensionCardView card;
  card.title = "T" + osc;
  card.text = "body" + osc;
  // The byte 0x9b is the one-byte form of the control sequence introducer; the check below looks
  // for it in its UTF-8 encoding.
  card.fields = {{"k" + osc, "v\x9b"}};
  card.actions = {{"go", "Go" + osc}};
  std::vector<std::string> lines = extensionCardLines(p.plugin_id, card, 80);
  lines.push_back(extensionStatusLine(&p));
  event::ExtensionFormView form;
  // Title and message consist of nothing but the sequence, so no ordinary text surrounds it.
  form.title = osc;
  form.message = osc;
  for (const std::string& l : extensionFormLines("ci", form)) lines.push_back(l);
  for (const std::string& l : lines) {
    const std::string text = Plain(l);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
  // The bytes e2 90 9b are U+241B, the symbol for escape. Finding it in front of "]52" shows that
  // the sequence was turned into visible text and not silently dropped.
  EXPECT_NE(Plain(extensionStatusLine(&p)).find("\xe2\x90\x9b]52"), std::string::npos) << extensionStatusLine(&p);
}

// Wraps a payload the way the chat receives it, behind the event's shared pointer.
event::Event SurfaceEvent(event::Kind kind, event::ExtensionSurfacePayload p) {
  event::Event e;
  e.kind = kind;
  e.extension = std::make_shared<event::ExtensionSurfacePayload>(std::move(p));
  return e;
}

// On a pseudo-terminal: the status line in the warn colour, a card with its
// actions, and "/ci:deploy" typed in the composer runs the action.
TEST(ExtensionSurfacesPty, StatusCardAndActionFromTheComposer) {
  const render::Profile profile = render::colorProfile();
  render::setColorProfile(termtext::Profile::kTrueColor);
  auto session = std::make_shared<testing::RecordingSession>();
  // Declares the action to the chat, so that typing its command can be matched; the next line sets
  // the answer the session gives when it is invoked.
  session->SetExtensionActions({{"ci", "deploy", "Deploy", "/ci:deploy"}});
  session->SetExtensionActionResult(std::string("deployed to staging"));
  chatTUI chat;
  // One object serves both roles, so calls made through either end up in the same record.
  chat.ctrl = session;
  chat.turnCtl = session;
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  t.Send(agentEventMsg{SurfaceEvent(event::Kind::kExtensionStatus, Status("Build", "3 of 10", 0.3, "warn"))});
  const std::string status = "  ! [ci] Build: 3 of 10 (30%)";
  ASSERT_TRUE(t.WaitText(status)) << t.Screen().Dump();
  const int row = t.Screen().FindRow(status);
  // Equality on the whole row also proves that nothing else is drawn beside the status.
  EXPECT_EQ(t.Screen().Row(row), status);
  int r = 0, g = 0, b = 0;
  ASSERT_TRUE(termtext::ParseHexColor(render::activePalette().warn.hex, &r, &g, &b));
  // Samples the "!", the "[", a letter of the label and the closing ")" at column 28, the last of
  // 29. All are printed characters, so the colour is checked from one end of the line to the
  // other.
  for (int col : {2, 4, 10, static_cast<int>(termtext::Width(status)) - 1}) {
    EXPECT_EQ(t.Screen().Cell(row, col).fg,
              testing::TermColor::Rgb(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)))
        << col << ": " << t.Screen().Cell(row, col).fg.Describe();
  }
  event::ExtensionSurfacePayload p;
  p.plugin_id = "ci";
  auto card = std::make_shared<event::ExtensionCardView>();
  card->title = "Release";
  card->text = "ready";
  card->actions = {{"deploy", "Deploy"}};
  p.card = card;
  t.Send(agentEventMsg{SurfaceEvent(event::Kind::kExtensionSurface, p)});
  ASSERT_TRUE(t.WaitText("  \xe2\x94\x82 \xe2\x86\x92 Deploy \xe2\x80\x94 run /ci:deploy")) << t.Screen().Dump();
  EXPECT_GE(t.Screen().FindRow("\xe2\x97\x86 Release"), 0) << t.Screen().Dump();
  // Lets the screen settle before typing starts.
  ASSERT_TRUE(t.WaitIdle());
  // Type, Key and Quit return an error value that is false on success, hence the negated
  // assertions.
  ASSERT_FALSE(t.Type("/ci:deploy env=staging"));
  // Enter is sent only once the composer shows the full command; otherwise it could submit a part
  // of it.
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba /ci:deploy env=staging")) << t.Screen().Dump();
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("deployed to staging")) << t.Screen().Dump();
  EXPECT_FALSE(t.Quit());
  bool called = false;
  // Searches all recorded calls, since the chat may make others; the command and the words after
  // it arrive as separate arguments.
  for (const std::string& c : session->calls()) called |= c == "InvokeExtensionAction(/ci:deploy,env=staging)";
  EXPECT_TRUE(called) << Join(session->calls(), "\n");
  render::setColorProfile(profile);
}

// The extension's end of an action, behind the session runtime's UI hub:
// it answers with what it was asked.
class EchoActions : public extension::uihub::ActionClient {
 public:
  Result<extension::protocol::UIActionResult> UIAction(const Context&,
                                                       const extension::protocol::UIActionParams& p) override {
    std::string args;
    // Puts each argument's name and value in the answer, so the screen text reveals how the typed
    // words were parsed.
    for (const auto& [k, v] : p.args) args += " " + k + "=" + v;
    return extension::protocol::UIActionResult{true, "ran " + p.action_id + args};
  }
  Result<extension::protocol::UISubmitResult> UISubmit(const Context&,
                                                       const extension::protocol::UISubmitParams&) override {
    return extension::protocol::UISubmitResult{true};
  }
};

// The same through the real controller: the action the hub declares is
// matched in the composer, run with its words as arguments, and its answer
// shown.
TEST(ExtensionSurfacesPty, AnActionOfTheRuntimesHubRunsFromTheComposer) {
  // The hub and the controller must share this owner, which is why it is created first and handed
  // to both.
  auto owner = extension::NewRuntimeOwner();
  auto hub = extension::uihub::New({.session_id = "s1", .generation = 1, .owner = owner});
  auto actions = std::make_shared<EchoActions>();
  // Returns the same client for whichever plugin is asked for, so the invocation ends in
  // EchoActions.
  hub->SetResolver([actions](std::string_view) { return actions; });
  ASSERT_FALSE(hub->RegisterActions("ci", {{"deploy", "Deploy"}}));
  control::ControllerOptions o;
  o.runtime_owner = owner;
  o.extension_ui = hub;
  auto c = control::Controller::New(o);
  auto session = std::make_shared<control::ChatSession>();
  session->Bind(c);
  chatTUI chat;
  chat.ctrl = session;
  {
    // The inner scope destroys the driver before the controller is closed, so no terminal session
    // is left using it.
    auto started = testing::TuiDriver::Start(chat, {.rows = 24, .cols = 100});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    testing::TuiDriver& t = **started;
    ASSERT_FALSE(t.Type("/ci:deploy staging"));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba /ci:deploy staging")) << t.Screen().Dump();
    ASSERT_FALSE(t.Key("enter"));
    // A bare word gets a positional name: "staging" arrives as arg1=staging.
    ASSERT_TRUE(t.WaitText("ran deploy arg1=staging")) << t.Screen().Dump();
    EXPECT_FALSE(t.Quit());
  }
  c->Close();
}

}  // namespace
}  // namespace tw::cli::chat
