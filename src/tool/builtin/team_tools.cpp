/*
 * Gives an agent its tools for working with the user's team: messages, groups, other agents,
 * shared memory and secret requests. One class serves them all; build fills it with a name,
 * schema, flags and a function for each tool. A call fetches the team directory from the shared
 * link, decodes the JSON arguments into a small struct, calls the directory and turns the outcome
 * into a sentence for the model. Rules about who may do what are described to the model here,
 * while the calls themselves go straight to the directory, which returns any refusal.
 */
#include "tool/builtin/team_tools.h"

#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "tool/errors.h"
#include "tool/team.h"

namespace tw::tool::builtin {
namespace {

using RunFunc = std::function<Result<std::string>(const Context&, TeamDirectory&, std::string_view)>;

// Holds a tool as data plus a function. The objects are filled in by build and used as const from
// then on, and the tools of one build share the same link.
struct teamTool final : public Tool, public ReadOnlyExecutionHostMutationTool, public ReadOnlyTeamCoordinationTool {
  std::shared_ptr<TeamLink> link;
  std::string name;
  std::string description;
  std::string schema;
  // The flags are independent. Reading tools are read_only alone; tools that change agents or
  // groups have host_mutation without read_only; messaging and turn tools have all three;
  // remember_shared and request_secret have read_only and host_mutation but not coordination.
  bool read_only = true;
  bool host_mutation = false;
  bool coordination = false;
  RunFunc run;

