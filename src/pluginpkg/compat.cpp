// Claude- and Codex-style packages keep hooks, MCP servers and standing
// instructions in files of their own; they become entries of the package's
// manifest here, and whatever cannot be carried over faithfully becomes a
// warning and a compatibility issue.

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "pluginpkg/internal.h"
#include "pluginpkg/package.h"
#include "textenc/textenc.h"

namespace tw::pluginpkg {

namespace fs = std::filesystem;

namespace {

// One hook as its file states it. if_ has the trailing underscore because "if" is a keyword; its
// JSON key has none.
struct claudeHookEntry {
  std::string type;
  std::string command;
  // Absent and empty differ: with a list, even an empty one, the hook is carried over with
  // args_set and its shell is not looked at.
  std::optional<std::vector<std::string>> args;
  std::string shell;
  std::string description;
  int64_t timeout = 0;
  bool async = false;
  bool asyncRewake = false;
  std::string if_;
  std::map<std::string, std::string> env;
};
TW_JSON_FIELDS(claudeHookEntry, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(args, "args"), TW_JSON_FIELD(shell, "shell"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(timeout, "timeout"), TW_JSON_FIELD(async, "async"),
               TW_JSON_FIELD(asyncRewake, "asyncRewake"), TW_JSON_FIELD(if_, "if"), TW_JSON_FIELD(env, "env"));

struct claudeMatcherGroup {
  std::string matcher;
  std::string match;
  std::vector<claudeHookEntry> hooks;
};
TW_JSON_FIELDS(claudeMatcherGroup, TW_JSON_FIELD(matcher, "matcher"), TW_JSON_FIELD(match, "match"),
               TW_JSON_FIELD(hooks, "hooks"));

struct claudeHookDocument {
  std::map<std::string, std::vector<claudeMatcherGroup>> hooks;
};
TW_JSON_FIELDS(claudeHookDocument, TW_JSON_FIELD(hooks, "hooks"));

struct claudeMCPEntry {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string title;
  std::string description;
};
TW_JSON_FIELDS(claudeMCPEntry, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(args, "args"), TW_JSON_FIELD(env, "env"), TW_JSON_FIELD(url, "url"),
               TW_JSON_FIELD(headers, "headers"), TW_JSON_FIELD(title, "title"),
               TW_JSON_FIELD(description, "description"));

struct claudeMCPDocument {
  std::map<std::string, claudeMCPEntry> mcpServers;
};
TW_JSON_FIELDS(claudeMCPDocument, TW_JSON_FIELD(mcpServers, "mcpServers"));

// Serialized as input for the hash in claudeMCPServerID. A change to its members, their keys or
// OmitEmpty changes the ids of servers whose names need a suffix. Title and description are left
// out, so rewording them keeps the id.
struct claudeMCPIdentity {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
};
TW_JSON_FIELDS(claudeMCPIdentity, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(command, "command", json::OmitEmpty),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(env, "env", json::OmitEmpty),
               TW_JSON_FIELD(url, "url", json::OmitEmpty), TW_JSON_FIELD(headers, "headers", json::OmitEmpty));

constexpr std::string_view kClaudeHookEvents[] = {
    "PreToolUse",  "PostToolUse",  "PostToolUseFailure", "PermissionRequest", "UserPromptSubmit", "Stop",
    "StopFailure", "SessionStart", "SessionEnd",         "SubagentStop",      "Notification",     "PreCompact"};
constexpr std::string_view kClaudeToolEvents[] = {"PreToolUse", "PostToolUse", "PostToolUseFailure",
                                                  "PermissionRequest"};
constexpr std::string_view kClaudeOnlyTools[] = {"WebSearch", "ExitPlanMode", "EnterPlanMode", "Artifact"};

template <size_t N>
bool inList(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

// Compiled once, on first use. A name with another character, such as "." or "*", is treated as a
// pattern.
const RE2& plainToolNamePattern() {
  static const RE2 re("^[A-Za-z_]+$");
  return re;
}

// Keys match without regard to case. A syntax error returns before out is touched.
template <class T>
Error decodeLenient(std::string_view text, T& out) {
  json::DecodeOptions o;
  o.fold_case = true;
  TW_ASSIGN_OR_RETURN(json::Value v, json::ParseSingle(text));
  return json::UnmarshalValue(v, out, o);
}

// Reads a compatibility file: its text, nothing for a missing file, or the
// reason of a read failure.
struct fileRead {
  bool missing = false;
  std::string text;
  std::string reason;
};
// Callers check missing, then reason; with neither set, text is the content, which may be empty.
fileRead readCompatFile(const std::string& path) {
  fileRead out;
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (text.ok()) {
    out.text = std::move(*text);
  } else if (Is(text.error(), kErrNotExist)) {
    out.missing = true;
  } else {
    out.reason = text.error().Message();
  }
  return out;
}

// Turns each reason into a warning that starts with the path and into an issue. Warnings are
// sorted and lose duplicates, while issues keep their order and repeats: one reason given twice
// makes one warning and two issues.
CompatResult withPath(std::string_view capability, std::string_view path, const std::vector<std::string>& reasons) {
  CompatResult out;
  for (const std::string& r : reasons) {
    out.warnings.push_back(std::string(path) + ": " + r);
    out.issues.push_back({std::string(capability), std::string(path), r});
  }
  out.warnings = uniqueSorted(out.warnings);
  return out;
}

// 32-bit FNV-1a over a and then b, with unsigned wrap-around. Nothing separates the two parts, so
// ("ab", "c") and ("a", "bc") hash alike. The result ends up in server ids, so a different
// algorithm would rename those servers.
uint32_t fnv1a(std::string_view a, std::string_view b) {
  uint32_t h = 2166136261u;
  for (std::string_view part : {a, b}) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 16777619u;
    }
  }
  return h;
}

bool isAlnumASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// ---------------------------------------------------------------------------
// Lists.

std::vector<std::string> splitCSV(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Brackets are optional: ["Read", 'Grep',] gives Read and Grep. The size check comes first
  // because front() on empty text is undefined. Quotes are stripped after the split, so a comma
  // inside quotes still separates.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = TrimSpace(t.substr(1, t.size() - 2));
  std::vector<std::string> out;
  for (const std::string& part : Split(t, ",")) {
    std::string_view p = TrimSpace(part);
    while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// Order and duplicates stay, as these lists can be command arguments, but blank entries go.
std::vector<std::string> cleanStringList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Entries are trimmed before they are compared, so " a" and "a" are one. The order is by bytes.
std::vector<std::string> uniqueSorted(const std::vector<std::string>& in) {
  std::set<std::string> set;
  for (const std::string& s : in) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) set.emplace(t);
  }
  return {set.begin(), set.end()};
}

// ---------------------------------------------------------------------------
// Matchers and hooks.

bool claudeMatcherNeverFires(std::string_view matcher) {
  // True if each alternative is the plain name of a tool in kClaudeOnlyTools. "WebSearch|Artifact"
  // gives true, "WebSearch|Read" false, and "Web.*" false too, since a pattern could match other
  // tools as well.
  const std::string_view m = TrimSpace(matcher);
  if (m.empty() || m == "*") return false;
  for (const std::string& part : Split(m, "|")) {
    const std::string_view p = TrimSpace(part);
    if (p.empty()) return false;
    if (!RE2::FullMatch(re2::StringPiece(p.data(), p.size()), plainToolNamePattern())) return false;
    if (!inList(kClaudeOnlyTools, p)) return false;
  }
  return true;
}

bool claudeMatcherIncludesTool(std::string_view matcher, std::string_view tool) {
  const std::string_view m = TrimSpace(matcher);
  if (m.empty() || m == "*") return true;
  RE2::Options o;
  o.set_log_errors(false);
  // The group makes the anchors cover the whole alternation: without it, "Read|Fetch" would become
  // ^Read|Fetch$ and match WebFetch. A matcher that RE2 cannot compile, such as one with a
  // lookahead, includes no tool, and error logging is off because the text comes from the package.
  RE2 re("^(?:" + std::string(m) + ")$", o);
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(tool.data(), tool.size()), re);
}

// Decides which hooks are duplicates. The description is not compared, so two files that declare
// the same hook with different descriptions give one entry. A new Hook field that changes how a
// hook runs belongs here, or hooks that differ in it are merged.
bool hooksEqual(const Hook& a, const Hook& b) {
  return a.match == b.match && a.command == b.command && a.args_set == b.args_set && a.args == b.args &&
         a.shell_command == b.shell_command && a.shell == b.shell && a.payload_format == b.payload_format &&
         a.async == b.async && a.timeout == b.timeout && a.cwd == b.cwd && a.env == b.env;
}

void appendRootClaudeInstructions(std::string_view root, Manifest& m) {
  std::error_code ec;
  // The overload with an error code does not throw, so a missing or unreadable file means no
  // instructions and no warning.
  if (!fs::is_regular_file(fs::status(JoinPath(root, "CLAUDE.md"), ec))) return;
  Hook h;
  h.context_file = "CLAUDE.md";
  h.cwd = ".";
  h.description = "Plugin CLAUDE.md startup context from " + m.name;
  m.hooks["SessionStart"].push_back(std::move(h));
}

std::vector<std::string> appendClaudeHooksText(std::string_view text, std::string_view rel, Manifest& m) {
  std::vector<std::string> reasons;
  claudeHookDocument doc;
  // A document that does not decode adds no hooks; its error is the single reason.
  if (Error err = decodeLenient(text, doc)) return {err.Message()};
  // Collected over the whole document so that each note below appears once, however many matchers
  // ask for it.
  bool web_fetch = false, notebook_edit = false, task_output = false;
  for (const auto& [raw_event, groups] : doc.hooks) {
    const std::string event(TrimSpace(raw_event));
    if (!inList(kClaudeHookEvents, event)) {
      reasons.push_back(Sprintf("unsupported Claude hook event %q", event));
      continue;
    }
    const bool tool_event = inList(kClaudeToolEvents, event);
    for (const claudeMatcherGroup& g : groups) {
      std::string matcher(TrimSpace(g.matcher));
      if (matcher.empty()) matcher = std::string(TrimSpace(g.match));
      for (const claudeHookEntry& e : g.hooks) {
        const std::string_view type = TrimSpace(e.type);
        if (!type.empty() && type != "command") {
          reasons.push_back(Sprintf("unsupported hook type %q for %s", type, event));
          continue;
        }
        if (TrimSpace(e.command).empty()) continue;
        std::string shell;
        // The shell is checked for a command without args; with args it stays empty and what the
        // file says is ignored. An unsupported shell drops the hook, because its command may not
        // run in another one.
        if (!e.args) {
          shell = ToLowerASCII(TrimSpace(e.shell));
          if (!shell.empty() && shell != "bash" && shell != "powershell") {
            reasons.push_back(Sprintf("%s hook %q uses unsupported shell %q", event, e.command, e.shell));
            continue;
          }
        }
        // From here on the reasons are notes: the hook is still added, and one hook can collect
        // several.
        if (const std::string_view cond = TrimSpace(e.if_); !cond.empty()) {
          reasons.push_back(Sprintf(
              "%s hook %q has a conditional \"if\": %q that Tarnwick does not evaluate — it runs unconditionally "
              "instead of only for the matching case",
              event, e.command, cond));
        }
        if (e.asyncRewake) {
          reasons.push_back(
              Sprintf("%s hook %q uses \"asyncRewake\", which Tarnwick does not support — it runs %s instead", event,
                      e.command, e.async ? "async, but without a wake-on-exit-2 callback" : "synchronously"));
        }
        if (event == "Stop" || event == "SubagentStop") {
          reasons.push_back(
              Sprintf("%s hook %q cannot block the turn the way Claude's contract does — Tarnwick's %s hook is "
                      "observation-only and never forces the loop to continue",
                      event, e.command, event));
        }
        if (tool_event && claudeMatcherNeverFires(matcher)) {
          reasons.push_back(
              Sprintf("%s hook %q matcher %q names a Claude tool Tarnwick has no equivalent for, so it will never fire",
                      event, e.command, matcher));
        }
        // A catch-all matcher ("*" or none) names no tool: the notes are for
        // a matcher written for these tools.
        if (tool_event && matcher != "*" && !matcher.empty()) {
          // The matcher is tried as a pattern, so "Web.*" counts as WebFetch. Once a flag is set,
          // || saves compiling the pattern again.
          web_fetch = web_fetch || claudeMatcherIncludesTool(matcher, "WebFetch");
          notebook_edit = notebook_edit || claudeMatcherIncludesTool(matcher, "NotebookEdit");
          task_output = task_output || claudeMatcherIncludesTool(matcher, "TaskOutput") ||
                        claudeMatcherIncludesTool(matcher, "BashOutput");
        }
        Hook h;
        h.match = matcher;
        h.command = e.command;
        if (e.args) {
          h.args = *e.args;
          h.args_set = true;
        }
        h.shell = shell;
        h.shell_command = true;
        h.payload_format = "claude";
        h.cwd = ".";
        h.async = e.async;
        h.description = std::string(TrimSpace(e.description));
        if (h.description.empty()) h.description = "Claude-compatible hook from " + std::string(rel);
        // Seconds become milliseconds: 5 gives 5000, while zero and negative values give 0.
        h.timeout = e.timeout >= 1 ? e.timeout * 1000 : 0;
        h.env = cloneHookEnv(e.env);
        std::vector<Hook>& list = m.hooks[event];
        // The list may already hold hooks from the manifest or an earlier file; the first of two
        // equal hooks stays, with its description.
        if (std::none_of(list.begin(), list.end(), [&](const Hook& o) { return hooksEqual(o, h); })) {
          list.push_back(std::move(h));
        }
      }
    }
  }
  if (web_fetch) {
    reasons.emplace_back(
        "a tool-scoped hook matcher includes Claude WebFetch, but Tarnwick web_fetch cannot supply Claude's "
        "required \"prompt\" input; such hooks receive only \"url\" for that tool");
  }
  if (notebook_edit) {
    reasons.emplace_back(
        "a tool-scoped hook matcher includes Claude NotebookEdit, but Tarnwick notebook_edit may target a cell by "
        "cell_number, which cannot be converted to Claude's opaque cell_id; such hooks receive cell_number as an "
        "extra field for those calls");
  }
  if (task_output) {
    reasons.emplace_back(
        "a tool-scoped hook matcher includes Claude TaskOutput, but Tarnwick wait may cover multiple or all "
        "background jobs in one call, which cannot be represented by Claude's single task_id; such hooks receive "
        "job_ids as an extra field for those calls");
  }
  // An event listed without hooks leaves no empty list behind.
  for (auto it = m.hooks.begin(); it != m.hooks.end();) it = it->second.empty() ? m.hooks.erase(it) : std::next(it);
  return reasons;
}

CompatResult appendClaudeHooksFile(std::string_view root, std::string_view rel, Manifest& m) {
  fileRead f = readCompatFile(JoinPath(root, rel));
  if (f.missing) return {};
  if (!f.reason.empty()) return withPath("hooks", rel, {f.reason});
  return withPath("hooks", rel, appendClaudeHooksText(f.text, rel, m));
}

std::string claudeMCPServerID(std::string_view raw_name, std::string_view transport, std::string_view command,
                              const std::vector<std::string>& args, const StringTable& env, std::string_view url,
                              const StringTable& headers) {
  const std::string_view name = TrimSpace(raw_name);
  // A valid name is used unchanged, so just the others carry a hash suffix.
  if (IsValidName(name)) return std::string(name);
  std::string slug;
  bool replaced = false;
  for (unsigned char c : name) {
    // A run of other characters becomes one dash, and none is written at the start: "my  server!"
    // gives "my-server-", which the trimming below cuts to "my-server".
    if (isAlnumASCII(c) || c == '-' || c == '_') {
      slug += static_cast<char>(c);
      replaced = false;
    } else if (!slug.empty() && !replaced) {
      slug += '-';
      replaced = true;
    }
  }
  while (!slug.empty() && (slug.front() == '-' || slug.front() == '_')) slug.erase(0, 1);
  while (!slug.empty() && (slug.back() == '-' || slug.back() == '_')) slug.pop_back();
  // The hash covers the name and the connection settings, so names that give the same slug, such
  // as "a b" and "a!b", still get different suffixes, barring a hash collision.
  claudeMCPIdentity id{std::string(transport), std::string(command), args, env, std::string(url), headers};
  const std::string identity = json::Marshal(id).value_or("");
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "_%08x", static_cast<unsigned>(fnv1a(name, identity)));
  std::string base = slug.empty() ? std::string("server") : slug;
  // 55 characters and the suffix of 9, an underscore and eight hex digits, make at most 64.
  // Cutting base and not the sum keeps the hash whole. The slug is ASCII by now, so the cut cannot
  // split a character.
  if (base.size() > 55) base.resize(55);
  return base + suffix;
}

