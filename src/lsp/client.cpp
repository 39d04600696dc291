/*
 * Runs one language server as a child process and talks to it over its pipes. start launches the
 * process, puts a Conn on the pipes and runs the handshake; then ensureSynced sends file texts,
 * query and references go through callRetry, and waitDiagnostics polls what handleNotify stored.
 * The handlers run on the connection's read thread and share the document and diagnostics maps
 * with callers under mu_. Queries send no text themselves, so ensureSynced has to come before a
 * query that should see the current file.
 */
#include "lsp/client.h"

#include <signal.h>
#include <unistd.h>

#include "base/humanize.h"
#include "base/strings.h"
#include "proc/group.h"
#include "secrets/redact.h"

namespace tw::lsp {

namespace {

struct initializeResult {
  struct caps {
    std::string position_encoding;
  };
  caps capabilities;
};
TW_JSON_FIELDS(initializeResult::caps, TW_JSON_FIELD(position_encoding, "positionEncoding"));
TW_JSON_FIELDS(initializeResult, TW_JSON_FIELD(capabilities, "capabilities"));

// version stays empty when the server leaves it out; handleNotify then falls back on the version
// recorded in docs_.
struct publishParams {
  std::string uri;
  std::optional<int64_t> version;
  std::vector<Diagnostic> diagnostics;
};
TW_JSON_FIELDS(publishParams, TW_JSON_FIELD(uri, "uri"), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(diagnostics, "diagnostics"));

// handleRequest needs just the number of items, so they stay raw.
struct configurationParams {
  std::vector<json::RawMessage> items;
};
TW_JSON_FIELDS(configurationParams, TW_JSON_FIELD(items, "items"));

json::RawMessage positionParams(const std::string& uri, int64_t line, int64_t character, bool with_context) {
  json::Writer w;
  w.BeginObject();
  if (with_context) w.Key("context").BeginObject().Key("includeDeclaration").Bool(true).EndObject();
  w.Key("position").BeginObject().Key("character").Int(character).Key("line").Int(line).EndObject();
  w.Key("textDocument").BeginObject().Key("uri").String(uri).EndObject();
  w.EndObject();
  return json::RawMessage(w.Take());
}

}  // namespace

Result<std::shared_ptr<client>> client::start(const Context& ctx, clientOptions o, bool& ran) {
  ran = false;
  std::shared_ptr<client> c(new client());
  c->clock_ = o.clock ? o.clock : &RealClock();
  c->root_ = o.root;
  c->lang_id_ = o.language_id;
  c->name_ = o.name.empty() ? o.path : o.name;
  c->language_ = o.language;
  c->timeout_ = o.request_timeout > Duration::zero() ? o.request_timeout : Duration(kHandshakeLimit);
  c->confined_ = o.confined;
  c->hold_ = std::move(o.hold);

  proc::Cmd cmd = proc::CommandContext(ctx, o.path, o.args);
  std::vector<std::string> env = secrets::ProcessEnv();
  for (const auto& [name, value] : o.env) env.push_back(name + "=" + value);
  // A variable set twice would reach some programs with its first value.
  for (const std::string& entry : o.extra_env) {
    // The "=" belongs to the prefix, so that A=1 replaces an earlier A=0 but leaves AB=2 in place.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return HasPrefix(e, name); });
    env.push_back(entry);
  }
  cmd.env = std::move(env);
  cmd.dir = o.root;
  cmd.stderr_to = proc::OutputSpec::Null();
  // The server leads its own process group, so that the helpers it starts
  // (tsserver and its typings installer) end with it; none outlives this
  // process either.
  proc::SetCancelKillsTree(cmd);
  cmd.parent_death_signal = SIGKILL;
  if (o.inherit_fd) cmd.inherit_fd = o.inherit_fd->get();
  // An early return from here to Start leaves cmd_ unstarted and conn_ empty, and the close run by
  // the destructor skips both.
  Result<fileutil::UniqueFd> to_server = cmd.StdinPipe();
  if (!to_server.ok()) return to_server.error();
  Result<fileutil::UniqueFd> from_server = cmd.StdoutPipe();
  if (!from_server.ok()) return from_server.error();
  if (Error err = cmd.Start()) {
    return Errorf("language server %q (language %s) did not start: %w", c->name_, c->language_, err);
  }
  ran = true;
  c->cmd_ = std::move(cmd);

  // The handlers hold a bare pointer, as a shared one would make the client and its connection
  // keep each other alive. It stays valid because close, which the destructor runs, joins the read
  // thread before the members go away.
  client* raw = c.get();
  c->conn_ = Conn::NewOverPipes(
      std::move(*to_server), std::move(*from_server),
      [raw](const std::string& method, const json::RawMessage& params) { raw->handleNotify(method, params); },
      [raw](int64_t id, const std::string& method, const json::RawMessage& params) {
        raw->handleRequest(id, method, params);
      },
      ConnOptions{o.name, o.max_message});
  // The read thread may already run a handler while conn_ is being assigned above, so
  // handleRequest reads this atomic copy instead. A request that arrives before it is set is
  // dropped.
  c->conn_raw_.store(c->conn_.get());

  auto [hctx, cancel] = WithTimeout(ctx, c->timeout_, *c->clock_);
  Error err = c->initialize(hctx);
  // The error has to be named before close: afterwards the connection counts as failed, and a
  // time-out or an error answer would be reported as a server that stopped.
  if (err) err = c->named("initialize", err, ctx, hctx);
  cancel();
  if (err) {
    c->close();
    return err;
  }
  return c;
}

client::~client() {
  close();
}

Error client::initialize(const Context& ctx) {
  json::Writer w;
  w.BeginObject();
  w.Key("capabilities").BeginObject();
  // The protocol reads this list in order of preference, so a server that supports both should
  // pick utf-8.
  w.Key("general").BeginObject().Key("positionEncodings").BeginArray().String("utf-8").String("utf-16").EndArray();
  w.EndObject();
  w.Key("textDocument").BeginObject();
  w.Key("hover").BeginObject().Key("contentFormat").BeginArray().String("plaintext").String("markdown").EndArray();
  w.EndObject();
  w.Key("publishDiagnostics").BeginObject().Key("versionSupport").Bool(true).EndObject();
  w.EndObject();
  w.EndObject();
  // A confined server would find no such process in its own namespace (or
  // another one of that number) and end itself, as the protocol asks.
  if (confined_) {
    w.Key("processId").Null();
  } else {
    w.Key("processId").Int(static_cast<int64_t>(::getpid()));
  }
  w.Key("rootUri").String(PathToURI(root_));
  w.EndObject();
  TW_ASSIGN_OR_RETURN(json::RawMessage result, conn_->Call(ctx, "initialize", json::RawMessage(w.Take())));
  initializeResult r;
  // An answer that is empty, unreadable or without an encoding is no error: pos_enc_ keeps utf-16,
  // the protocol's default. It is written only here, before start hands the client out, so posEnc
  // can read it without a lock.
  if (!result.empty() && !json::UnmarshalInto(result.str(), r) && !r.capabilities.position_encoding.empty()) {
    pos_enc_ = r.capabilities.position_encoding;
  }
  // The protocol wants this sent before anything else that follows the initialize answer.
  return conn_->Notify("initialized", json::RawMessage("{}"));
}

Error client::ensureSynced(const std::string& uri, const std::string& path) {
  // The stamp is taken before the text is read. If the file changes in between, the recorded stamp
  // is the older one, and the next call sees a difference and sends the text again.
  TW_ASSIGN_OR_RETURN(fileStamp stamp, statFile(path));
  int64_t version = 0;
  {
    std::lock_guard lock(mu_);
    auto it = docs_.find(uri);
    if (it != docs_.end()) {
      if (it->second.stamp == stamp) return {};
      version = it->second.version;
    }
  }
  TW_ASSIGN_OR_RETURN(std::string text, readWholeFile(path));
  json::Writer w;
  w.Reserve(text.size() + uri.size() + 128);
  Error sent;
  // Version 0 means that docs_ has no entry. The protocol accepts didChange only for an open
  // document, so the first text goes out as didOpen with version 1 and the next changed one as
  // didChange with 2.
  if (version > 0) {
    ++version;
    w.BeginObject();
    // A change without a range replaces the whole document, so no difference has to be worked out.
    w.Key("contentChanges").BeginArray().BeginObject().Key("text").String(text).EndObject().EndArray();
    w.Key("textDocument").BeginObject().Key("uri").String(uri).Key("version").Int(version).EndObject();
    w.EndObject();
    sent = conn_->Notify("textDocument/didChange", json::RawMessage(w.Take()));
  } else {
    version = 1;
    w.BeginObject().Key("textDocument").BeginObject();
    w.Key("languageId").String(lang_id_).Key("text").String(text).Key("uri").String(uri).Key("version").Int(1);
    w.EndObject().EndObject();
    sent = conn_->Notify("textDocument/didOpen", json::RawMessage(w.Take()));
  }
  // With Background as both contexts, named cannot blame the caller or a time-out. Nothing is
  // recorded on this path, so the next call sends the text again.
  if (sent) return named("", sent, Background(), Background());
  std::lock_guard lock(mu_);
  docs_[uri] = docState{version, stamp};
  return {};
}

int64_t client::docVersion(const std::string& uri) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(uri);
  return it == docs_.end() ? 0 : it->second.version;
}

