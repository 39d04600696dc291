// Read envelopes as the model really receives them, and read cursors: the
// reads one run issued cursors for, and the check and rewrite of a cursor
// that comes back in a read_file call.

#include "agent/read_tasks.h"

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/tool_call.h"
#include "agent/tool_output_truncation.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "tool/errors.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// Gives each successful read an envelope covering what the model really saw, and lets a
// continuation cursor through only while it equals the one last issued for that read.
// readResultEnvelopeFor builds the envelope, stamps the run's identity into its cursor and
// remembers the result. On a later call resolveReadCursor decodes the cursor, has accept check it
// and rewrites it into an explicit offset and limit. Both work on the readTasks object that
// beginReadRun installs, so until a run has begun every cursor is refused.
constexpr std::string_view kArrow = "\xE2\x86\x92";  // U+2192

// Malformed JSON, a non-object and a missing or non-string path all give the empty string, which
// remember takes as "keep the stored path".
std::string pathArgument(std::string_view arguments) {
  Result<json::Value> v = json::Value::Parse(arguments);
  if (!v.ok() || !v->IsObject()) return "";
  std::optional<json::Value> p = v->Find("path");
  if (!p || !p->IsString()) return "";
  return std::string(p->AsString());
}

}  // namespace

// ---------------------------------------------------------------------------
// The reads of one run.

void readTasks::remember(std::string_view read_id, std::string_view argument_path,
                         const tool::ReadResultEnvelope& envelope) {
  if (read_id.empty()) return;
  // Decoded before the lock is taken, so parsing does not hold up other calls. Text that does not
  // decode counts as no cursor and ends the read.
  std::optional<tool::ReadCursor> cursor = tool::DecodeReadCursor(envelope.next_cursor);
  std::lock_guard lock(mu_);
  auto it = by_id_.find(read_id);
  // A read that issued no cursor is complete: no cursor can continue it
  // (accept asks for the one issued), so it is forgotten rather than kept
  // for the rest of the run, one entry per finished read.
  if (!cursor) {
    if (it != by_id_.end()) by_id_.erase(it);
    return;
  }
  readTask task;
  std::string arg(argument_path);
  // A continuation may arrive without a path argument; the one from the earlier call then stays on
  // record.
  if (arg.empty() && it != by_id_.end()) arg = it->second.argument_path;
  task.path = envelope.source.canonical_path;
  task.argument_path = std::move(arg);
  task.snapshot = envelope.source.snapshot;
  task.request_end = envelope.requested_range ? envelope.requested_range->end : 0;
  task.cursor = *cursor;
  task.issued = true;
  // One entry per id means only the latest cursor is valid: once a cursor starting at 201 replaces
  // one starting at 101, the older one fails the equality test in accept.
  if (it != by_id_.end()) {
    it->second = std::move(task);
  } else {
    by_id_.emplace(std::string(read_id), std::move(task));
  }
}

bool readTasks::accept(std::string_view resolved_path, const tool::ReadCursor& cursor) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(cursor.read_id);
  if (it == by_id_.end()) return false;
  const readTask& task = it->second;
  if (cursor.binding != binding_ || cursor.session_id != session_id_ || cursor.run_gen != generation_) return false;
  if (resolved_path != cursor.path || cursor.path != task.path) return false;
  // An envelope found stale has its snapshot cleared before it is remembered, so this test refuses
  // to continue such a read.
  if (cursor.snapshot.empty() || cursor.snapshot != task.snapshot) return false;
  // Whole-cursor equality also catches an altered start or end. Accepting does not use the cursor
  // up; it stays valid until remember replaces or erases the entry.
  return task.issued && task.cursor == cursor;
}

