// Single-session lifecycle operations of the service: titles, model,
// export, import, delete, copy and the nested store of subagent sessions.

#include <filesystem>

#include "agent/subagent_artifacts.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/service.h"

namespace tw::session {
namespace {

// CopySession puts this file into the bundle before the import, and copyChildMatches looks for it
// in the child's directory to recognise a copy already made.
constexpr std::string_view kCopyReceiptFile = "copy-receipt.json";
constexpr std::string_view kSubagentsDir = ".subagents";

struct copyReceipt {
  int schema_version = 0;
  std::string operation_id;
  std::string source_session_id;
  Time created_at;
};
TW_JSON_FIELDS(copyReceipt, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(operation_id, "operationId"),
               TW_JSON_FIELD(source_session_id, "sourceSessionId"), TW_JSON_FIELD(created_at, "createdAt"));

struct titlePayload {
  std::string title;
};
TW_JSON_FIELDS(titlePayload, TW_JSON_FIELD(title, "title"));
struct modelPayload {
  std::string model_ref;
  std::string model_identity;
};
TW_JSON_FIELDS(modelPayload, TW_JSON_FIELD(model_ref, "modelRef"), TW_JSON_FIELD(model_identity, "modelIdentity"));

// The live runtime's session, else the session opened for writing (closed
// by the guard with a context nobody cancels).
struct sessionUse {
  std::shared_ptr<session::Session> session;
  // Set only after OpenContext succeeds. While it is false the destructor leaves the session open,
  // because it belongs to a live runtime.
  bool opened = false;
  ~sessionUse() {
    if (opened && session) (void)session->close(Context());
  }
};

}  // namespace

// Gives true when the child's receipt names this source and operation, and false when it names
// others. A receipt that can't be opened or parsed is an error, so a missing file reaches
// CopySession as kErrNotExist and not as false.
Result<bool> copyChildMatches(const std::string& child_dir, const std::string& source_id,
                              const std::string& operation_id) {
  const std::string path = JoinPath(child_dir, kCopyReceiptFile);
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return ErrnoError("open", path, errno);
  std::string bytes;
  char buf[4096];
  // Reading ends at end of file or once 64 KiB are held, after sixteen full 4096-byte chunks, so
  // an oversized file can't fill memory.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < 65536) bytes.append(buf, n);
  std::fclose(f);
  copyReceipt r;
  TW_TRY(json::UnmarshalInto(bytes, r));
  return r.schema_version == 1 && r.source_session_id == TrimSpace(source_id) &&
         r.operation_id == TrimSpace(operation_id);
}

// Shared by both title setters. The event is prepared, then committed along with the optional
// expected sequence, and flushed last, so a failed commit returns before the flush. The title is
// stored as given, without trimming.
Error Service::setTitle(const Context& ctx, const SessionRef& ref, std::optional<uint64_t> expected,
                        const std::string& title) {
  TW_TRY(ctx.Err());
  TW_TRY(validate(ref));
  sessionUse use;
  if (auto rt = Runtime(ref.host_id, ref.session_id)) {
    use.session = rt->Session();
  } else {
    TW_ASSIGN_OR_RETURN(use.session, persistence_->OpenContext(ctx, ref.session_id, "write"));
    use.opened = true;
  }
  Event e;
  e.kind = "session/title";
  TW_ASSIGN_OR_RETURN(std::string payload, json::Marshal(titlePayload{title}));
  e.payload = json::RawMessage(std::move(payload));
  Batch b;
  // The random suffix gives every call its own operation id, so setting the same title twice makes
  // two operations.
  b.operation_id = "session-title:" + randomID();
  b.events.push_back(std::move(e));
  TW_ASSIGN_OR_RETURN(PreparedBatch prepared, use.session->PrepareBatchContext(ctx, b.operation_id, b));
  TW_TRY(use.session->commitPrepared(expected, prepared).error());
  // The flush result is taken before use is destroyed, so a session opened here is closed after
  // its flush; the close error is dropped.
  return use.session->Flush(ctx).error;
}

Error Service::SetTitle(const Context& ctx, const SessionRef& ref, const std::string& title) {
  return setTitle(ctx, ref, std::nullopt, title);
}

Error Service::SetTitleIfSequence(const Context& ctx, const SessionRef& ref, uint64_t expected,
                                  const std::string& title) {
  return setTitle(ctx, ref, expected, title);
}

// Finds its session the way setTitle does, but appends the batch directly with no expected
// sequence, and trims both strings before storing them.
Error Service::SetModel(const Context& ctx, const SessionRef& ref, const std::string& model_ref,
                        const std::string& model_identity) {
  TW_TRY(validate(ref));
  sessionUse use;
  if (auto rt = Runtime(ref.host_id, ref.session_id)) {
    use.session = rt->Session();
  } else {
    TW_ASSIGN_OR_RETURN(use.session, persistence_->OpenContext(ctx, ref.session_id, "write"));
    use.opened = true;
  }
  Event e;
  e.kind = "session/config";
  TW_ASSIGN_OR_RETURN(std::string payload, json::Marshal(modelPayload{std::string(TrimSpace(model_ref)),
                                                                      std::string(TrimSpace(model_identity))}));
  e.payload = json::RawMessage(std::move(payload));
  Batch b;
  b.operation_id = "session-model:" + randomID();
  b.events.push_back(std::move(e));
  TW_TRY(use.session->Append(ctx, b).error());
  return use.session->Flush(ctx).error;
}

Error Service::Export(const Context& ctx, const SessionRef& ref, const std::string& destination) {
  TW_TRY(validate(ref));
  if (auto rt = Runtime(ref.host_id, ref.session_id)) return rt->Session()->Export(ctx, destination);
  return persistence_->exportColdMode(ctx, ref.session_id, destination, false);
}

// Refuses with kErrLockHeld when a runtime is attached, where Export would go through that
// runtime's session. The final argument is the one difference between the two exportColdMode
// calls.
Error Service::TryExportCold(const Context& ctx, const SessionRef& ref, const std::string& destination) {
  TW_TRY(validate(ref));
  if (Runtime(ref.host_id, ref.session_id)) return identitylock::kErrLockHeld;
  return persistence_->exportColdMode(ctx, ref.session_id, destination, true);
}

Result<SessionRef> Service::Import(const Context& ctx, const std::string& source) {
  return ImportWithHeader(ctx, source, ImportSettings{});
}

Result<SessionRef> Service::ImportWithHeader(const Context& ctx, const std::string& source,
                                             const ImportSettings& settings) {
  TW_ASSIGN_OR_RETURN(std::string id, persistence_->importDirectory(ctx, source, settings));
  return SessionRef{host_id_, id};
}

// The runtime is closed first, and a failed close, such as ErrRuntimeBound while clients are
// bound, ends the call before persistence is asked to delete. Subagent deletion is passed on as a
// callback, which leaves its timing to deleteWithArtifacts.
Error Service::Delete(const Context& ctx, const SessionRef& ref) {
  TW_TRY(validate(ref));
  if (Runtime(ref.host_id, ref.session_id)) TW_TRY(Close(ctx, ref.host_id, ref.session_id));
  if (query_) query_->invalidateCatalog(ref.session_id);
  return persistence_->deleteWithArtifacts(ctx, ref.session_id, [&] { return DeleteSubagents(ctx, ref.session_id); });
}

// Copies by exporting the source into a temporary bundle and importing that under the child id.
// The receipt kept with the child lets a retry with the same source and operation return the first
// result without copying again.
Result<CopyResult> Service::CopySession(const Context& ctx, const CopyRequest& req) {
  TW_TRY(validate(req.source));
  const std::string op(TrimSpace(req.operation_id));
  if (op.empty()) return Error::New("session: copy operation id is required");
  std::string child_id(TrimSpace(req.child_id));
  // With no child id given, source and operation determine it, so a retry arrives at the same
  // directory. The NUL separators keep pairs apart: "ab" with "c" and "a" with "bc" would
  // otherwise both join to "abc".
  if (child_id.empty()) child_id = deterministicID(std::string("copy") + '\0' + req.source.session_id + '\0' + op);
  TW_TRY(validateSessionID(child_id));
  const CopyResult result{SessionRef{host_id_, child_id}};
  const std::string child_dir = JoinPath(persistence_->Root(), child_id);
  auto matches = copyChildMatches(child_dir, req.source.session_id, op);
  if (matches.ok()) {
    if (*matches) return result;
    return Errorf("%w: %s", ErrSessionExists, child_id);
  }
  // Only an absent receipt lets the copy go on. A malformed one stops here, since it can't show
  // whose child this is.
  if (!Is(matches.error(), kErrNotExist)) return matches.error();

  std::error_code ec;
  std::filesystem::create_directories(persistence_->Root(), ec);
  if (ec) return ErrnoError("mkdir", persistence_->Root(), ec.value());
  struct TempDir {
    std::string path;
    ~TempDir() {
      std::error_code e;
      if (!path.empty()) std::filesystem::remove_all(path, e);
    }
  } temp{JoinPath(persistence_->Root(), ".copy-export-" + randomID())};
  if (::mkdir(temp.path.c_str(), 0700) != 0) {
    Error err = ErrnoError("mkdir", temp.path, errno);
    // mkdir also fails when the name already exists. Clearing the path keeps the destructor from
    // removing a directory this call didn't create.
    temp.path.clear();
    return err;
  }
  const std::string bundle = JoinPath(temp.path, "bundle");
  TW_TRY(Export(ctx, req.source, bundle));
  const WallTime now = std::chrono::system_clock::now();
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(bundle, kManifestFile)));
  m.created_at.value = now;
  TW_TRY(writeManifestFile(JoinPath(bundle, kManifestFile), m));
  copyReceipt receipt{1, op, req.source.session_id, Time{now}};
  TW_ASSIGN_OR_RETURN(std::string receipt_json, json::Marshal(receipt));
  // The receipt has to be in the bundle before the import. Written afterwards, a crash in between
  // would leave a child that a retry couldn't recognise.
  TW_TRY(fileutil::AtomicWriteFile(JoinPath(bundle, kCopyReceiptFile), receipt_json + "\n", 0600));
  ImportSettings settings;
  settings.session_id = child_id;
  settings.cwd = req.cwd;
  settings.parent_session_id = req.source.session_id;
  settings.origin = "canonical-v4-import";
  auto imported = ImportWithHeader(ctx, bundle, settings);
  if (imported.ok()) return result;
  // Another call for the same operation may have created the child since the first check. Its
  // matching receipt turns the failed import into success; otherwise the import error is the one
  // returned.
  auto again = copyChildMatches(child_dir, req.source.session_id, op);
  if (again.ok() && *again) return result;
  return imported.error();
}

