/*
 * Gives the model its tools for skills: reading one, running one, running one read-only, a
 * dedicated tool for each of four built-in subagent skills, and installing a new one. The running
 * and reading tools share one path: decode the JSON, clean the name, load the record from the
 * store, validate it, prepare it, and then either render its body as text or hand it with the task
 * to the subagent runner. Whether a skill is inline or a subagent is decided on the prepared
 * record. The tools hold the store jointly, so a skill installed through one can be found by the
 * others.
 */
#include "skill/tools.h"

#include <utility>

#include "base/strings.h"
#include "event/event.h"
#include "skill/builtincontent/builtincontent.h"
#include "skill/mutate.h"
#include "skill/store.h"
#include "tool/validate.h"

namespace tw::skill {

TW_JSON_DEFINE(installResult);

namespace {

// Also decoded by read_only_skill, which takes over the name and arguments and drops the
// reference.
struct readArgs {
  std::string name;
  std::string arguments;
  std::string reference;
};
TW_JSON_FIELDS(readArgs, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments"),
               TW_JSON_FIELD(reference, "reference"));

struct runArgs {
  std::string name;
  std::string arguments;
  std::string continue_from;
};
TW_JSON_FIELDS(runArgs, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments"),
               TW_JSON_FIELD(continue_from, "continue_from"));

struct taskArgs {
  std::string task;
  std::string continue_from;
};
TW_JSON_FIELDS(taskArgs, TW_JSON_FIELD(task, "task"), TW_JSON_FIELD(continue_from, "continue_from"));

// Name, description and body are checked for being non-empty in installSkillTool; the other fields
// have a default or are passed on as they are.
struct installArgs {
  std::string name;
  std::string description;
  std::string body;
  std::string scope;
  std::string runAs;
  std::string model;
  std::string effort;
  std::vector<std::string> allowedTools;
};
TW_JSON_FIELDS(installArgs, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(body, "body"), TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(runAs, "runAs"),
               TW_JSON_FIELD(model, "model"), TW_JSON_FIELD(effort, "effort"),
               TW_JSON_FIELD(allowedTools, "allowedTools"));

// Wraps the decoder's error, so that the tools here report malformed arguments with the same
// "invalid args:" start and keep the cause.
template <class T>
Result<T> decode(std::string_view arguments) {
  T out;
  if (Error err = json::UnmarshalInto(arguments, out)) return Errorf("invalid args: %w", err);
  return out;
}

// Makes a description one line: "a  b\n c" becomes "a b c", and text of nothing but white space
// becomes empty, which the install tool then rejects.
std::string collapseSpaces(std::string_view s) {
  return Join(Fields(s), " ");
}

// The skill a name names as the skill lists show it: its catalog name, else
// the slash name it is listed under ("acme:pkgskill" for the skill
// "pkgskill" of the package "acme").
std::optional<Skill> loadListed(Store& store, const Context& ctx, const std::string& name) {
  // The catalog name goes first, so a skill really named "acme:lint" wins over one that is merely
  // listed that way.
  if (std::optional<Skill> s = store.Load(ctx, name)) return s;
  for (const Skill& s : store.List()) {
    // A record whose own name equals the text was already tried above and is passed over. The list
    // carries no bodies, so the match is loaded again by its catalog name.
    if (s.Name != name && s.SlashName() == name) return store.Load(ctx, s.Name);
  }
  return std::nullopt;
}

// The catalog record (no body) of a name, as loadListed finds it.
std::optional<Skill> candidateListed(Store& store, const std::string& name) {
  if (std::optional<Skill> s = store.Candidate(name)) return s;
  for (const Skill& s : store.List()) {
    // The same order and condition as in loadListed, so that a check made on this record is about
    // the skill that a later run would load. Here the listed record itself is enough.
    if (s.Name != name && s.SlashName() == name) return s;
  }
  return std::nullopt;
}

constexpr std::string_view kReadSkillDescription =
    "Read an inline skill or one of its embedded references without executing work. Pass the skill name as the "
    "skills catalog lists it, without its tag. "
    "Subagent skills require run_skill or their dedicated tool.";

constexpr std::string_view kRunSkillDescription =
    "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in subagent skills (explore / "
    "research / review / security_review) prefer the dedicated top-level tools of the same name. Pass `name` as the "
    "bare identifier (e.g. 'explore'), not the `[🧬 subagent]` tag that follows it in the index. Subagent skills "
    "spawn an isolated subagent and only the final distilled answer returns, so `arguments` must describe the "
    "concrete task: the subagent has no other context. Untagged skills are inlined: the body becomes a tool result "
    "that you read and follow.";

constexpr std::string_view kReadOnlySkillDescription =
    "Invoke a skill in read-only mode. Inline skills are loaded into context like read_skill; `[🧬 subagent]` "
    "skills run in an isolated ephemeral read-only subagent with only read-only research tools and safe foreground "
    "`bash`, with no writes, installers, memory mutation, continuation or fork, background jobs or writer-capable "
    "delegation; read-only nested delegation may be available until `max_subagent_depth` is reached. Pass `name` as "
    "the bare skill identifier and `arguments` as the concrete task.";

// The pieces join into one JSON text. The commas stand at the ends of the pieces, and the double
// brace after the last property closes that property and the "properties" object.
constexpr std::string_view kReadSkillSchema =
    R"({"type":"object","properties":{)"
    R"("name":{"type":"string","description":"Inline skill identifier as the skills catalog lists it (e.g. 'init' or 'project:review')."},)"
    R"("arguments":{"type":"string","description":"Optional task arguments for reading the skill body."},)"
    R"("reference":{"type":"string","description":"Optional references/*.md path from an embedded skill's router. Reads only that page; omit to read the skill body."}},)"
    R"("required":["name"]})";

// Just the name is required here, because the schema can't know which kind of skill will be named.
// That a subagent needs arguments is enforced by ValidateArguments and again in run.
constexpr std::string_view kRunSkillSchema =
    R"({"type":"object","properties":{)"
    R"("name":{"type":"string","description":"Skill identifier as it appears in the pinned Skills index (e.g. 'explore', 'review'). Case-sensitive. Just the identifier, not the [🧬 subagent] tag."},)"
    R"("arguments":{"type":"string","description":"Free-form arguments. For inline skills: appended as an 'Arguments:' line; the skill's own instructions decide how to use them. For subagent skills: REQUIRED — becomes the entire task the subagent receives."}},)"
    R"("required":["name"]})";

constexpr std::string_view kReadOnlySkillSchema =
    R"({"type":"object","properties":{)"
    R"("name":{"type":"string","description":"Skill identifier as it appears in the pinned Skills index. Just the identifier, not the [🧬 subagent] tag."},)"
    R"("arguments":{"type":"string","description":"Free-form arguments. For inline skills: appended as an 'Arguments:' line. For subagent skills: REQUIRED — becomes the read-only subagent's entire task."}},)"
    R"("required":["name"]})";

// The three required fields are the ones that Execute rejects when they are blank; the rest may be
// left out.
constexpr std::string_view kInstallSkillSchema =
    R"({"type":"object","properties":{)"
    R"("name":{"type":"string","description":"Identifier — letters/digits/_/-/., 1-64 chars, starts alphanumeric. Becomes the skill folder name under the selected skills directory."},)"
    R"("description":{"type":"string","description":"≤120-char one-liner shown in the pinned Skills index — future agents read it to decide whether to invoke."},)"
    R"("body":{"type":"string","description":"Markdown playbook. For subagent skills, write the subagent's persona/rules — it gets no context besides 'arguments' at runtime."},)"
    R"("scope":{"type":"string","enum":["project","global"],"description":"Where to write. Defaults to project when a workspace exists, else global."},)"
    R"("runAs":{"type":"string","enum":["inline","subagent"],"description":"inline (default) folds the body into the parent turn; subagent spawns an isolated child loop returning only its final answer (use for context-heavy work)."},)"
    R"("model":{"type":"string","description":"Optional model override for runAs=subagent (a configured provider/model name). Ignored otherwise."},)"
    R"("effort":{"type":"string","description":"Optional effort for runAs=subagent (e.g. high, max). Ignored otherwise."},)"
    R"("allowedTools":{"type":"array","items":{"type":"string"},"description":"Optional tool allowlist for runAs=subagent (e.g. ['read_file','grep'])."}},)"
    R"("required":["name","description","body"]})";

// What run_skill and read_only_skill differ in.
struct runFlavour {
  // Filled by position in the two constants below, so a field added or moved here must be moved
  // there as well.
  std::string_view name;
  std::string_view description;
  std::string_view schema;
  // Besides the answers of ReadOnly and PlanModeSafe, it chooses how the arguments are decoded and
  // whether retired keys are rejected.
  bool read_only;
  // What ValidateArguments reports as expected when a subagent skill is called without arguments.
  std::string_view required_expected;
  std::string_view capability_arg;
  // The skill's name is appended to it, so it ends in a space: "specific task for " and "explore"
  // make the example's task.
  std::string_view example_prefix;
  // Used as a format string with the skill's name as its one argument, so it has to keep exactly
  // one %q.
  std::string_view no_runner;
  std::string_view task_word;  // "" or "read-only "
};

constexpr runFlavour kRunSkill{
    "run_skill",
    kRunSkillDescription,
    kRunSkillSchema,
    false,
    "a non-empty string describing the concrete subagent task",
    "Concrete task or inline skill arguments.",
    "specific task for ",
    "run_skill: skill %q is runAs=subagent but no subagent runner is configured in this session",
    ""};
constexpr runFlavour kReadOnlySkill{
    "read_only_skill",
    kReadOnlySkillDescription,
    kReadOnlySkillSchema,
    true,
    "a non-empty string describing the concrete read-only subagent task",
    "Concrete read-only task or inline skill arguments.",
    "specific read-only task for ",
    "read_only_skill: skill %q is runAs=subagent but no read-only subagent runner is configured in this session",
    "read-only "};

// Returns text and has no runner, so a subagent skill is refused here and the caller is sent to
// the tool that can execute it.
class readSkillTool : public tool::Tool {
 public:
  explicit readSkillTool(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::string Name() const override { return "read_skill"; }
  std::string Description() const override { return std::string(kReadSkillDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kReadSkillSchema); }

  Result<std::string> Execute(const Context&, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(readArgs a, decode<readArgs>(arguments));
    // Models tend to copy the tag of the index along with the name, so the text is cleaned first.
    // An error about an empty result quotes the text as it was given.
    const std::string name = cleanSkillName(a.name);
    if (name.empty())
      return Errorf("read_skill requires a 'name' argument (got %q, which is just a marker/tag)", a.name);
    // Loaded under a background context, so cancelling the call does not turn a known skill into
    // an unknown one.
    std::optional<Skill> s = loadListed(*store_, Background(), name);
    if (!s) return Errorf("unknown skill %q — available: %s", name, availableNames(*store_));
    // Validation reads the record before Prepare takes it over by move; after that line s must not
    // be used.
    if (Error err = store_->ValidateInvocation(*s)) return Errorf("read_skill: %w", err);
    Skill prepared = store_->Prepare(std::move(*s));
    if (prepared.RunAs == kRunAsSubagent) {
      return Errorf(
          "read_skill: skill %q is a subagent and must be executed, not read — use run_skill (or the dedicated %s "
          "tool)",
          name, name);
    }
    const std::string_view reference = TrimSpace(a.reference);
    const std::string_view args = TrimSpace(a.arguments);
    // A reference and arguments ask for different things, so at most one may be given. With
    // neither, the body is rendered without an "Arguments:" line; with just a reference, its page
    // is returned; with both, the call fails.
    if (reference.empty()) return RenderInvocation(args, prepared);
    if (args.empty()) return renderEmbeddedReference(reference, prepared);
    return Error::New("read_skill: reference and arguments are mutually exclusive");
  }

 private:
  std::shared_ptr<Store> store_;
};

// One class serves run_skill and read_only_skill; the differences are in the runFlavour it refers
// to. Execute and ExecuteDetailed both go through run, while ValidateArguments, ResolveProfile and
// CapabilityArguments answer questions about a call without running it.
class runSkillTool : public tool::Tool,
                     public tool::ArgumentValidator,
                     public tool::DetailedExecutor,
                     public tool::PlanModeClassifier,
                     public ProfileResolving,
                     public CapabilityArgumentsProviding {
 public:
  runSkillTool(const runFlavour& f, std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver profile)
      : f_(f), store_(std::move(store)), runner_(std::move(runner)), profile_(std::move(profile)) {}
  std::string Name() const override { return std::string(f_.name); }
  std::string Description() const override { return std::string(f_.description); }
  bool ReadOnly() const override { return f_.read_only; }
  std::string Schema() const override { return std::string(f_.schema); }
  bool PlanModeSafe() const override { return f_.read_only; }

  // The plain form can carry either text or an error, so partial output of a failed subagent is
  // dropped here; ExecuteDetailed keeps it.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    tool::DetailedResult r = ExecuteDetailed(ctx, arguments);
    if (r.err) return r.err;
    return std::move(r.output);
  }

  tool::DetailedResult ExecuteDetailed(const Context& ctx, std::string_view arguments) const override {
    tool::DetailedResult out;
    // run writes to out.output just when it fails with something to show, so after a failure both
    // output and err may be set. On success the field is overwritten with the full text.
    Result<std::string> text = run(ctx, arguments, &out.output);
    if (text.ok()) {
      out.output = std::move(*text);
    } else {
      out.err = text.error();
    }
    return out;
  }
  std::shared_ptr<const event::ShellExecution> ExecutionDescriptor(std::string_view) const override { return nullptr; }

  // Reports a single problem, a subagent skill called without a task. Unreadable JSON, an empty
  // name and an unknown skill give no violation, because run explains those itself with a better
  // message.
  std::vector<tool::ArgumentViolation> ValidateArguments(std::string_view arguments) const override {
    Result<runArgs> a = args(arguments);
    if (!a.ok()) return {};
    const std::string name = cleanSkillName(a->name);
    if (name.empty()) return {};
    // The catalog record is enough for its run kind, so no body is loaded for this check.
    std::optional<Skill> s = candidateListed(*store_, name);
    if (!s || s->RunAs != kRunAsSubagent || !TrimSpace(a->arguments).empty()) return {};
    return {tool::ArgumentViolation{"/arguments", "required", std::string(f_.required_expected)}};
  }

  // Null means that there is no separate profile to show, which covers bad arguments, unknown
  // skills and inline ones, as these do not start a subagent.
  std::shared_ptr<const event::Profile> ResolveProfile(std::string_view arguments) const override {
    Result<runArgs> a = args(arguments);
    if (!a.ok()) return nullptr;
    const std::string name = cleanSkillName(a->name);
    if (name.empty()) return nullptr;
    std::optional<Skill> s = loadListed(*store_, Background(), name);
    if (!s || s->RunAs != kRunAsSubagent) return nullptr;
    return profileForSkill(profile_, *s);
  }

  std::optional<tool::CapabilityArgumentContract> CapabilityArguments(std::string_view capability_id) const override {
    std::string_view id = capability_id;
    // "skill:" is six characters, so "skill:explore" becomes "explore". An id without the prefix
    // is taken as the name itself.
    if (HasPrefix(id, "skill:")) id.remove_prefix(6);
    const std::string name(TrimSpace(id));
    // Looks up catalog names alone: unlike in run, a slash name that is not a catalog name gives
    // no contract.
    std::optional<Skill> s = store_->Candidate(name);
    if (!s) return std::nullopt;
    // This opens the outer object and leaves it open. For a subagent the "required" list follows,
    // and the last brace is added in either case.
    std::string sch = R"({"type":"object","properties":{"arguments":{"type":"string","description":)" +
                      json::Quote(f_.capability_arg) + "}}";
    if (s->RunAs == kRunAsSubagent) sch += R"(,"required":["arguments"])";
    sch += "}";
    tool::CapabilityArgumentContract c;
    c.schema = json::RawMessage(sch);
    // For run_skill and "skill:explore" this gives
    // {"action":"call","arguments":{"arguments":"specific task for
    // explore"},"capability_id":"skill:explore"}. Quote does the escaping, so an unusual name
    // can't break the JSON.
    c.example = json::RawMessage(R"({"action":"call","arguments":{"arguments":)" +
                                 json::Quote(std::string(f_.example_prefix) + name) + R"(},"capability_id":)" +
                                 json::Quote("skill:" + name) + "}");
    return c;
  }

 private:
  // read_only_skill reads only name and arguments.
  Result<runArgs> args(std::string_view arguments) const {
    if (!f_.read_only) return decode<runArgs>(arguments);
    // The result is put into a runArgs with an empty continue_from, so that run can treat both
    // flavours alike.
    TW_ASSIGN_OR_RETURN(readArgs r, decode<readArgs>(arguments));
    return runArgs{std::move(r.name), std::move(r.arguments), ""};
  }

  // Does the work of both execute methods. The checks run from cheap to costly, and the runner is
  // not called until the name, the skill, its run kind and the task have all been accepted.
  // *partial is written in one case alone, a failed subagent that left output.
  Result<std::string> run(const Context& ctx, std::string_view arguments, std::string* partial) const {
    TW_ASSIGN_OR_RETURN(runArgs a, args(arguments));
    const std::string name = cleanSkillName(a.name);
    if (name.empty()) {
      return Errorf("%s requires a 'name' argument (got %q, which is just a marker/tag)", std::string(f_.name), a.name);
    }
    std::optional<Skill> s = loadListed(*store_, ctx, name);
    if (!s) {
      // A cancelled load also comes back empty. Without this test the model would be told that an
      // existing skill is unknown.
      if (ctx.Done()) return ctx.Err();
      return Errorf("unknown skill %q — available: %s", name, availableNames(*store_));
    }
    if (Error err = store_->ValidateInvocation(*s)) return Errorf("%s: %w", std::string(f_.name), err);
    Skill prepared = store_->Prepare(std::move(*s));
    const std::string task(TrimSpace(a.arguments));
    // Works on the raw JSON, so it also sees keys that runArgs has no field for. It comes before
    // the inline branch, so inline skills refuse these keys too.
    if (!f_.read_only) TW_TRY(rejectRetiredSubagentArgs(arguments));
    // An inline skill ends here, so it works in a session that has no runner.
    if (prepared.RunAs != kRunAsSubagent) return RenderInvocation(task, prepared);
    if (!runner_) return Errorf(f_.no_runner, name);
    // The subagent starts without the conversation, so an empty task would leave it with nothing
    // to work on. Inline skills have returned already and may go without arguments.
    if (task.empty()) {
      return Errorf(
          "%s: skill %q is a subagent and requires 'arguments' — the subagent has no other context, so describe the "
          "concrete %stask",
          std::string(f_.name), name, std::string(f_.task_word));
    }
    Result<std::string> out = runner_(ctx, prepared, task, SubagentRunOptions{});
    if (!out.ok()) {
      // As finds the output carried by the error, if there is any. Output of nothing but white
      // space counts as none, so callers don't show an empty partial result.
      if (const SubagentOutputError* o = As<SubagentOutputError>(out.error());
          o != nullptr && !TrimSpace(o->SubagentOutput).empty()) {
        *partial = o->SubagentOutput;
      }
      return out.error();
    }
    // The subagent's words become a tool result in the parent's conversation, so they pass through
    // the same guard here as in subagentSkillTool.
    return tool::GuardSubagentHostDecisionText(*out);
  }

  // A reference, so the flavour must outlive the tool. The two constants above have static storage
  // and do.
  const runFlavour& f_;
  std::shared_ptr<Store> store_;
  SubagentRunner runner_;
  ProfileResolver profile_;
};

// One dedicated tool of a built-in subagent skill.
struct dedicatedRow {
  // Kept apart from skill_name because the two can differ: the tool security_review runs the skill
  // security-review.
  std::string_view tool_name;
  std::string_view skill_name;
  std::string_view description;
  // Becomes the description of the "task" property in the tool's schema.
  std::string_view task_desc;
};

// BuiltinSubagentTools walks the rows in this order, so it is also the order of the tools it
// returns.
constexpr dedicatedRow kDedicated[] = {
    {"explore", "explore",
     "Run a focused read-only codebase investigation in an isolated subagent. Use it for broad survey questions "
     "across many files ('find all places that X', 'how does Y work across the project', 'audit Z'). Returns one "
     "distilled answer with file:line citations; its reads and reasoning never enter your context, unlike chained "
     "read_file calls.",
     "Concrete investigation question. The subagent has none of your context — write a self-contained prompt naming "
     "the symbol / pattern / behavior to survey."},
    {"research", "research",
     "Combine web_fetch and code reading in an isolated subagent, when the answer needs an external reference and "
     "local verification ('is X supported by lib Y', 'compare our impl against the spec'). Returns one synthesis "
     "citing code (file:line) and web (URL).",
     "Concrete research question. The subagent has none of your context — name the external thing to look up and the "
     "local code to compare against."},
    {"review", "review",
     "Review the pending changes (current branch diff) in an isolated subagent, flagging correctness / security / "
     "missing-tests / hidden behavior per file:line. Read-only; you decide what to act on. Use it before suggesting a "
     "PR-shaped change or after a multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'). The subagent reads the diff "
     "itself."},
    {"security_review", "security-review",
     "Run a security-focused review of the current branch diff in an isolated subagent (injection / authz / secrets / "
     "deserialization / path-traversal / crypto, severity-tagged). Read-only. Use it for changes that touch auth, "
     "input parsing, file IO or external requests.",
     "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for everything in the diff."},
};

// Runs one fixed skill, so its arguments hold a task and no name. It follows the same steps as
// runSkillTool::run, with the name taken from its row.
class subagentSkillTool : public tool::Tool, public ProfileResolving {
 public:
  subagentSkillTool(const dedicatedRow& row, std::shared_ptr<Store> store, SubagentRunner runner,
                    ProfileResolver profile)
      : row_(row), store_(std::move(store)), runner_(std::move(runner)), profile_(std::move(profile)) {}
  std::string Name() const override { return std::string(row_.tool_name); }
  std::string Description() const override { return std::string(row_.description); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    // The row's text passes through Quote, so quotation marks or line breaks in a description
    // can't break the schema.
    return R"({"type":"object","properties":{"task":{"type":"string","description":)" + json::Quote(row_.task_desc) +
           R"(}},"required":["task"]})";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    const std::string tool(row_.tool_name);
    TW_ASSIGN_OR_RETURN(taskArgs a, decode<taskArgs>(arguments));
    const std::string task(TrimSpace(a.task));
    // Checked before the store is asked, so an empty call costs no load.
    if (task.empty()) return Errorf("%s requires a non-empty 'task' argument — describe the concrete question", tool);
    // Loaded anew for each call: the skill was there when the tool was made, but it may have gone
    // since.
    std::optional<Skill> s = store_->Load(ctx, row_.skill_name);
    if (!s) {
      // As in run, a cancelled call must not be reported as a missing skill.
      if (ctx.Done()) return ctx.Err();
      return Errorf("%s: built-in skill %q is not registered", tool, std::string(row_.skill_name));
    }
    if (Error err = store_->ValidateInvocation(*s)) return Errorf("%s: %w", tool, err);
    Skill prepared = store_->Prepare(std::move(*s));
    // This tool has no way to return a body, so a record that turns out inline is refused with a
    // pointer to run_skill, which handles both kinds.
    if (prepared.RunAs != kRunAsSubagent) {
      return Errorf("%s: skill %q is overridden as inline; invoke it via run_skill instead", tool,
                    std::string(row_.skill_name));
    }
    if (!runner_) return Errorf("%s: no subagent runner is configured in this session", tool);
    TW_TRY(rejectRetiredSubagentArgs(arguments));
    // A failure returns the error alone; there is no partial output here as there is in
    // runSkillTool.
    TW_ASSIGN_OR_RETURN(std::string out, runner_(ctx, prepared, task, SubagentRunOptions{}));
    return tool::GuardSubagentHostDecisionText(out);
  }

  // The arguments are not looked at, since the row already fixes the skill.
  std::shared_ptr<const event::Profile> ResolveProfile(std::string_view) const override {
    std::optional<Skill> s = store_->Load(Background(), row_.skill_name);
    if (!s || s->RunAs != kRunAsSubagent) return nullptr;
    return profileForSkill(profile_, *s);
  }

 private:
  // Refers into kDedicated, which has static storage, so the row outlives the tool.
  const dedicatedRow& row_;
  std::shared_ptr<Store> store_;
  SubagentRunner runner_;
  ProfileResolver profile_;
};

// Writes a new skill through the store. Doubtful optional values fall back to a default, while
// missing required ones end the call before anything is written.
class installSkillTool : public tool::Tool {
 public:
  installSkillTool(std::shared_ptr<Store> store, InstalledHook hook)
      : store_(std::move(store)), on_installed_(std::move(hook)) {}
  std::string Name() const override { return "install_skill"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kInstallSkillSchema); }
  std::string Description() const override {
    std::string d =
        "Author and save a new skill — a reusable playbook future turns invoke via run_skill (or /<name>). Runnable "
        "immediately this turn; appears in the pinned Skills index on the next launch. ";
    // Offers the project scope only if Execute would accept it: without a workspace, asking for it
    // is an error.
    if (store_->HasProjectScope()) {
      d += "'project' (default) writes to <repo>/.tarnwick/skills/ (this workspace only); 'global' writes to the "
           "Tarnwick home skills directory (every project).";
    } else {
      d += "'global' (only option — no project workspace) writes to the Tarnwick home skills directory.";
    }
    return d;
  }

  Result<std::string> Execute(const Context&, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(installArgs a, decode<installArgs>(arguments));
    const std::string name(TrimSpace(a.name));
    const std::string description = collapseSpaces(a.description);
    if (name.empty()) return Error::New("install_skill requires a non-empty 'name'");
    if (description.empty()) {
      return Error::New("install_skill requires a non-empty 'description' — it is what appears in the Skills index");
    }
    // Trimming is for the test alone; the body goes into the file as it was given, with its own
    // indentation and line breaks.
    if (TrimSpace(a.body).empty()) {
      return Error::New("install_skill requires a non-empty 'body' — the playbook the skill executes");
    }
    const std::string_view asked = TrimSpace(a.scope);
    // A view into a.scope or into a constant, so it stays valid while a does, which is to the end
    // of the call.
    std::string_view scope;
    if (asked == kScopeGlobal || asked == kScopeProject) {
      scope = asked;
    } else {
      // An empty or unknown scope lands here and does not fail. "Project" with a capital, for
      // example, gives project in a workspace and global elsewhere.
      scope = store_->HasProjectScope() ? kScopeProject : kScopeGlobal;
    }
    // Reached with a true condition just when the caller asked for project by name, since the
    // default above picks it only with a workspace.
    if (scope == kScopeProject && !store_->HasProjectScope()) {
      return Error::New("install_skill: scope='project' requires a workspace — use scope='global'");
    }
    // Anything but the exact word for a subagent means inline, so a misspelt value never starts
    // one.
    const std::string_view run_as = TrimSpace(a.runAs) == kRunAsSubagent ? kRunAsSubagent : kRunAsInline;
    const std::string content = RenderSkillFile(name, description, a.body, run_as, TrimSpace(a.model),
                                                TrimSpace(a.effort), a.allowedTools, false, "", "");
    // A failure to create returns here, so the hook below hears only of skills that were written.
    TW_ASSIGN_OR_RETURN(std::string path, store_->CreateWithContent(name, scope, content));
    if (on_installed_) on_installed_(name, path, scope);
    installResult r;
    r.name = name;
    r.note = "Callable immediately in this tool loop via run_skill({name}) or /" + name +
             ". It will appear in session-context on the next real user turn.";
    r.path = path;
    r.runAs = std::string(run_as);
    r.scope = std::string(scope);
    return json::Marshal(r);
  }

 private:
  std::shared_ptr<Store> store_;
  InstalledHook on_installed_;
};

}  // namespace

// Gets the bare name out of what a model may copy from a skill list: bracketed tags are cut out,
// then the first word that can be a name is taken. "explore [🧬 subagent]" gives "explore", "/lint"
// gives "lint", and a text that is just a tag gives "", which callers report as a missing name.
std::string cleanSkillName(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  std::string untagged;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '[') {
      const size_t close = t.find(']', i + 1);
      // The tag ends at the first closing bracket, as tags are not nested. A bracket that is never
      // closed is kept as ordinary text.
      if (close != std::string_view::npos) {
        // The tag leaves a space behind, so the words on its two sides don't run together: "a[x]b"
        // becomes "a b" and gives "a".
        untagged += ' ';
        i = close + 1;
        continue;
      }
    }
    untagged += t[i++];
  }
  // Compares ASCII ranges by hand, so the answer doesn't depend on the locale and bytes of an
  // emoji or accented letter never count.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (const std::string& f : Fields(TrimSpace(untagged))) {
    // Words that begin otherwise are passed over, so a list mark does no harm: "- lint" gives
    // "lint". Just the first character is tested; "project:review" is returned whole.
    if (alnum(f[0])) return f;
    // The skill lists show a skill as "/<name>": that is its name too.
    if (f.size() > 1 && f[0] == '/' && alnum(f[1])) return f.substr(1);
  }
  return "";
}

// Lays out a heading, the description as a quote if there is one, a line with scope and path, and
// the body. The arguments come last, after the instructions that say how to use them, and an empty
// text adds no line.
std::string render(std::string_view arguments, const Skill& s) {
  std::string out = "# Skill: " + s.Name;
  if (!s.Description.empty()) out += "\n> " + s.Description;
  out += "\n(scope: " + s.Scope + " · " + s.Path + ")\n\n";
  out += s.Body;
  if (!arguments.empty()) {
    out += "\n\nArguments: ";
    out += arguments;
  }
  return out;
}

// Puts the rendered skill between skill-pin tags that carry its name, so its beginning and end can
// be told apart from the text around it.
std::string RenderInvocation(std::string_view arguments, const Skill& s) {
  return "<skill-pin name=\"" + s.Name + "\">\n" + render(arguments, s) + "\n</skill-pin>";
}

// For error messages: gives the names a caller could have used, or a phrase in parentheses when
// there are none, so that the message never ends in nothing.
std::string availableNames(Store& store) {
  std::vector<std::string> names;
  for (const Skill& s : store.List()) names.push_back(s.Name);
  if (names.empty()) return "(none — no skills defined)";
  return Join(names, ", ");
}

// Refuses keys that subagent calls no longer take, so the model learns that it gets a fresh
// subagent and doesn't believe it has continued an older one. The value of such a key is not
// examined, and the first one in the list's order is the one named.
Error rejectRetiredSubagentArgs(std::string_view arguments) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(arguments));
  if (!v.IsObject()) return Error::New("arguments must be a JSON object");
  for (std::string_view key : {"continue_from", "fork_from", "run_in_background", "write_paths", "depends_on"}) {
    if (v.Find(key)) return Errorf("%s is retired; start a fresh independent subagent", std::string(key));
  }
  return Error();
}

// The resolver's answer comes first. If there is no resolver or it returns null, the skill's own
// model and effort are used, and one of them is enough: no model with effort "high" gives a
// profile with an empty model. With both blank the result is null.
std::shared_ptr<const event::Profile> profileForSkill(const ProfileResolver& resolver, const Skill& s) {
  if (resolver) {
    if (std::shared_ptr<const event::Profile> p = resolver(s)) return p;
  }
  const std::string_view model = TrimSpace(s.Model);
  const std::string_view effort = TrimSpace(s.Effort);
  if (model.empty() && effort.empty()) return nullptr;
  return std::make_shared<const event::Profile>(event::Profile{std::string(model), std::string(effort)});
}

// Returns one reference page of a built-in skill without its body. Skills from files are refused,
// since their pages can be read from disk, and the error says so.
Result<std::string> renderEmbeddedReference(std::string_view reference, const Skill& s) {
  std::string_view path = s.Path;
  if (s.Scope != kScopeBuiltin || !HasPrefix(path, "(builtin:") || !HasSuffix(path, ")")) {
    return Errorf("skill %q has no embedded references; use its source files for file-backed references", s.Name);
  }
  // Cuts off the nine characters of "(builtin:" and the closing parenthesis, ten in all:
  // "(builtin:tarnwick-guide/SKILL.md)" has 33 and leaves the 23 of "tarnwick-guide/SKILL.md". The
  // two tests above guarantee at least ten, so the subtraction can't wrap around.
  path = path.substr(9, path.size() - 10);
  Result<std::string> page = builtincontent::ReadReference(path, reference);
  if (!page.ok()) return Errorf("read_skill reference %q: %w", std::string(reference), page.error());
  return "# Skill reference: " + s.Name + "/" + std::string(reference) + "\n\n" + *page;
}

tool::ToolPtr NewReadSkillTool(std::shared_ptr<Store> store) {
  return std::make_shared<readSkillTool>(std::move(store));
}

tool::ToolPtr NewRunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver profile) {
  return std::make_shared<runSkillTool>(kRunSkill, std::move(store), std::move(runner), std::move(profile));
}

// The same class as run_skill with the other flavour. The runner passed here is the one that has
// to keep the subagent read-only; the class itself calls it in the same way.
tool::ToolPtr NewReadOnlySkillTool(std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver profile) {
  return std::make_shared<runSkillTool>(kReadOnlySkill, std::move(store), std::move(runner), std::move(profile));
}

// Makes the dedicated tools once for a session. The store is used at once, so it must not be null;
// a runner may be missing, as the tools report that when called.
std::vector<tool::ToolPtr> BuiltinSubagentTools(std::shared_ptr<Store> store, SubagentRunner runner,
                                                ProfileResolver profile) {
  std::vector<tool::ToolPtr> out;
  for (const dedicatedRow& row : kDedicated) {
    // A skill that can't be loaded, such as a disabled one, gets no tool, so the model isn't
    // offered something that would fail.
    if (!store->Load(Background(), row.skill_name)) continue;
    // Store, runner and profile are copied and not moved, because the next row needs them again.
    out.push_back(std::make_shared<subagentSkillTool>(row, store, runner, profile));
  }
  return out;
}

// The hook may be empty; the tool tests it before calling it.
tool::ToolPtr NewInstallSkillTool(std::shared_ptr<Store> store, InstalledHook on_installed) {
  return std::make_shared<installSkillTool>(std::move(store), std::move(on_installed));
}

}  // namespace tw::skill
