// The composition of a turn's model input: the plan-mode notice, the
// memory-update block of the memory changes since the last input, the hook
// contexts, the referenced context and the automatic memory recall; the
// common start of every model turn (pinned context staged before the
// runner is asked); the reference turns and the images a submission names.

#include "control/compose.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/pinned_revision.h"
#include "agent/user_message_text.h"
#include "attachment/error.h"
#include "attachment/service.h"
#include "base/path.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/route.h"
#include "capability/semantic.h"
#include "control/controller.h"
#include "control/refs_resolve.h"
#include "control/route_gate.h"
#include "control/submission_sources.h"
#include "control/team_inbox.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "event/sink.h"
#include "extension/dispatch/dispatch.h"
#include "memory/set.h"
#include "provider/message.h"
#include "session/service.h"

namespace tw::control {

// stripPlanModeNotice recognises this notice by its exact text, so after a change of wording,
// input composed with the earlier wording is no longer stripped.
const std::string_view kPlanModeNotice =
    "[Plan mode — planning workflow. You are planning, not implementing. First gather the context the task needs: "
    "read the relevant files, search the workspace and delegate focused, read-only research where it helps. Ask "
    "clarifying questions with `ask` when the request is ambiguous, and keep your planning notes with `todo_write`. "
    "Do not begin the implementation: make no file writes, run no shell command that changes state, install no "
    "capability, change no memory, delegate to no agent that can write, and start or stop no long-lived process. The "
    "host blocks every state-changing action until the plan is approved. Decisions that genuinely belong to the user "
    "(scope, trade-offs, names, anything you cannot find out yourself) are settled with `ask` before you plan; for "
    "everything else state your assumptions in the plan. When you are ready, present one structured plan: the goal, "
    "the steps in order with the files each one touches, how the result will be checked, and the risks. Then stop "
    "and end your turn. The user will be asked to approve the plan before any implementation begins.]";

// afterPlanModeTurn sends this text and IsSyntheticUserMessage compares a whole message with it,
// so both must keep using the same constant.
const std::string_view kPlanApprovedNotice =
    "[Plan approved. The user approved the plan above; plan mode is off. Carry out the plan now, step by step, "
    "checking each step as you go, and report what changed when you are done.]";

const std::string_view kProtocolRecoveryPrompt =
    "Continue the interrupted task from valid history. Preserve completed tool results. For calls with unknown "
    "outcomes, inspect workspace or external state before deciding whether a retry is needed; read-only or "
    "idempotent calls may be retried when useful.";

namespace {

// Skips only spaces, tabs, carriage returns and newlines. The result is a view into the argument
// and lives no longer than it.
std::string_view trimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// Removes a leading plan-mode notice and the empty line after it.
bool stripPlanModeNotice(std::string& text) {
  std::string_view t = trimLeftSpace(text);
  // On a mismatch the text stays exactly as it was, leading blanks included, because only the
  // local view was trimmed.
  if (!HasPrefix(t, kPlanModeNotice)) return false;
  t.remove_prefix(kPlanModeNotice.size());
  // t still points into text, so a separate string is built first and then assigned.
  text = std::string(trimLeftSpace(t));
  return true;
}

// The audit record of a recall.
event::MemoryRecallAudit memoryRecallAudit(const memory::RecallResult& r) {
  // Hits are copied with their identity, freshness and score but without the memory's text.
  event::MemoryRecallAudit a;
  for (const memory::RecallHit& h : r.hits) {
    event::MemoryRecallHit hit;
    hit.id = h.memory.id;
    hit.revision = h.memory.revision;
    hit.scope = h.memory.scope;
    hit.type = h.memory.type;
    hit.freshness = h.freshness;
    hit.score = h.score;
    a.hits.push_back(std::move(hit));
  }
  // Shadow hits go to a list of their own, with only an id and a score, so they are not mistaken
  // for recalled memories.
  for (const memory::ShadowHit& h : r.shadow_hits) {
    event::MemoryRecallHit hit;
    hit.id = h.id;
    hit.score = h.score;
    a.shadow.push_back(std::move(hit));
  }
  a.used_chars = r.used_chars;
  a.omitted = r.omitted;
  a.suppressed = r.suppressed;
  return a;
}

// The references of a synchronous turn, frozen before it runs:
// the turn uses them instead of resolving its input again.
const ContextKey<resolvedReferences> frozenTurnReferencesKey{"frozenTurnReferences"};

}  // namespace

// Transient blocks and the plan-mode notice can each hide the other at the front, so both are
// stripped in turn until a pass changes nothing, at most four times. With a block, the notice, a
// second block and then the words, the first pass removes the block and the notice, the second
// pass the other block, and the third finds no change.
std::string StripComposePrefixes(std::string_view text) {
  std::string out(text);
  for (int pass = 0; pass < 4; ++pass) {
    std::string before = out;
    out = agent::StripTransientUserBlocks(out);
    stripPlanModeNotice(out);
    if (out == before) break;
  }
  return std::string(TrimSpace(out));
}

std::string StripReferencedContextPrefix(std::string_view text) {
  constexpr std::string_view kHeading = "Referenced context:";
  std::string_view rest = TrimSpace(text);
  if (!HasPrefix(rest, kHeading)) return std::string(text);
  rest.remove_prefix(kHeading.size());
  for (;;) {
    rest = trimLeftSpace(rest);
    if (rest.empty() || rest[0] != '<') break;
    const size_t end = rest.find_first_of(" >\t\r\n");
    if (end == std::string_view::npos || end == 1) break;
    const std::string_view name = rest.substr(1, end - 1);
    // An unknown tag ends the loop, so markup that the user typed after the references stays in
    // the text.
    if (name != "file" && name != "dir" && name != "resource" && name != "image" && name != "path-instructions") {
      break;
    }
    const std::string close = "</" + std::string(name) + ">";
    const size_t at = rest.find(close);
    // A block without its closing tag is kept together with all that follows it, since its end
    // cannot be told from the user's words.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + close.size());
  }
  return std::string(trimLeftSpace(rest));
}

// The approval notice must be all that is left after stripping; a user message that merely quotes
// it does not count as synthetic.
bool IsSyntheticUserMessage(std::string_view text) {
  if (agent::IsHostRecoveryGuidance(text)) return true;
  return TrimSpace(agent::StripTransientUserBlocks(text)) == kPlanApprovedNotice;
}

// No notes give an empty string, so the caller can put the result in front of any input. Otherwise
// the block ends with an empty line that separates it from that input.
std::string memoryUpdateBlock(const std::vector<std::string>& notes) {
  if (notes.empty()) return "";
  std::string out = "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n";
  for (const std::string& n : notes) out += "- " + n + "\n";
  out += "</memory-update>\n\n";
  return out;
}

// Adds the notice without looking at the current mode; that decision belongs to the caller.
std::string withPlanModeNotice(std::string_view input) {
  return std::string(kPlanModeNotice) + "\n\n" + std::string(input);
}

// --- The memory manager's notes and recall.

std::vector<std::string> memoryManager::drainNotes() {
  // Taking and emptying the list under one lock gives each note to a single caller, even when two
  // inputs are composed at the same time.
  std::lock_guard lock(mu_);
  return std::exchange(notes_, {});
}

// The result is immutable and shared, so the lock covers only the pointer swap and a reader can go
// on using an earlier recall.
void memoryManager::setLastRecall(std::shared_ptr<const memory::RecallResult> recall) {
  std::lock_guard lock(mu_);
  last_recall_ = std::move(recall);
}

std::shared_ptr<const memory::RecallResult> memoryManager::lastRecall() const {
  std::lock_guard lock(mu_);
  return last_recall_;
}

void memoryManager::clearAutoRemember() {
  std::lock_guard lock(mu_);
  auto_writes_.clear();
}

// --- The controller's composition.

void Controller::initializeTurnComposition(const Options& o) {
  // pinned_loader_ is written here without mu_, unlike in SetPinnedContextLoader, so this must run
  // before other threads use the controller.
  pinned_loader_ = o.pinned_context_loader;
  ablation_ = o.ablation;
  skills_ = o.skills;
  skill_set_.enabled = o.skills;
  skill_set_.all = o.all_skills;
  skill_set_.store = o.skill_store;
  skill_set_.allStore = o.all_skill_store;
  disable_implicit_skill_invocation_ = o.disable_implicit_skill_invocation;
  skill_runner_ = o.skill_runner;
  read_only_skill_runner_ = o.read_only_skill_runner;
}

bool Controller::PlanMode() const {
  std::lock_guard lock(mu_);
  return plan_mode_;
}

// Pending memory notes are drained for synthetic turns as well, so whichever input comes next
// carries them. Recall is done for user turns alone. recall_query lets the caller search with the
// bare prompt; when it is empty, the whole input is the query.
std::string Controller::composeWithGoal(std::string_view input, bool user_turn, std::string_view recall_query) {
  const std::string_view query = recall_query.empty() ? input : recall_query;
  const std::vector<std::string> notes = memory_.drainNotes();
  std::string out = memoryUpdateBlock(notes) + std::string(input);
  if (!user_turn) return out;
  std::shared_ptr<const memory::RecallResult> recall;
  // When notes were just delivered, no recall is made. A result holding the query and the reason
  // is stored and audited in its place, so the last recall describes this turn and not an earlier
  // one.
  if (!notes.empty()) {
    auto skipped = std::make_shared<memory::RecallResult>();
    skipped->query = std::string(TrimSpace(query));
    skipped->suppressed = "memory update already supplies the new fact";
    memory_.setLastRecall(skipped);
    recall = std::move(skipped);
  } else if (!ablation_.Off(ablation::kRetrieval)) {
    // With retrieval ablated recall stays null, and the function returns below without an audit
    // record or a recall block.
    recall = std::make_shared<memory::RecallResult>(memory_.recall(query));
  }
  if (!recall) return out;
  event::RecordMemoryRecall(Sink(), memoryRecallAudit(*recall));
  if (!recall->Block().empty()) out += "\n\n" + recall->Block();
  return out;
}

// The finished input reads: memory update, plan-mode notice, hook contexts, the goal frame around
// references and prompt, then recalled memory. composeWithGoal adds the first and the last part,
// so it has to run after the others are joined.
std::string Controller::composeUserTurn(std::string_view prompt, std::string_view referenced_block) {
  std::string out;
  if (PlanMode()) out = std::string(kPlanModeNotice) + "\n\n";
  for (const std::string& c : takeHookContexts()) out += c + "\n\n";
  // A goal that waits for a person's decision frames the person's words.
  out += withGoalRecoveryFrame(withReferencedContext(referenced_block, prompt));
  // The prompt is passed separately as the recall query, so that the notice, the hook contexts and
  // the referenced files do not steer the memory search.
  return composeWithGoal(out, true, prompt);
}

std::string Controller::Compose(std::string_view text) {
  return composeUserTurn(text, "");
}

// Host-written text gets neither the plan-mode notice nor hook contexts nor a recall, only pending
// memory notes and, where there is an agent, its turn preferences.
std::string Controller::ComposeSynthetic(std::string_view text) {
  const std::string composed = composeWithGoal(text, false);
  return executor_ ? executor_->withTurnPreferences(composed) : composed;
}

// Returns a copy, which a later turn cannot change; before the first recall it is an empty result.
memory::RecallResult Controller::LastMemoryRecall() const {
  std::shared_ptr<const memory::RecallResult> r = memory_.lastRecall();
  return r ? *r : memory::RecallResult{};
}

// The system message stored in the session wins over the configured base prompt, since it is what
// the conversation carries.
std::string Controller::SystemPrompt() const {
  if (executor_) {
    if (agent::SessionPtr s = executor_->Session(); s && s->HasSystemMessage()) {
      // The presence check and this read are two separate calls, so the range is tested again
      // before its first message is used.
      agent::Transcript t = s->MessageRange(0, 1);
      if (!t.empty()) return t.front().content;
    }
  }
  return basePrompt();
}

// The base prompt is changed under mu_, and the session only after the lock is released. Without
// an agent just the base prompt changes, and SystemPrompt then returns it.
void Controller::ApplyExtensionSystemPrompt(std::string_view prompt) {
  {
    std::lock_guard lock(mu_);
    base_prompt_ = std::string(prompt);
  }
  if (!executor_) return;
  if (agent::SessionPtr s = executor_->Session())
    s->SetLeadingSystemPromptWithReason(prompt, "extension_system_prompt");
}

void Controller::WireCapabilityRouting(CapabilityRouting routing) {
  // The routing is built outside the lock and published as an immutable object. routeCapabilities
  // takes one pointer to it, so a turn works with a single version even if the routing is replaced
  // meanwhile.
  auto shared = std::make_shared<const CapabilityRouting>(std::move(routing));
  std::lock_guard lock(mu_);
  capability_routing_ = std::move(shared);
}

// Puts a block about the matching capabilities in front of the input. The input comes back
// unchanged when there is no routing or catalog, no user text, or nothing to render.
std::string Controller::routeCapabilities(const Context& ctx, const std::string& input) {
  std::shared_ptr<const CapabilityRouting> routing;
  {
    std::lock_guard lock(mu_);
    routing = capability_routing_;
  }
  if (!routing || !routing->catalog) return input;
  // What the user wrote is routed, not the text of the files and resources
  // its references brought in.
  const std::string message(TrimSpace(agent::StripTransientUserBlocks(agent::RawUserInput(ctx, input))));
  if (message.empty()) return input;
  capability::Catalog catalog = routing->catalog();
  // A skill the input invoked already runs in this turn: it is not offered.
  if (const std::string* invoked = ctx.Value(invokedSkillKey)) {
    std::erase_if(catalog.entries,
                  [&](const capability::Entry& e) { return e.kind == capability::kKindSkill && e.name == *invoked; });
  }
  capability::RouteDecision decision = capability::Route(message, catalog.entries);
  decision.capability_proxy = routing->capability_proxy;
  bool semantic = false;
  bool fallback = false;
  // The semantic router is asked only when there is a real choice: at least two candidates and
  // none marked require or prefer. Three candidates of which one is preferred keep the plain
  // decision.
  if (routing->router && decision.candidates.size() >= 2 &&
      std::none_of(decision.candidates.begin(), decision.candidates.end(), [](const capability::RouteCandidate& c) {
        return c.policy == capability::kAutoUseRequire || c.policy == capability::kAutoUsePrefer;
      })) {
    // The count is taken first because the decision is moved into the router. An unchanged count
    // is recorded as a fallback: three in and three out is one, three in and one out is not.
    const size_t before = decision.candidates.size();
    decision = routing->router->RouteSemantic(ctx, message, catalog, std::move(decision));
    semantic = true;
    fallback = decision.candidates.size() == before;
  }
  if (routing->audit) {
    routing->audit->RecordRoute(semantic, fallback);
    routing->audit->RecordDecision(decision);
  }
  // The agent is seeded even when the rendered block turns out empty, so its view of the route
  // does not depend on the text added to the input.
  if (executor_) executor_->SeedCapabilityRoute(decision.candidates, false, decision.capability_proxy);
  const std::string block = capability::RenderTransientBlock(decision);
  if (block.empty()) return input;
  return block + "\n\n" + input;
}

// Having no runtime, session or service is not an error but gives an empty path. An error means
// that the session directory could not be determined.
Result<std::string> Controller::PinnedContextPath(const Context& ctx) const {
  binding b = v3Binding();
  if (!b.runtime) return std::string();
  auto [ref, ok] = SessionRef();
  if (!ok || !b.service) return std::string();
  TW_ASSIGN_OR_RETURN(std::string dir, b.service->SessionDir(ctx, ref.host_id, ref.session_id));
  return JoinPath(dir, "pinned-context.json");
}

void Controller::SetPinnedContextLoader(PinnedContextLoader loader) {
  std::lock_guard lock(mu_);
  pinned_loader_ = std::move(loader);
}

// The extensions at "input.receive" may rewrite the input or block it;
// the user's text is never lost: on error or block it comes back as it was.
std::tuple<std::string, bool, Error> Controller::interceptInputReceive(const Context& ctx, std::string_view input) {
  std::shared_ptr<extension::dispatch::Dispatcher> d = loadExtensions();
  if (!d) return {std::string(input), false, Error()};
  // The dispatcher works on this payload in place, so the possibly rewritten text is read back
  // from it at the end. The returned tuple is the text, whether the turn is blocked, and the
  // error.
  extension::dispatch::Payload payload = extension::dispatch::InputPayload{std::string(input)};
  extension::dispatch::Result r;
  if (Error err = d->Intercept(ctx, extension::dispatch::kPointInputReceive, payload, r)) {
    return {std::string(input), false, err};
  }
  if (r.blocked) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = "Turn blocked by an extension.";
    e.detail = r.block_reason;
    if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
    return {std::string(input), true, Error()};
  }
  return {std::get<extension::dispatch::InputPayload>(payload).text, false, Error()};
}

