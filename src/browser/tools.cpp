/*
 * Builds the browser tools offered to a model and turns their calls into operations on one shared
 * Executor. A call passes the readiness check first; then its JSON is decoded with unknown fields
 * refused and its values are checked, and only after that is the executor asked. Its answer or
 * error comes back as text. Element actions share actTool, the capability tools forward their raw
 * arguments, and a screenshot is read back from its file and checked before it is returned inline.
 * The tools keep no state between calls.
 */
#include "browser/tools.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/json_nlohmann.h"
#include "base/strings.h"
#include "imagecodec/imagecodec.h"
#include "tool/errors.h"

namespace tw::browser {

namespace internal {
// One record serves all the element actions, so it declares fields that a given action does not
// take; decodeAct refuses those by name.
TW_JSON_FIELDS(actArgs, TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(tab_id, "tabId"),
               TW_JSON_FIELD(document_token, "documentToken"), TW_JSON_FIELD(ref, "ref"), TW_JSON_FIELD(text, "text"),
               TW_JSON_FIELD(keys, "keys"), TW_JSON_FIELD(options, "options"), TW_JSON_FIELD(files, "files"),
               TW_JSON_FIELD(submit, "submit"), TW_JSON_FIELD(delta_x, "deltaX"), TW_JSON_FIELD(delta_y, "deltaY"));
}  // namespace internal

namespace {

using internal::actArgs;
using internal::formatTab;
using internal::translate;
using nj = nlohmann::json;

// ---------------------------------------------------------------------------
// Argument records.

struct noArgs {};
// With no fields declared, decode refuses any argument at all, so {"tabId":"x"} is an error for
// browser_tabs while {} and blank text pass.
TW_JSON_FIELDS(noArgs);

struct snapshotArgs {
  std::string tab_id;
  std::string selector;
};
TW_JSON_FIELDS(snapshotArgs, TW_JSON_FIELD(tab_id, "tabId"), TW_JSON_FIELD(selector, "selector"));

struct downloadArgs {
  std::string tab_id;
  // Absent means 0, which lists the downloads without waiting.
  int64_t wait_seconds = 0;
};
TW_JSON_FIELDS(downloadArgs, TW_JSON_FIELD(tab_id, "tabId"), TW_JSON_FIELD(wait_seconds, "waitSeconds"));

struct screenshotArgs {
  std::string tab_id;
  std::string ref;
  bool full_page = false;
};
TW_JSON_FIELDS(screenshotArgs, TW_JSON_FIELD(tab_id, "tabId"), TW_JSON_FIELD(ref, "ref"),
               TW_JSON_FIELD(full_page, "fullPage"));

struct openArgs {
  std::string operation_id;
  std::string url;
  bool temporary = false;
};
TW_JSON_FIELDS(openArgs, TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(url, "url"),
               TW_JSON_FIELD(temporary, "temporary"));

struct previewArgs {
  std::string operation_id;
  // May be absent; the preview tool then puts "workspace" in its place before checking it.
  std::string source;
  std::string path;
  std::string tool_call_id;
};
TW_JSON_FIELDS(previewArgs, TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(tool_call_id, "toolCallId"));

struct navigateArgs {
  std::string operation_id;
  std::string tab_id;
  std::string action;
  std::string url;
};
TW_JSON_FIELDS(navigateArgs, TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(tab_id, "tabId"),
               TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(url, "url"));

struct closeArgs {
  std::string operation_id;
  std::string tab_id;
};
TW_JSON_FIELDS(closeArgs, TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(tab_id, "tabId"));

// Just enough of a write call to name its target. It is read without the strict options, as the
// other arguments of the call are not declared here.
struct hintArgs {
  std::string tab_id;
  std::string url;
};
TW_JSON_FIELDS(hintArgs, TW_JSON_FIELD(tab_id, "tabId"), TW_JSON_FIELD(url, "url"));

// Decodes one JSON value into target, refusing fields it does not declare;
// blank arguments count as {}.
template <class T>
Error decode(std::string_view arguments, T& target) {
  // A call without arguments may arrive as empty text, which is not valid JSON; as {} it leaves
  // the target at its defaults, and the checks for required fields then give their own messages.
  if (TrimSpace(arguments).empty()) arguments = "{}";
  json::DecodeOptions options;
  // A misspelt field becomes an error the model can correct instead of being dropped without
  // notice.
  options.refuse_unknown = true;
  Result<size_t> read = json::UnmarshalFirst(arguments, target, options);
  if (!read.ok()) return Errorf("invalid args: %w", read.error());
  return Error();
}

// ---------------------------------------------------------------------------
// Checks.

const RE2& operationIDPattern() {
  // Compiled once, on first use, and never destroyed, so it stays usable by threads that are still
  // running while the process exits.
  static const RE2* pattern = new RE2(std::string(internal::kOperationIDPattern));
  return *pattern;
}

bool validOperationID(std::string_view id) {
  // The whole id must match, not a part of it: "op-1" passes, while "op 1" and the empty string do
  // not.
  return RE2::FullMatch(id, operationIDPattern());
}

Error requireTab(std::string_view tab) {
  // Blank text counts as missing, and the message names the call that supplies a value so that the
  // model can recover by itself. The checks below for the token and the ref follow the same
  // pattern.
  if (TrimSpace(tab).empty()) return Error::New("tabId is required; call browser_tabs to find one");
  return Error();
}

Error requireOperationID(std::string_view id) {
  if (!validOperationID(id)) {
    // The message carries the pattern itself, the same constant that the schema publishes, so the
    // two cannot drift apart.
    return Errorf("operationId must match %s; mint a fresh one per attempt", internal::kOperationIDPattern);
  }
  return Error();
}

Error requireDocumentToken(std::string_view token) {
  if (TrimSpace(token).empty()) {
    return Error::New("documentToken is required; take a browser_snapshot and pass its documentToken");
  }
  return Error();
}

Error requireRef(std::string_view ref) {
  if (TrimSpace(ref).empty()) return Error::New("ref is required; use an element ref from browser_snapshot");
  return Error();
}

// An empty list and a blank entry are both refused: [] fails the first test, and ["a", " "] fails
// on its second entry. The field name only serves the message.
Error requireStrings(std::string_view field, const std::vector<std::string>& values) {
  if (values.empty()) return Errorf("%s must list at least one entry", field);
  for (const std::string& v : values) {
    if (TrimSpace(v).empty()) return Errorf("%s must not contain empty entries", field);
  }
  return Error();
}

// The browser opens web pages only: an unconfined browser given a file:
// URL (or view-source:, chrome:, devtools:, javascript:, data:, ...) would
// read past the workspace's read rules and the sandbox and hand the page
// back through browser_snapshot. Local files go through browser_preview,
// which names its source.
Error requireWebURL(std::string_view url) {
  const std::string_view u = TrimSpace(url);
  // The one address accepted without a web scheme. It is compared exactly, so other about: pages
  // go on to the scheme test and are refused.
  if (u == "about:blank") return Error();
  const size_t colon = u.find(':');
  if (colon != std::string_view::npos) {
    // The scheme is whatever stands before the first colon, in lower case, so "HTTPS:" passes.
    // "localhost:8080" has the scheme "localhost" and is refused, and so is a bare host name,
    // which has no colon.
    const std::string scheme = ToLowerASCII(u.substr(0, colon));
    if (scheme == "http" || scheme == "https") return Error();
  }
  return Error::New("url must be http or https; use browser_preview for a local file");
}

// ---------------------------------------------------------------------------
// Schemas.

struct property {
  std::string name;
  nj schema;
};

property str(std::string name, std::string description) {
  return {std::move(name), nj{{"type", "string"}, {"description", std::move(description)}}};
}
property integer(std::string name, std::string description) {
  return {std::move(name), nj{{"type", "integer"}, {"description", std::move(description)}}};
}
property boolean(std::string name, std::string description) {
  return {std::move(name), nj{{"type", "boolean"}, {"description", std::move(description)}}};
}
// Tells the model the accepted values and nothing more; a tool that depends on them compares the
// decoded value again.
property enumProp(std::string name, std::string description, std::vector<std::string> values) {
  property p = str(std::move(name), std::move(description));
  p.schema["enum"] = values;
  return p;
}
// Adds limits to an integer property, both ends included. Like the rest of the schema they only
// inform the caller, so browser_download tests its range again in code.
property bounded(property p, int64_t minimum, int64_t maximum) {
  p.schema["minimum"] = minimum;
  p.schema["maximum"] = maximum;
  return p;
}
property pattern(property p, std::string_view re) {
  p.schema["pattern"] = std::string(re);
  return p;
}
// The minimum of one item tells the model what requireStrings enforces after decoding.
property strList(std::string name, std::string description) {
  return {
      std::move(name),
      nj{{"type", "array"}, {"description", std::move(description)}, {"items", {{"type", "string"}}}, {"minItems", 1}}};
}

property tabIDProp() {
  return str("tabId", "ID of the tab, as returned by browser_tabs or browser_open.");
}
// The pattern comes from the constant that validOperationID compiles, so the schema and the check
// accept the same ids.
property operationIDProp() {
  return pattern(str("operationId",
                     "Single-use ID of this write attempt: letters, digits, '_' or '-', at most 100 characters. Mint "
                     "a fresh one for every write call and never reuse it. A reused ID is rejected, and an ID whose "
                     "outcome came back unknown must not be retried."),
                 internal::kOperationIDPattern);
}
property documentTokenProp() {
  return str("documentToken",
             "The documentToken from the browser_snapshot this action was planned against. A navigation, page "
             "replacement, or user take-over invalidates it; when a call is blocked as stale, take a new "
             "browser_snapshot instead of guessing.");
}
property refProp(std::string description) {
  return str("ref", std::move(description));
}

// The compact schema text, object keys sorted at every level.
std::string objectSchema(std::vector<std::string> required, const std::vector<property>& props) {
  nj schema = nj::object();
  schema["type"] = "object";
  // Announces to the model what the decoders enforce: a field that is not listed is an error.
  schema["additionalProperties"] = false;
  schema["properties"] = nj::object();
  for (const property& p : props) schema["properties"][p.name] = p.schema;
  std::sort(required.begin(), required.end());
  // Set to an array first, so a tool with no required field gets [] and not null.
  schema["required"] = nj::array();
  for (const std::string& r : required) schema["required"].push_back(r);
  json::Writer w;
  json::WriteNlohmann(w, schema);
  std::string text = w.Take();
  // The schemas are built from values fixed in this code while the tools are created, so a failure
  // here is a programming error and not something a caller could handle; the process stops.
  if (w.error()) {
    std::fprintf(stderr, "browser: static schema failed to marshal: %s\n", w.error().Message().c_str());
    std::abort();
  }
  return text;
}

// The names a tool accepts are taken from its own schema properties, so a property added there is
// accepted in the arguments without a second list to maintain.
std::vector<std::string> propertyNames(const std::vector<property>& props) {
  std::vector<std::string> out;
  for (const property& p : props) out.push_back(p.name);
  return out;
}

// ---------------------------------------------------------------------------
// Tool kinds.

using runFunc = std::function<Result<std::string>(const Context& ctx, Executor& exec, std::string_view arguments)>;

// Written without the "blocked: " prefix, because reason() hands these texts out as they stand and
// ready() puts the prefix in front for a refused call.
constexpr std::string_view kNoBrowser =
    "no browser is attached to this session, so browser tools are unavailable; do not retry.";
constexpr std::string_view kNoGrant =
    "this task holds no browser grant. The browser is unavailable until the host grants access; do not retry.";

// What every browser tool shares: its texts, the executor, visibility and
// the readiness check.
class baseTool : public tool::Tool,
                 public tool::ContextualTool,
                 public tool::ContextualAvailabilityReason,
                 public tool::PlanModeClassifier {
 public:
  // The executor may be null: the tool then exists with its name and schema, reports itself as not
  // visible, and answers each Execute with a blocked error.
  baseTool(std::shared_ptr<Executor> exec, std::string name, std::string description, std::string schema)
      : exec_(std::move(exec)),
        name_(std::move(name)),
        description_(std::move(description)),
        schema_(std::move(schema)) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Schema() const override { return schema_; }
  bool ProviderVisible(const Context& ctx) const override { return visible(ctx); }
  std::string UnavailableReason(const Context& ctx) const override { return reason(ctx); }

 protected:
  bool visible(const Context& ctx) const {
    if (!exec_) return false;
    // The ability is looked up on each call. An executor that does not implement Availability
    // counts as usable in every context.
    if (const auto* a = dynamic_cast<const Availability*>(exec_.get())) return a->Available(ctx);
    return true;
  }
  std::string reason(const Context& ctx) const {
    if (!exec_) return std::string(kNoBrowser);
    // The executor's own reason wins if it gives one. An executor without this ability, or one
    // that answers with an empty string, gets the missing-grant text.
    if (const auto* r = dynamic_cast<const tool::ContextualAvailabilityReason*>(exec_.get())) {
      std::string given = r->UnavailableReason(ctx);
      if (!given.empty()) return given;
    }
    return std::string(kNoGrant);
  }
  // Run first by every Execute.
  Error ready(const Context& ctx) const {
    if (!exec_) return tool::Blocked("blocked: " + std::string(kNoBrowser));
    // Returns the context's error, which is null while the context is live, so a call that was
    // already cancelled stops here and does not reach the executor.
    if (visible(ctx)) return ctx.Err();
    return tool::Blocked("blocked: " + reason(ctx));
  }

  std::shared_ptr<Executor> exec_;
  std::string name_;
  std::string description_;
  std::string schema_;
};

// A tool that only observes, and so may run in plan mode. Its behaviour is the function it was
// built with; the class adds the readiness check and the two flags.
class readTool : public baseTool {
 public:
  readTool(std::shared_ptr<Executor> exec, std::string name, std::string description, std::string schema, runFunc run)
      : baseTool(std::move(exec), std::move(name), std::move(description), std::move(schema)), run_(std::move(run)) {}
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(ready(ctx));
    // Dereferenced without a test because ready() has already returned an error for a null
    // executor.
    return run_(ctx, *exec_, arguments);
  }

