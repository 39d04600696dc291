/*
 * Checks a tool that fronts a catalog of capabilities, from decoding its JSON arguments to the
 * records it leaves behind. Tests build a Proxy, fill its registry, catalog or spec list with
 * fakes, and pass JSON text to ResolveCall, whose result either is already finished (skip_execute)
 * or names a target tool and the arguments to run it with. The ledger and audit are shared between
 * test and tool, so a test can read them before and after commit() to see when a call is recorded.
 * Execute resolves and runs in one step, while ClassifyCall describes a call from its arguments.
 * Search scoring and identifier parsing are also tested directly, without a Proxy.
 */
#include "capability/use_capability.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/use_capability_internal.h"
#include "event/event.h"
#include "event/sink.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "testing/temp_home.h"
#include "tool/errors.h"
#include "tool/registry.h"
#include "tool/test_tools.h"
#include "tool/validate.h"

namespace tw::capability {
namespace {

using tool::testing::FakeTool;

// A tool that fails.
class failingTool : public FakeTool {
 public:
  using FakeTool::FakeTool;
  // Fails whatever the input, so a test can tell a target that ran and failed from one that could
  // not be resolved. The inherited constructors let it be registered like any other fake.
  Result<std::string> Execute(const Context&, std::string_view) const override { return Error::New("boom"); }
};

// The status is fixed to ready; source, tool_name and read_only keep their defaults, so a test
// that depends on one of them has to set it on the returned entry.
Entry entry(std::string id, std::string kind, std::string name, std::string description = "") {
  Entry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.name = std::move(name);
  e.description = std::move(description);
  e.status = std::string(kStatusReady);
  return e;
}

// The default fingerprint matters to the paging test: list cursors begin with it, and the expected
// cursors there spell it out. Changing it here means changing those strings too.
Catalog catalogOf(std::vector<Entry> entries, std::string fingerprint = "00000000000000aa") {
  Catalog c;
  c.entries = std::move(entries);
  c.fingerprint = std::move(fingerprint);
  return c;
}

// Holds a second reference to every part given to the tool, so a test can add tools, specs or
// entries after construction and the tool sees them. Copying a Proxy copies the pointers, not the
// state behind them.
struct Proxy {
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  std::shared_ptr<Audit> audit = std::make_shared<Audit>();
  std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();
  std::shared_ptr<std::vector<plugin::Spec>> specs = std::make_shared<std::vector<plugin::Spec>>();
  std::shared_ptr<UseCapabilityTool> tool;