// The order matters: pinned context is staged before the extensions see the input, a block or
// error ends the turn before routing, and routing works on the text as the extensions left it. A
// turn that ran in plan mode goes on to the approval of its plan.
Error Controller::runModelTurn(const Context& ctx, std::string_view input) {
  if (!runner_) return Error::New("controller has no agent");
  TW_ASSIGN_OR_RETURN(std::string text, withTeamTail(input));
  PinnedContextLoader loader;
  {
    std::lock_guard lock(mu_);
    // The loader is copied under the lock and called after it is released, so a slow load does not
    // hold up other users of mu_.
    loader = pinned_loader_;
  }
  if (loader && executor_) {
    TW_ASSIGN_OR_RETURN(std::string path, PinnedContextPath(ctx));
    TW_ASSIGN_OR_RETURN(agent::PinnedContextSnapshot snapshot, loader(ctx, path));
    TW_TRY(executor_->StagePinnedContext(snapshot));
  }
  auto [received, blocked, intercept_err] = interceptInputReceive(ctx, text);
  if (intercept_err) return intercept_err;
  // The notice said why; no model is asked.
  if (blocked) return Error();
  // The mode is read once, before the run. A change of mode while the model works does not alter
  // how this turn ends.
  const bool plan = PlanMode();
  // The length before the run marks where this turn's messages begin. With 10 messages before and
  // 14 after, the plan is looked for in indices 10 to 13.
  const size_t before = executor_ && executor_->Session() ? executor_->Session()->Len() : 0;
  const std::string routed = routeCapabilities(ctx, received);
  // A goal round or another host turn that came without the pipeline's
  // metadata is a synthetic one.
  // The team's input is stored as host input.
  const Context& input_ctx = teamInput(ctx) ? teamHostInput(ctx) : ctx;
  // Metadata already in the context is kept. Otherwise it is derived from the original input and
  // not from the routed text, whose added block would hide whether the message is synthetic.
  const Context run_ctx = PlannerTurnMetadataFrom(input_ctx)
                              ? input_ctx
                              : withPlannerTurnMetadata(input_ctx, input, IsSyntheticUserMessage(input),
                                                        static_cast<size_t>(messageCount()));
  std::shared_ptr<goalWorkSpan> work = beginGoalWork();
  Error run = runner_->Run(run_ctx, routed);
  // The work is recorded before the run's error is passed on, so a failed run is accounted for
  // too.
  recordGoalWork(work, clock_->Monotonic());
  TW_TRY(run);
  if (!plan || !executor_ || !executor_->Session()) return Error();
  // The plan is the assistant text the turn ended with.
  agent::Transcript added = executor_->Session()->MessageRange(static_cast<int64_t>(before), INT64_MAX);
  std::string plan_text;
  // The search goes backwards and stops at the last assistant message even if it is blank. In that
  // case there is no plan, and no approval is asked for.
  for (auto it = added.end(); it != added.begin();) {
    --it;
    if (it->role == provider::kRoleAssistant) {
      plan_text = std::string(TrimSpace(it->content));
      break;
    }
  }
  if (plan_text.empty()) return Error();
  return afterPlanModeTurn(ctx, plan_text);
}

