/*
 * Turns the --resume, --continue and --copy choices into a session reference plus the service that
 * holds it, and opens that session in a controller. Stored sessions are read from a directory's
 * service, filtered and sorted newest first; queries, the picker and the continue path draw on
 * that listing, and the outcome travels as a cliResumeTarget with an exit code. An empty target
 * with code 0 means a fresh session, so callers check the code first and emptiness second. Once a
 * target is known, the later steps load its saved model, copy it, open it early or bind it to a
 * controller, using the target's own service or else the working directory's.
 */
#include "cli/resume_target.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "agentpreset/preset.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "cli/chat/resume_entry.h"
#include "cli/menu/menu.h"
#include "cli/session_service.h"
#include "config/config.h"
#include "config/load.h"
#include "config/model_runtime.h"
#include "config/paths.h"
#include "control/controller.h"
#include "control/session_api.h"
#include "i18n/messages.h"
#include "session/errors.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "session/unsaved_turns.h"
#include "termtext/termtext.h"

namespace tw::cli {

namespace {

using chat::resumeEntryTime;
using chat::sessionSummary;

// Much larger than the number kept, because hidden and broken entries are dropped and the rest
// sorted by update time only after the read; a recent session may stand late in catalogue order.
constexpr size_t kCatalogReadLimit = 2000;
constexpr size_t kCatalogKeep = 100;
constexpr int kPickerEntries = 10;
constexpr size_t kOtherProjects = 5;
// The desktop's project list is small; a larger file is not one.
constexpr std::streamsize kProjectsFileLimit = 4 << 20;

// The payload of the ambiguous-query error.
struct ambiguousSessionQueryError {
  // The trimmed query as typed. The matches are either all exact or all loose, never a mix, and
  // there are at least two of them.
  std::string query;
  std::vector<resumeEntry> matches;
};

void errorPrefixed(std::FILE* out, const std::string& text) {
  std::fprintf(out, "%s %s\n", i18n::Current().ErrorPrefix.c_str(), text.c_str());
}

// A stored title or first message as one clean line of the plain terminal:
// nothing of it can move the cursor or clear the screen.
std::string displaySummary(const session::SessionInfo& s) {
  return termtext::sanitizeExternalDisplayText(sessionSummary(s));
}

// The comparison is strict, as a sort requires: entries with equal times come neither before nor
// after each other, and the stable sort then keeps their order.
bool newerFirst(const resumeEntry& a, const resumeEntry& b) {
  return a.session.updated_at.value > b.session.updated_at.value;
}

// The `keep` newest entries, newest first, in their order among equals.
// The order is found on indices, so only the kept entries move.
std::vector<resumeEntry> newestEntries(std::vector<resumeEntry> all, size_t keep) {
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparator reads the entries through their indices, so nothing may be moved out of the
  // vector until the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return newerFirst(all[a], all[b]); });
  // Keeping more than there are is no error: keep 100 of 7 entries gives 7.
  order.resize(std::min(keep, order.size()));
  std::vector<resumeEntry> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(all[i]));
  return out;
}

// The last path element of a project root (trailing slashes removed), or
// the whole root when that element is empty or ".".
std::string projectDisplayName(std::string_view root) {
  // For "/home/u/app//" the slashes go and "app" is left. For "/" the loop stops at one character,
  // the part after the slash is empty, and the root itself is returned.
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  const size_t slash = r.find_last_of('/');
  std::string base = slash == std::string::npos ? r : r.substr(slash + 1);
  if (base.empty() || base == ".") return std::string(root);
  return base;
}

}  // namespace

