/*
 * Keeps an OAuth sign-in on disk and turns it into bearer tokens. Token and Authorize judge from
 * the state in memory whether a refresh is due; RefreshLocked then re-reads the file, contacts the
 * token endpoint without holding the file lock, and saves the answer if the generation and the
 * sign-in are still those it started from. Locks are taken in the order mu_, refresh gate, state
 * lock, and the load and save functions take none themselves. A generation bump under the state
 * lock makes a refresh or a browser sign-in in flight drop its result.
 */
#include "mcpwire/oauth_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "filelock/filelock.h"
#include "fileutil/atomic_write.h"

namespace tw::mcpwire {
namespace {

// Both limits are in bytes and inclusive: a file of exactly this size is read, one byte more is
// refused.
constexpr size_t kStateLimit = 1048576;
constexpr size_t kGenerationLimit = 256;
constexpr auto kExpirySkew = std::chrono::seconds(30);
// How long a refresh may go on after its caller gave up: the token
// endpoint's answer and its save.
constexpr auto kRefreshCompletion = std::chrono::seconds(60);

// Keeps err's message as it is and adds the sentinel as a second cause, so Is() finds
// kErrOAuthSignInExpired while callers still see the original text.
Error signInExpired(const Error& err) {
  return Error::WithCauses(err.Message(), {err, kErrOAuthSignInExpired});
}

// What lies at path, not following a link: 0 when missing, else st_mode.
Result<mode_t> ModeAt(const std::string& path) {
  // The st_mode of an existing file carries its type bits, so 0 is free to mean missing. lstat
  // reports a symlink as itself, which lets the savers refuse a link even when it points to a
  // regular file.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return mode_t{0};
    return ErrnoError("lstat", path, errno);
  }
  return st.st_mode;
}

// Reads a regular file owned by this user, at most limit bytes; clears loose
// group and other bits. nullopt when missing.
Result<std::optional<std::string>> ReadPrivate(const std::string& path, size_t limit, std::string_view what) {
  // O_NOFOLLOW turns a symlink at the last path component into ELOOP, and O_NONBLOCK keeps the
  // open from hanging on a FIFO that has no writer, so that S_ISREG below gets to refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Errorf("read %s: refusing non-regular file", what);
    return Errorf("read %s: %w", what, ErrnoError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st{};
  // The checks go through the descriptor, not the path, so they hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) return Errorf("read %s: %w", what, ErrnoError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Errorf("read %s: refusing non-regular file", what);
  if (st.st_uid != geteuid()) return Errorf("read %s: refusing file not owned by the current user", what);
  // Turns down an oversized file before reading it. The loop below checks again, because the file
  // may grow after fstat.
  if (static_cast<size_t>(st.st_size) > limit) return Errorf("read %s: file is too large", what);
  // Comes after the owner check, so another user's file is left alone. 0644 becomes 0600. A
  // failing fchmod is ignored and the read goes on.
  if ((st.st_mode & 077) != 0) (void)fchmod(fd, st.st_mode & 0700);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read %s: %w", what, ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return Errorf("read %s: file is too large", what);
  }
  return std::optional<std::string>(std::move(data));
}

// A missing or null key leaves out untouched, which for a fresh record means empty. The error
// names the key but not the value, since the value may be a token.
Error ReadStateText(const json::Value& obj, std::string_view key, std::string& out) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return Errorf("json: cannot unmarshal into field %s of type string", key);
  out = std::string(v->AsString());
  return {};
}

// A single slot per state directory. It covers the whole refresh, network request included, while
// the file lock is given up during the request.
struct RefreshGate {
  Semaphore slot{1};
};

std::mutex g_refresh_gates_mu;
// Guarded by g_refresh_gates_mu. The map is allocated once and not deleted, so a refresh still
// running during static destruction finds it intact. Entries stay for the life of the process.
std::map<std::string, std::shared_ptr<RefreshGate>>& RefreshGates() {
  static auto* gates = new std::map<std::string, std::shared_ptr<RefreshGate>>();
  return *gates;
}

