/*
 * Connects a controller to the attachment service that stores its images, and ties draft
 * credentials to the session that is current when they are made. The binding step picks a content
 * store and publishes a service for it; staging, reading, releasing and rebinding drafts then load
 * that service and pass the current scope string with the draft id. Staging prepares and commits
 * the image before it issues a credential, and issues none if the scope has changed meanwhile.
 * Session attachments take another path, through the bound session service's query object. The
 * resolver handed to the agent forwards to the controller through a weak pointer.
 */
#include "control/attachments.h"

#include "agent/agent.h"
#include "attachment/drafts.h"
#include "attachment/error.h"
#include "attachment/service.h"
#include "base/path.h"
#include "control/controller.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::control {

// Returned by both resolver methods when the controller has already been destroyed.
const Error kErrAttachmentOwnerUnavailable = Error::Sentinel("attachment owner is unavailable");

namespace internal {
namespace {
std::mutex stage_hook_mu;
std::function<void()> stage_hook;  // guarded by stage_hook_mu
}  // namespace
// Passing an empty function clears the hook, since RunStageHook skips an empty one.
void SetStageImageHookForTest(std::function<void()> hook) {
  std::lock_guard lock(stage_hook_mu);
  stage_hook = std::move(hook);
}
void RunStageHook() {
  // The hook is copied out so that it runs without the mutex held; a hook that calls
  // SetStageImageHookForTest would otherwise deadlock.
  std::function<void()> hook;
  {
    std::lock_guard lock(stage_hook_mu);
    hook = stage_hook;
  }
  if (hook) hook();
}
}  // namespace internal

