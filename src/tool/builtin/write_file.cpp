#include <memory>
#include <thread>

#include "base/json.h"
#include "base/json_skip.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "secrets/structured.h"
#include "tool/builtin/textedit.h"
#include "tool/builtin/writer.h"
#include "tool/errors.h"

namespace tw::tool::builtin {

Error placeholderRefusal(std::string_view arguments) {
  if (!secrets::ContainsPlaceholderJSON(arguments)) return {};
  return Refusal{"secret.placeholder",
                 "A masked secret placeholder is not a real credential. Use an authorized direct environment "
                 "reference; do not write or execute the placeholder."}
      .ToError();
}

diff::Change previewChange(std::string_view path, std::string_view old_text, std::string_view new_text,
                           std::string_view kind) {
  return diff::BuildWithOptions(path, old_text, new_text, kind, diff::BuildOptions{});
}

namespace {

// New files of this many bytes or more are written out while their write
// intent is recorded.
constexpr size_t kPrepareAlongsideFrom = 256 * 1024;

// The lines of the text a valid JSON string token decodes to, counted as a
// diff counts them (a last line without its break too); nullopt when the
// text is empty, holds a NUL byte or has no more lines than a diff shows.
std::optional<int64_t> countedLines(std::string_view quoted) {
  if (quoted.size() <= 2) return std::nullopt;
  int64_t breaks = 0;
  bool ends_with_break = false;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      ends_with_break = false;
      continue;
    }
    const char escape = quoted[++i];
    ends_with_break = false;
    if (escape == 'n') {
      ends_with_break = true;
    } else if (escape == 'u') {
      const std::string_view hex = quoted.substr(i + 1, 4);
      i += 4;
      if (hex == "0000") return std::nullopt;
      ends_with_break = hex == "000a" || hex == "000A";
    }
    breaks += ends_with_break ? 1 : 0;
  }
  const int64_t lines = breaks + (ends_with_break ? 0 : 1);
  if (lines <= static_cast<int64_t>(diff::kMaxExactWindow)) return std::nullopt;
  return lines;
}

struct writeArgs {
  std::string path;
  std::string content;
};
TW_JSON_FIELDS(writeArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(content, "content"));

class WriteFileTool final : public writerTool<WriteFileTool> {
 public:
  using writerTool::writerTool;

  std::string Name() const override { return "write_file"; }
  std::string Description() const override {
    return "Write content to a file at the given path (overwriting existing content). Creates parent directories as "
           "needed.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"content":{"type":"string","description":"Full content to write"}},"required":["path","content"]})json";
  }

  Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const override {
    writeArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    return previewOf(ctx, args.path, std::move(args.content), true);
  }

  // The path alone is decoded: the content (a string, else the whole
  // preview decides) is passed over, as the target needs no new text.
  Result<diff::Change> PreviewTarget(const Context& ctx, std::string_view arguments) const override {
    const auto members = json::StringMemberTexts(arguments, {"path", "content"});
    if (!members) return Preview(ctx, arguments);
    return targetOf(ctx, *members);
  }

  // A new file with more lines than a diff shows is counted from the
  // arguments' text, its content not decoded; anything else is previewed.
  Result<diff::Change> PreviewDiff(const Context& ctx, std::string_view arguments) const override {
    const auto members = json::StringMemberTexts(arguments, {"path", "content"});
    if (!members || !members->count("content")) return Preview(ctx, arguments);
    const std::optional<int64_t> lines = countedLines(members->at("content"));
    if (!lines) return Preview(ctx, arguments);
    TW_ASSIGN_OR_RETURN(diff::Change target, targetOf(ctx, *members));
    if (target.kind != "create") return Preview(ctx, arguments);
    return diff::BuildCountedNewText(target.path, target.kind, *lines, diff::BuildOptions{});
  }

  // The target of the checked string members, their path decoded.
  Result<diff::Change> targetOf(const Context& ctx,
                                const std::map<std::string, std::string_view, std::less<>>& members) const {
    std::string path;
    if (auto it = members.find("path"); it != members.end()) {
      Result<json::Value> v = json::Value::Parse(it->second);  // a valid string token
      if (v.ok()) path = std::string(v->AsString());
    }
    return previewOf(ctx, path, std::string(), false);
  }