std::vector<Diagnostic> client::waitDiagnostics(const Context& ctx, const std::string& uri, int64_t min_version,
                                                Duration limit) const {
  const MonoTime deadline = clock_->Monotonic() + limit;
  for (;;) {
    std::vector<Diagnostic> list;
    int64_t ver = 0;
    {
      std::lock_guard lock(mu_);
      // Version and list are copied under one lock, just as handleNotify stores them, so the two
      // belong together.
      if (auto it = diag_ver_.find(uri); it != diag_ver_.end()) ver = it->second;
      if (auto it = diags_.find(uri); it != diags_.end()) list = it->second;
    }
    const MonoTime now = clock_->Monotonic();
    // A min_version of 0 is met at once. At the deadline the held list is returned even if it is
    // older or empty.
    if (ver >= min_version || now >= deadline) return list;
    // The last wait is cut to the time left: with 15 ms to go it sleeps 15 ms, not 40.
    const Duration wait = std::min<Duration>(kDiagnosticsPoll, deadline - now);
    if (SleepFor(ctx, wait, *clock_)) return list;
  }
}

Result<json::RawMessage> client::query(const Context& ctx, std::string_view method, const std::string& uri,
                                       int64_t line, int64_t character) {
  return callRetry(ctx, method, positionParams(uri, line, character, false));
}

