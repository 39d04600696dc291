// Secret-masking walks over the event records: each hook names the members
// that can hold text; numbers and flags carry none.

#include "event/event.h"
#include "event/sink.h"
#include "secrets/structured.h"

namespace tw::event {

namespace {

// Replaces a shared sub-record by a fresh, masked copy (the result never
// shares a pointee with the input). The pointer sits at `depth`.
template <class T, class F>
void freshCopy(std::shared_ptr<const T>& ptr, F&& mask_members) {
  // A null pointer stays null, so a sub-record that was not set is still not set after masking.
  if (!ptr) return;
  // The pointee may be shared with other copies of the event, so masking works on a new object. If
  // two events share one usage record, masking the first leaves the second reading the old one.
  // This is a plain copy of T: a pointer held inside T would still lead to the same object.
  auto copy = std::make_shared<T>(*ptr);
  mask_members(*copy);
  // Only this pointer moves to the masked record, which is const again from here on; other holders
  // keep the earlier one alive.
  ptr = std::move(copy);
}

// The caller works out the depth, because an amount sits at different levels within a cost quote.
void projectMoney(secrets::Projector& p, billing::Money& m, int depth) {
  p.Members(depth, m.amount, m.currency);
}

}  // namespace

// The list is kept by hand, and a text member missing from it would pass through unmasked. A new
// text field in Tool therefore belongs both here and in IsZero.
void ProjectFields(secrets::Projector& p, Tool& v, int depth) {
  p.Members(depth, v.run_state, v.diagnostic, v.id, v.name, v.args, v.todos, v.resolved_name, v.capability_id, v.output,
            v.err, v.presented_files, v.parent_id, v.attempt_id, v.file_diff, v.profile, v.subagent_ref,
            v.subagent_status, v.subagent_error_code, v.execution, v.workspace_paths);
}

// The line counts stay as they are, so after masking they still describe the original diff.
void ProjectFields(secrets::Projector& p, FileDiff& v, int depth) {
  p.Members(depth, v.diff);
}

void ProjectFields(secrets::Projector& p, Profile& v, int depth) {
  p.Members(depth, v.model, v.effort);
}

void ProjectFields(secrets::Projector& p, Approval& v, int depth) {
  p.Members(depth, v.id, v.tool, v.subject, v.reason, v.raw_input, v.kind, v.write_access, v.turn_id);
}

void ProjectFields(secrets::Projector& p, AskOption& v, int depth) {
  p.Members(depth, v.label, v.description);
}

// The options are records with a hook of their own, the one for AskOption above.
void ProjectFields(secrets::Projector& p, AskQuestion& v, int depth) {
  p.Members(depth, v.id, v.header, v.prompt, v.options);
}

void ProjectFields(secrets::Projector& p, AskAnswer& v, int depth) {
  p.Members(depth, v.question_id, v.selected);
}

void ProjectFields(secrets::Projector& p, Ask& v, int depth) {
  p.Members(depth, v.id, v.questions, v.turn_id);
}

void ProjectFields(secrets::Projector& p, MCPInteraction& v, int depth) {
  p.Members(depth, v.id, v.server, v.mode, v.message, v.requested_schema, v.url, v.elicitation_id, v.turn_id);
}

void ProjectFields(secrets::Projector& p, Compaction& v, int depth) {
  p.Members(depth, v.trigger, v.summary, v.archive);
}

void ProjectFields(secrets::Projector& p, GuardianResult& v, int depth) {
  p.Members(depth, v.id, v.tool, v.subject, v.outcome, v.risk_level, v.user_authorization, v.rationale);
  // Usage and pricing are walked by hand, naming the one text member to mask in each; everything
  // else in the copy keeps its value.
  freshCopy(v.usage, [&](provider::Usage& u) { p.Apply(u.finish_reason, depth + 3); });
  freshCopy(v.pricing, [&](provider::Pricing& pr) { p.Apply(pr.currency, depth + 3); });
}

void ProjectFields(secrets::Projector& p, StreamAttemptInfo& v, int depth) {
  p.Members(depth, v.id, v.action, v.reason);
}

void ProjectFields(secrets::Projector& p, WorkspaceChangedPayload& v, int depth) {
  p.Members(depth, v.changes, v.source, v.watch_state);
}

void ProjectFields(secrets::Projector& p, CompletionSummaryInfo& v, int depth) {
  p.Members(depth, v.verdict, v.review, v.gap_kinds);
}

void ProjectFields(secrets::Projector& p, ReceiptChange& v, int depth) {
  p.Members(depth, v.path);
}

// The exit code is a pointer to a number, so it needs neither masking nor a fresh copy and stays
// shared.
void ProjectFields(secrets::Projector& p, ReceiptVerification& v, int depth) {
  p.Members(depth, v.command, v.tool_call_id, v.tool_result_id);
}

void ProjectFields(secrets::Projector& p, ReceiptGap& v, int depth) {
  p.Members(depth, v.kind, v.detail);
}

void ProjectFields(secrets::Projector& p, CompletionReceipt& v, int depth) {
  p.Members(depth, v.assessment_kind, v.diff, v.verdict, v.changes, v.verifications, v.gaps, v.risks);
}

void ProjectFields(secrets::Projector& p, SessionContextSectionDiagnostics& v, int depth) {
  p.Members(depth, v.digest);
}

// The four sections are held by value and share one record type, whose hook above masks the digest
// and leaves the character count.
void ProjectFields(secrets::Projector& p, SessionContextDiagnostics& v, int depth) {
  p.Members(depth, v.digest, v.target_role, v.reasons, v.environment, v.workspace, v.background_memory,
            v.skills_catalog);
}

void ProjectFields(secrets::Projector& p, CacheDiagnostics& v, int depth) {
  p.Members(depth, v.prefix_hash, v.prefix_change_reasons, v.system_hash, v.tools_hash, v.session_context);
}

void ProjectFields(secrets::Projector& p, ExtensionStatusView& v, int depth) {
  p.Members(depth, v.label, v.detail, v.severity);
}

void ProjectFields(secrets::Projector& p, ExtensionKeyValue& v, int depth) {
  p.Members(depth, v.key, v.value);
}

void ProjectFields(secrets::Projector& p, ExtensionActionRef& v, int depth) {
  p.Members(depth, v.action_id, v.label);
}

// The progress value is a number and is left out; fields and actions are lists of records with
// their own hooks above.
void ProjectFields(secrets::Projector& p, ExtensionCardView& v, int depth) {
  p.Members(depth, v.title, v.markdown, v.text, v.fields, v.actions);
}

void ProjectFields(secrets::Projector& p, ExtensionFormField& v, int depth) {
  p.Members(depth, v.key, v.label, v.kind, v.options, v.default_value);
}

void ProjectFields(secrets::Projector& p, ExtensionFormView& v, int depth) {
  p.Members(depth, v.title, v.message, v.fields);
}

void ProjectFields(secrets::Projector& p, ExtensionNotificationView& v, int depth) {
  p.Members(depth, v.title, v.body, v.severity);
}

// The generation is not touched, so a masked surface still tells which runtime generation it
// belongs to.
void ProjectFields(secrets::Projector& p, ExtensionSurfacePayload& v, int depth) {
  p.Members(depth, v.plugin_id, v.surface_id, v.session_id, v.form_instance_id, v.kind, v.status, v.card, v.form,
            v.notification);
}

void ProjectFields(secrets::Projector& p, RuntimeStateSnapshot& v, int depth) {
  p.Members(depth, v.host_id, v.session_id, v.session_codec, v.projection_epoch, v.runtime_epoch, v.phase, v.turn_id,
            v.turn_status, v.persistence, v.persistence_err, v.interactions, v.todos, v.activity, v.recovery,
            v.goal_error, v.maintenance);
  // The goal may be unset. When present, its text members are named here, one level below the
  // snapshot's own.
  if (v.goal) {
    // Bound by reference so that masking changes the snapshot itself; a copy would be masked and
    // then dropped.
    goal::View& g = *v.goal;
    p.Members(depth + 1, g.id, g.objective, g.phase, g.activation, g.stop_reason);
    // A goal can exist without a blocked reason, so this is tested separately. With the snapshot
    // at depth 0, the goal's texts are at 1 and these two at 3.
    if (g.blocked_reason) p.Members(depth + 3, g.blocked_reason->code, g.blocked_reason->message);
  }
}

// Masks the event in place, so a caller that still needs the unmasked text must pass a copy.
// Usage, pricing and the cost quote are missing from this list because they are handled one by one
// below. A new text member of Event has to be added here as well.
void ProjectFields(secrets::Projector& p, Event& e, int depth) {
  p.Members(depth, e.message_id, e.attempt_id, e.session_id, e.runtime_epoch, e.submission_id, e.prompt_kind,
            e.interaction_state, e.domain_kind, e.domain_payload, e.turn_id, e.status, e.text, e.model_ref, e.detail,
            e.code, e.reasoning, e.memory_citations, e.tool, e.source, e.usage_source, e.team, e.cache_diagnostics,
            e.audience, e.approval, e.ask, e.mcp_interaction, e.extension, e.err, e.outcome, e.protocol_recovery,
            e.diagnostic, e.receipt, e.compaction, e.maintenance, e.session_operation, e.guardian, e.decision_receipt,
            e.recovery, e.retry_scope, e.stream_attempt, e.read_status, e.read_pause, e.read_completion, e.item_id,
            e.session_path, e.workspace, e.phase_name, e.completion, e.committed_message);
  freshCopy(e.usage, [&](provider::Usage& u) { p.Apply(u.finish_reason, depth + 2); });
  freshCopy(e.pricing, [&](provider::Pricing& pr) { p.Apply(pr.currency, depth + 2); });
  // Here q is already the fresh copy, so the changes below do not write to the quote object that
  // other events point to.
  freshCopy(e.cost_quote, [&](billing::CostQuote& q) {
    // For an event at depth 0, d is 2. The original amount is then masked at 3, the totals and the
    // selected amount at 4, a valuation's money at 5 and its own texts at 4, while the quote's
    // direct texts stay at 2.
    const int d = depth + 2;
    projectMoney(p, q.original, d + 1);
    // The loop variable is a reference, as in the valuations loop below; by value, the masked text
    // would be lost after each round.
    for (billing::Money& m : q.original_totals) projectMoney(p, m, d + 2);
    // A quote may have no selected amount, so it is dereferenced only when set.
    if (q.selected) projectMoney(p, *q.selected, d + 2);
    for (auto& [code, valuation] : q.valuations) {
      projectMoney(p, valuation.money, d + 3);
      p.Members(d + 2, valuation.basis, valuation.source, valuation.as_of);
    }
    p.Members(d, q.billing_mode, q.display_status, q.aggregate_mode, q.model_ref, q.usage_source, q.pricing_fingerprint,
              q.rate_date, q.rate_band, q.rated_at, q.incomplete_reason, q.catalog_source);
  });
}

// None of the records from here on is a direct member of Event, so the walk above does not name
// them.
void ProjectFields(secrets::Projector& p, AnchorSafetyAudit& v, int depth) {
  p.Members(depth, v.mode, v.task_mode, v.reason);
}

void ProjectFields(secrets::Projector& p, ContractShadowAudit& v, int depth) {
  p.Members(depth, v.intent, v.verdict);
}

void ProjectFields(secrets::Projector& p, MemoryRecallHit& v, int depth) {
  p.Members(depth, v.id, v.scope, v.type, v.freshness);
}

void ProjectFields(secrets::Projector& p, MemoryRecallAudit& v, int depth) {
  p.Members(depth, v.hits, v.suppressed, v.shadow);
}

void ProjectFields(secrets::Projector& p, DelegationAdmissionAudit& v, int depth) {
  p.Members(depth, v.tool, v.verdict, v.reason);
}

void ProjectFields(secrets::Projector& p, ProtocolRecoveryAudit& v, int depth) {
  p.Members(depth, v.kind);
}

// The parent call, the provider request and the subagent reference are masked like free text,
// although they serve as identifiers.
void ProjectFields(secrets::Projector& p, SubagentLifecycleInfo& v, int depth) {
  p.Members(depth, v.phase, v.ref, v.parent_tool_call_id, v.skill, v.model, v.effort, v.status, v.error_code,
            v.validator_mode, v.validator_outcome, v.provider_request_id);
}

void ProjectFields(secrets::Projector& p, WorkspaceMutation& v, int depth) {
  p.Members(depth, v.tool_id, v.tool_name, v.paths);
}

}  // namespace tw::event