  // The parts are filled with copies of the shared pointers before being moved into the tool, so
  // the members here stay valid and point at the same objects.
  Proxy() {
    FrontendParts parts;
    parts.registry = registry;
    parts.ledger = ledger;
    parts.audit = audit;
    // The catalog is handed over as a function that returns a fresh copy on each call. Assigning
    // to *p.catalog therefore takes effect at the tool's next lookup, but replacing the pointer
    // p.catalog would not, because the lambda has captured the old one.
    parts.catalog = [c = catalog] { return *c; };
    parts.specs = specs;
    tool = std::make_shared<UseCapabilityTool>(std::move(parts));
  }
  // Resolves without running the target. A commit step in the result is left for the test to call.
  Result<tool::ResolvedCall> resolve(std::string_view args) const { return tool->ResolveCall(Background(), args); }
  // Gives the message of a failed resolve, or "ok" on success, so that an unexpected success shows
  // up as a readable mismatch instead of an access to a missing error.
  std::string error(std::string_view args) const {
    Result<tool::ResolvedCall> r = resolve(args);
    return r.ok() ? "ok" : r.error().Message();
  }
};

// Runs a table of argument strings through one Proxy. The rows rely on grep being the one
// registered tool and on no MCP server being configured.
TEST(UseCapabilityTest, ArgumentsActionsAndLimits) {
  Proxy p;
  p.registry->Add(std::make_shared<FakeTool>("grep", R"({"type":"object"})"));
  struct Case {
    std::string args;
    std::string want;  // "ok" or the error text
    // Whether a failure must be a CapabilityInputError. It is true for faults in the arguments
    // themselves and false for call identifiers that are present but cannot be used as a call
    // target.
    bool input = true;
  };
  // One message serves both actions, although the bounds differ: 9 is too many for search, while
  // list accepts 100 and refuses 101. A limit of 0 passes as if none had been given, and -1 is
  // refused even for inspect.
  const std::string kLimit = "limit must be 1..8 for search or 1..100 for list when provided";
  const std::string kMCPArgs =
      "arguments for an MCP tool must be a JSON object; arrays, scalars, malformed JSON, and nested JSON strings are "
      "not supported";
  // Key names match in any letter case and the action is trimmed and lowercased, but identifier
  // prefixes are case-sensitive, so "MCP-TOOL:a/b" is not an MCP tool. Inside the raw strings a
  // backslash is kept, which makes "{\"a\":1}" a JSON string holding an object, not an object, and
  // so it is refused for MCP tools.
  const std::vector<Case> cases = {
      {R"({"action":" LIST "})", "ok"},
      {R"({"ACTION":"list","Limit":100})", "ok"},
      {R"({"action":"Find"})", "unknown action \"Find\"; use list, search, inspect, call, or decline"},
      {R"({"action":"search","query":"x","limit":9})", kLimit},
      {R"({"action":"list","limit":101})", kLimit},
      {R"({"action":"inspect","capability_id":"tool:grep","limit":-1})", kLimit},
      {R"({"action":"search","query":"x","limit":0})", "ok"},
      {R"({"action":"search","query":"  "})", "query is required for action=search"},
      {R"({"action":"inspect"})", "capability_id is required for action=inspect"},
      {R"({"action":"call","capability_id":"mcp-tool:docs/t","arguments":[1]})", kMCPArgs},
      {R"({"action":"call","capability_id":"mcp-tool:docs/t","arguments":"{\"a\":1}"})", kMCPArgs},
      {R"({"action":"call","capability_id":"mcp-tool:docs/t","arguments":7})", kMCPArgs},
      {R"({"action":"decline"})", "capability_id is required for action=decline"},
      {R"({"action":"decline","capability_id":"skill:x","reason":"  "})", "reason is required for action=decline"},
      {R"({"action":"call","capability_id":"tool:"})", "capability id \"tool:\" is missing a tool name", false},
      {R"({"action":"call","capability_id":"web:"})", "capability id \"web:\" is missing a tool name", false},
      {R"({"action":"call","capability_id":"tool:use_capability"})", "cannot proxy use_capability through itself",
       false},
      {R"({"action":"call","capability_id":"mcp-server:   "})",
       "\"mcp-server:\" is a server id; call it directly to connect and list tools, or use mcp-tool:<server>/<tool>",
       false},
      {R"({"action":"call","capability_id":"MCP-TOOL:a/b"})",
       "action=call requires an mcp-tool capability id, got \"MCP-TOOL:a/b\"", false},
      {R"({"action":"call","capability_id":"mcp-tool:/x"})",
       "invalid mcp-tool id \"mcp-tool:/x\"; want mcp-tool:<server>/<tool>", false},
      {R"({"action":1})",
       "invalid args: json: cannot unmarshal number into field useCapabilityArgs.action of type "
       "string"},
  };
  for (const Case& c : cases) {
    Result<tool::ResolvedCall> r = p.resolve(c.args);
    if (c.want == "ok") {
      EXPECT_TRUE(r.ok()) << c.args << ": " << (r.ok() ? "" : r.error().Message());
      continue;
    }
    // Has to be fatal: the checks below read r.error(), which exists only when the resolve failed.
    ASSERT_FALSE(r.ok()) << c.args;
    // For arguments that do not decode into the expected types, the wording is not compared; the
    // error type is still checked below.
    if (!HasPrefix(c.want, "invalid args")) {
      EXPECT_EQ(r.error().Message(), c.want) << c.args;
    }
    // As yields null when the error is not of the requested type, so this compares "is an input
    // error" with the flag of the row.
    EXPECT_EQ(As<CapabilityInputError>(r.error()) != nullptr, c.input) << c.args;
  }
  // " LIST " is list; an MCP tool's empty or null arguments become "{}".
  EXPECT_EQ(p.resolve(R"({"action":" LIST "})")->proxy_action, "list");
  // A registered tool's non-object arguments reach it unchanged.
  Result<tool::ResolvedCall> grep = p.resolve(R"({"action":"call","capability_id":"tool:grep","arguments":[1, 2]})");
  ASSERT_TRUE(grep.ok());
  // The space after the comma survives, which shows that the argument text is forwarded as written
  // rather than parsed and printed again.
  EXPECT_EQ(grep->args, "[1, 2]");
  EXPECT_EQ(grep->target_name, "grep");
  EXPECT_TRUE(grep->read_only);
}

// Follows identifiers of several kinds to the tool they stand for. The false passed to both fakes
// makes them writers, which is why the resolved memory call is not read-only.
TEST(UseCapabilityTest, ResolutionByIdentifier) {
  Proxy p;
  p.registry->Add(std::make_shared<FakeTool>("remember", R"({"type":"object"})", "remember", false));
  p.registry->Add(std::make_shared<FakeTool>("run_skill", R"({"type":"object"})", "runs a skill", false));

  // An unregistered tool: a ready result; the ledger and audit learn of it
  // only when the commit step runs.
  Result<tool::ResolvedCall> nope = p.resolve(R"({"action":"call","capability_id":"tool:nope"})");
  ASSERT_TRUE(nope.ok());
  EXPECT_EQ(nope->result, "capability unavailable: tool \"nope\" is not registered in this session");
  EXPECT_TRUE(nope->skip_execute && nope->unavailable);
  EXPECT_EQ(nope->target_name, "nope");
  // This must be checked before commit() runs, since commit is what creates the ledger row.
  EXPECT_FALSE(p.ledger->Get("tool:nope"));
  ASSERT_TRUE(nope->commit);
  // commit() returns an error value that is false on success, so ASSERT_FALSE here means that the
  // commit worked.
  ASSERT_FALSE(nope->commit());
  ASSERT_TRUE(p.ledger->Get("tool:nope"));
  EXPECT_EQ(p.ledger->Get("tool:nope")->outcome, kOutcomeUnavailable);
  // The counts are exact, so they have to be read here, before the later commits in this test can
  // add to them.
  EXPECT_EQ(p.audit->MCPProxy().call, 1);
  EXPECT_EQ(p.audit->MCPProxy().failures, 1);

  // workflow:x marks tool:x; the call keeps its own identifier.
  Result<tool::ResolvedCall> wf = p.resolve(R"({"action":"call","capability_id":"workflow:x"})");
  ASSERT_TRUE(wf.ok());
  EXPECT_EQ(wf->capability_id, "workflow:x");
  ASSERT_FALSE(wf->commit());
  EXPECT_TRUE(p.ledger->Get("tool:x"));

  // memory:remember is the registered tool remember.
  Result<tool::ResolvedCall> mem = p.resolve(R"({"action":"call","capability_id":"memory:remember"})");
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->target_name, "remember");
  EXPECT_EQ(mem->args, "{}");
  EXPECT_FALSE(mem->read_only);