// Gives "abc" for "Bearer abc", whatever the case of the scheme, and "" for another scheme or a
// header without a space. Callers take "" to mean the token they hold themselves.
std::string RejectedBearer(std::string_view header) {
  const std::string_view h = TrimSpace(header);
  const size_t sp = h.find(' ');
  if (sp == std::string_view::npos) return "";
  if (!EqualFoldASCII(h.substr(0, sp), "Bearer")) return "";
  return std::string(TrimSpace(h.substr(sp + 1)));
}

}  // namespace

// A blank directory gives an empty path rather than a bare "oauth.json", which would land in the
// working directory.
std::string mcpOAuthStatePath(std::string_view dir) {
  if (TrimSpace(dir).empty()) return "";
  return JoinPath(dir, "oauth.json");
}

std::string mcpOAuthGenerationPath(std::string_view dir) {
  if (TrimSpace(dir).empty()) return "";
  return JoinPath(dir, "oauth.generation");
}

// Writes version 1 whatever s.version holds. The fields passed to optional() are left out when
// empty, the others are written even as "", and decodeMCPOAuthState reads both forms back as
// empty.
std::string encodeMCPOAuthState(MCPOAuthState s) {
  json::WriteOptions opts;
  opts.indented = true;
  opts.indent = "  ";
  opts.trailing_newline = true;
  json::Writer w(opts);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("resource").String(s.resource);
  w.Key("issuer").String(s.issuer);
  w.Key("authorization_endpoint").String(s.authorization_endpoint);
  w.Key("token_endpoint").String(s.token_endpoint);
  auto optional = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  optional("registration_endpoint", s.registration_endpoint);
  w.Key("client_id").String(s.client_id);
  optional("client_secret", s.client_secret);
  optional("token_endpoint_auth_method", s.token_endpoint_auth_method);
  optional("scope", s.scope);
  optional("required_scope", s.required_scope);
  optional("access_token", s.access_token);
  optional("refresh_token", s.refresh_token);
  optional("token_type", s.token_type);
  if (s.issued != WallTime{}) w.Key("issued_at").String(FormatRFC3339Nano(s.issued));
  // The expiry key is present even when no expiry is known: the zero time gets this fixed text,
  // which decoding maps back to zero. An unknown issue time is left out instead.
  w.Key("expiry").String(s.expiry == WallTime{} ? std::string("0001-01-01T00:00:00Z") : FormatRFC3339Nano(s.expiry));
  w.EndObject();
  return w.Take();
}

// Reads the keys it knows and ignores others. A wrong type or a malformed time fails the whole
// decode, so callers get no half-filled record.
Result<MCPOAuthState> decodeMCPOAuthState(std::string_view text) {
  Result<json::Value> parsed = json::ParseSingle(text);
  if (!parsed.ok()) return Errorf("decode MCP OAuth state: %w", parsed.error());
  const json::Value& v = *parsed;
  if (!v.IsObject()) return Error::New("decode MCP OAuth state: json: cannot unmarshal non-object");
  MCPOAuthState s;
  if (std::optional<json::Value> ver = v.Find("version"); ver && !ver->IsNull()) {
    Result<int64_t> n = ver->AsInt64();
    if (!n.ok()) return Errorf("decode MCP OAuth state: %w", n.error());
    s.version = static_cast<int>(*n);
    if (*n != 1) return Errorf("decode MCP OAuth state: unsupported version %d", *n);
  } else {
    // A missing or null version counts as 0, so a bare "{}" is refused and cannot pass for the
    // zero record that stands for a missing file.
    return Errorf("decode MCP OAuth state: unsupported version %d", 0);
  }
  struct Field {
    const char* key;
    std::string* out;
  };
  for (Field f : {Field{"resource", &s.resource},
                  {"issuer", &s.issuer},
                  {"authorization_endpoint", &s.authorization_endpoint},
                  {"token_endpoint", &s.token_endpoint},
                  {"registration_endpoint", &s.registration_endpoint},
                  {"client_id", &s.client_id},
                  {"client_secret", &s.client_secret},
                  {"token_endpoint_auth_method", &s.token_endpoint_auth_method},
                  {"scope", &s.scope},
                  {"required_scope", &s.required_scope},
                  {"access_token", &s.access_token},
                  {"refresh_token", &s.refresh_token},
                  {"token_type", &s.token_type}}) {
    if (Error e = ReadStateText(v, f.key, *f.out)) return Errorf("decode MCP OAuth state: %w", e);
  }
  std::string expiry;
  if (Error e = ReadStateText(v, "expiry", expiry)) return Errorf("decode MCP OAuth state: %w", e);
  if (!expiry.empty() && expiry != "0001-01-01T00:00:00Z") {
    Result<WallTime> t = ParseRFC3339(expiry);
    if (!t.ok()) return Errorf("decode MCP OAuth state: %w", t.error());
    s.expiry = *t;
  }
  std::string issued;
  if (Error e = ReadStateText(v, "issued_at", issued)) return Errorf("decode MCP OAuth state: %w", e);
  if (!issued.empty()) {
    Result<WallTime> t = ParseRFC3339(issued);
    if (!t.ok()) return Errorf("decode MCP OAuth state: %w", t.error());
    s.issued = *t;
  }
  return s;
}

