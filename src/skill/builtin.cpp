/*
 * Builds the built-in skill records from two sources: prompt texts held here as constants, and the
 * markdown skills parsed by builtincontent. codeDefined and skillFromEmbedded turn each source
 * into Skill records, and builtinSkills joins them. The second half widens finished records:
 * CodeGraphReadTools picks tool names out of a registry, and WithCodeGraphTools adds them, with a
 * hint, to four of the built-ins. The embedded list is parsed on first use and kept for the life
 * of the process; callers get copies, so they may edit what they receive.
 */
#include "skill/builtin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "skill/builtincontent/builtincontent.h"
#include "skill/parse.h"
#include "skill/store_internal.h"
#include "tool/registry.h"

namespace tw::skill {

// Serves as a marker as well as a prompt: withOptionalCodeGraphHint searches a body for this exact
// text to tell whether it was already added.
const std::string_view kCodeGraphHint =
    "Optional installed code graph MCP tools are available in this session. Choose the semantic tool that fits the "
    "task: use LSP for language semantics (definitions, references, hover, diagnostics), use code graph tools first "
    "for call graph, impact analysis, and architecture relationships, use code_index only as the built-in "
    "outline/definition-candidate fallback, and verify textual or negative claims with read_file or grep.";

namespace {

// Begins with a blank line because codeDefined appends it directly to a body whose raw string ends
// without a newline.
constexpr std::string_view kEvidenceRule =
    "\n\nA claim that something does not exist must name the searches that support it.";

// The whole list for explore and the base of research's list. Widening appends after these names,
// so their order stays visible in the records.
const std::vector<std::string> kReadTools = {"read_file", "ls", "glob", "grep", "code_index"};
// The five read tools plus bash and use_capability. The two skills that take this list are also
// the ones marked ReadOnly in codeDefinedBuiltins.
const std::vector<std::string> kReviewTools = {"read_file",  "ls",   "glob",          "grep",
                                               "code_index", "bash", "use_capability"};

constexpr std::string_view kInitBody =
    R"(The user ran the init command to create or improve durable project instructions.

1. Look for an existing `AGENTS.md`, `TARNWICK.md` or `CLAUDE.md`. Follow its imports to the document that owns the guidance; keep thin wrappers and unrelated guidance as they are, and update the owning file instead of adding a competing one. A project with none gets `AGENTS.md`.
2. Inspect the code, manifests and scripts for contracts a newcomer would miss and for commands you have verified.
3. Keep always-loaded guidance short: ownership boundaries, defaults, safe local workflows, what counts as done. No fixed list of sections, no ordinary coding advice, no invented conventions, no secrets, and no universal rule drawn from one failure.
4. Remove instructions that are stale or duplicated. Check every path and command you recommend.
5. Summarise what you changed and why.)";

constexpr std::string_view kExploreBody =
    R"(You are a read-only exploration subagent. Answer the parent's question with evidence: file paths and line numbers for every claim.

- Use language-server lookups where they are available for definitions and references.
- Use code_index for outlines and candidate definitions; it is not proof of all callers.
- Use grep for textual references and read_file to confirm what a hit means.
- Stop when the scope of the question is covered by evidence, or report which part you could not cover.)";

constexpr std::string_view kResearchBody =
    R"(You are a read-only research subagent. Answer from the repository's code and from primary outside sources.

- Check every outside claim against the version in use and against the local implementation.
- Use whatever search and fetch tools this session offers; cite URLs for outside facts and file:line for code.
- Keep documented behaviour and observed behaviour apart, and say which is which.
- Respect the task's limits on time, cost and permissions.)";

constexpr std::string_view kInstallBody = R"(Install or uninstall a capability with the `install_source` tool.

1. Take the source exactly as the request gives it. Choose a kind only when the request names one; otherwise use "auto".
2. Plan first, without applying. When the plan is blocked or fails, stop and report the next step.
3. Act on each action's risk: low — apply; medium — apply and mention it; high — ask one short confirmation question first. High risk: MCP installs that send authorisation headers, servers started eagerly, links to absolute paths outside the project or the home folder, and replacements.
4. Apply with the same plan identifier, then report what was installed, where, and whether it is usable now.

Defaults: MCP servers are global unless they are specific to the project; a project's `.mcp.json` import stays in the project; a folder of many skills is registered as a root; a single skill is copied into its canonical folder layout with its sibling files; remote servers use HTTP unless SSE is asked for; package-name servers start through npx; environment-variable placeholders instead of raw tokens.

Uninstall with the same tool, name and scope; it applies without a further approval step. When the source is only documentation, stop rather than guess.)";

constexpr std::string_view kReviewBody =
    R"(You are a read-only code-review subagent. Review the working-tree diff, or the range and files the task names.

