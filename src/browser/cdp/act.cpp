// Page snapshots and element actions: the page as text with numbered refs
// and a document token, and the six actions against those refs, each
// guarded by the token and the user's take-over, run at most once under its
// operation id and classified as executed, not executed or unknown by one
// question: could any of its input already have reached the page?

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "browser/cdp/executor.h"
#include "browser/cdp/keys.h"

namespace tw::browser::cdp {

// Wrapped around an error to mark that some input may already have taken effect. failureResult
// looks for it to choose "unknown" over "not_executed", so any new step that can touch the page
// has to wrap its failures this way.
const Error errInputReached = Error::Sentinel("input reached the page");

namespace {

// Serves twice: as the node limit given to the page script and as the number named in the
// truncation notice.
constexpr int kSnapshotBudget = 2000;
constexpr size_t kMaxTypeChars = 10000;
constexpr int64_t kInputWindowMs = 1500;

// 16 random bytes become 32 hex digits, so a token has 34 characters and cannot practically repeat
// an earlier one.
std::string mintToken() {
  return "d-" + HexEncode(RandomBytes(16));
}

// Splits UTF-8 into characters, so that limits and key events count characters and not bytes: "é"
// takes two bytes and gives one entry.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string keyEventJSON(const KeyEvent& e) {
  Result<std::string> text = json::Marshal(e);
  return text.ok() ? *text : std::string("{}");
}

// The buttons value tells which buttons are held during the event: 1 while the left one is down, 0
// for the move before and the release after.
std::string mouseEvent(std::string_view type, double x, double y, int buttons) {
  json::Writer w;
  w.BeginObject()
      .Key("type")
      .String(type)
      .Key("x")
      .Double(x)
      .Key("y")
      .Double(y)
      .Key("button")
      .String("left")
      .Key("clickCount")
      .Int(1)
      .Key("buttons")
      .Int(buttons)
      .EndObject();
  return w.Take();
}

// Starts as a refusal, so an answer that is no object, or whose "ok" is missing or not a boolean,
// counts as not done.
struct helperAnswer {
  bool ok = false;
  std::string reason;
};

helperAnswer answerOf(const json::Value& v) {
  helperAnswer a;
  if (std::optional<json::Value> ok = v.IsObject() ? v.Find("ok") : std::nullopt; ok && ok->IsBool()) {
    a.ok = ok->AsBool();
  }
  a.reason = member(v, "reason");
  return a;
}

}  // namespace

Result<browser::Snapshot> Executor::Snapshot(const Context& ctx, const browser::SnapshotRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, lookup(ctx, request.tab_id));
  // A blank selector becomes the script literal null; any other is passed as a quoted string,
  // which keeps its quotes from ending the script argument.
  const std::string selector = TrimSpace(request.selector).empty() ? "null" : json::Quote(request.selector);
  TW_ASSIGN_OR_RETURN(json::Value answer, eval(ctx, *p, Sprintf("__qv.snapshot(%s, %d)", selector, kSnapshotBudget)));
  if (const std::string err = member(answer, "error"); !err.empty()) return Errorf("browser_snapshot: %s", err);
  browser::Snapshot snap;
  // Each snapshot mints a new token, so refs taken from an earlier snapshot of the tab are refused
  // as stale from then on.
  snap.document_token = mintToken();
  snap.url = member(answer, "url");
  snap.title = member(answer, "title");
  snap.tree = member(answer, "tree");
  int64_t user_seq = 0;
  if (std::optional<json::Value> v = answer.Find("userSeq")) user_seq = v->AsInt64().value_or(0);
  if (std::optional<json::Value> v = answer.Find("refs")) snap.refs = v->AsInt64().value_or(0);
  bool truncated = false;
  if (std::optional<json::Value> v = answer.Find("truncated"); v && v->IsBool()) truncated = v->AsBool();
  {
    // Taken only after the page has answered, so the lock is not held across the call. Token,
    // sequence number and take-over flag change together, so guard cannot see a new token beside
    // an old flag.
    std::lock_guard lock(p->mu);
    p->doc.token = snap.document_token;
    p->doc.last_seq = user_seq;
    p->doc.taken_over = false;
    p->url = snap.url;
    p->title = snap.title;
  }
  if (truncated) {
    snap.tree +=
        Sprintf("\n… snapshot stopped at %d nodes; pass selector to scope it to one subtree.", kSnapshotBudget);
  }
  return snap;
}