  // Skill arguments.
  struct Skill {
    std::string args;
    std::string want;
  };
  // A plain string is trimmed and stored under "arguments", and the skill's name is added. An
  // object with a task has it copied to "arguments", while one that brings its own name is left as
  // it is. A string that itself holds a JSON object is unpacked and gets the name, so "{\"x\":1}"
  // becomes name plus x. An array goes through untouched. The expected objects list their keys in
  // byte order.
  for (const Skill& s : std::vector<Skill>{
           {R"("  fix the bug  ")", R"({"arguments":"fix the bug","name":"review"})"},
           {R"({"task":"look"})", R"({"arguments":"look","name":"review","task":"look"})"},
           {R"({"name":"other"})", R"({"name":"other"})"},
           {"null", R"({"name":"review"})"},
           {R"("{\"x\":1}")", R"({"name":"review","x":1})"},
           {"[1]", "[1]"},
       }) {
    // The arguments are spliced in as raw JSON, so each row has to be a complete JSON value,
    // including the quotes around a string.
    Result<tool::ResolvedCall> r =
        p.resolve(R"({"action":"call","capability_id":"skill:review","arguments":)" + s.args + "}");
    ASSERT_TRUE(r.ok()) << s.args;
    EXPECT_EQ(r->target_name, "run_skill");
    EXPECT_EQ(r->args, s.want) << s.args;
  }
  // A skill without skill tools.
  Proxy bare;
  Result<tool::ResolvedCall> none = bare.resolve(R"({"action":"call","capability_id":"skill:review"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->result, "capability unavailable: skill tools are not available for \"review\"");
  // Without a runtime an MCP server must be among the front end's specs.
  Result<tool::ResolvedCall> unknown = bare.resolve(R"({"action":"call","capability_id":"mcp-tool:docs/t"})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->result, "capability unavailable: MCP server \"docs\" is not registered in this session");
  // The target name is filled in even though the server is unknown, so the result still says which
  // tool was meant.
  EXPECT_EQ(unknown->target_name, "mcp__docs__t");
}

// A decline is finished at resolve, with nothing to execute, but it reaches the ledger and audit
// through commit(). A resolved decline that is never dispatched leaves no trace.
TEST(UseCapabilityTest, DeclineCommitsOnlyWhenDispatched) {
  Proxy p;
  Result<tool::ResolvedCall> d =
      p.resolve(R"({"action":"decline","capability_id":"skill:x","reason":"  not needed "})");
  ASSERT_TRUE(d.ok());
  // The reason is trimmed: "  not needed " is reported as "not needed".
  EXPECT_EQ(d->result, "declined capability skill:x: not needed");
  EXPECT_TRUE(d->skip_execute && d->read_only);
  EXPECT_FALSE(p.ledger->Get("skill:x"));
  ASSERT_FALSE(d->commit());
  EXPECT_EQ(p.ledger->Get("skill:x")->outcome, kOutcomeDeclined);
  EXPECT_EQ(p.audit->Snapshot().declines, 1);

  RouteCandidate c;
  c.capability_id = "skill:must";
  c.policy = std::string(kAutoUseRequire);
  // Seeding the ledger gives the candidate its require policy, which the next resolve must honour.
  // The refusal comes from resolve itself, so there is no commit to call.
  p.ledger->SeedCandidates({c}, false, true);
  Result<tool::ResolvedCall> req = p.resolve(R"({"action":"decline","capability_id":"skill:must","reason":"no"})");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().Message(), "cannot decline a require capability \"skill:must\"");
  // The arguments were well formed; the policy forbids the decline. The error therefore must not
  // be an input error.
  EXPECT_FALSE(As<CapabilityInputError>(req.error()));
}

// Execute has no separate commit for the caller to run, so the ledger must hold the outcome as
// soon as it returns.
TEST(UseCapabilityTest, ExecuteRunsOnlyReadersOutsideThePipeline) {
  Proxy p;
  p.registry->Add(std::make_shared<failingTool>("flaky", R"({"type":"object"})"));
  p.registry->Add(std::make_shared<FakeTool>("read", R"({"type":"object"})"));
  p.registry->Add(std::make_shared<FakeTool>("write", R"({"type":"object"})", "writes", false));

  Result<std::string> failed = p.tool->Execute(Background(), R"({"action":"call","capability_id":"tool:flaky"})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "boom");
  // One failed Execute raises the call count by two but the failure count by one.
  EXPECT_EQ(p.audit->MCPProxy().call, 2);
  EXPECT_EQ(p.audit->MCPProxy().failures, 1);
  EXPECT_EQ(p.ledger->Get("tool:flaky")->outcome, kOutcomeFailed);

  Result<std::string> read = p.tool->Execute(Background(), R"({"action":"call","capability_id":"tool:read"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "read:{}");
  EXPECT_EQ(p.ledger->Get("tool:read")->outcome, kOutcomeSucceeded);

  // A writer is refused: this path has none of the pipeline's checks.
  Result<std::string> write = p.tool->Execute(Background(), R"({"action":"call","capability_id":"tool:write"})");
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(tool::BlockedMessage(write.error()));
  // The refusal leaves no ledger row, so a blocked writer is not mistaken for one that ran and
  // failed.
  EXPECT_FALSE(p.ledger->Get("tool:write"));

  // An unavailable capability is a result, not an error.
  Result<std::string> gone = p.tool->Execute(Background(), R"({"action":"call","capability_id":"tool:gone"})");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, "capability unavailable: tool \"gone\" is not registered in this session");
  EXPECT_EQ(p.ledger->Get("tool:gone")->outcome, kOutcomeUnavailable);
}

// Checks what is known about a call from its arguments. A known call carries a resource key and a
// generation; for a registered tool these are its name and the fingerprint of its schema, so a
// changed schema gives a different generation.
TEST(UseCapabilityTest, ClassifyCall) {
  Proxy p;
  p.registry->Add(std::make_shared<FakeTool>("grep", R"({"type":"object"})"));
  p.registry->Add(std::make_shared<FakeTool>("compress", R"({"type":"object"})"));
  p.registry->Add(std::make_shared<FakeTool>("write", R"({"type":"object"})", "writes", false));
  tool::CallClass inspect = p.tool->ClassifyCall(R"({"action":"inspect","capability_id":"tool:grep"})");
  EXPECT_TRUE(inspect.known && inspect.read_only && inspect.parallel_safe);
  EXPECT_EQ(inspect.resource_key, "capability-catalog");
  EXPECT_EQ(inspect.generation, "use-capability-v2");
  tool::CallClass grep = p.tool->ClassifyCall(R"({"action":"call","capability_id":"tool:grep"})");
  EXPECT_TRUE(grep.known && grep.read_only && grep.parallel_safe);
  EXPECT_EQ(grep.resource_key, "grep");
  EXPECT_EQ(grep.generation, tool::SchemaFingerprint(R"({"type":"object"})"));
  tool::CallClass compress = p.tool->ClassifyCall(R"({"action":"call","capability_id":"tool:compress"})");
  EXPECT_TRUE(compress.known && compress.read_only);
  // compress is registered exactly like grep apart from its name, yet it may not run in parallel:
  // being read-only is not enough to be parallel-safe.
  EXPECT_FALSE(compress.parallel_safe);
  // These must stay unknown: a writer, a skill (even one sharing its name with a registered tool),
  // a decline, an MCP tool with no registered counterpart, and an action that does not exist.
  for (std::string_view args :
       {R"({"action":"call","capability_id":"tool:write"})", R"({"action":"call","capability_id":"skill:grep"})",
        R"({"action":"decline","capability_id":"tool:grep","reason":"x"})",
        R"({"action":"call","capability_id":"mcp-tool:docs/t"})", R"({"action":"Find"})"}) {
    EXPECT_FALSE(p.tool->ClassifyCall(args).known) << args;
  }
}

TEST(UseCapabilityTest, ProxyAuditNotice) {
  std::vector<event::Event> seen;
  // The sink stores into seen by reference, so seen is declared first and outlives it.
  event::FuncSink sink([&](event::Event e) { seen.push_back(std::move(e)); });
  tool::ResolvedCall call;
  call.display_name = "use_capability";
  call.capability_id = "tool:<x>";
  UseCapabilityTool::EmitProxyAudit(&sink, call, "c1");
  // Without a target name there is nothing to report, so no event is sent. The same call emits one
  // as soon as the target is set.
  EXPECT_TRUE(seen.empty());
  call.target_name = "grep";
  UseCapabilityTool::EmitProxyAudit(&sink, call, "c1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, "capability_proxy_audit");
  EXPECT_EQ(seen[0].text, "capability proxy: use_capability → grep");
  EXPECT_EQ(seen[0].detail, R"({"callId":"c1","capabilityId":"tool:\u003cx\u003e","target":"grep"})");
}

// --- discovery

TEST(UseCapabilityTest, ListPagesRowsThenServers) {
  Proxy p;
  std::vector<Entry> rows;
  for (int i = 0; i < 30; ++i) {
    char name[8];
    // Two digits keep byte order equal to number order (s02 before s10), so the row at offset 20
    // is s20 under either order.
    std::snprintf(name, sizeof name, "s%02d", i);
    rows.push_back(entry("skill:" + std::string(name), "skill", name));
  }
  // With 31 catalog rows, a listing still shows 30 capabilities: the server row is left out there,
  // and server a appears among the four servers that come from the specs.
  rows.push_back(entry("mcp-server:a", "mcp-server", "a"));  // summarised separately
  *p.catalog = catalogOf(rows);
  for (const char* s : {"a", "b", "c", "d"}) {
    plugin::Spec spec;
    spec.Name = s;
    spec.Command = "server-bin";
    spec.Authorized = true;
    p.specs->push_back(spec);
  }
  // Returns the error instead of asserting, because the fatal ASSERT macros cannot be used in a
  // function that returns a value. Callers check ok() before they look inside.
  auto page = [&](std::string args) -> Result<json::Value> {
    Result<tool::ResolvedCall> r = p.resolve(args);
    if (!r.ok()) return r.error();
    EXPECT_TRUE(r->skip_execute && r->read_only);
    return json::Value::Parse(r->result);
  };
  Result<json::Value> all = page(R"({"action":"list"})");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Find("capabilities")->size(), 30u);
  EXPECT_EQ(all->Find("servers")->size(), 4u);
  EXPECT_EQ(all->Find("next_cursor")->AsString(), "");
  EXPECT_FALSE(all->Find("truncated")->AsBool());

  Result<json::Value> first = page(R"({"action":"list","limit":20})");
  ASSERT_TRUE(first.ok());
  // Rows and servers share one sequence of 30 + 4 = 34 items. The first 20 are all capabilities;
  // the second page takes the remaining 10 and then the 4 servers, 14 in total, which fits the
  // limit and ends the list.
  EXPECT_EQ(first->Find("capabilities")->size(), 20u);
  EXPECT_EQ(first->Find("servers")->size(), 0u);
  EXPECT_EQ(first->Find("next_cursor")->AsString(), "00000000000000aa:20");
  EXPECT_TRUE(first->Find("truncated")->AsBool());
  Result<json::Value> second = page(R"({"action":"list","limit":20,"cursor":"00000000000000aa:20"})");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->Find("capabilities")->size(), 10u);
  EXPECT_EQ(second->Find("capabilities")->At(0).Find("id")->AsString(), "skill:s20");
  ASSERT_EQ(second->Find("servers")->size(), 4u);
  EXPECT_EQ(second->Find("servers")->At(0).Find("capability_id")->AsString(), "mcp-server:a");
  EXPECT_EQ(second->Find("servers")->At(0).Find("status")->AsString(), "configured");
  EXPECT_EQ(second->Find("next_cursor")->AsString(), "");
  // The page is two-space JSON with its keys in byte order.
  Result<tool::ResolvedCall> raw = p.resolve(R"({"action":"list","limit":1})");
  EXPECT_TRUE(HasPrefix(raw->result, "{\n  \"capabilities\": [\n    {\n      \"id\": \"skill:s00\",")) << raw->result;

  // An offset equal to the total, 34, is a valid empty end; 35 is past it and invalid.
  Result<json::Value> end = page(R"({"action":"list","cursor":"00000000000000aa:34"})");
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->Find("next_cursor")->AsString(), "");
  const std::string kExpired = "list cursor expired because the capability catalog changed; restart without cursor";
  const std::string kInvalid = "invalid list cursor; restart without cursor";
  EXPECT_EQ(p.error(R"({"action":"list","cursor":"00000000000000aa:35"})"), kInvalid);
  // Neither side of the cursor is trimmed. A trailing space spoils the offset, which is an invalid
  // cursor, whereas a leading space spoils the fingerprint, which reads as an expired one.
  EXPECT_EQ(p.error(R"({"action":"list","cursor":"00000000000000aa:20 "})"), kInvalid);
  EXPECT_EQ(p.error(R"({"action":"list","cursor":" 00000000000000aa:20"})"), kExpired);
  EXPECT_EQ(p.error(R"({"action":"list","cursor":"nocolon"})"), kExpired);
  p.catalog->fingerprint = "00000000000000bb";
  EXPECT_EQ(p.error(R"({"action":"list","cursor":"00000000000000aa:20"})"), kExpired);
  // Five listings succeeded (full, first, second, raw and end) and five cursors were refused.
  // Refused ones count as inspections too, hence 10 and 5; adding a list call above changes these
  // numbers.
  EXPECT_EQ(p.audit->MCPProxy().inspect, 10);
  EXPECT_EQ(p.audit->MCPProxy().failures, 5);
}

