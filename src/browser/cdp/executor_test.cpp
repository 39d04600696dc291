/*
 * Runs the DevTools executor and its Lazy wrapper against a real headless Chromium, against a
 * browser path that does not exist, and against a scripted WebSocket server that plays the
 * browser. The Chromium tests load small fixture pages from a local HTTP server and check the
 * effects from outside: through a second DevTools client, through /proc and through the file
 * system. An action needs a fixed order of calls: open a tab, take a snapshot, then act with a ref
 * and the document token of that snapshot. The scripted fixture does the opening and the first
 * snapshot in its setup, so its tests begin with a usable token and change only how the fake
 * browser answers.
 */
#include "browser/cdp/executor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "browser/tools.h"
#include "imagecodec/imagecodec.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "testing/ws/ws_server.h"

namespace tw::browser::cdp {
namespace {

namespace fs = std::filesystem;
using tw::testing::Eventually;

// The paragraph starts empty, so "answer: 42" in a later snapshot can only come from the button's
// click handler.
constexpr std::string_view kFormPage = R"(<!doctype html><title>Form</title>
<button onclick="document.getElementById('out').textContent='answer: 42'">Go</button>
<p id="out"></p>)";

// The change handler writes the chosen file's name and content into the page, so a test can tell
// that both arrived. The select has no multiple attribute, which makes a request for two options
// refusable.
constexpr std::string_view kActionsPage = R"(<!doctype html><title>Actions</title>
<input aria-label="Name">
<select aria-label="Pick"><option value="a">A</option><option value="b">B</option></select>
<input type="file" aria-label="Attach">
<p id="files"></p>
<script>document.querySelector('input[type=file]').addEventListener('change', e => {
  const f = e.target.files[0]; f.text().then(t => { document.getElementById('files').textContent = f.name + '=' + t; });
});</script>)";

// The button lies 3000 pixels down with as much filler below it, so it starts far outside the
// viewport and can still be scrolled to the middle. Its label has the colour of its background, so
// the label cannot spoil a pixel test at the centre.
constexpr std::string_view kTallPage = R"(<!doctype html><title>Tall</title>
<style>body{margin:0} button{display:block;width:120px;height:60px;border:0;background:rgb(255,0,0);color:rgb(255,0,0)}</style>
<div style="height:3000px"></div><button>Red</button><div style="height:3000px"></div>)";

constexpr std::string_view kDownloadPage = R"(<!doctype html><title>Files</title><a href="/report">Report</a>)";

// The executor against the system's Chromium, headless, serving fixture
// pages from a scripted server.
class ExecutorTest : public ::testing::Test {
 protected:
  // The pages are queued before a test body starts a browser, and a missing Chromium ends the test
  // here with a hint instead of as a launch error later.
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is not installed; run scripts/setup";
    // The answer for requests that no queued response covers.
    tw::testing::ScriptedResponse none;
    none.status = 404;
    server_.SetDefaultResponse(none);
    serve("/form", kFormPage);
    serve("/actions", kActionsPage);
    serve("/tall", kTallPage);
    serve("/files", kDownloadPage);
    // Four copies allow for repeated downloads; the test below clicks the link twice. The
    // attachment disposition makes the browser save the response instead of showing it, under the
    // suggested name report.pdf.
    for (int i = 0; i < 4; ++i) {
      tw::testing::ScriptedResponse r;
      r.path = "/report";
      r.headers = {{"Content-Type", "application/pdf"}, {"Content-Disposition", "attachment; filename=\"report.pdf\""}};
      r.body = "%PDF-1.4 report";
      server_.Enqueue(r);
    }
  }

  // Queues eight copies of one page, so that a test may load the same path several times.
  void serve(std::string path, std::string_view html) {
    for (int i = 0; i < 8; ++i) {
      tw::testing::ScriptedResponse r;
      r.path = path;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.body = std::string(html);
      server_.Enqueue(r);
    }
  }

  // Sets no endpoint, so the executor launches its own browser. The temporary directory is the one
  // upload root: files named inside it may be attached, while a path such as /etc/hostname is
  // outside.
  Options options() const {
    Options o;
    o.chrome_path = "/usr/bin/chromium";
    o.headless = true;
    // Chromium refuses to run as root with its sandbox on, which is common in containers.
    o.chrome_args = {"--no-sandbox", "--disable-gpu"};
    o.launch_timeout = std::chrono::seconds(45);
    o.upload_roots = {work_.path()};
    return o;
  }

  std::string url(std::string_view path) const { return server_.url() + std::string(path); }

  tw::testing::ScriptedServer server_;
  tw::testing::TempDir work_;
};