std::optional<readTask> readTasks::find(std::string_view read_id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(read_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Pure pieces.

std::string readWindowID(std::string_view call_id, std::string_view result_ref, std::string_view canonical_path) {
  Sha256Hasher h;
  h.Update(call_id);
  // The zero byte keeps field borders distinct, so "ab" + "c" and "a" + "bc" hash differently. The
  // explicit length is needed because a view built from the bare literal would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(result_ref);
  h.Update(std::string_view("\0", 1));
  h.Update(canonical_path);
  return "read-" + HexEncode(h.Finish().substr(0, 8));
}

tool::ReadResultEnvelope clipDeliveredRead(std::string_view full, std::string_view visible,
                                           const tool::ReadResultEnvelope& envelope) {
  std::optional<tool::ReadWindow> fw = tool::ParseReadWindow(full);
  std::optional<tool::ReadWindow> vw = tool::ParseReadWindow(visible);
  // Without line numbers on both sides nothing can be matched, so no line is claimed as delivered.
  if (!fw || !vw) return envelope.ClipTo("");
  std::string kept;
  for (size_t i = 0; i < vw->lines.size(); ++i) {
    const int64_t at = vw->first_line + static_cast<int64_t>(i) - fw->first_line;
    if (at < 0 || at >= static_cast<int64_t>(fw->lines.size())) break;
    // Stopping at the first difference keeps the result one unbroken run, and a line cut short by
    // truncation does not count as seen.
    if (fw->lines[static_cast<size_t>(at)] != vw->lines[i]) break;
    kept += std::to_string(vw->first_line + static_cast<int64_t>(i));
    kept += kArrow;
    kept += vw->lines[i];
    kept += '\n';
  }
  return envelope.ClipTo(kept);
}

Result<std::string> withResolvedReadWindow(std::string_view arguments, const tool::ReadCursor& cursor) {
  Result<json::Value> parsed = json::Value::Parse(arguments);
  if (!parsed.ok()) return Errorf("invalid args: %w", parsed.error());
  if (!parsed->IsObject()) return Errorf("invalid args: %w", json::TypeMismatch(*parsed, "object"));
  if (parsed->Find("offset"))
    return Error::New("cursor cannot be combined with offset; pass the issued cursor unchanged");
  if (parsed->Find("limit"))
    return Error::New("cursor cannot be combined with limit; pass the issued cursor unchanged");
  // Values are carried over as raw JSON, so the other arguments keep their exact spelling while
  // the map sorts the keys.
  std::map<std::string, std::string> members;  // sorted keys, raw values
  for (const auto& [key, value] : parsed->Members()) {
    if (key == "cursor") continue;
    members[std::string(key)] = std::string(value.Raw());
  }
  members["offset"] = std::to_string(cursor.next_start);
  // With next_start 200 and request_end 500 this gives offset 200 and limit 300. An end at or
  // below the start adds no limit.
  if (cursor.next_start < cursor.request_end) members["limit"] = std::to_string(cursor.request_end - cursor.next_start);
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : members) w.Key(key).Raw(raw);
  w.EndObject();
  if (w.error()) return Errorf("invalid args: %w", w.error());
  return w.Take();
}

toolOutcome readCursorRejected(std::string_view message, const toolCallPlan& plan) {
  toolOutcome o;
  o.output = "error: " + std::string(message);
  // A non-empty err_msg also makes readResultEnvelopeFor skip this outcome, so a refusal never
  // gets an envelope or a new cursor.
  o.err_msg = std::string(message);
  o.blocked = true;
  tool::OperationDiagnostic d;
  d.code = "READ_CURSOR_INVALID";
  d.operation_id = plan.call.id;
  d.path = pathArgument(plan.call.arguments);
  d.recovery = "inspect a fresh explicit range; do not reuse the rejected cursor";
  o.diagnostic = std::move(d);
  return o;
}

// ---------------------------------------------------------------------------
// The agent's side.

void Agent::beginReadRun() {
  std::string session = cacheSessionIdentity();
  std::lock_guard lock(impl_->reads.mu);
  ++impl_->reads.run_gen;
  // Replacing the whole object drops every earlier read at once. A call still holding the old
  // shared pointer keeps using the old run's data.
  impl_->reads.tasks = std::make_shared<readTasks>(std::move(session), impl_->reads.run_gen, randomBase32(26));
}

// Null until beginReadRun has run once, so callers must test it.
std::shared_ptr<readTasks> Agent::currentReadTasks() const {
  std::lock_guard lock(impl_->reads.mu);
  return impl_->reads.tasks;
}

std::optional<tool::ReadResultEnvelope> Agent::readResultEnvelopeFor(const Context& ctx, const provider::ToolCall& call,
                                                                     const toolOutcome& outcome) {
  const tool::Registry* registry = impl_->tools.get();
  if (!registry || !outcome.err_msg.empty() || outcome.blocked) return std::nullopt;
  tool::ResolvedName res = registry->ResolveCall(call.name);
  // A name that resolves to several candidates gets no envelope, as the tool behind it is not
  // certain.
  if (!res.tool || !res.candidates.empty()) return std::nullopt;
  auto* provider = tool::Ability<tool::ReadEnvelopeProvider>(res.tool);
  if (!provider) return std::nullopt;
  const std::string& delivered = outcome.raw_output.empty() ? outcome.output : outcome.raw_output;
  std::optional<tool::ReadResultEnvelope> env;
  if (outcome.read_envelope) {
    env = *outcome.read_envelope;
    std::optional<tool::ReadWindow> w = tool::ParseReadWindow(delivered);
    // The supplied envelope must describe the delivered text. If that text is no read window,
    // claiming any delivered range already makes it stale.
    const bool stale = w ? tool::WindowDigest(env->source.canonical_path, w->first_line, w->lines) != env->window_digest
                         : !env->delivered_ranges.empty();
    // Drops every claim tied to the old content and reports more to read, so the caller cannot
    // take the file as fully seen.
    if (stale) {
      env->source.snapshot.clear();
      env->delivered_ranges.clear();
      env->source_end.reset();
      env->has_more = true;
      env->eof = false;
    }
  } else {
    env = provider->ReadEnvelope(ctx, call.arguments, delivered);
    if (!env) return std::nullopt;
  }
  // Must come before the cursor is stamped below, so that the cursor sent out belongs to the
  // clipped envelope.
  if (!outcome.raw_output.empty() && outcome.raw_output != outcome.output) {
    env = clipDeliveredRead(outcome.raw_output, outcome.output, *env);
  }
  // A long read's complete text was hashed as it was masked.
  env->result_ref = !outcome.raw_output.empty() && !outcome.raw_output_ref.empty() ? outcome.raw_output_ref
                                                                                   : toolResultRef(call.id, delivered);
  // A continuation keeps the id of its first read, so remember updates that entry. A new read
  // derives its id from result_ref, which must therefore be set first.
  env->read_id = outcome.read_task_id.empty() ? readWindowID(call.id, env->result_ref, env->source.canonical_path)
                                              : outcome.read_task_id;
  env->source.workspace_id = impl_->cfg.workspace_id;
  std::shared_ptr<readTasks> tasks = currentReadTasks();
  // Fills in the identity fields accept compares. Re-encoding before remember makes the stored
  // cursor equal to the one handed out.
  if (std::optional<tool::ReadCursor> c = tool::DecodeReadCursor(env->next_cursor)) {
    c->read_id = env->read_id;
    if (tasks) {
      c->session_id = tasks->sessionID();
      c->run_gen = tasks->generation();
      c->binding = tasks->binding();
    }
    env->next_cursor = tool::EncodeReadCursor(*c);
  }
  if (tasks) tasks->remember(env->read_id, pathArgument(call.arguments), *env);
  return env;
}

stageResult Agent::resolveReadCursor(toolCallPlan& plan) {
  stageResult r;
  Result<json::Value> args = json::Value::Parse(plan.exec_args);
  // Arguments that are not an object, or hold no usable cursor, pass through unchanged; this stage
  // judges cursors only.
  if (!args.ok() || !args->IsObject()) return r;
  std::optional<json::Value> token = args->Find("cursor");
  if (!token || !token->IsString() || token->AsString().empty()) return r;
  auto refuse = [&](std::string_view message) {
    r.stop = true;
    r.outcome = readCursorRejected(message, plan);
    return r;
  };
  std::optional<tool::ReadCursor> cursor = tool::DecodeReadCursor(token->AsString());
  if (!cursor) return refuse("the read continuation cursor is malformed; re-read the file with read_file");
  std::string path;
  if (std::optional<json::Value> p = args->Find("path"); p && p->IsString()) path = std::string(p->AsString());
  // The tool's own resolution replaces the plain argument, so the path checked is the one the tool
  // would read.
  if (auto* resolver = tool::Ability<tool::ReadPathResolver>(plan.exec_tool)) {
    Result<std::string> resolved = resolver->ResolveReadPath(plan.exec_args);
    if (!resolved.ok()) return refuse(resolved.error().Message());
    path = *resolved;
  }
  if (!HasPrefix(path, "/") && !impl_->cfg.workspace_root.empty()) path = JoinPath(impl_->cfg.workspace_root, path);
  // accept compares paths as text, so both forms must be normal: "src/../a.txt" under "/w" becomes
  // "/w/a.txt".
  path = CleanPath(path);
  std::shared_ptr<readTasks> tasks = currentReadTasks();
  if (!tasks || !tasks->accept(path, *cursor)) {
    return refuse(
        "the read continuation cursor is not valid for this file or session; re-read the file with read_file");
  }
  Result<std::string> rewritten = withResolvedReadWindow(plan.exec_args, *cursor);
  if (!rewritten.ok()) return refuse(rewritten.error().Message());
  // All three copies change together, so execution, permission and evidence refer to the same
  // window.
  plan.exec_args = *rewritten;
  plan.perm_args = *rewritten;
  plan.evidence_args = *rewritten;
  plan.read_task_id = cursor->read_id;
  plan.read_snapshot = cursor->snapshot;
  return r;
}

}  // namespace tw::agent
