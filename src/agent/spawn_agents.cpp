/*
 * Runs a JSON list of tasks as subagents and answers with one compact JSON document. prepareTasks
 * checks the whole list before any child starts; ExecuteDetailed then gives each task a thread,
 * joins them all, trims the results to size and encodes them. Read-only children may overlap,
 * while writers are chained by notifications in task order. spawnToolForContext decides per call
 * whether to put a wrapper around the spawner, which forces read-only children through the
 * context.
 */
#include "agent/spawn_agents.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "agent/agent.h"
#include "agent/dispatch.h"
#include "agent/read_subagent_result.h"
#include "agent/subagent_lifecycle.h"
#include "agent/subagent_progress.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_result.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// The same limit stands in the schema's maxItems, the description and the error text of
// prepareTasks; they have to change together.
constexpr int kSpawnMaxTasks = 8;

// The decoder does not rely on this schema: unknown fields, empty titles and the number of tasks
// are tested again in code.
constexpr std::string_view kSpawnSchema =
    R"({"type":"object","properties":{"tasks":{"type":"array","minItems":1,"maxItems":8,"items":{"type":"object","properties":{"title":{"type":"string","minLength":1},"task":{"type":"string","minLength":1},"profile":{"type":"string"},"read_only":{"type":"boolean"},"tools":{"type":"array","minItems":1,"items":{"type":"string"}}},"required":["title","task"],"additionalProperties":false}}},"required":["tasks"],"additionalProperties":false})";

// One child's entry in the answer. The status starts as "failed"; head is a preview of the answer,
// more tells that the answer was longer, and paths_more that a path list was cut.
struct spawnResult {
  std::string title;
  std::string status = "failed";
  std::string ref;
  std::string head;
  bool more = false;
  std::vector<std::string> read;
  std::vector<std::string> wrote;
  bool paths_more = false;
  std::string error_code;
  std::string error;
  bool retryable = false;
};
// The fields without OmitEmpty (title, status, more, retryable) are written even when empty or
// false.
TW_JSON_FIELDS(spawnResult, TW_JSON_FIELD(title, "title"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(ref, "ref", json::OmitEmpty), TW_JSON_FIELD(head, "head", json::OmitEmpty),
               TW_JSON_FIELD(more, "more"), TW_JSON_FIELD(read, "read", json::OmitEmpty),
               TW_JSON_FIELD(wrote, "wrote", json::OmitEmpty), TW_JSON_FIELD(paths_more, "paths_more", json::OmitEmpty),
               TW_JSON_FIELD(error_code, "error_code", json::OmitEmpty), TW_JSON_FIELD(error, "error", json::OmitEmpty),
               TW_JSON_FIELD(retryable, "retryable"));

// The answer document: {"agents": [...]}, compact, keys in declaration
// order.
struct spawnDocument {
  std::vector<spawnResult> agents;
};
TW_JSON_FIELDS(spawnDocument, TW_JSON_FIELD(agents, "agents", json::AlwaysList));

// In UTF-8 the bytes 0x80 to 0xBF continue a character and cannot start one.
bool spawnContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Moves a cut back to the start of a character. In "aé" (3 bytes) a cut at 2 would split the é, so
// 1 is returned.
size_t spawnCharStart(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && spawnContinuationByte(text[n])) --n;
  return n;
}

// The end of the first JSON value of text (an object or array scanned with
// strings respected, or a scalar up to white space); npos when unbalanced.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Blank text holds no value, so it counts as unbalanced too.
  if (i >= text.size()) return std::string_view::npos;
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  }
  // Braces and brackets share one depth and are not matched against each other; real syntax errors
  // are left to the parser. For {"a":"}"} x the brace inside the string is skipped and the result
  // is 9.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Error spawnUnknownField(std::string_view key) {
  return Errorf("json: unknown field %q", std::string(key));
}