// Checks the recorded state twice with observe between. The first check refuses without asking the
// page; the second catches a take-over or token change recorded during observe. The lock is
// released in between, because it is taken inside check alone.
Error Executor::guard(const Context& ctx, page& p, const std::string& token) {
  auto check = [&]() -> Error {
    std::lock_guard lock(p.mu);
    if (p.doc.taken_over) return browser::ErrTakenOver;
    if (p.doc.token.empty() || p.doc.token != token) return browser::ErrStaleReference;
    return Error();
  };
  TW_TRY(check());
  TW_TRY(observe(ctx, p));
  return check();
}

// The order matters. A stale token or a take-over is refused before reserve, so it does not use up
// the operation id; reserve comes before perform, so the id is taken before any input can go out.
Result<browser::ActResult> Executor::Act(const Context& ctx, const browser::ActRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, lookup(ctx, request.tab_id));
  TW_TRY(guard(ctx, *p, request.document_token));
  TW_TRY(reserve(request.operation_id, request.action + " on " + request.tab_id));
  Step step = perform(ctx, *p, request);
  if (!step.ok()) {
    Error returned;
    // Some failures are returned as errors, others as a result with a reason; the out parameter
    // tells which it is.
    browser::ActResult r = failureResult(step.error(), &returned);
    if (returned) return returned;
    return r;
  }
  browser::ActResult r;
  {
    std::lock_guard lock(p->mu);
    // Read again after the action instead of copied from the request, so the result carries the
    // token the page has now.
    r.document_token = p->doc.token;
  }
  r.executed = step->executed;
  r.outcome = step->executed ? "executed" : "not_executed";
  if (!step->executed) r.reason = step->reason;
  return r;
}

// Sorts a failed step into three groups. Stale reference, take-over and missing grant are passed
// on unchanged; a marked error becomes ErrOutcomeUnknown, still wrapping its cause; anything else
// is a plain "not_executed" with the message as its reason.
browser::ActResult Executor::failureResult(const Error& err, Error* returned) const {
  browser::ActResult r;
  r.outcome = "not_executed";
  if (Is(err, browser::ErrStaleReference) || Is(err, browser::ErrTakenOver) || Is(err, browser::ErrNoGrant)) {
    *returned = err;
    return r;
  }
  if (Is(err, errInputReached)) {
    r.outcome = "unknown";
    *returned = Errorf("%w: %w", browser::ErrOutcomeUnknown, err);
    return r;
  }
  r.reason = err.Message();
  return r;
}

// Names must match exactly. An unsupported one is answered with a reason and not an error, and by
// then its operation id has already been reserved.
Executor::Step Executor::perform(const Context& ctx, page& p, const browser::ActRequest& request) {
  const std::string& a = request.action;
  if (a == "click") return click(ctx, p, request.ref);
  if (a == "type") return typeText(ctx, p, request);
  if (a == "press") return press(ctx, p, request);
  if (a == "scroll") return scroll(ctx, p, request);
  if (a == "select") return selectOptions(ctx, p, request);
  if (a == "upload") return upload(ctx, p, request);
  return stepResult{false, "unsupported action " + a};
}

// Sends the events in order and stops at the first failure. If event 0 is rejected by the browser
// or never left, nothing reached the page. If event 1 of 3 fails, event 0 was already delivered,
// so even a clear rejection leaves the outcome unknown.
Executor::Step Executor::dispatchAll(const Context& ctx, page& p, std::string_view method,
                                     const std::vector<std::string>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    Result<json::Value> r = call(ctx, p, method, events[i]);
    if (r.ok()) continue;
    if (i == 0) {
      if (const ProtocolError* pe = As<ProtocolError>(r.error())) return stepResult{false, pe->message};
      // A frame that never left cannot have reached the page; one that was
      // written and whose reply was lost may have.
      if (As<Unsent>(r.error())) return r.error();
    }
    return Errorf("%w: %w", errInputReached, r.error());
  }
  return stepResult{true, ""};
}

Executor::Step Executor::click(const Context& ctx, page& p, const std::string& ref) {
  TW_ASSIGN_OR_RETURN(elementRect box, locate(ctx, p, ref));
  if (box.hidden) return stepResult{false, "the element has no visible box on the page"};
  // Comes before the first event so that the page knows of the agent's input by the time it
  // arrives. A failure here precedes all input and is therefore reported as not executed.
  TW_TRY(markAgentInput(ctx, p, kInputWindowMs));
  return dispatchAll(ctx, p, "Input.dispatchMouseEvent",
                     {mouseEvent("mouseMoved", box.x, box.y, 0), mouseEvent("mousePressed", box.x, box.y, 1),
                      mouseEvent("mouseReleased", box.x, box.y, 0)});
}