Result<bool> Service::CopyOperationMatches(const Context& ctx, const SessionRef& child, const std::string& source_id,
                                           const std::string& operation_id) {
  TW_TRY(ctx.Err());
  TW_TRY(validate(child));
  return copyChildMatches(JoinPath(persistence_->Root(), child.session_id), source_id, operation_id);
}

// Opens the nested service on first use. mu_ is held throughout, so concurrent first calls share
// one instance, and a failed NewService leaves subagents_ empty for a later call to try again.
// After shutdown even an existing instance is refused.
Result<std::shared_ptr<Service>> Service::Subagents() {
  std::lock_guard l(mu_);
  if (shutdown_) return Error::New("session: service is shut down");
  if (subagents_) return subagents_;
  auto nested = std::make_shared<FilesystemPersistence>(CleanPath(JoinPath(persistence_->Root(), kSubagentsDir)));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Service> s, NewService(host_id_, nested, *clock_));
  subagents_ = s;
  return s;
}

// Each session goes before its metadata file, so a failed Delete leaves that file in place.
// ErrSessionNotFound and ENOENT count as done, which lets a repeat run pass over what an earlier
// one removed. The nested Delete hands on the same callback for subagents one level down.
Error Service::DeleteSubagents(const Context& ctx, const std::string& parent_id) {
  TW_TRY(validateSessionID(parent_id));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Service> nested, Subagents());
  TW_ASSIGN_OR_RETURN(std::vector<agent::SubagentArtifact> artifacts,
                      agent::ListSubagentsByParent(nested->Persistence()->Root(), parent_id));
  for (const agent::SubagentArtifact& a : artifacts) {
    Error err = nested->Delete(ctx, SessionRef{host_id_, a.Ref});
    if (err && !Is(err, ErrSessionNotFound)) return err;
    if (::unlink(a.MetaPath.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", a.MetaPath, errno);
  }
  return {};
}

Result<std::shared_ptr<Query>> Query::Subagents() {
  // The service is held weakly, so a query can outlive it; lock then yields null and the call
  // fails.
  auto service = service_.lock();
  if (!service) return Error::New("session: parent query unavailable");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Service> nested, service->Subagents());
  return nested->Query();
}

}  // namespace tw::session