// The follow-up run goes straight to the runner and not through runModelTurn, so the approval
// notice is neither routed nor offered to the input extensions.
Error Controller::afterPlanModeTurn(const Context& ctx, const std::string& plan) {
  return RunWithPlannerApproval(ctx, plan, [this](const Context& run_ctx) -> Error {
    // Plan mode must be off and the runtime state refreshed before the runner starts, or the
    // implementation would begin while still marked as planning.
    applyPlanMode(false);
    refreshRuntimeState();
    return runner_->Run(run_ctx, ComposeSynthetic(kPlanApprovedNotice));
  });
}

// --- Reference turns.

Error Controller::runRefTurnWithResolverSync(const Context& ctx, std::string_view input, std::string_view ref_text,
                                             std::string_view display, std::string_view edited_original,
                                             const refResolver& resolver) {
  // An empty resolver stands for a turn without references.
  resolvedReferences refs = resolver ? resolver(ctx, ref_text) : resolvedReferences{};
  return runResolvedRefTurnSync(ctx, input, display, edited_original, refs);
}

Error Controller::runResolvedRefTurnSync(const Context& ctx, std::string_view input, std::string_view display,
                                         std::string_view edited_original, const resolvedReferences& refs) {
  // The display and the edited original belong to the submission's own
  // records; the turn is the same.
  (void)display;
  (void)edited_original;
  // A failed image stops the turn before the model is asked. Other reference errors become
  // notices, and the turn goes on with what was resolved.
  if (!refs.imageErrs.empty()) return ImageReferenceFailures{refs.imageErrs}.ToError();
  for (const std::string& m : refs.errs) emitReferenceNotice(m);
  resolvedReferences frozen = refs;
  // These errors have just been shown, so they are removed from the frozen copy to keep a later
  // reader from reporting them again.
  frozen.errs.clear();
  return Run(WithValue(ctx, frozenTurnReferencesKey, std::move(frozen)), input);
}