namespace {

// Holds the controller weakly, so a resolver kept by an agent does not prolong the controller's
// life. Each call locks the pointer first, which keeps the controller alive until that call
// returns.
class controllerImageResolver : public agent::ImageRequestResolver {
 public:
  explicit controllerImageResolver(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<std::vector<attachment::ImageInput>> PersistToolImages(const Context& ctx,
                                                                const std::vector<std::string>& images) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return kErrAttachmentOwnerUnavailable;
    return c->PersistToolImages(ctx, images);
  }
  Result<std::vector<provider::Message>> ResolveRequestImages(const Context& ctx,
                                                              const std::vector<provider::Message>& messages) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return kErrAttachmentOwnerUnavailable;
    return c->ResolveRequestImages(ctx, messages);
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<agent::ImageRequestResolver> newControllerImageResolver(std::weak_ptr<Controller> controller) {
  return std::make_shared<controllerImageResolver>(std::move(controller));
}

// Creates the context that NewAttachmentOperationContext hooks into; calling end_lifetime cancels
// the operations still attached to it.
controllerAttachmentState::controllerAttachmentState() {
  auto [ctx, cancel] = WithCancel(Background());
  lifetime = ctx;
  end_lifetime = cancel;
}

// May return null, so callers check. The returned pointer keeps its service alive even if
// bindAttachmentService publishes another one during the call.
std::shared_ptr<attachment::Service> Controller::AttachmentService() const {
  return attachment_state_->attachments.load();
}

// Picks the store in a fixed order: the runtime session's own store, then a directory under
// session_dir_, then one under workspace_root_. Returns nullopt if none applies.
std::optional<sessioncontent::Store> Controller::sessionContentStore() const {
  const binding b = v3Binding();
  auto of_runtime = [&]() -> std::optional<sessioncontent::Store> {
    if (!b.runtime || !b.runtime->Session()) return std::nullopt;
    const sessioncontent::Store* store = b.runtime->Session()->ContentStore();
    if (store == nullptr || store->Root().empty()) return std::nullopt;
    return *store;
  };
  // An exclusive binding never falls back to the controller's directories. If it has a runtime,
  // that session's store is the only candidate, even when the service has a persistence root.
  if (b.exclusive) {
    if (b.runtime) return of_runtime();
    if (b.service && b.service->Persistence()) {
      return sessioncontent::Store(JoinPath(b.service->Persistence()->Root(), ".content-v1"));
    }
    return std::nullopt;
  }
  if (auto store = of_runtime()) return store;
  if (!session_dir_.empty()) return sessioncontent::Store(JoinPath(session_dir_, ".content-v1"));
  if (!workspace_root_.empty()) return sessioncontent::Store(JoinPath(workspace_root_, ".tarnwick", "content-v1"));
  return std::nullopt;
}

// The scope changes with either the session id or its storage generation: id "s1" at generation
// "4" gives "s1:4". No runtime gives an empty string and a runtime without a session gives ":", so
// those two states also compare as different.
std::string Controller::attachmentScope() const {
  const binding b = v3Binding();
  if (!b.runtime) return "";
  const std::shared_ptr<session::Session> s = b.runtime->Session();
  if (!s) return ":";
  return s->ID() + ":" + s->StorageGeneration();
}

std::string Controller::AttachmentOwnerIdentity() const {
  const binding b = v3Binding();
  std::string host = b.runtime ? b.runtime->Ref().host_id : std::string();
  // The NUL byte keeps host and scope from running together. It is built with an explicit length
  // because appending the literal "\0" would add nothing.
  return host + std::string(1, '\0') + attachmentScope();
}

// Call after the binding changes. The mutex makes the scope update and the service swap one step
// with respect to other rebinds.
void Controller::bindAttachmentService() {
  controllerAttachmentState& st = *attachment_state_;
  std::lock_guard lock(st.owner_mu);
  const std::optional<sessioncontent::Store> store = sessionContentStore();
  const std::string scope = attachmentScope();
  std::shared_ptr<attachment::Service> current = st.attachments.load();
  // Must run before owner_scope is overwritten and before the service is replaced, because it
  // needs the old scope and the service holding its drafts.
  if (current && scope != st.owner_scope) current->Drafts()->ReleaseScope(st.owner_scope);
  st.owner_scope = scope;
  const std::string root = store ? store->Root() : std::string();
  // With an unchanged root the existing service stays, so a mere scope change costs only the old
  // scope's drafts.
  if (current && current->Store().Root() == root) return;
  st.attachments.store(
      attachment::Service::New(store ? *store : sessioncontent::Store(), attachment::ProcessVariantCache()));
}

// The child context ends when the caller's context is canceled, when the controller's lifetime
// ends, or when the returned function runs. The caller must run that function once finished, to
// detach the callback from the lifetime context.
std::pair<Context, std::function<void()>> Controller::NewAttachmentOperationContext(const Context& ctx) const {
  auto [child, cancel] = WithCancel(ctx);
  std::function<bool()> detach = attachment_state_->lifetime.AfterFunc(cancel);
  return {child, [detach, cancel]() {
            detach();
            cancel();
          }};
}

Result<attachment::DraftCredential> Controller::StageImage(const Context& ctx, std::string_view display_name,
                                                           std::string_view declared_mime, std::string_view data_url) {
  auto [op, done] = NewAttachmentOperationContext(ctx);
  // Runs the cleanup on every return path, including the early returns inside the macros. It
  // refers to done, so it must be declared after it.
  struct Done {
    std::function<void()>& fn;
    ~Done() { fn(); }
  } at_end{done};
  // Taken before any work, as the reference value for the owner check after the commit.
  const std::string scope = attachmentScope();
  std::shared_ptr<attachment::Service> svc = AttachmentService();
  if (!svc) return attachment::ServiceUnavailable();
  attachment::Source source;
  source.display_name = std::string(display_name);
  source.declared_mime = std::string(declared_mime);
  source.data_url = std::string(data_url);
  TW_ASSIGN_OR_RETURN(attachment::PreparedImages prepared, svc->PrepareBatch(op, {source}));
  TW_ASSIGN_OR_RETURN(std::vector<attachment::AttachmentRef> refs, svc->CommitBatch(op, prepared));
  // A cancellation that arrives during or after the commit still ends in an error, not a
  // credential.
  if (Error err = op.Err()) return attachment::CanceledError(err);
  // Placed between the commit and the owner check so that a test can change the owner in exactly
  // that window.
  internal::RunStageHook();
  // If the scope was "s1:4" at the start and is "s2:1" now, the credential would belong to a
  // session no longer current, so the caller is told to retry. The empty check also guards refs[0]
  // below.
  if (attachmentScope() != scope || refs.empty()) {
    return attachment::Fail(attachment::kCodeChanged, "attachment owner changed; please retry", true);
  }
  return svc->Drafts()->Issue(scope, refs[0]);
}

Result<std::pair<std::string, attachment::DraftCredential>> Controller::ReadDraftImage(const Context& ctx,
                                                                                       std::string_view draft_id) {
  std::shared_ptr<attachment::Service> svc = AttachmentService();
  std::optional<attachment::DraftCredential> cred;
  // A missing service and a failed lookup both leave cred empty and give the same error.
  if (svc) cred = svc->Drafts()->Lookup(attachmentScope(), draft_id);
  if (!cred) return attachment::Fail(attachment::kCodeMissing, "draft credential is not valid", true);
  // The bytes are read through the reference stored in the credential; the caller supplies only
  // the draft id.
  TW_ASSIGN_OR_RETURN(std::string bytes, svc->ReadVerified(ctx, cred->ref));
  return std::make_pair(std::move(bytes), *cred);
}

void Controller::ReleaseDraftImage(std::string_view draft_id) {
  if (std::shared_ptr<attachment::Service> svc = AttachmentService())
    svc->Drafts()->Release(attachmentScope(), draft_id);
}

// Renews a draft without a new upload: the stored reference goes through PrepareBatch as an
// existing source, and only its error matters, since the prepared result is dropped.
// RebindVerified relies on that check having passed, so keep this order.
Result<attachment::DraftCredential> Controller::RebindDraftImage(const Context& ctx, std::string_view draft_id) {
  std::shared_ptr<attachment::Service> svc = AttachmentService();
  std::optional<attachment::DraftCredential> cred;
  if (svc) cred = svc->Drafts()->Lookup(attachmentScope(), draft_id);
  if (!cred) return attachment::Fail(attachment::kCodeMissing, "draft credential is not valid", true);
  attachment::Source source;
  source.existing = cred->ref;
  source.display_name = cred->display_name;
  TW_TRY(svc->PrepareBatch(ctx, {source}).error());
  return svc->Drafts()->RebindVerified(attachmentScope(), draft_id);
}

Result<SessionAttachmentRead> Controller::ReadSessionAttachment(const Context& ctx, std::string_view digest,
                                                                int64_t offset, int64_t length) {
  const binding b = v3Binding();
  if (!b.service || !b.service->Query() || !b.runtime) {
    return attachment::Fail(attachment::kCodeMissing, "attachment is not authorized for this session");
  }
  // Host and session ids come from the bound runtime, so a caller can choose a digest and range
  // but not another session.
  const session::SessionRef ref = b.runtime->Ref();
  TW_ASSIGN_OR_RETURN(
      session::Query::AttachmentRead read,
      b.service->Query()->ReadSessionAttachment(ctx, ref.host_id, ref.session_id, digest, offset, length));
  return SessionAttachmentRead{std::move(read.bytes), read.total};
}

}  // namespace tw::control
