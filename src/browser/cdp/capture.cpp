// Screenshots and downloads: PNG captures of a tab's viewport, an element
// or the whole page written into the artifact directory; the browser's
// downloads saved there, followed through its events and renamed after the
// suggested name once complete.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "browser/cdp/downloads.h"
#include "browser/cdp/executor.h"

namespace tw::browser::cdp {

namespace {

// Pause between two looks at the download records in Downloads; a wait can overrun its deadline by
// about this much, since the deadline is only tested before each sleep.
constexpr Duration kDownloadPoll = std::chrono::milliseconds(200);

// Gives a default Value when v is not an object or when the member is absent or of another type,
// so layout can pass the result on without a check of its own.
json::Value objectOf(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.IsObject() ? v.Find(key) : std::nullopt;
  return m && m->IsObject() ? *m : json::Value();
}

// The caller must make sure that b holds at least at + 4 bytes, as nothing is checked here. Each
// byte goes through unsigned char first, because a signed char of 0x80 or more would smear ones
// over the higher bytes. The bytes 00 00 05 00 give 5 * 256 = 1280.
uint32_t bigEndian(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

Error writePrivate(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Mode 0600 only
  // applies to a file created here; an existing one is emptied and keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("open", path, errno);
  // write may take fewer bytes than offered, so the loop goes on from done until all are written.
  // Empty data skips it and leaves an empty file.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return ErrnoError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return ErrnoError("close", path, errno);
  return Error();
}

}  // namespace

// Builds the parameters, captures, decodes and writes the file, in that order; any failure returns
// at once, so a returned path names a file that was written whole.
Result<browser::Screenshot> Executor::Screenshot(const Context& ctx, const browser::ScreenshotRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, lookup(ctx, request.tab_id));
  TW_ASSIGN_OR_RETURN(json::Value params, captureParams(ctx, *p, request));
  Result<json::Value> shot = call(ctx, *p, "Page.captureScreenshot", params.Raw());
  if (!shot.ok()) return Errorf("capture screenshot: %w", shot.error());
  Result<std::string> png = Base64Decode(member(*shot, "data"));
  if (!png.ok()) return Errorf("decode screenshot: %w", png.error());
  // The wall clock in nanoseconds goes into the file name, which keeps successive captures of one
  // tab apart.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_.Now().time_since_epoch()).count();
  TW_ASSIGN_OR_RETURN(std::string path, artifactPath("screenshots", Sprintf("%s-%d.png", p->ident.id, ns)));
  if (Error err = writePrivate(path, *png)) return Errorf("write screenshot: %w", err);
  browser::Screenshot out;
  out.path = path;
  out.mime = "image/png";
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // A PNG starts with 8 signature bytes, then the first chunk's 4-byte length and its type "IHDR"
  // at offset 12; width follows at 16 and height at 20, hence the minimum of 24 bytes. If the
  // check fails, the capture still succeeds and the dimensions keep their defaults.
  if (png->size() >= 24 && std::string_view(*png).substr(0, 8) == kSignature &&
      std::string_view(*png).substr(12, 4) == "IHDR") {
    out.width = bigEndian(*png, 16);
    out.height = bigEndian(*png, 20);
  }
  return out;
}

// Picks one of three shapes: no clip for the plain viewport, a clip around the element when ref is
// set, else a clip of the whole content. A ref wins over full_page when both are given.
Result<json::Value> Executor::captureParams(const Context& ctx, page& p, const browser::ScreenshotRequest& request) {
  if (request.ref.empty() && !request.full_page) return json::Value::Parse(R"({"format":"png"})");
  double x = 0, y = 0, width = 0, height = 0;
  if (!request.ref.empty()) {
    // Locating scrolls the element to the middle of the viewport, so the
    // scroll offsets are read after it.
    TW_ASSIGN_OR_RETURN(elementRect box, locate(ctx, p, request.ref));
    if (box.hidden || box.width <= 0 || box.height <= 0) {
      return Errorf("element %s has no visible box to capture", request.ref);
    }
    TW_ASSIGN_OR_RETURN(layoutMetrics m, layout(ctx, p));
    // The box holds the element's centre relative to the viewport, while the clip wants its top
    // left corner in page coordinates. With a centre y of 300, a height of 100 and a page scrolled
    // by 1000, y becomes 300 - 50 + 1000 = 1250.
    x = box.x - box.width / 2 + m.page_x;
    y = box.y - box.height / 2 + m.page_y;
    width = box.width;
    height = box.height;
  } else {
    TW_ASSIGN_OR_RETURN(layoutMetrics m, layout(ctx, p));
    // x and y stay 0, so the clip starts at the page's origin, whatever the scroll position.
    width = m.content_width;
    height = m.content_height;
  }
  json::Writer w;
  w.BeginObject()
      .Key("format")
      .String("png")
      .Key("captureBeyondViewport")
      .Bool(true)
      .Key("clip")
      .BeginObject()
      .Key("x")
      .Double(x)
      .Key("y")
      .Double(y)
      .Key("width")
      .Double(width)
      .Key("height")
      .Double(height)
      .Key("scale")
      .Int(1)
      .EndObject()
      .EndObject();
  return json::Value::Parse(w.str());
}

// Reads the css variants of the metrics, which are in CSS pixels, the unit the capture's clip is
// given in.
Result<layoutMetrics> Executor::layout(const Context& ctx, page& p) {
  Result<json::Value> m = call(ctx, p, "Page.getLayoutMetrics");
  if (!m.ok()) return Errorf("read layout metrics: %w", m.error());
  const json::Value content = objectOf(*m, "cssContentSize");
  const json::Value visual = objectOf(*m, "cssVisualViewport");
  layoutMetrics out;
  out.page_x = number(visual, "pageX");
  out.page_y = number(visual, "pageY");
  out.client_width = number(visual, "clientWidth");
  out.client_height = number(visual, "clientHeight");
  out.content_width = number(content, "width");
  out.content_height = number(content, "height");
  return out;
}

// With "allowAndName" the browser names each file by the download's guid, the name
// downloadWillBegin builds its path from; eventsEnabled makes it send the events that keep the
// records current. The command goes to the browser itself, so its session is empty.
Error Executor::setDownloadBehavior(const Context& ctx, const std::string& context) {
  Result<std::string> dir = artifactPath("downloads", "");
  if (!dir.ok()) return Errorf("configure downloads: %w", dir.error());
  json::Writer w;
  w.BeginObject()
      .Key("behavior")
      .String("allowAndName")
      .Key("downloadPath")
      .String(*dir)
      .Key("eventsEnabled")
      .Bool(true);
  // Without an id the browser applies the setting to its default context.
  if (!context.empty()) w.Key("browserContextId").String(context);
  w.EndObject();
  if (Result<json::Value> r = conn_->Call(ctx, "", "Browser.setDownloadBehavior", w.str()); !r.ok()) {
    return Errorf("configure downloads: %w", r.error());
  }
  return Error();
}

void Executor::downloadWillBegin(const json::Value& params) {
  const std::string guid = member(params, "guid");
  if (guid.empty()) return;
  const std::string frame = member(params, "frameId");
  downloadRecord rec;
  rec.guid = guid;
  rec.url = member(params, "url");
  rec.suggested = member(params, "suggestedFilename");
  rec.path = JoinPath(JoinPath(artifacts_, "downloads"), guid);
  std::lock_guard lock(mu_);
  // Ties the download to the tab whose document frame started it. When no tab matches, the record
  // is still stored, but no tab lists it. The page's lock is taken inside mu_ here, so code
  // holding a page's lock must not go on to take mu_.
  for (auto& [id, p] : pages_) {
    std::lock_guard page_lock(p->mu);
    if (!frame.empty() && p->doc.frame == frame) {
      p->downloads.push_back(guid);
      rec.tab = id;
      break;
    }
  }
  downloads_[guid] = std::move(rec);
}

// Updates the record under mu_, renames the file with the lock released, then takes the lock again
// to store the new path. Progress for an unknown guid is ignored.
void Executor::downloadProgress(const json::Value& params) {
  const std::string guid = member(params, "guid");
  if (guid.empty()) return;
  std::string path, suggested;
  {
    std::lock_guard lock(mu_);
    auto it = downloads_.find(guid);
    if (it == downloads_.end()) return;
    const std::string state = member(params, "state");
    // An event without a state keeps the last one known.
    if (!state.empty()) it->second.state = state;
    it->second.received = static_cast<int64_t>(std::trunc(number(params, "receivedBytes")));
    it->second.total = static_cast<int64_t>(std::trunc(number(params, "totalBytes")));
    if (it->second.state != "completed") return;
    path = it->second.path;
    suggested = it->second.suggested;
  }
  Result<std::string> renamed = renameDownload(path, suggested);
  // On a failed rename the record keeps its guid path.
  if (!renamed.ok()) return;
  std::lock_guard lock(mu_);
  // Looked up anew, because the earlier iterator may have become invalid while the lock was
  // released.
  if (auto it = downloads_.find(guid); it != downloads_.end()) it->second.path = *renamed;
}

std::vector<browser::Download> Executor::tabDownloads(page& p, bool* in_progress) {
  std::vector<std::string> guids;
  {
    // Copies the guids and drops the page's lock before mu_ is taken below; holding both would
    // reverse the order used in downloadWillBegin and could deadlock.
    std::lock_guard lock(p.mu);
    guids = p.downloads;
  }
  std::vector<browser::Download> out;
  *in_progress = false;
  std::lock_guard lock(mu_);
  for (const std::string& g : guids) {
    auto it = downloads_.find(g);
    if (it == downloads_.end()) continue;
    const downloadRecord& r = it->second;
    browser::Download d;
    d.id = r.guid;
    d.url = r.url;
    d.path = r.path;
    d.state = r.state;
    // A finished download reports its announced total: 4096 received of 5000 gives 5000 once
    // completed. A total of 0 falls back to the bytes received.
    d.bytes = r.state == "completed" && r.total > 0 ? r.total : r.received;
    if (r.state == "inProgress") *in_progress = true;
    out.push_back(std::move(d));
  }
  return out;
}

// Waits only while a listed download is in progress; an empty list returns at once, even with a
// wait_for. At the deadline the list is returned as it stands, unfinished entries included, while
// an error from the sleep replaces it.
Result<std::vector<browser::Download>> Executor::Downloads(const Context& ctx,
                                                           const browser::DownloadsRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, lookup(ctx, request.tab_id));
  // Uses the monotonic clock, so a change of the wall clock neither shortens nor stretches the
  // wait.
  const MonoTime deadline = now_.Monotonic() + request.wait_for;
  for (;;) {
    bool in_progress = false;
    std::vector<browser::Download> list = tabDownloads(*p, &in_progress);
    if (!in_progress || request.wait_for <= Duration(0) || now_.Monotonic() >= deadline) return list;
    if (Error err = SleepFor(ctx, kDownloadPoll, now_)) return err;
  }
}

}  // namespace tw::browser::cdp