// The images are resolved here only to find failures before the run; the result is dropped and the
// input goes on unchanged. Text without an explicit image attachment skips the check.
Error Controller::runGoalLoopWithImageRefsRawDisplay(const Context& ctx, std::string_view input, std::string_view raw,
                                                     std::string_view image_ref_text, std::string_view display) {
  (void)display;
  // A blank reference text means that the references stand in the raw input itself.
  const std::string_view source = TrimSpace(image_ref_text).empty() ? raw : image_ref_text;
  if (hasExplicitImageAttachment(source)) {
    resolvedReferences images = resolveRefsForTurn(ctx, source, false);
    if (!images.imageErrs.empty()) {
      const std::string text = ImageReferenceFailures{images.imageErrs}.Error();
      emitReferenceNotice(text);
      return ImageReferenceFailures{images.imageErrs}.ToError();
    }
  }
  return Run(ctx, input);
}

// Null means that no references were frozen for this turn. The pointer refers to a value held by
// the context, so it must not outlive it.
const resolvedReferences* frozenTurnReferences(const Context& ctx) {
  return ctx.Value(frozenTurnReferencesKey);
}

// --- Images of a submission.

Result<preparedImageReferences> Controller::prepareSubmissionImages(
    const Context& ctx, std::string_view text, const std::vector<SubmissionAttachment>& attachments) {
  // A shorthand for callers that have neither bare drafts nor inherited or frozen sources; those
  // parts of the request stay empty.
  SubmissionRequest request;
  request.Input = std::string(text);
  request.Attachments = attachments;
  return prepareSubmissionImages(ctx, request);
}

