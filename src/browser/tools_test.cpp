/*
 * Drives both tool sets against fake executors and compares answers, error texts and the requests
 * that got through with fixed expectations. A test sets a hook on the fake, such as act or open,
 * calls a tool with raw JSON arguments, then reads the text and, where it matters, the fake's
 * record of calls. An empty record is how the tests show that a check ran before the executor was
 * asked. The screenshot tests also write real PNG files, since that tool reads the captured file
 * from disk and validates it. Hooks stay in place until replaced, so the order of steps inside a
 * test matters.
 */
#include "browser/tools.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/fake_browser.h"
#include "testing/temp_home.h"
#include "tool/errors.h"

namespace tw::browser {
namespace {

using tw::testing::FakeBrowser;
using tw::testing::FakeFullBrowser;

// Compared as a whole vector with what Tools returns, so a tool that is added, dropped or moved
// must change here in the same position.
const std::vector<std::string> kToolNames = {
    "browser_tabs",       "browser_open",   "browser_preview",  "browser_navigate", "browser_snapshot",
    "browser_screenshot", "browser_click",  "browser_type",     "browser_press",    "browser_scroll",
    "browser_select",     "browser_upload", "browser_download", "browser_close"};
// CapabilityTools is held to this order too; the last capability test relies on it when it takes
// element 0 as browser_query.
const std::vector<std::string> kCapabilityNames = {"browser_query",   "browser_wait",        "browser_viewport",
                                                   "browser_pointer", "browser_diagnostics", "browser_record"};

// For sets built inside a test, where the fixture's lookup does not reach. ADD_FAILURE marks the
// test failed but does not stop it, so a caller that uses the null result at once will crash after
// the message is recorded. The returned copy keeps the tool alive when the vector was a temporary.
tool::ToolPtr find(const std::vector<tool::ToolPtr>& tools, std::string_view name) {
  for (const tool::ToolPtr& t : tools) {
    if (t->Name() == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return nullptr;
}

// The tool's answer, or its error's text.
std::string run(const tool::ToolPtr& t, std::string_view args) {
  // Success and failure collapse into one string here. A test that must tell an answer from an
  // error, or a blocked error from a plain one, calls Execute itself.
  Result<std::string> r = t->Execute(Background(), args);
  return r.ok() ? *r : r.error().Message();
}

// Members initialize in declaration order, so fake_ must stay ahead of the two sets built from it.
// The tools share ownership of that same object, which is why a hook set on fake_ in a test body
// affects tools that already exist.
class ToolsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFullBrowser> fake_ = std::make_shared<FakeFullBrowser>();
  std::vector<tool::ToolPtr> tools_ = Tools(fake_);
  std::vector<tool::ToolPtr> caps_ = CapabilityTools(fake_);
  // Searches both sets by name. Within the fixture's tests a plain tool(...) is this method, while
  // tool:: still names the namespace, because name lookup before :: ignores functions.
  tool::ToolPtr tool(std::string_view name) {
    for (const auto* set : {&tools_, &caps_}) {
      for (const tool::ToolPtr& t : *set) {
        if (t->Name() == name) return t;
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
};

// The fourteen and the six, in order, with their kinds.
TEST_F(ToolsTest, TheSetsHoldTheirToolsInOrder) {
  std::vector<std::string> names;
  for (const tool::ToolPtr& t : tools_) names.push_back(t->Name());
  EXPECT_EQ(names, kToolNames);
  names.clear();
  for (const tool::ToolPtr& t : caps_) names.push_back(t->Name());
  EXPECT_EQ(names, kCapabilityNames);

  // The tools expected to report themselves read-only; whatever is absent counts as a write.
  // browser_download belongs here: it takes no operationId and lists downloads.
  const std::set<std::string> reading = {"browser_tabs",  "browser_snapshot", "browser_screenshot", "browser_download",
                                         "browser_query", "browser_wait",     "browser_diagnostics"};
  for (const auto* set : {&tools_, &caps_}) {
    for (const tool::ToolPtr& t : *set) {
      SCOPED_TRACE(t->Name());
      const bool read = reading.count(t->Name()) > 0;
      EXPECT_EQ(t->ReadOnly(), read);
      // An ASSERT, because the next line dereferences the ability and would crash on a null one.
      ASSERT_TRUE(tool::Ability<tool::PlanModeClassifier>(t));
      EXPECT_EQ(tool::Ability<tool::PlanModeClassifier>(t)->PlanModeSafe(), read);
      // Compares addresses to learn which set is being walked. It matters for writes only:
      // browser_click must offer an effect hint, while browser_pointer, also a write, must not.
      const bool capability = set == &caps_;
      EXPECT_EQ(tool::Ability<tool::EffectHintProvider>(t) != nullptr, !read && !capability);
      EXPECT_EQ(tool::Ability<tool::ImageTool>(t) != nullptr, t->Name() == "browser_screenshot");
      EXPECT_TRUE(json::Valid(t->Schema()));
    }
  }
}

TEST_F(ToolsTest, SchemasAreSortedCompactJSON) {
  // Whole-string comparison pins the key order and the absence of white space, and shows that a
  // tool without arguments still spells out empty properties and required.
  EXPECT_EQ(tool("browser_tabs")->Schema(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(tool("browser_close")->Schema(),
            R"({"additionalProperties":false,"properties":{"operationId":{"description":"Single-use ID of this write )"
            R"(attempt: letters, digits, '_' or '-', at most 100 characters. Mint a fresh one for every write call )"
            R"(and never reuse it. A reused ID is rejected, and an ID whose outcome came back unknown must not be )"
            R"(retried.","pattern":"^[A-Za-z0-9_-]{1,100}$","type":"string"},"tabId":{"description":"ID of the tab, )"
            R"(as returned by browser_tabs or browser_open.","type":"string"}},"required":["operationId","tabId"],)"
            R"("type":"object"})");
  // Longer schemas are parsed and only the telling parts compared, so a reworded description
  // elsewhere does not break this test.
  Result<json::Value> click = json::Value::Parse(tool("browser_click")->Schema());
  ASSERT_TRUE(click.ok());
  // The required names come out alphabetically, not in the order a caller would fill them in.
  EXPECT_EQ(click->Find("required")->Raw(), R"(["documentToken","operationId","ref","tabId"])");
  Result<json::Value> wait = json::Value::Parse(tool("browser_wait")->Schema());
  ASSERT_TRUE(wait.ok());
  EXPECT_EQ(wait->Find("properties")->Find("timeoutMs")->Raw(),
            R"({"description":"Maximum wait, default 3000 ms.","maximum":8000,"minimum":1,"type":"integer"})");
  // Only tabId is required: timeoutMs has a default and the other conditions are optional.
  EXPECT_EQ(wait->Find("required")->Raw(), R"(["tabId"])");
}

TEST(FormatTabTest, PrintsIdURLTitleAndFlags) {
  // The fourth and fifth values are the loading and temporary flags, printed in that order inside
  // one pair of brackets. The sixth value must not show up in the text.
  EXPECT_EQ(internal::formatTab({"3", "about:blank", "Start", true, true, "ignored"}),
            R"(tab 3: about:blank "Start" [loading, temporary])");
  // With an empty title and both flags off, the line ends at the URL, without empty quotes or
  // brackets.
  EXPECT_EQ(internal::formatTab({"tab-1", "http://127.0.0.1/", "", false, false, ""}), "tab tab-1: http://127.0.0.1/");
  // Quotes and the newline in a title are escaped, so a page title cannot split a tab's entry over
  // two lines.
  EXPECT_EQ(internal::formatTab({"t", "u", "say \"hi\"\n", false, true, ""}), R"(tab t: u "say \"hi\"\n" [temporary])");
}

// Without an executor every tool is blocked; an executor that says it is
// unavailable blocks with its reason, or the missing-grant text.
TEST(ReadinessTest, UnavailableBrowsersBlockEveryTool) {
  // Both sets are joined into one list so that each of the 14 + 6 = 20 tools meets the same null
  // executor.
  std::vector<tool::ToolPtr> none = Tools(nullptr);
  for (tool::ToolPtr& t : CapabilityTools(nullptr)) none.push_back(t);
  ASSERT_EQ(none.size(), 20u);
  for (const tool::ToolPtr& t : none) {
    SCOPED_TRACE(t->Name());
    // An empty object lacks arguments that most of these tools require, yet the expected answer is
    // the blocked one: readiness is decided before arguments are looked at.
    Result<std::string> r = t->Execute(Background(), "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tool::BlockedMessage(r.error()).value_or(""),
              "blocked: no browser is attached to this session, so browser tools are unavailable; do not retry.");
    // A tool that cannot run is also hidden from the provider, not just refused when called.
    EXPECT_FALSE(tool::Ability<tool::ContextualTool>(t)->ProviderVisible(Background()));
  }
  // The reason is the same sentence without the "blocked: " prefix that Execute puts in front.
  EXPECT_EQ(tool::Ability<tool::ContextualAvailabilityReason>(none[0])->UnavailableReason(Background()),
            "no browser is attached to this session, so browser tools are unavailable; do not retry.");

  auto fake = std::make_shared<FakeFullBrowser>();
  // The fake's reason is still empty at this point, so the tool falls back to its own text about
  // the missing grant.
  fake->available = false;
  std::vector<tool::ToolPtr> tools = Tools(fake);
  EXPECT_EQ(run(tools[0], ""),
            "blocked: this task holds no browser grant. The browser is unavailable until the host grants access; do "
            "not retry.");
  // The tools are not rebuilt, so the new reason can only appear if the executor is consulted
  // again on each call.
  fake->unavailable_reason = "the workspace tab is closed";
  EXPECT_EQ(run(tools[0], ""), "blocked: the workspace tab is closed");
  // Both refused calls ended at the readiness check, so no browser operation was recorded.
  EXPECT_TRUE(fake->Calls().empty());

  // A plain executor is always visible, but for browser_preview.
  auto plain = std::make_shared<FakeBrowser>();
  // FakeBrowser, unlike FakeFullBrowser, has no support for file previews, and browser_preview is
  // the one tool in this set that hides for it.
  for (const tool::ToolPtr& t : Tools(plain)) {
    EXPECT_EQ(tool::Ability<tool::ContextualTool>(t)->ProviderVisible(Background()), t->Name() != "browser_preview")
        << t->Name();
  }
  const tool::ToolPtr preview = find(Tools(plain), "browser_preview");
  EXPECT_EQ(tool::Ability<tool::ContextualAvailabilityReason>(preview)->UnavailableReason(Background()),
            "the attached browser does not support local file previews");
  // The arguments are complete and valid, leaving the lack of preview support as the only reason
  // to refuse. The blocked message is worded differently from the unavailable reason above.
  Result<std::string> r = preview->Execute(Background(), R"({"operationId":"op-1","path":"index.html"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(tool::BlockedMessage(r.error()).value_or(""), "the current browser cannot preview local files");

  // A cancelled call returns its context's error before the executor hears of it.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, and the fake is made available again on the next line, so that the
  // error comes from the context and not from the readiness check.
  cancel();
  fake->available = true;
  EXPECT_TRUE(Is(tools[0]->Execute(ctx, "").error(), kErrCanceled));
  EXPECT_TRUE(fake->Calls().empty());
}

// Argument checks, all before the executor is asked.
TEST_F(ToolsTest, ArgumentsAreCheckedBeforeTheExecutor) {
  // One character more than the pattern's upper bound of 100; the accepted length of exactly 100
  // is covered in ActionsDescribeThemselves.
  const std::string op101(101, 'a');
  const std::string pattern_text = "operationId must match ^[A-Za-z0-9_-]{1,100}$; mint a fresh one per attempt";
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  };
  // Valid common fields for element actions, without the outer braces, so each case can append the
  // one field that is wrong.
  const std::string act = R"("operationId":"op-1","tabId":"tab-1","documentToken":"d-1")";
  // Each row breaks one rule. A row with two unknown fields, zeta then beta, must name beta,
  // because names are reported in sorted order. With action back, even a blank url is refused, as
  // its presence is what counts. "Back" fails because actions are case-sensitive. Values of one
  // space show that required strings are trimmed before the emptiness check. For waitSeconds, -1
  // and 301 sit just outside the range 0 to 300.
  const std::vector<Case> cases = {
      {"browser_click", "{" + act + R"(,"ref":"e1","text":"x"})", R"(invalid args: unknown field "text")"},
      {"browser_click", "{" + act + R"(,"ref":"e1","zeta":1,"beta":2})", R"(invalid args: unknown field "beta")"},
      {"browser_click", R"({"operationId":")" + op101 + R"(","tabId":"t","documentToken":"d","ref":"e1"})",
       pattern_text},
      {"browser_click", R"({"operationId":"op.1","tabId":"t","documentToken":"d","ref":"e1"})", pattern_text},
      {"browser_click", R"({"operationId":"op 1","tabId":"t","documentToken":"d","ref":"e1"})", pattern_text},
      {"browser_click", R"({"operationId":"op-1","tabId":" ","documentToken":"d","ref":"e1"})",
       "tabId is required; call browser_tabs to find one"},
      {"browser_click", R"({"operationId":"op-1","tabId":"t","documentToken":" ","ref":"e1"})",
       "documentToken is required; take a browser_snapshot and pass its documentToken"},
      {"browser_click", "{" + act + R"(,"ref":" "})", "ref is required; use an element ref from browser_snapshot"},
      {"browser_click", "[1", "invalid args: "},
      {"browser_type", "{" + act + R"(,"ref":"e1","text":""})", "text is required unless submit is set"},
      {"browser_press", "{" + act + R"(,"keys":" "})", "keys is required"},
      {"browser_scroll", "{" + act + R"(,"deltaX":0,"deltaY":0})", "deltaX or deltaY must be non-zero"},
      {"browser_select", "{" + act + R"(,"ref":"e1","options":[" "]})", "options must not contain empty entries"},
      {"browser_select", "{" + act + R"(,"ref":"e1","options":[]})", "options must list at least one entry"},
      {"browser_upload", "{" + act + R"(,"ref":"e1"})", "files must list at least one entry"},
      {"browser_navigate", R"({"operationId":"op-1","tabId":"t","action":"back","url":" "})",
       "url is only accepted when action is url"},
      {"browser_navigate", R"({"operationId":"op-1","tabId":"t","action":"Back"})",
       "action must be one of url, back, forward, reload"},
      {"browser_navigate", R"({"operationId":"op-1","tabId":"t","action":"url","url":" "})",
       "url is required when action is url"},
      {"browser_open", R"({"operationId":"op-1","url":" "})", "url is required"},
      {"browser_open", R"({"url":"http://127.0.0.1/"})", pattern_text},
      {"browser_download", R"({"tabId":"t","waitSeconds":-1})", "waitSeconds must be between 0 and 300"},
      {"browser_download", R"({"tabId":"t","waitSeconds":301})", "waitSeconds must be between 0 and 300"},
      {"browser_tabs", R"({"all":true})", R"(invalid args: json: unknown field "all")"},
      {"browser_snapshot", "", "tabId is required; call browser_tabs to find one"},
      {"browser_preview", R"({"operationId":"op-1","source":"disk","path":"a"})",
       "source must be workspace, presented, or reference"},
      {"browser_preview", R"({"operationId":"op-1","path":" "})", "path is required"},
      {"browser_preview", R"({"operationId":"op-1","source":"presented","path":"a","toolCallId":" "})",
       "toolCallId is required when source is presented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Result<std::string> r = tool(c.tool)->Execute(Background(), c.args);
    ASSERT_FALSE(r.ok());
    // A want that is only this prefix marks malformed JSON, where the rest of the message is the
    // decoder's own wording and is not pinned.
    if (c.want == "invalid args: ") {
      EXPECT_TRUE(HasPrefix(r.error().Message(), c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    // Argument errors must stay plain: a blocked error would tell the model to give up, while here
    // it can correct the call.
    EXPECT_FALSE(tool::BlockedMessage(r.error()));
  }
  // Checked once after the loop, so it covers all the rows together.
  EXPECT_TRUE(fake_->Calls().empty());
}

// What passes the checks, and how each action describes itself.
TEST_F(ToolsTest, ActionsDescribeThemselves) {
  // The third value is the new document token, which has to reach the answer in place of the d-1
  // that the call was planned against.
  fake_->act = [](const ActRequest&) { return ActResult{true, "", "d-2", "executed"}; };
  const std::string act = R"("operationId":"op-1","tabId":"tab-1","documentToken":"d-1")";
  struct Case {
    std::string tool;
    std::string args;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"browser_click", "{" + act + R"(,"ref":"e12"})", "click e12"},
      {"browser_type", "{" + act + R"(,"ref":"e1","text":"","submit":true})", "type 0 character(s) into e1"},
      {"browser_type", "{" + act + R"(,"ref":"e1","text":"\u00e9\u00e9\u00e9"})", "type 3 character(s) into e1"},
      {"browser_press", "{" + act + R"(,"keys":"Control+a"})", "press Control+a"},
      {"browser_scroll", "{" + act + R"(,"deltaY":-400})", "scroll by (0, -400)"},
      {"browser_select", "{" + act + R"(,"ref":"e3","options":["a","b"]})", "select a, b in e3"},
      {"browser_upload", "{" + act + R"(,"ref":"e4","files":["x.txt"]})", "upload 1 file(s) to e4"},
      {"browser_click",
       R"({"operationId":")" + std::string(100, 'Z') +
           R"(","tabId":"tab-1","documentToken":"d",)"
           R"("ref":"e12"})",
       "click e12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(run(tool(c.tool), c.args), "executed: " + c.what + " on tab tab-1\ndocumentToken: d-2");
  }
  const std::vector<ActRequest> sent = fake_->ActRequests();
  // Ends the test on a mismatch, because the checks below index into this vector.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].action, "click");
  EXPECT_EQ(sent[0].document_token, "d-1");
  // The indexes follow the rows of the table above: 4 is the scroll and 5 the select. A row
  // inserted before them shifts these checks.
  EXPECT_EQ(sent[4].delta_y, -400);
  EXPECT_EQ(sent[5].options, (std::vector<std::string>{"a", "b"}));

  // The first value is still true, yet the outcome "unknown" decides the answer: the tool may not
  // claim success and must warn against a retry under a new id as well.
  fake_->act = [](const ActRequest&) { return ActResult{true, "", "", "unknown"}; };
  EXPECT_EQ(run(tool("browser_click"), "{" + act + R"(,"ref":"e12"})"),
            "outcome unknown: the browser did not confirm whether click e12 on tab tab-1 ran. It may or may not have "
            "taken effect, so it must not be retried with the same or a new operationId. Call browser_snapshot to "
            "observe the page before deciding what to do next.");
  // The error is wrapped, so the tool has to recognise it through the chain rather than by
  // comparing the outermost error.
  fake_->act = [](const ActRequest&) -> Result<ActResult> { return ErrStaleReference.Wrap("cdp"); };
  Result<std::string> stale = tool("browser_click")->Execute(Background(), "{" + act + R"(,"ref":"e12"})");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(HasPrefix(tool::BlockedMessage(stale.error()).value_or(""), "blocked: stale reference"));
  const Error socket = Error::New("cdp: read: connection reset");
  // An error the tools have no special meaning for must come back as the same error, not a copy
  // with new text. The hook refers to a local by reference, so it may only be called while this
  // test body runs.
  fake_->act = [&](const ActRequest&) -> Result<ActResult> { return socket; };
  EXPECT_TRUE(tool("browser_click")->Execute(Background(), "{" + act + R"(,"ref":"e12"})").error().SameAs(socket));
}

TEST_F(ToolsTest, ReadAndWriteToolsFormatTheirAnswers) {
  // Blank arguments count as none for a tool without required fields. With no hook set, the fake
  // reports no tabs.
  EXPECT_EQ(run(tool("browser_tabs"), " "), "no tabs are open for this task; call browser_open to create one");
  fake_->tabs = [] {
    return std::vector<Tab>{{"tab-1", "http://127.0.0.1/", "Form", false, false, ""},
                            {"tab-2", "about:blank", "", true, true, ""}};
  };
  EXPECT_EQ(run(tool("browser_tabs"), ""),
            "2 tab(s)\ntab tab-1: http://127.0.0.1/ \"Form\"\ntab tab-2: about:blank [loading, temporary]");

  // Expectations inside a hook check the request as it arrives. They have to be EXPECT, since
  // ASSERT returns without a value and does not compile in a lambda that returns one.
  fake_->snapshot = [](const SnapshotRequest& r) {
    EXPECT_EQ(r.selector, "form");
    Snapshot s{
        "d-1", "http://127.0.0.1/form", "Form", "- button \"Go\" [ref=e1]", 1, Observation{"u", 5, 2, 3, 800, 600}};
    return s;
  };
  // The observation is printed as compact JSON on a line of its own, and a blank line separates
  // these headers from the page tree.
  EXPECT_EQ(run(tool("browser_snapshot"), R"({"tabId":"tab-1","selector":"form"})"),
            "documentToken: d-1\nurl: http://127.0.0.1/form\ntitle: Form\nrefs: 1\nobservation: "
            R"({"url":"u","timeMs":5,"documentEpoch":2,"viewportRevision":3,"cssWidth":800,"cssHeight":600})"
            "\n\n- button \"Go\" [ref=e1]");

  // Sent without waitSeconds, this becomes request 0 in the list checked below, which is why the
  // later calls are numbers 1 and 2.
  EXPECT_EQ(run(tool("browser_download"), R"({"tabId":"tab-1"})"), "no downloads for tab tab-1");
  fake_->downloads = [](const DownloadsRequest&) {
    return std::vector<Download>{{"1", "http://127.0.0.1/r.pdf", "/tmp/d/r.pdf", "completed", 42}};
  };
  EXPECT_EQ(run(tool("browser_download"), R"({"tabId":"tab-1","waitSeconds":300})"),
            "1 download(s) for tab tab-1\ndownload 1: completed http://127.0.0.1/r.pdf -> /tmp/d/r.pdf (42 bytes)");
  // Zero is the lower bound and means no wait. The 13 characters compared are exactly "1
  // download(s)".
  EXPECT_EQ(run(tool("browser_download"), R"({"tabId":"tab-1","waitSeconds":0})").substr(0, 13), "1 download(s)");
  const std::vector<DownloadsRequest> waits = fake_->DownloadsRequests();
  ASSERT_EQ(waits.size(), 3u);
  // The whole seconds of the argument reach the executor as a duration, here at the accepted
  // maximum of 300.
  EXPECT_EQ(waits[1].wait_for, std::chrono::seconds(300));
  EXPECT_EQ(waits[2].wait_for, Duration(0));

  fake_->open = [](const OpenRequest& r) {
    EXPECT_TRUE(r.temporary);
    return Tab{"tab-1", r.url, "Form", false, true, ""};
  };
  EXPECT_EQ(run(tool("browser_open"), R"({"operationId":"op-1","url":"http://127.0.0.1:8/form","temporary":true})"),
            "opened tab tab-1: http://127.0.0.1:8/form \"Form\" [temporary]\nTake a browser_snapshot before acting on "
            "it.");
  // The tab carries an address the call never gave: the answer reports where the browser ended up,
  // and names the action in parentheses.
  fake_->navigate = [](const NavigateRequest& r) { return Tab{r.tab_id, "http://127.0.0.1/", "", false, false, ""}; };
  EXPECT_EQ(run(tool("browser_navigate"), R"({"operationId":"op-2","tabId":"tab-1","action":"reload"})"),
            "navigated (reload): tab tab-1: http://127.0.0.1/\nEarlier refs and documentTokens for this tab are now "
            "invalid; take a new browser_snapshot.");
  EXPECT_EQ(run(tool("browser_close"), R"({"operationId":"op-3","tabId":"tab-1"})"), "closed tab tab-1");
  // For a close, the unknown outcome arrives as a wrapped error instead of a result value, and
  // must lead to the same kind of warning as it does for element actions.
  fake_->close = [](const CloseRequest&) { return Errorf("%w: host went away", ErrOutcomeUnknown); };
  EXPECT_TRUE(HasPrefix(run(tool("browser_close"), R"({"operationId":"op-4","tabId":"tab-1"})"),
                        "outcome unknown: the browser did not confirm whether browser_close tab tab-1 ran."));
  // The call leaves out source, so this expectation shows that the default is workspace.
  fake_->preview = [](const FilePreviewRequest& r) {
    EXPECT_EQ(r.source, "workspace");
    return Tab{"tab-2", "file:///w/" + r.path, "", false, false, ""};
  };
  EXPECT_EQ(run(tool("browser_preview"), R"({"operationId":"op-5","path":"index.html"})"),
            "opened tab tab-2: file:///w/index.html\nTake a browser_snapshot before acting on it.");
}

// Only web pages open: a local file, the browser's own pages and script
// URLs are refused before anything is sent, so nothing of the file can come
// back.
TEST_F(ToolsTest, OnlyWebURLsAreOpened) {
  // If the file is missing or empty, the string stays empty and the leak checks below are skipped,
  // because searching for an empty string succeeds at position 0.
  std::string hostname;
  std::getline(std::ifstream("/etc/hostname"), hostname);
  // Puts the first line of the file into the tab's title, which the tool prints in its answer.
  // Should a file URL get through, the host name would therefore be visible in the text.
  auto reader = [](const std::string& url) {
    // What an unconfined browser would show for a local file.
    if (!HasPrefix(ToLowerASCII(TrimSpace(url)), "file:")) return Tab{"tab-1", url, "", false, false, ""};
    std::string text;
    std::getline(std::ifstream("/etc/hostname"), text);
    return Tab{"tab-1", url, text, false, false, ""};
  };
  fake_->open = [&](const OpenRequest& r) { return reader(r.url); };
  fake_->navigate = [&](const NavigateRequest& r) { return reader(r.url); };
  const std::string refusal = "url must be http or https; use browser_preview for a local file";
  // The entries cover different ways to miss the rule: other schemes, file in upper case or after
  // a space, file nested behind view-source, an address without a scheme, a bare path, an about
  // page other than about:blank, and a tab inside "http", which URL parsers commonly strip.
  for (const std::string url :
       {"file:///etc/hostname", "FILE:///etc/hostname", " file:///etc/hostname", "view-source:file:///etc/hostname",
        "chrome://settings", "devtools://devtools/bundled/inspector.html", "javascript:alert(1)",
        "data:text/html,<b>x</b>", "ftp://127.0.0.1/", "blob:http://x/1", "127.0.0.1:8080", "about:config",
        "htt\tp://127.0.0.1/", "/etc/hostname"}) {
    SCOPED_TRACE(url);
    // Quoting escapes the embedded tab character. Left raw, it would make the arguments invalid
    // JSON, and the call would fail for that reason instead of for its URL.
    const std::string q = json::Quote(url);
    const std::string opened = run(tool("browser_open"), R"({"operationId":"op-1","url":)" + q + "}");
    const std::string navigated =
        run(tool("browser_navigate"), R"({"operationId":"op-1","tabId":"tab-1","action":"url","url":)" + q + "}");
    EXPECT_EQ(opened, refusal);
    EXPECT_EQ(navigated, refusal);
    if (!hostname.empty()) {
      EXPECT_EQ(opened.find(hostname), std::string::npos);
      EXPECT_EQ(navigated.find(hostname), std::string::npos);
    }
  }
  // Must come before the accepted URLs below, since those do reach the fake.
  EXPECT_TRUE(fake_->Calls().empty());
  // The upper-case HTTPS shows that the scheme is compared without regard to case, and about:blank
  // is the single exception to http and https.
  for (const std::string url : {"http://127.0.0.1/", "HTTPS://example.com/a?b", "about:blank"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(HasPrefix(run(tool("browser_open"), R"({"operationId":"op-1","url":)" + json::Quote(url) + "}"),
                          "opened tab tab-1: "));
  }
}

TEST_F(ToolsTest, EffectHintsNameTheTarget) {
  // A hint is worked out from the arguments alone, without running the tool, so the arguments here
  // need not be complete.
  auto hint = [&](std::string_view name, std::string_view args) {
    return tool::Ability<tool::EffectHintProvider>(tool(name))->EffectHint(args);
  };
  const tool::EffectHint open = hint("browser_open", R"({"operationId":"op-1","url":"http://127.0.0.1/"})");
  EXPECT_TRUE(open.known);
  EXPECT_TRUE(open.uses_network);
  EXPECT_FALSE(open.read_only || open.destructive || open.privileged || open.executes_code);
  EXPECT_EQ(open.targets, (std::vector<std::string>{"http://127.0.0.1/"}));
  // A click targets its tab. The stray url, which Execute would reject as an unknown field, must
  // not be taken for the target.
  EXPECT_EQ(hint("browser_click", R"({"tabId":"tab-1","url":"x","ref":"e1"})").targets,
            (std::vector<std::string>{"tab-1"}));
  // A preview's path is not reported as a target.
  EXPECT_TRUE(hint("browser_preview", R"({"path":"a.html"})").targets.empty());
  // Unreadable arguments leave the hint known but without targets, rather than making it fail.
  const tool::EffectHint broken = hint("browser_click", "{not json");
  EXPECT_TRUE(broken.known);
  EXPECT_TRUE(broken.targets.empty());
}

// ---------------------------------------------------------------------------
// Screenshots on PNG files written here.

void be32(std::string& out, uint32_t v) {
  // Writes the highest byte first, the order PNG uses for its integers: 800 is 0x320 and becomes
  // the bytes 00 00 03 20.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data together; mixing the two up makes decoders reject the file.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}
// A grey PNG of w x h black pixels, with `pad` bytes of comment text.
std::string png(uint32_t w, uint32_t h, size_t pad = 0) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // The length is given explicitly because the literal contains zero bytes; built from the pointer
  // alone, the string would end after its first byte.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  // A text chunk is a keyword, a zero byte and the text. It makes the file larger without touching
  // the pixels, which is how a small picture gets past the byte limit.
  if (pad > 0) chunk(out, "tEXt", "Comment" + std::string(1, '\0') + std::string(pad, 'x'));
  // Each row is one filter byte followed by w one-byte pixels, so 800x600 needs 600 * 801 = 480600
  // bytes. Zero means no filter and black.
  const std::string raw(static_cast<size_t>(h) * (w + 1), '\0');
  // The buffer starts at zlib's worst-case size, and compress2 overwrites size with the bytes
  // really used. The resize afterwards drops the unused tail, which would otherwise end up in the
  // chunk.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  // EXPECT rather than ASSERT, since the function returns a value.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 6),
            Z_OK);
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// Adds a temporary directory for the picture files and shortcuts for setting the fake's capture
// and taking it through the image interface.
class ScreenshotTest : public ToolsTest {
 protected:
  std::string write(const std::string& name, const std::string& data) {
    const std::string path = JoinPath(dir_.path(), name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the path. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  void capture(Screenshot shot) {
    // Captures a copy, because the hook is called after this function has returned.
    fake_->screenshot = [shot](const ScreenshotRequest&) { return shot; };
  }
  Result<tool::ImageResult> shoot() {
    // Goes through ExecuteWithImages, which can return pictures; run() takes the text-only
    // Execute, and the tests compare both.
    return tool::Ability<tool::ImageTool>(tool("browser_screenshot"))
        ->ExecuteWithImages(Background(), R"({"tabId":"tab-1"})");
  }
  tw::testing::TempDir dir_;
};

TEST_F(ScreenshotTest, ValidatesTheCapture) {
  const std::string small = write("small.png", png(800, 600));
  struct Case {
    std::string name;
    Screenshot shot;
    std::string want;
  };
  // The jpeg row points at a file that is no picture at all, yet the MIME message is expected, so
  // the declared type is checked before the content. The budget row has 4097 * 4096 = 16781312
  // pixels, 4096 more than the 4096 * 4096 allowed. The last row gives a directory as the path.
  const std::vector<Case> cases = {
      {"disagreeing size",
       {std::nullopt, small, "", 1600, 1200},
       "invalid_image: screenshot dimensions 800x600 disagree with host 1600x1200"},
      {"jpeg",
       {std::nullopt, write("garbage.png", "not an image"), "image/jpeg", 1, 1},
       "invalid_image: screenshot MIME is not image/png"},
      {"over the budget",
       {std::nullopt, write("wide.png", png(4097, 4096)), "", 4097, 4096},
       "invalid_image: screenshot exceeds the pixel budget"},
      {"not a regular file",
       {std::nullopt, dir_.path(), "", 1, 1},
       "screenshot " + dir_.path() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture(c.shot);
    Result<tool::ImageResult> r = shoot();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Starts with the first four bytes of the PNG signature and then goes wrong, so it fails while
  // the header is read, not at the MIME or size checks.
  capture({std::nullopt, write("junk.png", "\x89PNG but not really"), "", 1, 1});
  EXPECT_TRUE(HasPrefix(shoot().error().Message(), "invalid_image: invalid PNG header: ")) << shoot().error().Message();
  // A file that cannot be read is reported without the invalid_image prefix, as nothing is known
  // about its content.
  capture({std::nullopt, JoinPath(dir_.path(), "missing.png"), "", 1, 1});
  EXPECT_TRUE(HasPrefix(shoot().error().Message(), "read screenshot " + JoinPath(dir_.path(), "missing.png") + ": "));
  // A header that promises pixels the data does not hold.
  std::string cut = png(64, 64);
  // Removes the 12-byte IEND chunk, the 4-byte IDAT checksum and the 14 bytes before it. The
  // header still says 64x64 and agrees with the host, so only decoding the pixels can find the
  // damage.
  cut.resize(cut.size() - 30);
  capture({std::nullopt, write("cut.png", cut), "", 64, 64});
  EXPECT_TRUE(HasPrefix(shoot().error().Message(), "invalid_image: screenshot PNG cannot be decoded: "))
      << shoot().error().Message();

  // Exactly the pixel budget passes.
  capture({std::nullopt, write("square.png", png(4096, 4096)), "", 4096, 4096});
  Result<tool::ImageResult> square = shoot();
  ASSERT_TRUE(square.ok()) << square.error().Message();
  // The black pixels compress to far less than 8 MiB, so the byte limit does not interfere with
  // this check of the pixel budget.
  EXPECT_EQ(square->images.size(), 1u);
}

TEST_F(ScreenshotTest, ReturnsTheImageOrSaysWhyNot) {
  const std::string bytes = png(800, 600);
  const std::string path = write("shot.png", bytes);
  // The image is 800x600 but the CSS viewport 400x300, so the answer shows which pair goes where.
  // The declared MIME is empty, which is accepted and reported as image/png.
  capture({Observation{"http://127.0.0.1/", 7, 1, 2, 400, 300}, path, "", 800, 600, "o-1", 400, 300});
  Result<tool::ImageResult> r = shoot();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(
      r->text,
      "[image: image/png, 800x600] screenshot of tab tab-1 saved at " + path +
          "\nobservation: "
          R"({"url":"http://127.0.0.1/","timeMs":7,"documentEpoch":1,"viewportRevision":2,"cssWidth":400,"cssHeight":300})"
          "\nobservationToken: o-1\nCSS viewport: 400x300; coordinate actions use CSS pixels, not image pixels.");
  // The data URL holds the file's bytes as they are, without re-encoding.
  EXPECT_EQ(r->images, (std::vector<std::string>{"data:image/png;base64," + Base64Encode(bytes)}));
  // No observation, token or viewport this time, so their lines must vanish from the text. The
  // text-only call adds a sentence saying that the picture itself needs another channel.
  capture({std::nullopt, path, "image/png", 800, 600});
  EXPECT_EQ(run(tool("browser_screenshot"), R"({"tabId":"tab-1"})"),
            "[image: image/png, 800x600] screenshot of tab tab-1 saved at " + path +
                "\nVisual content requires a structured image channel and an image-capable model.");

  // A valid image of 9 MiB is not returned, and that is no error.
  const std::string big = write("big.png", png(800, 600, 9 * 1024 * 1024));
  // Read from disk, as the compressed size is not known in advance. The padding alone is 9437184
  // bytes, above the limit of 8388608.
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(big));
  capture({std::nullopt, big, "", 800, 600});
  const std::string over = "screenshot " + big + " is " + std::to_string(size) +
                           " bytes, over the 8 MiB limit for an inline image, so it was not returned. Capture one "
                           "element with ref, or the viewport without fullPage, to get a smaller image.";
  Result<tool::ImageResult> large = shoot();
  ASSERT_TRUE(large.ok()) << large.error().Message();
  EXPECT_EQ(large->text, over);
  EXPECT_TRUE(large->images.empty());
  // The text-only call gives the same explanation, so the size check applies to both ways of
  // calling the tool.
  EXPECT_EQ(run(tool("browser_screenshot"), R"({"tabId":"tab-1"})"), over);

  fake_->screenshot = [](const ScreenshotRequest&) -> Result<Screenshot> { return ErrTakenOver; };
  EXPECT_TRUE(HasPrefix(tool::BlockedMessage(shoot().error()).value_or(""), "blocked: the user took over this tab"));
}

// ---------------------------------------------------------------------------
// Capability tools.

TEST_F(ToolsTest, CapabilityToolsForwardTheirArguments) {
  std::vector<std::pair<std::string, std::string>> forwarded;
  std::string answer = "\n{\"count\": 1}\n";
  // Captures by reference, so the assignments to answer further down change the reply without a
  // new hook.
  fake_->capability = [&](std::string_view name, std::string_view args) -> Result<std::string> {
    forwarded.emplace_back(std::string(name), std::string(args));
    return answer;
  };
  struct Case {
    std::string tool;
    std::string args;
    std::string want;  // the answer, or the error's text
  };
  // Whether an operationId is needed depends on the action: get and status only read and go
  // without, while set, start and drag are refused for lack of one, and hover for a blank one. The
  // unknown field error has no "invalid args: " prefix here, unlike the one of the element
  // actions. Accepted rows also show the newlines around the fake's reply being removed while the
  // space inside it stays.
  const std::vector<Case> cases = {
      {"browser_query", R"({"tabId":"tab-1","documentToken":"d","role":"button"})", "{\"count\": 1}"},
      {"browser_query", R"({"tabId":"tab-1","selector":"#go"})", R"(unknown field "selector")"},
      {"browser_query", R"({"tabId":" "})", "tabId is required; call browser_tabs to find one"},
      {"browser_viewport", R"({"tabId":"tab-1","action":"get"})", "{\"count\": 1}"},
      {"browser_viewport", R"({"tabId":"tab-1","action":"set","width":800})", "a valid fresh operationId is required"},
      {"browser_record", R"({"tabId":"tab-1","action":"status"})", "{\"count\": 1}"},
      {"browser_record", R"({"tabId":"tab-1","action":"start"})", "a valid fresh operationId is required"},
      {"browser_record", R"({"tabId":"tab-1","action":"stop","operationId":"r-1"})", "{\"count\": 1}"},
      {"browser_pointer", R"({"tabId":"tab-1","action":"hover","operationId":" "})",
       "a valid fresh operationId is required"},
      {"browser_pointer", R"({"tabId":"tab-1","action":"drag"})", "a valid fresh operationId is required"},
      {"browser_wait", R"({"tabId":"tab-1","documentToken":"d","timeoutMs":100})", "{\"count\": 1}"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(run(tool(c.tool), c.args), c.want);
    // The expected answer tells forwarded rows from refused ones. The counts must agree after each
    // success, so a refused row that reached the executor would show up.
    if (c.want == "{\"count\": 1}") {
      ++sent;
      ASSERT_EQ(forwarded.size(), sent);
      // Drops the 8 characters of "browser_", since the executor knows the capability as query,
      // not browser_query.
      EXPECT_EQ(forwarded.back().first, c.tool.substr(8));
      // The arguments are passed on character for character, not decoded and written out again.
      EXPECT_EQ(forwarded.back().second, c.args);
    }
  }
  EXPECT_EQ(forwarded.size(), sent);
  // Empty arguments are no shortcut here, as tabId is required.
  EXPECT_FALSE(tool("browser_query")->Execute(Background(), "").ok());

  // Any valid JSON is an acceptable reply, including a bare null; the empty string and the broken
  // object that follow are not.
  answer = "null";
  EXPECT_EQ(run(tool("browser_diagnostics"), R"({"tabId":"tab-1"})"), "null");
  answer = "";
  EXPECT_EQ(run(tool("browser_diagnostics"), R"({"tabId":"tab-1"})"), "invalid browser capability response");
  answer = "{oops";
  EXPECT_EQ(run(tool("browser_diagnostics"), R"({"tabId":"tab-1"})"), "invalid browser capability response");
  fake_->capability = [](std::string_view, std::string_view) -> Result<std::string> {
    return Errorf("%w: host lost", ErrOutcomeUnknown);
  };
  // The warning names only the tool, without action or tab, unlike the one for a click.
  EXPECT_TRUE(HasPrefix(
      run(tool("browser_pointer"), R"({"tabId":"tab-1","action":"click","operationId":"p-1","documentToken":"d"})"),
      "outcome unknown: the browser did not confirm whether browser_pointer ran."));

  // An executor that serves no capabilities.
  const tool::ToolPtr query = CapabilityTools(std::make_shared<FakeBrowser>())[0];
  // The arguments would pass the checks, so the refusal is about the executor. FakeBrowser is
  // attached and usable but offers no capability calls.
  EXPECT_EQ(run(query, R"({"tabId":"tab-1","documentToken":"d"})"),
            "capability_unsupported: attached browser does not support browser_query");
}

}  // namespace
}  // namespace tw::browser