// Null counts as an empty text or false. Range checks such as a blank title are left to
// prepareTasks.
Result<Spawner::spawnTask> decodeTask(const json::Value& v, bool strict) {
  if (!v.IsObject()) return Error::New("json: cannot unmarshal non-object into spawnTask");
  Spawner::spawnTask t;
  for (const auto& [key, value] : v.Members()) {
    if (key == "title" || key == "task" || key == "profile") {
      if (!value.IsString() && !value.IsNull()) {
        return Errorf("json: cannot unmarshal into field %s of type string", std::string(key));
      }
      std::string s = value.IsString() ? std::string(value.AsString()) : std::string();
      (key == "title" ? t.title : key == "task" ? t.task : t.profile) = std::move(s);
    } else if (key == "read_only") {
      if (!value.IsBool() && !value.IsNull())
        return Error::New("json: cannot unmarshal into field read_only of type bool");
      t.read_only = value.IsBool() && value.AsBool();
    } else if (key == "tools") {
      // Set even for null, so that an explicit null differs from an absent list: prepareTasks
      // refuses the first and accepts the second.
      t.has_tools = true;
      if (value.IsArray()) {
        for (const json::Value& e : value.Elements()) {
          if (!e.IsString()) {
            t.tools.clear();
            t.tools.push_back("\x01");  // marks a list that is not of texts
            break;
          }
          t.tools.emplace_back(e.AsString());
        }
      } else if (!value.IsNull()) {
        // The same marker for a value that is no array at all, so that prepareTasks answers both
        // mistakes with its own message.
        t.tools.push_back("\x01");
      }
    } else if (strict) {
      return spawnUnknownField(key);
    }
  }
  return t;
}

