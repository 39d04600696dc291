/*
 * Turns a plug-in directory into a ParsedPackage, trying the native, Codex and Claude manifests in
 * turn and stopping at the first result that is not the manifest's own absence. Codex and Claude
 * manifests share one path: decode the text, add what is found by convention, run the
 * compatibility step, validate, then check that links do not lead out of the root. Path rules work
 * on text alone, while the link check asks the file system, so a path has to pass both. Hooks are
 * expected to be normalised before validation, which does not trim their paths. The only state
 * kept between calls is two compiled patterns.
 */
#include "pluginpkg/package.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "command/command.h"
#include "pluginpkg/internal.h"
#include "textenc/textenc.h"

namespace tw::pluginpkg {

namespace fs = std::filesystem;

TW_JSON_DEFINE(MCPServer);
TW_JSON_DEFINE(RuntimeSpec);
TW_JSON_DEFINE(CapabilityRef);
TW_JSON_DEFINE(CompatibilityIssue);
TW_JSON_DEFINE(Compatibility);

namespace {

// Compiled on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe. One leading character plus up to 63 more gives the limit of 64.
const RE2& namePattern() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
  return re;
}

// Expects backslashes to be slashes already, so that "C:\x", turned into "C:/x", matches too.
const RE2& driveLetterPattern() {
  static const RE2 re("^[A-Za-z]:/");
  return re;
}

Error pathRuleError(std::string_view p) {
  return Errorf("plugin path %q must be relative and stay inside the plugin root", p);
}

// The members of a Claude- or Codex-style manifest that are read.
struct codexLikeJSON {
  std::string name;
  std::string version;
  std::string description;
  std::string homepage;
  std::string repository;
  // Kept as raw JSON because the member may be a string, a string array or an object array;
  // parseSkillPaths sorts out the shape of this one and of commands.
  json::Value skills;
  json::Value commands;
};
TW_JSON_FIELDS(codexLikeJSON, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(description, "description"), TW_JSON_FIELD(homepage, "homepage"),
               TW_JSON_FIELD(repository, "repository"), TW_JSON_FIELD(skills, "skills"),
               TW_JSON_FIELD(commands, "commands"));

// The members of a hook object, as decoded.
struct hookJSON {
  std::string match;
  std::string command;
  std::vector<std::string> args;
  std::string contextFile;
  bool shellCommand = false;
  std::string shell;
  bool async = false;
  std::string payloadFormat;
  std::string description;
  int64_t timeout = 0;
  std::string cwd;
  std::map<std::string, std::string> env;
};
TW_JSON_FIELDS(hookJSON, TW_JSON_FIELD(match, "match"), TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(args, "args"),
               TW_JSON_FIELD(contextFile, "contextFile"), TW_JSON_FIELD(shellCommand, "shellCommand"),
               TW_JSON_FIELD(shell, "shell"), TW_JSON_FIELD(async, "async"),
               TW_JSON_FIELD(payloadFormat, "payloadFormat"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(timeout, "timeout"), TW_JSON_FIELD(cwd, "cwd"), TW_JSON_FIELD(env, "env"));

// args_set is passed separately because an empty vector cannot tell a missing "args" from an empty
// or null one, and that difference decides whether command is a program or a shell line.
Hook fromHookJSON(hookJSON&& j, bool args_set) {
  Hook h;
  h.match = std::move(j.match);
  h.command = std::move(j.command);
  h.args = std::move(j.args);
  h.args_set = args_set;
  h.context_file = std::move(j.contextFile);
  h.shell_command = j.shellCommand;
  h.shell = std::move(j.shell);
  h.async = j.async;
  h.payload_format = std::move(j.payloadFormat);
  h.description = std::move(j.description);
  h.timeout = j.timeout;
  h.cwd = std::move(j.cwd);
  h.env = std::move(j.env);
  return h;
}

// Compares without regard to case because ReadJson decodes with fold_case: {"ARGS": null} has to
// count as having the member just as "args" does.
bool hasArgsMember(const json::Value& v) {
  if (!v.IsObject()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (EqualFoldASCII(v.KeyAt(i), "args")) return true;
  }
  return false;
}

// Follows links, so a link to a regular file counts. A path that cannot be examined gives false
// instead of an exception.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// A folder holding at least one immediate subfolder (not a link to one) with
// a regular "SKILL.md".
bool dirContainsSkill(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_entry& e : it) {
    std::error_code sec;
    // symlink_status describes the entry itself, which is what leaves out links to folders; the
    // SKILL.md inside may still be a link, since isRegularFile follows it.
    if (!fs::is_directory(e.symlink_status(sec)) || sec) continue;
    if (isRegularFile(JoinPath(e.path().string(), "SKILL.md"))) return true;
  }
  return false;
}

// Compares cleaned forms, so "./commands" in a manifest is recognised as "commands" and the folder
// is not added a second time.
bool containsPathEntry(const std::vector<std::string>& list, std::string_view entry) {
  const std::string want = CleanPath(entry);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return CleanPath(e) == want; });
}