 private:
  runFunc run_;
};

// A tool that changes the browser or a page. Next to the flags that keep it out of plan mode, it
// tells the tool core which tab or address a call is going to affect.
class writeTool : public baseTool, public tool::EffectHintProvider {
 public:
  writeTool(std::shared_ptr<Executor> exec, std::string name, std::string description, std::string schema, runFunc run)
      : baseTool(std::move(exec), std::move(name), std::move(description), std::move(schema)), run_(std::move(run)) {}
  bool ReadOnly() const override { return false; }
  bool PlanModeSafe() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(ready(ctx));
    return run_(ctx, *exec_, arguments);
  }
  tool::EffectHint EffectHint(std::string_view arguments) const override {
    // The decoding error is ignored on purpose: with unreadable arguments the hint still says that
    // the network is used, and the call itself reports the error when it runs.
    hintArgs a;
    (void)json::UnmarshalInto(arguments, a);
    tool::EffectHint hint;
    hint.known = true;
    hint.uses_network = true;
    // An existing tab is the narrower target, so it wins when both are given: navigating tab-3 to
    // a new address names tab-3, while opening an address names that address.
    if (!a.tab_id.empty()) {
      hint.targets.push_back(a.tab_id);
    } else if (!a.url.empty()) {
      hint.targets.push_back(a.url);
    }
    return hint;
  }

