/*
 * Turns a question about a file into a request to the language server of its extension, and the
 * reply into text. A query makes the path absolute, runs the file check, gets a client from
 * resolve and syncs the document; position queries then work out the column in that client's
 * encoding. resolve keeps the running clients, the languages being started and the history of
 * stops under mu_, and lets the lock go while a process is started or closed. Threads that want a
 * language already being started sleep on started_ and then look at the state afresh.
 */
#include "lsp/manager.h"

#include "base/humanize.h"
#include "base/path.h"
#include "base/strings.h"
#include "lsp/client.h"
#include "lsp/fileread.h"
#include "lsp/positions.h"
#include "proc/command.h"

namespace tw::lsp {

// The extern declaration in the header gives this constant external linkage, which a const at
// namespace scope lacks by itself. The escapes are the UTF-8 bytes of an em dash.
const std::string_view kIndexingText =
    "the language server is still indexing this workspace \xE2\x80\x94 run the query again in a few seconds";

namespace {

// Bounds the wait for diagnostics separately from the request time-out.
constexpr Duration kDiagnosticsLimit = std::chrono::seconds(2);

// Leaves env and verify empty; a caller that needs them sets them on the returned table.
ServerSpec spec(std::string command, std::vector<std::string> args, std::string language_id,
                std::vector<std::string> extensions, std::string hint, std::vector<std::string> fallbacks = {}) {
  ServerSpec s;
  s.command = std::move(command);
  s.args = std::move(args);
  s.language_id = std::move(language_id);
  s.extensions = std::move(extensions);
  s.install_hint = std::move(hint);
  s.fallbacks = std::move(fallbacks);
  return s;
}

// Names the main command even when fallbacks were tried as well, since the install hint belongs to
// the spec as a whole. The typed payload lets a caller recognise the case without parsing the
// text.
Error notInstalled(const ServerSpec& s) {
  return Error::Typed(NotInstalledError{s.command, s.install_hint},
                      Sprintf("language server %q not found on PATH. Install it: %s", s.command, s.install_hint));
}

// The indexing text for a content-modified error that outlasted the
// client's retries; any other error unchanged.
Result<std::string> indexingOr(const Error& err) {
  if (IsContentModified(err)) return std::string(kIndexingText);
  return err;
}

// Why a language's last server ended, without the server's name when the
// error of its start named it already.
template <class History>
std::string lastStop(const History& h, const std::string& language) {
  // The prefix must match the wording of the start errors to the last space. For example, a
  // handshake error ending in "did not answer initialize within 30s" keeps only that part, because
  // the caller's message has already named the server. History is a template parameter because
  // Manager::history is private.
  const std::string named = Sprintf("language server %q (language %s) ", h.name, language);
  std::string text = h.stopped.Message();
  if (HasPrefix(text, named)) text.erase(0, named.size());
  return text;
}

}  // namespace

SpecTable DefaultSpecs() {
  SpecTable t;
  t["go"] = spec("gopls", {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest");
  t["rust"] = spec("rust-analyzer", {}, "rust", {".rs"}, "rustup component add rust-analyzer");
  t["typescript"] =
      spec("typescript-language-server", {"--stdio"}, "typescript", {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
           "npm i -g typescript-language-server typescript");
  t["python"] = spec("pyright-langserver", {"--stdio"}, "python", {".py", ".pyi"}, "npm i -g pyright");
  // C and C++ files share one entry, hence one process and one restart count.
  t["cpp"] = spec("clangd", {}, "cpp", {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
                  "install clangd (LLVM): apt install clangd / brew install llvm / scoop install llvm");
  t["csharp"] = spec("csharp-ls", {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls");
  t["java"] = spec("jdtls", {}, "java", {".java"},
                   "install Eclipse JDT Language Server (jdtls): brew install jdtls, or download a release from "
                   "https://github.com/eclipse-jdtls/eclipse.jdt.ls/releases");
  t["ruby"] = spec("ruby-lsp", {}, "ruby", {".rb"}, "gem install ruby-lsp");
  t["php"] = spec("intelephense", {"--stdio"}, "php", {".php"}, "npm i -g intelephense");
  t["lua"] = spec("lua-language-server", {}, "lua", {".lua"},
                  "install lua-language-server: brew install lua-language-server / scoop install lua-language-server");
  // The table key names the language in messages, while language_id is what the server is told;
  // here the two differ.
  t["bash"] = spec("bash-language-server", {"start"}, "shellscript", {".sh", ".bash"}, "npm i -g bash-language-server");
  t["zig"] = spec("zls", {}, "zig", {".zig"}, "install zls (ziglang/zls) matching your zig version");
  // The fallback is started with the same arguments as the main command.
  t["kotlin"] = spec("kotlin-lsp", {"--stdio"}, "kotlin", {".kt", ".kts"},
                     "install JetBrains Kotlin/kotlin-lsp: macOS: brew install JetBrains/utils/kotlin-lsp; Linux: "
                     "download the standalone zip, chmod +x kotlin-lsp.sh, and symlink it as kotlin-lsp on PATH; "
                     "Windows: download the standalone zip and add its bin directory containing intellij-server.exe "
                     "to PATH",
                     {"intellij-server"});
  t["swift"] = spec("sourcekit-lsp", {}, "swift", {".swift"},
                    "sourcekit-lsp ships with the Swift toolchain (https://www.swift.org/install/)");
  t["haskell"] =
      spec("haskell-language-server-wrapper", {"--lsp"}, "haskell", {".hs"}, "install via ghcup: ghcup install hls");
  return t;
}

std::shared_ptr<Manager> Manager::New(std::string workspace_root, SpecTable specs, ManagerOptions options) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Manager> m(new Manager());
  auto [ctx, cancel] = WithCancel(Background());
  m->root_ctx_ = ctx;
  m->cancel_ = cancel;
  m->ws_root_ = std::move(workspace_root);
  m->specs_ = std::move(specs);
  m->opts_ = std::move(options);
  m->clock_ = m->opts_.clock ? m->opts_.clock : &RealClock();
  // Specs come in key order and a later one overwrites: if "a" and "b" both list .x, files ending
  // in .x go to "b".
  for (const auto& [language, s] : m->specs_) {
    for (const std::string& ext : s.extensions) m->ext_index_[ToLower(ext)] = language;
  }
  return m;
}

Manager::~Manager() {
  Close();
}

// A relative name is taken from the workspace root, not from the working directory of the process.
std::string Manager::abs(const std::string& file) const {
  if (HasPrefix(file, "/")) return CleanPath(file);
  return CleanPath(JoinPath(ws_root_, file));
}

// Returns the live client of the file's language, starting one if needed. Each pass of the loop
// decides from the state under mu_; whenever the lock was released to reap or to wait, the next
// pass decides again from the beginning.
Result<std::shared_ptr<client>> Manager::resolve(const std::string& abs_path) {
  for (;;) {
    const std::string written_ext = Ext(Base(abs_path));
    auto lang = ext_index_.find(ToLower(written_ext));
    if (lang == ext_index_.end()) return Errorf("no language server configured for %s", written_ext);
    // This reference and the iterator s stay valid while the lock is released, because ext_index_
    // and specs_ are not changed after New.
    const std::string& language = lang->second;
    auto s = specs_.find(language);
    if (s == specs_.end() || s->second.command.empty()) {
      return Errorf("no language server configured for %s files", language);
    }
    std::unique_lock lock(mu_);
    // Checked on each pass, so a thread that was waiting when Close ran does not start a new
    // server.
    if (closed_) return Error::New("language server manager is closed");
    if (auto it = clients_.find(language); it != clients_.end()) {
      if (it->second->alive()) return it->second;
      // It stopped by itself: reaped here, and the next start is a restart.
      std::shared_ptr<client> ended = std::move(it->second);
      clients_.erase(it);
      history& h = history_[language];
      h.name = ended->name();
      h.stopped = ended->stopError();
      // Closing happens outside the lock, so a slow shutdown does not hold up the other languages.
      lock.unlock();
      ended->close();
      continue;
    }
    if (starting_.count(language) != 0) {
      // The start may have succeeded, failed or met a Close, so the waiter goes round again
      // instead of assuming a client exists.
      started_.wait(lock, [&] { return starting_.count(language) == 0; });
      continue;
    }
    history& h = history_[language];
    // Only a start that follows a recorded stop counts as a restart; the first start of a language
    // is free.
    if (h.stopped) {
      const MonoTime now = clock_->Monotonic();
      // A restart exactly five minutes old has left the window.
      std::erase_if(h.restarts, [&](MonoTime t) { return now - t >= kRestartWindow; });
      if (h.restarts.size() >= static_cast<size_t>(kMaxRestarts)) {
        // The oldest restart frees the next slot. With restarts at 50, 100 and 150 s and the time
        // now 150 s, the wait is 50 + 300 - 150 = 200 s. Rounding up keeps the announced wait from
        // being too short.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(h.restarts.front() + kRestartWindow - now);
        return Errorf(
            "language server %q (language %s) has failed: it stopped again after %d restarts within %d minutes "
            "(last: %s); a request after %s starts it again",
            h.name, language, kMaxRestarts, static_cast<int>(kRestartWindow.count()), lastStop(h, language),
            FormatDuration(wait));
      }
      h.restarts.push_back(now);
    }
    // Marked before the lock is released; otherwise a second thread could start another server for
    // the same language.
    starting_.insert(language);
    lock.unlock();
    bool ran = false;
    std::string name;
    Result<std::shared_ptr<client>> started = spawn(language, s->second, ran, name);
    lock.lock();
    starting_.erase(language);
    bool late = false;
    if (started.ok()) {
      // Only the cause is cleared. The restart times stay, so a server that starts well but keeps
      // stopping still reaches the limit.
      h.stopped = Error();
      // A start that ends after Close is shut down at once, not kept.
      if (closed_) {
        late = true;
      } else {
        clients_[language] = *started;
      }
    } else if (ran) {
      // The process ran but its start failed, which counts as a stop. An error before that, such
      // as a missing program, records no stop.
      h.name = name;
      h.stopped = started.error();
    }
    // Waiters are woken after a failed start too, or they would sleep on.
    started_.notify_all();
    lock.unlock();
    if (late) {
      (*started)->close();
      return Error::New("language server manager is closed");
    }
    return started;
  }
}

// Finds the program, lets the launch hook decide what to run, and starts the client. An error from
// any step ends the start, and ran stays as the caller set it until client::start is reached.
Result<std::shared_ptr<client>> Manager::spawn(const std::string& language, const ServerSpec& s, bool& ran,
                                               std::string& name) {
  if (s.verify) TW_TRY(s.verify());
  std::vector<std::string> candidates = {s.command};
  candidates.insert(candidates.end(), s.fallbacks.begin(), s.fallbacks.end());
  std::string path;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    Result<std::string> found = proc::LookPath(candidate);
    if (found.ok()) {
      path = *found;
      // The name as looked up, not the resolved path, is what later messages show.
      name = candidate;
      break;
    }
  }
  if (path.empty()) return notInstalled(s);
  Launch launch;
  if (opts_.launch) {
    // The hook's vector is used as it is; the spec's arguments are added only in the branch
    // without a hook.
    TW_ASSIGN_OR_RETURN(launch, opts_.launch(language, path, s));
  } else {
    launch.argv = {path};
    launch.argv.insert(launch.argv.end(), s.args.begin(), s.args.end());
  }
  // front and begin() + 1 below need at least one element.
  if (launch.argv.empty()) return Errorf("language server %q: nothing to start", s.command);
  clientOptions o;
  o.path = launch.argv.front();
  o.args.assign(launch.argv.begin() + 1, launch.argv.end());
  o.inherit_fd = std::move(launch.inherit_fd);
  o.confined = launch.confined;
  o.extra_env = std::move(launch.env);
  o.hold = std::move(launch.hold);
  o.env = s.env;
  o.language_id = s.language_id;
  o.root = ws_root_;
  o.clock = clock_;
  o.name = name;
  o.max_message = opts_.max_message > 0 ? opts_.max_message : kMaxFrameBytes;
  o.language = language;
  o.request_timeout = opts_.request_timeout > Duration::zero() ? opts_.request_timeout : kDefaultRequestTimeout;
  // Binding the client to root_ctx_ lets Close reach a server that is still starting and not yet
  // in clients_.
  return client::start(root_ctx_, std::move(o), ran);
}

// The file check precedes resolve, so a refused file starts no server. The sync comes last, as it
// needs the client, and before any request about the document.
Result<std::shared_ptr<client>> Manager::open(const std::string& file, std::string& path, std::string& uri) {
  path = abs(file);
  if (opts_.check_file) TW_TRY(opts_.check_file(path, file));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<client> c, resolve(path));
  uri = PathToURI(path);
  TW_TRY(c->ensureSynced(uri, path));
  return c;
}

Result<Manager::prepared> Manager::prepare(const std::string& file, int64_t line, const std::string& symbol) {
  prepared p;
  std::string path;
  TW_ASSIGN_OR_RETURN(p.c, open(file, path, p.uri));
  TW_ASSIGN_OR_RETURN(std::string content, readWholeFile(path));
  // The column depends on the encoding of this client, so the position cannot be worked out before
  // the server is up.
  TW_ASSIGN_OR_RETURN(LocatedPosition pos, Locate(content, line, symbol, p.c->posEnc()));
  p.line = pos.line;
  p.character = pos.character;
  return p;
}

Result<std::string> Manager::Definition(const Context& ctx, const std::string& file, int64_t line,
                                        const std::string& symbol) {
  TW_ASSIGN_OR_RETURN(prepared p, prepare(file, line, symbol));
  Result<json::RawMessage> r = p.c->query(ctx, "textDocument/definition", p.uri, p.line, p.character);
  if (!r.ok()) return indexingOr(r.error());
  return FormatLocations(ws_root_, "definition", ParseLocations(r->str()));
}

Result<std::string> Manager::References(const Context& ctx, const std::string& file, int64_t line,
                                        const std::string& symbol) {
  TW_ASSIGN_OR_RETURN(prepared p, prepare(file, line, symbol));
  Result<json::RawMessage> r = p.c->references(ctx, p.uri, p.line, p.character);
  if (!r.ok()) return indexingOr(r.error());
  return FormatLocations(ws_root_, "reference", ParseLocations(r->str()));
}

Result<std::string> Manager::Hover(const Context& ctx, const std::string& file, int64_t line,
                                   const std::string& symbol) {
  TW_ASSIGN_OR_RETURN(prepared p, prepare(file, line, symbol));
  Result<json::RawMessage> r = p.c->query(ctx, "textDocument/hover", p.uri, p.line, p.character);
  if (!r.ok()) return indexingOr(r.error());
  std::string text = ParseHover(r->str());
  if (text.empty()) return std::string("no hover information");
  return text;
}

Result<std::string> Manager::Diagnostics(const Context& ctx, const std::string& file) {
  std::string path;
  std::string uri;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<client> c, open(file, path, uri));
  // Asks about the document version that open has just synced.
  std::vector<Diagnostic> list = c->waitDiagnostics(ctx, uri, c->docVersion(uri), kDiagnosticsLimit);
  // A server that stopped meanwhile has not checked the file.
  if (Error stopped = c->stopError(); stopped && !ctx.Done()) {
    return Errorf("language server %q (language %s) stopped: %w", c->name(), c->language(), stopped);
  }
  return FormatDiagnostics(DisplayPath(ws_root_, path), list);
}

// closed_ is set in the same locked section that takes the clients, so a start ending later sees
// it and shuts its own server down.
void Manager::Close() {
  std::map<std::string, std::shared_ptr<client>> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(clients_);
  }
  // Clients are closed before the context is cancelled, which leaves them the chance of an orderly
  // shutdown. A second call finds an empty map.
  for (auto& [language, c] : taken) c->close();
  if (cancel_) cancel_();
}

std::map<std::string, pid_t> Manager::ServerPIDs() const {
  std::map<std::string, pid_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [language, c] : clients_) {
    // A server that died stays in clients_ until the next resolve for its language, so it is
    // filtered out here.
    if (c->alive()) out[language] = c->pid();
  }
  return out;
}

}  // namespace tw::lsp