// Whether rel under root exists and resolves (through any links) to a path
// outside root; a path that does not resolve escapes nothing.
bool escapesRoot(std::string_view root, std::string_view rel) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(fs::path(std::string(root)), ec);
  if (ec) return false;
  const fs::path real = fs::canonical(fs::path(JoinPath(root, rel)), ec);
  if (ec) return false;
  const std::string r = real.lexically_relative(real_root).generic_string();
  // With root /p and /p/skills linked to /srv/s, the relative form is "../srv/s" and the link
  // escapes. A link back to the root gives "." and stays inside, as does a folder called "..x",
  // because the prefix tested includes the slash.
  return r.empty() || r == ".." || HasPrefix(r, "../");
}

void applyClaudeConventionDirs(std::string_view root, Manifest& m) {
  // Convention folders for skills are a fallback, used only when the manifest lists none, whereas
  // those for commands and agents are added to what it lists. The test is made once before the
  // loop, so both skill folders can be added.
  if (m.skills.empty()) {
    for (const char* dir : {"skills", ".claude/skills"}) {
      if (!escapesRoot(root, dir) && dirContainsSkill(JoinPath(root, dir))) m.skills.emplace_back(dir);
    }
  }
  for (const char* dir : {"commands", ".claude/commands"}) {
    if (containsPathEntry(m.commands, dir) || escapesRoot(root, dir)) continue;
    // A folder whose only files cannot be loaded (a link out of the package)
    // still counts, so that loading it names what it skips.
    const command::LoadResult found = command::LoadRoots(boundedRoots({JoinPath(root, dir)}, root));
    if (!found.commands.empty() || found.error) m.commands.emplace_back(dir);
  }
  // The folder is added only if it yields at least one agent, and the link test comes first so
  // that nothing outside the root is read.
  if (!containsPathEntry(m.agents, "agents") && !escapesRoot(root, "agents") &&
      !loadAgentRefs(JoinPath(root, "agents")).empty()) {
    m.agents.emplace_back("agents");
  }
}

// A folder a Claude- or Codex-style manifest names that a link takes out of
// the package is refused, as in a native manifest.
Error checkFoldersStayInside(std::string_view root, const Manifest& m) {
  // Each list is paired with its manifest word so that the error can say which one held the path.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"skills", &m.skills}, {"agents", &m.agents}, {"commands", &m.commands}, {"prompts", &m.prompts}};
  for (const auto& [kind, list] : lists) {
    for (const std::string& p : *list) {
      if (escapesRoot(root, p)) return Errorf("%s path %q escapes the plugin root through a symlink", kind, p);
    }
  }
  return {};
}

// Keeps errno in the error, which lets ParseDir tell a missing file from, say, a permission
// failure. stat follows links, so a dangling link reports "does not exist".
Error statError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Hook JSON.