 private:
  runFunc run_;
};

// browser_preview: a write tool that is offered only when the executor can
// preview local files.
class previewFileTool : public writeTool {
 public:
  using writeTool::writeTool;
  bool ProviderVisible(const Context& ctx) const override {
    // The cast of a null executor gives null as well, so this one test covers both a missing
    // browser and one that cannot preview.
    if (!dynamic_cast<const FilePreviewer*>(exec_.get())) return false;
    return visible(ctx);
  }
  std::string UnavailableReason(const Context& ctx) const override {
    // The missing ability is reported before the general reason, since being granted access would
    // not make previews work.
    if (!dynamic_cast<const FilePreviewer*>(exec_.get()))
      return "the attached browser does not support local file previews";
    return reason(ctx);
  }
};

// ---------------------------------------------------------------------------
// Screenshots.

constexpr int64_t kInlineImageLimit = 8 * 1024 * 1024;
// Bounds on the bytes read from an image file: a first part large enough to find the header in,
// and then the most that is given to the decoder.
constexpr int64_t kHeaderReadLimit = 1024 * 1024;
constexpr int64_t kDecodeReadLimit = 64 * 1024 * 1024;
// The largest width times height accepted. 4096 by 4096 is exactly the limit and passes; 4097 by
// 4096 is refused.
constexpr int64_t kPixelBudget = 16'777'216;