  // The change of writing content to path; without_new_text only the
  // target (path, kind, old text) is filled in.
  Result<diff::Change> previewOf(const Context& ctx, std::string_view requested, std::string content,
                                 bool with_new_text) const {
    if (requested.empty()) return Error::New("path is required");
    TW_ASSIGN_OR_RETURN(std::string path, resolveForPreview(ctx, requested));
    Result<editSource> read = readEditSource(ctx, o_.overlay.get(), path);
    if (!read.ok() && !Is(read.error(), kErrNotExist)) return Errorf("read %s: %w", path, read.error());
    const bool creating = !read.ok();
    std::string old_text = creating ? std::string() : std::move(read->text);
    if (!with_new_text) {
      diff::Change target;
      target.path = std::move(path);
      target.kind = creating ? "create" : "modify";
      target.old_text = std::move(old_text);
      return target;
    }
    return diff::BuildFromOwned(path, std::move(old_text), std::move(content), creating ? "create" : "modify",
                                diff::BuildOptions{});
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(placeholderRefusal(arguments));
    writeArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.path.empty()) return Error::New("path is required");
    TW_ASSIGN_OR_RETURN(const writeTarget target, resolveAndConfine(ctx, args.path));
    const std::string& path = target.path;
    struct unlocker {
      std::function<void()> f;
      ~unlocker() { f(); }
    } release{lockMutationPath(path)};

    const FileOverlay* overlay = o_.overlay.get();
    Result<editSource> read = readEditSource(ctx, overlay, path, target.root);
    const bool creating = !read.ok() && Is(read.error(), kErrNotExist);
    if (!read.ok() && !creating) return read.error();
    editSource src = creating ? editSource{} : std::move(*read);
    src.root = target.root;
    std::shared_ptr<fileops::Store> store = fileops::StoreFromContext(ctx);
    if (creating) {
      if (store && store->Get(fileops::DiskTarget(path, nullptr)).kind == fileops::ObservationKind::kPresent) {
        return operationError("FS_STALE_VERSION", path,
                              "the observed file was removed; read its current state before creating it again",
                              errFileChangedAfterRead);
      }
    } else {
      TW_TRY(src.requireObserved(ctx, overlay, path));
      if (src.text == args.content) return Sprintf("%s already contains the exact content; no changes made", path);
    }
    TW_TRY(src.assertUnchanged(ctx, overlay, path));
    const std::string done = Sprintf("wrote %d bytes to %s", args.content.size(), path);
    if (overlay != nullptr && HasPrefix(path, "/") && (creating || src.fromOverlay)) {
      TW_TRY(src.recordWrite(ctx, path, args.content, "overlay", overlay));
      TW_TRY(src.assertUnchanged(ctx, overlay, path));
      FileOverlay::WriteOutcome out = overlay->WriteTextFile(ctx, path, args.content);
      if (out.handled && out.err) {
        if (store) store->Forget(overlayObservationTarget(overlay, path));
        return Errorf("write outcome unknown: %w", out.err);
      }
      if (out.handled) {
        if (o_.receipt) o_.receipt(path, !creating, src.text);
        if (store)
          store->ObservePresent(overlayObservationTarget(overlay, path), fileops::OverlayVersion(args.content));
        return done;
      }
      if (src.fromOverlay) {
        if (store) store->Forget(overlayObservationTarget(overlay, path));
        return Error::New("write outcome unknown: original overlay did not confirm the write");
      }
    }
    // A large new file's bytes go to disk, under no name yet, while its
    // write intent is recorded; it gets its name once the intent is durable.
    // A small one is written in a moment and needs no thread of its own.
    std::shared_ptr<preparedNewFile> prepared;
    std::jthread preparing;
    if (creating && args.content.size() >= kPrepareAlongsideFrom) {
      preparing = std::jthread([&] { prepared = prepareNewFile(target.root, path, args.content); });
    }
    Error recorded = src.recordWrite(ctx, path, args.content, "disk", overlay);
    if (!recorded) recorded = src.assertUnchanged(ctx, overlay, path);
    if (preparing.joinable()) preparing.join();
    if (recorded) return recorded;
    Error err = creating ? createPreparedFile(target.root, path, args.content, std::move(prepared))
                         : writeFileEncoded(target.root, path, args.content, src.encoding);
    if (err) {
      if (Is(err, kErrExist)) {
        return operationError("FS_ALREADY_EXISTS", path,
                              "the file was created concurrently; read it before deciding whether to replace it", err);
      }
      return Errorf("write %s: %w", path, err);
    }
    src.commitObservation(ctx, overlay, path, args.content);
    if (o_.receipt) o_.receipt(path, !creating, src.text);
    return done;
  }
};

}  // namespace

ToolPtr NewWriteFile(WriterOptions options) {
  return std::make_shared<WriteFileTool>(std::move(options));
}

}  // namespace tw::tool::builtin
