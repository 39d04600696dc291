/*
 * Runs the helper script in a real headless Chromium and checks what its functions return. Suite
 * setup launches the browser, dials it, opens one blank page and attaches a session. Each test
 * then swaps the page body, installs the helper, takes a snapshot and calls functions on the refs
 * it handed out. The document is never reloaded, so the first installed helper lives on through
 * the suite: a snapshot renumbers the refs, but the input count carries over from test to test.
 */
#include "browser/cdp/page_helper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "browser/cdp/conn.h"
#include "browser/cdp/launch.h"

namespace tw::browser::cdp {
namespace {

// The helper on fixture pages of the system's Chromium, headless: one
// browser and one page for the whole suite.
class PageHelperTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function and the tests still run, which is why each of them
  // first checks conn_.
  static void SetUpTestSuite() {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Chromium is not installed; run scripts/setup";
    Options o;
    o.chrome_path = "/usr/bin/chromium";
    o.headless = true;
    o.chrome_args = {"--no-sandbox", "--disable-gpu"};
    o.launch_timeout = std::chrono::seconds(45);
    auto launched = launchChrome(Background(), o);
    ASSERT_TRUE(launched.ok()) << launched.error().Message();
    // The suite owns the browser and the connection through raw static pointers from here on; the
    // teardown deletes them.
    browser_ = launched->first.release();
    Result<std::unique_ptr<Conn>> conn = Conn::Dial(Background(), launched->second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = conn->release();
    Result<json::Value> target = conn_->Call(Background(), "", "Target.createTarget", R"({"url":"about:blank"})");
    ASSERT_TRUE(target.ok()) << target.error().Message();
    // With flatten, commands for the page travel over the same connection, marked with the session
    // id, which eval passes to every call.
    Result<json::Value> attached =
        conn_->Call(Background(), "", "Target.attachToTarget",
                    R"({"targetId":)" + json::Quote(target->Find("targetId")->AsString()) + R"(,"flatten":true})");
    ASSERT_TRUE(attached.ok()) << attached.error().Message();
    session_ = new std::string(attached->Find("sessionId")->AsString());
  }
  static void TearDownTestSuite() {
    // The connection goes before the browser it talks to. Setup may have stopped half way, so null
    // pointers are expected here.
    delete conn_;
    conn_ = nullptr;
    if (browser_) browser_->Stop();
    delete browser_;
    browser_ = nullptr;
    delete session_;
    session_ = nullptr;
  }

  // The value of a page expression (the helper installed first).
  static json::Value eval(const std::string& expression) {
    // returnByValue brings the result back as JSON instead of a handle to an object in the page.
    Result<json::Value> r = conn_->Call(Background(), *session_, "Runtime.evaluate",
                                        R"({"returnByValue":true,"expression":)" + json::Quote(expression) + "}");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return json::Value();
    // A script that throws still gets a successful reply, with the exception inside it, so r.ok()
    // alone would miss it.
    if (std::optional<json::Value> ex = r->Find("exceptionDetails")) ADD_FAILURE() << ex->Raw();
    // An undefined result has no value member and comes back as an empty Value.
    std::optional<json::Value> v = r->Find("result")->Find("value");
    return v ? *v : json::Value();
  }
  // A fresh page body and a snapshot of it.
  static json::Value snapshot(const std::string& body, std::string_view selector = "null", int budget = 2000) {
    // The trailing 0 becomes the value of the expression, so the assigned markup is not sent back.
    eval("document.body.innerHTML = " + json::Quote(body) + "; 0");
    // From the second call on the script finds __qv in place and returns at once.
    eval(std::string(kPageHelperScript) + "; 0");
    // The selector is pasted in as JavaScript source, so callers pass null or a literal with its
    // own quotes.
    return eval(Sprintf("__qv.snapshot(%s, %d)", selector, budget));
  }
  // Without a tree the raw reply is returned in angle brackets, so a failed comparison shows the
  // error itself.
  static std::string tree(const json::Value& snap) {
    std::optional<json::Value> t = snap.Find("tree");
    return t ? std::string(t->AsString()) : "<" + std::string(snap.Raw()) + ">";
  }

  static Launched* browser_;
  static Conn* conn_;
  static std::string* session_;
};
Launched* PageHelperTest::browser_ = nullptr;
Conn* PageHelperTest::conn_ = nullptr;
std::string* PageHelperTest::session_ = nullptr;

// The label wins over the placeholder for e2, and the password shows only that it has a value. The
// hidden input fails the visibility check and uses up no ref. The heading has a child element, so
// its text appears as lines below it and not as its name. The last link is walked into because it
// contains another control, e10.
TEST_F(PageHelperTest, ControlsGetRefsRolesAndNames) {
  ASSERT_TRUE(conn_);
  const json::Value snap = snapshot(
      "<nav><a href=\"/a\">Home</a></nav>"
      "<form><label for=\"n\">Name</label><input id=\"n\" placeholder=\"Your name\" value=\" Ada \">"
      "<input type=\"email\" placeholder=\"Mail\"><input type=\"hidden\" value=\"x\">"
      "<input type=\"password\" value=\"s3cret\" aria-label=\"Password\">"
      "<input type=\"checkbox\" checked required aria-label=\"Agree\"></form>"
      "<button>Go</button><button disabled aria-expanded=\"true\">More</button>"
      "<h2>Title <em>here</em></h2><div role=\"tab\" tabindex=\"0\">One</div>"
      "<a href=\"/b\"><img alt=\"logo\"><button>inner</button></a>"
      "<p style=\"display:none\">gone</p><script>var x = 1;</script>");
  EXPECT_EQ(tree(snap),
            "- navigation\n"
            "  - link \"Home\" [href=/a] [ref=e1]\n"
            "- form\n"
            "  - label \"Name\"\n"
            "  - textbox \"Name\" [value=\"Ada\"] [ref=e2]\n"
            "  - textbox \"Mail\" [ref=e3]\n"
            "  - textbox \"Password\" [value=(hidden)] [ref=e4]\n"
            "  - checkbox \"Agree\" [checked required value=\"on\"] [ref=e5]\n"
            "- button \"Go\" [ref=e6]\n"
            "- button \"More\" [disabled expanded] [ref=e7]\n"
            "- heading\n"
            "  - text: Title\n"
            "  - text: here\n"
            "- tab \"One\" [ref=e8]\n"
            "- link \"inner\" [href=/b] [ref=e9]\n"
            "  - image \"logo\"\n"
            "  - button \"inner\" [ref=e10]");
  EXPECT_EQ(snap.Find("refs")->Raw(), "10");
  EXPECT_EQ(snap.Find("truncated")->Raw(), "false");
  // Searches the whole reply, not just the tree, for the password.
  EXPECT_EQ(std::string(snap.Raw()).find("s3cret"), std::string::npos);
}

TEST_F(PageHelperTest, SnapshotsAreBounded) {
  ASSERT_TRUE(conn_);
  const json::Value clipped = snapshot("<p>" + std::string(300, 'a') + "</p>");
  // A paragraph has no role, so its text is listed at depth 0, cut to 200 characters plus the
  // ellipsis.
  EXPECT_EQ(tree(clipped), "- text: " + std::string(200, 'a') + "\u2026");

  std::string many;
  for (int i = 0; i < 2500; ++i) many += "<p>line</p>";
  const json::Value lines = snapshot(many);
  // Each text line takes one from the budget of 2000, so the last 500 paragraphs are dropped and
  // truncated is set.
  EXPECT_EQ(Split(tree(lines), "\n").size(), 2000u);
  EXPECT_EQ(lines.Find("truncated")->Raw(), "true");

  // Fifty nested list levels: nothing below depth 40, no indentation past
  // 20 levels.
  std::string deep;
  for (int i = 0; i < 50; ++i) deep += "<ul><li>";
  deep += "bottom";
  for (int i = 0; i < 50; ++i) deep += "</li></ul>";
  const std::vector<std::string> rows = Split(tree(snapshot(deep)), "\n");
  // A ul has no role and adds no depth; each li adds one. Items at depths 0 to 40 give 41 rows,
  // and the walk into depth 41 returns at once. Indentation stops at 20 levels of two spaces,
  // hence 40 spaces.
  EXPECT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows.back(), std::string(40, ' ') + "- listitem");
  EXPECT_EQ(std::string(tree(snapshot(deep))).find("bottom"), std::string::npos);