// Up to limit bytes of fd from its start.
Result<std::string> readPrefix(int fd, int64_t limit, const std::string& path) {
  // The length of the result doubles as the read offset. pread leaves the descriptor's own
  // position alone, so several calls on one descriptor each start at byte 0.
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    // The last read is cut to what is left of the limit: with a limit of 8388609 bytes, 128 full
    // chunks of 65536 are followed by a read of a single byte.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      // An interrupted read has transferred nothing, so the same offset is tried again.
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    // The end of the file. A file shorter than the limit gives a shorter string and not an error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Checks in order of cost: the declared type, then the header, the dimensions, and a full decode
// last. An image over the pixel budget is thus refused from its header, before memory is spent on
// its pixels.
Error validateScreenshot(int fd, const Screenshot& shot) {
  if (!shot.mime.empty() && shot.mime != "image/png") {
    return Error::New("invalid_image: screenshot MIME is not image/png");
  }
  Result<std::string> head = readPrefix(fd, kHeaderReadLimit, shot.path);
  if (!head.ok()) return Errorf("invalid_image: invalid PNG header: %w", head.error());
  Result<imagecodec::Header> header = imagecodec::ReadHeader(*head);
  // Another image format can have a perfectly readable header, so it is turned into an error here
  // and shares the message below.
  if (header.ok() && header->format != "png") header = Error::New("not a PNG image");
  if (!header.ok()) return Errorf("invalid_image: invalid PNG header: %w", header.error());
  const int64_t w = header->width;
  const int64_t h = header->height;
  if (w <= 0 || h <= 0 || w * h > kPixelBudget) return Error::New("invalid_image: screenshot exceeds the pixel budget");
  // The executor's figures are printed to the model beside the image, so they have to agree with
  // the file.
  if (w != shot.width || h != shot.height) {
    return Errorf("invalid_image: screenshot dimensions %dx%d disagree with host %dx%d", w, h, shot.width, shot.height);
  }
  Result<std::string> whole = readPrefix(fd, kDecodeReadLimit, shot.path);
  if (!whole.ok()) return Errorf("invalid_image: screenshot PNG cannot be decoded: %w", whole.error());
  // The decoded pixels are dropped; decoding only proves that the image is complete and well
  // formed. What the caller sends on are the original bytes.
  Result<imagecodec::Image> image = imagecodec::Decode(*whole, kPixelBudget);
  if (!image.ok()) return Errorf("invalid_image: screenshot PNG cannot be decoded: %w", image.error());
  return Error();
}

std::string observationText(const std::optional<Observation>& observation) {
  // A present observation starts with a line break of its own, so callers can append the result
  // directly and an absent one leaves no blank line. One that cannot be written as JSON is left
  // out without failing the tool.
  if (!observation) return "";
  Result<std::string> text = json::Marshal(*observation);
  return text.ok() ? "\nobservation: " + *text : std::string();
}

// The figure 8 in the text stands for kInlineImageLimit and has to be changed together with it.
std::string oversizeText(const std::string& path, int64_t size) {
  return Sprintf(
      "screenshot %s is %d bytes, over the %d MiB limit for an inline image, so it was not returned. Capture one "
      "element with ref, or the viewport without fullPage, to get a smaller image.",
      path, size, 8);
}

// Turns an image file into text plus a data URL. An image that is too large is not an error: it
// comes back as text advising a smaller capture, with no image attached.
Result<tool::ImageResult> encodeScreenshot(const std::string& tab_id, const Screenshot& shot) {
  struct stat st;
  // Looked at before it is opened, because opening something like a named pipe for reading could
  // block until a writer appears.
  if (::stat(shot.path.c_str(), &st) != 0) {
    return Errorf("read screenshot %s: %w", shot.path, ErrnoError("stat", shot.path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("screenshot %s is not a regular file", shot.path);
  const int fd = ::open(shot.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Errorf("read screenshot %s: %w", shot.path, ErrnoError("open", shot.path, errno));
  // Closes the descriptor on every return below. It is created after the test for a failed open,
  // so it holds a valid descriptor.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  // The file that was opened must be the regular file that was looked at.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Errorf("screenshot %s is not a regular file", shot.path);
  TW_TRY(validateScreenshot(fd, shot));
  // The size comes from the fstat of the open file. Exactly 8 MiB still passes. Validation comes
  // first, so a large but broken file is reported as invalid, not as too large.
  if (st.st_size > kInlineImageLimit) return tool::ImageResult{oversizeText(shot.path, st.st_size), {}};
  // Asks for one byte over the limit to notice a file that grew since its size was taken: getting
  // 8388609 bytes back means it is now too large, and it is not sent cut off.
  Result<std::string> bytes = readPrefix(fd, kInlineImageLimit + 1, shot.path);
  if (!bytes.ok()) return Errorf("read screenshot %s: %w", shot.path, bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kInlineImageLimit) {
    return tool::ImageResult{oversizeText(shot.path, static_cast<int64_t>(bytes->size())), {}};
  }
  const std::string mime = shot.mime.empty() ? std::string("image/png") : shot.mime;
  std::string text =
      Sprintf("[image: %s, %dx%d] screenshot of tab %s saved at %s", mime, shot.width, shot.height, tab_id, shot.path);
  text += observationText(shot.observation);
  if (!shot.observation_token.empty()) {
    // Printed only with a token, since coordinate actions have to present one. The CSS size is
    // given separately from the image size because the two can differ: on a display with scale 2,
    // an 800 pixel wide viewport gives a 1600 pixel wide image.
    text += Sprintf("\nobservationToken: %s\nCSS viewport: %dx%d; coordinate actions use CSS pixels, not image pixels.",
                    shot.observation_token, shot.css_width, shot.css_height);
  }
  std::string url = "data:" + mime + ";base64,";
  // Base64 writes 4 characters for 3 bytes, so an image at the limit grows to about 11 million
  // characters.
  AppendBase64(url, *bytes);
  return tool::ImageResult{std::move(text), {std::move(url)}};
}

// Has two entry points over the same work: ExecuteWithImages for callers that can carry images,
// and Execute, which calls it and keeps the text.
class screenshotTool : public baseTool, public tool::ImageTool {
 public:
  using baseTool::baseTool;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(ready(ctx));
    screenshotArgs a;
    TW_TRY(decode(arguments, a));
    TW_TRY(requireTab(a.tab_id));
    // The request is filled by position, in the order tab, ref, full page.
    Result<Screenshot> shot = exec_->Screenshot(ctx, ScreenshotRequest{a.tab_id, a.ref, a.full_page});
    if (!shot.ok()) return translate(shot.error(), "browser_screenshot");
    return encodeScreenshot(a.tab_id, *shot);
  }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(tool::ImageResult r, ExecuteWithImages(ctx, arguments));
    // Added only when an image was really dropped. An oversized screenshot has none, and its text
    // already explains why.
    if (!r.images.empty()) r.text += "\nVisual content requires a structured image channel and an image-capable model.";
    return r.text;
  }
};

// ---------------------------------------------------------------------------
// The read tools.

tool::ToolPtr tabsTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<readTool>(
      std::move(exec), "browser_tabs",
      "List this task's browser tabs with ID, URL, title, and loading state. Start here to find a tabId, or call "
      "browser_open when the task has no tab yet.",
      objectSchema({}, {}), [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        // Decoded only to refuse unexpected arguments; nothing is read from it.
        noArgs none;
        TW_TRY(decode(arguments, none));
        Result<std::vector<Tab>> tabs = exec.Tabs(ctx);
        if (!tabs.ok()) return translate(tabs.error(), "browser_tabs");
        // Having no tabs is a normal answer, not an error, and it names the call to make next.
        if (tabs->empty()) return std::string("no tabs are open for this task; call browser_open to create one");
        std::string out = Sprintf("%d tab(s)", tabs->size());
        for (const Tab& t : *tabs) out += "\n" + formatTab(t);
        return out;
      });
}

tool::ToolPtr snapshotTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<readTool>(
      std::move(exec), "browser_snapshot",
      "Capture an accessibility-style tree where each interactive element carries a ref such as ref=e12, plus the "
      "documentToken that binds those refs to the current document. Take a snapshot before browser_click, "
      "browser_type, browser_press, browser_scroll, browser_select or browser_upload, and again after anything "
      "changes the page: refs and the token expire on navigation, page replacement, or user take-over. Pass "
      "selector to scope the tree to one subtree.",
      objectSchema({"tabId"},
                   {tabIDProp(), str("selector", "Optional CSS selector; only the matching subtree is captured.")}),
      [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        snapshotArgs a;
        TW_TRY(decode(arguments, a));
        TW_TRY(requireTab(a.tab_id));
        Result<Snapshot> snap = exec.Snapshot(ctx, SnapshotRequest{a.tab_id, a.selector});
        if (!snap.ok()) return translate(snap.error(), "browser_snapshot");
        // The token comes first and the tree last, after a blank line, because the tree can run
        // over many lines. The observation, when present, brings its own line break and follows
        // the count of refs.
        return Sprintf("documentToken: %s\nurl: %s\ntitle: %s\nrefs: %d%s\n\n%s", snap->document_token, snap->url,
                       snap->title, snap->refs, observationText(snap->observation), snap->tree);
      });
}

tool::ToolPtr screenshotToolOf(std::shared_ptr<Executor> exec) {
  return std::make_shared<screenshotTool>(
      std::move(exec), "browser_screenshot",
      "Capture a PNG of the viewport, of one element by ref, or of the full page, and return it as an image. "
      "browser_snapshot gives structure and refs; this shows layout, images or rendering. Images over 8 MiB are not "
      "returned; capture an element or the viewport instead.",
      objectSchema({"tabId"},
                   {tabIDProp(), refProp("Optional element ref from browser_snapshot; captures only that element."),
                    boolean("fullPage", "Capture the whole scrollable page instead of the viewport.")}));
}

tool::ToolPtr downloadTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<readTool>(
      std::move(exec), "browser_download",
      "List the downloads of a tab, or wait up to waitSeconds for a running one to finish. Each entry reports its "
      "ID, URL, saved path, state and size; the path is a task-owned file the file tools can read.",
      objectSchema({"tabId"},
                   {tabIDProp(), bounded(integer("waitSeconds",
                                                 "Seconds to wait for an in-progress download to complete; 0 lists "
                                                 "immediately."),
                                         0, 300)}),
      [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        downloadArgs a;
        TW_TRY(decode(arguments, a));
        TW_TRY(requireTab(a.tab_id));
        // The schema's limits only inform the model, so the range is tested again before the
        // number becomes a duration. Both places have to change together: 300 passes, 301 and -1
        // do not.
        if (a.wait_seconds < 0 || a.wait_seconds > 300) return Error::New("waitSeconds must be between 0 and 300");
        Result<std::vector<Download>> downloads =
            exec.Downloads(ctx, DownloadsRequest{a.tab_id, std::chrono::seconds(a.wait_seconds)});
        if (!downloads.ok()) return translate(downloads.error(), "browser_download");
        if (downloads->empty()) return "no downloads for tab " + a.tab_id;
        std::string out = Sprintf("%d download(s) for tab %s", downloads->size(), a.tab_id);
        for (const Download& d : *downloads) {
          out += Sprintf("\ndownload %s: %s %s -> %s (%d bytes)", d.id, d.state, d.url, d.path, d.bytes);
        }
        return out;
      });
}

