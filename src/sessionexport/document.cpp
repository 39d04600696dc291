/*
 * Turns one session snapshot into a directory of export files: a Markdown text, a JSON document, a
 * file of display blocks and copies of the attachments. The build reads the messages twice: the
 * first pass spools tool results to disk and notes which call ids exist, the second turns each
 * message into items and joins every call with its result. Each item goes through a single write
 * step that feeds the item spool, the Markdown and the blocks together, so all three keep the same
 * order. The JSON document is assembled last, because its head carries totals counted during the
 * second pass.
 */
#include "sessionexport/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/user_message_text.h"
#include "attachment/image.h"
#include "attachment/types.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/private_dirs.h"
#include "provider/message.h"
#include "provider/server_search.h"
#include "provider/tool_run_state.h"
#include "session/query.h"
#include "session/recent_snapshot.h"
#include "transcript/history.h"
#include "transcript/message.h"

namespace tw::sessionexport {

TW_JSON_DEFINE(Block);
TW_JSON_DEFINE(Document);

namespace {

// Counted in bytes; SplitBlock cuts longer code blocks into pieces of at most this size.
constexpr size_t kMaxCodeBlock = 32768;
constexpr int64_t kAttachmentChunk = 1 << 20;
constexpr size_t kMarkdownBuffer = 4096;
constexpr size_t kLineBuffer = 64 * 1024;
constexpr std::string_view kNoOutput = "Output: 无输出 / No output";
constexpr std::string_view kAttributionScope =
    "persisted display notices; older unrecorded observations are unavailable";

// ---------------------------------------------------------------------------
// Files.

// A file written through a buffer of `capacity` bytes.
class fileOut {
 public:
  // With a capacity of 0 nothing is ever held back: each non-empty Write goes straight to the
  // descriptor.
  explicit fileOut(size_t capacity) : capacity_(capacity) {}
  fileOut(const fileOut&) = delete;
  fileOut& operator=(const fileOut&) = delete;
  ~fileOut() {
    // Bytes still in the buffer are dropped here, so a writer that wants them on disk must call
    // Flush or SyncClose first.
    if (fd_ >= 0) ::close(fd_);
  }