// The ref of the tree's line that holds `text`, or "".
std::string refOf(const std::string& tree, std::string_view text) {
  // The first line that holds both the text and a ref wins; a matching line without a ref is
  // passed over. For example, text "Go" against the line: - button "Go" [ref=e1] gives e1.
  for (const std::string& line : Split(tree, "\n")) {
    if (line.find(text) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(\[ref=(e\d+)\])"))) return m[1];
  }
  return "";
}

// Accepts a token of "d-" and 32 lowercase hex digits; any other form yields "", which the
// callers' assertions then report.
std::string tokenOf(const std::string& snapshot_text) {
  std::smatch m;
  if (std::regex_search(snapshot_text, m, std::regex(R"(documentToken: (d-[0-9a-f]{32}))"))) return m[1];
  return "";
}

tool::ToolPtr find(const std::vector<tool::ToolPtr>& tools, std::string_view name) {
  for (const tool::ToolPtr& t : tools) {
    if (t->Name() == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return nullptr;
}

// Folds success and failure into one string, so a test can compare a tool's output and its error
// message in the same way.
std::string run(const std::vector<tool::ToolPtr>& tools, std::string_view name, std::string_view args) {
  Result<std::string> r = find(tools, name)->Execute(Background(), args);
  return r.ok() ? *r : r.error().Message();
}

// A second DevTools client of the same browser, attached to one of its
// pages: what a user's own tools would do to the tab.
class OtherClient {
 public:
  // Finds the page by a part of its URL and attaches to it; flatten makes the browser return a
  // session id that later commands carry on this same connection. Failures are reported with
  // EXPECT because the ASSERT macros return from the function, which a constructor does not allow.
  // If several pages match, the last one attached is used.
  OtherClient(const std::string& ws_url, std::string_view page_url) {
    Result<std::unique_ptr<Conn>> c = Conn::Dial(Background(), ws_url);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return;
    conn_ = std::move(*c);
    Result<json::Value> targets = conn_->Call(Background(), "", "Target.getTargets");
    EXPECT_TRUE(targets.ok()) << targets.error().Message();
    if (!targets.ok()) return;
    for (const json::Value& t : targets->Find("targetInfos")->Elements()) {
      if (member(t, "type") == "page" && member(t, "url").find(page_url) != std::string::npos) {
        Result<json::Value> attached =
            conn_->Call(Background(), "", "Target.attachToTarget",
                        R"({"flatten":true,"targetId":)" + json::Quote(member(t, "targetId")) + "}");
        EXPECT_TRUE(attached.ok()) << attached.error().Message();
        if (attached.ok()) session_ = member(*attached, "sessionId");
      }
    }
    EXPECT_FALSE(session_.empty()) << "no page at " << page_url;
  }
  // The limit bounds commands that may get no reply, such as the one that crashes the page.
  Result<json::Value> call(std::string_view method, std::string_view params = {},
                           Duration limit = std::chrono::seconds(30)) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    Result<json::Value> r = conn_->Call(ctx, session_, method, params);
    cancel();
    return r;
  }
  // Asks for the value itself instead of a remote handle. An expression that yields undefined has
  // no value member in the reply and gives an empty Value.
  json::Value eval(const std::string& expression) {
    Result<json::Value> r =
        call("Runtime.evaluate", R"({"returnByValue":true,"expression":)" + json::Quote(expression) + "}");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return json::Value();
    std::optional<json::Value> v = r->Find("result")->Find("value");
    return v ? *v : json::Value();
  }
  // Sends a press and a release at viewport coordinates. The buttons field is the set of buttons
  // held after the event: 1 for the left one on the press, 0 once it is released.
  void click(double x, double y) {
    for (auto [type, buttons] : {std::pair{"mousePressed", 1}, std::pair{"mouseReleased", 0}}) {
      Result<json::Value> r = call(
          "Input.dispatchMouseEvent",
          Sprintf(R"({"type":"%s","x":%v,"y":%v,"button":"left","clickCount":1,"buttons":%d})", type, x, y, buttons));
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::string session_;
};

// Processes of this program whose command line holds `needle`.
int processesWith(const std::string& needle) {
  // Scans every process in /proc, not just this program's descendants, so the needle must be
  // unique, as a profile path is. Returns -1 when /proc cannot be opened, which keeps a comparison
  // with 0 from passing by accident.
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    Result<std::string> cmd = ReadWholeFile(std::string("/proc/") + e->d_name + "/cmdline", 0, 1 << 20);
    // A process may exit between the directory listing and this read; it is then simply not
    // counted.
    if (!cmd.ok()) continue;
    Result<std::string> stat = ReadWholeFile(std::string("/proc/") + e->d_name + "/stat", 0, 4096);
    // State Z is a zombie: it has ended and waits for its parent to collect it, so it does not
    // count as running.
    if (stat.ok() && stat->find(") Z ") != std::string::npos) continue;
    if (cmd->find(needle) != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

// The parent of process `pid`, or 0.
int parentOf(int pid) {
  Result<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", 0, 4096);
  if (!stat.ok()) return 0;
  // The command name in parentheses may hold spaces; the state and the
  // parent follow its closing one.
  const size_t close = stat->rfind(')');
  // Searching from the end matters because the name may itself hold parentheses. For "42 (a) b) S
  // 7" the last one is found, and the scan after it reads state S and parent 7.
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// The command lines of live processes started by this one (at any depth),
// read in one pass: other tests and programs on the machine run browsers
// too, and a browser's helpers come and go between two passes.
std::vector<std::string> descendantCommandLines() {
  // Decides for each process whether it descends from this one by climbing its chain of parents,
  // and keeps the raw command line, whose arguments are separated by NUL bytes.
  const int self = ::getpid();
  std::vector<std::string> lines;
  DIR* d = ::opendir("/proc");
  if (!d) return lines;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    bool ours = false;
    // Starts at the parent, so this process does not count itself. The climb ends at 1, the init
    // process, or at 0, which parentOf returns for a process that has gone; the depth limit bounds
    // it if the process table changes during the walk.
    for (int p = parentOf(pid), depth = 0; p > 1 && depth < 64; p = parentOf(p), ++depth) {
      if (p == self) {
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    Result<std::string> cmd = ReadWholeFile(std::string("/proc/") + e->d_name + "/cmdline", 0, 1 << 20);
    if (!cmd.ok()) continue;
    Result<std::string> stat = ReadWholeFile(std::string("/proc/") + e->d_name + "/stat", 0, 4096);
    if (stat.ok() && stat->find(") Z ") != std::string::npos) continue;
    lines.push_back(*cmd);
  }
  ::closedir(d);
  return lines;
}

// The browsers this process started: their main processes, as a browser's
// helpers (renderers, zygotes, the GPU process) carry a --type= of their own
// and rewrite their command lines as they start.
std::vector<std::string> browsersStarted() {
  // Filters the single pass of descendantCommandLines, so a count of one means one browser was
  // running at that moment, however many helpers it had.
  std::vector<std::string> mains;
  for (const std::string& cmd : descendantCommandLines()) {
    if (cmd.find("--user-data-dir=") != std::string::npos && cmd.find("--type=") == std::string::npos) {
      mains.push_back(cmd);
    }
  }
  return mains;
}

// The tools over Lazy: open, snapshot, click, a reused operation id.
TEST_F(ExecutorTest, ToolsOverLazyOpenSnapshotAndClickOnce) {
  auto lazy = std::make_shared<Lazy>(options());
  const std::vector<tool::ToolPtr> tools = browser::Tools(lazy);
  // Nothing has started yet, and a wrapper without a failed start reports itself available.
  EXPECT_TRUE(lazy->Available(Background()));
  EXPECT_EQ(run(tools, "browser_open", R"({"operationId":"open-1","url":")" + url("/form") + R"("})"),
            "opened tab tab-1: " + url("/form") + " \"Form\"\nTake a browser_snapshot before acting on it.");
  const std::string snap = run(tools, "browser_snapshot", R"({"tabId":"tab-1"})");
  EXPECT_NE(snap.find(R"(- button "Go" [ref=e1])"), std::string::npos) << snap;
  const std::string token = tokenOf(snap);
  ASSERT_FALSE(token.empty()) << snap;
  const std::string click = R"({"operationId":"op-1","tabId":"tab-1","ref":"e1","documentToken":")" + token + R"("})";
  // The click returns the same token it was given, so the document is still current and the repeat
  // below can be refused for its operation id alone.
  EXPECT_EQ(run(tools, "browser_click", click), "executed: click e1 on tab tab-1\ndocumentToken: " + token);
  // Sends the identical request again: the id was used up by the executed click, so the answer
  // names the earlier attempt instead of clicking twice.
  EXPECT_EQ(run(tools, "browser_click", click),
            "operationId \"op-1\" was already used for click on tab-1; that attempt's outcome stands. Take a "
            "browser_snapshot to see the page before deciding what to do next");
  EXPECT_NE(run(tools, "browser_snapshot", R"({"tabId":"tab-1"})").find("answer: 42"), std::string::npos);
  lazy->Shutdown();
}

// The guard: an older token is stale and leaves the id unused; another
// client's input on the tab is the user's take-over.
TEST_F(ExecutorTest, GuardRefusesStaleTokensAndTakeOver) {
  auto lazy = std::make_shared<Lazy>(options());
  const std::vector<tool::ToolPtr> tools = browser::Tools(lazy);
  // rfind with position 0 matches only at the start, so this checks that the output begins with
  // "opened".
  ASSERT_EQ(
      run(tools, "browser_open", R"({"operationId":"open-1","url":")" + url("/form") + R"("})").rfind("opened", 0), 0u);
  // Two snapshots of an unchanged page still get different tokens, and the second one makes the
  // first stale.
  const std::string older = tokenOf(run(tools, "browser_snapshot", R"({"tabId":"tab-1"})"));
  const std::string newer = tokenOf(run(tools, "browser_snapshot", R"({"tabId":"tab-1"})"));
  ASSERT_NE(older, newer);
  auto click = [&](std::string_view op, const std::string& token) {
    return run(tools, "browser_click",
               Sprintf(R"({"operationId":"%s","tabId":"tab-1","ref":"e1","documentToken":"%s"})", op, token));
  };
  EXPECT_EQ(click("op-1", older),
            "blocked: stale reference - the page changed since that snapshot. Call browser_snapshot again and act "
            "with its documentToken and a fresh operationId.");

  // The open above has started the browser, so the wrapper has an executor whose socket URL a
  // second client can dial.
  OtherClient other(lazy->started()->websocketURL(), "/form");
  // The form page keeps the browser's default 8-pixel body margin, so the point 5,5 misses the
  // button. The click counts as user input without changing the page's content.
  other.click(5, 5);
  // The token was the latest one and would have been accepted; the foreign click alone makes it
  // invalid.
  EXPECT_EQ(click("op-1", newer),
            "blocked: the user took over this tab, which invalidated every earlier reference. Wait for the user to "
            "finish, then call browser_snapshot again before acting.");
  // Neither refusal used the operation id up.
  const std::string fresh = tokenOf(run(tools, "browser_snapshot", R"({"tabId":"tab-1"})"));
  // Reuses op-1, and a new snapshot is enough to act again after the take-over.
  EXPECT_EQ(click("op-1", fresh).rfind("executed: click e1", 0), 0u);
  lazy->Shutdown();
}

// The refusals of the actions, an upload of a private copy, history, and a
// crashed tab.
TEST_F(ExecutorTest, ActionsRefuseWhatTheyCannotDoAndACrashedTabIsGone) {
  Options o = options();
  // Refuses a .env file by the name it was given or by the real path behind it, so that a link to
  // such a file would be refused as well.
  o.read_check = [](std::string_view named, std::string_view real) -> Error {
    if (Base(named) == ".env" || Base(real) == ".env") return Errorf("file %s is not readable: refused", named);
    return Error();
  };
  Result<std::shared_ptr<Executor>> made = Executor::New(Background(), o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<Executor> e = *made;
  Result<browser::Tab> tab = e->Open(Background(), {"open-1", url("/actions"), false});
  ASSERT_TRUE(tab.ok()) << tab.error().Message();
  EXPECT_EQ(tab->title, "Actions");
  Result<browser::Snapshot> snap = e->Snapshot(Background(), {"tab-1", ""});
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  // The quotes are part of the search text, so the whole accessible name has to match, not a word
  // inside a longer one.
  const std::string name = refOf(snap->tree, "\"Name\"");
  const std::string pick = refOf(snap->tree, "\"Pick\"");
  const std::string attach = refOf(snap->tree, "\"Attach\"");
  ASSERT_TRUE(!name.empty() && !pick.empty() && !attach.empty()) << snap->tree;

  // Gives each request a new operation id, since a used one would be refused before the behaviour
  // under test is reached. The one token serves every call because none of these actions loads a
  // new document.
  auto act = [&](browser::ActRequest r) {
    static int n = 0;
    r.operation_id = "op-" + std::to_string(++n);
    r.tab_id = "tab-1";
    r.document_token = snap->document_token;
    return e->Act(Background(), r);
  };
  struct refusal {
    browser::ActRequest request;
    std::string reason;
    bool prefix = false;  // the reason begins so
  };
  const std::string outside = "/etc/hostname";
  // A link a confined command left in the workspace, leading to a secret
  // outside it, and a file the file tools may not read.
  tw::testing::TempDir elsewhere;
  // The link's own path lies inside the upload root and its target outside it, so judging by the
  // name alone would let the secret through.
  elsewhere.WriteFile("secret", "s3cret");
  fs::create_symlink(elsewhere.Join("secret"), work_.Join("report.txt"));
  work_.WriteFile(".env", "KEY=s3cret");
  // Each entry breaks one rule: 10001 characters is one over the limit of 10000, and two options
  // are given to a select that takes one. The symlink's reason is compared by its beginning,
  // because the rest of that message is not fixed here.
  const std::vector<refusal> refusals = {
      {{.action = "type", .ref = name, .text = std::string(10001, 'x')},
       "text is 10001 characters, over the 10000-character limit for one call"},
      {{.action = "select", .ref = pick, .options = {"a", "b"}}, "this select accepts one option"},
      {{.action = "upload", .ref = attach, .files = {outside}},
       "file " + outside + " is outside this task's directories, so it cannot be attached to a page"},
      {{.action = "upload", .ref = attach, .files = {work_.Join("report.txt")}},
       "file " + work_.Join("report.txt") + " is not readable: ",
       true},
      {{.action = "upload", .ref = attach, .files = {work_.Join(".env")}},
       "file " + work_.Join(".env") + " is not readable: refused"},
      {{.action = "zoom"}, "unsupported action zoom"},
  };
  for (const refusal& r : refusals) {
    // A refusal is a successful Result whose outcome is not_executed, not an error; an error would
    // leave the caller unsure whether anything reached the page.
    Result<browser::ActResult> got = act(r.request);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(got->executed);
    EXPECT_EQ(got->outcome, "not_executed");
    if (r.prefix) {
      EXPECT_EQ(got->reason.rfind(r.reason, 0), 0u) << got->reason;
    } else {
      EXPECT_EQ(got->reason, r.reason);
    }
  }

  // The accented letter takes two bytes in UTF-8, so this covers text whose byte and character
  // counts differ; the field's value is read back below.
  Result<browser::ActResult> typed = act({.action = "type", .ref = name, .text = "héllo"});
  ASSERT_TRUE(typed.ok()) << typed.error().Message();
  EXPECT_TRUE(typed->executed) << typed->reason;

  // The browser gets a copy of the checked file, never the model's path.
  work_.WriteFile("notes.txt", "hello");
  Result<browser::ActResult> uploaded = act({.action = "upload", .ref = attach, .files = {work_.Join("notes.txt")}});
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().Message();
  EXPECT_TRUE(uploaded->executed) << uploaded->reason;
  OtherClient other(e->websocketURL(), "/actions");
  // The page reads the file asynchronously after its change event, so its text may appear some
  // time after the upload has returned.
  EXPECT_TRUE(Eventually(
      [&] { return other.eval("document.getElementById('files').textContent").AsString() == "notes.txt=hello"; }));
  // The copy keeps the base name, which is the name the page sees. It is in directory 1, so the
  // refused uploads above took no number.
  EXPECT_TRUE(fs::exists(e->artifactDir() + "/uploads/1/notes.txt"));

  // Reads the field through the other client, so the typed text is confirmed by the page and not
  // just by the action's own result.
  EXPECT_EQ(other.eval("document.querySelector('input').value").AsString(), "héllo");
  // The tab began at about:blank: one step back, then none.
  ASSERT_TRUE(e->Navigate(Background(), {"nav-1", "tab-1", "", "back"}).ok());
  Result<browser::Tab> back = e->Navigate(Background(), {"nav-2", "tab-1", "", "back"});
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Message(), "the tab has no back entry in its history");

  // A crash ends every waiting call and takes the tab out of the list.
  (void)other.call("Page.crash", "", std::chrono::seconds(2));
  const std::string gone = "tab tab-1 is gone: the page crashed or the browser closed it";
  // The crash is reported by an event on the executor's reading thread, so the tab may stay listed
  // for a moment.
  EXPECT_TRUE(Eventually([&] {
    Result<std::vector<browser::Tab>> tabs = e->Tabs(Background());
    return tabs.ok() && tabs->empty();
  }));
  Result<browser::Snapshot> after = e->Snapshot(Background(), {"tab-1", ""});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), gone);
  // Closing a crashed tab gives the same error as a snapshot of it, so the caller learns what
  // became of the tab.
  EXPECT_EQ(e->Close(Background(), {"close-1", "tab-1"}).Message(), gone);
  e->Shutdown();
}

// Downloads, screenshots, one start for two first calls, and nothing left
// after Shutdown.
TEST_F(ExecutorTest, FilesAndTheLifeOfTheBrowser) {
  auto lazy = std::make_shared<Lazy>(options());
  std::vector<std::future<Result<std::vector<browser::Tab>>>> first;
  // Both calls may arrive before any browser exists, and each has to wait for the one start and
  // then succeed.
  for (int i = 0; i < 2; ++i) first.push_back(std::async(std::launch::async, [&] { return lazy->Tabs(Background()); }));
  for (auto& f : first) EXPECT_TRUE(f.get().ok());
  std::shared_ptr<Executor> e = lazy->started();
  ASSERT_TRUE(e);
  // The paths are copied here because they are checked after the executor is gone.
  const std::string profile = e->profileDir();
  const std::string artifacts = e->artifactDir();
  const std::vector<std::string> browsers = browsersStarted();
  // Two racing first calls must leave one browser; the next check ties it to this executor's
  // profile.
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_NE(browsers.front().find("--user-data-dir=" + profile), std::string::npos);

  // Two downloads suggesting one name.
  ASSERT_TRUE(lazy->Open(Background(), {"open-1", url("/files"), false}).ok());
  // Each round takes a new snapshot and uses its own operation id, dl-0 and then dl-1, so the
  // second click is a new action and not a repeat.
  for (int i = 0; i < 2; ++i) {
    Result<browser::Snapshot> snap = lazy->Snapshot(Background(), {"tab-1", ""});
    ASSERT_TRUE(snap.ok()) << snap.error().Message();
    Result<browser::ActResult> clicked = lazy->Act(Background(), {.operation_id = "dl-" + std::to_string(i),
                                                                  .tab_id = "tab-1",
                                                                  .document_token = snap->document_token,
                                                                  .action = "click",
                                                                  .ref = refOf(snap->tree, "Report")});
    ASSERT_TRUE(clicked.ok() && clicked->executed) << (clicked.ok() ? clicked->reason : clicked.error().Message());
    // A download is first stored under its id and renamed afterwards, so "completed" is not
    // enough: the wait also needs a base name that differs from the id. A zero duration makes each
    // poll return without waiting for the download.
    ASSERT_TRUE(Eventually([&] {
      Result<std::vector<browser::Download>> d = lazy->Downloads(Background(), {"tab-1", Duration(0)});
      return d.ok() && d->size() == static_cast<size_t>(i + 1) && d->back().state == "completed" &&
             Base(d->back().path) != d->back().id;
    }));
  }
  Result<std::vector<browser::Download>> downloads = lazy->Downloads(Background(), {"tab-1", std::chrono::seconds(30)});
  ASSERT_TRUE(downloads.ok());
  ASSERT_EQ(downloads->size(), 2u);
  EXPECT_EQ((*downloads)[0].path, artifacts + "/downloads/report.pdf");
  // The second file gets a number before its extension, so it does not overwrite the first.
  EXPECT_EQ((*downloads)[1].path, artifacts + "/downloads/report (1).pdf");
  // The length of the body "%PDF-1.4 report": 8 characters, a space and 6 more.
  EXPECT_EQ((*downloads)[1].bytes, 15);

  // A viewport capture has the layout viewport's size.
  Result<browser::Screenshot> shot = lazy->Screenshot(Background(), {"tab-1", "", false});
  ASSERT_TRUE(shot.ok()) << shot.error().Message();
  // The directory is escaped before it becomes part of the pattern: the replacement puts a
  // backslash before each special character, turning "a.b" into "a\.b", so a dot in the path
  // matches only a dot.
  EXPECT_TRUE(std::regex_match(
      shot->path, std::regex(std::regex_replace(artifacts, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                             R"(/screenshots/tab-1-\d+\.png)")))
      << shot->path;
  OtherClient other(e->websocketURL(), "/files");
  // The size is asked of the browser by the second client, so the expected numbers do not depend
  // on the executor's own measurements.
  Result<json::Value> metrics = other.call("Page.getLayoutMetrics");
  ASSERT_TRUE(metrics.ok());
  const json::Value viewport = *metrics->Find("cssLayoutViewport");
  EXPECT_EQ(shot->width, static_cast<int64_t>(number(viewport, "clientWidth")));
  EXPECT_EQ(shot->height, static_cast<int64_t>(number(viewport, "clientHeight")));

  // An element far down the page: its clip is measured after it was
  // scrolled into view, so the picture is the element's own.
  ASSERT_TRUE(lazy->Navigate(Background(), {"nav-1", "tab-1", url("/tall"), "url"}).ok());
  // The navigation loaded a new document, so the ref of the button has to come from a new
  // snapshot.
  Result<browser::Snapshot> tall = lazy->Snapshot(Background(), {"tab-1", ""});
  ASSERT_TRUE(tall.ok());
  Result<browser::Screenshot> element = lazy->Screenshot(Background(), {"tab-1", refOf(tall->tree, "Red"), false});
  ASSERT_TRUE(element.ok()) << element.error().Message();
  // The fixture's style fixes the button at 120 by 60 CSS pixels, and the picture has one pixel
  // for each.
  EXPECT_EQ(element->width, 120);
  EXPECT_EQ(element->height, 60);
  Result<std::string> png = ReadWholeFile(element->path, 0, 1 << 24);
  ASSERT_TRUE(png.ok());
  Result<imagecodec::Image> image = imagecodec::Decode(*png, 1 << 20);
  ASSERT_TRUE(image.ok());
  // The decoded image has four bytes per pixel, row after row. At 120 by 60 the centre is row 30,
  // column 60: (30 * 120 + 60) * 4 = 14640.
  const size_t centre = (static_cast<size_t>(image->height / 2) * image->width + image->width / 2) * 4;
  EXPECT_EQ(image->rgba[centre], 255);
  // The green value is what tells the button from the page: a white background also has 255 in
  // red, but 255 in green too.
  EXPECT_EQ(image->rgba[centre + 1], 0);

  // Nothing is left after Shutdown, and the next call starts afresh.
  const pid_t pid = e->browserPid();
  // Gives up the test's own share of the executor before the shutdown; the pid was read while it
  // was still held.
  e.reset();
  lazy->Shutdown();
  // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists, so this
  // passes only once the browser has ended and been collected.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(processesWith(profile), 0);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(artifacts));
  // The id open-1 was used before the shutdown and is accepted again, and tab numbers restart at
  // 1: both belong to an executor, not to the wrapper.
  Result<browser::Tab> again = lazy->Open(Background(), {"open-1", url("/form"), false});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->id, "tab-1");
  lazy->Shutdown();
}

// A start that cannot find a browser fails for good.
TEST(LazyTest, AFailedStartIsKept) {
  Options o;
  o.chrome_path = "/nonexistent/chromium";
  Lazy lazy(o);
  // The bad path is not looked at until the first operation, so the wrapper still reports itself
  // available.
  EXPECT_TRUE(lazy.Available(Background()));
  Result<std::vector<browser::Tab>> first = lazy.Tabs(Background());
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(lazy.Available(Background()));
  Result<std::vector<browser::Tab>> second = lazy.Tabs(Background());
  ASSERT_FALSE(second.ok());
  // The second call returns the stored error of the first start.
  EXPECT_EQ(second.error().Message(), first.error().Message());
}

// A browser played by a scripted WebSocket server, for the failures a real
// one cannot be made to show on demand.
class ScriptedBrowserTest : public ::testing::Test {
 protected:
  // How the fake browser treats a mouse event: with a normal reply, with a protocol error or with
  // no reply at all.
  enum { kAnswer, kRefuse, kSilent };
  // Attaches to the scripted server instead of launching a browser, then opens a tab and takes a
  // snapshot. The page address is never fetched: respond supplies everything the executor learns
  // about it.
  void SetUp() override {
    // Installed before the executor is made, because connecting may already send commands that
    // need an answer.
    server_.SetResponder([this](const std::string& frame) { return respond(frame); });
    Options o;
    o.endpoint = server_.url();
    Result<std::shared_ptr<Executor>> made = Executor::New(Background(), o);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    exec_ = *made;
    ASSERT_TRUE(exec_->Open(Background(), {"open-1", "http://127.0.0.1:1/page", false}).ok());
    Result<browser::Snapshot> snap = exec_->Snapshot(Background(), {"tab-1", ""});
    ASSERT_TRUE(snap.ok()) << snap.error().Message();
    token_ = snap->document_token;
  }
  // Also runs when the setup stopped early, in which case there may be no executor to shut down.
  void TearDown() override {
    if (exec_) exec_->Shutdown();
  }

  // Maps one incoming command to the frames sent back: none for silence, or a reply that may be
  // followed by an event. The target, session and frame ids are constants, enough for the single
  // tab these tests open.
  std::vector<std::string> respond(const std::string& frame) {
    Result<json::Value> v = json::Value::Parse(frame);
    if (!v.ok()) return {};
    const int64_t id = v->Find("id")->AsInt64().value_or(0);
    const std::string method = member(*v, "method");
    auto reply = [&](std::string_view result) { return Sprintf(R"({"id":%d,"result":%s})", id, result); };
    if (method == "Target.createTarget") return {reply(R"({"targetId":"T1"})")};
    if (method == "Target.attachToTarget") return {reply(R"({"sessionId":"S1"})")};
    if (method == "Page.getFrameTree") return {reply(R"({"frameTree":{"frame":{"id":"F1","url":"about:blank"}}})")};
    // The reply says only that the navigation was accepted; the event after it reports the end of
    // the load. It carries session S1, which ties it to the tab.
    if (method == "Page.navigate") {
      return {reply(R"({"frameId":"F1"})"), R"({"method":"Page.frameStoppedLoading","sessionId":"S1","params":{}})"};
    }
    if (method == "Page.createIsolatedWorld") return {reply(R"({"executionContextId":7})")};
    if (method == "Runtime.evaluate") {
      std::string expression(v->Find("params")->Find("expression")->AsString());
      if (HasPrefix(expression, "__qv.snapshot")) {
        // Leaves the call waiting, so that a test can end it in another way.
        if (hang_snapshot_) return {};
        return {reply(
            R"({"result":{"type":"object","value":{"url":"http://127.0.0.1:1/page","title":"P","tree":"- button \"Go\" [ref=e1]","refs":1,"userSeq":0,"truncated":false}}})")};
      }
      // Reports the same user input count as the snapshot, 0, so the tab does not look taken over
      // and actions go ahead.
      if (HasPrefix(expression, "__qv.state")) {
        return {
            reply(R"({"result":{"type":"object","value":{"userSeq":0,"url":"u","title":"t","ready":"complete"}}})")};
      }
      // A visible box whose centre is at 10,10, which gives a click a point to aim at.
      if (HasPrefix(expression, "__qv.rect")) {
        return {reply(
            R"({"result":{"type":"object","value":{"hidden":false,"x":10,"y":10,"width":4,"height":4,"tag":"button","type":""}}})")};
      }
      if (HasPrefix(expression, "__qv.window")) return {reply(R"({"result":{"type":"number","value":0}})")};
      return {reply(R"({"result":{"type":"undefined"}})")};
    }
    if (method == "Input.dispatchMouseEvent") {
      // Counted before the mode is looked at, so a test can see that an event arrived even when it
      // gets no reply.
      ++mouse_events_;
      if (mouse_mode_ == kRefuse) return {Sprintf(R"({"id":%d,"error":{"code":-32602,"message":"Invalid type"}})", id)};
      if (mouse_mode_ == kSilent) return {};
    }
    // Commands without a case of their own, and mouse events in the kAnswer mode, succeed with an
    // empty result.
    return {reply("{}")};
  }

  tw::testing::ScriptedWebSocketServer server_;
  std::shared_ptr<Executor> exec_;
  std::string token_;
  // Atomic because the test's thread and the responder share these fields while a call is in
  // progress.
  std::atomic<bool> hang_snapshot_{false};
  std::atomic<int> mouse_mode_{kAnswer};
  std::atomic<int> mouse_events_{0};
};

// The browser refused the very first event, so no input reached the page. The action can therefore
// be reported as a definite not_executed, with the browser's message as its reason, instead of as
// an unknown outcome.
TEST_F(ScriptedBrowserTest, AProtocolErrorOnTheFirstEventIsNotExecuted) {
  mouse_mode_ = kRefuse;
  Result<browser::ActResult> r =
      exec_->Act(Background(),
                 {.operation_id = "op-1", .tab_id = "tab-1", .document_token = token_, .action = "click", .ref = "e1"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->outcome, "not_executed");
  EXPECT_EQ(r->reason, "Invalid type");
}

// The first event was written and its reply never came: it may have been
// delivered, so a retry must not run it again.
TEST_F(ScriptedBrowserTest, AWrittenEventWhoseReplyIsLostIsUnknown) {
  mouse_mode_ = kSilent;
  // Runs on another thread because the action blocks for a reply that will not come, while this
  // one has to cut the connection.
  auto act = std::async(std::launch::async, [&] {
    return exec_->Act(
        Background(),
        {.operation_id = "op-1", .tab_id = "tab-1", .document_token = token_, .action = "click", .ref = "e1"});
  });
  // Waiting for the event to arrive is what makes the case: a connection cut before that would not
  // show that input had been sent.
  ASSERT_TRUE(Eventually([&] { return mouse_events_.load() == 1; }));
  server_.Drop();
  Result<browser::ActResult> r = act.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), browser::ErrOutcomeUnknown)) << r.error().Message();
  EXPECT_TRUE(Is(r.error(), errInputReached)) << r.error().Message();
  // One event in total: the press was not sent again, and no release followed it.
  EXPECT_EQ(mouse_events_.load(), 1);
}

// A crash report ends a call that waits on the tab.
TEST_F(ScriptedBrowserTest, ACrashEndsTheTabsWaitingCalls) {
  hang_snapshot_ = true;
  // Frames from the setup are already recorded, so one more than this count shows that the
  // snapshot call has sent something.
  const size_t before = server_.Frames().size();
  auto snap = std::async(std::launch::async, [&] { return exec_->Snapshot(Background(), {"tab-1", ""}); });
  ASSERT_TRUE(server_.WaitForFrames(before + 1));
  // Sent while the snapshot is waiting; the session id selects the tab whose calls have to end.
  ASSERT_TRUE(server_.Send(R"({"method":"Inspector.targetCrashed","sessionId":"S1","params":{}})"));
  Result<browser::Snapshot> r = snap.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tab tab-1 is gone: the page crashed or the browser closed it");
  // The connection itself still works: the list is returned without an error and leaves the
  // crashed tab out.
  Result<std::vector<browser::Tab>> tabs = exec_->Tabs(Background());
  ASSERT_TRUE(tabs.ok());
  EXPECT_TRUE(tabs->empty());
}

}  // namespace
}  // namespace tw::browser::cdp