  const json::Value none = snapshot("<p>x</p>", "'#missing'");
  EXPECT_EQ(none.Raw(), R"({"error":"no element matches the selector"})");
  // The selected element is only the starting point: its children are listed, it is not, and
  // numbering restarts at e1.
  const json::Value scoped = snapshot("<div id=\"a\"><button>In</button></div><button>Out</button>", "'#a'");
  EXPECT_EQ(tree(scoped), "- button \"In\" [ref=e1]");
}

// The refs are e1 for the select, e2 for the zero-sized button and e3 for the input. Options get
// none, since the walk does not enter a select.
TEST_F(PageHelperTest, RefsAreMeasuredFocusedAndChosen) {
  ASSERT_TRUE(conn_);
  snapshot(
      "<select id=\"s\"><option value=\"r\">Red</option><option value=\"g\">Green</option></select>"
      "<button style=\"width:0;height:0;padding:0;border:0;overflow:hidden\" aria-label=\"Zero\"></button>"
      "<input aria-label=\"Field\">");
  // Red matches by label and g by value, but two choices for a single select are refused before
  // any option changes, so the value stays r below.
  EXPECT_EQ(eval("JSON.stringify(__qv.select('e1', ['Red', 'g']))").AsString(),
            R"({"ok":false,"reason":"this select accepts one option"})");
  EXPECT_EQ(eval("document.getElementById('s').value").AsString(), "r");
  EXPECT_EQ(eval("JSON.stringify(__qv.select('e1', ['Green']))").AsString(), R"({"ok":true,"selected":["g"]})");
  EXPECT_EQ(eval("JSON.stringify(__qv.select('e1', ['Blue']))").AsString(),
            R"({"ok":false,"reason":"no option has the value or label \"Blue\""})");
  EXPECT_EQ(eval("JSON.stringify(__qv.select('e3', ['x']))").AsString(),
            R"({"ok":false,"reason":"element input is not a select"})");
  // The reason is filled in even on success; only ok tells the outcome.
  EXPECT_EQ(eval("JSON.stringify(__qv.focus('e3'))").AsString(), R"({"ok":true,"reason":"the element refused focus"})");
  EXPECT_EQ(eval("JSON.stringify(__qv.focus('e9'))").AsString(),
            R"({"ok":false,"reason":"the ref is not on this page any more"})");
  const json::Value field = eval("__qv.rect('e3')");
  EXPECT_GT(field.Find("width")->AsDouble().value_or(0), 0);
  EXPECT_EQ(field.Find("tag")->AsString(), "input");
  EXPECT_EQ(eval("JSON.stringify(__qv.rect('e9'))").AsString(), "null");
  // Having no size does not make an element invisible to the snapshot, so the button has a ref and
  // only measuring reports it hidden.
  EXPECT_EQ(eval("JSON.stringify(__qv.rect('e2'))").AsString(), R"({"hidden":true,"tag":"button","type":""})");

  // Input from page script is never the user's; trusted input counts only
  // outside the agent's window.
  EXPECT_EQ(eval("document.dispatchEvent(new KeyboardEvent('keydown')); __qv.state().userSeq").Raw(), "0");
  // Events sent through the protocol reach the page as trusted, like real input. Only the press
  // raises pointerdown, so one click counts once.
  auto click = [&] {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      ASSERT_TRUE(conn_
                      ->Call(Background(), *session_, "Input.dispatchMouseEvent",
                             Sprintf(R"({"type":"%s","x":5,"y":5,"button":"left","clickCount":1})", type))
                      .ok());
    }
  };
  EXPECT_EQ(eval("__qv.window(60000)").Raw(), "0");
  click();
  EXPECT_EQ(eval("__qv.state().userSeq").Raw(), "0");
  // Ends the 60 second window at once instead of waiting for it to run out.
  eval("__qv.agentUntil = 0; 0");
  click();
  EXPECT_EQ(eval("__qv.state().userSeq").Raw(), "1");
}

}  // namespace
}  // namespace tw::browser::cdp