// ---------------------------------------------------------------------------
// The write tools.

std::string openedText(const Tab& tab) {
  return "opened " + formatTab(tab) + "\nTake a browser_snapshot before acting on it.";
}

tool::ToolPtr openTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<writeTool>(
      std::move(exec), "browser_open",
      "Open a new tab at a URL for this task and return its tabId. Tabs share the task's login partition unless "
      "temporary is set. Follow with browser_snapshot before acting on the page.",
      objectSchema({"operationId", "url"},
                   {operationIDProp(), str("url", "Absolute URL to open."),
                    boolean("temporary",
                            "Open in an in-memory partition that shares no cookies or logins and is discarded when "
                            "the tab closes.")}),
      [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        openArgs a;
        TW_TRY(decode(arguments, a));
        // The arguments are checked before the executor sees them, so a call refused here has not
        // used up its operation id there.
        TW_TRY(requireOperationID(a.operation_id));
        // Tested apart from the scheme, so that a missing address gets its own message and not the
        // one about http.
        if (TrimSpace(a.url).empty()) return Error::New("url is required");
        TW_TRY(requireWebURL(a.url));
        Result<Tab> tab = exec.Open(ctx, OpenRequest{a.operation_id, a.url, a.temporary});
        if (!tab.ok()) return translate(tab.error(), "browser_open " + a.url);
        return openedText(*tab);
      });
}

tool::ToolPtr previewTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<previewFileTool>(
      std::move(exec), "browser_preview",
      "Open or refresh a local file in this task's built-in browser and return its tabId. Use source workspace for "
      "ordinary project files, presented only when a present toolCallId is available, and reference only for a path "
      "verified from the answer. Follow with browser_snapshot before acting on the page.",
      objectSchema({"operationId", "path"},
                   {operationIDProp(),
                    enumProp("source", "Authorization source for the file.", {"workspace", "presented", "reference"}),
                    str("path", "Workspace-relative, presented, or verified reference path."),
                    str("toolCallId", "Required only when source is presented.")}),
      [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        previewArgs a;
        TW_TRY(decode(arguments, a));
        TW_TRY(requireOperationID(a.operation_id));
        // The default goes in before the test below, so an omitted source is accepted while a
        // misspelt one is refused.
        if (a.source.empty()) a.source = "workspace";
        if (a.source != "workspace" && a.source != "presented" && a.source != "reference") {
          return Error::New("source must be workspace, presented, or reference");
        }
        if (TrimSpace(a.path).empty()) return Error::New("path is required");
        // Only this source depends on an earlier tool call. For the other two an id may be absent,
        // and if one is given it is passed along unchecked.
        if (a.source == "presented" && TrimSpace(a.tool_call_id).empty()) {
          return Error::New("toolCallId is required when source is presented");
        }
        // Hiding the tool does not stop a call that arrives anyway, so the ability is tested again
        // here, on the executor that will do the work.
        auto* previewer = dynamic_cast<FilePreviewer*>(&exec);
        if (!previewer) return tool::Blocked("the current browser cannot preview local files");
        Result<Tab> tab =
            previewer->PreviewFile(ctx, FilePreviewRequest{a.operation_id, a.source, a.path, a.tool_call_id});
        if (!tab.ok()) return translate(tab.error(), "browser_preview " + a.path);
        return openedText(*tab);
      });
}