// The zero record has version 0 and a decoded one has version 1, so callers test version != 0 to
// learn whether a sign-in is stored.
Result<MCPOAuthState> loadMCPOAuthState(std::string_view dir) {
  if (TrimSpace(dir).empty()) return MCPOAuthState{};
  TW_ASSIGN_OR_RETURN(std::optional<std::string> data,
                      ReadPrivate(mcpOAuthStatePath(dir), kStateLimit, "MCP OAuth state"));
  if (!data) return MCPOAuthState{};
  return decodeMCPOAuthState(*data);
}

Error saveMCPOAuthState(std::string_view dir, MCPOAuthState state) {
  if (TrimSpace(dir).empty()) return Error::New("save MCP OAuth state: private state directory is unavailable");
  const std::string path = mcpOAuthStatePath(dir);
  Result<mode_t> mode = ModeAt(path);
  if (!mode.ok()) return Errorf("save MCP OAuth state: %w", mode.error());
  // Mode 0 means nothing is there yet, which is the first save. A symlink or a directory at the
  // path is refused before a byte is written.
  if (*mode != 0 && !S_ISREG(*mode)) return Error::New("save MCP OAuth state: refusing non-regular file");
  state.version = 1;
  if (Error e = fileutil::AtomicWriteFileStrict(path, encodeMCPOAuthState(state), 0600)) {
    return Errorf("save MCP OAuth state: %w", e);
  }
  return {};
}

// A missing file gives "", a valid generation that stands for "not bumped yet". A file that exists
// but is blank is an error, so damage is not mistaken for that.
Result<std::string> loadMCPOAuthGeneration(std::string_view dir) {
  if (TrimSpace(dir).empty()) return std::string();
  TW_ASSIGN_OR_RETURN(std::optional<std::string> data,
                      ReadPrivate(mcpOAuthGenerationPath(dir), kGenerationLimit, "MCP OAuth generation"));
  if (!data) return std::string();
  const std::string_view g = TrimSpace(*data);
  if (g.empty()) return Error::New("read MCP OAuth generation: empty generation");
  return std::string(g);
}

Error saveMCPOAuthGeneration(std::string_view dir, std::string_view generation) {
  if (TrimSpace(dir).empty()) return Error::New("save MCP OAuth generation: private state directory is unavailable");
  const std::string_view g = TrimSpace(generation);
  if (g.empty()) return Error::New("save MCP OAuth generation: generation is empty");
  const std::string path = mcpOAuthGenerationPath(dir);
  Result<mode_t> mode = ModeAt(path);
  if (!mode.ok()) return Errorf("save MCP OAuth generation: %w", mode.error());
  if (*mode != 0 && !S_ISREG(*mode)) return Error::New("save MCP OAuth generation: refusing non-regular file");
  // The newline is for the file alone: loading trims it, so the value compares equal to the one
  // passed in.
  if (Error e = fileutil::AtomicWriteFileStrict(path, std::string(g) + "\n", 0600)) {
    return Errorf("save MCP OAuth generation: %w", e);
  }
  return {};
}

// A generation is compared for equality and has no order, so a fresh random value is enough and
// the old one need not be read.
Error bumpMCPOAuthGeneration(std::string_view dir) {
  Result<std::string> g = randomBase64URL(24);
  if (!g.ok()) return Errorf("create MCP OAuth generation: %w", g.error());
  return saveMCPOAuthGeneration(dir, *g);
}