// Each flag keeps its own spelling: {"-r", "abc"} becomes {"-r=abc"}. A flag at the end, or one
// followed by another option, passes through unchanged and so still counts as given without a
// value.
std::vector<std::string> normalizeOptionalResumeArg(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--resume" || a == "-r") && i + 1 < args.size() && !HasPrefix(args[i + 1], "-")) {
      out.push_back(a + "=" + args[i + 1]);
      // Steps over the value just joined; otherwise it would appear a second time as an argument
      // of its own.
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::string normalizedResumeFlag(std::string_view value) {
  // The lower-case form serves only the two comparisons, so a query keeps the case it was typed
  // in.
  std::string v(TrimSpace(value));
  const std::string lower = ToLower(v);
  if (lower == "true") return std::string(kResumePickerMarker);
  if (lower == "false") return "";
  return v;
}

// Blank fields count as an empty session only when the metadata is "ready". With any other status
// the entry stays listed, even with no turns and no text.
bool canonicalResumeHidden(const session::SessionInfo& s) {
  return s.metadata_status == "ready" && s.turns == 0 && TrimSpace(s.title).empty() && TrimSpace(s.preview).empty();
}

std::vector<resumeEntry> canonicalResumeEntries(const Context& ctx, std::string_view sessions_dir) {
  std::vector<resumeEntry> out;
  std::shared_ptr<session::Service> service = cliSessionService(sessions_dir);
  // A directory without a usable service looks the same to callers as one without sessions: an
  // empty list and no error.
  if (!service || !service->Persistence()) return out;
  // The first 2,000 sessions in catalogue order, as pages of 100 would give
  // them, read with one scan of the store.
  Result<std::vector<session::SessionInfo>> listed = service->Persistence()->ListFirst(ctx, kCatalogReadLimit);
  if (!listed.ok()) return out;
  for (session::SessionInfo& s : *listed) {
    // A session open in this process is listed as it stands now (its saved
    // catalogue entry lags behind its turns and title).
    if (s.error.empty() && service->Runtime(service->HostID(), s.session_id) && service->Query()) {
      // When the live lookup fails, the saved catalogue entry is used as it is.
      if (Result<session::SessionInfo> live = service->Query()->Stat(ctx, service->HostID(), s.session_id); live.ok()) {
        s = std::move(*live);
      }
    }
    // Checked after the live refresh, so a session whose saved entry is still blank is listed once
    // it has turns or a title in this process.
    if (!s.error.empty() || canonicalResumeHidden(s)) continue;
    resumeEntry e;
    s.title = std::string(TrimSpace(s.title));
    s.preview = std::string(TrimSpace(s.preview));
    // The reference copies the identifier here, before the whole record is moved into the entry
    // below.
    e.target.ref = session::SessionRef{service->HostID(), s.session_id};
    e.target.service = service;
    e.session = std::move(s);
    out.push_back(std::move(e));
  }
  return newestEntries(std::move(out), kCatalogKeep);
}

std::vector<resumeEntry> mergedResumeEntries(std::string_view sessions_dir, int limit) {
  std::vector<resumeEntry> out = canonicalResumeEntries(Background(), sessions_dir);
  // The entries arrive newest first, so cutting the tail drops the oldest. A limit of 0 or less
  // cuts nothing.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// A document of the wrong shape gives an empty list, while a wrong element inside the array is
// skipped alone and its neighbours are still read.
std::vector<std::string> desktopProjectRoots(std::string_view json_text) {
  std::vector<std::string> out;
  Result<json::Value> doc = json::Value::Parse(json_text);
  if (!doc.ok() || !doc->IsObject()) return out;
  std::optional<json::Value> projects = doc->Find("projects");
  if (!projects || !projects->IsArray()) return out;
  std::set<std::string> seen;
  for (const json::Value& p : projects->Elements()) {
    if (!p.IsObject()) continue;
    std::optional<json::Value> root = p.Find("root");
    if (!root || !root->IsString()) continue;
    const std::string r(TrimSpace(root->AsString()));
    // Only absolute roots name a place independent of where we run.
    if (r.empty() || r.front() != '/' || r.find('\0') != std::string::npos) continue;
    std::string clean = CleanPath(r);
    // Duplicates are judged on the cleaned path, so two spellings that clean to the same root
    // count once. The set takes a copy, which leaves the string free to be moved into the result.
    if (seen.insert(clean).second) out.push_back(std::move(clean));
  }
  return out;
}

std::vector<sessionCatalogTarget> projectSessionCatalogTargets() {
  std::vector<sessionCatalogTarget> out;
  const std::string home = config::TarnwickHomeDir();
  if (home.empty()) return out;
  std::ifstream in(JoinPath(home, "desktop-projects.json"), std::ios::binary);
  if (!in) return out;
  // One byte more than the limit is asked for, so that a file of exactly 4 MiB passes and a longer
  // one shows itself by filling the extra byte. A shorter file ends the read early, which is the
  // normal case; gcount tells how much arrived.
  std::string text(static_cast<size_t>(kProjectsFileLimit) + 1, '\0');
  in.read(text.data(), kProjectsFileLimit + 1);
  if (in.gcount() > kProjectsFileLimit) return out;
  text.resize(static_cast<size_t>(in.gcount()));
  for (std::string& root : desktopProjectRoots(text)) {
    // The directory is derived while the root is still intact; the root is moved into the target
    // two lines down.
    std::string dir = config::ProjectSessionDir(root);
    if (dir.empty()) continue;
    out.push_back(sessionCatalogTarget{"project", std::move(dir), std::move(root)});
  }
  return out;
}

std::vector<resumeEntry> otherProjectResumeEntries(std::string_view sessions_dir) {
  std::vector<resumeEntry> out;
  // A blank directory stays blank instead of passing through CleanPath, which might turn it into a
  // path that matches something.
  const std::string self = sessions_dir.empty() ? std::string() : CleanPath(std::string(sessions_dir));
  for (const sessionCatalogTarget& t : projectSessionCatalogTargets()) {
    // The caller's own project is left out here because its sessions are already listed in full by
    // mergedResumeEntries.
    if (t.scope != "project" || t.path.empty() || CleanPath(t.path) == self) continue;
    std::vector<resumeEntry> entries = canonicalResumeEntries(Background(), t.path);
    if (entries.empty()) continue;
    // The listing is sorted, so its front is the project's newest session; the emptiness check
    // above makes front() valid.
    resumeEntry newest = std::move(entries.front());
    newest.project = projectDisplayName(t.workspace_root);
    out.push_back(std::move(newest));
  }
  // The entries were gathered in the order of the project file, so they are sorted by time here
  // before the cut to five.
  return newestEntries(std::move(out), kOtherProjects);
}

std::vector<resumeEntry> resumeEntries(std::string_view sessions_dir) {
  // The order fixes the numbers the user types: with 10 local sessions the first entry of another
  // project is number 11. Local entries keep a blank project name.
  std::vector<resumeEntry> out = mergedResumeEntries(sessions_dir, kPickerEntries);
  for (resumeEntry& e : otherProjectResumeEntries(sessions_dir)) out.push_back(std::move(e));
  return out;
}

Result<cliResumeTarget> resolveSessionQuery(std::string_view sessions_dir, std::string_view query) {
  const std::string q(TrimSpace(query));
  // No query is not a failure: the result is an empty target, which callers take as no session
  // chosen.
  if (q.empty() || q == kResumePickerMarker) return cliResumeTarget{};
  std::string id = q;
  // 11 is the length of "session-id:". From "session-id: abc" the identifier becomes "abc", while
  // q keeps the full text for the comparisons and messages below.
  if (HasPrefix(id, "session-id:")) id = std::string(TrimSpace(std::string_view(id).substr(11)));
  std::shared_ptr<session::Service> service = cliSessionService(sessions_dir);
  // An exact identifier reaches every stored session, however many there
  // are; the listing's limits serve only the picker and loose matches.
  if (service && service->Persistence() && !id.empty() && session::ValidateSessionID(id).ok()) {
    // A failed lookup or an entry that carries an error does not end the search; it goes on with
    // the listing.
    if (Result<session::SessionInfo> st = service->Persistence()->Stat(Background(), id);
        st.ok() && st->error.empty()) {
      return cliResumeTarget{session::SessionRef{service->HostID(), id}, service};
    }
  }
  std::vector<resumeEntry> entries = canonicalResumeEntries(Background(), sessions_dir);
  std::vector<resumeEntry> exact, loose;
  // The loose search looks for the whole query, including any "session-id:" in front. The
  // identifier, title and preview are joined by line breaks so that a piece cannot match across
  // two fields: "ab" does not match a title ending in "a" followed by a preview starting with "b".
  const std::string lq = ToLower(q);
  for (const resumeEntry& e : entries) {
    const std::string& sid = e.session.session_id;
    if (q == sid || (HasPrefix(q, "session-id:") && id == TrimSpace(sid))) {
      exact.push_back(e);
    } else if (ToLower(sid + "\n" + e.session.title + "\n" + e.session.preview).find(lq) != std::string::npos) {
      loose.push_back(e);
    }
  }
  // Loose matches count only when there is no exact one, so a full identifier wins even if it also
  // appears in other sessions' titles.
  std::vector<resumeEntry>& matches = exact.empty() ? loose : exact;
  if (matches.size() == 1) return matches.front().target;
  if (matches.empty()) return Errorf("no session matches %q", q);
  std::string text = Sprintf("session query %q is ambiguous (%d matches)", {q, static_cast<long long>(matches.size())});
  // The matches are moved into the error, so the message with their count has to be built first.
  return Error::Typed(ambiguousSessionQueryError{q, std::move(matches)}, std::move(text));
}

std::vector<resumeEntry> ambiguousMatches(const Error& err) {
  if (const ambiguousSessionQueryError* a = As<ambiguousSessionQueryError>(err)) return a->matches;
  return {};
}

// With a chooser, an ambiguous query prints nothing here and the chooser's target and code are
// returned as they are. Without one, the matches are printed with their identifiers, which the
// user can give back as an exact query.
std::pair<cliResumeTarget, int> resumeQueryTarget(std::string_view sessions_dir, std::string_view query, std::FILE* err,
                                                  const resumeChooser& chooser) {
  Result<cliResumeTarget> found = resolveSessionQuery(sessions_dir, query);
  if (found.ok()) return {*found, 0};
  const ambiguousSessionQueryError* amb = As<ambiguousSessionQueryError>(found.error());
  if (amb && chooser) return chooser(amb->matches);
  errorPrefixed(err, found.error().Message());
  if (amb) {
    for (const resumeEntry& e : amb->matches) {
      std::fprintf(err, "  %s  %s  %s\n", resumeEntryTime(e.session).c_str(), e.session.session_id.c_str(),
                   displaySummary(e.session).c_str());
    }
    std::fprintf(err, "%s\n", i18n::Current().AmbiguousResumeHint.c_str());
  }
  return {cliResumeTarget{}, 1};
}

std::pair<cliResumeTarget, int> chooseResumeEntry(const std::vector<resumeEntry>& entries) {
  std::vector<menu::menuItem> items;
  items.reserve(entries.size());
  // One item for each entry in the same order, since the menu's answer is used as an index into
  // the entries.
  for (const resumeEntry& e : entries) items.push_back({resumeEntryTime(e.session), displaySummary(e.session)});
  Result<int> chosen = menu::selectOne(i18n::Current().PickSessionLabel, items);
  // A failed menu, a negative answer and an index past the end all end as code 1, so the lookup
  // below stays in range.
  if (!chosen.ok() || *chosen < 0 || static_cast<size_t>(*chosen) >= entries.size()) return {cliResumeTarget{}, 1};
  return {entries[static_cast<size_t>(*chosen)].target, 0};
}

namespace {

// Both ends must be terminals: piping either the input or the output makes this false.
bool interactiveTerminal() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

}  // namespace

std::pair<cliResumeTarget, int> pickSessionToResume() {
  const i18n::Messages& t = i18n::Current();
  std::vector<resumeEntry> entries = mergedResumeEntries(workingSessionDir(), kPickerEntries);
  // Tested before the terminal, so a user without sessions is told so even when input or output is
  // redirected.
  if (entries.empty()) {
    std::fprintf(stderr, "%s\n", t.NoSessionToResume.c_str());
    return {cliResumeTarget{}, 1};
  }
  if (!interactiveTerminal()) {
    std::fprintf(stderr, "%s\n", t.ResumeRequiresTTY.c_str());
    return {cliResumeTarget{}, 1};
  }
  return chooseResumeEntry(entries);
}

std::pair<cliResumeTarget, int> continueResumeTarget() {
  std::vector<resumeEntry> entries = mergedResumeEntries(workingSessionDir(), 1);
  if (entries.empty()) {
    std::fprintf(stderr, "%s\n", i18n::Current().NoSessionToResume.c_str());
    return {cliResumeTarget{}, 1};
  }
  return {entries.front().target, 0};
}

// Meant to run after the session has been chosen, since it judges the result and not the flags:
// --copy with "--resume false" and no --continue has an empty target and gives 2.
int copySessionExitCode(bool copy, const cliResumeTarget& target) {
  if (!copy || !target.empty()) return 0;
  errorPrefixed(stderr, "--copy requires --resume or --continue");
  return 2;
}

// An explicit --resume value goes before --continue. The value "false" normalises to blank, so
// "--resume false --continue" still takes the newest session.
std::pair<cliResumeTarget, int> interactiveResumeTarget(std::string_view resume, bool cont, bool copy) {
  std::pair<cliResumeTarget, int> r{cliResumeTarget{}, 0};
  const std::string value = normalizedResumeFlag(resume);
  if (value == kResumePickerMarker) {
    r = pickSessionToResume();
  } else if (!value.empty()) {
    // Left empty without a terminal, which makes resumeQueryTarget print the matches and fail
    // instead of opening a menu.
    resumeChooser chooser;
    if (interactiveTerminal()) chooser = chooseResumeEntry;
    r = resumeQueryTarget(workingSessionDir(), value, stderr, chooser);
  } else if (cont) {
    r = continueResumeTarget();
  }
  // A failed or cancelled choice keeps its own code; going on would add the --copy message to an
  // error already reported.
  if (r.second != 0) return r;
  return {r.first, copySessionExitCode(copy, r.first)};
}

// Unlike the interactive form, this does not normalise the flag, so "true" and "false" are
// ordinary queries, and there is no chooser for an ambiguous one.
std::pair<cliResumeTarget, int> headlessResumeTarget(std::string_view resume, bool cont, bool copy) {
  std::pair<cliResumeTarget, int> r{cliResumeTarget{}, 0};
  const std::string q(TrimSpace(resume));
  if (!q.empty()) r = resumeQueryTarget(workingSessionDir(), q, stderr, nullptr);
  // The target can be empty with code 0 when there was no query or the query was the picker
  // marker; only then does --continue decide.
  if (r.second == 0 && r.first.empty() && cont) r = continueResumeTarget();
  if (r.second != 0) return r;
  return {r.first, copySessionExitCode(copy, r.first)};
}

std::shared_ptr<session::Service> resumeTargetService(const cliResumeTarget& target) {
  if (target.service) return target.service;
  return cliSessionService(workingSessionDir());
}

earlyResumedSession::earlyResumedSession(const cliResumeTarget& target) {
  if (target.empty()) return;
  // A failure to open leaves the binding null and is not reported here, so users of the binding
  // must check it.
  if (std::shared_ptr<session::Service> service = resumeTargetService(target)) {
    Result<std::shared_ptr<session::ClientBinding>> b =
        service->Open(Background(), target.ref.host_id, target.ref.session_id);
    if (b.ok()) binding = *b;
  }
}

// The reset makes a second call harmless, which matters because the destructor calls this again
// after an explicit release.
void earlyResumedSession::release() {
  if (binding) (void)binding->Release(Background());
  binding.reset();
}

backgroundResumedSession::backgroundResumedSession(const cliResumeTarget& target) {
  if (target.empty()) {
    // There is nothing to open, so no thread is used, but the object must still exist because Wait
    // dereferences it.
    session_ = std::make_unique<earlyResumedSession>(target);
    return;
  }
  try {
    // The target is captured by value because the caller's may be gone before the thread runs. The
    // thread writes session_, so nothing else may touch that member until Wait has joined.
    thread_ = ProcessThread([this, target] { session_ = std::make_unique<earlyResumedSession>(target); });
  } catch (const std::system_error&) {
    session_ = std::make_unique<earlyResumedSession>(target);
  }
}

earlyResumedSession& backgroundResumedSession::Wait() {
  // The join makes the thread's write to session_ visible here. On later calls, or when no thread
  // was started, the thread is not joinable and the session is returned at once.
  if (thread_.joinable()) thread_.join();
  return *session_;
}

// Blocks until the open has finished. A nullopt says that no session could be read, which differs
// from a session recorded with the default preset.
std::optional<std::string> backgroundResumedSession::RecordedAgentPreset() {
  const std::shared_ptr<session::ClientBinding>& binding = Wait().binding;
  if (!binding || !binding->Runtime() || !binding->Runtime()->Session()) return std::nullopt;
  return agentpreset::NormalizeID(binding->Runtime()->Session()->StateSnapshot().projection.agent_preset);
}

Error applyResumeTargetModel(std::string& model, const cliResumeTarget& target, const config::Config* cfg) {
  // A model the caller already named wins over the saved one, and the session is then not read at
  // all.
  if (!TrimSpace(model).empty() || target.empty()) return Error();
  std::shared_ptr<session::Service> service = resumeTargetService(target);
  if (!service || !service->Query()) return Error::New("session service unavailable");
  // The catalog record holds the saved model when it matches the log; only
  // without one is the log folded, which costs as much as the log is long.
  std::string saved_ref, saved_identity;
  Result<session::SessionInfo> info = service->Query()->Stat(Background(), target.ref.host_id, target.ref.session_id);
  if (info.ok() && info->metadata_status == "ready") {
    saved_ref = info->model_ref;
    saved_identity = info->model_identity;
  } else {
    Result<session::Snapshot> read =
        service->Query()->StateSnapshot(Background(), target.ref.host_id, target.ref.session_id);
    // A damaged log is cut before its damage when the session opens (which
    // says so); until then the configuration chooses the model.
    if (!read.ok() && Is(read.error(), session::ErrDamagedStore)) return Error();
    TW_ASSIGN_OR_RETURN(session::Snapshot snap, std::move(read));
    saved_ref = std::move(snap.projection.model_ref);
    saved_identity = std::move(snap.projection.model_identity);
  }
  const std::string ref(TrimSpace(saved_ref));
  // A session without a recorded model leaves the argument blank and counts as success.
  if (ref.empty()) return Error();
  if (!cfg) {
    // With no configuration to resolve against, the saved reference is taken as it stands.
    model = ref;
    return Error();
  }
  // Sessions written before the selection identity was recorded correctly
  // carry their reference in its place: that is no identity.
  std::string identity(TrimSpace(saved_identity));
  if (identity == ref) identity.clear();
  TW_ASSIGN_OR_RETURN(std::string resolved, config::ResolveSavedModel(*cfg, ref, identity));
  // A saved model the configuration no longer offers leaves the choice to
  // the configuration, so that an old session still opens.
  if (cfg->ResolveModel(resolved)) model = resolved;
  return Error();
}

Result<cliResumeTarget> copyResumeTarget(const std::string& model, const cliResumeTarget& target,
                                         const config::Config* cfg) {
  if (target.empty()) return Error::New("copy requires a session identity");
  std::string local = model;
  // Done before CopySession, so a model that cannot be read or resolved stops the call before a
  // new session is created.
  TW_TRY(applyResumeTargetModel(local, target, cfg));
  std::shared_ptr<session::Service> service = resumeTargetService(target);
  if (!service) return Error::New("session service unavailable");
  // A fresh operation id each time: every copy is a new session.
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string op = "cli-copy:";
  // The mask keeps the low five bits, an index from 0 to 31: byte 43 gives 11, the letter L. As
  // 256 is a multiple of 32, each letter is equally likely, and 26 letters carry 130 bits.
  for (unsigned char b : RandomBytes(26)) op += kBase32[b & 31];
  session::CopyRequest req;
  req.source = target.ref;
  req.operation_id = std::move(op);
  char cwd[PATH_MAX];
  // If the working directory cannot be read, the request keeps its default cwd and the copy goes
  // ahead.
  if (::getcwd(cwd, sizeof cwd)) req.cwd = cwd;
  TW_ASSIGN_OR_RETURN(session::CopyResult copied, service->CopySession(Background(), req));
  // The child is paired with the service that made it, so later steps look for it in the same
  // store.
  return cliResumeTarget{copied.child, service};
}

Error commitStartupResume(control::IdentityLifecycle* ctrl, const cliResumeTarget& target) {
  // Comes before the controller check: starting a fresh session succeeds even without a
  // controller.
  if (target.empty()) return Error();
  if (!ctrl) return Error::New("session service unavailable");
  Result<session::SessionRef> opened =
      ctrl->OpenSessionFromService(Background(), resumeTargetService(target), target.ref);
  return opened.ok() ? Error() : opened.error();
}

std::string resumeRecoveryNotice(const cliResumeTarget& target) {
  if (target.empty()) return "";
  std::shared_ptr<session::Service> service = resumeTargetService(target);
  // Each link from service to session may be missing; a gap anywhere leaves the session null and
  // the notice blank.
  std::shared_ptr<session::Runtime> runtime =
      service ? service->Runtime(target.ref.host_id, target.ref.session_id) : nullptr;
  std::shared_ptr<session::Session> s = runtime ? runtime->Session() : nullptr;
  std::optional<session::LogRecovery> r = s ? s->LogRecovered() : std::nullopt;
  const i18n::Messages& t = i18n::Current();
  std::string out;
  if (r) {
    const long long turns = r->turns;
    const long long lost = r->lost_turns;
    // Without a place where damaged data was kept, the text names only the recovered turns; with
    // one, it also gives the lost turns and that place.
    out = r->kept_at.empty() ? Sprintf(t.RecoveredShortLogFmt, {turns})
                             : Sprintf(t.RecoveredDamagedLogFmt, {turns, lost, r->kept_at});
  }
  // Turns the full disk refused that were never written afterwards.
  if (s && !s->dir().empty() && !session::UnsavedTurns(s->dir()).empty()) {
    std::vector<std::string> named;
    for (const session::UnsavedTurn& u : session::ReconcileUnsavedTurns(s->dir(), s->Snapshot().projection)) {
      named.push_back(Sprintf(t.UnsavedTurnFmt, {static_cast<long long>(u.number)}));
    }
    // Reconciling may leave no turn to report although the first check found some, and then no
    // line is added. A recovery notice already present is followed by a line break.
    if (!named.empty()) {
      if (!out.empty()) out += "\n";
      out += Sprintf(t.UnsavedTurnsFmt, {Join(named, ", ")});
    }
  }
  return out;
}

Error commitResumeTarget(control::IdentityLifecycle* ctrl, const session::SessionRef& ref,
                         const std::shared_ptr<session::Service>& service) {
  // With neither step set, nothing is prepared or published and the session opens in the given
  // controller.
  return commitResumeTarget(ctrl, ref, service, presetResumeSteps{});
}

Error commitResumeTarget(control::IdentityLifecycle* ctrl, const session::SessionRef& ref,
                         const std::shared_ptr<session::Service>& service, const presetResumeSteps& preset) {
  if (!ctrl || !ctrl->UsesExclusiveSession()) {
    return Error::New("final-format session resume requires the session engine");
  }
  std::shared_ptr<session::Service> svc = service ? service : ctrl->SessionService();
  if (!svc) return Error::New("session service unavailable");
  // The session's runtime stays open until the controller has it; the hold
  // is given back on every way out.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::ClientBinding> hold,
                      svc->Open(Background(), ref.host_id, ref.session_id));
  std::shared_ptr<control::Controller> prepared;
  Error err;
  // Preparing can succeed with a null controller, which means the current one will do. An error
  // here skips both the opening and the publishing.
  if (preset.prepare) {
    Result<std::shared_ptr<control::Controller>> p = preset.prepare(ref, svc);
    if (p.ok()) {
      prepared = *p;
    } else {
      err = p.error();
    }
  }
  if (!err) {
    control::IdentityLifecycle* target = prepared ? static_cast<control::IdentityLifecycle*>(prepared.get()) : ctrl;
    Result<session::SessionRef> opened = target->OpenSessionFromService(Background(), svc, ref);
    if (!opened.ok()) err = opened.error();
  }
  // Publishing comes last, so the chat changes controller only once the session is open in the new
  // one. A prepared controller without a publish step is an error.
  if (!err && prepared) {
    err = preset.publish ? preset.publish(prepared)
                         : Error::New("resuming an agent preset requires the runtime rebuild seam");
  }
  // Covers a failed open as well as a failed publish. The given controller is not closed here, as
  // it still belongs to the caller.
  if (err && prepared) prepared->Close();
  // The hold is released on success and failure alike, but an earlier error is the one returned; a
  // release error shows only when all else succeeded.
  Error released = hold->Release(Background());
  if (err) return err;
  if (released) return released.Wrap("release session probe grant");
  return Error();
}

Result<std::shared_ptr<control::Controller>> preparePresetResume(const control::Controller& current, bool busy,
                                                                 const session::SessionRef& ref,
                                                                 const std::shared_ptr<session::Service>& service,
                                                                 const presetControllerBuilder& build) {
  if (!service || !service->Query()) return Error::New("session service unavailable");
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, service->Query()->Snapshot(Background(), ref.host_id, ref.session_id));
  // A null controller with success means the current one can be used. Both sides must be on the
  // default: going from a custom preset back to the default still needs a build, as do two equal
  // custom presets.
  if (agentpreset::NormalizeID(snap.projection.agent_preset) == agentpreset::kDefaultID &&
      agentpreset::NormalizeID(current.AgentPreset()) == agentpreset::kDefaultID) {
    return std::shared_ptr<control::Controller>();
  }
  // Asked only after the default case has returned, so being busy does not refuse a switch that
  // needs no new controller.
  if (busy) return Error::New("finish active work and runtime switches before resuming an agent preset");
  if (!build) return Error::New("resuming an agent preset requires the runtime rebuild seam");
  return build(ref, service);
}