tool::ToolPtr navigateTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<writeTool>(
      std::move(exec), "browser_navigate",
      "Navigate a tab: go to a URL, or move back, forward, or reload. Navigation invalidates every earlier ref and "
      "documentToken for the tab, so take a new browser_snapshot afterwards.",
      objectSchema({"action", "operationId", "tabId"},
                   {operationIDProp(), tabIDProp(),
                    enumProp("action", "url goes to url; back, forward, and reload move through the tab's history.",
                             {"url", "back", "forward", "reload"}),
                    str("url", "Absolute URL; required when action is url and not accepted otherwise.")}),
      [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        navigateArgs a;
        TW_TRY(decode(arguments, a));
        TW_TRY(requireOperationID(a.operation_id));
        TW_TRY(requireTab(a.tab_id));
        if (a.action == "url") {
          if (TrimSpace(a.url).empty()) return Error::New("url is required when action is url");
          TW_TRY(requireWebURL(a.url));
        } else if (a.action == "back" || a.action == "forward" || a.action == "reload") {
          // An address given with back, forward or reload is refused and not ignored, so a model
          // that mixed up the two forms learns of it before the tab moves.
          if (!a.url.empty()) return Error::New("url is only accepted when action is url");
        } else {
          return Error::New("action must be one of url, back, forward, reload");
        }
        // Filled by position, with the address before the action. Both are strings, so swapping
        // them would still compile.
        Result<Tab> tab = exec.Navigate(ctx, NavigateRequest{a.operation_id, a.tab_id, a.url, a.action});
        if (!tab.ok()) return translate(tab.error(), "browser_navigate " + a.action + " on tab " + a.tab_id);
        return Sprintf(
            "navigated (%s): %s\nEarlier refs and documentTokens for this tab are now invalid; take a new "
            "browser_snapshot.",
            a.action, formatTab(*tab));
      });
}

tool::ToolPtr closeTool(std::shared_ptr<Executor> exec) {
  return std::make_shared<writeTool>(
      std::move(exec), "browser_close", "Close a tab. A temporary tab's partition is discarded with its last tab.",
      objectSchema({"operationId", "tabId"}, {operationIDProp(), tabIDProp()}),
      [](const Context& ctx, Executor& exec, std::string_view arguments) -> Result<std::string> {
        closeArgs a;
        TW_TRY(decode(arguments, a));
        TW_TRY(requireOperationID(a.operation_id));
        TW_TRY(requireTab(a.tab_id));
        // An Error tests true when it holds one, so the body runs only if closing failed.
        if (Error err = exec.Close(ctx, CloseRequest{a.operation_id, a.tab_id})) {
          return translate(err, "browser_close tab " + a.tab_id);
        }
        return "closed tab " + a.tab_id;
      });
}

// One element action.
struct actSpec {
  std::string name;
  std::string action;
  std::string description;
  std::vector<std::string> required;
  std::vector<property> props;
  std::function<Error(const actArgs&)> validate;
  std::function<std::string(const actArgs&)> describe;
};

tool::ToolPtr actTool(std::shared_ptr<Executor> exec, actSpec spec) {
  // The shared properties come from here so that every action demands an operation id, a tab and a
  // document token. For a click the list becomes those three plus ref.
  std::vector<property> props = {operationIDProp(), tabIDProp(), documentTokenProp()};
  props.insert(props.end(), spec.props.begin(), spec.props.end());
  std::vector<std::string> required = {"operationId", "tabId", "documentToken"};
  required.insert(required.end(), spec.required.begin(), spec.required.end());
  // The names that decoding accepts are taken from the same list as the schema, so the two agree
  // for each action.
  std::vector<std::string> allowed = propertyNames(props);
  std::string schema = objectSchema(required, props);
  std::string action = spec.action;
  auto validate = spec.validate;
  auto describe = spec.describe;
  return std::make_shared<writeTool>(
      std::move(exec), spec.name, spec.description, std::move(schema),
      [allowed = std::move(allowed), action = std::move(action), validate = std::move(validate),
       describe = std::move(describe)](const Context& ctx, Executor& exec,
                                       std::string_view arguments) -> Result<std::string> {
        TW_ASSIGN_OR_RETURN(actArgs a, internal::decodeAct(arguments, allowed));
        TW_TRY(validate(a));
        // Built before the action runs, so failures and successes describe it in the same words,
        // for example "click e12 on tab tab-3".
        const std::string what = describe(a) + " on tab " + a.tab_id;
        ActRequest request;
        request.operation_id = a.operation_id;
        request.tab_id = a.tab_id;
        request.document_token = a.document_token;
        request.action = action;
        request.ref = a.ref;
        request.text = a.text;
        request.keys = a.keys;
        request.options = a.options;
        request.files = a.files;
        request.submit = a.submit;
        request.delta_x = a.delta_x;
        request.delta_y = a.delta_y;
        Result<ActResult> result = exec.Act(ctx, request);
        // An error means the executor gave no result and goes through translate. A result can
        // still say that the action did not run or is in doubt, and actOutcome words that.
        if (!result.ok()) return translate(result.error(), what);
        return internal::actOutcome(*result, what);
      });
}

tool::ToolPtr clickTool(std::shared_ptr<Executor> exec) {
  return actTool(std::move(exec),
                 {"browser_click",
                  "click",
                  "Click an element by its snapshot ref with trusted mouse events at its centre. Requires the "
                  "documentToken of the snapshot the ref came from and a fresh operationId; if the page changed "
                  "since, the call is blocked as stale and you must snapshot again.",
                  {"ref"},
                  {refProp("Element ref from browser_snapshot, for example e12.")},
                  [](const actArgs& a) { return requireRef(a.ref); },
                  [](const actArgs& a) { return "click " + a.ref; }});
}

tool::ToolPtr typeTool(std::shared_ptr<Executor> exec) {
  return actTool(std::move(exec),
                 {"browser_type",
                  "type",
                  "Type text into an element by its snapshot ref using trusted key events, so controlled inputs and "
                  "custom widgets behave as they would for a user. Requires the documentToken of its snapshot and a "
                  "fresh operationId. Set submit to press Enter afterwards. Never type credentials: login pages are "
                  "handed over to the user.",
                  {"ref", "text"},
                  {refProp("Element ref from browser_snapshot that accepts text."), str("text", "Text to type."),
                   boolean("submit", "Press Enter after typing.")},
                  [](const actArgs& a) {
                    TW_TRY(requireRef(a.ref));
                    // Submitting with no text is allowed and amounts to pressing Enter in the
                    // element. Blanks count as text here, so a single space can be typed.
                    if (a.text.empty() && !a.submit) return Error::New("text is required unless submit is set");
                    return Error();
                  },
                  [](const actArgs& a) { return Sprintf("type %d character(s) into %s", RuneCount(a.text), a.ref); }});
}

