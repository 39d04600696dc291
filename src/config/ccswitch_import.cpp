// MCP servers from cc-switch's database: the rows switched on for this
// program ("enabled_tarnwick"), read through the sqlite3 program, as
// entries, with a recommendation for the chat's picker.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/internal.h"
#include "config/mcp_edits.h"
#include "config/mcp_json.h"
#include "config/paths.h"
#include "proc/command.h"
#include "secrets/redact.h"

namespace tw::config {

namespace {

// Gives 1 when the column exists and 0 when it or the whole table is missing, so an unsuitable
// database is told apart before the rows query would fail on it.
constexpr std::string_view kColumnQuery =
    "SELECT COUNT(*) FROM pragma_table_info('mcp_servers') WHERE name = 'enabled_tarnwick'";
constexpr std::string_view kRowsQuery =
    "SELECT id, name, server_config FROM mcp_servers WHERE enabled_tarnwick = 1 ORDER BY name, id";

// sqlite3 with these arguments; its standard output.
Result<std::string> ccSwitchSqlite(const std::string& program, std::vector<std::string> args) {
  proc::Cmd cmd = proc::Command(program, std::move(args));
  cmd.env = secrets::ProcessEnv();
  return cmd.Output();
}

// Finds substrings and minds case, so callers pass names already in lower case.
bool ccSwitchContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The string at key, "" when absent or null; a value of another type fails.
std::string ccSwitchString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  // Throws on a number, object or other type; the callers run inside a try block that turns this
  // into an Error.
  return it->get<std::string>();
}

StringMap ccSwitchStringMap(const nlohmann::json& obj, const char* key) {
  StringMap out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  // A null map is read as empty above, but a null value inside the map throws, as does a number.
  for (auto& [k, v] : it->items()) out[k] = v.get<std::string>();
  return out;
}

// The carried part of a server_config object: type, command, args, env, url
// and headers; the outside tool's time-outs and auto-start stay behind
// (their types are still checked).
Result<PluginEntry> ccSwitchServerSpec(std::string_view text) {
  // The conversions below report a wrong type by throwing, so a single bad field rejects the whole
  // server config.
  try {
    nlohmann::json obj = nlohmann::json::parse(text);
    if (!obj.is_object()) return Error::New("server config is not a JSON object");
    PluginEntry e;
    e.type = ccSwitchString(obj, "type");
    e.command = ccSwitchString(obj, "command");
    e.url = ccSwitchString(obj, "url");
    if (auto it = obj.find("args"); it != obj.end() && !it->is_null()) {
      e.args = it->get<std::vector<std::string>>();
    }
    e.env = ccSwitchStringMap(obj, "env");
    e.headers = ccSwitchStringMap(obj, "headers");
    // The values are read and dropped. A number such as 30 passes, while the string "30" throws
    // and fails the server.
    for (const char* k : {"startup_timeout_seconds", "call_timeout_seconds"}) {
      if (auto it = obj.find(k); it != obj.end() && !it->is_null()) (void)it->get<int64_t>();
    }
    if (auto it = obj.find("tool_timeout_seconds"); it != obj.end() && !it->is_null()) {
      (void)it->get<std::map<std::string, int64_t>>();
    }
    if (auto it = obj.find("auto_start"); it != obj.end() && !it->is_null()) (void)it->get<bool>();
    return e;
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  }
}

}  // namespace

Result<std::vector<PluginEntry>> LoadCCSwitchMCP() {
  // With the variable set, the result is an empty list and not an error, and the user's home is
  // never looked at.
  if (!cleanEnvDir("TARNWICK_HOME").empty()) return std::vector<PluginEntry>{};
  const std::string home = userHomeDir();
  if (home.empty()) return Errorf("cc-switch import: resolve home: %w", Error::New("home directory unknown"));
  return loadCCSwitchMCPFromRoot(JoinPath(home, ".cc-switch"));
}

Result<std::vector<PluginEntry>> loadCCSwitchMCPFromRoot(std::string_view dir) {
  return loadCCSwitchMCPDB(JoinPath(dir, "cc-switch.db"));
}

Result<std::vector<PluginEntry>> loadCCSwitchMCPDB(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st{};
  // Checked ahead of the search for sqlite3, so a missing database is reported as such even where
  // the program is not installed.
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  Result<std::string> program = proc::LookPath("sqlite3");
  if (!program.ok()) return Errorf("cc-switch import: sqlite3 not found to read %s", path);
  // The path and the queries travel as arguments of their own: nothing in
  // them is read by a shell. The path is made absolute so that sqlite3
  // never reads it as an option or a "file:" URI, wherever it runs.
  std::string db = path;
  // For example, "x.db" run from "/tmp" becomes "/tmp/x.db"; a path that is already absolute is
  // passed on unchanged.
  if (!IsAbs(path)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("getwd", "", errno);
    db = JoinPath(cwd, path);
  }
  Result<std::string> count = ccSwitchSqlite(*program, {"-readonly", db, std::string(kColumnQuery)});
  if (!count.ok()) return Errorf("cc-switch import: inspect %s: %w", path, count.error());
  // Without -json the output is the bare number and a line break, which must go before the
  // comparison.
  const std::string n(TrimSpace(*count));
  if (n != "0" && n != "1") {
    return Errorf("cc-switch import: inspect %s: unexpected enabled_tarnwick column count %q", path, n);
  }
  if (n == "0") return Error::New("cc-switch import: enabled_tarnwick is required");
  Result<std::string> out = ccSwitchSqlite(*program, {"-readonly", "-json", db, std::string(kRowsQuery)});
  if (!out.ok()) return Errorf("cc-switch import: read %s: %w", path, out.error());
  // With -json, sqlite3 prints nothing at all for zero rows, not "[]". Empty output therefore
  // means no server is switched on, and the JSON parser would refuse it.
  if (TrimSpace(*out).empty()) return std::vector<PluginEntry>{};
  TW_ASSIGN_OR_RETURN(std::vector<ccSwitchMCPRow> rows, parseCCSwitchRows(*out));
  return ccSwitchRowsToPlugins(rows);
}