bool resumeEntryIsActive(const control::IdentityLifecycle* api, const resumeEntry& entry) {
  if (TrimSpace(entry.session.session_id).empty() || !api) return false;
  // Services are compared as objects, so the same identifier held by another service does not
  // count as active.
  if (entry.target.service && api->SessionService() != entry.target.service) return false;
  auto [ref, bound] = api->SessionRef();
  if (!bound) return false;
  // An entry without a host takes the controller's, which leaves the session identifier to decide
  // the comparison.
  const session::SessionRef want{entry.target.ref.host_id.empty() ? ref.host_id : entry.target.ref.host_id,
                                 entry.session.session_id};
  return ref == want;
}

std::string resolveCLISessionDir(const std::string& workspace_root) {
  const std::string global = config::SessionDir();
  if (workspace_root.empty()) return global;
  const std::string project = config::ProjectSessionDir(workspace_root);
  // Without a project directory of its own, a workspace shares the global session directory.
  if (project.empty() || project == global) return global;
  return project;
}

std::string workingSessionDir() {
  char buf[PATH_MAX];
  // When the working directory cannot be read, for instance because it was removed, the blank root
  // leads to the global session directory.
  if (!::getcwd(buf, sizeof buf)) return resolveCLISessionDir("");
  return resolveCLISessionDir(buf);
}

}  // namespace tw::cli