tool::ToolPtr pressTool(std::shared_ptr<Executor> exec) {
  return actTool(std::move(exec),
                 {"browser_press",
                  "press",
                  "Press a key or chord (for example Enter, Escape, Tab, Control+a) as trusted key events. Give ref to "
                  "focus an element first; omit it to press on the active element.",
                  {"keys"},
                  {str("keys", "Key name or '+'-joined chord, such as Enter or Control+a."),
                   refProp("Optional element ref from browser_snapshot to focus first.")},
                  [](const actArgs& a) {
                    // ref is not tested, because leaving it out means the key goes to the active
                    // element.
                    if (TrimSpace(a.keys).empty()) return Error::New("keys is required");
                    return Error();
                  },
                  [](const actArgs& a) { return "press " + a.keys; }});
}

tool::ToolPtr scrollTool(std::shared_ptr<Executor> exec) {
  return actTool(std::move(exec),
                 {"browser_scroll",
                  "scroll",
                  "Scroll the viewport, or the element named by ref, by deltaX and deltaY pixels; positive values "
                  "scroll right and down. Take a new browser_snapshot afterwards to see newly revealed elements.",
                  {},
                  {refProp("Optional scrollable element ref from browser_snapshot; omit to scroll the viewport."),
                   integer("deltaX", "Horizontal pixels; positive scrolls right."),
                   integer("deltaY", "Vertical pixels; positive scrolls down.")},
                  [](const actArgs& a) {
                    // An absent amount decodes to 0, so one direction is enough: deltaY 400 alone
                    // is described as "scroll by (0, 400)". Two zeros would move nothing and are
                    // refused.
                    if (a.delta_x == 0 && a.delta_y == 0) return Error::New("deltaX or deltaY must be non-zero");
                    return Error();
                  },
                  [](const actArgs& a) { return Sprintf("scroll by (%d, %d)", a.delta_x, a.delta_y); }});
}

tool::ToolPtr selectTool(std::shared_ptr<Executor> exec) {
  return actTool(
      std::move(exec),
      {"browser_select",
       "select",
       "Choose options in a select element by its snapshot ref. Give option values or visible labels; "
       "more than one only for a multi-select.",
       {"ref", "options"},
       {refProp("Select element ref from browser_snapshot."), strList("options", "Option values or labels to select.")},
       [](const actArgs& a) {
         TW_TRY(requireRef(a.ref));
         // The ref is checked first, so with both missing the model is told about the ref.
         return requireStrings("options", a.options);
       },
       [](const actArgs& a) { return Sprintf("select %s in %s", Join(a.options, ", "), a.ref); }});
}

tool::ToolPtr uploadTool(std::shared_ptr<Executor> exec) {
  return actTool(
      std::move(exec),
      {"browser_upload",
       "upload",
       "Attach files to a file input by its snapshot ref. Only files this task owns can be attached; a "
       "remote task stages them through the task's temporary directory first.",
       {"ref", "files"},
       {refProp("File input ref from browser_snapshot."), strList("files", "Paths of task-owned files to attach.")},
       [](const actArgs& a) {
         TW_TRY(requireRef(a.ref));
         return requireStrings("files", a.files);
       },
       [](const actArgs& a) { return Sprintf("upload %d file(s) to %s", a.files.size(), a.ref); }});
}

// ---------------------------------------------------------------------------
// The capability tools.

// The text of a field that holds a JSON string; "" for anything else.
std::string stringField(const std::map<std::string, json::RawMessage>& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return "";
  Result<json::Value> v = json::Value::Parse(it->second.str());
  if (!v.ok() || !v->IsString()) return "";
  return std::string(v->AsString());
}

// One class serves all the capabilities. It checks the field names, the tab and the operation id,
// then forwards the arguments as received, so the executor parses the remaining values itself.
class capabilityTool : public baseTool {
 public:
  capabilityTool(std::shared_ptr<Executor> exec, std::string capability, std::string description, bool write,
                 std::vector<std::string> required, const std::vector<property>& props)
      : baseTool(std::move(exec), "browser_" + capability, std::move(description),
                 objectSchema(std::move(required), props)),
        capability_(std::move(capability)),
        write_(write),
        fields_(propertyNames(props)) {}

  bool ReadOnly() const override { return !write_; }
  bool PlanModeSafe() const override { return !write_; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(ready(ctx));
    auto* cap = dynamic_cast<CapabilityExecutor*>(exec_.get());
    // Reported when the tool is called: visibility follows the general rule and does not depend on
    // this ability.
    if (!cap) return Errorf("capability_unsupported: attached browser does not support %s", name_);
    TW_ASSIGN_OR_RETURN(auto fields, internal::capabilityFields(arguments, fields_));
    TW_TRY(requireTab(stringField(fields, "tabId")));
    const std::string operation_id = stringField(fields, "operationId");
    const std::string action = stringField(fields, "action");
    // Reading a viewport or asking for a recording's status changes nothing, so these two actions
    // need no operation id although their tools count as write tools. Setting a viewport or
    // starting a recording without a valid one stops here.
    if (write_ && action != "get" && action != "status" && !validOperationID(operation_id)) {
      return Error::New("a valid fresh operationId is required");
    }
    Result<std::string> answer = cap->BrowserCapability(ctx, capability_, arguments);
    if (!answer.ok()) return translate(answer.error(), name_);
    return internal::capabilityAnswer(*answer);
  }

 private:
  std::string capability_;
  bool write_;
  std::vector<std::string> fields_;
};

// The search criteria shared by query and wait, so both describe an element in the same terms.
std::vector<property> queryProps(bool with_token) {
  std::vector<property> props = {tabIDProp()};
  if (with_token) props.push_back(documentTokenProp());
  // Each entry is copied out of the braced list, whose elements are constant, and that copy is
  // what the loop body moves.
  for (property p : {str("role", "Exact ARIA role."), str("name", "Exact accessible name, paired with role."),
                     str("text", "Exact text."), str("testId", "Exact data-testid."),
                     str("containerRef", "Optional existing container ref."),
                     str("frameRef", "Optional existing element ref identifying the frame to search."),
                     enumProp("state", "Optional element state.",
                              {"visible", "hidden", "enabled", "disabled", "checked", "editable"})}) {
    props.push_back(std::move(p));
  }
  return props;
}

}  // namespace

