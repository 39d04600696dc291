/*
 * Decides whether an MCP server entry may run and computes the digest that ties an approval to
 * what was approved. Decision looks for a stored override, falls back to defaults when there is
 * none or the store fails, and for workspace-scoped entries compares the stored identity with a
 * fresh digest. That digest covers the declaration text, the values of the variables it refers to
 * and the hashes of workspace files it names. KeepMCPDecisionAcross wraps a config edit and renews
 * an approval only when the requested edit is the sole thing that changed. The launch line is
 * built separately, for display, and hides most environment values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/activation.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/mcp_json.h"
#include "config/plugin_cmdline.h"

namespace tw::config {
namespace {

// Tests ASCII ranges directly, so the result does not depend on the locale. Digits are excluded
// here, which means ${1} is not treated as a reference.
bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// The variables that ${NAME} and ${NAME:-default} references of text name,
// with the grammar of the expander.
void collectRefs(std::string_view text, std::set<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    // A reference needs "${" and a valid first name character; the length test comes before the
    // two later characters are read.
    if (text[i] == '$' && i + 2 < text.size() && text[i + 1] == '{' && isNameStart(text[i + 2])) {
      size_t j = i + 3;
      while (j < text.size() && isNameChar(text[j])) ++j;
      // For "${AB}" at i = 0, j stops at 4 and the name is the two characters from index 2, "AB".
      std::string_view name = text.substr(i + 2, j - i - 2);
      size_t end = std::string_view::npos;
      // j may equal the text's length here; substr(j, 2) in the other branch is then empty, so an
      // unfinished "${AB" matches neither form.
      if (j < text.size() && text[j] == '}') {
        end = j + 1;
      } else if (text.substr(j, 2) == ":-") {
        // A default runs up to the first closing brace. In "${A:-x}" the brace is at 6, so
        // scanning resumes at 7.
        size_t close = text.find('}', j + 2);
        if (close != std::string_view::npos) end = close + 1;
      }
      // Only a complete reference is recorded and skipped as a whole. Otherwise the scan moves on
      // by one character and may still find a reference further along.
      if (end != std::string_view::npos) {
        out.emplace(name);
        i = end;
        continue;
      }
    }
    ++i;
  }
}

// std::map iterates in key order, so equal maps always give equal bytes, which the digest depends
// on. An empty map gives {}.
void writeStringMap(std::string& out, const std::map<std::string, std::string>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, k);
    out.push_back(':');
    json::AppendQuoted(out, v);
  }
  out.push_back('}');
}

// Streams the file's content through SHA-256; "unreadable" when it cannot
// be opened or read.
std::string hashFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer should the path have become a FIFO since the
  // caller's stat, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "unreadable";
  Sha256Hasher h;
  // Reading in 64 KiB pieces keeps memory use constant whatever the file's size.
  std::string buf(1 << 16, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is simply repeated; any other error gives up on the file.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  // The hash of a partly read file is dropped, so it cannot be mistaken for the hash of a shorter
  // file.
  if (!ok) return "unreadable";
  return HexEncode(h.Finish());
}

// The answer when no override can be consulted. With auto_start unset, a workspace entry waits for
// the user and any other entry is enabled; auto_start = false gives disabled for both. Only the
// scope is needed, so the root is passed as empty.
MCPDecision undecided(const PluginEntry& entry) {
  if (DeclaredDefaultOn(entry)) return MCPDecision::kEnabled;
  if (ActivationIdentity("", entry).scope == kScopeWorkspace && entry.auto_start.value_or(true)) {
    return MCPDecision::kAwaitingUserDecision;
  }
  return MCPDecision::kDisabled;
}

// Returns a copy because the loaded config is destroyed on return. A failed load and an unknown
// name both give nullopt.
std::optional<PluginEntry> loadedPlugin(std::string_view root, std::string_view name) {
  Result<std::unique_ptr<Config>> cfg = LoadForRoot(root);
  if (!cfg.ok() || !*cfg) return std::nullopt;
  for (const PluginEntry& p : (*cfg)->plugins) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

// A missing table, an unset variable and an empty value all read as "", so the digest does not
// tell them apart.
std::string expansionValue(const PluginEntry& entry, const std::string& name) {
  if (!entry.expansion_env) return {};
  auto it = entry.expansion_env->find(name);
  return it == entry.expansion_env->end() ? std::string() : it->second;
}

}  // namespace

// The default branch covers kDisabled and any value outside the enum, so an unexpected value reads
// as disabled.
std::string_view Code(MCPDecision d) {
  switch (d) {
    case MCPDecision::kEnabled:
      return "enabled";
    case MCPDecision::kAwaitingUserDecision:
      return "awaiting_user_decision";
    case MCPDecision::kChangedSinceEnabled:
      return "changed_since_enabled";
    default:
      return "disabled";
  }
}

// A workspace entry is never on by default, even if its own config sets auto_start = true: a
// project cannot approve itself.
bool DeclaredDefaultOn(const PluginEntry& entry) {
  if (ActivationIdentity("", entry).scope == kScopeWorkspace) return false;
  return entry.auto_start.value_or(true);
}

// The first check that settles the matter wins: no store, a failed lookup, no row, a row that says
// off, and for workspace entries a digest that no longer matches. An error always comes with the
// undecided state, so callers that drop the error still get a sensible default.
std::pair<MCPDecision, Error> Decision(const MCPActivationStore* store, std::string_view root,
                                       const PluginEntry& entry) {
  if (store == nullptr) return {undecided(entry), Error()};
  const ActivationIdentityResult id = ActivationIdentity(root, entry);
  Result<MCPActivationStore::Found> found = store->Lookup(id.scope, id.workspace, id.source, id.owner, entry.name);
  if (!found.ok()) return {undecided(entry), found.error()};
  if (!found->found) return {undecided(entry), Error()};
  // An off row is final; no digest is computed for it.
  if (!found->enabled) return {MCPDecision::kDisabled, Error()};
  // Entries outside the workspace scope keep their approval when their declaration changes, as no
  // identity is compared for them.
  if (id.scope == kScopeWorkspace) {
    // Loaded rows are normalised, so the key must be as well; a name with stray blanks would
    // otherwise miss its row. The false and the empty identity are fillers that are not compared.
    const MCPActivationOverride key = normalizeActivationOverride(
        MCPActivationOverride{id.scope, id.workspace, id.source, id.owner, entry.name, false, {}});
    // The identity is taken from the full list of rows, in a second read of the store. If the row
    // vanished between the two reads, identity stays empty and the result is kChangedSinceEnabled.
    Result<MCPActivationStore::Loaded> loaded = store->Load();
    if (!loaded.ok()) return {undecided(entry), loaded.error()};
    std::string identity;
    for (const MCPActivationOverride& o : loaded->overrides) {
      if (o.scope == key.scope && o.workspace == key.workspace && o.source == key.source && o.owner == key.owner &&
          o.server == key.server) {
        identity = o.identity;
        break;
      }
    }
    // An approval without an identity counts as changed, and the short circuit spares hashing
    // files in that case.
    if (identity.empty() || identity != projectDeclarationDigest(root, entry)) {
      return {MCPDecision::kChangedSinceEnabled, Error()};
    }
  }
  return {MCPDecision::kEnabled, Error()};
}

Result<bool> IsEnabled(const MCPActivationStore* store, std::string_view root, const PluginEntry& entry) {
  auto [d, err] = Decision(store, root, entry);
  if (err) return err;
  return d == MCPDecision::kEnabled;
}

// Opens the default store on each call and drops its error, so a damaged store shows up here only
// as the undecided state.
MCPDecision MCPServerDecision(std::string_view root, const PluginEntry& entry) {
  std::unique_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  return Decision(store.get(), root, entry).first;
}

bool MCPServerEnabled(std::string_view root, const PluginEntry& entry) {
  return MCPServerDecision(root, entry) == MCPDecision::kEnabled;
}

// Treats starting a server by hand as approval. Entries outside the workspace scope and those
// already enabled need no write; a waiting, changed or disabled one is stored as enabled, so this
// also overturns an earlier switch-off.
Error RecordExplicitStart(std::string_view root, const PluginEntry& entry) {
  if (ActivationIdentity(root, entry).scope != kScopeWorkspace) return {};
  if (MCPServerDecision(root, entry) == MCPDecision::kEnabled) return {};
  return DefaultMCPActivationStore()->SetServerEnabled(root, true, entry);
}

// Tells whether a variable's value may be printed in the launch line. Blanks and case are ignored;
// names with the DYLD_ prefix all match, while the rest must match a list entry in full. Adding a
// name here makes its value visible to the user.
bool launchEnvShown(std::string_view name) {
  static const std::set<std::string, std::less<>> kShown = {"ENV",
                                                            "PATH",
                                                            "BASH_ENV",
                                                            "LUA_INIT",
                                                            "CLASSPATH",
                                                            "NODE_PATH",
                                                            "NODE_OPTIONS",
                                                            "ELECTRON_RUN_AS_NODE",
                                                            "LD_PRELOAD",
                                                            "LD_LIBRARY_PATH",
                                                            "PYTHONHOME",
                                                            "PYTHONPATH",
                                                            "PYTHONSTARTUP",
                                                            "PIP_INDEX_URL",
                                                            "PIP_EXTRA_INDEX_URL",
                                                            "UV_INDEX_URL",
                                                            "UV_EXTRA_INDEX_URL",
                                                            "NPM_CONFIG_REGISTRY",
                                                            "PERLLIB",
                                                            "PERL5LIB",
                                                            "PERL5OPT",
                                                            "PERL5DB",
                                                            "RUBYLIB",
                                                            "RUBYOPT",
                                                            "JAVA_TOOL_OPTIONS",
                                                            "_JAVA_OPTIONS"};
  const std::string upper = ToUpperASCII(TrimSpace(name));
  return HasPrefix(upper, "DYLD_") || kShown.contains(upper);
}

std::string MCPLaunchLine(const PluginEntry& entry) {
  std::vector<std::string> words;
  for (const auto& [name, value] : entry.env) {  // StringMap iterates in byte order
    if (launchEnvShown(name)) {
      words.push_back(name + "=" + Quote(value));
    } else {
      // The name stays visible even though the value is hidden, and an empty value gets the same
      // ellipsis, so the line does not reveal which variables are empty.
      words.push_back(name + "=\u2026");
    }
  }
  const std::string type = ToLowerASCII(TrimSpace(entry.type));
  // A blank type means stdio, where the command and its arguments follow the environment; any
  // other type prints its URL instead.
  if (type.empty() || type == "stdio") {
    words.push_back(entry.command);
    for (const std::string& a : entry.args) words.push_back(a);
    return std::string(TrimSpace(Join(words, " ")));
  }
  words.push_back(type);
  words.push_back(RedactMCPURL(entry.url));
  if (!entry.headers.empty()) {
    // Header values are left out on purpose of display: only the names go into the line.
    std::vector<std::string> names;
    for (const auto& [k, v] : entry.headers) names.push_back(k);
    words.push_back("headers:");
    words.push_back(Join(names, ","));
  }
  return Join(words, " ");
}

// Builds a canonical text with a fixed field order. Name, source and auto_start are not included,
// so changing only those leaves the digest alone. References stay unexpanded here; their values
// enter the digest through the DotEnv part.
std::string declarationText(const PluginEntry& entry) {
  std::string out = "{\"Type\":";
  json::AppendQuoted(out, ToLowerASCII(TrimSpace(entry.type)));
  out += ",\"Command\":";
  json::AppendQuoted(out, entry.command);
  out += ",\"URL\":";
  json::AppendQuoted(out, entry.url);
  out += ",\"Args\":";
  // An empty list is written as null, as are empty Env and Headers, so leaving a field out and
  // giving it empty produce the same bytes.
  if (entry.args.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < entry.args.size(); ++i) {
      if (i) out.push_back(',');
      json::AppendQuoted(out, entry.args[i]);
    }
    out.push_back(']');
  }
  out += ",\"Env\":";
  if (entry.env.empty()) {
    out += "null";
  } else {
    writeStringMap(out, {entry.env.begin(), entry.env.end()});
  }
  out += ",\"Headers\":";
  if (entry.headers.empty()) {
    out += "null";
  } else {
    writeStringMap(out, {entry.headers.begin(), entry.headers.end()});
  }
  out.push_back('}');
  return out;
}

// Returns the root-relative path and content hash if the text names a regular file below root, and
// nullopt otherwise. Commands and arguments are passed in unfiltered, so most flags and plain
// words simply drop out here.
std::optional<std::pair<std::string, std::string>> workspaceFileDigest(std::string_view root, std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || TrimSpace(root).empty()) return std::nullopt;
  const std::string path = HasPrefix(t, "/") ? CleanPath(t) : JoinPath(root, t);
  Result<std::string> rel = RelPath(CleanPath(root), path);
  // With root /w, "../x" becomes /x, whose relative form "../x" is refused. A name such as "..a"
  // passes, because only ".." itself or a "../" prefix means leaving the root.
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) return std::nullopt;
  struct stat st;
  // stat follows symbolic links, as does the later open, so a link is hashed by the content it
  // points to.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(*rel, hashFile(path));
}

// Gathers what can alter a launch without altering the declaration's text. Only variables the
// entry refers to are recorded, which is why an unrelated .env edit keeps an approval intact. For
// env and headers the values are scanned, not the keys.
DeclarationInputs declarationInputsOf(std::string_view root, const PluginEntry& entry) {
  DeclarationInputs in;
  std::set<std::string> refs;
  collectRefs(entry.command, refs);
  collectRefs(entry.url, refs);
  for (const std::string& a : entry.args) collectRefs(a, refs);
  for (const auto& [k, v] : entry.env) collectRefs(v, refs);
  for (const auto& [k, v] : entry.headers) collectRefs(v, refs);
  for (const std::string& name : refs) in.dotenv[name] = expansionValue(entry, name);
  // Paths are resolved after expansion, since "${DIR}/srv.js" names no file until DIR is filled
  // in.
  const PluginEntry expanded = entry.ExpandedPlugin();
  if (auto d = workspaceFileDigest(root, expanded.command)) in.files[d->first] = d->second;
  for (const std::string& a : expanded.args) {
    if (auto d = workspaceFileDigest(root, a)) in.files[d->first] = d->second;
  }
  return in;
}

// Approvals store this digest, so any change to the layout below, or to the texts it joins, turns
// every approved workspace server into kChangedSinceEnabled.
std::string projectDeclarationDigest(std::string_view root, const PluginEntry& entry) {
  const DeclarationInputs in = declarationInputsOf(root, entry);
  std::string doc = "{\"Declaration\":";
  doc += declarationText(entry);
  doc += ",\"DotEnv\":";
  writeStringMap(doc, in.dotenv);
  doc += ",\"Files\":";
  writeStringMap(doc, in.files);
  doc.push_back('}');
  return Sha256Hex(doc);
}

// Runs change and carries an existing approval over to the edited entry. Leaving early with an
// empty error means the edit succeeded but the stored approval was not renewed, so the user may be
// asked again.
Error KeepMCPDecisionAcross(std::string_view root, std::string_view name, const PluginChange& change) {
  const std::optional<PluginEntry> before = loadedPlugin(root, name);
  const bool was_on = before && MCPServerDecision(root, *before) == MCPDecision::kEnabled;
  std::map<std::string, std::string> before_files;
  // The hashes must be taken before change() runs, because afterwards there is nothing left to
  // compare the files with.
  if (was_on) before_files = declarationInputsOf(root, *before).files;
  auto [requested, err] = change();
  if (err || !was_on) return err;
  const std::optional<PluginEntry> after = loadedPlugin(root, name);
  if (!after || ActivationIdentity(root, *after).scope != kScopeWorkspace) return {};
  // The entry now in effect must be the one requested. A difference means that another source or
  // another edit had a part in it, which the user's request does not cover.
  if (declarationText(requested) != declarationText(*after)) return {};
  const DeclarationInputs in = declarationInputsOf(root, *after);
  for (const auto& [var, value] : in.dotenv) {
    // The old entry supplies the earlier value; a variable it does not know reads as "", so a
    // non-empty value stops the renewal.
    if (expansionValue(*before, var) != value) return {};
  }
  for (const auto& [file, digest] : in.files) {
    auto it = before_files.find(file);
    // A file the old declaration did not name counts as a change too. Files that only the old one
    // named are not checked, as the new launch no longer uses them.
    if (it == before_files.end() || it->second != digest) return {};
  }
  return DefaultMCPActivationStore()->SetServerEnabled(root, true, *after);
}

}  // namespace tw::config