// Collects every image source into one ordered list, prepares and commits it as a batch, rebinds
// the drafts and maps paths and attachment ids to digests. The steps after the commit pair results
// with sources by index, so the list must not be reordered.
Result<preparedImageReferences> Controller::prepareSubmissionImages(const Context& ctx,
                                                                    const SubmissionRequest& request) {
  preparedImageReferences out;
  std::shared_ptr<attachment::Service> service = AttachmentService();
  const std::string scope = attachmentScope();
  auto lookupDraft = [service, scope](std::string_view id) -> std::optional<attachment::DraftCredential> {
    if (!service || !service->Drafts()) return std::nullopt;
    return service->Drafts()->Lookup(scope, id);
  };
  submissionSourceEnv env;
  env.workspaceRoot = workspace_root_;
  env.lookupDraft = lookupDraft;
  // A minimal read shows whether the session attachment is there; only its error is kept. ctx is
  // captured by reference, so this environment must not outlive the call.
  env.checkSessionAttachment = [this, &ctx](const attachment::AttachmentRef& ref) -> Error {
    return ReadSessionAttachment(ctx, ref.Digest(), 0, 1).error();
  };
  auto [structured_sources, failures] = structuredImageSources(env, request.Attachments);
  if (!failures.empty()) return ImageReferenceFailures{std::move(failures)}.ToError();
  // The batch: inherited sources, then one per structured attachment, then
  // the bare drafts, then the attachment images the text names.
  std::vector<attachment::Source> sources = request.InheritedSources;
  // Marks where the structured sources start, so that their results can be matched to
  // request.Attachments. With 2 inherited and 3 structured sources, indices 2 to 4 belong to
  // attachments 0 to 2.
  const size_t structured_begin = sources.size();
  const size_t structured = structured_sources.size();
  for (attachment::Source& s : structured_sources) sources.push_back(std::move(s));
  // A draft that already came in through a structured attachment is skipped below, so that its
  // image does not enter the batch twice.
  std::set<std::string> structured_drafts;
  for (const SubmissionAttachment& a : request.Attachments) {
    if (!a.DraftID.empty()) structured_drafts.insert(a.DraftID);
  }
  for (const std::string& id : request.DraftIDs) {
    if (structured_drafts.count(id)) continue;
    attachment::Source s;
    s.path = "draft:" + id;
    // A frozen source takes precedence over the live draft store, so a submission that froze its
    // drafts does not need the credential to be still present.
    if (auto frozen = request.FrozenSources.find(s.path); frozen != request.FrozenSources.end()) {
      s.existing = frozen->second;
      s.display_name = frozen->second.display_name;
    } else if (std::optional<attachment::DraftCredential> c = lookupDraft(id)) {
      s.existing = c->ref;
      s.display_name = c->display_name;
    } else {
      attachment::Error missing;
      missing.code = std::string(attachment::kCodeMissing);
      missing.message = "draft credential is not valid";
      missing.name = "image";
      // The index counts from one over the whole batch: with two sources already collected, a
      // missing draft is reported as image 3.
      missing.index = static_cast<int>(sources.size()) + 1;
      return imageFailuresFromAttachment(missing.ToError()).ToError();
    }
    sources.push_back(std::move(s));
  }
  for (attachment::Source& s : explicitImageSources(workspace_root_, request.Input)) sources.push_back(std::move(s));
  // A submission without any source ends here with an empty result, so a missing attachment
  // service is an error only when there are images to store.
  if (sources.empty()) return out;
  refEnv classify;
  classify.workspaceRoot = workspace_root_;
  classify.outside = &external_folder_refs_;
  sources = appendOrdinaryImageSources(classify, request.Input, std::move(sources));
  if (!service) return ImageReferenceFailures{{imageReferenceFailure("image", kErrSessionNotAttached)}}.ToError();
  // Nothing is committed until the whole batch has been prepared, so one bad image fails the
  // submission before the commit.
  Result<attachment::PreparedImages> prepared = service->PrepareBatch(ctx, sources);
  if (!prepared.ok()) return imageFailuresFromAttachment(prepared.error()).ToError();
  Result<std::vector<attachment::AttachmentRef>> stored = service->CommitBatch(ctx, *prepared);
  if (!stored.ok()) return imageFailuresFromAttachment(stored.error()).ToError();
  // Rebinding waits for the commit to succeed, so a batch that fails earlier leaves the drafts as
  // they were.
  TW_TRY(rebindPreparedDrafts(request.DraftIDs, request));
  for (size_t i = 0; i < stored->size() && i < sources.size(); ++i) {
    const attachment::AttachmentRef& ref = (*stored)[i];
    const bool is_structured = i >= structured_begin && i < structured_begin + structured;
    if (is_structured) {
      const SubmissionAttachment& a = request.Attachments[i - structured_begin];
      // A structured attachment is always found by its client id and, if it has a path, by that
      // path too. Other sources have only their path, which for a bare draft is "draft:" and its
      // id.
      out.byPath["attachment:" + a.ClientAttachmentID] = ref.Digest();
      if (!a.Path.empty()) out.byPath[normalizedImageReferencePath(sources[i].path)] = ref.Digest();
    } else if (!sources[i].path.empty()) {
      out.byPath[normalizedImageReferencePath(sources[i].path)] = ref.Digest();
    }
    // Digests are listed in batch order and without removing repeats, so two sources with the same
    // content appear twice.
    out.ordered.push_back(ref.Digest());
  }
  out.inputs = service->InputsFromRefs(*stored);
  // Remote images named in the text follow the stored ones. They add inputs only, with no entry in
  // ordered or byPath.
  std::vector<attachment::ImageInput> remote = legacyRemoteImageInputs(request.Input);
  for (attachment::ImageInput& in : remote) out.inputs.push_back(std::move(in));
  return out;
}