Result<std::vector<ccSwitchMCPRow>> parseCCSwitchRows(std::string_view json_text) {
  try {
    nlohmann::json arr = nlohmann::json::parse(json_text);
    // Thrown, not returned, so that shape errors get the same prefix as syntax errors in the
    // handler below.
    if (!arr.is_array()) throw std::runtime_error("expected a JSON array of rows");
    std::vector<ccSwitchMCPRow> rows;
    rows.reserve(arr.size());
    for (const nlohmann::json& o : arr) {
      if (!o.is_object()) throw std::runtime_error("expected a JSON object per row");
      // The values fill the row's fields by position, so this order must match the struct's. A
      // column that comes back as a number, such as an id of 7, fails the whole parse.
      rows.push_back({ccSwitchString(o, "id"), ccSwitchString(o, "name"), ccSwitchString(o, "server_config")});
    }
    return rows;
  } catch (const std::exception& ex) {
    return Errorf("cc-switch import: parse sqlite output: %w", Error::New(ex.what()));
  }
}

// All or nothing: the first row with a bad config or a failed validation ends the import with an
// error, and the entries built before it are discarded.
Result<std::vector<PluginEntry>> ccSwitchRowsToPlugins(const std::vector<ccSwitchMCPRow>& rows) {
  std::vector<PluginEntry> out;
  out.reserve(rows.size());
  for (const ccSwitchMCPRow& row : rows) {
    Result<PluginEntry> e = ccSwitchServerSpec(row.ServerConfig);
    if (!e.ok()) return Errorf("cc-switch import: server %q config: %w", row.Name, e.error());
    const std::string_view id = TrimSpace(row.ID);
    // The id wins over the display name; an id of spaces only counts as absent, and the name is
    // then taken untrimmed.
    e->name = id.empty() ? row.Name : std::string(id);
    // Comes after the name is set, so the entry is checked in its final form.
    if (Error err = validatePlugin(*e)) return Errorf("cc-switch import: %w", err);
    out.push_back(std::move(*e));
  }
  return out;
}

bool isCommonDocMCP(std::string_view lower_name) {
  return ccSwitchContainsAny(lower_name, {"context7", "exa", "fetch"});
}

// Starts from "recommended" and lets each check withdraw it; no check gives it back, so their
// order affects only the order of the reasons. Several reasons can gather on one candidate.
MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry) {
  MCPImportCandidate c;
  c.Entry = entry;
  c.Recommended = true;
  const std::string type = ToLowerASCII(TrimSpace(entry.type));
  const std::string name = ToLowerASCII(entry.name);
  // Only the last path element counts, so "/usr/local/bin/npx" is treated as "npx".
  const std::string launcher = ToLowerASCII(Base(entry.command));
  if (type == "sse") {
    c.Recommended = false;
    c.Reasons.push_back("unsupported sse");
  }
  if (name.find("chrome-devtools") != std::string::npos) {
    c.Recommended = false;
    c.Reasons.push_back("browser/heavy");
  }
  if (launcher == "npx" || launcher == "uvx") {
    for (const std::string& a : entry.args) {
      // Looks for the tag anywhere in an argument, as in "some-server@latest", and stops at the
      // first hit so the reason is listed once. Arguments of other launchers are not examined.
      if (ToLowerASCII(a).find("@latest") != std::string::npos) {
        c.Recommended = false;
        c.Reasons.push_back("@latest");
        break;
      }
    }
  }
  if (!entry.headers.empty() || !entry.env.empty()) {
    // The reason is added either way, but a common documentation server keeps its recommendation.
    // "context7" with one header and no other mark ends with the reasons "recommended",
    // "auth/env".
    if (!isCommonDocMCP(name)) c.Recommended = false;
    c.Reasons.push_back("auth/env");
  }
  if (ccSwitchContainsAny(name, {"flomo", "dida", "ynote", "youdao"})) {
    c.Recommended = false;
    c.Reasons.push_back("personal");
  }
  // Added last because only now is the verdict settled, and put in front so that it leads the
  // notes gathered above.
  if (c.Recommended) c.Reasons.insert(c.Reasons.begin(), "recommended");
  return c;
}

Result<std::vector<MCPImportCandidate>> LoadCCSwitchMCPCandidates() {
  TW_ASSIGN_OR_RETURN(std::vector<PluginEntry> entries, LoadCCSwitchMCP());
  std::vector<MCPImportCandidate> out;
  out.reserve(entries.size());
  // Entries that are not recommended stay in the list too, carrying their reasons, so the choice
  // is left to the picker.
  for (const PluginEntry& e : entries) out.push_back(classifyMCPImportCandidate(e));
  return out;
}

Result<MCPImportCounts> ImportCCSwitchMCP() {
  TW_ASSIGN_OR_RETURN(std::vector<PluginEntry> entries, LoadCCSwitchMCP());
  // Nothing switched on: the user's file is left as it is.
  if (entries.empty()) return MCPImportCounts{};
  // Passes on every entry that is switched on; the recommendation plays no part on this path.
  return ImportCCSwitchMCPEntries(entries);
}

}  // namespace tw::config