  Error Open(const std::string& path, int flags) {
    path_ = path;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and mode
    // 0600 keeps a new file to its owner.
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return ErrnoError("open", path, errno);
    return {};
  }
  Error Write(std::string_view data) {
    // With a capacity of 4096 and 4000 bytes waiting, a write of 200 flushes the 4000 and buffers
    // the 200, while a write of 5000 flushes and then bypasses the buffer. Flushing first keeps
    // the bytes in order.
    if (buf_.size() + data.size() > capacity_) {
      TW_TRY(Flush());
      if (data.size() >= capacity_) return writeAll(data);
    }
    buf_.append(data);
    return {};
  }
  Error Flush() {
    if (buf_.empty()) return {};
    Error err = writeAll(buf_);
    // Cleared even after a failed write, since part of the buffer may already be in the file and a
    // second flush would repeat it.
    buf_.clear();
    return err;
  }
  // Flushes, syncs and closes; a failed sync and a failed close are joined.
  Error SyncClose() {
    TW_TRY(Flush());
    Error sync;
    // A failed sync does not return early, so the descriptor is closed in either case; fd_ becomes
    // -1 so that the destructor does not close the number again.
    if (::fsync(fd_) != 0) sync = ErrnoError("sync", path_, errno);
    Error close;
    if (::close(fd_) != 0) close = ErrnoError("close", path_, errno);
    fd_ = -1;
    return Join({sync, close});
  }
  // Flushes and closes without a sync.
  Error Close() {
    TW_TRY(Flush());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError("close", path_, errno);
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  Error writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", path_, errno);
      }
      // write may take fewer bytes than offered, so the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  size_t capacity_;
  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, O_NOFOLLOW);
  if (!text.ok()) {
    if (ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

// ---------------------------------------------------------------------------
// JSON helpers.

// A decoded value written again: object keys in byte order (the last of a
// repeated key), numbers as their literal text.
void writeSorted(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      w.Null();
      return;
    case json::Value::Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case json::Value::Kind::kNumber:
      // Copying the literal keeps large integers and trailing zeros exact; 1.50 stays 1.50.
      w.Raw(v.NumberText());
      return;
    case json::Value::Kind::kString:
      w.String(v.AsString());
      return;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (size_t i = 0; i < v.size(); ++i) writeSorted(w, v.At(i));
      w.EndArray();
      return;
    case json::Value::Kind::kObject: {
      std::map<std::string_view, json::Value> members;
      // Assignment lets a later duplicate win: {"b":1,"a":2,"b":3} comes out as {"a":2,"b":3}. The
      // map's keys are views into v, which has to outlive this loop.
      for (size_t i = 0; i < v.size(); ++i) members[v.KeyAt(i)] = v.ValueAt(i);
      w.BeginObject();
      for (const auto& [k, m] : members) {
        w.Key(k);
        writeSorted(w, m);
      }
      w.EndObject();
      return;
    }
  }
}

std::string sortedJSON(const json::Value& v) {
  json::Writer w;
  writeSorted(w, v);
  return w.Take();
}

std::string quoted(std::string_view s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

template <class T>
std::string encoded(const T& value) {
  // A value that cannot be marshalled becomes null, so the caller always has text it can insert as
  // a JSON value.
  Result<std::string> r = json::Marshal(value);
  return r.ok() ? std::move(*r) : std::string("null");
}

// The state an observation records for a tool call ({"state": ...}).
std::string observationState(const json::RawMessage& raw) {
  // Malformed JSON, a non-object and a missing or non-string state all give the empty string,
  // which exportToolState then maps to "unknown".
  Result<json::Value> v = json::Value::Parse(raw.str());
  if (!v.ok() || !v->IsObject()) return {};
  std::optional<json::Value> state = v->Find("state");
  return state && state->IsString() ? std::string(state->AsString()) : std::string();
}

// Folds the stored run states into the five status words the export uses. applyResult makes the
// same grouping for states read from a result, except that there a state it does not list counts
// as "done".
std::string exportToolState(std::string_view state) {
  if (state == "failed") return "error";
  if (state == "pending" || state == "running" || state == "started") return "running";
  if (state == "cancelled" || state == "not_started") return "stopped";
  if (state == "completed" || state == "user_confirmed") return "done";
  return "unknown";
}

// The content store's digest form: 64 lower-case hexadecimal digits.
bool validContentDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Times of the snapshot: the head's in whole seconds, "exportedAt" with up
// to nine fractional digits; both in UTC ("Z").
std::string headTime(const session::Time& t) {
  if (t.IsZero()) return tw::Time().FormatRFC3339Nano();
  return FormatRFC3339(*t.value);
}
std::string exportTime(const session::Time& t) {
  if (t.IsZero()) return tw::Time().FormatRFC3339Nano();
  return FormatRFC3339Nano(*t.value);
}

std::string oneLine(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    // Each character is replaced on its own, so a CRLF becomes two spaces. The title has to stay
    // on one line because writeHead puts it in a Markdown heading.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The MCP tool-list detail of a notice.
struct mcpListDetail {
  std::string source;
  bool network_call = false;
};
TW_JSON_FIELDS(mcpListDetail, TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(network_call, "network_call"));

// ---------------------------------------------------------------------------
// The build.

class documentWriter {
 public:
  // Keeps references to the context, query, snapshot and progress callback, so all four must
  // outlive the writer. Nothing is opened until Run.
  documentWriter(const Context& ctx, session::Query& query, session::SessionRef ref, std::string dir,
                 const session::ExportSnapshot& snapshot, const Progress& progress)
      : ctx_(ctx),
        query_(query),
        ref_(std::move(ref)),
        dir_(std::move(dir)),
        snapshot_(snapshot),
        progress_(progress),
        results_(kLineBuffer),
        items_(kLineBuffer),
        markdown_(kMarkdownBuffer),
        blocks_(kLineBuffer) {}

  // Meant to run once per object, since the offsets, totals and id tables only ever grow. Staging
  // comes first: the second visit can decide whether a tool result stands alone only when all call
  // ids are known.
  Result<Document> Run() {
    TW_TRY(fileutil::MakePrivateDirs(dir_));
    TW_TRY(stageToolResults());
    // The spool is opened for reading too, as writeJSONDocument reads it back. Its random name
    // with O_EXCL gives each run a new file, while "markdown", "blocks" and "json" are truncated
    // when they exist.
    TW_TRY(items_.Open(JoinPath(dir_, "items-" + RandomHex(8)), O_RDWR | O_CREAT | O_EXCL));
    TW_TRY(markdown_.Open(JoinPath(dir_, "markdown"), O_WRONLY | O_CREAT | O_TRUNC));
    TW_TRY(blocks_.Open(JoinPath(dir_, "blocks"), O_WRONLY | O_CREAT | O_TRUNC));
    doc_.snapshot = snapshot_;
    doc_.directory = dir_;
    TW_TRY(writeHead());
    TW_TRY(query_.VisitExportMessagesForRef(
        ctx_, ref_.host_id, ref_.session_id, [this](const session::PersistentMessage& pm) { return writeRecord(pm); },
        snapshot_));
    TW_TRY(markdown_.Flush());
    TW_TRY(writeJSONDocument());
    TW_TRY(markdown_.SyncClose());
    TW_TRY(blocks_.SyncClose());
    return doc_;
  }

 private:
  // --- staged tool results

  // Every tool result of the snapshot goes into one file, indexed by its
  // call id (a later result of an id replaces an earlier one), and every id
  // a tool call carries is noted as claimed: only ids and offsets stay in
  // memory.
  Error stageToolResults() {
    TW_TRY(results_.Open(JoinPath(dir_, "results-" + RandomHex(8)), O_RDWR | O_CREAT | O_EXCL));
    TW_TRY(query_.VisitExportMessagesForRef(
        ctx_, ref_.host_id, ref_.session_id,
        [this](const session::PersistentMessage& pm) -> Error {
          if (pm.role == transcript::kRoleNotice) return {};
          provider::Message msg;
          TW_TRY(msg.UnmarshalJSON(pm.inline_body.str()));
          // Call ids are taken from the same History rows that writeRecord walks later, so a
          // claimed id is one for which writeCalls will write an item.
          for (const transcript::Message& row : transcript::History({msg})) {
            for (const transcript::ToolCall& call : row.tool_calls) {
              if (!call.id.empty()) claimed_.insert(call.id);
            }
          }
          if (msg.role == "tool" && !msg.tool_call_id.empty()) {
            const std::string_view body = pm.inline_body.str();
            // The offset counts bytes handed to Write, including those still buffered, so it
            // equals the position the body will have in the finished file. The body of a replaced
            // result stays in the file, but no index entry points to it.
            staged_[msg.tool_call_id] = stagedResult{results_size_, body.size()};
            TW_TRY(results_.Write(body));
            results_size_ += body.size();
          }
          return {};
        },
        snapshot_));
    // stagedResultOf reads through the descriptor, past the buffer, so everything has to be in the
    // file before the second pass.
    return results_.Flush();
  }

  // The staged result of a call id, or nullopt.
  Result<std::optional<std::string>> stagedResultOf(const std::string& call_id) {
    auto it = staged_.find(call_id);
    if (it == staged_.end()) return std::optional<std::string>();
    std::string body(it->second.size, '\0');
    size_t done = 0;
    while (done < body.size()) {
      const ssize_t n =
          ::pread(results_.fd(), body.data() + done, body.size() - done, static_cast<off_t>(it->second.offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", results_.path(), errno);
      }
      // The index promised more bytes than the file holds; without this check, end of file would
      // make the loop spin forever.
      if (n == 0) return Error::New("session export: staged tool result is truncated");
      done += static_cast<size_t>(n);
    }
    return std::optional<std::string>(std::move(body));
  }

  // --- the head

  Error writeHead() {
    const std::string title = snapshot_.title.empty() ? std::string("Tarnwick session") : oneLine(snapshot_.title);
    const std::string head = Sprintf("# %s\n\nSnapshot: %s · sequence %d\n\n", title, headTime(snapshot_.captured_at),
                                     snapshot_.snapshot_sequence);
    TW_TRY(markdown_.Write(head));
    // The same text also goes out as the first block, so the blocks file starts like the Markdown.
    return writeBlocks({Block{"markdown", head, ""}});
  }

  // --- one stored message

  Error writeRecord(const session::PersistentMessage& pm) {
    if (pm.role == transcript::kRoleNotice) {
      transcript::Message row;
      // A notice is stored as a transcript row already, so it is decoded directly instead of going
      // through History. Its record id is derived from the message id: message "7" gives "m:7".
      TW_TRY(json::UnmarshalInto(pm.inline_body.str(), row));
      row.message_id = pm.message_id;
      row.record_id = "m:" + pm.message_id;
      return writeRow(pm, provider::Message{}, row);
    }
    provider::Message msg;
    TW_TRY(msg.UnmarshalJSON(pm.inline_body.str()));
    for (const transcript::Message& row : transcript::History({msg})) TW_TRY(writeRow(pm, msg, row));
    return {};
  }

  // Starts from all fields of the row's JSON and then sets the export's own keys on top, so a row
  // field without special handling still reaches the export.
  Error writeRow(const session::PersistentMessage& pm, const provider::Message& msg, const transcript::Message& row) {
    Item item;
    TW_ASSIGN_OR_RETURN(std::string row_json, json::Marshal(row));
    TW_ASSIGN_OR_RETURN(json::Value fields, json::Value::Parse(row_json));
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string_view key = fields.KeyAt(i);
      // These three leave under other names or forms: role as "kind", content as "text", and the
      // tool calls as separate items.
      if (key == "role" || key == "content" || key == "toolCalls") continue;
      const json::Value v = fields.ValueAt(i);
      if (v.IsString()) {
        // Strings go through SetString so that Item::Text can find them later; a value stored with
        // SetJSON has no plain text.
        item.SetString(key, v.AsString());
      } else {
        item.SetJSON(key, sortedJSON(v));
      }
    }
    item.SetString("id", row.record_id);
    item.SetString("kind", row.role);
    item.SetString("text", row.content.view());
    item.SetString("messageId", pm.message_id);
    item.SetString("submissionId", pm.submission_id);

    if (row.role == transcript::kRoleTool) {
      // Its result is written with its call.
      if (!msg.tool_call_id.empty() && claimed_.contains(msg.tool_call_id)) return {};
      // No call in the snapshot carries this result's id, so it gets an item of its own with empty
      // args, as the arguments were part of the call.
      Item tool;
      tool.SetString("kind", "tool");
      tool.SetString("id", row.record_id);
      tool.SetString("name", msg.name);
      tool.SetString("args", "");
      tool.SetBool("readOnly", false);
      applyResult(tool, msg);
      return write(tool);
    }
    if (row.role == transcript::kRoleUser) {
      // Replaces the row's content set above with the text derived from the provider message.
      item.SetString("text", agent::UserMessageText(msg));
      if (!msg.images.empty() || !msg.image_inputs.empty()) {
        TW_ASSIGN_OR_RETURN(std::vector<std::string> images, exportImages(msg));
        item.SetJSON("images", encoded(images));
      }
      return write(item);
    }
    if (row.role == transcript::kRoleNotice) {
      // Set even when empty, so every notice item has all three keys.
      item.SetString("code", row.code);
      item.SetString("level", row.level);
      item.SetString("detail", row.detail);
      return write(item);
    }
    if (row.role == transcript::kRoleAssistant) return writeAssistant(pm, row, item);
    return write(item);
  }

  // Writes up to three groups in a fixed order: one item per server search, then the assistant's
  // own item, then one item per tool call.
  Error writeAssistant(const session::PersistentMessage& pm, const transcript::Message& row, Item& item) {
    for (const provider::ServerSearchCall& call : row.server_search) {
      if (call.id.empty()) continue;
      json::Writer sources;
      sources.BeginArray();
      for (const provider::ServerSearchHit& hit : call.results) {
        sources.BeginObject().Key("title").String(hit.title).Key("url").String(hit.url).EndObject();
      }
      sources.EndArray();
      const std::string list = sources.Take();
      json::Writer args;
      args.BeginObject().Key("query").String(call.query).EndObject();
      Item search;
      search.SetString("kind", "tool");
      search.SetString("id", call.id);
      search.SetString("name", "web_search");
      search.SetString("args", args.Take());
      search.SetBool("readOnly", true);
      search.SetString("status", "done");
      search.SetString("searchSourcesStatus", provider::ServerSearchSourcesStatus(call));
      search.SetJSON("searchSources", list);
      // When the provider gave no sources, the output says so explicitly, which keeps that case
      // apart from a search whose result list is merely empty.
      search.SetString("output", call.sources_status == provider::kSourcesNotProvided
                                     ? std::string(R"({"sources":[],"sources_status":"not_provided"})")
                                     : provider::FormatServerSearchOutput(call.results));
      search.SetString("contentState", "ready");
      TW_TRY(write(search));
      item.SetJSON("searchSources", list);
    }
    item.SetString("reasoning", row.reasoning);
    item.SetBool("streaming", false);
    item.SetBool("turnFinal", pm.turn_final);
    item.SetInt("turnDurationMs", pm.turn_duration_ms);
    // These two counts are optional: an absent count leaves the key out, while a recorded zero is
    // written as 0.
    if (pm.sampling_count) item.SetInt("samplingCount", *pm.sampling_count);
    if (pm.tool_count) item.SetInt("toolCount", *pm.tool_count);
    item.SetInt("workDurationMs", row.work_duration_ms);
    item.SetInt("createdAt", row.created_at);
    if (!row.memory_citations.empty()) {
      item.SetJSON("memoryCitations", encoded(row.memory_citations));
    } else {
      // The row's JSON may have brought this key along in the generic copy, so an empty list has
      // to be removed, not just left unset.
      item.Erase("memoryCitations");
    }
    // A message that consists only of tool calls gets no assistant item, but its calls are still
    // written.
    if (!row.content.view().empty() || !row.reasoning.empty()) TW_TRY(write(item));
    return writeCalls(pm, row);
  }

  Error writeCalls(const session::PersistentMessage& pm, const transcript::Message& row) {
    for (size_t i = 0; i < row.tool_calls.size(); ++i) {
      const transcript::ToolCall& call = row.tool_calls[i];
      Item item;
      item.SetString("kind", "tool");
      // A call without an id is named by message and position, so the first call of message "7"
      // becomes "7:call:0". Such a call can have neither an observation nor a staged result.
      item.SetString("id", call.id.empty() ? Sprintf("%s:call:%d", pm.message_id, i) : call.id);
      item.SetString("name", call.name);
      item.SetString("args", call.arguments.view());
      item.SetBool("readOnly", call.resolved_read_only.value_or(false));
      // The status is settled in three steps, each overriding the one before: "unknown", then the
      // recorded observation, then the tool's result. The item keeps resultMissing true and
      // contentState "unloaded" only if no result was staged.
      item.SetString("status", "unknown");
      item.SetBool("resultMissing", true);
      item.SetString("contentState", "unloaded");
      item.SetString("fileDiff", call.diff);
      item.SetInt("added", call.added);
      item.SetInt("removed", call.removed);
      if (!call.resolved_name.empty()) item.SetString("resolvedName", call.resolved_name);
      if (!call.capability_id.empty()) item.SetString("capabilityId", call.capability_id);
      if (auto it = pm.tool_observations.find(call.id); !call.id.empty() && it != pm.tool_observations.end()) {
        // An observation of {"state":"cancelled"} gives "stopped" here; it stands only when no
        // result follows.
        item.SetString("status", exportToolState(observationState(it->second)));
      }
      if (!call.id.empty()) {
        TW_ASSIGN_OR_RETURN(std::optional<std::string> staged, stagedResultOf(call.id));
        if (staged) {
          provider::Message result;
          TW_TRY(result.UnmarshalJSON(*staged));
          applyResult(item, result);
        }
      }
      TW_TRY(write(item));
    }
    return {};
  }

  // Shared by calls with a staged result and by results without a call. It sets only the keys a
  // result decides, leaving name, args and id to the caller.
  static void applyResult(Item& item, const provider::Message& msg) {
    const std::string_view raw = msg.raw_content.view();
    // The raw content wins when there is any; otherwise the message content is used.
    const std::string output(raw.empty() ? msg.content.view() : raw);
    item.SetString("output", output);
    item.SetBool("resultMissing", false);
    item.SetString("contentState", "ready");
    // "done" is the default and stays for every state the branches below do not name.
    item.SetString("status", "done");
    const std::string state = provider::ToolResultRunState(msg);
    if (state == "failed") {
      item.SetString("status", "error");
      // A failed tool's text is kept as both output and error, so ItemBlocks shows it under both
      // labels.
      item.SetString("error", output);
    } else if (state == "started" || state == "pending" || state == "running") {
      item.SetString("status", "running");
    } else if (state == "unknown") {
      item.SetString("status", "unknown");
    } else if (state == "cancelled" || state == "not_started") {
      item.SetString("status", "stopped");
    }
    if (msg.tool_execution) item.SetJSON("execution", encoded(*msg.tool_execution));
    if (msg.mcp_app) item.SetJSON("mcpApp", encoded(*msg.mcp_app));
    if (msg.presented_files) item.SetJSON("presentedFiles", encoded(msg.presented_files->files));
  }

  // --- images

  Result<std::vector<std::string>> exportImages(const provider::Message& msg) {
    // Images already held as strings come first, followed by the structured inputs in their own
    // order. An input that cannot be turned into a URL fails the whole export and is not skipped.
    std::vector<std::string> out = msg.images;
    for (const attachment::ImageInput& input : msg.image_inputs) {
      TW_TRY(ctx_.Err());
      TW_TRY(input.Validate());
      if (input.kind == attachment::kKindURL) {
        out.push_back(input.url);
      } else if (input.kind == attachment::kKindAttachment) {
        TW_ASSIGN_OR_RETURN(std::string url, stageAttachment(input));
        out.push_back(std::move(url));
      } else if (input.kind == attachment::kKindFiles) {
        return Errorf("session export: provider file image %q has no portable original", input.files_id);
      } else {
        return Errorf("session export: unsupported image input kind %q", input.kind);
      }
    }
    return out;
  }

  Result<std::string> stageAttachment(const attachment::ImageInput& input) {
    if (!input.attachment) return Error::New("session export: missing attachment reference");
    const attachment::AttachmentRef& ref = *input.attachment;
    const std::string name = attachment::NormalizeDisplayName(ref.display_name);
    // The digest comes from the stored session, which an import may have
    // filled with any text: it names a file only in the content store's form.
    if (!validContentDigest(ref.Digest())) {
      return Errorf("session export: read attachment %q: %w", name,
                    Error::New("session: attachment digest is invalid"));
    }
    const std::string dir = JoinPath(dir_, "attachments");
    // An existing directory is expected from the second attachment on.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
    const std::string path = JoinPath(dir, ref.Digest());
    const int64_t want = ref.content.bytes;
    std::string bytes;
    // Capacity 0, because the chunks are already large and gain nothing from a second buffer.
    fileOut file(0);
    // O_EXCL makes creation double as the test for an earlier copy: files are named by digest, so
    // the same content used in two messages is fetched once and then read back from disk.
    if (Error err = file.Open(path, O_WRONLY | O_CREAT | O_EXCL)) {
      if (ErrnoOf(err) != EEXIST) return err;
      // The same attachment appeared earlier in this export.
      TW_ASSIGN_OR_RETURN(std::optional<std::string> staged, readFileIfExists(path));
      // The size is the only thing compared here; the name already stands for the content.
      if (!staged || static_cast<int64_t>(staged->size()) != want) {
        return Error::New("session export: staged attachment size changed");
      }
      bytes = std::move(*staged);
    } else {
      Error read = readAttachment(ref, name, file, bytes);
      // Sync only after a complete read. On either failure the file is unlinked, since a partial
      // copy would be met as an existing one by the next image with this digest.
      if (!read) read = file.SyncClose();
      if (read) {
        ::unlink(path.c_str());
        return read;
      }
    }
    std::string url = "data:";
    url.append(ref.MIME().empty() ? std::string_view("application/octet-stream") : std::string_view(ref.MIME()));
    url.append(";base64,");
    AppendBase64(url, bytes);
    return url;
  }

  // Fetches the attachment piece by piece, adding each piece both to the file and to bytes, from
  // which the caller builds the data URL. An attachment of zero bytes makes no request at all.
  Error readAttachment(const attachment::AttachmentRef& ref, const std::string& name, fileOut& file,
                       std::string& bytes) {
    const int64_t want = ref.content.bytes;
    bytes.reserve(static_cast<size_t>(std::max<int64_t>(want, 0)));
    int64_t offset = 0;
    while (offset < want) {
      // An attachment of 2.5 MiB is asked for as 1 MiB, 1 MiB and 0.5 MiB. The offset advances by
      // what was returned, so a shorter answer only means more requests.
      const int64_t length = std::min(kAttachmentChunk, want - offset);
      Result<session::Query::AttachmentRead> chunk =
          query_.ReadSessionAttachment(ctx_, ref_.host_id, ref_.session_id, ref.Digest(), offset, length);
      if (!chunk.ok()) return Errorf("session export: read attachment %q: %w", name, chunk.error());
      // An empty chunk before the end would loop forever, and a different total means the content
      // no longer matches the stored reference.
      if (chunk->bytes.empty() || chunk->total != want) return Error::New("session export: attachment size changed");
      TW_TRY(file.Write(chunk->bytes));
      bytes.append(chunk->bytes);
      offset += static_cast<int64_t>(chunk->bytes.size());
    }
    return {};
  }

  // --- writing an item

  Error write(const Item& item) {
    std::string line = item.Encode();
    // The line feed is the item separator that writeJSONDocument looks for, so an encoded item
    // must not contain a raw one.
    line.push_back('\n');
    TW_TRY(items_.Write(line));
    TW_TRY(WriteItemMarkdown([this](std::string_view piece) { return markdown_.Write(piece); }, item));
    TW_TRY(writeBlocks(ItemBlocks(item)));
    countMCP(item);
    // Counts items written, not stored messages: one assistant message with text and two calls
    // adds three.
    doc_.records++;
    if (progress_) progress_(doc_.records);
    return {};
  }

  // Writes one JSON object per line. Long code blocks are split here, so a single source block can
  // take several lines with the same label.
  Error writeBlocks(std::vector<Block> blocks) {
    for (Block& block : blocks) {
      for (const Block& piece : SplitBlock(std::move(block))) {
        TW_ASSIGN_OR_RETURN(std::string line, json::Marshal(piece));
        line.push_back('\n');
        TW_TRY(blocks_.Write(line));
      }
    }
    return {};
  }

  void countMCP(const Item& item) {
    if (item.Text("kind") != transcript::kRoleNotice || item.Text("code") != "mcp_tools_list") return;
    mcpListDetail detail;
    // A detail that does not decode is left out of the totals; the notice itself has already been
    // written.
    if (json::UnmarshalInto(item.Text("detail"), detail)) return;
    if (detail.source == "disk_cache") disk_cache_++;
    if (detail.source == "shared_host") shared_host_++;
    if (detail.source == "remote") remote_++;
    // Counted apart from the source, so one notice can add to a source total and to this one.
    if (detail.network_call) network_calls_++;
  }

  // --- the JSON document

  Error writeJSONDocument() {
    // The spool is read back through its descriptor, so its buffered tail must be in the file
    // first.
    TW_TRY(items_.Flush());
    fileOut out(kLineBuffer);
    TW_TRY(out.Open(JoinPath(dir_, "json"), O_WRONLY | O_CREAT | O_TRUNC));
    json::Writer head;
    head.BeginObject();
    head.Key("exportMetadata").BeginObject();
    head.Key("complete").Bool(true);
    head.Key("mcpAttributionScope").String(kAttributionScope);
    head.Key("schemaVersion").Int(1);
    head.Key("snapshot").Raw(encoded(snapshot_));
    head.EndObject();
    head.Key("exportedAt").String(exportTime(snapshot_.captured_at));
    head.Key("mcpList").BeginObject();
    head.Key("diskCache").Int(disk_cache_);
    head.Key("networkCalls").Int(network_calls_);
    head.Key("remote").Int(remote_);
    head.Key("sharedHost").Int(shared_host_);
    head.EndObject();
    head.Key("title").String(snapshot_.title);
    head.EndObject();
    if (head.error()) return head.error();
    std::string text = head.Take();
    // The writer closed the object; taking off that brace reopens it so that "items" can be
    // streamed in as the last key. The "]}" written at the end closes both again.
    text.pop_back();  // the closing brace
    text.append(",\"items\":[");
    TW_TRY(out.Write(text));

    // Reading shares the file position that writing left at the end, so it has to be moved back to
    // the start.
    if (::lseek(items_.fd(), 0, SEEK_SET) < 0) return ErrnoError("seek", items_.path(), errno);
    // The spool holds one item per line; its line feeds become the commas
    // between the items.
    bool pending_comma = false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(items_.fd(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", items_.path(), errno);
      }
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view part = chunk.substr(0, nl);
        if (!part.empty()) {
          // The comma is held back until the next item really begins, so "A\nB\n" becomes "A,B"
          // with nothing after the last item.
          if (pending_comma) TW_TRY(out.Write(","));
          pending_comma = false;
          TW_TRY(out.Write(part));
        }
        // The item continues in the next read. As pending_comma is false by now, its remainder is
        // joined on without a comma.
        if (nl == std::string_view::npos) break;
        pending_comma = true;
        chunk.remove_prefix(nl + 1);
      }
    }
    TW_TRY(out.Write("]}\n"));
    return out.SyncClose();
  }

  const Context& ctx_;
  session::Query& query_;
  const session::SessionRef ref_;
  const std::string dir_;
  const session::ExportSnapshot& snapshot_;
  // May be empty; write tests it before each call.
  const Progress& progress_;
  struct stagedResult {
    uint64_t offset = 0;
    size_t size = 0;
  };
  fileOut results_;
  std::unordered_map<std::string, stagedResult> staged_;  // by tool-call id
  std::unordered_set<std::string> claimed_;               // ids that tool calls carry
  // Also the offset at which the next staged result will start.
  uint64_t results_size_ = 0;
  fileOut items_;
  fileOut markdown_;
  fileOut blocks_;
  Document doc_;
  int64_t shared_host_ = 0;
  int64_t disk_cache_ = 0;
  int64_t remote_ = 0;
  int64_t network_calls_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Item.

void Item::SetString(std::string_view key, std::string_view value) {
  // Keeps the value twice: as a quoted JSON string for Encode and as plain text for Text.
  member& m = members_[std::string(key)];
  m.json = quoted(value);
  m.text = std::string(value);
}

void Item::SetBool(std::string_view key, bool value) {
  members_[std::string(key)] = member{value ? "true" : "false", {}};
}

void Item::SetInt(std::string_view key, int64_t value) {
  // The text half stays empty for numbers, as for booleans and raw JSON, so Text returns nothing
  // for such a key although Has is true.
  members_[std::string(key)] = member{std::to_string(value), {}};
}

// The caller must pass one complete JSON value, because Encode inserts it unchanged.
void Item::SetJSON(std::string_view key, std::string json) {
  members_[std::string(key)] = member{std::move(json), {}};
}

void Item::Erase(std::string_view key) {
  if (auto it = members_.find(key); it != members_.end()) members_.erase(it);
}

bool Item::Has(std::string_view key) const {
  return members_.find(key) != members_.end();
}

// An absent key and a key without plain text both give an empty view; use Has to tell them apart.
// The view points into the item and does not survive a change to that key.
std::string_view Item::Text(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? std::string_view() : std::string_view(it->second.text);
}

std::string_view Item::JSON(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? std::string_view() : std::string_view(it->second.json);
}

std::string Item::Encode() const {
  size_t size = 2;
  // The 4 covers two quotes, a colon and a comma: "id" with the value "a" in quotes takes 2 + 3 +
  // 4 = 9 bytes. It only sizes the buffer, so an escaped key does no harm.
  for (const auto& [k, m] : members_) size += k.size() + m.json.size() + 4;
  json::Writer w;
  w.Reserve(size);
  w.BeginObject();
  for (const auto& [k, m] : members_) w.Key(k).Raw(m.json);
  w.EndObject();
  return w.Take();
}

// ---------------------------------------------------------------------------
// Blocks and Markdown.

std::vector<Block> ItemBlocks(const Item& item) {
  std::vector<Block> out;
  const std::string kind(item.Text("kind"));
  if (kind == "tool") {
    out.push_back({"markdown",
                   "### Tool: " + std::string(item.Text("name")) + "\n\nStatus: " + std::string(item.Text("status")),
                   ""});
    out.push_back({"code", std::string(item.Text("args")), "Args"});
    // A call without a result has no output key and gets no output block, while a result with
    // empty output gets the fixed notice instead of an empty code block.
    if (item.Has("output")) {
      if (item.Text("output").empty()) {
        out.push_back({"markdown", std::string(kNoOutput), ""});
      } else {
        out.push_back({"code", std::string(item.Text("output")), "Output"});
      }
    }
    if (!item.Text("error").empty()) out.push_back({"code", std::string(item.Text("error")), "Error"});
    return out;
  }
  if (kind == "assistant") {
    out.push_back({"markdown", "## Assistant", ""});
    if (!item.Text("reasoning").empty()) {
      out.push_back({"markdown", "### Reasoning\n\n" + std::string(item.Text("reasoning")), ""});
    }
    if (!item.Text("text").empty()) out.push_back({"markdown", std::string(item.Text("text")), ""});
    return out;
  }
  // Every kind other than tool and assistant comes here, so the kind itself serves as the heading.
  out.push_back({"markdown", "## " + kind + "\n\n" + std::string(item.Text("text")), ""});
  if (!item.Text("detail").empty()) out.push_back({"code", std::string(item.Text("detail")), "Details"});
  for (std::string_view key : {"decisionReceipt", "readPause", "readCompletion", "readiness", "diagnostic"}) {
    if (!item.Has(key)) continue;
    json::WriteOptions opts;
    opts.indented = true;
    opts.indent = "  ";
    json::Writer w(opts);
    // Passing the stored JSON through an indenting writer lays it out for reading; a value the
    // writer rejects is left out and the remaining keys still follow.
    w.Raw(item.JSON(key));
    if (w.error()) continue;
    out.push_back({"code", w.Take(), std::string(key)});
  }
  if (item.Has("images")) {
    // exportImages delivers plain URLs or data URLs, so an attached image is embedded whole in the
    // Markdown link.
    Result<json::Value> images = json::Value::Parse(item.JSON("images"));
    if (images.ok()) {
      for (size_t i = 0; i < images->size(); ++i) {
        out.push_back({"markdown", "![attachment](" + std::string(images->At(i).AsString()) + ")", ""});
      }
    }
  }
  return out;
}

Error WriteItemMarkdown(const Sink& out, const Item& item) {
  // Uses the blocks as ItemBlocks returns them, unsplit, so a long code block stays within one
  // pair of fences in the Markdown even though the blocks file holds it in pieces.
  for (const Block& block : ItemBlocks(item)) {
    if (block.kind == "code") {
      const std::string fence = Fence(block.text);
      TW_TRY(out(block.label));
      TW_TRY(out("\n"));
      TW_TRY(out(fence));
      TW_TRY(out("\n"));
      TW_TRY(out(block.text));
      TW_TRY(out("\n"));
      TW_TRY(out(fence));
      TW_TRY(out("\n\n"));
    } else {
      TW_TRY(out(block.text));
      TW_TRY(out("\n\n"));
    }
  }
  return {};
}

// A fence must be longer than any run of backticks in the text, or that run could close it early.
// Text with a run of four gets five; text with none, one or two gets the minimum of three.
std::string Fence(std::string_view text) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// Joined in order, the pieces give back the original text, and each repeats the kind and label.
// Markdown blocks are returned whole at any length.
std::vector<Block> SplitBlock(Block block) {
  std::vector<Block> out;
  if (block.kind != "code" || block.text.size() <= kMaxCodeBlock) {
    out.push_back(std::move(block));
    return out;
  }
  std::string_view rest = block.text;
  while (rest.size() > kMaxCodeBlock) {
    // Prefers to cut just after the last line feed in the window: with 40000 bytes and that line
    // feed at index 32000, the pieces are 32001 and 7999 bytes. A line feed at index 0 is ignored,
    // as it would give a piece of a single byte.
    const size_t nl = rest.substr(0, kMaxCodeBlock).rfind('\n');
    // The loop below then steps back over UTF-8 continuation bytes. If a three-byte character
    // starts at index 32767, the cut moves from 32768 to 32767 and the character goes whole into
    // the next piece.
    size_t cut = (nl == std::string_view::npos || nl == 0) ? kMaxCodeBlock : nl + 1;
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) cut--;
    // Only a window without any character start gets back to 0; the full cut guarantees progress.
    if (cut == 0) cut = kMaxCodeBlock;
    out.push_back({block.kind, std::string(rest.substr(0, cut)), block.label});
    rest.remove_prefix(cut);
  }
  out.push_back({block.kind, std::string(rest), block.label});
  return out;
}

// ---------------------------------------------------------------------------
// Entry points.

Result<Document> BuildForRef(const Context& ctx, session::Query& query, const session::SessionRef& ref,
                             std::string_view dir, const session::ExportSnapshot& snapshot, const Progress& progress) {
  documentWriter w(ctx, query, ref, std::string(dir), snapshot, progress);
  return w.Run();
}

Result<Document> Build(const Context& ctx, session::Query& query, std::string_view dir,
                       const session::ExportSnapshot& snapshot, const Progress& progress) {
  // Uses the session named in the snapshot itself; BuildForRef lets the caller name the session to
  // read from.
  return BuildForRef(ctx, query, snapshot.session, dir, snapshot, progress);
}

}  // namespace tw::sessionexport