// Covers the two ways an inspect result is kept usable: shortening the tool list until the text
// fits in 16384 bytes, and dropping to a minimal record when a schema cannot be embedded.
TEST(UseCapabilityTest, InspectIsBounded) {
  Proxy p;
  plugin::Spec spec;
  spec.Name = "big";
  spec.Command = "server-bin";
  p.specs->push_back(spec);
  // 200 cached tools with long descriptions: far beyond 16 KiB.
  plugin::CachedSchema schema;
  schema.Version = plugin::kCachedSchemaVersion;
  std::vector<plugin::CachedTool> tools;
  for (int i = 0; i < 200; ++i) {
    plugin::CachedTool t;
    // Starting at 1000 gives every name four digits, so tool1000 is first in both byte order and
    // insertion order.
    t.Name = "tool" + std::to_string(1000 + i);
    t.Description = std::string(200, 'd');
    t.Schema = json::RawMessage(R"({"type":"object"})");
    t.ReadOnly = true;
    tools.push_back(t);
  }
  // Registry tools of the server stand for the locally known tools.
  for (const plugin::CachedTool& t : tools) {
    p.registry->Add(std::make_shared<tool::testing::FakeMCPTool>(plugin::ModelToolName("big", t.Name), "big", t.Name,
                                                                 "", "", t.Schema.str()));
  }
  Entry server = entry("mcp-server:big", "mcp-server", "big");
  server.source = "big";
  Entry broken = entry("tool:broken", "tool", "broken");
  broken.tool_name = "broken";
  p.registry->Add(std::make_shared<FakeTool>("broken", "{not json"));
  *p.catalog = catalogOf({server, broken});

  Result<tool::ResolvedCall> r = p.resolve(R"({"action":"inspect","capability_id":"mcp-server:big"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_LE(r->result.size(), 16384u);
  Result<json::Value> v = json::Value::Parse(r->result);
  ASSERT_TRUE(v.ok());
  // Find gives null for a missing key, so the pointer is tested before it is read.
  EXPECT_TRUE(v->Find("truncated") && v->Find("truncated")->AsBool());
  const size_t kept = v->Find("tools")->size();
  EXPECT_GT(kept, 0u);
  // Both bounds matter: some tools must survive the cut, and some must have been removed for
  // truncated to be true.
  EXPECT_LT(kept, 200u);
  // Tools are dropped from the end.
  EXPECT_EQ(v->Find("tools")->At(0).Find("id")->AsString(), "mcp-tool:big/tool1000");
  EXPECT_EQ(v->Find("source")->AsString(), "shared_host");
  EXPECT_FALSE(v->Find("network_call")->AsBool());
  EXPECT_TRUE(v->Find("requires")->IsNull());

  // A schema that is not JSON: the record falls back to its identity.
  Result<tool::ResolvedCall> b = p.resolve(R"({"action":"inspect","capability_id":"tool:broken"})");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->result,
            "{\n  \"id\": \"tool:broken\",\n  \"kind\": \"tool\",\n  \"name\": \"broken\",\n  \"status\": "
            "\"ready\"\n}");
  EXPECT_EQ(p.error(R"({"action":"inspect","capability_id":"tool:none"})"), "unknown capability_id \"tool:none\"");
}

