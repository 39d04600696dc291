/*
 * Five tools that a model calls with JSON text: one for a task list, one for compressing the
 * conversation and three for the lifecycle of a goal. A call decodes its arguments, checks and
 * trims them, and, except for the task list, then fetches a service from the Context and hands it
 * the request. The tool objects hold no fields, so nothing is remembered here between calls; goals
 * and conversation belong to the bound owner and compressor. Argument errors come before the
 * context lookup, so a malformed call is reported as such even where the service is absent.
 * Updating a goal needs the id and revision of the current one, which a read of the goal supplies.
 * The splitter at the top is independent of the tools' state and cuts one JSON value off the front
 * of a text.
 */
#include "tool/builtin/session_tools.h"

#include <optional>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "goal/goal.h"
#include "goal/view.h"
#include "tool/bindings.h"
#include "tool/compressor.h"

namespace tw::tool::builtin {

// Returns the first value and the untouched remainder as views into text, so both live only as
// long as its buffer. For ` {"a":1} x` the pair is `{"a":1}` and ` x`. Blank or unterminated input
// gives two empty views. The scan finds only where the value ends; it does not validate, so the
// first part still has to be parsed.
std::pair<std::string_view, std::string_view> splitFirstJSONValue(std::string_view text) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return {};
  const size_t start = i;
  const char c = text[i];
  if (c == '{' || c == '[') {
    // One counter serves braces and brackets alike. Brackets inside strings are skipped through
    // in_string, so `{"a":"}"}` ends at its last character and not at the quoted brace.
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char d = text[i];
      if (in_string) {
        // Steps over the escaped character, so that `\"` does not end the string and the second
        // half of `\\` does not escape what follows.
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // The opening bracket itself raised depth to 1, so 0 is reached first at the bracket that
        // closes the whole value. In `[[1],2]` the depth runs 1, 2, 1, 0.
        if (--depth == 0) return {text.substr(start, i + 1 - start), text.substr(i + 1)};
      }
    }
    return {};
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return {text.substr(start, i + 1 - start), text.substr(i + 1)};
      }
    }
    return {};
  }
  while (i < text.size() && !space(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"') ++i;
  // Numbers and literals end at white space or where an object, array or string begins; commas do
  // not end them, so `1,2` stays in one piece. The first character is already known to be none of
  // those stops, so the value is at least one character long.
  return {text.substr(start, i - start), text.substr(i)};
}

namespace {

// ---------------------------------------------------------------------------
// todo_write

struct todoItem {
  std::string content;
  std::string status;
};
TW_JSON_FIELDS(todoItem, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(status, "status"));

// The items stay raw so that each can be decoded on its own and an error can name its index. The
// optional keeps a list that was not given apart from an empty one, which is a valid request to
// clear.
struct todoArgs {
  std::optional<std::vector<json::RawMessage>> todos;
};
TW_JSON_FIELDS(todoArgs, TW_JSON_FIELD(todos, "todos"));

struct todoCounts {
  int64_t total = 0;
  int64_t pending = 0;
  int64_t in_progress = 0;
  int64_t completed = 0;
};
TW_JSON_FIELDS(todoCounts, TW_JSON_FIELD(total, "total"), TW_JSON_FIELD(pending, "pending"),
               TW_JSON_FIELD(in_progress, "in_progress"), TW_JSON_FIELD(completed, "completed"));

struct todoWriteResponse {
  std::vector<todoItem> todos;
  todoCounts counts;
};
TW_JSON_FIELDS(todoWriteResponse, TW_JSON_FIELD(todos, "todos", json::AlwaysList), TW_JSON_FIELD(counts, "counts"));

// Execute changes nothing outside its own locals: its effect is the normalised list and the counts
// it returns, which is why ReadOnly is true although the name speaks of writing.
class TodoWriteTool final : public Tool {
 public:
  std::string Name() const override { return "todo_write"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Replace the current turn's complete task list. Send the full flat list on every call; an empty list "
           "clears it. Items may be reordered, removed, replanned, or have any number in progress. Each item "
           "contains only content and status (pending|in_progress|completed).";
  }
  std::string Schema() const override {
    return R"({"type":"object","additionalProperties":false,"properties":{"todos":{"type":"array","description":"The complete flat task list for this turn. Replaces the previous list; [] clears it.","items":{"type":"object","additionalProperties":false,"properties":{"content":{"type":"string","minLength":1,"description":"Task text. Leading and trailing whitespace is removed."},"status":{"type":"string","enum":["pending","in_progress","completed"]}},"required":["content","status"]}}},"required":["todos"]})";
  }

  Result<std::string> Execute(const Context&, std::string_view arguments) const override {
    todoArgs args;
    bool decode_failed = false;
    if (Error err = decodeStrictSingle(arguments, args, decode_failed)) {
      // decode_failed selects the message: the expected shape is added only when the decoder set
      // the flag, and other errors are passed on without that hint.
      if (decode_failed) return Errorf("invalid todo_write arguments: %w; send only {todos:[{content,status}]}", err);
      return Errorf("invalid todo_write arguments: %w", err);
    }
    if (!args.todos) return Error::New("todos is required and must be an array");
    todoWriteResponse resp;
    for (size_t i = 0; i < args.todos->size(); ++i) {
      const auto idx = static_cast<int64_t>(i);
      const std::string& raw = (*args.todos)[i].str();
      // A literal null gets its own message before the decoder sees it, so the caller learns that
      // an object was expected.
      if (TrimSpace(raw) == "null") return Errorf("todos[%d] must be an object with content and status", idx);
      todoItem item;
      if (Error err = json::UnmarshalStrict(raw, item)) {
        return Errorf("todos[%d] is invalid: %w; use only content and status", idx, err);
      }
      // Trimming must come before the empty and duplicate checks: a content of blanks counts as
      // empty, and ` a` repeats `a`.
      item.content = std::string(TrimSpace(item.content));
      if (item.content.empty()) return Errorf("todos[%d].content must be non-empty after trimming", idx);
      // Each earlier item was either appended or ended the call, so position j in the response is
      // also its index in the input, and the message can name both. The comparison is exact,
      // including case.
      for (size_t j = 0; j < resp.todos.size(); ++j) {
        if (resp.todos[j].content == item.content) {
          return Errorf("todos[%d].content duplicates todos[%d].content %q; merge or rename one item", idx,
                        static_cast<int64_t>(j), item.content);
        }
      }
      // The status is compared as given, without trimming or case folding, so ` pending` is
      // refused. A new status needs a counter here and an entry in the schema's enum.
      if (item.status == "pending") {
        ++resp.counts.pending;
      } else if (item.status == "in_progress") {
        ++resp.counts.in_progress;
      } else if (item.status == "completed") {
        ++resp.counts.completed;
      } else {
        return Errorf("todos[%d].status %q is invalid; use pending, in_progress, or completed", idx, item.status);
      }
      resp.todos.push_back(std::move(item));
    }
    // Each accepted item raised exactly one of the three counters, so total equals their sum.
    resp.counts.total = static_cast<int64_t>(resp.todos.size());
    auto out = json::Marshal(resp);
    if (!out.ok()) return Errorf("encode todo_write result: %w", out.error());
    return *out;
  }
};

// ---------------------------------------------------------------------------
// compress

constexpr size_t kMaxAnchorBytes = 512;
// This limit and the one above repeat the maxLength values in the schema text and have to change
// together with them. The code counts bytes while JSON Schema counts characters: an anchor of 300
// two-byte characters is within 512 characters but is refused as 600 bytes.
constexpr size_t kMaxFocusBytes = 2000;

struct compressArgs {
  std::string direction;
  std::string anchor;
  std::string focus;
};
TW_JSON_FIELDS(compressArgs, TW_JSON_FIELD(direction, "direction"), TW_JSON_FIELD(anchor, "anchor"),
               TW_JSON_FIELD(focus, "focus"));

// Checks the request and delegates the work: finding the anchor in the conversation and making the
// summary are left to the ContextCompressor bound to the context.
class CompressTool final : public Tool, public PlanModeClassifier {
 public:
  std::string Name() const override { return "compress"; }
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  std::string Description() const override {
    return "Compress a selected part of the current model-visible conversation without deleting visible history. "
           "Use only when the user explicitly asks for context compression. Choose `before` to summarize everything "
           "before the uniquely matched user turn while keeping that turn and later context, or `after` to "
           "summarize from that turn through the last completed turn while keeping the active turn. The anchor must "
           "be an exact, unique excerpt from a real user message; use a longer excerpt if the tool reports multiple "
           "matches.";
  }
  std::string Schema() const override {
    return R"({"type":"object","additionalProperties":false,"properties":{"direction":{"type":"string","enum":["before","after"],"description":"Which side of the anchor user turn to compress."},"anchor":{"type":"string","minLength":1,"maxLength":512,"description":"An exact, unique excerpt from one real user message in the current model-visible conversation."},"focus":{"type":"string","maxLength":2000,"description":"Optional guidance about facts or decisions the summary must preserve."}},"required":["direction","anchor"]})";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    compressArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid compress args: %w", err);
    // The initialiser is positional and all three members take strings, so a swapped order would
    // still compile. Trimming here means that the checks below, and the size limits, apply to the
    // text the compressor receives.
    CompressRequest req{std::string(TrimSpace(args.direction)), std::string(TrimSpace(args.anchor)),
                        std::string(TrimSpace(args.focus))};
    if (req.direction != "before" && req.direction != "after") {
      return Error::New("compress: direction must be before or after");
    }
    if (req.anchor.empty()) return Error::New("compress: anchor must not be empty");
    if (req.anchor.size() > kMaxAnchorBytes) {
      return Errorf("compress: anchor exceeds %d bytes", static_cast<int64_t>(kMaxAnchorBytes));
    }
    if (req.focus.size() > kMaxFocusBytes) {
      return Errorf("compress: focus exceeds %d bytes", static_cast<int64_t>(kMaxFocusBytes));
    }
    // Fetched only once the request is valid. The shared pointer held here keeps the compressor
    // alive until the call returns.
    std::shared_ptr<ContextCompressor> compressor = ContextCompressorFromContext(ctx);
    if (!compressor) return Error::New("compress is unavailable outside an active agent session");
    TW_ASSIGN_OR_RETURN(CompressResult result, compressor->CompressContext(ctx, req));
    auto out = json::Marshal(result);
    if (!out.ok()) return Errorf("encode compress result: %w", out.error());
    return *out;
  }
};

// ---------------------------------------------------------------------------
// Goal tools

struct goalToolValue {
  std::optional<goal::Snapshot> goal;
  std::string activation;
  std::string stop_reason;
  std::string instruction;
};
// The goal field is the one without the OmitEmpty flag; activation, stop reason and instruction
// carry it, so a plain reply is not padded with empty strings.
TW_JSON_FIELDS(goalToolValue, TW_JSON_FIELD(goal, "goal"), TW_JSON_FIELD(activation, "activation", json::OmitEmpty),
               TW_JSON_FIELD(stop_reason, "stopReason", json::OmitEmpty),
               TW_JSON_FIELD(instruction, "instruction", json::OmitEmpty));

Error decodeGoalArgs(std::string_view raw, auto& target, std::string_view tool) {
  // Blank arguments count as an empty object. That lets get_goal be called with no text at all,
  // and lets the other goal tools answer with their own message about a required field instead of
  // a parse error.
  if (TrimSpace(raw).empty()) raw = "{}";
  bool decode_failed = false;
  if (Error err = decodeStrictSingle(raw, target, decode_failed)) {
    return Errorf("invalid %s arguments: %w", tool, err);
  }
  return Error();
}

// Returns the trimmed copy, so callers should pass on the result and not the original text. The
// field name serves only the message.
Result<std::string> trimmedRequired(std::string_view text, std::string_view field) {
  std::string t(TrimSpace(text));
  if (t.empty()) return Errorf("%s is required and must be non-empty", field);
  return t;
}

// The limit of a present "max_goal_rounds": none for null.
Result<std::optional<uint64_t>> parseRoundLimit(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  // Null means unlimited and is a success with no value; absence is a separate case that callers
  // must settle before calling, since empty text is an error below.
  if (t == "null") return std::optional<uint64_t>();
  const Error bad = Error::New("max_goal_rounds must be null or a positive integer");
  // UINT64_MAX, 18446744073709551615, has 20 digits, so longer text cannot fit.
  if (t.empty() || t.size() > 20) return bad;
  uint64_t v = 0;
  for (char c : t) {
    // Accepting digits only rules out signs, fractions, exponents and quoted numbers: `-1`, `1.5`,
    // `1e3` and `"5"` all fail here.
    if (c < '0' || c > '9') return bad;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it happens, since unsigned arithmetic would wrap silently. With v
    // at 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; with 6 the
    // bound drops to 1844674407370955160 and the value is refused.
    if (v > (UINT64_MAX - d) / 10) return bad;
    v = v * 10 + d;
  }
  // Zero is not a limit; unlimited is written as null. A leading zero, as in `07`, is refused too.
  if (v == 0 || (t.size() > 1 && t[0] == '0')) return bad;
  return std::optional<uint64_t>(v);
}

// Turns a missing binding into an error, so the goal tools can use the owner without testing for
// it. ProviderVisible hides the tools in the same case, but a call may still arrive, and this
// check stops it.
Result<GoalLifecycleBinding> goalBinding(const Context& ctx) {
  std::optional<GoalLifecycleBinding> b = GoalLifecycleFromContext(ctx);
  if (!b) return Error::New("goal tool requires a current host-attested goal context");
  return *b;
}

// Puts the tool name, and the goal error's code if it has one, before the message: a code `x` from
// update_goal reads `update_goal [x]: ...`. The original error is wrapped with %w rather than
// flattened to text.
Error goalToolError(std::string_view tool, const Error& err) {
  if (const auto* ge = As<goal::Error>(err); ge != nullptr && !ge->code.empty()) {
    return Errorf("%s [%s]: %w", tool, ge->code, err);
  }
  return Errorf("%s: %w", tool, err);
}

// Builds the common reply of the goal tools. Without a view the goal stays unset and only the
// instruction is filled in.
Result<std::string> goalToolResultWithInstruction(const std::optional<goal::View>& view, std::string instruction) {
  goalToolValue v;
  if (view) {
    v.goal = goal::SnapshotOf(*view);
    // Zeroes the duration in this reply's snapshot only; the view it was taken from is const and
    // keeps its value.
    v.goal->work_duration_ms = 0;
    v.activation = view->activation;
    v.stop_reason = view->stop_reason;
  }
  v.instruction = std::move(instruction);
  auto out = json::Marshal(v);
  if (!out.ok()) return Errorf("encode goal result: %w", out.error());
  return *out;
}

// The `%s` is filled by ReplaceAll and not by a formatter, and nothing is escaped. The inserted
// description must therefore hold no quote or backslash that would break the surrounding JSON.
constexpr std::string_view kRoundLimitSchema =
    R"({"anyOf":[{"type":"integer","minimum":1},{"type":"null"}],"description":"%s"})";

// Offers the goal tools to the provider only while the context carries a lifecycle binding, the
// same condition that goalBinding enforces on execution.
class GoalToolBase : public Tool, public ContextualTool {
 public:
  bool ProviderVisible(const Context& ctx) const override { return GoalLifecycleFromContext(ctx).has_value(); }
};

// The limit stays raw JSON so that parseRoundLimit decides what a valid number is and words the
// error.
struct createGoalArgs {
  std::string objective;
  json::RawMessage max_goal_rounds;  // empty when absent; "null" when null
};
TW_JSON_FIELDS(createGoalArgs, TW_JSON_FIELD(objective, "objective"),
               TW_JSON_FIELD(max_goal_rounds, "max_goal_rounds"));

class CreateGoalTool final : public GoalToolBase {
 public:
  std::string Name() const override { return "create_goal"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Create one persisted same-session goal when the current direct human request is a long-running "
           "objective that should continue across autonomous rounds. You may infer that intent without requiring "
           "the user to name goal mode. Do not use this for routine single-turn work.";
  }
  std::string Schema() const override {
    // The inserted limit schema closes its own braces, so the tail starts with the brace that ends
    // `properties`.
    return R"({"type":"object","additionalProperties":false,"properties":{"objective":{"type":"string","minLength":1},"max_goal_rounds":)" +
           ReplaceAll(kRoundLimitSchema, "%s", "Optional positive automatic-round limit; omit or null for unlimited.") +
           R"(},"required":["objective"]})";
  }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    createGoalArgs args;
    TW_TRY(decodeGoalArgs(arguments, args, "create_goal"));
    TW_ASSIGN_OR_RETURN(std::string objective, trimmedRequired(args.objective, "objective"));
    goal::CreateRequest req{objective, std::nullopt};
    // Absent and null end alike here, with no limit; the test is needed because parseRoundLimit
    // refuses empty text.
    if (!args.max_goal_rounds.empty()) {
      TW_ASSIGN_OR_RETURN(req.max_goal_rounds, parseRoundLimit(args.max_goal_rounds.str()));
    }
    TW_ASSIGN_OR_RETURN(GoalLifecycleBinding b, goalBinding(ctx));
    // The authority from the binding travels with the request, as it does in update_goal; the read
    // in get_goal passes none.
    auto view = b.owner->CreateGoal(ctx, req, b.authority);
    if (!view.ok()) return goalToolError("create_goal", view.error());
    return goalToolResultWithInstruction(*view, "");
  }
};

// get_goal takes no members at all.
struct getGoalArgs {};
// Written by hand because the struct has no fields to list in TW_JSON_FIELDS. An object with a
// member is refused by the name of its first one, so `{"id":1}` reports `id`.
Error ReadJson(const json::Value& v, getGoalArgs&) {
  if (!v.IsObject())
    return Errorf("json: cannot unmarshal %s into Go value of type struct {}", v.IsArray() ? "array" : "value");
  if (v.size() > 0) return Errorf("json: unknown field %q", v.KeyAt(0));
  return Error();
}

// Reports the id and revision that update_goal demands, so a read normally comes before an update.
class GetGoalTool final : public GoalToolBase, public PlanModeClassifier {
 public:
  std::string Name() const override { return "get_goal"; }
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  std::string Description() const override {
    return "Read the current same-session goal, including its exact id/revision, objective, phase, admitted "
           "rounds, optional round limit, blocker reason, and live activation. Call this before update_goal.";
  }
  std::string Schema() const override { return R"({"type":"object","additionalProperties":false,"properties":{}})"; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    getGoalArgs args;
    TW_TRY(decodeGoalArgs(arguments, args, "get_goal"));
    TW_ASSIGN_OR_RETURN(GoalLifecycleBinding b, goalBinding(ctx));
    auto view = b.owner->GetGoal(ctx);
    if (!view.ok()) return goalToolError("get_goal", view.error());
    return goalToolResultWithInstruction(*view, "");
  }
};

// The optionals and the raw limit record whether a field was given, which decides both what an
// edit changes and which fields are later reported as ignored. A revision left at 0 stands for a
// missing one.
struct updateGoalInput {
  std::string goal_id;
  uint64_t revision = 0;
  std::string action;
  std::optional<std::string> objective;
  json::RawMessage max_goal_rounds;
  std::optional<std::string> blocked_reason;
};
TW_JSON_FIELDS(updateGoalInput, TW_JSON_FIELD(goal_id, "goal_id"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(objective, "objective"),
               TW_JSON_FIELD(max_goal_rounds, "max_goal_rounds"), TW_JSON_FIELD(blocked_reason, "blocked_reason"));

class UpdateGoalTool final : public GoalToolBase {
 public:
  std::string Name() const override { return "update_goal"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Update the exact current goal revision. edit, pause, and resume require current direct-human "
           "authority; complete and blocked are also allowed during the exact autonomous goal round. There is no "
           "continue action: leaving an active goal unchanged continues it automatically. Only edit consumes "
           "objective/max_goal_rounds; only blocked consumes blocked_reason. Omit unused fields; supplied unused "
           "fields are ignored.";
  }
  std::string Schema() const override {
    return R"({"type":"object","additionalProperties":false,"properties":{"goal_id":{"type":"string","minLength":1},"revision":{"type":"integer","minimum":1},"action":{"type":"string","enum":["edit","pause","resume","complete","blocked"]},"objective":{"anyOf":[{"type":"string"},{"type":"null"}],"description":"Replacement non-empty objective for edit; omit or null to keep it. Ignored for other actions."},"max_goal_rounds":)" +
           ReplaceAll(kRoundLimitSchema, "%s",
                      "Replacement limit for edit; omit to keep it, null removes the limit. Ignored for other "
                      "actions.") +
           R"(,"blocked_reason":{"anyOf":[{"type":"string"},{"type":"null"}],"description":"Non-empty concrete blocker required for blocked. Ignored for other actions."}},"required":["goal_id","revision","action"]})";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Looks at the raw text before decoding, so that a call such as `{"status":"complete"}` is
    // told how to use the present protocol instead of getting a plain decoding error. Once a
    // quoted `action` appears anywhere, the normal path handles the call.
    if (arguments.find("\"status\"") != std::string_view::npos &&
        arguments.find("\"action\"") == std::string_view::npos) {
      return Error::New(
          "legacy update_goal protocol is unsupported; call get_goal, then use goal_id, revision, and action; "
          "leaving an active goal unchanged continues automatically");
    }
    updateGoalInput in;
    TW_TRY(decodeGoalArgs(arguments, in, "update_goal"));
    const std::string goal_id(TrimSpace(in.goal_id));
    if (goal_id.empty() || in.revision == 0) return Error::New("goal_id and a positive revision are required");
    GoalUpdateRequest req;
    // The id and revision go to the owner together, so the request names one exact state of the
    // goal and not just whichever is current.
    req.ref = goal::Ref{goal_id, in.revision};
    req.action = in.action;
    // Only presence is noted here. The value is parsed for edit alone, so a malformed limit sent
    // with pause does not fail the call and is merely listed as ignored.
    const bool limit_present = !in.max_goal_rounds.empty();
    if (in.action == "edit") {
      if (!in.objective && !limit_present) return Error::New("edit requires objective and/or max_goal_rounds");
      if (in.objective) {
        TW_ASSIGN_OR_RETURN(std::string objective, trimmedRequired(*in.objective, "objective"));
        req.objective = std::move(objective);
      }
      if (limit_present) {
        TW_ASSIGN_OR_RETURN(std::optional<uint64_t> limit, parseRoundLimit(in.max_goal_rounds.str()));
        // The leading true marks the limit as changed, which keeps removal apart from no change:
        // null gives {true, none}, 5 gives {true, 5}, and an absent field never reaches this line.
        req.max_goal_rounds = goal::RoundLimitChange{true, limit};
      }
    } else if (in.action == "pause" || in.action == "resume" || in.action == "complete") {
    } else if (in.action == "blocked") {
      if (!in.blocked_reason) return Error::New("blocked requires blocked_reason");
      TW_ASSIGN_OR_RETURN(std::string reason, trimmedRequired(*in.blocked_reason, "blocked_reason"));
      // The first string is fixed by this tool; the model supplies only the second, the trimmed
      // reason.
      req.blocked_reason = goal::BlockReason{"model-blocked", std::move(reason)};
    } else {
      return Error::New("action must be one of edit|pause|resume|complete|blocked");
    }
    TW_ASSIGN_OR_RETURN(GoalLifecycleBinding b, goalBinding(ctx));
    auto view = b.owner->UpdateGoal(ctx, req, b.authority);
    if (!view.ok()) return goalToolError("update_goal", view.error());
    std::string instruction;
    // Decided by the phase in the returned view, not by the requested action, so the advice
    // follows the state the owner actually reports.
    if (view->phase == "complete" || view->phase == "blocked") {
      instruction =
          "Finish the current turn with an accurate final summary for the user; no further automatic goal round "
          "will be admitted.";
    }
    // Collected only after the update succeeded, so a refused call gives its error alone. A pause
    // sent with objective and blocked_reason succeeds and reports `objective, blocked_reason`.
    std::vector<std::string> ignored;
    if (in.objective && in.action != "edit") ignored.push_back("objective");
    if (limit_present && in.action != "edit") ignored.push_back("max_goal_rounds");
    if (in.blocked_reason && in.action != "blocked") ignored.push_back("blocked_reason");
    if (!ignored.empty()) {
      // The leading space separates this note from the closing advice above; when there is no such
      // advice, the TrimSpace below removes it.
      instruction += " " + Sprintf(
                               "Fields not applied: %s. Action %q ignores these fields; the returned goal "
                               "contains the effective state.",
                               Join(ignored, ", "), in.action);
    }
    return goalToolResultWithInstruction(*view, std::string(TrimSpace(instruction)));
  }
};

}  // namespace

// The factories are the way to these classes from outside, since the classes sit in the unnamed
// namespace. Each call makes a new object, which holds no state of its own.
ToolPtr NewTodoWrite() {
  return std::make_shared<TodoWriteTool>();
}
ToolPtr NewCompress() {
  return std::make_shared<CompressTool>();
}
ToolPtr NewCreateGoal() {
  return std::make_shared<CreateGoalTool>();
}
ToolPtr NewGetGoal() {
  return std::make_shared<GetGoalTool>();
}
ToolPtr NewUpdateGoal() {
  return std::make_shared<UpdateGoalTool>();
}

}  // namespace tw::tool::builtin