void WriteJson(json::Writer& w, const Hook& h) {
  w.BeginObject();
  auto text = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("match", h.match);
  text("command", h.command);
  // Arguments set in code without args_set are still written. Reading that JSON back then gives a
  // hook with args_set true, since the member is present.
  if (h.args_set || !h.args.empty()) {
    w.Key("args").BeginArray();
    for (const std::string& a : h.args) w.String(a);
    w.EndArray();
  }
  text("contextFile", h.context_file);
  if (h.shell_command) w.Key("shellCommand").Bool(true);
  text("shell", h.shell);
  if (h.async) w.Key("async").Bool(true);
  text("payloadFormat", h.payload_format);
  text("description", h.description);
  if (h.timeout != 0) w.Key("timeout").Int(h.timeout);
  text("cwd", h.cwd);
  if (!h.env.empty()) {
    w.Key("env").BeginObject();
    for (const auto& [k, v] : h.env) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
}

// The lenient reader: unlike decodeNativeHook, it does not ask for unknown members to be refused.
// h is assigned only after decoding succeeds, so a failure leaves the caller's hook as it was.
Error ReadJson(const json::Value& v, Hook& h) {
  if (!v.IsObject()) return json::TypeMismatch(v, "hook object");
  hookJSON j;
  json::DecodeOptions o;
  o.fold_case = true;
  TW_TRY(json::UnmarshalValue(v, j, o));
  h = fromHookJSON(std::move(j), hasArgsMember(v));
  return {};
}

// Decodes one native hook object strictly; the label goes in front of a
// failure.
Result<Hook> decodeNativeHook(const json::Value& v, std::string_view label) {
  hookJSON j;
  json::Presence presence;
  json::DecodeOptions o;
  o.refuse_unknown = true;
  o.fold_case = true;
  // Lets the decoder report which members it met, so no second scan by hasArgsMember is needed
  // here.
  o.presence = &presence;
  if (Error err = json::UnmarshalValue(v, j, o)) return Errorf("%s: %w", label, err);
  return fromHookJSON(std::move(j), presence.Has("args"));
}

// ---------------------------------------------------------------------------
// Names and paths.

bool IsValidName(std::string_view name) {
  // Trimming affects only this test, not the caller's string; code that stores the name has to
  // trim it itself, as decodeCodexLikeManifest does.
  const std::string_view t = TrimSpace(name);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), namePattern());
}

namespace {

// The path rule after its trimming: p as it stands.
Result<std::string> cleanRelative(std::string_view p) {
  // Backslashes become slashes first so that one set of tests covers both separators: "a\..\..\x"
  // turns into "a/../../x", cleans to "../x" and is refused, while "a/../b" cleans to "b" and
  // passes.
  std::string q(p);
  std::replace(q.begin(), q.end(), '\\', '/');
  // Absolute forms are tested before cleaning. The prefix test on q also catches "\x", which
  // becomes "/x". Errors quote p, the text as given.
  if (IsAbs(p) || HasPrefix(q, "/") || RE2::PartialMatch(q, driveLetterPattern())) return pathRuleError(p);
  q = CleanPath(q);
  // Must follow the cleaning, which leaves ".." only at the front; before it, "a/../../x" would
  // slip past this prefix test.
  if (q == ".." || HasPrefix(q, "../")) return pathRuleError(p);
  return q;
}

}  // namespace

// Unlike validateRelativePath, this has no error for an empty path.
Result<std::string> cleanPortableRelativePath(std::string_view path) {
  return cleanRelative(TrimSpace(path));
}

// Validation sees what the rule already gave (the path lists) or trimmed
// text (the hooks' paths), so it is not trimmed again: "./ ki" is kept as
// " ki", a folder whose name begins with a blank, and "./ ../x" as " ../x",
// which stays inside the package however it reads trimmed.
Error validateRelativePath(std::string_view path) {
  if (TrimSpace(path).empty()) return Errorf("plugin path is required");
  // Only the verdict is used; the cleaned text is dropped and the manifest keeps its own.
  Result<std::string> r = cleanRelative(path);
  return r.ok() ? Error() : r.error();
}

// The first bad path fails the whole list. The result is sorted, not in manifest order, and
// duplicates are removed after cleaning: {"b", "./a", "a"} becomes {"a", "b"}.
Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    TW_ASSIGN_OR_RETURN(std::string c, cleanPortableRelativePath(p));
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end());
  // unique removes only adjacent duplicates, so it depends on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> parseSkillPaths(const json::Value& raw) {
  const Error shape = Errorf("skills must be a path string, string array, or object array");
  std::vector<std::string> list;
  // Null means nothing was listed and is not an error.
  if (raw.IsNull()) return list;
  if (raw.IsString()) {
    list.emplace_back(raw.AsString());
    return cleanPathList(list);
  }
  if (!raw.IsArray()) return shape;
  const std::vector<json::Value> elems = raw.Elements();
  // Also true for an empty array, which therefore gives an empty list.
  if (std::all_of(elems.begin(), elems.end(), [](const json::Value& e) { return e.IsString(); })) {
    for (const json::Value& e : elems) list.emplace_back(e.AsString());
    return cleanPathList(list);
  }
  // Strings and objects cannot be mixed: in ["a", {"path": "b"}] the first element is neither an
  // object nor null, so the shape error is returned.
  for (const json::Value& e : elems) {
    if (!e.IsObject() && !e.IsNull()) return shape;
    std::optional<json::Value> p = e.IsObject() ? e.Find("path") : std::nullopt;
    if (p && !p->IsString() && !p->IsNull()) return shape;
    // A null element or an object without "path" is passed on as an empty string, not skipped.
    list.emplace_back(p ? p->AsString() : std::string_view());
  }
  return cleanPathList(list);
}