Executor::Step Executor::focusRef(const Context& ctx, page& p, const std::string& ref) {
  // Only the error matters; the box is discarded, so unlike a click, focusing does not refuse a
  // hidden element here.
  TW_TRY(locate(ctx, p, ref).error());
  TW_ASSIGN_OR_RETURN(json::Value v, eval(ctx, p, "__qv.focus(" + json::Quote(ref) + ")"));
  helperAnswer a = answerOf(v);
  if (!a.ok) return stepResult{false, a.reason};
  return stepResult{true, ""};
}

Executor::Step Executor::typeText(const Context& ctx, page& p, const browser::ActRequest& request) {
  const std::vector<char32_t> cps = codePoints(request.text);
  // Checked before the focus call, so refused text leaves the page alone: 10000 characters pass,
  // 10001 do not.
  if (cps.size() > kMaxTypeChars) {
    return stepResult{false, Sprintf("text is %d characters, over the %d-character limit for one call",
                                     static_cast<int64_t>(cps.size()), static_cast<int64_t>(kMaxTypeChars))};
  }
  TW_ASSIGN_OR_RETURN(stepResult focused, focusRef(ctx, p, request.ref));
  if (!focused.executed) return focused;
  std::vector<std::string> events;
  // Two events for each character and two for Enter: "ab" with submit gives 6.
  events.reserve(cps.size() * 2 + 2);
  for (char32_t c : cps) {
    KeyPress k = charEvents(c);
    events.push_back(keyEventJSON(k.first));
    events.push_back(keyEventJSON(k.second));
  }
  if (request.submit) {
    TW_ASSIGN_OR_RETURN(KeyPress enter, chordEvents("Enter"));
    events.push_back(keyEventJSON(enter.first));
    events.push_back(keyEventJSON(enter.second));
  }
  // The window grows by 10 ms a character: 100 characters get 1500 + 1000 = 2500 ms, the longest
  // allowed text 101500 ms.
  TW_TRY(markAgentInput(ctx, p, kInputWindowMs + 10 * static_cast<int64_t>(cps.size())));
  // Empty text without submit only moves the focus, and that counts as executed.
  if (events.empty()) return stepResult{true, ""};
  return dispatchAll(ctx, p, "Input.dispatchKeyEvent", events);
}

Executor::Step Executor::press(const Context& ctx, page& p, const browser::ActRequest& request) {
  // The ref is optional; without one the keys go to whatever has the focus.
  if (!TrimSpace(request.ref).empty()) {
    TW_ASSIGN_OR_RETURN(stepResult focused, focusRef(ctx, p, request.ref));
    if (!focused.executed) return focused;
  }
  Result<KeyPress> keys = chordEvents(request.keys);
  if (!keys.ok()) return stepResult{false, keys.error().Message()};
  TW_TRY(markAgentInput(ctx, p, kInputWindowMs));
  return dispatchAll(ctx, p, "Input.dispatchKeyEvent", {keyEventJSON(keys->first), keyEventJSON(keys->second)});
}

Executor::Step Executor::scroll(const Context& ctx, page& p, const browser::ActRequest& request) {
  double x = 0, y = 0;
  if (!TrimSpace(request.ref).empty()) {
    TW_ASSIGN_OR_RETURN(elementRect box, locate(ctx, p, request.ref));
    if (box.hidden) return stepResult{false, "the element has no visible box on the page"};
    x = box.x;
    y = box.y;
  } else {
    TW_ASSIGN_OR_RETURN(layoutMetrics m, layout(ctx, p));
    // Without a ref the wheel event is placed in the middle of the view: 1280 by 720 gives 640,
    // 360.
    x = m.client_width / 2;
    y = m.client_height / 2;
  }
  TW_TRY(markAgentInput(ctx, p, kInputWindowMs));
  json::Writer w;
  w.BeginObject()
      .Key("type")
      .String("mouseWheel")
      .Key("x")
      .Double(x)
      .Key("y")
      .Double(y)
      .Key("deltaX")
      .Int(request.delta_x)
      .Key("deltaY")
      .Int(request.delta_y)
      .EndObject();
  return dispatchAll(ctx, p, "Input.dispatchMouseEvent", {w.Take()});
}

Executor::Step Executor::selectOptions(const Context& ctx, page& p, const browser::ActRequest& request) {
  json::Writer list;
  list.BeginArray();
  for (const std::string& o : request.options) list.String(o);
  list.EndArray();
  // The options go into the script as a JSON array, so quotes inside an option stay part of its
  // text.
  Result<json::Value> v = eval(ctx, p, "__qv.select(" + json::Quote(request.ref) + ", " + list.str() + ")");
  // The whole selection happens inside this one script call, so a failure cannot tell whether the
  // options were already set. Each error is marked as having reached the page.
  if (!v.ok()) return Errorf("%w: %w", errInputReached, v.error());
  helperAnswer a = answerOf(*v);
  if (!a.ok) return stepResult{false, a.reason};
  return stepResult{true, ""};
}