  std::string Name() const override { return name; }
  std::string Description() const override { return description; }
  std::string Schema() const override { return schema; }
  bool ReadOnly() const override { return read_only; }
  bool ReadOnlyExecutionHostMutation() const override { return host_mutation; }
  bool ReadOnlyTeamCoordination() const override { return coordination; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Asked for on each call, so a session can join or leave the team after its tools were made.
    // The local shared_ptr keeps the directory alive until run returns, which the plain reference
    // handed to run depends on. A null link, as TeamToolNames uses, ends in the same refusal as a
    // missing directory.
    std::shared_ptr<TeamDirectory> dir = link ? link->Directory() : nullptr;
    if (!dir) return Refusal{"team.disabled", "this session is not an agent on the user's team"}.ToError();
    return run(ctx, *dir, arguments);
  }
};

// Decodes the arguments into out and turns a failure into a team.invalid refusal that names the
// tool. Blank text is read as "{}", which leaves every field at its default. raw is a copy of the
// view, so the caller's own text stays as it was.
template <class T>
Error decodeTeamArgs(std::string_view tool, std::string_view raw, T& out) {
  if (TrimSpace(raw).empty()) raw = "{}";
  if (Error err = json::UnmarshalInto(raw, out)) {
    return Refusal{"team.invalid", Sprintf("%s: the arguments do not match its schema: %v", tool, err)}.ToError();
  }
  return Error();
}

// One line for an agent, with parts joined by a middle dot (the two bytes are its UTF-8 form).
// Name Scout, id a1, role Writer and main set give "Scout (a1) · Writer · main"; an empty role is
// left out along with its dot.
std::string agentLine(const TeamAgentView& a) {
  std::string s = a.name + " (" + a.id + ")";
  if (!a.role.empty()) s += " \xC2\xB7 " + a.role;
  if (a.main) s += " \xC2\xB7 main";
  return s;
}

// An absent optional member stays an empty string and is passed on that way, except for when,
// which the tool turns into a yes or no.
struct messageArgs {
  std::string to, message, reply_to, when, request_id;
};
TW_JSON_FIELDS(messageArgs, TW_JSON_FIELD(to, "to"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(reply_to, "reply_to"), TW_JSON_FIELD(when, "when"),
               TW_JSON_FIELD(request_id, "request_id"));

struct postArgs {
  std::string group, message;
  std::vector<std::string> mentions;
};
TW_JSON_FIELDS(postArgs, TW_JSON_FIELD(group, "group"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(mentions, "mentions"));

struct handArgs {
  std::vector<std::string> to;
};
TW_JSON_FIELDS(handArgs, TW_JSON_FIELD(to, "to"));

// Zero stands for absent in both numbers. For before_seq the schema gives 0 the meaning "latest";
// for limit it allows only 1 to 50, so a 0 tells the directory that no limit was given.
struct readGroupArgs {
  std::string group;
  int64_t before_seq = 0;
  int64_t limit = 0;
};
TW_JSON_FIELDS(readGroupArgs, TW_JSON_FIELD(group, "group"), TW_JSON_FIELD(before_seq, "before_seq"),
               TW_JSON_FIELD(limit, "limit"));

// Shared by create_agent, update_agent and stop_agent, each of which uses only some of the fields.
// The optionals keep an absent member apart from an empty one: an empty folder sends the agent
// back to its own folder, an absent one changes nothing.
struct agentArgs {
  std::string agent;
  std::optional<std::string> name, role, instructions, model, folder, glyph, color;
  // Filled by position, so the order must match the members of TeamAgentSpec. All seven have the
  // same type, and the compiler would accept two of them swapped. agent is left out because it
  // says whom to change, not what.
  TeamAgentSpec agentSpec() const { return {name, role, instructions, model, folder, glyph, color}; }
};
TW_JSON_FIELDS(agentArgs, TW_JSON_FIELD(agent, "agent"), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(role, "role"),
               TW_JSON_FIELD(instructions, "instructions"), TW_JSON_FIELD(model, "model"),
               TW_JSON_FIELD(folder, "folder"), TW_JSON_FIELD(glyph, "glyph"), TW_JSON_FIELD(color, "color"));

// Plain strings are enough here: a new group has no earlier value to keep, so empty and absent can
// mean the same.
struct createGroupArgs {
  std::vector<std::string> members;
  std::string name, notice, admin, mode;
};
TW_JSON_FIELDS(createGroupArgs, TW_JSON_FIELD(members, "members"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(notice, "notice"), TW_JSON_FIELD(admin, "admin"), TW_JSON_FIELD(mode, "mode"));

// The optionals matter because an empty admin removes the admin while an absent one leaves it. The
// two lists need none, as an empty list and an absent one both change nobody.
struct updateGroupArgs {
  std::string group;
  std::optional<std::string> name, notice;
  std::vector<std::string> add_members, remove_members;
  std::optional<std::string> admin, mode;
};
TW_JSON_FIELDS(updateGroupArgs, TW_JSON_FIELD(group, "group"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(notice, "notice"), TW_JSON_FIELD(add_members, "add_members"),
               TW_JSON_FIELD(remove_members, "remove_members"), TW_JSON_FIELD(admin, "admin"),
               TW_JSON_FIELD(mode, "mode"));

struct groupArgs {
  std::string group;
};
TW_JSON_FIELDS(groupArgs, TW_JSON_FIELD(group, "group"));

// Only the members the tool itself passes by name; the rest of the arguments travel as raw text.
struct memoryArgs {
  std::string tier, group;
};
TW_JSON_FIELDS(memoryArgs, TW_JSON_FIELD(tier, "tier"), TW_JSON_FIELD(group, "group"));

// There is no field for the secret's value, in keeping with the tool's rule that it is never asked
// for in chat.
struct secretArgs {
  std::string name, purpose, request_id;
};
TW_JSON_FIELDS(secretArgs, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(purpose, "purpose"),
               TW_JSON_FIELD(request_id, "request_id"));

// Wraps ready-made JSON text in an object schema that allows no other members. Both arguments are
// inserted as they are, so properties must be comma-separated members without outer braces, and
// required must be quoted names. schemaOf("") gives
// {"type":"object","additionalProperties":false,"properties":{}}, with no required list.
std::string schemaOf(std::string_view properties, std::string_view required = "") {
  std::string s = R"({"type":"object","additionalProperties":false,"properties":{)" + std::string(properties) + "}";
  if (!required.empty()) s += R"(,"required":[)" + std::string(required) + "]";
  return s + "}";
}

// Shared by create_agent and update_agent. It has no comma at either end; update_agent puts its
// own agent member and a comma in front.
constexpr std::string_view kAgentProps =
    R"("name":{"type":"string","maxLength":40},"role":{"type":"string","maxLength":24,"description":"A short label, such as Writer"},"instructions":{"type":"string","description":"Standing instructions the agent works by"},"model":{"type":"string","description":"Model reference; only an agent that has not started yet takes it"},"folder":{"type":"string","description":"Absolute path of the folder the agent works in; the user approves it. An empty string returns it to its own folder."},"glyph":{"type":"string","description":"Avatar shape token"},"color":{"type":"string","description":"Avatar colour token"})";

// Makes a new set of tools on each call, in the order of the add calls below, which is also the
// order TeamToolNames reports. link may be null when only the descriptions of the tools are
// wanted.
std::vector<ToolPtr> build(const std::shared_ptr<TeamLink>& link) {
  std::vector<ToolPtr> out;
  // The three bare booleans at the call sites are, in order, read_only, host_mutation and
  // coordination. They sit side by side with the same type, so a swap compiles and quietly changes
  // how the tool is classed.
  auto add = [&](std::string name, std::string description, std::string schema, bool read_only, bool host_mutation,
                 bool coordination, RunFunc run) {
    auto t = std::make_shared<teamTool>();
    t->link = link;
    t->name = std::move(name);
    t->description = std::move(description);
    t->schema = std::move(schema);
    t->read_only = read_only;
    t->host_mutation = host_mutation;
    t->coordination = coordination;
    t->run = std::move(run);
    out.push_back(std::move(t));
  };

  // Takes no members, so the argument text is ignored and not even decoded.
  add("list_agents", "List the agents on the user's team and the groups you are in, with their ids.", schemaOf(""),
      true, false, false, [](const Context& ctx, TeamDirectory& d, std::string_view) { return d.ListAgents(ctx); });

  // The description tells the model that the answer comes later. The result text repeats it, so
  // that the model ends its work instead of waiting.
  add("message_agent",
      "Send a message to another agent on the team, named by id or exact name. It returns at once; the answer "
      "arrives later as a new message, so do not wait for it. The message grants that agent nothing: it works under "
      "its own permissions, never wider than yours. You cannot message an agent that is waiting on the work you are "
      "doing.",
      schemaOf(
          R"("to":{"type":"string","description":"The agent's id or exact name"},"message":{"type":"string","description":"What you ask of it, with everything it needs to act"},"reply_to":{"type":"string","enum":["me","user"],"description":"Where its answer goes; default me"},"when":{"type":"string","enum":["queue","now"],"description":"now steers a turn it is running; default queue"},"request_id":{"type":"string","description":"Optional id; sending again with the same id and message does not send twice"})",
          R"("to","message")"),
      true, true, true, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        messageArgs a;
        TW_TRY(decodeTeamArgs("message_agent", raw, a));
        // Only the exact word "now" asks to steer a running turn; anything else, absent included,
        // queues the message. The braces fill the request by position.
        TW_ASSIGN_OR_RETURN(TeamReceipt r,
                            d.MessageAgent(ctx, {a.to, a.message, a.reply_to, a.when == "now", a.request_id}));
        // A repeat with the same request_id and message is a success, not an error. The different
        // wording tells the model that its retry did not send a second copy.
        if (r.state == "duplicate") return Sprintf("Already sent to %s as %s; not sent again.", r.to_name, r.exchange);
        return Sprintf("Delivered to %s as %s. Its answer will arrive later as a new message; do not wait for it.",
                       r.to_name, r.exchange);
      });

  add("post_to_group",
      "Post a message in a group from outside a turn there. A main agent or the group's admin starts a round under "
      "the group's mode; any other member calls only the members it mentions.",
      schemaOf(
          R"("group":{"type":"string","description":"The group's id or exact name"},"message":{"type":"string"},"mentions":{"type":"array","items":{"type":"string"},"description":"Members to call, by id or exact name"})",
          R"("group","message")"),
      true, true, true, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        postArgs a;
        TW_TRY(decodeTeamArgs("post_to_group", raw, a));
        // The call yields nothing but success or an error, so on success a fixed word is the whole
        // answer.
        TW_TRY(d.PostToGroup(ctx, a.group, a.message, a.mentions));
        return std::string("Posted.");
      });

  add("pass_turn", "In a group turn: you have nothing to add, so nothing is posted. Then end your turn.", schemaOf(""),
      true, true, true, [](const Context& ctx, TeamDirectory& d, std::string_view) -> Result<std::string> {
        // This tells the directory that the agent stays silent. The answer then asks the agent to
        // end its turn, because a tool call alone does not do that.
        TW_TRY(d.PassTurn(ctx));
        return std::string("You will stay silent this turn. End your turn now.");
      });

  add("hand_turn",
      "In a group turn: give the next turn to these members, in order. Your post still goes to everyone; end your "
      "turn with it.",
      schemaOf(
          R"("to":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":4,"description":"Members, by id or exact name"})",
          R"("to")"),
      true, true, true, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        handArgs a;
        TW_TRY(decodeTeamArgs("hand_turn", raw, a));
        // The list is handed over in the order given, since that is the order in which the members
        // speak.
        TW_TRY(d.HandTurn(ctx, a.to));
        return std::string("They speak next. End your turn with your post.");
      });