// Case and surrounding blanks are ignored, so " PWSH " passes, and an empty shell is accepted as
// not stated.
bool validHookShell(std::string_view shell) {
  const std::string s = ToLowerASCII(TrimSpace(shell));
  return s.empty() || s == "auto" || s == "bash" || s == "powershell" || s == "pwsh" || s == "cmd";
}

Error validateManifest(std::string_view root, const Manifest& m) {
  // Checks stop at the first failure, so the order here decides which error is reported when
  // several apply.
  if (!IsValidName(m.name)) return Errorf("invalid plugin name %q", m.name);
  for (const std::vector<std::string>* list : {&m.skills, &m.commands, &m.agents, &m.prompts, &m.themes}) {
    for (const std::string& p : *list) TW_TRY(validateRelativePath(p));
  }
  for (const auto& [event, hooks] : m.hooks) {
    if (TrimSpace(event).empty()) return Errorf("hook event is required");
    for (const Hook& h : hooks) {
      if (h.command.empty() && h.context_file.empty()) return Errorf("hook command or contextFile is required");
      // With args_set the command is started as a program, so the shell's name is not checked.
      if (!h.args_set && !validHookShell(h.shell)) {
        return Errorf("hook shell %q is not supported (use auto, bash, powershell, pwsh, or cmd)", h.shell);
      }
      // A shell line is not a path, so the path rule would wrongly refuse valid commands. Absolute
      // programs are exempt as well, which the session start script added by parseCodexLike needs
      // when the root is absolute.
      if (!h.command.empty() && !h.shell_command && !HasPrefix(h.command, "/")) {
        TW_TRY(validateRelativePath(h.command));
      }
      if (!h.context_file.empty()) TW_TRY(validateRelativePath(h.context_file));
      if (!h.cwd.empty() && !HasPrefix(h.cwd, "/")) TW_TRY(validateRelativePath(h.cwd));
    }
  }
  for (const auto& [name, server] : m.mcp_servers) {
    if (!IsValidName(name)) return Errorf("invalid MCP server name %q", name);
  }
  // The directory itself comes last, so mistakes in the manifest are reported ahead of a root that
  // cannot be read.
  return statError(std::string(root));
}

HookTable normalizeHooks(const HookTable& hooks) {
  HookTable out;
  for (const auto& [raw_event, list] : hooks) {
    const std::string event(TrimSpace(raw_event));
    // Taken by value: the trimming below works on a copy and leaves the caller's table unchanged.
    // Events whose names differ only in surrounding blanks, such as " Stop" and "Stop", end up in
    // one list.
    for (Hook h : list) {
      h.command = std::string(TrimSpace(h.command));
      h.context_file = std::string(TrimSpace(h.context_file));
      h.cwd = std::string(TrimSpace(h.cwd));
      h.shell = ToLowerASCII(TrimSpace(h.shell));
      // Naming a shell implies a shell command line, unless "args" was given, which makes the
      // command a program. Setting the flag also exempts the command from the path rule in
      // validateManifest.
      if (!h.shell.empty() && !h.args_set) h.shell_command = true;
      // Tested after trimming, so a command of blanks counts as empty. As out[event] is reached
      // only below, an event whose hooks are all dropped gets no entry.
      if (h.command.empty() && h.context_file.empty()) continue;
      out[event].push_back(std::move(h));
    }
  }
  return out;
}