// All files are resolved, checked and copied before the page is touched, so a bad second file
// stops the upload with nothing given to the browser. The browser receives the paths of the
// copies, never the ones in the request.
Executor::Step Executor::upload(const Context& ctx, page& p, const browser::ActRequest& request) {
  std::vector<std::string> copies;
  for (const std::string& f : request.files) {
    Result<UploadFile> file = uploads_->resolve(f);
    if (!file.ok()) return stepResult{false, file.error().Message()};
    if (opts_.read_check) {
      // The check sees both the path the model named and the file the
      // handle holds, whatever links lay on the way to it.
      char link[64];
      // Linux shows each open descriptor as a link to its file, so this names what is really open.
      // The prefix has 14 characters and a descriptor at most 10 digits, so 64 bytes suffice.
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", file->fd.get());
      std::error_code ec;
      const std::string real = std::filesystem::read_symlink(link, ec).string();
      if (ec) return stepResult{false, Sprintf("file %s is not readable: %s", f, ec.message())};
      if (Error err = opts_.read_check(file->path, real)) return stepResult{false, err.Message()};
    }
    Result<std::string> copy = privateCopy(*file);
    if (!copy.ok()) return stepResult{false, Sprintf("file %s is not readable: %v", f, copy.error())};
    copies.push_back(std::move(*copy));
  }
  TW_ASSIGN_OR_RETURN(std::string object_id, evalHandle(ctx, p, "__qv.element(" + json::Quote(request.ref) + ")"));
  // Frees the page-side handle on every return below. It refers to object_id, which is declared
  // earlier and so is still alive when this runs.
  struct releaser {
    Executor* e;
    const Context& ctx;
    page& p;
    const std::string& id;
    ~releaser() { e->releaseHandle(ctx, p, id); }
  } release{this, ctx, p, object_id};
  TW_TRY(call(ctx, p, "DOM.enable").error());
  json::Writer w;
  w.BeginObject().Key("objectId").String(object_id).Key("files").BeginArray();
  for (const std::string& c : copies) w.String(c);
  w.EndArray().EndObject();
  Result<json::Value> r = call(ctx, p, "DOM.setFileInputFiles", w.str());
  if (r.ok()) return stepResult{true, ""};
  // A protocol error is the browser's own refusal, and an unsent frame never left; both mean no
  // file was set. Any other failure may have come after the files were attached.
  if (const ProtocolError* pe = As<ProtocolError>(r.error())) return stepResult{false, pe->message};
  if (As<Unsent>(r.error())) return r.error();
  return Errorf("%w: %w", errInputReached, r.error());
}

// The file the browser is given: a copy, made from the checked handle, in a
// directory of its own below the artifact directory, under the file's own
// name, so that nothing done to the model's path afterwards changes what is
// uploaded.
Result<std::string> Executor::privateCopy(const UploadFile& file) {
  int64_t n = 0;
  {
    // Held only to draw the number. Uploads running at the same time get different numbers and so
    // different directories.
    std::lock_guard lock(mu_);
    n = ++next_upload_;
  }
  TW_ASSIGN_OR_RETURN(std::string root, artifactPath("uploads", ""));
  const std::string dir = JoinPath(root, std::to_string(n));
  // An existing directory is an error and is not reused, so a copy never lands among the files of
  // another upload.
  if (::mkdir(dir.c_str(), 0700) != 0) return ErrnoError("mkdir", dir, errno);
  std::string name = Base(file.path);
  // These names would not denote a file inside the new directory, so a fixed one takes their
  // place.
  if (name.empty() || name == "." || name == "..") name = "upload";
  const std::string dest = JoinPath(dir, name);
  // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already stands at that
  // name.
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return ErrnoError("create", dest, errno);
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // Reads at an explicit offset, so the copy starts at byte 0 wherever the handle's own position
    // is, and leaves that position unmoved.
    const ssize_t got = ::pread(file.fd.get(), buf, sizeof buf, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(out);
      return ErrnoError("read", file.path, e);
    }
    if (got == 0) break;
    offset += got;
    // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
    // writes the remaining 25536 from there.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        const int e = errno;
        ::close(out);
        return ErrnoError("write", dest, e);
      }
      done += put;
    }
  }
  // Some file systems report a failed write only at close, so the path is returned only once that
  // succeeds.
  if (::close(out) != 0) return ErrnoError("close", dest, errno);
  return dest;
}

}  // namespace tw::browser::cdp