std::vector<std::string> appendClaudeMCPText(std::string_view text, Manifest& m) {
  claudeMCPDocument doc;
  if (Error err = decodeLenient(text, doc)) return {err.Message()};
  std::vector<std::string> reasons;
  for (const auto& [name, e] : doc.mcpServers) {
    std::string transport = ToLowerASCII(TrimSpace(e.type));
    if (transport == "local") transport = "stdio";
    if (transport == "streamable-http") transport = "http";
    const std::string command(TrimSpace(e.command));
    const std::string url(TrimSpace(e.url));
    // Without a type the URL decides, even if a command is given too. This has to come before the
    // checks below, which read transport.
    if (transport.empty()) transport = url.empty() ? "stdio" : "http";
    if (transport != "stdio" && transport != "http" && transport != "sse") {
      reasons.push_back(Sprintf("MCP server %q has unsupported transport %q", name, e.type));
      continue;
    }
    if (transport == "stdio" && command.empty()) {
      reasons.push_back(Sprintf("MCP server %q has no command", name));
      continue;
    }
    if (transport != "stdio" && url.empty()) {
      reasons.push_back(Sprintf("MCP server %q has no URL", name));
      continue;
    }
    // The id is computed from the cleaned values, the same ones that are stored, so stray spaces
    // in args do not change it.
    const std::vector<std::string> args = cleanStringList(e.args);
    const StringTable env = cloneHookEnv(e.env);
    const StringTable headers = cloneHookEnv(e.headers);
    const std::string id = claudeMCPServerID(name, transport, command, args, env, url, headers);
    // The id may be taken by the manifest itself or by an earlier entry; the one already there is
    // kept.
    if (m.mcp_servers.count(id) != 0) {
      reasons.push_back(Sprintf("MCP server %q maps to duplicate internal name %q", name, id));
      continue;
    }
    MCPServer s;
    s.type = transport;
    s.command = command;
    if (!args.empty()) s.args = args;
    if (!env.empty()) s.env = env;
    s.url = url;
    if (!headers.empty()) s.headers = headers;
    s.auto_start = false;
    s.display_name = std::string(TrimSpace(e.title));
    // The id can be a slug with a hash, so the readable name falls back to the one in the file.
    if (s.display_name.empty()) s.display_name = std::string(TrimSpace(name));
    s.description = std::string(TrimSpace(e.description));
    s.imported = true;
    m.mcp_servers[id] = std::move(s);
  }
  return reasons;
}