Result<json::RawMessage> client::references(const Context& ctx, const std::string& uri, int64_t line,
                                            int64_t character) {
  return callRetry(ctx, "textDocument/references", positionParams(uri, line, character, true));
}

Result<json::RawMessage> client::callRetry(const Context& ctx, std::string_view method,
                                           const json::RawMessage& params) {
  // One time limit covers the attempts and the waits between them. Six attempts have five waits,
  // so at most 2 s go to sleeping.
  auto [req, cancel] = WithTimeout(ctx, timeout_, *clock_);
  for (int attempt = 1;; ++attempt) {
    Result<json::RawMessage> r = conn_->Call(req, method, params);
    if (r.ok()) {
      cancel();
      return r;
    }
    if (attempt == kQueryAttempts || !IsContentModified(r.error())) {
      Error err = named(method, r.error(), ctx, req);
      cancel();
      return err;
    }
    // A time-out during the wait leaves the server's own answer: it is
    // still busy with the workspace.
    if (SleepFor(req, kRetryWait, *clock_)) {
      Error err = ctx.Done() ? ctx.Err() : r.error();
      cancel();
      return err;
    }
  }
}

Error client::named(std::string_view method, const Error& err, const Context& ctx, const Context& req) const {
  // The order of the checks matters: the end of the caller's own context is not blamed on the
  // server, and a failed connection is reported ahead of a time-out.
  if (ctx.Done() || IsContentModified(err)) return err;
  if (Error stopped = stopError()) {
    const char* when = method == "initialize" ? " during its start" : "";
    // The connection's own text of a frame over a limit names the server
    // already; its cause says what was wrong.
    std::string why = stopped.Message();
    if (Is(stopped, kErrFrameTooLarge) && !stopped.Causes().empty()) {
      why = stopped.Causes().front().Message() + "; its connection was closed";
    }
    return Error::WithCauses(Sprintf("language server %q (language %s) stopped%s: %s", name_, language_, when, why),
                             {stopped});
  }
  // Both errors must be deadlines, since req can also run out just after the server gave an error
  // answer, which is then reported as such below.
  if (Is(req.Err(), kErrDeadlineExceeded) && Is(err, kErrDeadlineExceeded)) {
    return Error::WithCauses(Sprintf("language server %q (language %s) did not answer %s within %s "
                                     "(lsp.request_timeout_seconds)",
                                     name_, language_, method, FormatDuration(timeout_)),
                             {err});
  }
  return Errorf("language server %q (language %s): %w", name_, language_, err);
}