// Strict decoding serves the real run; the lenient form serves spawnToolForContext, which just
// looks at the tasks. A missing or null "tasks" gives an empty list, not an error, so callers test
// for that.
Result<std::vector<Spawner::spawnTask>> decodeTasks(std::string_view arguments, bool strict) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(arguments));
  if (!v.IsObject()) return Error::New("json: cannot unmarshal non-object into spawn_agents arguments");
  std::vector<Spawner::spawnTask> tasks;
  for (const auto& [key, value] : v.Members()) {
    if (key != "tasks") {
      if (strict) return spawnUnknownField(key);
      continue;
    }
    if (value.IsNull()) continue;
    if (!value.IsArray()) return Error::New("json: cannot unmarshal into field tasks of type array");
    for (const json::Value& e : value.Elements()) {
      TW_ASSIGN_OR_RETURN(Spawner::spawnTask t, decodeTask(e, strict));
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

// Rethrows the exception to reach its text; one not derived from std::exception gets a fixed
// wording.
std::string spawnPanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The spawner whose children are all read-only.
class readOnlySpawner final : public tool::Tool, public tool::PlanModeClassifier, public tool::DetailedExecutor {
 public:
  explicit readOnlySpawner(std::shared_ptr<const Spawner> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  std::string Description() const override { return inner_->Description(); }
  std::string Schema() const override { return inner_->Schema(); }
  // This claim, like PlanModeSafe, holds because both execute methods below put the forced
  // read-only mark into the context. A further way to run the inner spawner would need the mark
  // too.
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    return inner_->Execute(withForcedReadOnlySpawn(ctx), arguments);
  }
  tool::DetailedResult ExecuteDetailed(const Context& ctx, std::string_view arguments) const override {
    return inner_->ExecuteDetailed(withForcedReadOnlySpawn(ctx), arguments);
  }
  std::shared_ptr<const event::ShellExecution> ExecutionDescriptor(std::string_view) const override { return nullptr; }

 private:
  std::shared_ptr<const Spawner> inner_;
};

}  // namespace

// The budget applies to the quoted form, where escapes count. The text shrinks by a quarter until
// it fits, so it may end well under budget: 400 ASCII letters with a budget of 256 go to 300 and
// then to 225.
std::string boundedJSONText(std::string_view text, size_t budget) {
  std::string_view t = text;
  while (!t.empty() && json::QuotedLength(t) > budget) {
    t = t.substr(0, spawnCharStart(t, t.size() * 3 / 4));
  }
  return std::string(t);
}

// Keeps the longest run of leading paths that fits. It stops at the first one that does not, even
// if a later, shorter path would; the flag then tells that some were left out.
std::pair<std::vector<std::string>, bool> boundedPathList(const std::vector<std::string>& paths, size_t budget) {
  std::vector<std::string> kept;
  size_t left = budget;
  for (const std::string& p : paths) {
    // One more than the quoted length, for the separating comma.
    const size_t cost = json::QuotedLength(p) + 1;
    if (cost > left) return {kept, true};
    kept.push_back(p);
    left -= cost;
  }
  return {kept, false};
}

// The order of the tests decides: a cancelled call outranks all child states. One completed and
// one failed give "partial"; one cancelled and one failed give "failed"; an empty list gives
// "cancelled".
std::string spawnGroupStatus(const std::vector<std::string>& statuses, bool cancelled_call) {
  size_t completed = 0;
  size_t cancelled = 0;
  for (const std::string& s : statuses) {
    completed += s == "completed";
    cancelled += s == "cancelled";
  }
  if (cancelled_call || cancelled == statuses.size()) return "cancelled";
  if (completed == 0) return "failed";
  if (completed < statuses.size()) return "partial";
  return "completed";
}

// The runner is held weakly, so the spawner does not keep it alive, and callers of runner() test
// for null.
std::shared_ptr<Spawner> NewSpawner(std::weak_ptr<const SubagentRunner> runner) {
  return std::make_shared<Spawner>(std::move(runner));
}

std::string Spawner::Description() const {
  return "Run 1–8 independent tasks in fresh subagent sessions and wait for their results. Read-only tasks run "
         "concurrently; writable tasks run one at a time. Children cannot delegate and do not see this "
         "conversation. Supply self-contained tasks. Optional profile selects a configured subagent; tools only "
         "narrows its tools. Plan mode always forces read-only. Results include execution status, a bounded answer "
         "preview and a reference for read_subagent_result. There is no background execution, continuation, or "
         "dependency graph.";
}

std::string Spawner::Schema() const {
  return std::string(kSpawnSchema);
}

// The first bad task fails the whole call, before any child has been started. In the result,
// specs[i] belongs to tasks[i], which ExecuteDetailed relies on.
Result<Spawner::prepared> Spawner::prepareTasks(const Context& ctx, std::string_view arguments) const {
  std::shared_ptr<const SubagentRunner> runner_ = runner();
  if (!runner_) return Error::New("subagents are unavailable");
  if (SubagentDepth(ctx) > 0) return Error::New("subagents cannot delegate");
  // The first value is split off so that its own errors are reported ahead of any text after it.
  // If it is unbalanced, the whole text goes to the parser, which then supplies the error.
  const size_t end = firstValueEnd(arguments);
  std::string_view first = arguments;
  if (end != std::string_view::npos) first = arguments.substr(0, end);
  Result<std::vector<spawnTask>> decoded = decodeTasks(first, true);
  if (!decoded.ok()) return Errorf("invalid spawn_agents arguments: %w", decoded.error());
  if (end != std::string_view::npos && !TrimSpace(arguments.substr(end)).empty()) {
    return Error::New("expected one argument object");
  }
  prepared out;
  out.tasks = std::move(*decoded);
  if (out.tasks.empty() || out.tasks.size() > kSpawnMaxTasks) return Error::New("spawn_agents requires 1–8 tasks");
  const tool::Registry* parent = runner_->parentRegistry();
  for (size_t i = 0; i < out.tasks.size(); ++i) {
    // Error messages count tasks from 1.
    const int n = static_cast<int>(i + 1);
    const spawnTask& t = out.tasks[i];
    if (TrimSpace(t.title).empty() || TrimSpace(t.task).empty()) return Errorf("task %d requires title and task", n);
    if (t.has_tools) {
      if (t.tools.empty() || (t.tools.size() == 1 && t.tools[0] == "\x01") ||
          std::find(t.tools.begin(), t.tools.end(), "\x01") != t.tools.end()) {
        return Errorf("task %d tools must be a nonempty array", n);
      }
      for (const std::string& name : t.tools) {
        // The names are looked up in the parent's registry; without one, any name is unknown.
        if (!parent || !parent->Get(name)) return Errorf("task %d: unknown tool %q", n, name);
      }
    }
    taskRequest req;
    req.tools = t.tools;
    req.read_only = t.read_only;
    Result<ProfileExecSpec> spec = runner_->buildTaskSpec(ctx, t.task, t.title, t.profile, req);
    if (!spec.ok()) return Errorf("task %d: %w", n, spec.error());
    if (Error err = runner_->preflight(ctx, *spec)) return Errorf("task %d: %w", n, err);
    out.specs.push_back(std::move(*spec));
  }
  return out;
}

// Drops the document when there is an error, for example after a cancellation, while
// ExecuteDetailed returns both.
Result<std::string> Spawner::Execute(const Context& ctx, std::string_view arguments) const {
  tool::DetailedResult r = ExecuteDetailed(ctx, arguments);
  if (r.err) return r.err;
  return std::move(r.output);
}

tool::DetailedResult Spawner::ExecuteDetailed(const Context& ctx, std::string_view arguments) const {
  tool::DetailedResult out;
  Result<prepared> prep = prepareTasks(ctx, arguments);
  if (!prep.ok()) {
    out.err = prep.error();
    return out;
  }
  prepared& p = *prep;
  // Taken again because the reference held by prepareTasks is gone and the runner may have ended
  // since. This one keeps it alive until the threads are joined.
  std::shared_ptr<const SubagentRunner> runner_ = runner();
  if (!runner_) {
    out.err = Error::New("subagents are unavailable");
    return out;
  }
  const size_t total = p.tasks.size();
  // Sized in advance and not grown afterwards: each thread writes just its own slot, so no lock is
  // needed.
  std::vector<spawnResult> results(total);
  std::optional<CallContextInfo> call = CallContext(ctx);
  const std::string parent_id = call ? call->parent_id : std::string();
  // Without a call context or a sink the children still run; their events go to the discard sink.
  const bool have_sink = call && !event::IsNilSink(call->sink);
  event::SinkPtr parent_sink = have_sink ? call->sink : event::DiscardSink;
  const bool plan_mode = call && call->plan_mode;
  std::shared_ptr<subagentProgressMerger> merger = newSubagentProgressMerger(RealClock(), parent_sink, parent_id);
  const Context group_ctx = withSubagentProgressMerger(ctx, merger);
  merger->directStatus(parent_id, "running");

  // The writer chain: each writer waits on the signal of the writer before
  // it and sets its own only after that one, so writers never overlap.
  auto chain = std::make_shared<Notification>();
  // The first writer has nobody to wait for, so the chain begins with a signal that is already
  // set.
  chain->Notify();
  {
    // The jthreads join when this block ends. The threads use locals of this function by
    // reference, so nothing below may run before that.
    std::vector<std::jthread> threads;
    threads.reserve(total);
    for (size_t i = 0; i < total; ++i) {
      // A copy, since after_writer is set per run.
      ProfileExecSpec spec = p.specs[i];
      std::shared_ptr<Notification> predecessor;
      std::shared_ptr<Notification> own;
      // Read-only runs stay out of the chain. For writer, reader, writer the third task waits for
      // the first, and the second waits for neither.
      if (runner_->writableRun(spec)) {
        own = std::make_shared<Notification>();
        predecessor = chain;
        spec.sched.after_writer = predecessor;
        chain = own;
      }
      const spawnTask& task = p.tasks[i];
      spawnResult& slot = results[i];
      // The index and the two signals are copied, as they end with the iteration; task and slot
      // refer to vector elements that outlive the threads.
      threads.emplace_back([&, spec = std::move(spec), predecessor, own, i]() mutable {
        spawnResult r;
        r.title = boundedInline(task.title, 160);
        try {
          // Under parent "c1" the first child is "c1/sub-1".
          const std::string sub_id = Sprintf("%s/sub-%d", parent_id, static_cast<int>(i + 1));
          event::SinkPtr child_sink =
              have_sink ? std::make_shared<nestedSink>(sub_id, parent_sink) : event::DiscardSink;
          Context cctx = withCallContext(group_ctx, sub_id, child_sink, nullptr, plan_mode);
          // A ledger per child keeps its receipts apart, so the paths below belong to this child
          // alone.
          auto child_ledger = std::make_shared<evidence::Ledger>();
          cctx = evidence::WithLedger(cctx, child_ledger);
          {
            event::Event e;
            e.kind = event::Kind::kToolDispatch;
            e.tool.id = sub_id;
            e.tool.parent_id = parent_id;
            e.tool.name = "subagent";
            std::string args = "{\"description\":";
            json::AppendQuoted(args, task.title);
            args += ",\"prompt\":";
            json::AppendQuoted(args, task.task);
            e.tool.args = args + "}";
            // Read here because spec is moved into the run further down.
            e.tool.read_only = spec.grant.read_only;
            parent_sink->Emit(std::move(e));
          }
          auto [text, err] = runner_->RunProfileSpec(cctx, std::move(spec));
          auto [answer, ref] = splitSubagentRunResult(text);
          r.ref = ref;
          r.status = "completed";
          if (err) {
            SubagentDisposition d = subagentErrorDisposition(err);
            r.error_code = d.error_code;
            r.status = d.status;
            r.retryable = d.retryable;
            r.error = boundedInline(err.Message(), 256);
            // A run error of this type carries the answer and the reference the child had reached;
            // they replace those split from the text.
            if (const SubagentRunError* re = As<SubagentRunError>(err)) {
              answer = re->outcome.final_answer;
              r.ref = re->outcome.ref;
            }
          }
          // Host receipts are removed before measuring, so they neither use up the preview nor set
          // more.
          answer = splitHostReceipts(answer).first;
          // The children share 8000 bytes, with at most 2000 for one: 1 to 4 tasks get 2000 each,
          // 5 get 1600, 8 get 1000. prepareTasks rules out a total of zero.
          const size_t head_limit = std::min<size_t>(8000 / total, 2000);
          if (answer.size() > head_limit) {
            r.head = answer.substr(0, spawnCharStart(answer, head_limit));
          } else {
            r.head = answer;
          }
          r.more = r.head.size() < answer.size();
          for (const evidence::Receipt& rc : child_ledger->Receipts()) {
            if (!rc.success) continue;
            // A receipt can count as both a read and a write, so its paths may appear in both
            // lists.
            if (rc.read) r.read.insert(r.read.end(), rc.paths.begin(), rc.paths.end());
            if (rc.write || rc.mutation) r.wrote.insert(r.wrote.end(), rc.paths.begin(), rc.paths.end());
          }
          for (std::vector<std::string>* l : {&r.read, &r.wrote}) {
            // Sorting comes first because unique drops only neighbouring duplicates.
            std::sort(l->begin(), l->end());
            l->erase(std::unique(l->begin(), l->end()), l->end());
          }
          // Looked up in the caller's ctx; cctx would yield the child's own ledger.
          if (std::shared_ptr<evidence::Ledger> parent_ledger = evidence::FromContext(ctx)) {
            parent_ledger->MergeChild(child_ledger->Summary());
          }
          event::Event e;
          e.kind = event::Kind::kToolResult;
          e.tool.id = sub_id;
          e.tool.parent_id = parent_id;
          e.tool.name = "subagent";
          e.tool.output = r.head;
          e.tool.err = r.error;
          e.tool.subagent_ref = r.ref;
          e.tool.subagent_status = r.status;
          e.tool.subagent_error_code = r.error_code;
          e.tool.subagent_retryable = r.retryable;
          parent_sink->Emit(std::move(e));
        } catch (...) {
          // An exception that left the thread function would end the process, so it becomes a
          // failed result and the other children go on.
          r.status = "failed";
          r.error_code = "subagent_error";
          r.error = "subagent panic: " + spawnPanicText(std::current_exception());
        }
        slot = std::move(r);
        // Outside the try block, so a failed writer signals too and does not block the ones after
        // it. The wait matters when a writer ends early: if the second fails at once, signalling
        // without it would let the third start while the first still writes.
        if (own) {
          predecessor->Wait();
          own->Notify();
        }
      });
    }
  }  // every task thread joined

  // The threads are joined, so the slots can be changed without a lock. These limits measure the
  // quoted form: a preview within its byte limit can still grow past it through escapes.
  for (spawnResult& r : results) {
    r.title = boundedJSONText(r.title, 256);
    r.error = boundedJSONText(r.error, 512);
    if (std::string h = boundedJSONText(r.head, 8000 / total); h.size() < r.head.size()) {
      r.head = std::move(h);
      r.more = true;
    }
    auto [read, read_cut] = boundedPathList(r.read, 4000 / total);
    auto [wrote, wrote_cut] = boundedPathList(r.wrote, 4000 / total);
    r.read = std::move(read);
    r.wrote = std::move(wrote);
    r.paths_more = read_cut || wrote_cut;
  }
  std::vector<std::string> statuses;
  // Collected here because results is moved into the document below.
  for (const spawnResult& r : results) statuses.push_back(r.status);
  // A cancelled call marks the group "cancelled" even if all children completed. The status is
  // sent before the merger is closed.
  merger->directStatus(parent_id, spawnGroupStatus(statuses, static_cast<bool>(ctx.Err())));
  merger->Close();
  Result<std::string> doc = json::Marshal(spawnDocument{std::move(results)});
  if (!doc.ok()) {
    out.err = doc.error();
    return out;
  }
  out.output = std::move(*doc);
  // The document is returned along with a cancellation error, so that results already reached are
  // not lost.
  out.err = ctx.Err();
  return out;
}

// Returns the tool unchanged unless it is a spawner whose children are all known to be read-only
// for this call; then it returns the wrapper, which reports itself as read-only.
tool::ToolPtr spawnToolForContext(const Context& ctx, tool::ToolPtr t, std::string_view arguments) {
  auto spawner = std::dynamic_pointer_cast<const Spawner>(t);
  if (!spawner || !spawner->runner()) return t;
  if (forceReadOnlySpawn(ctx)) return std::make_shared<readOnlySpawner>(spawner);
  Result<std::vector<Spawner::spawnTask>> tasks = decodeTasks(arguments, false);
  // Arguments that cannot be judged keep the original tool, whose own execution then reports what
  // is wrong with them.
  if (!tasks.ok() || tasks->empty() || tasks->size() > kSpawnMaxTasks) return t;
  for (const Spawner::spawnTask& task : *tasks) {
    // A task qualifies through its own flag or through a profile that is read-only. One task with
    // neither, or with a profile that cannot be resolved, keeps the original tool for the whole
    // call.
    if (task.read_only) continue;
    if (TrimSpace(task.profile).empty()) return t;
    Result<ProfileDefinition> def = ResolveProfileDefinition(spawner->runner()->profileLookup(), task.profile);
    if (!def.ok() || !def->ReadOnly) return t;
  }
  return std::make_shared<readOnlySpawner>(spawner);
}

}  // namespace tw::agent