TEST(UseCapabilityTest, SearchRanksAndBreaksTiesByIdentifier) {
  // An underscore and a change from lower to upper case both become a word break, so the two
  // spellings meet. A run of capitals is not split: HTTPServer2Go breaks only between the digit
  // and the G.
  EXPECT_EQ(normalizeSearchText("Create_Issue"), normalizeSearchText("createIssue"));
  EXPECT_EQ(normalizeSearchText("mcp-tool:tracker/create_issue"), "mcp tool tracker create issue");
  EXPECT_EQ(normalizeSearchText("HTTPServer2Go"), "httpserver2 go");
  Entry issue = entry("mcp-tool:tracker/create_issue", "mcp-tool", "create_issue");
  EXPECT_EQ(capabilitySearchScore(normalizeSearchText(issue.id + " " + issue.name), "create issue", {"create", "issue"},
                                  issue),
            8600);

  Proxy p;
  p.registry->Add(std::make_shared<FakeTool>(
      "read_file", R"({"type":"object","properties":{"path":{"type":"string","description":"the file"}}})",
      "Reads a file"));
  Entry read = entry("tool:read_file", "tool", "read_file", "Reads a file");
  read.tool_name = "read_file";
  read.read_only = true;
  std::vector<Entry> entries = {read};
  for (const char* id : {"skill:b", "skill:a", "skill:c", "skill:e", "skill:d", "skill:f"}) {
    // Six characters are cut off, the length of "skill:", leaving the bare letter as the name.
    entries.push_back(entry(id, "skill", std::string(id).substr(6), "a helper"));
  }
  *p.catalog = catalogOf(entries);
  Result<tool::ResolvedCall> r = p.resolve(R"({"action":"search","query":"read file"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Result<json::Value> v = json::Value::Parse(r->result);
  ASSERT_TRUE(v.ok());
  ASSERT_GE(v->Find("results")->size(), 1u);
  EXPECT_EQ(v->Find("results")->At(0).Find("capability_id")->AsString(), "tool:read_file");
  EXPECT_EQ(v->Find("results")->At(0).Find("argument_names")->At(0).AsString(), "path");
  EXPECT_TRUE(HasPrefix(r->result, "{\n  \"query\": \"read file\",\n  \"results\": [")) << r->result;

  // All six skills match helper equally through their shared description. They were added as b, a,
  // c, e, d, f but must come back as a to e; the default limit of five drops f and sets truncated.
  Result<tool::ResolvedCall> tie = p.resolve(R"({"action":"search","query":"helper"})");
  Result<json::Value> t = json::Value::Parse(tie->result);
  ASSERT_EQ(t->Find("results")->size(), 5u);
  EXPECT_TRUE(t->Find("truncated")->AsBool());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t->Find("results")->At(i).Find("capability_id")->AsString(), std::string("skill:") + char('a' + i));
  }
  EXPECT_EQ(p.audit->Snapshot().discovery.searches, 2);
}