void client::handleNotify(const std::string& method, const json::RawMessage& params) {
  if (method != "textDocument/publishDiagnostics") return;
  publishParams p;
  // Unreadable params leave the previous list in place.
  if (json::UnmarshalInto(params.str(), p)) return;
  std::lock_guard lock(mu_);
  // A notification carries the document's full list, so it replaces the old one, and an empty list
  // clears it.
  diags_[p.uri] = std::move(p.diagnostics);
  // Without a version the list is credited to the text last recorded in docs_. If the document is
  // not there either, the list is stored but the version stays as it was.
  if (p.version) {
    diag_ver_[p.uri] = *p.version;
  } else if (auto it = docs_.find(p.uri); it != docs_.end()) {
    diag_ver_[p.uri] = it->second.version;
  }
}

void client::handleRequest(int64_t id, const std::string& method, const json::RawMessage& params) {
  Conn* c = conn_raw_.load();
  if (c == nullptr) return;
  if (method == "workspace/configuration") {
    configurationParams p;
    // The protocol wants one result for each item, so two items are answered with [null,null];
    // unreadable params give [].
    const size_t n = json::UnmarshalInto(params.str(), p) ? 0 : p.items.size();
    std::string list = "[";
    for (size_t i = 0; i < n; ++i) list += i == 0 ? "null" : ",null";
    list += "]";
    (void)c->Reply(id, json::RawMessage(list));
    return;
  }
  (void)c->Reply(id, json::RawMessage("null"));
}

// close_mu_ is held to the end, so a second caller returns only after the first has finished. A
// handler must not call this: Conn::Close joins the read thread, which would then wait for itself.
void client::close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  if (conn_) {
    // The limit hangs on Background because the context given to start may have ended already. On
    // a failed connection the call returns at once.
    auto [sctx, cancel] = WithTimeout(Background(), kShutdownLimit, *clock_);
    (void)conn_->Call(sctx, "shutdown", json::RawMessage());
    cancel();
    (void)conn_->Notify("exit", json::RawMessage());
  }
  // The group is killed whether or not the server answered the shutdown request, so a hanging
  // server cannot hold up Wait.
  if (cmd_.started()) {
    proc::KillTree(cmd_);
    (void)cmd_.Wait();
  }
  // This comes last because the shutdown request and the exit notification need the connection.
  // Once it returns, no handler runs any more.
  if (conn_) conn_->Close();
}

bool client::alive() const {
  return !stopError();
}

Error client::stopError() const {
  // A client whose start ended before the connection was made counts as closed.
  return conn_ ? conn_->Err() : kErrConnClosed;
}

pid_t client::pid() const {
  return cmd_.process().Pid();
}

}  // namespace tw::lsp
