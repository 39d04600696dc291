// The turn context (the session-context block of a turn), the prompt-cache
// identity and the prompt-truncation notice.

#include "agent/turn_context.h"

#include "agent/agent_internal.h"
#include "agent/user_message_text.h"
#include "event/event.h"
#include "provider/opencode_go.h"

namespace tw::agent {

namespace {

const ContextKey<TurnContextBundle> kTurnContextBundleKey{"agent.turnContextBundle"};
const ContextKey<turnContextRole> kTurnContextRoleKey{"agent.turnContextRole"};

constexpr std::string_view kTruncationText =
    "The provider accepted this request but silently dropped part of the prompt, so the model did not receive the "
    "full instructions or tool definitions. Raise the server's own context length (for Ollama: "
    "OLLAMA_CONTEXT_LENGTH, or a Modelfile num_ctx), then set context_window to match.";

std::pair<sessioncontext::Snapshot, bool> latestTurnContextSnapshot(const Transcript& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    if (m.role != provider::kRoleUser || m.origin != provider::kOriginHost) continue;
    auto parsed = sessioncontext::Parse(m.content);
    if (parsed.second) return parsed;
  }
  return {sessioncontext::Snapshot(), false};
}

std::shared_ptr<const event::SessionContextDiagnostics> eventSessionContextDiagnostics(
    const turnContextDiagnostics& d) {
  if (d.snapshot.content.empty()) return nullptr;
  auto out = std::make_shared<event::SessionContextDiagnostics>();
  out->version = d.snapshot.version;
  out->digest = d.snapshot.digest;
  out->target_role = d.target;
  out->reasons = d.reasons;
  out->environment = {d.stats.environment.digest, d.stats.environment.chars};
  out->workspace = {d.stats.workspace.digest, d.stats.workspace.chars};
  out->background_memory = {d.stats.background_memory.digest, d.stats.background_memory.chars};
  out->skills_catalog = {d.stats.skills_catalog.digest, d.stats.skills_catalog.chars};
  return out;
}

}  // namespace

std::string String(turnContextRole role) {
  return role == turnContextRole::kPlanner ? "planner" : "executor";
}

Context WithTurnContextBundle(const Context& ctx, TurnContextBundle bundle) {
  if (bundle.executor.content.empty() && bundle.planner.content.empty()) return ctx;
  return WithValue(ctx, kTurnContextBundleKey, std::move(bundle));
}

Context withPlannerTurnContext(const Context& ctx) {
  return WithValue(ctx, kTurnContextRoleKey, turnContextRole::kPlanner);
}

Context WithoutTurnContextBundle(const Context& ctx) {
  return WithValue(ctx, kTurnContextBundleKey, TurnContextBundle());
}

turnContextFound turnContextFromContext(const Context& ctx) {
  turnContextFound out;
  if (const turnContextRole* r = ctx.Value(kTurnContextRoleKey)) out.role = *r;
  const TurnContextBundle* b = ctx.Value(kTurnContextBundleKey);
  if (!b) return out;
  const sessioncontext::Snapshot& snap = out.role == turnContextRole::kPlanner ? b->planner : b->executor;
  if (snap.content.empty()) return out;
  auto [parsed, ok] = sessioncontext::Parse(snap.content);
  if (!ok || parsed.digest != snap.digest) return out;
  out.snapshot = std::move(parsed);
  out.initial_only = b->initial_only;
  return out;
}

bool isSessionContextMessage(const provider::Message& message) {
  return message.role == provider::kRoleUser && message.origin == provider::kOriginHost &&
         sessioncontext::Parse(message.content).second;
}

std::vector<std::string> changedTurnContextReasons(const sessioncontext::Snapshot& previous,
                                                   const sessioncontext::Snapshot& next) {
  std::vector<std::string> reasons;
  const sessioncontext::Sections& a = previous.sections;
  const sessioncontext::Sections& b = next.sections;
  if (a.environment != b.environment || a.workspace != b.workspace) reasons.emplace_back("runtime_changed");
  if (a.background_memory != b.background_memory) reasons.emplace_back("memory_changed");
  if (a.skills_catalog != b.skills_catalog) reasons.emplace_back("skills_changed");
  if (reasons.empty()) reasons.emplace_back("snapshot_changed");
  return reasons;
}

// ---------------------------------------------------------------------------