StringTable cloneHookEnv(const StringTable& env) {
  StringTable out;
  for (const auto& [k, v] : env) {
    // Drops variables with a blank name; other names are copied untrimmed.
    if (!TrimSpace(k).empty()) out[k] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Claude- and Codex-style manifests.

Result<Manifest> decodeCodexLikeManifest(std::string_view text) {
  // Fills only the descriptive members and the two path lists; hooks, servers and convention
  // folders are left to the later steps in parseCodexLike. A bad path in either list fails the
  // whole manifest.
  codexLikeJSON j;
  json::DecodeOptions o;
  o.fold_case = true;
  TW_ASSIGN_OR_RETURN(json::Value v, json::ParseSingle(text));
  TW_TRY(json::UnmarshalValue(v, j, o));
  Manifest m;
  TW_ASSIGN_OR_RETURN(m.skills, parseSkillPaths(j.skills));
  TW_ASSIGN_OR_RETURN(m.commands, parseSkillPaths(j.commands));
  m.name = std::string(TrimSpace(j.name));
  m.version = std::string(TrimSpace(j.version));
  m.description = std::string(TrimSpace(j.description));
  m.homepage = std::string(TrimSpace(j.homepage));
  m.repository = std::string(TrimSpace(j.repository));
  return m;
}

Result<ParsedPackage> parseCodexLike(std::string_view manifest_path, std::string_view root, std::string_view kind,
                                     bool codex_script) {
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(manifest_path));
  TW_ASSIGN_OR_RETURN(Manifest m, decodeCodexLikeManifest(text));
  if (codex_script) {
    const std::string script = JoinPath(root, "hooks", "session-start-codex");
    // The script is optional: without it no hook is added and no warning is given.
    if (isRegularFile(script)) {
      Hook h;
      // The path already includes the root and shell_command stays false, so this names a program
      // file and not a shell line.
      h.command = script;
      h.cwd = std::string(root);
      h.description = "Codex-compatible session start hook from " + m.name;
      m.hooks["SessionStart"].push_back(std::move(h));
    }
  }
  // Runs before validation and the link check so that folders added here go through the same
  // checks as listed ones.
  if (kind == kKindClaude) applyClaudeConventionDirs(root, m);
  CompatResult compat = kind == kKindCodex ? applyClaudeCompatibility(root, m) : appendClaudeCompatibility(root, m);
  TW_TRY(validateManifest(root, m));
  TW_TRY(checkFoldersStayInside(root, m));
  ParsedPackage out;
  out.package.root = std::string(root);
  out.package.manifest_kind = std::string(kind);
  out.package.manifest = std::move(m);
  // Receives out.package, so the root, kind and manifest are filled in first.
  out.package.compatibility = compatibilityFor(compat.issues, out.package);
  out.warnings = std::move(compat.warnings);
  return out;
}

// ---------------------------------------------------------------------------
// The package directory.

std::string ManifestPath(std::string_view root, std::string_view kind) {
  if (kind == kKindCodex) return JoinPath(root, kCodexManifestFile);
  if (kind == kKindClaude) return JoinPath(root, kClaudeManifestFile);
  return JoinPath(root, kNativeManifestFile);
}

Result<ParsedPackage> ParseDir(std::string_view dir) {
  // Cleaned once here, so the manifest paths and the package's root are built from the same text.
  const std::string root = CleanPath(dir);
  // Only the manifest's own absence moves on to the next style: a later
  // failure that happens to be "does not exist" (a dangling theme link)
  // belongs to the manifest that exists.
  auto absent = [](const Result<ParsedPackage>& r, const std::string& manifest) {
    // Both halves are needed: the parse has to fail with "does not exist", and the manifest itself
    // has to be missing. A manifest that is a dangling link counts as missing, because statError
    // follows it.
    return !r.ok() && Is(r.error(), kErrNotExist) && Is(statError(manifest), kErrNotExist);
  };
  const std::string native_path = ManifestPath(root, kKindNative);
  Result<ParsedPackage> native = parseNative(native_path, root);
  // Success and real failure both return here, so a broken native manifest is reported even if a
  // valid Codex one lies beside it.
  if (!absent(native, native_path)) return native;
  const std::string codex_path = ManifestPath(root, kKindCodex);
  // The last argument turns on the search for the session start script, which the Claude call
  // below leaves off.
  Result<ParsedPackage> codex = parseCodexLike(codex_path, root, kKindCodex, true);
  if (!absent(codex, codex_path)) return codex;
  const std::string claude_path = ManifestPath(root, kKindClaude);
  Result<ParsedPackage> claude = parseCodexLike(claude_path, root, kKindClaude, false);
  if (!absent(claude, claude_path)) return claude;
  return Errorf("no %s, %s, or %s found", kNativeManifestFile, kCodexManifestFile, kClaudeManifestFile);
}

}  // namespace tw::pluginpkg