CompatResult appendClaudeMCPFile(std::string_view root, Manifest& m) {
  fileRead f = readCompatFile(JoinPath(root, ".mcp.json"));
  if (f.missing) return {};
  if (!f.reason.empty()) return withPath("mcp", ".mcp.json", {f.reason});
  return withPath("mcp", ".mcp.json", appendClaudeMCPText(f.text, m));
}

CompatResult appendClaudeCompatibility(std::string_view root, Manifest& m) {
  CompatResult out;
  // A braced list is evaluated from left to right, so the hooks of .claude/settings.json go into
  // the manifest before those of hooks/hooks.json and win when both declare the same hook. The
  // three calls have changed m before the loop body first runs.
  for (CompatResult part : {appendClaudeHooksFile(root, ".claude/settings.json", m),
                            appendClaudeHooksFile(root, "hooks/hooks.json", m), appendClaudeMCPFile(root, m)}) {
    out.warnings.insert(out.warnings.end(), part.warnings.begin(), part.warnings.end());
    out.issues.insert(out.issues.end(), part.issues.begin(), part.issues.end());
  }
  out.warnings = uniqueSorted(out.warnings);
  return out;
}

CompatResult applyClaudeCompatibility(std::string_view root, Manifest& m) {
  // CLAUDE.md goes in first, ahead of the SessionStart hooks from the files.
  appendRootClaudeInstructions(root, m);
  return appendClaudeCompatibility(root, m);
}