  add("read_group",
      "Read earlier lines of a group you are in (a main agent may read any group): up to 50 lines before a sequence "
      "number, or the latest ones.",
      schemaOf(
          R"("group":{"type":"string","description":"The group's id or exact name"},"before_seq":{"type":"integer","minimum":0,"description":"Read lines before this one; 0 or absent is the latest"},"limit":{"type":"integer","minimum":1,"maximum":50})",
          R"("group")"),
      true, false, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        readGroupArgs a;
        TW_TRY(decodeTeamArgs("read_group", raw, a));
        return d.ReadGroup(ctx, a.group, a.before_seq, a.limit);
      });

  add("create_agent",
      "Main agents only: add a long-lived agent to the user's team. It starts in its own conversation and can be "
      "messaged at once.",
      schemaOf(kAgentProps, R"("name")"), false, true, false,
      [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        agentArgs a;
        TW_TRY(decodeTeamArgs("create_agent", raw, a));
        // agent is not in this tool's schema and is not used; the directory returns the new agent,
        // whose id the answer shows so it can be messaged at once.
        TW_ASSIGN_OR_RETURN(TeamAgentView v, d.CreateAgent(ctx, a.agentSpec()));
        return "Created " + agentLine(v) + ".";
      });

  add("update_agent",
      "Change an agent's name, role, instructions, model or avatar. Any agent may change itself; changing another "
      "takes a main agent. Permissions are the user's to set and are not changed here.",
      schemaOf(R"("agent":{"type":"string","description":"The agent's id or exact name; absent is yourself"},)" +
               std::string(kAgentProps)),
      false, true, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        agentArgs a;
        TW_TRY(decodeTeamArgs("update_agent", raw, a));
        // An empty agent is passed on as it is and means the caller itself, as the schema says.
        // Only the members that were sent are set in the spec, so the others keep their present
        // values.
        TW_ASSIGN_OR_RETURN(TeamAgentView v, d.UpdateAgent(ctx, a.agent, a.agentSpec()));
        return "Updated " + agentLine(v) + ". A changed name, role or instructions reaches it from its next turn.";
      });

  add("stop_agent", "Main agents only: stop what another agent is running in its own conversation.",
      schemaOf(R"("agent":{"type":"string","description":"The agent's id or exact name"})", R"("agent")"), false, true,
      false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        // Reuses agentArgs for its agent member alone.
        agentArgs a;
        TW_TRY(decodeTeamArgs("stop_agent", raw, a));
        // The boolean tells whether something was running. Finding the agent idle is still a
        // success, so the model gets a plain statement and has no reason to retry.
        TW_ASSIGN_OR_RETURN(bool running, d.StopAgent(ctx, a.agent));
        if (running) return std::string("Stopped. Whoever it was answering is told it was stopped.");
        return std::string("That agent was not running anything.");
      });

  add("create_group",
      "Main agents only: open a group chat. You join it and are its admin unless you name another member.",
      schemaOf(
          R"("members":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":11,"description":"Other members, by id or exact name"},"name":{"type":"string","maxLength":60},"notice":{"type":"string","description":"What the group is for, shown to every member"},"admin":{"type":"string","description":"The admin, if not you"},"mode":{"type":"string","enum":["admin","everyone"],"description":"Who answers the user by default; default admin"})",
          R"("members")"),
      false, true, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        createGroupArgs a;
        TW_TRY(decodeTeamArgs("create_group", raw, a));
        // The request is filled by position, and its order is not that of createGroupArgs: members
        // comes third, after name and notice. The returned id is put in the answer so that later
        // calls can name the group.
        TW_ASSIGN_OR_RETURN(std::string id, d.CreateGroup(ctx, {a.name, a.notice, a.members, a.admin, a.mode}));
        return "Created the group " + id + ".";
      });

  add("update_group",
      "Change a group: its name, notice, members, admin or who answers. A main agent may change any group; an admin "
      "only its own, and only a main agent may leave a group without an admin.",
      schemaOf(
          R"("group":{"type":"string","description":"The group's id or exact name"},"name":{"type":"string","maxLength":60},"notice":{"type":"string"},"add_members":{"type":"array","items":{"type":"string"}},"remove_members":{"type":"array","items":{"type":"string"}},"admin":{"type":"string","description":"The new admin; an empty string removes it"},"mode":{"type":"string","enum":["admin","everyone"]})",
          R"("group")"),
      false, true, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        updateGroupArgs a;
        TW_TRY(decodeTeamArgs("update_group", raw, a));
        // Filled by position again. add_members and remove_members are neighbours of the same
        // type, so swapping them would compile and do the opposite of what was asked.
        TeamGroupChange change{a.name, a.notice, a.add_members, a.remove_members, a.admin, a.mode};
        TW_ASSIGN_OR_RETURN(std::vector<std::string> changes, d.UpdateGroup(ctx, a.group, change));
        // A request that matches the group's present state is a success with an empty list.
        // Otherwise the directory's own descriptions are joined into one sentence, such as
        // "Changed: first; second."
        if (changes.empty()) return std::string("Nothing changed.");
        return "Changed: " + Join(changes, "; ") + ".";
      });

  add("delete_group",
      "Main agents only: archive a group. Its history stays and it takes no new posts; removing it for good is the "
      "user's call.",
      schemaOf(R"("group":{"type":"string","description":"The group's id or exact name"})", R"("group")"), false, true,
      false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        groupArgs a;
        TW_TRY(decodeTeamArgs("delete_group", raw, a));
        TW_TRY(d.DeleteGroup(ctx, a.group));
        return std::string("Archived.");
      });

  add("read_shared_memory",
      "List, search or read the team's shared memories, or a group's memories if you are a member. Use stable "
      "memory IDs and revisions when proposing a change.",
      schemaOf(
          R"("tier":{"type":"string","enum":["team","group"]},"group":{"type":"string"},"operation":{"type":"string","enum":["list","search","read"]},"query":{"type":"string"},"name":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":20})",
          R"("tier","operation")"),
      true, false, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        memoryArgs a;
        TW_TRY(decodeTeamArgs("read_shared_memory", raw, a));
        // Shared memory is an optional side of the directory, found by a cast at run time. A host
        // whose directory lacks it answers with a refusal, and the tool stays listed either way.
        auto* mem = dynamic_cast<TeamMemoryDirectory*>(&d);
        if (mem == nullptr) {
          return Refusal{"team.memory_unavailable", "Shared memory is unavailable on this host."}.ToError();
        }
        // tier and group are passed decoded, and raw goes along because operation, query, name and
        // limit are not in memoryArgs. It is the caller's original text, without the "{}" that
        // decodeTeamArgs puts in for blank input.
        return mem->ReadSharedMemory(ctx, a.tier, a.group, raw);
      });

  add("remember_shared",
      "Propose saving, updating or archiving a shared memory. Each exact change requires a new human decision, "
      "including under Full access. For updates or archive, use the stable id and expected_revision from "
      "read_shared_memory. Never save credentials.",
      schemaOf(
          R"("tier":{"type":"string","enum":["team","group"]},"group":{"type":"string"},"operation":{"type":"string","enum":["save","archive"]},"id":{"type":"string"},"expected_revision":{"type":"integer","minimum":1},"name":{"type":"string"},"description":{"type":"string"},"type":{"type":"string","enum":["user","feedback","project","reference"]},"body":{"type":"string"})",
          R"("tier","operation")"),
      true, true, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        // Decoded straight into the directory's own request type, so there is no local struct to
        // keep in step with it; the schema above still has to match that type's members.
        TeamSharedMemoryRequest req;
        TW_TRY(decodeTeamArgs("remember_shared", raw, req));
        auto* mem = dynamic_cast<TeamMemoryDirectory*>(&d);
        if (mem == nullptr) {
          return Refusal{"team.memory_unavailable", "Shared memory is unavailable on this host."}.ToError();
        }
        return mem->RememberShared(ctx, req);
      });

  // The name pattern is one capital letter and then up to 39 capitals, digits or underscores, 40
  // characters at most: API_KEY fits, 2KEY and api_key do not. request_id is required here, unlike
  // in message_agent.
  add("request_secret",
      "Ask the user to save or authorize a named Team secret in your private Team conversation. Never request its "
      "value in chat. Use a stable request_id for retries. The value can only reach directly referenced command "
      "environment variables after authorization.",
      schemaOf(
          R"("name":{"type":"string","pattern":"^[A-Z][A-Z0-9_]{0,39}$"},"purpose":{"type":"string","maxLength":200},"request_id":{"type":"string","minLength":8,"maxLength":128})",
          R"("name","purpose","request_id")"),
      true, true, false, [](const Context& ctx, TeamDirectory& d, std::string_view raw) -> Result<std::string> {
        secretArgs a;
        TW_TRY(decodeTeamArgs("request_secret", raw, a));
        // Looked up like shared memory, but on its own interface, so a host can offer either one
        // without the other.
        auto* sec = dynamic_cast<TeamSecretDirectory*>(&d);
        if (sec == nullptr) {
          return Refusal{"team.secrets_unavailable", "This host cannot handle Team secret requests."}.ToError();
        }
        return sec->RequestTeamSecret(ctx, a.name, a.purpose, a.request_id);
      });
  return out;
}

}  // namespace

// The tools keep the link alive through their own shared_ptr copies, so the caller need not hold
// on to it.
std::vector<ToolPtr> TeamTools(std::shared_ptr<TeamLink> link) {
  return build(link);
}

// Builds the whole set without a link just to read the names, so this list cannot drift from what
// TeamTools returns. That is fine because Name() does not touch the link, and the tools are
// dropped on return.
std::vector<std::string> TeamToolNames() {
  std::vector<std::string> names;
  for (const ToolPtr& t : build(nullptr)) names.push_back(t->Name());
  return names;
}

}  // namespace tw::tool::builtin