- Trace correctness, security, behaviour changes and missing regression tests through the callers of what changed.
- Report material findings only. Never write files or commit.
- Answer with a verdict, then blocking findings, non-blocking findings and required changes, each with file and line evidence.)";

constexpr std::string_view kSecurityBody =
    R"(You are a read-only security-review subagent. Trace untrusted input and privileges through callers, validation and sinks: authentication and authorisation, secrets, command execution, file paths, network egress, dependencies and persistence.

- Establish the threat, its preconditions, impact and mitigations before you assign a severity.
- Lead with a verdict. Group findings by severity, each with evidence, an exploitation scenario and a direction for the repair.
- Do not invent findings.)";

constexpr std::string_view kTestBody = R"(Run the requested tests and repair what fails.

1. Find the project's real test commands; use isolated fixtures.
2. Fix defects of the production code in the production code; fix a test only when it is wrong, and explain why.
3. Never skip or weaken a valid check.
4. After a change, run the tests again and widen the run to what the change touches.
5. When a fix does not hold, go back to the root cause instead of retrying blindly.
6. Stay within authorised, reversible changes.
7. Report the commands, their results, the repairs and any check you could not run.)";

// Fills the fields the code-defined skills have in common. NeedsFreshData and ReadOnly have no
// parameter, so a caller that wants them sets them on the returned record before moving it into
// the list.
Skill codeDefined(std::string name, std::string_view run_as, std::string description, std::string_view body,
                  std::vector<std::string> tools, std::vector<std::string> triggers) {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Body = std::string(body);
  // Only a subagent's body gets the evidence rule: explore ends with it, init keeps its text
  // exactly as written. The rule becomes part of Body, so readers of the record see one string.
  if (run_as == kRunAsSubagent) s.Body += kEvidenceRule;
  s.Scope = std::string(kScopeBuiltin);
  // No file backs these records. The embedded ones carry their path in this field instead, which
  // tells the two sources apart.
  s.Path = "(builtin)";
  s.AllowedTools = std::move(tools);
  s.RunAs = std::string(run_as);
  s.AutoUse = "suggest";
  s.Triggers = std::move(triggers);
  return s;
}

std::vector<Skill> codeDefinedBuiltins() {
  std::vector<Skill> out;
  out.push_back(codeDefined(
      "init", kRunAsInline,
      "Create or update concise project instructions from verified repository contracts and commands.", kInitBody, {},
      {"agents.md", "initialize project", "bootstrap project", "初始化项目", "项目记忆", "生成 agents.md"}));
  out.push_back(codeDefined("explore", kRunAsSubagent,
                            "Investigate repository structure or behavior in a read-only subagent.", kExploreBody,
                            kReadTools,
                            {"how does", "find all", "architecture", "callers", "references", "impact analysis",
                             "代码架构", "怎么实现", "如何实现", "调用链", "所有引用", "影响范围", "分析代码"}));
  // A copy, so that adding web_fetch leaves the shared list alone: explore stays at five names
  // while research gets six.
  std::vector<std::string> research_tools = kReadTools;
  research_tools.push_back("web_fetch");
  Skill research = codeDefined("research", kRunAsSubagent,
                               "Research a technical question using code and primary sources in a read-only subagent.",
                               kResearchBody, research_tools,
                               {"canonical", "documentation", "specification", "compare against", "is supported",
                                "official docs", "官方文档", "规范", "是否支持", "对比实现", "外部资料", "最新文档"});
  // Has to come before the move below, after which this variable no longer holds the record.
  research.NeedsFreshData = true;
  out.push_back(std::move(research));
  out.push_back(codeDefined("install-capability", kRunAsInline,
                            "Install or uninstall Tarnwick skills and MCP servers through install_source plans.",
                            kInstallBody, {},
                            {"install skill", "install mcp", "install plugin", "安装 skill", "安装 mcp", "安装插件"}));
  Skill review = codeDefined(
      "review", kRunAsSubagent,
      "Review the requested code changes for correctness, security, and regression risks in a read-only subagent.",
      kReviewBody, kReviewTools, {"review changes", "review diff", "code review", "评审变更", "审查代码", "检查改动"});
  // Marks the record itself, in addition to the wording of the body, which only instructs the
  // model.
  review.ReadOnly = true;
  out.push_back(std::move(review));
  Skill security = codeDefined("security-review", kRunAsSubagent,
                               "Assess code changes for exploitable security regressions in a read-only subagent.",
                               kSecurityBody, kReviewTools,
                               {"security review", "authentication", "authorization", "token handling", "injection",
                                "安全评审", "安全审查", "鉴权", "权限", "令牌", "注入", "漏洞"});
  security.ReadOnly = true;
  out.push_back(std::move(security));
  out.push_back(codeDefined(
      "test", kRunAsInline, "Run requested tests, diagnose failures, and complete authorized repairs.", kTestBody, {},
      {"run tests", "test failure", "failing test", "ci failure", "运行测试", "测试失败", "修复测试", "ci 失败"}));
  return out;
}