TEST(UseCapabilityTest, ACachedMCPToolIsFoundAndInspectedWithoutItsServer) {
  // Created before the schema is saved and kept until the test ends, so the cache is written to
  // and read from the temporary home.
  testing::TempHome home;
  Proxy p;
  plugin::Spec spec;
  spec.Name = "tracker";
  spec.Command = "server-bin";
  spec.Authorized = true;
  p.specs->push_back(spec);
  plugin::CachedSchema cached;
  cached.Version = plugin::kCachedSchemaVersion;
  // The key is derived from the spec, so it is computed after the spec's fields are set; filling
  // them in later could leave the cached schema under a key that no longer matches.
  cached.CacheKey = plugin::SchemaCacheKey(spec);
  plugin::CachedTool t;
  t.Name = "create_issue";
  t.Description = "Opens an issue";
  t.Schema =
      json::RawMessage(R"({"type":"object","properties":{"title":{"type":"string","description":"the headline"}}})");
  cached.Tools.push_back(t);
  ASSERT_FALSE(plugin::SaveCachedSchemaForProfile(plugin::HostProfile("core-v1"), "tracker", cached));
  Entry e = entry("mcp-tool:tracker/create_issue", "mcp-tool", "create_issue", "Opens an issue");
  // Ties the catalog entry to the spec of the same name, which is also the name the schema was
  // saved under.
  e.source = "tracker";
  *p.catalog = catalogOf({e});

  // Found by a word of a property's description only.
  Result<tool::ResolvedCall> s = p.resolve(R"({"action":"search","query":"headline"})");
  ASSERT_TRUE(s.ok());
  Result<json::Value> v = json::Value::Parse(s->result);
  ASSERT_EQ(v->Find("results")->size(), 1u);
  EXPECT_EQ(v->Find("results")->At(0).Find("argument_names")->At(0).AsString(), "title");

  Result<tool::ResolvedCall> i = p.resolve(R"({"action":"inspect","capability_id":"mcp-tool:tracker/create_issue"})");
  ASSERT_TRUE(i.ok()) << i.error().Message();
  Result<json::Value> r = json::Value::Parse(i->result);
  ASSERT_TRUE(r.ok());
  // No server runs here and nothing is registered, so the schema can come only from the file saved
  // above.
  EXPECT_EQ(r->Find("source")->AsString(), "disk_cache");
  EXPECT_EQ(r->Find("call_example")->Find("capability_id")->AsString(), "mcp-tool:tracker/create_issue");
  EXPECT_EQ(r->Find("input_schema")->Find("properties")->Find("title")->Find("type")->AsString(), "string");
  EXPECT_FALSE(r->Find("note"));
  EXPECT_EQ(p.audit->Snapshot().mcp_lists.disk_cache, 1);
}

// The first slash separates server from tool, so a tool name may itself contain slashes, as b/c
// does. Neither part may be empty.
TEST(UseCapabilityTest, MCPIdentifierParsing) {
  Result<mcpToolID> abc = parseMCPCapabilityID("  mcp-tool:a/b/c ");
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(abc->server, "a");
  EXPECT_EQ(abc->tool, "b/c");
  EXPECT_FALSE(parseMCPCapabilityID("mcp-tool:a/").ok());
  // The server parser returns a name and a success flag. It trims the name but, unlike the tool
  // parser above, does not accept space before the prefix.
  EXPECT_EQ(parseMCPServerCapabilityID("mcp-server: docs ").first, "docs");
  EXPECT_FALSE(parseMCPServerCapabilityID("mcp-server:   ").second);
  EXPECT_FALSE(parseMCPServerCapabilityID(" mcp-server:docs").second);
  EXPECT_EQ(compactDuration(5), "5s");
  // The input is in seconds: 90 is one minute and 30 seconds. Zero seconds are still written after
  // a minute, as in 2m0s.
  EXPECT_EQ(compactDuration(90), "1m30s");
  EXPECT_EQ(compactDuration(120), "2m0s");
}

}  // namespace
}  // namespace tw::capability
