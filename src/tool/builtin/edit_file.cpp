/*
 * Replaces strings in a text file, either one replacement per call or an ordered list that
 * succeeds or fails as a whole. Both tools read the file into an edit source, compute the new text
 * in memory, and in Execute hand it back to that source to be written. Preview goes through the
 * same matching but stops at the resulting change, without the lock, the observation check or the
 * write. In Execute the order matters: lock, read, check the observation, edit, write, and then
 * build the receipts.
 */
#include "base/json.h"
#include "base/strings.h"
#include "tool/builtin/receipts.h"
#include "tool/builtin/textedit.h"
#include "tool/builtin/writer.h"

namespace tw::tool::builtin {
namespace {

// An empty path or old_string is refused by both methods of the tool. new_string is not checked,
// since an empty one deletes the match.
struct editArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
};
TW_JSON_FIELDS(editArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(old_string, "old_string"),
               TW_JSON_FIELD(new_string, "new_string"));

// One step of a multi-edit. Unless ReplaceAll is set, OldString has to be unique in the text as
// the earlier steps left it, not in the file on disk.
struct editStep {
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};
TW_JSON_FIELDS(editStep, TW_JSON_FIELD(OldString, "old_string"), TW_JSON_FIELD(NewString, "new_string"),
               TW_JSON_FIELD(ReplaceAll, "replace_all", json::OmitEmpty));

struct multiEditArgs {
  std::string path;
  std::vector<editStep> edits;
};
TW_JSON_FIELDS(multiEditArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(edits, "edits"));

// What the edits did, summed up for the result message: total counts replacements rather than
// steps, and fuzzy stays set once a step has needed a fuzzy match.
struct editTally {
  std::vector<editReplacementReceipt> receipts;
  int total = 0;
  bool fuzzy = false;
};

// The edits applied in memory, each to the result of the one before.
Result<std::string> applyEdits(std::string_view path, std::string text, const std::vector<editStep>& edits,
                               editTally* tally) {
  // With the text "a b", a first step from a to c gives "c b", and a second step from c to d then
  // finds its string and gives "d b". The same two steps in reverse order would fail, as there is
  // no c yet.
  for (size_t i = 0; i < edits.size(); ++i) {
    const editStep& e = edits[i];
    // Errors number the steps from 1, so the first entry of the list is reported as edit 1.
    const int n = static_cast<int>(i + 1);
    if (e.OldString.empty()) return Errorf("edit %d: old_string is required", n);
    oldStringEditResult r = applyOldStringEdit(text, e.OldString, e.NewString, e.ReplaceAll);
    // Nothing applied has two causes: some matches mean that the string was ambiguous, none that
    // it is absent. Returning here drops the partly edited copy, so a failed step leaves no trace
    // in the file.
    if (r.applied == 0) {
      Error cause = r.matches != 0 ? oldStringNotUniqueError(path, e.OldString, text, r.matches, true)
                                   : oldStringNotFoundError(path, e.OldString, text);
      return Errorf("edit %d: %w", n, cause);
    }
    // The next step must search this result, so the text is replaced before the loop goes on. The
    // receipt and counts in r are still intact, as just its text is moved out.
    text = std::move(r.text);
    // Preview passes null because it reports no receipts.
    if (tally != nullptr) {
      tally->receipts.push_back(std::move(r.receipt));
      tally->total += r.applied;
      tally->fuzzy = tally->fuzzy || r.fuzzy;
    }
  }
  return text;
}

// Runs the stored function when the scope ends, on error returns as well. The function must not be
// empty and must run once, so do not copy this object: each copy would call it again.
struct unlocker {
  std::function<void()> f;
  ~unlocker() { f(); }
};

class EditFileTool final : public writerTool<EditFileTool> {
 public:
  using writerTool::writerTool;

  std::string Name() const override { return "edit_file"; }
  std::string Description() const override {
    return "Replace an exact string in a file with another. old_string must occur exactly once; add surrounding "
           "context to disambiguate. Use for targeted edits instead of rewriting the whole file.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"old_string":{"type":"string","description":"Exact text to replace (must be unique in the file)"},"new_string":{"type":"string","description":"Replacement text (may be empty to delete)"}},"required":["path","old_string","new_string"]})json";
  }