// ---------------------------------------------------------------------------
// Agents and the verdict.

std::vector<AgentRef> loadAgentRefs(std::string_view dir) {
  std::vector<AgentRef> out;
  std::error_code ec;
  fs::directory_iterator it(std::string(dir), ec);
  // A directory that is missing or cannot be opened has no agents.
  if (ec) return out;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& e : it) entries.push_back(e);
  // Directory order is unspecified; sorting by file name gives the same list on each run.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& e : entries) {
    std::error_code sec;
    if (e.is_directory(sec)) continue;
    const std::string file = e.path().filename().string();
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || !EqualFoldASCII(file.substr(dot), ".md")) continue;
    Result<std::string> text = textenc::ReadFileUTF8(e.path().string());
    if (!text.ok()) continue;
    // Line ends are unified first so that the split sees "\n" alone.
    frontmatter::SplitResult split = frontmatter::Split(ReplaceAll(*text, "\r\n", "\n"));
    auto field = [&split](const char* key) {
      auto f = split.fields.find(key);
      return f == split.fields.end() ? std::string() : std::string(TrimSpace(f->second));
    };
    AgentRef a;
    a.name = field("name");
    // For review.md without a valid name field the agent is called review; if the file's stem is
    // not valid either, the file is skipped.
    if (!IsValidName(a.name)) a.name = file.substr(0, dot);
    if (!IsValidName(a.name)) continue;
    a.description = field("description");
    a.path = e.path().string();
    a.invocation = "/" + a.name;
    a.model = field("model");
    // Accepts "Read, Grep" as well as "[Read, Grep]".
    a.allowed_tools = splitCSV(field("tools"));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<AgentRef> Package::agentRefs() const {
  std::vector<AgentRef> out;
  for (const std::string& dir : AgentRoots()) {
    std::vector<AgentRef> part = loadAgentRefs(dir);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  // The sort is stable, so agents of the same name stay in the order of their roots, then of their
  // file names.
  std::stable_sort(out.begin(), out.end(), [](const AgentRef& a, const AgentRef& b) { return a.name < b.name; });
  return out;
}

Compatibility compatibilityFor(const std::vector<CompatibilityIssue>& skipped, const Package& p) {
  const pluginpkg::CapabilityCounts counts = p.CapabilityCounts();
  const size_t agents = p.agentRefs().size();
  Compatibility c;
  if (counts.skills > 0) c.mapped.emplace_back("skills");
  if (counts.commands > 0) c.mapped.emplace_back("commands");
  if (agents > 0) c.mapped.emplace_back("agents");
  if (counts.hooks > 0) c.mapped.emplace_back("hooks");
  if (counts.mcp_servers > 0) c.mapped.emplace_back("mcp");
  // A package that maps nothing is "none", whatever was skipped, unless it is native; a native one
  // goes by the issues alone. One mapped capability and one issue give "partial", the same without
  // the issue "full".
  if (c.mapped.empty() && p.manifest_kind != kKindNative) {
    c.status = "none";
  } else {
    c.status = skipped.empty() ? "full" : "partial";
  }
  c.skipped = skipped;
  return c;
}

}  // namespace tw::pluginpkg