// Handles the given ids and then the drafts of the structured attachments. Frozen drafts are
// skipped, as their source is already fixed. The first failure ends the loop, and drafts rebound
// before it stay rebound.
Error Controller::rebindPreparedDrafts(const std::vector<std::string>& ids, const SubmissionRequest& request) {
  std::vector<std::string> all = ids;
  for (const SubmissionAttachment& a : request.Attachments) {
    if (!a.DraftID.empty()) all.push_back(a.DraftID);
  }
  if (all.empty()) return Error();
  std::shared_ptr<attachment::Service> service = AttachmentService();
  // A missing store is tolerated here and becomes an error only when a draft that is not frozen
  // needs it.
  attachment::DraftStore* drafts = service ? service->Drafts().get() : nullptr;
  const std::string scope = attachmentScope();
  for (const std::string& id : all) {
    if (request.FrozenSources.count("draft:" + id)) continue;
    if (!drafts) return attachment::Fail(attachment::kCodeMissing, "draft credential is not valid");
    Result<attachment::DraftCredential> rebound = drafts->RebindVerified(scope, id);
    if (!rebound.ok()) return rebound.error();
  }
  return Error();
}

// Carries drafts over from another controller, provided both have the same non-empty attachment
// scope and the same workspace root. In other cases nothing is copied and the caller is not told.
void Controller::adoptDraftsFrom(const Controller& old) {
  const std::string scope = attachmentScope();
  if (scope.empty() || scope != old.attachmentScope() || workspace_root_ != old.workspace_root_) return;
  std::shared_ptr<attachment::Service> from = old.AttachmentService();
  std::shared_ptr<attachment::Service> to = AttachmentService();
  if (!from || !to || !from->Drafts()) return;
  from->Drafts()->CopyScopeTo(scope, to->Drafts().get());
}

}  // namespace tw::control