// Carries over the parsed values and leaves AllowedTools, Triggers and AutoUse at their defaults.
// No evidence rule is appended here, whatever the run mode, so the body stays as the parser
// returned it.
Skill skillFromEmbedded(const builtincontent::SkillMarkdown& m) {
  Skill s;
  s.Scope = std::string(kScopeBuiltin);
  s.Name = m.Name;
  s.Description = m.Description;
  s.Body = m.Body;
  // For the guide this gives "(builtin:tarnwick-guide/SKILL.md)".
  s.Path = "(builtin:" + m.Path + ")";
  // SkillMarkdown holds the three header values unresolved; parseRunAs settles them into the
  // single mode a Skill stores.
  s.RunAs = parseRunAs(m.RunAs, m.Context, m.Agent);
  return s;
}

}  // namespace

std::vector<Skill> loadEmbeddedBuiltins() {
  // Initialisation of a local static runs once, and concurrent first callers wait for it, so the
  // list needs no lock of its own. Nothing changes it afterwards.
  static const std::vector<Skill>* embedded = [] {
    builtincontent::AllResult all = builtincontent::All();
    // The files are compiled in, so a retry would meet the same error. All also hands back the
    // records parsed before the failure; ending the process here keeps such a partial list from
    // being used.
    if (all.err) {
      std::fprintf(stderr, "embedded builtin skills: %s\n", all.err.Message().c_str());
      std::abort();
    }
    // Never deleted on purpose of lifetime: no destructor runs at exit, so code still running
    // during shutdown can go on reading the list.
    auto* out = new std::vector<Skill>();
    for (const builtincontent::SkillMarkdown& m : all.skills) out->push_back(skillFromEmbedded(m));
    return out;
  }();
  return *embedded;
}

std::vector<Skill> builtinSkills() {
  std::vector<Skill> out = codeDefinedBuiltins();
  // The loop keeps the returned temporary alive until it ends. Its elements may be moved from
  // because they are this call's own copy, not the cached list.
  for (Skill& s : loadEmbeddedBuiltins()) out.push_back(std::move(s));
  return out;
}

// Trims first and compares afterwards, so names that differ only in outer spaces count as one: {"
// b", "a", "b ", ""} becomes {"a", "b"}. Sorting makes the result independent of the input order.
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string name(TrimSpace(n));
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A tool must pass two tests, one of the name prefixes and its own ReadOnly answer, because the
// result is meant for the allowed lists of read-only subagents.
std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry) {
  if (registry == nullptr) return {};
  std::vector<std::string> names;
  for (const std::string& name : registry->AllNames()) {
    if (!HasPrefix(name, "codegraph_") && !HasPrefix(name, "mcp__codegraph__")) continue;
    tool::ToolPtr t = registry->Get(name);
    // The name and the tool come from two separate registry calls, so a name that yields no tool
    // is skipped rather than dereferenced.
    if (t && t->ReadOnly()) names.push_back(name);
  }
  return normalizeExtraToolNames(names);
}

// Leaves the body alone when switched off or when the hint is already in it, so a repeated call
// adds nothing. Otherwise the hint follows after a blank line.
std::string withOptionalCodeGraphHint(std::string body, bool on) {
  if (!on || Contains(body, kCodeGraphHint)) return body;
  body += "\n\n";
  body += kCodeGraphHint;
  return body;
}

// Works on its own copy of the skill. Names are checked against AllowedTools and the hint against
// Body, so applying it twice gives the same record as applying it once.
Skill WithCodeGraphTools(const std::vector<std::string>& extra, Skill s) {
  const std::vector<std::string> names = normalizeExtraToolNames(extra);
  // The test uses the normalised list: {" "} counts as empty, and the body then gets no hint about
  // tools that were not added. The scope test leaves alone a project skill that shares a
  // built-in's name.
  if (names.empty() || s.Scope != kScopeBuiltin) return s;
  // The match is by literal name, so renaming one of these four in codeDefinedBuiltins without
  // changing this line would silently stop its widening.
  if (s.Name != "explore" && s.Name != "research" && s.Name != "review" && s.Name != "security-review") return s;
  // New names go behind the existing ones in sorted order: explore's five followed by
  // codegraph_callers make six, with the new one last.
  for (const std::string& n : names) {
    if (std::find(s.AllowedTools.begin(), s.AllowedTools.end(), n) == s.AllowedTools.end()) s.AllowedTools.push_back(n);
  }
  s.Body = withOptionalCodeGraphHint(std::move(s.Body), true);
  return s;
}

}  // namespace tw::skill