// Locks a file beside the state file, "oauth.json.lock", so the state file can be replaced or
// removed while the lock is held. The caller has to call the returned function; the load and save
// functions may be called while holding it.
Result<ReleaseFunc> acquireMCPOAuthStateLock(const Context& ctx, std::string_view dir) {
  if (TrimSpace(dir).empty()) return Error::New("private state directory is unavailable");
  TW_ASSIGN_OR_RETURN(filelock::Release release, filelock::Acquire(ctx, mcpOAuthStatePath(dir) + ".lock"));
  return ReleaseFunc(std::move(release));
}

Result<ReleaseFunc> acquireMCPOAuthRefreshGate(const Context& ctx, std::string_view dir) {
  // The cleaned path is the key, so spellings that clean to the same path share a gate.
  const std::string key = CleanPath(TrimSpace(dir));
  if (key.empty() || key == ".") return Error::New("private state directory is unavailable");
  std::shared_ptr<RefreshGate> gate;
  {
    // The map's mutex covers the lookup alone. Waiting for the slot happens after it is released,
    // so a slow refresh in one directory does not hold up another.
    std::lock_guard lock(g_refresh_gates_mu);
    std::shared_ptr<RefreshGate>& slot = RefreshGates()[key];
    if (!slot) slot = std::make_shared<RefreshGate>();
    gate = slot;
  }
  if (Error e = gate->slot.Acquire(ctx)) return e;
  // A second call of the release function does nothing; releasing twice would open a second slot
  // and let two refreshes run together. The captured pointer keeps the gate alive until then.
  auto released = std::make_shared<std::once_flag>();
  return ReleaseFunc([gate, released] { std::call_once(*released, [&] { gate->slot.Release(); }); });
}

// Call this before sending the user to the browser and pass the result to
// saveMCPOAuthStateIfGenerationUnchanged afterwards. Reading under the lock puts the value clearly
// before or after a bump made under the same lock.
Result<std::string> captureMCPOAuthGeneration(const Context& ctx, std::string_view dir) {
  Result<ReleaseFunc> release = acquireMCPOAuthStateLock(ctx, dir);
  if (!release.ok()) return Errorf("lock MCP OAuth generation: %w", release.error());
  Result<std::string> g = loadMCPOAuthGeneration(dir);
  (*release)();
  return g;
}

Error saveMCPOAuthStateIfGenerationUnchanged(const Context& ctx, std::string_view dir, std::string_view captured,
                                             const MCPOAuthState& state) {
  Result<ReleaseFunc> release = acquireMCPOAuthStateLock(ctx, dir);
  if (!release.ok()) return Errorf("lock MCP OAuth state: %w", release.error());
  // Holds the lock over both the comparison and the save. Were it released between them, a bump
  // could slip in and the cleared sign-in would be written back.
  struct Guard {
    ReleaseFunc& r;
    ~Guard() { r(); }
  } guard{*release};
  TW_ASSIGN_OR_RETURN(std::string g, loadMCPOAuthGeneration(dir));
  if (g != captured) {
    return Error::New("MCP OAuth authorization was invalidated while waiting for the browser; authorize again");
  }
  return saveMCPOAuthState(dir, state);
}

const Error kErrOAuthSignInExpired = Error::Sentinel("MCP OAuth sign-in expired");
const Error kErrOAuthInsufficientScope = Error::Sentinel("MCP OAuth scope insufficient");