namespace internal {

// A loading temporary tab with a title reads: tab tab-3: about:blank "Home" [loading, temporary].
// An empty title and unset flags leave no trace, not even empty brackets.
std::string formatTab(const Tab& tab) {
  std::string out = Sprintf("tab %s: %s", tab.id, tab.url);
  if (!tab.title.empty()) out += " " + Quote(tab.title);
  std::vector<std::string> flags;
  if (tab.loading) flags.emplace_back("loading");
  if (tab.temporary) flags.emplace_back("temporary");
  if (!flags.empty()) out += " [" + Join(flags, ", ") + "]";
  return out;
}

// Decodes the arguments twice. The first pass compares the names with what this action accepts,
// since the shared record alone would let a click carry "files"; the second pass reads the values.
Result<actArgs> decodeAct(std::string_view arguments, const std::vector<std::string>& allowed) {
  std::map<std::string, json::RawMessage> raw;
  TW_TRY(decode(arguments, raw));
  for (const auto& [name, value] : raw) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Errorf("invalid args: unknown field %q", name);
    }
  }
  actArgs a;
  TW_TRY(decode(arguments, a));
  // These three checks hold for all the element actions and run before an action's own validate,
  // which can rely on them.
  TW_TRY(requireOperationID(a.operation_id));
  TW_TRY(requireTab(a.tab_id));
  TW_TRY(requireDocumentToken(a.document_token));
  return a;
}

Result<std::string> capabilityAnswer(std::string_view answer) {
  // The answer goes to the model as it is, so text that is not JSON is refused here. Only the
  // white space around it is removed.
  if (!json::Valid(answer)) return Error::New("invalid browser capability response");
  return std::string(TrimSpace(answer));
}

Result<std::map<std::string, json::RawMessage>> capabilityFields(std::string_view arguments,
                                                                 const std::vector<std::string>& fields) {
  TW_ASSIGN_OR_RETURN(json::Value value, json::ParseSingle(arguments));
  std::map<std::string, json::RawMessage> out;
  // A JSON null counts as no fields; the caller's check for a tab then reports what is missing.
  if (value.IsNull()) return out;
  TW_TRY(json::UnmarshalValue(value, out));
  for (const auto& [name, raw] : out) {
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) return Errorf("unknown field %q", name);
  }
  return out;
}

}  // namespace internal

// The tools hold the executor jointly, so it lives as long as any of them. A null executor is
// accepted and gives tools that are hidden and answer with a blocked error.
std::vector<tool::ToolPtr> Tools(std::shared_ptr<Executor> exec) {
  return {tabsTool(exec),         openTool(exec),   previewTool(exec),  navigateTool(exec), snapshotTool(exec),
          screenshotToolOf(exec), clickTool(exec),  typeTool(exec),     pressTool(exec),    scrollTool(exec),
          selectTool(exec),       uploadTool(exec), downloadTool(exec), closeTool(exec)};
}

std::vector<tool::ToolPtr> CapabilityTools(std::shared_ptr<Executor> exec) {
  // Waiting takes the search criteria of a query plus an address and a time limit. Only the tab is
  // required of it, because it can also wait for an address or for the page to load.
  std::vector<property> wait = queryProps(true);
  wait.push_back(str("url", "Exact target URL."));
  wait.push_back(bounded(integer("timeoutMs", "Maximum wait, default 3000 ms."), 1, 8000));
  // The flag after each description marks a write tool, which here means viewport, pointer and
  // record. Pointer lists operationId as required since all its actions need one; viewport and
  // record leave it out because "get" and "status" do without, and Execute demands it for the
  // others.
  return {
      std::make_shared<capabilityTool>(exec, "query",
                                       "Find elements by semantic criteria within the current snapshot. Returns "
                                       "count and refs; multiple results are ambiguous and must be refined before "
                                       "acting.",
                                       false, std::vector<std::string>{"documentToken", "tabId"}, queryProps(true)),
      std::make_shared<capabilityTool>(exec, "wait",
                                       "Wait with a bounded deadline for DOMContentLoaded, an exact URL, or a "
                                       "semantic element state. Continuous network activity does not prevent "
                                       "completion.",
                                       false, std::vector<std::string>{"tabId"}, wait),
      std::make_shared<capabilityTool>(
          exec, "viewport",
          "Read, set or reset the CSS viewport. Mutations invalidate previous coordinate observations and are "
          "recorded operations.",
          true, std::vector<std::string>{"action", "tabId"},
          std::vector<property>{tabIDProp(), enumProp("action", "Viewport operation.", {"get", "set", "reset"}),
                                operationIDProp(), bounded(integer("width", "CSS width."), 320, 3840),
                                bounded(integer("height", "CSS height."), 320, 2160)}),
      std::make_shared<capabilityTool>(
          exec, "pointer",
          "Hover, drag, or click coordinates grounded in a current screenshot observation. Never reuse stale "
          "observations or retry unknown outcomes.",
          true, std::vector<std::string>{"action", "documentToken", "operationId", "tabId"},
          std::vector<property>{tabIDProp(), operationIDProp(), documentTokenProp(),
                                enumProp("action", "Pointer operation.", {"hover", "drag", "click"}),
                                str("ref", "Source element reference."),
                                str("targetRef", "Drag destination reference."),
                                str("observationToken", "Screenshot observation token required for coordinates."),
                                integer("x", "CSS x coordinate."), integer("y", "CSS y coordinate.")}),
      std::make_shared<capabilityTool>(
          exec, "diagnostics",
          "Read bounded, redacted page errors and failed requests. Unavailable collection is distinct from zero "
          "errors.",
          false, std::vector<std::string>{"tabId"},
          std::vector<property>{
              tabIDProp(), integer("after", "Return entries after this sequence cursor."),
              enumProp("kind", "Optional event type.", {"console", "exception", "network", "navigation"})}),
      std::make_shared<capabilityTool>(
          exec, "record",
          "Record the existing task tab without audio. Query status, stop and finalize, or cancel. Only completed "
          "validated WebM is an artifact.",
          true, std::vector<std::string>{"action", "tabId"},
          std::vector<property>{tabIDProp(),
                                enumProp("action", "Recording operation.", {"start", "status", "stop", "cancel"}),
                                operationIDProp(), str("recordingId", "ID from start."),
                                bounded(integer("durationSeconds", "Default 20, maximum 90."), 1, 90)}),
  };
}

}  // namespace tw::browser
