/*
 * Turns in-process events into the flat records that are written as JSON. ToWire copies the fields
 * common to the kinds, settles the prompt identity, then switches on the kind to fill the matching
 * sub-record through one of the helpers. Absent sources mostly become absent optionals, which the
 * JSON layer leaves out. CompletionReceiptEvent runs the other way, rebuilding an event-side
 * receipt from a wire one, so it has to stay in step with completionReceiptWire. The functions
 * keep no state and work on the argument alone.
 */
#include "eventwire/wire.h"

#include "event/cost_quote.h"
#include "event/event.h"

namespace tw::eventwire {

using event::Kind;

std::string_view KindName(Kind kind) {
  return event::KindName(kind);
}

std::vector<MemoryCitation> ToWireMemoryCitations(const std::vector<provider::MemoryCitation>& citations) {
  std::vector<MemoryCitation> out;
  for (const provider::MemoryCitation& c : citations) {
    // A citation with all three fields blank has nothing to show. One non-empty field is enough to
    // keep it, so a note without id or source still goes out.
    if (c.id.empty() && c.source.empty() && c.note.empty()) continue;
    out.push_back(c);
  }
  return out;
}

Ask ToWireAsk(const event::Ask& ask) {
  Ask out;
  out.id = ask.id;
  out.turn_id = ask.turn_id;
  out.questions.reserve(ask.questions.size());
  for (const event::AskQuestion& q : ask.questions) {
    AskQuestion wq;
    wq.id = q.id;
    wq.header = q.header;
    wq.prompt = q.prompt;
    wq.multi = q.multi;
    wq.options.reserve(q.options.size());
    for (const event::AskOption& o : q.options) wq.options.push_back(AskOption{o.label, o.description});
    // The question is moved only after its options are complete; wq is not used again in this
    // round.
    out.questions.push_back(std::move(wq));
  }
  return out;
}

MCPInteraction ToWireMCPInteraction(const event::MCPInteraction& m) {
  // Filled by position, so the order must match the field order of the wire struct. Most members
  // are strings, and two swapped ones would still compile.
  return MCPInteraction{m.id, m.server, m.mode, m.message, m.requested_schema, m.url, m.elicitation_id, m.turn_id};
}

std::optional<DecisionReceipt> ToWireDecisionReceipt(const std::shared_ptr<const provider::DecisionReceipt>& receipt) {
  if (!receipt) return std::nullopt;
  // Copies the record out of the shared pointer, so the wire event does not depend on the lifetime
  // of the source.
  return *receipt;
}

CacheDiagnostics ToWireCacheDiagnostics(const event::CacheDiagnostics& d) {
  CacheDiagnostics out;
  out.prefix_hash = d.prefix_hash;
  out.prefix_changed = d.prefix_changed;
  out.prefix_change_reasons = d.prefix_change_reasons;
  out.system_hash = d.system_hash;
  out.tools_hash = d.tools_hash;
  out.log_rewrite_version = d.log_rewrite_version;
  out.tool_schema_tokens = d.tool_schema_tokens;
  out.cache_miss_tokens = d.cache_miss_tokens;
  out.cache_hit_tokens = d.cache_hit_tokens;
  // Session details are optional. Without them the member stays absent instead of becoming a
  // record of zeros.
  if (d.session_context) {
    const event::SessionContextDiagnostics& s = *d.session_context;
    auto section = [](const event::SessionContextSectionDiagnostics& x) {
      return SessionContextSection{x.digest, x.chars};
    };
    // Positional again: the four sections have the same type, so environment, workspace,
    // background memory and skills catalog must keep this order.
    out.session_context = SessionContextDiagnostics{s.version,
                                                    s.digest,
                                                    s.target_role,
                                                    s.reasons,
                                                    section(s.environment),
                                                    section(s.workspace),
                                                    section(s.background_memory),
                                                    section(s.skills_catalog)};
  }
  return out;
}

namespace {

// The five token counts, the reasoning tokens and the estimated flag.
Usage tokenCounts(const provider::Usage& u) {
  // Shared by usage events and guardian reviews. It leaves out source, context, session and cost
  // fields; toWireUsage adds those itself, while a guardian's usage gets at most a price.
  Usage out;
  out.prompt_tokens = u.prompt_tokens;
  out.completion_tokens = u.completion_tokens;
  out.total_tokens = u.total_tokens;
  out.cache_hit_tokens = u.cache_hit_tokens;
  out.cache_miss_tokens = u.cache_miss_tokens;
  out.reasoning_tokens = u.reasoning_tokens;
  out.estimated = u.estimated;
  return out;
}

std::optional<Usage> toWireUsage(const event::Event& e) {
  // A usage event without a usage record yields no sub-record, so a reader can tell missing counts
  // from counts of zero.
  if (!e.usage) return std::nullopt;
  const provider::Usage& u = *e.usage;
  Usage out = tokenCounts(u);
  out.source = e.usage_source;
  out.context_prompt_tokens = u.context_prompt_tokens;
  out.context_completion_tokens = u.context_completion_tokens;
  out.context_reasoning_tokens = u.context_reasoning_tokens;
  out.context_cache_hit_tokens = u.context_cache_hit_tokens;
  out.context_cache_miss_tokens = u.context_cache_miss_tokens;
  // The session totals come from the event, not from the usage record, which holds the counts
  // copied above.
  out.session_cache_hit_tokens = e.session_hit;
  out.session_cache_miss_tokens = e.session_miss;
  if (e.cache_diagnostics) out.cache_diagnostics = ToWireCacheDiagnostics(*e.cache_diagnostics);

  std::shared_ptr<const billing::CostQuote> quote = e.cost_quote;
  // A quote already attached to the event wins. One is worked out here only when there is none and
  // the event carries pricing; with neither, the cost fields keep their defaults and are omitted.
  if (!quote && e.pricing) quote = event::EnsureCostQuote(nullptr, e);
  if (quote) {
    out.cost_quote = *quote;
    // These repeat values that are also inside cost_quote, so a reader can use them without
    // opening the quote.
    out.cost_complete = quote->cost_complete;
    out.display_complete = quote->display_complete;
    out.display_status = quote->display_status;
    out.aggregate_mode = quote->aggregate_mode;
    out.original_totals = quote->original_totals;
    // A quote may exist without a selected amount. Then cost stays 0 and both currency fields stay
    // empty, while the quote and its original totals are still sent.
    if (quote->selected) {
      out.cost = quote->SelectedCostFloat();
      out.currency = quote->SelectedCurrencySymbol();
      out.currency_code = quote->SelectedCurrencyCode();
    }
  }
  return out;
}

Tool toWireTool(const event::Tool& t) {
  Tool out;
  out.run_state = t.run_state;
  out.diagnostic = t.diagnostic;
  out.verifying = t.verifying;
  out.id = t.id;
  out.name = t.name;
  out.args = t.args;
  out.todos = t.todos;
  out.todo_written = t.todo_written;
  out.resolved_name = t.resolved_name;
  out.capability_id = t.capability_id;
  out.output = t.output;
  out.err = t.err;
  out.read_only = t.read_only;
  out.truncated = t.truncated;
  out.duration_ms = t.duration_ms;
  out.started_at = t.started_at;
  out.ended_at = t.ended_at;
  out.partial = t.partial;
  out.arg_chars = t.arg_chars;
  out.refreshed = t.refreshed;
  out.parent_id = t.parent_id;
  out.attempt_id = t.attempt_id;
  out.subagent_ref = t.subagent_ref;
  out.subagent_status = t.subagent_status;
  out.subagent_error_code = t.subagent_error_code;
  out.subagent_retryable = t.subagent_retryable;
  // The nested file diff is flattened here into three members of the tool record.
  out.diff = t.file_diff.diff;
  out.added = t.file_diff.added;
  out.removed = t.file_diff.removed;
  // Profile and execution are copied only when the tool has them, so dereferencing needs these
  // checks.
  if (t.profile) out.profile = Profile{t.profile->model, t.profile->effort};
  if (t.execution) out.execution = *t.execution;
  out.presented_files = t.presented_files;
  return out;
}

Approval toWireApproval(const event::Approval& a) {
  Approval out;
  out.id = a.id;
  out.tool = a.tool;
  out.subject = a.subject;
  out.reason = a.reason;
  out.fresh = a.fresh;
  out.kind = a.kind;
  out.turn_id = a.turn_id;
  out.generation = a.generation;
  out.permission_revision = a.permission_revision;
  // The wire gets the normalized request, not the raw one. If normalizing yields nothing,
  // write_access stays absent and the approval goes out without it.
  if (const auto w = event::NormalizeWriteAccessApproval(a.write_access)) {
    // By position: two directory lists, the justification, then three flags. The lists share a
    // type, as do the flags, so a swap would go unnoticed by the compiler.
    out.write_access = WriteAccessApproval{w->directories,       w->display_directories,        w->justification,
                                           w->broad_home_access, w->ordinary_permission_needed, w->persist_allowed};
  }
  return out;
}

std::optional<CompletionReceipt> completionReceiptWire(const std::shared_ptr<const event::CompletionReceipt>& r) {
  if (!r) return std::nullopt;
  CompletionReceipt out;
  out.assessment_kind = r->assessment_kind;
  // The diff is held by pointer on the event side and by value on the wire.
  if (r->diff) out.diff = *r->diff;
  out.interrupted = r->interrupted;
  out.verdict = r->verdict;
  for (const event::ReceiptChange& c : r->changes) out.changes.push_back(ReceiptChange{c.path, c.reviewed});
  for (const event::ReceiptVerification& v : r->verifications) {
    // The trailing empty braces leave the exit code unset; the next line fills it if there is one.
    // An exit code of 0 is therefore a present value, distinct from a command that has none.
    ReceiptVerification wv{v.command, v.passed, v.stale, v.tool_call_id, v.tool_result_id, v.interrupted, {}};
    if (v.exit_code) wv.exit_code = *v.exit_code;
    out.verifications.push_back(std::move(wv));
  }
  for (const event::ReceiptGap& g : r->gaps) out.gaps.push_back(ReceiptGap{g.kind, g.detail});
  out.risks = r->risks;
  return out;
}

CompletionSummary toWireCompletionSummary(const event::CompletionSummaryInfo& c) {
  // The attention flag is carried with the rest: dropping it would tell the
  // front ends that nothing needs the user's eye.
  return CompletionSummary{c.verdict,           c.mutations, c.changed_files, c.checks_passed,       c.checks_failed,
                           c.checks_suppressed, c.review,    c.gap_kinds,     c.constraint_degraded, c.attention};
}

ReadStatus toWireReadStatus(const event::ReadStatusPayload& r) {
  // Fourteen values in the field order of ReadStatus. The neighbouring generation and sequence
  // share a type, as do covered and missing, so check both sides when adding or moving a member.
  return ReadStatus{r.verdict, r.read_id, r.generation, r.sequence, r.path,   r.intent,   r.state,
                    r.covered, r.missing, r.source_end, r.has_more, r.reason, r.recovery, r.active};
}

WorkspaceChanged toWireWorkspace(const std::shared_ptr<const event::WorkspaceChangedPayload>& w) {
  WorkspaceChanged out;
  // Unlike the other pointer helpers this returns a default record for a null payload, so a
  // workspace event still carries a workspace object, with an empty change list and all_paths
  // false.
  if (!w) return out;
  out.revisions = w->revisions;
  out.changes = w->changes;
  out.all_paths = w->all_paths;
  out.source = w->source;
  out.watch_state = w->watch_state;
  return out;
}

// The prompt identity of the four prompt kinds with an item id.
void applyPromptIdentity(const event::Event& e, Event& out) {
  // Without an item id there is nothing to identify the prompt by: prompt_id stays empty and
  // prompt_kind keeps what the caller copied from the event.
  if (e.item_id.empty()) return;
  switch (e.kind) {
    case Kind::kApprovalRequest:
      // An approval may name its own kind; the plain word approval is only the fallback for an
      // empty one.
      out.prompt_kind = e.approval.kind.empty() ? std::string("approval") : e.approval.kind;
      break;
    case Kind::kAskRequest:
      out.prompt_kind = "ask";
      break;
    case Kind::kMCPInteraction:
      out.prompt_kind = "mcp";
      break;
    // An answer does not reveal from its event kind which prompt it belongs to, so the prompt_kind
    // already copied from the event is kept and only the id is added below.
    case Kind::kPromptAnswered:
      break;
    default:
      // Returns rather than breaks, because other kinds may have an item id that is not a prompt
      // id.
      return;
  }
  out.prompt_id = e.item_id;
}

void applyNotice(const event::Event& e, Event& out) {
  out.code = e.code;
  out.decision_receipt = ToWireDecisionReceipt(e.decision_receipt);
  // Two levels exist on the wire: whatever is not a warning is sent as info.
  out.level = e.level == event::kLevelWarning ? "warn" : "info";
}

}  // namespace

Guardian ToWireGuardian(const event::GuardianResult& g) {
  Guardian out;
  out.id = g.id;
  out.tool = g.tool;
  out.subject = g.subject;
  out.outcome = g.outcome;
  out.risk_level = g.risk_level;
  out.user_authorization = g.user_authorization;
  out.rationale = g.rationale;
  out.duration_ms = g.duration_ms;
  // A review without usage is complete at this point; the rest only adds token counts and price.
  if (!g.usage) return out;
  Usage u = tokenCounts(*g.usage);
  if (g.pricing) {
    // Pricing works on events, so a temporary usage event is built with just the kind, the usage
    // and the pricing. It is never emitted.
    event::Event priced;
    priced.kind = Kind::kUsage;
    priced.usage = g.usage;
    priced.pricing = g.pricing;
    // A null quote leaves the usage with its token counts alone. Otherwise the quote and the
    // selected amount are copied; the completeness flags travel only inside cost_quote here.
    if (auto quote = event::EnsureCostQuote(nullptr, priced)) {
      u.cost_quote = *quote;
      u.cost = quote->SelectedCostFloat();
      u.currency = quote->SelectedCurrencySymbol();
      u.currency_code = quote->SelectedCurrencyCode();
    }
  }
  out.usage = std::move(u);
  return out;
}

std::optional<ExtensionSurface> ToWireExtensionSurface(
    const std::shared_ptr<const event::ExtensionSurfacePayload>& payload) {
  // No payload means no extension record, even though the event kind announces one.
  if (!payload) return std::nullopt;
  const event::ExtensionSurfacePayload& p = *payload;
  ExtensionSurface out;
  out.plugin_id = p.plugin_id;
  out.surface_id = p.surface_id;
  out.session_id = p.session_id;
  out.generation = p.generation;
  out.form_instance_id = p.form_instance_id;
  out.kind = p.kind;
  // Status, card, form and notification are tested independently of one another and of kind, so
  // the parts that are set are the ones sent.
  if (p.status) out.status = ExtensionStatus{p.status->label, p.status->detail, p.status->severity, p.status->progress};
  if (p.card) {
    ExtensionCard card;
    card.title = p.card->title;
    card.markdown = p.card->markdown;
    card.text = p.card->text;
    for (const auto& f : p.card->fields) card.fields.push_back(ExtensionKeyValue{f.key, f.value});
    // Progress is handed over as it is, so an absent value stays absent and is not turned into 0.
    card.progress = p.card->progress;
    for (const auto& a : p.card->actions) card.actions.push_back(ExtensionActionRef{a.action_id, a.label});
    out.card = std::move(card);
  }
  if (p.form) {
    ExtensionForm form;
    form.title = p.form->title;
    form.message = p.form->message;
    for (const event::ExtensionFormField& f : p.form->fields) {
      ExtensionFormField wf;
      wf.key = f.key;
      wf.label = f.label;
      wf.kind = f.kind;
      wf.options = f.options;
      // A default that is not a JSON document cannot be written: leave it out.
      if (!f.default_value.empty() && json::Valid(f.default_value.str())) wf.default_value = f.default_value;
      wf.required = f.required;
      form.fields.push_back(std::move(wf));
    }
    out.form = std::move(form);
  }
  if (p.notification) {
    out.notification = ExtensionNotification{p.notification->title, p.notification->body, p.notification->severity};
  }
  return out;
}

// Mirrors completionReceiptWire field by field: a member added to one conversion but not to the
// other would be lost when a receipt is stored and rebuilt.
std::shared_ptr<const event::CompletionReceipt> CompletionReceiptEvent(const std::optional<CompletionReceipt>& r) {
  if (!r) return nullptr;
  auto out = std::make_shared<event::CompletionReceipt>();
  out->assessment_kind = r->assessment_kind;
  // Optional values become shared pointers to const here, the form the event side uses; an absent
  // diff stays a null pointer.
  if (r->diff) out->diff = std::make_shared<const checkpoint::TurnChanges>(*r->diff);
  out->interrupted = r->interrupted;
  out->verdict = r->verdict;
  for (const ReceiptChange& c : r->changes) out->changes.push_back(event::ReceiptChange{c.path, c.reviewed});
  for (const ReceiptVerification& v : r->verifications) {
    event::ReceiptVerification ev{v.command, v.passed, v.stale, v.tool_call_id, v.tool_result_id, v.interrupted, {}};
    // Allocated only when the wire has a code, so 0 comes back as a pointer to 0 and a missing
    // code as null.
    if (v.exit_code) ev.exit_code = std::make_shared<const int64_t>(*v.exit_code);
    out->verifications.push_back(std::move(ev));
  }
  for (const ReceiptGap& g : r->gaps) out->gaps.push_back(event::ReceiptGap{g.kind, g.detail});
  out->risks = r->risks;
  return out;
}

Event ToWire(const event::Event& e) {
  Event out;
  // The name is copied into an owned string; a kind outside the name table gives an empty one.
  out.kind = std::string(event::KindName(e.kind));
  out.message_id = e.message_id;
  out.attempt_id = e.attempt_id;
  out.source = e.source;
  out.session_id = e.session_id;
  out.runtime_epoch = e.runtime_epoch;
  out.submission_id = e.submission_id;
  // A first value only: applyPromptIdentity may overwrite it for approval, ask and MCP prompts
  // that have an item id.
  out.prompt_kind = e.prompt_kind;
  out.turn_id = e.turn_id;
  out.sequence = e.sequence;
  out.status = e.status;
  out.text = e.text;
  out.detail = e.detail;
  out.reasoning = e.reasoning;
  out.item_id = e.item_id;
  out.session_path = e.session_path;
  out.session_reset = e.session_reset;

  // Must come after the common fields, since it relies on prompt_kind being copied already. Run
  // earlier, its result would be overwritten by the plain copy.
  applyPromptIdentity(e, out);
  if (!e.memory_citations.empty()) out.memory_citations = ToWireMemoryCitations(e.memory_citations);

  // From here on only the record belonging to the kind is filled, even if the event holds data for
  // others. A tool set on a notice, for instance, does not reach the wire.
  switch (e.kind) {
    case Kind::kToolDispatch:
    case Kind::kToolResult:
    case Kind::kToolProgress:
    case Kind::kToolResultPreview:
    case Kind::kToolStarted:
      // The five tool kinds share one record, and the kind name tells the reader which stage it
      // describes.
      out.tool = toWireTool(e.tool);
      break;
    case Kind::kUsage:
      out.usage = toWireUsage(e);
      break;
    case Kind::kNotice:
      applyNotice(e, out);
      break;
    case Kind::kApprovalRequest:
      out.approval = toWireApproval(e.approval);
      break;
    case Kind::kAskRequest:
      out.ask = ToWireAsk(e.ask);
      break;
    case Kind::kTurnDone:
      // The end of a turn gathers several independent optional results. Each pointer is checked by
      // itself, so a turn may report a recovery without a read pause, or an error without a
      // receipt.
      if (e.recovery) out.recovery = *e.recovery;
      out.outcome = e.outcome;
      if (e.read_pause) out.read_pause = *e.read_pause;
      if (e.read_completion) out.read_completion = *e.read_completion;
      out.checkpoint_turn = e.checkpoint_turn;
      out.receipt = completionReceiptWire(e.receipt);
      if (e.protocol_recovery) out.protocol_recovery = *e.protocol_recovery;
      if (e.diagnostic) out.diagnostic = *e.diagnostic;
      // Only the message text crosses over; with no error the member stays empty and is omitted.
      if (e.err) out.err = e.err.Message();
      break;
    case Kind::kCompactionStarted:
    case Kind::kCompactionDone:
      // One shape serves both the start and the end of a compaction, filled in field order:
      // trigger, messages, summary, archive.
      out.compaction =
          Compaction{e.compaction.trigger, e.compaction.messages, e.compaction.summary, e.compaction.archive};
      break;
    case Kind::kRetrying:
      // The same wire member as for a finished turn, so readers tell the two apart by kind.
      if (e.recovery) out.recovery = *e.recovery;
      out.retry_attempt = e.retry_attempt;
      out.retry_max = e.retry_max;
      out.retry_scope = e.retry_scope;
      break;
    case Kind::kGuardianAssessment:
      out.guardian = ToWireGuardian(e.guardian);
      break;
    case Kind::kExtensionSurface:
    case Kind::kExtensionStatus:
      out.extension = ToWireExtensionSurface(e.extension);
      break;
    case Kind::kStreamAttempt: {
      const event::StreamAttemptInfo& s = e.stream_attempt;
      out.stream_attempt = StreamAttempt{s.id, s.action, s.attempt, s.max, s.reason};
      break;
    }
    case Kind::kContextMaintenance:
      if (e.maintenance) out.maintenance = *e.maintenance;
      break;
    case Kind::kWorkspaceChanged:
      out.workspace = toWireWorkspace(e.workspace);
      break;
    case Kind::kTurnPhase:
      // The explicit phase name takes priority, with the event text as fallback. An empty name and
      // the text planning give phase planning, and text still carries the same words.
      out.phase = !e.phase_name.empty() ? e.phase_name : e.text.str();
      break;
    case Kind::kCompletionSummary:
      if (e.completion) out.completion = toWireCompletionSummary(*e.completion);
      break;
    case Kind::kMCPInteraction:
      out.mcp_interaction = ToWireMCPInteraction(e.mcp_interaction);
      break;
    case Kind::kReadStatus:
      if (e.read_status) out.read_status = toWireReadStatus(*e.read_status);
      break;
    case Kind::kSessionOperation:
      if (e.session_operation) out.session_operation = *e.session_operation;
      break;
    // Kinds without a sub-record, such as text deltas, are fully described by the common fields
    // copied above the switch.
    default:
      break;
  }
  return out;
}

// One entry for each record that the header describes with TW_JSON_RECORD. The types the header
// only aliases from other namespaces have no entry here.
TW_JSON_DEFINE(Profile);
TW_JSON_DEFINE(Tool);
TW_JSON_DEFINE(SessionContextSection);
TW_JSON_DEFINE(SessionContextDiagnostics);
TW_JSON_DEFINE(CacheDiagnostics);
TW_JSON_DEFINE(Usage);
TW_JSON_DEFINE(WriteAccessApproval);
TW_JSON_DEFINE(Approval);
TW_JSON_DEFINE(AskOption);
TW_JSON_DEFINE(AskQuestion);
TW_JSON_DEFINE(Ask);
TW_JSON_DEFINE(MCPInteraction);
TW_JSON_DEFINE(Compaction);
TW_JSON_DEFINE(Guardian);
TW_JSON_DEFINE(ExtensionStatus);
TW_JSON_DEFINE(ExtensionKeyValue);
TW_JSON_DEFINE(ExtensionActionRef);
TW_JSON_DEFINE(ExtensionCard);
TW_JSON_DEFINE(ExtensionFormField);
TW_JSON_DEFINE(ExtensionForm);
TW_JSON_DEFINE(ExtensionNotification);
TW_JSON_DEFINE(ExtensionSurface);
TW_JSON_DEFINE(ReceiptChange);
TW_JSON_DEFINE(ReceiptVerification);
TW_JSON_DEFINE(ReceiptGap);
TW_JSON_DEFINE(CompletionReceipt);
TW_JSON_DEFINE(StreamAttempt);
TW_JSON_DEFINE(WorkspaceChanged);
TW_JSON_DEFINE(CompletionSummary);
TW_JSON_DEFINE(ReadStatus);
TW_JSON_DEFINE(Event);

}  // namespace tw::eventwire
