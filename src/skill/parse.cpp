/*
 * Turns skill text into a Skill record and folds the files beside a SKILL.md into its body.
 * parseSkillText expects text that has been through normalizeSkillText, has the front-matter
 * reader split it into a key table and a body, and passes raw values to small parsers that fall
 * back to a default instead of failing. The marker test looks at that table and then at the raw
 * lines, so a block the YAML reader gives up on can still count. Folding and agent conversion are
 * separate steps on a finished body or record.
 */
#include "skill/parse.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "secrets/host_paths.h"
#include "textenc/textenc.h"

namespace tw::skill {

namespace fs = std::filesystem;

// Entries must be lower case, as raw line keys are lowered before the compare. The list also seeds
// the keys parseSkillText asks the reader for, so a key dropped here would read as blank there.
const std::vector<std::string_view> skillMarkerKeys = {
    "description", "name",       "runas",    "context",           "agent",    "allowed-tools",    "model",
    "effort",      "read-only",  "triggers", "negative-triggers", "auto-use", "needs-fresh-data", "cost",
    "color",       "invocation", "requires", "profiles"};

namespace {

bool isMarkerKey(std::string_view key) {
  return std::find(skillMarkerKeys.begin(), skillMarkerKeys.end(), key) != skillMarkerKeys.end();
}

std::string field(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : std::string(TrimSpace(it->second));
}

bool isQuote(char c) {
  return c == '"' || c == '\'';
}

// The lines of the raw front-matter block, or nothing without one.
std::optional<std::vector<std::string_view>> rawFrontLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The bound is inclusive so that the piece after a final newline counts as a line: "a\n" gives
  // "a" and "", then start is 3 and the loop ends. Empty text gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.empty() || TrimSpace(lines[0]) != "---") return std::nullopt;
  for (size_t i = 1; i < lines.size(); ++i) {
    // A block closed at once gives an empty list, which differs from no block at all. The views
    // point into text and must not outlive it.
    if (TrimSpace(lines[i]) == "---") return std::vector<std::string_view>(lines.begin() + 1, lines.begin() + long(i));
  }
  return std::nullopt;
}

// The entries of dir (not following the directory itself when it is
// missing), with whether each is a directory once links are followed.
std::vector<std::pair<std::string, bool>> listDir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const bool is_dir = it->is_directory(sec);
    out.emplace_back(it->path().filename().string(), is_dir);
  }
  // Directory order is unspecified, so without the sort the folded body could differ from one
  // machine to the next.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> parseCSVFrontmatter(std::string_view value) {
  std::string_view v = TrimSpace(value);
  std::vector<std::string> out;
  if (v.empty()) return out;
  // Brackets go only as a pair: "[a, b" keeps its bracket and gives "[a" and "b".
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = TrimSpace(v.substr(1, v.size() - 2));
  for (const std::string& piece : Split(v, ",")) {
    // Trimming comes before the quotes go, so blanks inside quotes survive. Quotes do not protect
    // a comma: "'a, b'" gives "a" and "b".
    std::string_view item = TrimSpace(piece);
    while (!item.empty() && isQuote(item.front())) item.remove_prefix(1);
    while (!item.empty() && isQuote(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

bool parseBoolFrontmatter(std::string_view value) {
  const std::string v = ToLower(TrimSpace(value));
  return v == "true" || v == "yes" || v == "on" || v == "1";
}

std::string parseAutoUse(std::string_view value) {
  std::string v = ToLower(TrimSpace(value));
  if (v == "off" || v == "suggest" || v == "prefer" || v == "require") return v;
  return "";
}

std::string parseCost(std::string_view value) {
  std::string v = ToLower(TrimSpace(value));
  if (v == "low" || v == "medium" || v == "high") return v;
  return "";
}

std::string parseInvocation(std::string_view value) {
  return ToLower(TrimSpace(value)) == "manual" ? "manual" : "auto";
}

// One of the three signs is enough and none can veto another: runas "inline" with an agent of
// "reviewer" still gives a subagent.
std::string parseRunAs(std::string_view runas, std::string_view context, std::string_view agent) {
  if (TrimSpace(runas) == kRunAsSubagent || ToLower(TrimSpace(context)) == "fork" || !TrimSpace(agent).empty()) {
    return std::string(kRunAsSubagent);
  }
  return std::string(kRunAsInline);
}

ProfileLists parseProfilesFrontmatter(std::string_view value) {
  ProfileLists out;
  std::set<std::string> seen_ok, seen_bad;
  for (const std::string& item : parseCSVFrontmatter(value)) {
    // Trimmed again because the list form keeps blanks inside quotes: "' Economy '" arrives with
    // them and must still match. An item of quoted blanks becomes empty here and is dropped.
    std::string p = ToLower(TrimSpace(item));
    if (p.empty()) continue;
    if (p == "economy" || p == "balanced" || p == "delivery") {
      if (seen_ok.insert(p).second) out.recognised.push_back(std::move(p));
    } else if (seen_bad.insert(p).second) {
      out.invalid.push_back(std::move(p));
    }
  }
  return out;
}

std::string normalizeSkillText(std::string_view text) {
  // Not repeatable: "a\r\r\nb" becomes "a\r\nb", and a second pass would take that "\r" away too.
  std::string out = ReplaceAll(text, "\r\n", "\n");
  if (HasPrefix(out, "\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

bool frontmatterHasSkillMarkerKey(std::string_view text) {
  std::optional<std::vector<std::string_view>> lines = rawFrontLines(text);
  if (!lines) return false;
  // Lines are matched without regard to YAML structure, so an indented "cost: low" under another
  // key counts, while "- name: x" does not, its key being "- name".
  for (std::string_view line : *lines) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (isMarkerKey(ToLower(TrimSpace(line.substr(0, colon))))) return true;
  }
  return false;
}

bool hasSkillMarker(std::string_view text, const std::map<std::string, std::string>& fields) {
  for (std::string_view key : skillMarkerKeys) {
    auto it = fields.find(std::string(key));
    if (it != fields.end() && !TrimSpace(it->second).empty()) return true;
  }
  return frontmatterHasSkillMarkerKey(text);
}

std::optional<Skill> parseSkillText(std::string_view text, std::string_view default_name, bool require_marker,
                                    bool with_body, Error* refused) {
  // Only the keys read below: what else the front matter holds is neither
  // expanded nor copied. The text is normalised already, and once only, so
  // a "\r" before "\r\n" stays in the body.
  static const std::vector<std::string_view> kReadKeys = [] {
    // field() can find only what is requested here. "tools" is added because it is read below, yet
    // it does not make a file a skill.
    std::vector<std::string_view> keys = skillMarkerKeys;
    keys.push_back("tools");
    return keys;
  }();
  frontmatter::SplitResult fm = frontmatter::Split(text, {.keys = kReadKeys, .normalized = true});
  // Set before the marker test, so a caller gets the refusal even when no record is returned; an
  // accepted text overwrites an old error.
  if (refused != nullptr) *refused = fm.refused;
  const std::map<std::string, std::string>& f = fm.fields;
  if (require_marker && !hasSkillMarker(text, f)) return std::nullopt;
  Skill s;
  const std::string name = field(f, "name");
  // An invalid name is replaced without an error: "release notes" gives default_name, which is not
  // checked itself.
  s.Name = IsValidName(name) ? name : std::string(default_name);
  s.Description = field(f, "description");
  if (with_body) s.Body = std::string(TrimSpace(fm.body));
  std::string tools = field(f, "allowed-tools");
  if (tools.empty()) tools = field(f, "tools");
  s.AllowedTools = parseCSVFrontmatter(tools);
  s.RunAs = parseRunAs(field(f, "runas"), field(f, "context"), field(f, "agent"));
  s.Model = field(f, "model");
  s.Effort = field(f, "effort");
  s.ReadOnly = parseBoolFrontmatter(field(f, "read-only"));
  s.Triggers = parseCSVFrontmatter(field(f, "triggers"));
  s.NegativeTriggers = parseCSVFrontmatter(field(f, "negative-triggers"));
  s.AutoUse = parseAutoUse(field(f, "auto-use"));
  s.NeedsFreshData = parseBoolFrontmatter(field(f, "needs-fresh-data"));
  s.Cost = parseCost(field(f, "cost"));
  s.Color = field(f, "color");
  s.Invocation = parseInvocation(field(f, "invocation"));
  s.Requires = parseCSVFrontmatter(field(f, "requires"));
  ProfileLists profiles = parseProfilesFrontmatter(field(f, "profiles"));
  s.Profiles = std::move(profiles.recognised);
  s.InvalidProfiles = std::move(profiles.invalid);
  return s;
}

std::string loadBodyWithReferences(std::string_view path, std::string body,
                                   const std::function<bool(const std::string& file)>& readable) {
  if (Base(path) != "SKILL.md") return body;
  const std::string dir = JoinPath(Dir(path), "references");
  for (const auto& [name, is_dir] : listDir(dir)) {
    if (is_dir || ToLower(Ext(name)) != ".md") continue;
    // Both path tests come before the read, so a file turned down by either is not read here.
    if (secrets::HostSecretPath(JoinPath(dir, name))) continue;
    if (readable && !readable(JoinPath(dir, name))) continue;
    Result<std::string> text = textenc::ReadFileUTF8(JoinPath(dir, name));
    if (!text.ok()) continue;
    std::string_view content = TrimSpace(*text);
    if (content.empty()) continue;
    body += "\n\n## Reference: ";
    body.append(name, 0, name.size() - Ext(name).size());
    body += "\n\n";
    body += content;
  }
  return body;
}

bool isScriptExt(std::string_view ext) {
  for (std::string_view e : {"", ".sh", ".py", ".js", ".ts", ".rb", ".pl", ".php", ".ps1"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string loadBodyWithScripts(std::string_view path, std::string body) {
  if (Base(path) != "SKILL.md") return body;
  const std::string dir = JoinPath(Dir(path), "scripts");
  std::vector<std::string> scripts;
  for (const auto& [name, is_dir] : listDir(dir)) {
    // The dot test is separate because ".hidden.sh" has a script extension and would otherwise be
    // listed.
    if (is_dir || HasPrefix(name, ".") || !isScriptExt(ToLower(Ext(name)))) continue;
    scripts.push_back(name);
  }
  // Returns before the heading is written, so a folder with nothing to list leaves the body as it
  // was.
  if (scripts.empty()) return body;
  body +=
      "\n\n## Scripts\n\nRun a listed script with bash using the exact path shown below; quote the path if it "
      "contains spaces.\n\n";
  for (const std::string& name : scripts) body += "- `" + JoinPath(dir, name) + "`\n";
  return body;
}

std::vector<std::string> mapClaudeAgentTools(const std::vector<std::string>& tools) {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"read", "read_file"}, {"write", "write_file"},   {"edit", "edit_file"},
      {"bash", "bash"},      {"grep", "grep"},          {"glob", "glob"},
      {"ls", "ls"},          {"webfetch", "web_fetch"}, {"websearch", "web_search"}};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : tools) {
    std::string_view name = TrimSpace(t);
    if (name.empty()) continue;
    auto it = kTable.find(ToLower(name));
    // Unknown names keep their case, and repeats are judged on the mapped name: "Read" and "read"
    // both become "read_file" and give one entry, while "Task" and "task" would give two.
    std::string mapped = it == kTable.end() ? std::string(name) : it->second;
    if (seen.insert(mapped).second) out.push_back(std::move(mapped));
  }
  return out;
}

bool isClaudeModelAlias(std::string_view model) {
  const std::string m = ToLower(TrimSpace(model));
  return m == "opus" || m == "sonnet" || m == "haiku" || m == "inherit";
}

// Overrides what the file itself said about runas and invocation. A second call changes nothing,
// since mapped tool names map to themselves.
void applyAgentFileConversion(Skill& s) {
  s.RunAs = std::string(kRunAsSubagent);
  s.Invocation = "manual";
  s.AllowedTools = mapClaudeAgentTools(s.AllowedTools);
  if (isClaudeModelAlias(s.Model)) s.Model.clear();
}

}  // namespace tw::skill