  // Nothing is written here, so a file the session has not observed can still be previewed. The
  // source is read by name, without a write root.
  Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const override {
    editArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.path.empty()) return Error::New("path is required");
    if (args.old_string.empty()) return Error::New("old_string is required");
    TW_ASSIGN_OR_RETURN(const std::string path, resolveForPreview(ctx, args.path));
    Result<editSource> src = readEditSource(ctx, o_.overlay.get(), path);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    // The final false asks for a unique match; this tool has no way to replace every occurrence.
    oldStringEditResult r = applyOldStringEdit(src->text, args.old_string, args.new_string, false);
    if (r.applied == 0) {
      if (r.matches != 0) return oldStringNotUniqueError(path, args.old_string, src->text, r.matches, false);
      return oldStringNotFoundError(path, args.old_string, src->text);
    }
    return previewChange(path, src->text, r.text, "modify");
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Looks at the raw arguments, so a refusal comes before anything is decoded, resolved or
    // locked.
    TW_TRY(placeholderRefusal(arguments));
    editArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.path.empty()) return Error::New("path is required");
    if (args.old_string.empty()) return Error::New("old_string is required");
    TW_ASSIGN_OR_RETURN(const writeTarget target, resolveAndConfine(ctx, args.path));
    const std::string& path = target.path;
    // Declared before the source is read, and therefore destroyed after it: the lock outlasts the
    // read, the write and the building of the result.
    unlocker release{lockMutationPath(path)};
    const FileOverlay* overlay = o_.overlay.get();
    Result<editSource> src = readEditSource(ctx, overlay, path, target.root);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    // Checked before matching, so a caller working from an outdated view is told to read the file
    // again instead of getting a confusing not-found error.
    TW_TRY(src->requireObserved(ctx, overlay, path));
    oldStringEditResult r = applyOldStringEdit(src->text, args.old_string, args.new_string, false);
    if (r.applied == 0) {
      if (r.matches != 0) return oldStringNotUniqueError(path, args.old_string, src->text, r.matches, false);
      return oldStringNotFoundError(path, args.old_string, src->text);
    }
    // The write fails if the file no longer equals what was read, so r.text cannot overwrite a
    // change made since then.
    if (Error err = src->write(ctx, overlay, path, r.text)) return Errorf("write %s: %w", path, err);
    std::string message = "edited " + path;
    if (r.fuzzy) message += " (fuzzy match)";
    return withActualPostWriteReceipts(message, {r.receipt});
  }
};

class MultiEditTool final : public writerTool<MultiEditTool> {
 public:
  using writerTool::writerTool;

  std::string Name() const override { return "multi_edit"; }
  std::string Description() const override {
    return "Apply a list of edits to a single file atomically: each edit runs against the result of the previous "
           "one, all in memory; the file is rewritten only if every edit succeeds. Cheaper and safer than chaining "
           "edit_file calls — a failure in step 3 leaves the file untouched instead of half-edited.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"edits":{"type":"array","minItems":1,"description":"Ordered edits. Each step sees the file as left by the previous step.","items":{"type":"object","properties":{"old_string":{"type":"string","description":"Exact text to find. Without replace_all, must match exactly once."},"new_string":{"type":"string","description":"Replacement text (empty deletes)."},"replace_all":{"type":"boolean","description":"Replace every occurrence instead of requiring uniqueness."}},"required":["old_string","new_string"]}}},"required":["path","edits"]})json";
  }

  // Previews the combined effect of the steps as one change from the original text to the final
  // one; the states in between are not shown.
  Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const override {
    multiEditArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.path.empty()) return Error::New("path is required");
    if (args.edits.empty()) return Error::New("edits must not be empty");
    TW_ASSIGN_OR_RETURN(const std::string path, resolveForPreview(ctx, args.path));
    Result<editSource> src = readEditSource(ctx, o_.overlay.get(), path);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    TW_ASSIGN_OR_RETURN(std::string text, applyEdits(path, src->text, args.edits, nullptr));
    return previewChange(path, src->text, text, "modify");
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(placeholderRefusal(arguments));
    multiEditArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.path.empty()) return Error::New("path is required");
    if (args.edits.empty()) return Error::New("edits must not be empty");
    TW_ASSIGN_OR_RETURN(const writeTarget target, resolveAndConfine(ctx, args.path));
    const std::string& path = target.path;
    unlocker release{lockMutationPath(path)};
    const FileOverlay* overlay = o_.overlay.get();
    Result<editSource> src = readEditSource(ctx, overlay, path, target.root);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    TW_TRY(src->requireObserved(ctx, overlay, path));
    editTally tally;
    // A failing step returns from here, ahead of the write, and that is what makes the list all or
    // nothing.
    TW_ASSIGN_OR_RETURN(std::string text, applyEdits(path, src->text, args.edits, &tally));
    std::vector<editReplacementReceipt>& receipts = tally.receipts;
    const int total = tally.total;
    const bool fuzzy = tally.fuzzy;
    // The receipts are reported after this succeeds, so they describe replacements that reached
    // the file or the overlay.
    if (Error err = src->write(ctx, overlay, path, text)) return Errorf("write %s: %w", path, err);
    // The two numbers can differ: one step that replaces a single match and one that replaces
    // three give 2 edits and 4 total replacements.
    std::string message =
        Sprintf("multi_edit %s: %d edits applied (%d total replacements)", path, args.edits.size(), total);
    if (fuzzy) message += " (fuzzy match)";
    return withActualPostWriteReceipts(message, receipts);
  }
};

}  // namespace

ToolPtr NewEditFile(WriterOptions options) {
  return std::make_shared<EditFileTool>(std::move(options));
}
ToolPtr NewMultiEdit(WriterOptions options) {
  return std::make_shared<MultiEditTool>(std::move(options));
}

}  // namespace tw::tool::builtin
