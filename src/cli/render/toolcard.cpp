/*
 * Turns a tool call into a one-line card and its output into an indented block. A constant table
 * maps tool names to verb, argument key and class, and the small lookups over it feed the rest:
 * toolCard joins the dot, whose colour follows the class, to the head, whose argument toolArg
 * picks out of the call's JSON. Shell calls can take their name and failure text from an execution
 * record instead. Output lines go through visibleStyled, which splits each line into sequences to
 * keep and text to show visibly.
 */
#include "cli/render/toolcard.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "event/records.h"
#include "termtext/termtext.h"
#include "tool/registry.h"

namespace tw::cli::render {

namespace {

// An empty verb or class is a valid entry: the display name then falls back to the tool's own name
// and the dot to the accent colour.
struct toolRow {
  std::string_view name, verb, arg_key, cls;
};

// The verb, the argument key and the class of every tool with a card row.
constexpr toolRow kToolRows[] = {
    {"bash", "Bash", "command", "exec"},
    {"pwsh", "PowerShell", "description", "exec"},
    {"powershell", "", "", "exec"},
    {"job_output", "Output", "job_id", "read"},
    {"job_kill", "Kill", "job_id", "proc"},
    {"read_file", "Read", "path", "read"},
    {"write_file", "Write", "path", "write"},
    {"edit_file", "Update", "path", "write"},
    {"multi_edit", "Update", "path", "write"},
    {"move_file", "Move", "source_path", "write"},
    {"delete_range", "Update", "path", "write"},
    {"delete_symbol", "Update", "name", "write"},
    {"notebook_edit", "Update", "path", "write"},
    {"glob", "Glob", "pattern", "read"},
    {"grep", "Search", "pattern", "read"},
    {"ls", "List", "path", "read"},
    {"web_fetch", "Fetch", "url", "read"},
    {"web_search", "Search", "query", "read"},
    {"task", "Task", "description", ""},
    {"spawn_agents", "Subagents", "", ""},
    {"use_capability", "MCP", "", ""},
};

// The pointer refers into the constant table, so the views that callers take from a row stay valid
// for the whole run.
const toolRow* findRow(std::string_view tool) {
  for (const toolRow& r : kToolRows) {
    if (r.name == tool) return &r;
  }
  return nullptr;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so "é" (C3 A9) counts as
// 1. The result is characters, not terminal cells.
int codePoints(std::string_view s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string numberText(const nlohmann::json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // Fractions are cut toward zero, so 3.9 gives "3" and -2.7 gives "-2".
  const double t = std::trunc(v.get<double>());
  // The bound keeps the cast inside the int64_t range, since converting a larger double would be
  // undefined. Bigger values are printed by "%.0f" instead; the largest double has 309 digits,
  // which fits the buffer with sign and terminator.
  if (std::fabs(t) < 9.0e18) return std::to_string(static_cast<int64_t>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

// The length of a sequence that visibleStyled keeps at line[pos] (an ESC),
// or 0.
size_t keptSequence(std::string_view line, size_t pos) {
  if (pos + 1 >= line.size()) return 0;
  if (line[pos + 1] == '[') {
    // Only digits, ";" and ":" may stand between "[" and "m". For ESC "[1;31m" at pos 0 the scan
    // stops at index 6 and the length is 7; a sequence with another final byte, or one cut off by
    // the end of the line, gives 0.
    size_t i = pos + 2;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == ';' || line[i] == ':')) ++i;
    return i < line.size() && line[i] == 'm' ? i + 1 - pos : 0;
  }
  constexpr std::string_view kCopySpan = "\x1b]1337;tarnwick-copy-span";
  if (line.compare(pos, kCopySpan.size(), kCopySpan) != 0) return 0;
  // The marker must be closed by BEL on the same line. Another control byte before it rejects the
  // whole marker, so no control can ride along inside a kept sequence.
  for (size_t i = pos + kCopySpan.size(); i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x07) return i + 1 - pos;
    if (c < 0x20 || c == 0x7F) return 0;
  }
  return 0;
}

}  // namespace

std::string_view toolCardVerb(std::string_view tool) {
  const toolRow* r = findRow(tool);
  return r ? r->verb : std::string_view();
}

std::string_view toolCardArgKey(std::string_view tool) {
  const toolRow* r = findRow(tool);
  return r ? r->arg_key : std::string_view();
}

std::string_view toolClass(std::string_view tool) {
  const toolRow* r = findRow(tool);
  return r ? r->cls : std::string_view();
}

std::string toolDot(std::string_view tool) {
  if (!colorAllowed()) return "●";
  const std::string_view cls = toolClass(tool);
  const cliPalette& p = activePalette();
  const cliColor& c = cls == "exec"    ? p.warn
                      : cls == "proc"  ? p.toolProc
                      : cls == "read"  ? p.toolRead
                      : cls == "write" ? p.success
                                       : p.accent;
  return fgSGR(c) + "●\x1b[0m";
}

// A name that splits as an MCP name wins over the table. A row with an empty verb, such as
// "powershell", shows the raw name just as a tool without a row does.
std::string toolDisplayName(std::string_view tool) {
  if (tool::MCPNameParts mcp = tool::SplitMCPName(tool); mcp.ok) return mcp.tool;
  const std::string_view verb = toolCardVerb(tool);
  return std::string(verb.empty() ? tool : verb);
}

std::string toolHead(std::string_view tool, std::string_view arg, int width) {
  const std::string name = toolDisplayName(tool);
  std::string out = bold(name);
  if (arg.empty()) return out;
  out += dim("(");
  // The 6 cells are the "  ● " that toolCard puts in front (4) and the two parentheses. With width
  // 40 and "Read" the argument gets 40 - 4 - 6 = 30 cells. Visible runs before the cut, so
  // characters it expands count toward the limit.
  out += termtext::clampPlain(termtext::Visible(arg), width - codePoints(name) - 6);
  out += dim(")");
  return out;
}

std::string argList(const nlohmann::json& array) {
  std::string out;
  if (!array.is_array()) return out;
  for (const nlohmann::json& e : array) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += e.get_ref<const std::string&>();
  }
  return out;
}

namespace {

bool spawnCapability(const nlohmann::json& args) {
  auto it = args.find("capability_id");
  return it != args.end() && it->is_string() && TrimSpace(it->get_ref<const std::string&>()) == "tool:spawn_agents";
}

// The titles of a spawn call's tasks, else their number.
std::string spawnTitles(const nlohmann::json& args) {
  auto tasks = args.find("tasks");
  if (tasks == args.end() || !tasks->is_array()) return {};
  std::vector<std::string> titles;
  for (const nlohmann::json& t : *tasks) {
    if (!t.is_object()) continue;
    auto title = t.find("title");
    if (title == t.end() || !title->is_string()) continue;
    std::string_view s = TrimSpace(title->get_ref<const std::string&>());
    if (!s.empty()) titles.emplace_back(s);
  }
  // Titles are shown only when every task has one that is not blank. With three tasks and two
  // titles the card says "3 tasks", so a partial list never passes for the full one.
  if (titles.size() == tasks->size() && !titles.empty()) return Join(titles, ", ");
  const size_t n = tasks->size();
  return n == 1 ? std::string("1 task") : std::to_string(n) + " tasks";
}

}  // namespace

bool isSpawnAgentsCall(std::string_view tool, std::string_view arguments_json) {
  if (tool == "spawn_agents") return true;
  if (tool != "use_capability") return false;
  // With exceptions switched off, malformed JSON yields a discarded value, which is not an object
  // and so makes the answer false.
  const nlohmann::json args = nlohmann::json::parse(arguments_json, nullptr, false);
  return args.is_object() && spawnCapability(args);
}

std::string toolArg(std::string_view tool, std::string_view arguments_json) {
  const nlohmann::json args = nlohmann::json::parse(arguments_json, nullptr, false);
  if (!args.is_object()) return {};
  if (tool == "spawn_agents") return spawnTitles(args);
  if (tool == "use_capability" && spawnCapability(args)) {
    // Through use_capability the task list lies one level deeper, in the "arguments" object.
    auto inner = args.find("arguments");
    return inner != args.end() && inner->is_object() ? spawnTitles(*inner) : std::string();
  }
  if (tool == "use_capability") {
    if (auto it = args.find("capability_id"); it != args.end() && it->is_string()) {
      std::string_view id = TrimSpace(it->get_ref<const std::string&>());
      if (!id.empty()) return std::string(id);
    }
    if (auto it = args.find("action"); it != args.end() && it->is_string()) {
      return std::string(TrimSpace(it->get_ref<const std::string&>()));
    }
    return {};
  }
  auto it = args.find(std::string(toolCardArgKey(tool)));
  if (it == args.end()) return {};
  if (it->is_number()) return numberText(*it);
  if (it->is_array()) return argList(*it);
  if (it->is_string()) return std::string(TrimSpace(it->get_ref<const std::string&>()));
  return {};
}

std::string toolCard(std::string_view tool, std::string_view arguments_json, int width) {
  const std::string_view shown = isSpawnAgentsCall(tool, arguments_json) ? std::string_view("spawn_agents") : tool;
  // The dot and head use the replaced name, but toolArg needs the original one: given
  // "spawn_agents" it would look for "tasks" at the top level and miss those nested by
  // use_capability.
  return "  " + toolDot(shown) + " " + toolHead(shown, toolArg(tool, arguments_json), width);
}

std::string shellToolDisplayName(std::string_view tool, const event::ShellExecution* exec) {
  if (tool::IsShellToolName(tool) && exec != nullptr && !exec->shell.empty()) {
    const std::string& s = exec->shell;
    if (s == "bash") return "Bash";
    if (s == "pwsh") return "PowerShell 7+";
    if (s == "git-bash") return "Git Bash";
    if (s == "powershell") return "Windows PowerShell";
    return s;
  }
  return toolDisplayName(tool);
}

std::string shellFailureDetail(const event::ShellExecution* exec) {
  if (exec == nullptr) return {};
  std::vector<std::string> parts;
  if (exec->exit_code) parts.push_back("exit " + std::to_string(*exec->exit_code));
  const std::string& phase = exec->failure_phase;
  if (!phase.empty()) parts.push_back(phase);
  // These phases take precedence over the mutation risk, so a record with phase "launch" reads
  // "not executed" even if it also says "may_be_partial". Exit code 1 with that risk and no phase
  // gives "exit 1 · may be partial".
  if (phase == "launch" || phase == "preflight" || phase == "dependency" || phase == "authorization") {
    parts.emplace_back("not executed");
  } else if (exec->mutation_risk == "may_be_partial") {
    parts.emplace_back("may be partial");
  }
  return Join(parts, " · ");
}

std::string visibleStyled(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // Start of the text not yet written. An ESC that is not kept stays in this run and reaches
  // Visible with its neighbours.
  size_t plain = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') continue;
    const size_t n = keptSequence(line, i);
    if (n == 0) continue;
    out += termtext::Visible(line.substr(plain, i - plain));
    out.append(line, i, n);
    // Steps to the last byte of the kept sequence, as the loop adds one more. In "ab" ESC "[1mc"
    // the ESC is at 2 and n is 4, so i becomes 5 and the next run starts at 6, the "c".
    i += n - 1;
    plain = i + 1;
  }
  out += termtext::Visible(line.substr(plain));
  return out;
}

std::string renderConnectorBlock(const std::vector<std::string>& lines, bool copy_form) {
  std::string out;
  const auto gutter = [&](std::string_view g) {
    if (copy_form) {
      out += copySpanGutterBegin();
      out += g;
      out += copySpanEndMarker("gutter");
    } else {
      out += g;
    }
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      gutter(dim("  ⎿  "));
    } else {
      // The line feed is written outside the gutter span, so a copy that leaves the gutters out
      // keeps its line breaks.
      out += '\n';
      gutter("     ");
    }
    out += visibleStyled(lines[i]);
  }
  return out;
}

}  // namespace tw::cli::render