std::string unionOAuthScopes(std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  for (std::string_view list : {a, b}) {
    for (const std::string& s : Fields(list)) {
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return Join(out, " ");
}

// Keeps the order of want and drops repeats: "a b c b" against "b" gives "a c".
std::string missingOAuthScopes(std::string_view want, std::string_view held) {
  const std::vector<std::string> have = Fields(held);
  std::vector<std::string> out;
  for (const std::string& s : Fields(want)) {
    if (std::find(have.begin(), have.end(), s) == have.end() && std::find(out.begin(), out.end(), s) == out.end()) {
      out.push_back(s);
    }
  }
  return Join(out, " ");
}

Duration oauthRefreshMargin(const MCPOAuthState& s) {
  Duration margin = kExpirySkew;
  // A token living 3600 s gets 30 s, one living 8 s gets 4 s; half the lifetime wins below 60 s.
  // An unknown issue time, or an expiry not after it, leaves 30 s, since half of a negative span
  // would be a negative margin.
  if (s.issued != WallTime{} && s.expiry != WallTime{} && s.expiry > s.issued) {
    margin = std::min<Duration>(margin, std::chrono::duration_cast<Duration>(s.expiry - s.issued) / 2);
  }
  return margin;
}

bool oauthAccessTokenUsable(WallTime now, const MCPOAuthState& s) {
  if (TrimSpace(s.access_token).empty()) return false;
  return s.expiry == WallTime{} || now + oauthRefreshMargin(s) < s.expiry;
}

// Leaves out required_scope on purpose: RequireScope may write it while a refresh is running, and
// that must not make the refresh discard its answer.
bool sameOAuthRefreshState(const MCPOAuthState& a, const MCPOAuthState& b) {
  return a.version == b.version && a.resource == b.resource && a.issuer == b.issuer &&
         a.authorization_endpoint == b.authorization_endpoint && a.token_endpoint == b.token_endpoint &&
         a.registration_endpoint == b.registration_endpoint && a.client_id == b.client_id &&
         a.client_secret == b.client_secret && a.token_endpoint_auth_method == b.token_endpoint_auth_method &&
         a.scope == b.scope && a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
         a.token_type == b.token_type && a.expiry == b.expiry && a.issued == b.issued;
}

Result<std::shared_ptr<MCPOAuthClient>> MCPOAuthClient::New(std::string dir, const netclient::Client* base) {
  TW_ASSIGN_OR_RETURN(MCPOAuthState state, loadMCPOAuthState(dir));
  if (TrimSpace(state.access_token).empty() && TrimSpace(state.refresh_token).empty()) {
    return std::shared_ptr<MCPOAuthClient>();
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<MCPOAuthClient>(
      new MCPOAuthClient(std::move(dir), std::move(state), newOAuthHTTPClient(base)));
}

MCPOAuthState MCPOAuthClient::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller holds mu_. std::mutex is not recursive, so code that has locked it must use this and
// not canRefresh().
bool MCPOAuthClient::CanRefreshLocked() const {
  return !TrimSpace(state_.refresh_token).empty() && !TrimSpace(state_.token_endpoint).empty();
}

bool MCPOAuthClient::canRefresh() const {
  std::lock_guard lock(mu_);
  return CanRefreshLocked();
}

Result<std::optional<OAuthToken>> MCPOAuthClient::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  return TokenAfterRejectionLocked(ctx, false, "");
}

Error MCPOAuthClient::Authorize(const Context& ctx, std::string_view rejected_authorization) {
  // Has to come before the lock below, because canRefresh() takes mu_ itself. The answer is
  // provisional: RefreshLocked asks again about the state it loads from disk.
  if (!canRefresh()) {
    return signInExpired(Error::New("MCP OAuth authorization is required; authorize this MCP server"));
  }
  std::lock_guard lock(mu_);
  Result<std::optional<OAuthToken>> t = TokenAfterRejectionLocked(ctx, true, RejectedBearer(rejected_authorization));
  return t.ok() ? Error() : t.error();
}

Result<std::optional<std::string>> MCPOAuthClient::RequireScope(const Context& ctx, std::string_view scope,
                                                                std::string_view rejected_authorization) {
  std::lock_guard lock(mu_);
  Result<ReleaseFunc> release = acquireMCPOAuthStateLock(ctx, dir_);
  if (!release.ok()) return Errorf("lock MCP OAuth state: %w", release.error());
  struct Guard {
    ReleaseFunc& r;
    ~Guard() { r(); }
  } guard{*release};
  TW_ASSIGN_OR_RETURN(MCPOAuthState stored, loadMCPOAuthState(dir_));
  std::string rejected = RejectedBearer(rejected_authorization);
  // Without a usable header the rejection is taken to concern the token in memory.
  if (rejected.empty()) rejected = state_.access_token;
  // A stored token other than the rejected one, for the same resource, means a newer sign-in, so
  // the request deserves another try with it.
  if (stored.version != 0 && sameCanonicalResource(stored.resource, state_.resource) &&
      !TrimSpace(stored.access_token).empty() && stored.access_token != rejected) {
    state_ = stored;
    return std::optional<std::string>();
  }
  const std::string held = stored.version != 0 ? stored.scope : state_.scope;
  std::string missing = missingOAuthScopes(scope, held);
  // The server refused although the stored scope covers the demand, so the record cannot be relied
  // on and the whole demand is returned, with repeats removed. Held "read" and demanded "read"
  // gives "read".
  if (missing.empty()) missing = unionOAuthScopes(scope, "");
  // Only the sign-in this client holds records the demand.
  if (stored.version != 0 && sameCanonicalResource(stored.resource, state_.resource)) {
    const std::string wider = unionOAuthScopes(stored.required_scope, missing);
    // A repeated demand adds nothing to the union and so costs no write.
    if (wider != stored.required_scope) {
      stored.required_scope = wider;
      TW_TRY(saveMCPOAuthState(dir_, stored));
    }
    state_.required_scope = wider;
  }
  return std::optional<std::string>(missing);
}

// The caller holds mu_. With rejected false this is the check before a request; with rejected true
// a refresh is forced unless the token in memory has already replaced the refused one.
Result<std::optional<OAuthToken>> MCPOAuthClient::TokenAfterRejectionLocked(const Context& ctx, bool rejected,
                                                                            std::string rejected_token) {
  // A failed refresh is reported once more from here without contacting the endpoint; the call
  // after that tries again.
  if (fatal_err_) {
    Error e = fatal_err_;
    if (--fatal_err_returns_ <= 0) fatal_err_ = Error();
    return e;
  }
  const WallTime now = now_();
  if (rejected && rejected_token.empty()) rejected_token = state_.access_token;
  bool stands = rejected;
  // The refused token is an older one and the current one is still good, as when several requests
  // went out with the same token and the first rejection has already been dealt with.
  if (rejected && !rejected_token.empty() && state_.access_token != rejected_token &&
      oauthAccessTokenUsable(now, state_)) {
    stands = false;
  }
  // Without a refresh token this stays false, so an expired access token is still handed out and
  // the server decides about it.
  const bool expiring = !TrimSpace(state_.refresh_token).empty() && state_.expiry != WallTime{} &&
                        now + oauthRefreshMargin(state_) > state_.expiry;
  if (stands || expiring) {
    if (Error e = RefreshLocked(ctx, stands, rejected_token)) {
      fatal_err_ = e;
      fatal_err_returns_ = 1;
      return e;
    }
  }
  if (TrimSpace(state_.access_token).empty()) return std::optional<OAuthToken>();
  std::string type(TrimSpace(state_.token_type));
  if (type.empty()) type = "Bearer";
  if (!EqualFoldASCII(type, "Bearer")) return Errorf("MCP OAuth: unsupported token type %q", type);
  return std::optional<OAuthToken>(OAuthToken{state_.access_token, type, state_.refresh_token, state_.expiry});
}

// The caller holds mu_. Works in three steps: load and decide under the state lock, ask the
// endpoint without it, then lock again, compare and save. On success state_ holds a token obtained
// here or one that somebody else stored.
Error MCPOAuthClient::RefreshLocked(const Context& ctx, bool forced, const std::string& rejected_token) {
  // Taken before the state lock and held to the end. A second client of this directory waits here,
  // then finds the new token on disk and sends no request of its own.
  Result<ReleaseFunc> gate = acquireMCPOAuthRefreshGate(ctx, dir_);
  if (!gate.ok()) return Errorf("serialize MCP OAuth token refresh: %w", gate.error());
  struct Guard {
    ReleaseFunc& r;
    ~Guard() { r(); }
  } gate_guard{*gate};

  Result<ReleaseFunc> lock = acquireMCPOAuthStateLock(ctx, dir_);
  if (!lock.ok()) return Errorf("lock MCP OAuth token refresh: %w", lock.error());
  Result<MCPOAuthState> stored = loadMCPOAuthState(dir_);
  if (!stored.ok()) {
    (*lock)();
    return stored.error();
  }
  if (!TrimSpace(stored->resource).empty() && !sameCanonicalResource(stored->resource, state_.resource)) {
    (*lock)();
    return Error::New("MCP OAuth token refresh: stored token belongs to a different MCP resource");
  }
  // The file wins over memory, since another client or process may have refreshed or signed in
  // since this one last looked.
  state_ = *stored;
  const WallTime now = now_();
  // Nothing to ask for: either the stored token is usable and was not rejected, or it differs from
  // the rejected one, so it has been replaced already.
  if ((oauthAccessTokenUsable(now, state_) && !forced) ||
      (forced && !rejected_token.empty() && rejected_token != state_.access_token)) {
    (*lock)();
    return {};
  }
  if (!CanRefreshLocked()) {
    (*lock)();
    return signInExpired(
        Error::New("MCP OAuth access token expired and no refresh token is available; authorize again"));
  }
  // Read under the same lock as the state, so the two belong together. Both are compared again
  // once the endpoint has answered.
  Result<std::string> generation = loadMCPOAuthGeneration(dir_);
  const MCPOAuthState copy = state_;
  (*lock)();
  if (!generation.ok()) return generation.error();

  std::map<std::string, std::string> form{{"grant_type", "refresh_token"},
                                          {"refresh_token", copy.refresh_token},
                                          {"client_id", copy.client_id},
                                          {"resource", copy.resource}};
  if (!copy.scope.empty()) form["scope"] = copy.scope;
  OAuthTokenState ts{
      copy.resource, copy.client_id,    copy.client_secret, copy.token_endpoint, copy.token_endpoint_auth_method,
      copy.scope,    copy.access_token, copy.refresh_token, copy.token_type,     copy.expiry,
      copy.issued};
  // From here on the refresh token may be spent: the request and the save
  // of its answer go on when the caller gives up, within a bound of their own.
  auto [work, finish] = WithTimeout(WithoutCancel(ctx), kRefreshCompletion);
  // Ends the timed context on the returns below. Guards run in reverse order of declaration, so
  // the state lock goes first and the refresh gate last.
  struct Finish {
    std::function<void()>& f;
    ~Finish() { f(); }
  } finish_guard{finish};
  Result<TokenResponse> resp = requestOAuthToken(work, client_, form, ts);
  if (!resp.ok()) {
    Error err = Errorf("refresh MCP OAuth token: %w", resp.error());
    // A refused grant alone calls for a new sign-in. Other failures, such as an unreachable
    // endpoint, keep their plain error because a later try may succeed.
    return Is(resp.error(), kErrOAuthGrantRefused) ? signInExpired(err) : err;
  }

  // Uses work, not ctx: a caller that has given up must not stop the new tokens from being saved.
  Result<ReleaseFunc> lock2 = acquireMCPOAuthStateLock(work, dir_);
  if (!lock2.ok()) return Errorf("lock MCP OAuth token refresh result: %w", lock2.error());
  struct Guard2 {
    ReleaseFunc& r;
    ~Guard2() { r(); }
  } lock_guard2{*lock2};
  TW_ASSIGN_OR_RETURN(std::string generation_now, loadMCPOAuthGeneration(dir_));
  TW_ASSIGN_OR_RETURN(MCPOAuthState current, loadMCPOAuthState(dir_));
  // Checked before the states are compared, so a bump discards the answer even if the file looks
  // the same or holds a usable token.
  if (generation_now != *generation) {
    return signInExpired(
        Error::New("MCP OAuth token refresh was invalidated while contacting the token endpoint; authorize again"));
  }
  // The sign-in was changed without a bump. A usable one is adopted and the answer just received
  // is dropped; overwriting it would undo the other writer's work.
  if (!sameOAuthRefreshState(current, copy)) {
    if (oauthAccessTokenUsable(now_(), current)) {
      state_ = current;
      return {};
    }
    return signInExpired(Error::New("MCP OAuth token state changed while refreshing; authorize again"));
  }
  applyTokenResponse(ts, now_(), *resp);
  MCPOAuthState next = copy;
  // Taken from the file as it is now, not from copy, so a scope demanded while the request was
  // under way is kept.
  next.required_scope = current.required_scope;
  next.access_token = ts.access_token;
  next.refresh_token = ts.refresh_token;
  next.token_type = ts.token_type;
  next.scope = ts.scope;
  next.expiry = ts.expiry;
  next.issued = ts.issued;
  // Saving comes before state_ changes, so a failed save returns its error and leaves the old
  // state in memory.
  TW_TRY(saveMCPOAuthState(dir_, next));
  next.version = 1;
  state_ = next;
  return {};
}

}  // namespace tw::mcpwire