std::pair<provider::Message, bool> Agent::prepareTurnContext(const Context& ctx) {
  if (!Session()) return {provider::Message(), false};
  turnContextFound found = turnContextFromContext(ctx);
  if (found.snapshot.content.empty()) return {provider::Message(), false};
  Transcript visible = modelVisibleMessages();
  auto [latest, have_latest] = latestTurnContextSnapshot(visible);
  turnContextDiagnostics& diag = impl_->ctx.session_context;
  diag = turnContextDiagnostics{};
  diag.snapshot = found.snapshot;
  diag.stats = sessioncontext::SectionDiagnostics(found.snapshot);
  diag.target = String(found.role);
  std::vector<std::string> reasons;
  if (!have_latest) {
    if (found.initial_only && hasPriorConversation(visible)) return {provider::Message(), false};
    reasons = {"first_seen"};
  } else {
    if (found.initial_only || latest.digest == found.snapshot.digest) return {provider::Message(), false};
    reasons = changedTurnContextReasons(latest, found.snapshot);
  }
  diag.reasons = std::move(reasons);
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.origin = std::string(provider::kOriginHost);
  m.content = found.snapshot.content;
  return {std::move(m), true};
}

Result<bool> Agent::appendTurnContextAndMessagesChecked(const Context& ctx, std::vector<provider::Message> messages) {
  if (!Session()) return false;
  auto [block, have_block] = prepareTurnContext(ctx);
  if (!have_block && messages.empty()) return false;
  std::vector<provider::Message> list;
  list.reserve(messages.size() + 1);
  if (have_block) list.push_back(std::move(block));
  for (provider::Message& m : messages) list.push_back(std::move(m));
  TW_TRY(appendCommittedMessages(ctx, "turn-context-and-user", list));
  return have_block;
}

bool Agent::AppendTurnContext(const Context& ctx) {
  Result<bool> r = appendTurnContextAndMessagesChecked(ctx, {});
  return r.ok() && *r;
}

Result<bool> Agent::AppendTurnContextAndUserChecked(const Context& ctx, provider::Message user) {
  SessionPtr conv = Session();
  if (!conv) return false;
  if (user.id.empty()) user.id = turnUserMessageID(ctx, conv);
  provider::Message admitted = user;
  std::vector<provider::Message> one;
  one.push_back(std::move(user));
  TW_ASSIGN_OR_RETURN(bool appended, appendTurnContextAndMessagesChecked(ctx, std::move(one)));
  admitUserMessage(ctx, admitted);
  return appended;
}

void Agent::attachSessionContextDiagnostics(event::CacheDiagnostics* diagnostics) const {
  if (!diagnostics || impl_->ctx.session_context.snapshot.content.empty()) return;
  diagnostics->session_context = eventSessionContextDiagnostics(impl_->ctx.session_context);
}

// ---------------------------------------------------------------------------
// Prompt cache.

std::string Agent::cacheSessionIdentity() const {
  if (auto* ident = dynamic_cast<SessionCacheIdentity*>(impl_->checkpointer.get())) {
    std::string id = ident->ProviderCacheSessionIdentity();
    if (!id.empty()) return id;
  }
  SessionPtr conv = Session();
  return conv ? conv->CacheIdentity() : std::string();
}

Context Agent::withProviderCacheSession(const Context& ctx) const {
  return provider::WithCacheSession(ctx, cacheSessionIdentity());
}

void Agent::notePromptTruncation(int64_t accepted_prompt_tokens) {
  if (accepted_prompt_tokens < 512) return;
  contextRuntime& c = impl_->ctx;
  {
    std::lock_guard lock(c.truncation_mu);
    if (c.truncation && c.truncation->notified) return;
    auto note = std::make_shared<promptTruncationNote>();
    note->prompt_ceiling = accepted_prompt_tokens;
    note->notified = true;
    c.truncation = std::move(note);
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.code = "prompt_truncated_by_server";
  e.text = std::string(kTruncationText);
  e.detail = "accepted_prompt_tokens=" + std::to_string(accepted_prompt_tokens);
  sink()->Emit(std::move(e));
}

// ---------------------------------------------------------------------------
// Request shapes.

PrefixShape Agent::captureRequestShape(const provider::Request& req,
                                       std::shared_ptr<const event::CacheDiagnostics>* diag) {
  SessionPtr conv = Session();
  int64_t rewrite = conv ? conv->RewriteVersion() : 0;
  std::vector<std::string> reasons = conv ? conv->DrainContentRewriteReasons() : std::vector<std::string>{};
  PrefixShape shape = captureTurnContextShape(impl_->cfg.system_prompt, req.tools, rewrite, modelVisibleMessages());
  const PrefixShape& previous = impl_->ctx.have_last_prefix_shape ? impl_->ctx.last_prefix_shape : shape;
  auto d = std::make_shared<event::CacheDiagnostics>(CompareShape(nullptr, reasons, previous, shape));
  attachSessionContextDiagnostics(d.get());
  *diag = std::move(d);
  return shape;
}

void Agent::commitRequestShape(const PrefixShape& shape) {
  impl_->ctx.last_prefix_shape = shape;
  impl_->ctx.have_last_prefix_shape = true;
}

}  // namespace tw::agent
