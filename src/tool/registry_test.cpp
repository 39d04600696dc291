/*
 * Exercises the registry through its public interface with fake tools, then the free functions
 * beside it: MCP naming, previews, presented files, shell names and the built-in list. Most tests
 * build their own Registry and compare the schema revision with a value saved earlier, so they
 * check which operations move the counter and which leave it alone. The built-in list is
 * different: it belongs to the process, so names registered by one test stay there for the tests
 * that follow. The last test runs readers against one mutating thread and relies on a fixed base
 * of tools that the mutator does not touch.
 */
#include "tool/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "provider/provider.h"
#include "provider/schema.h"
#include "tool/test_tools.h"

namespace tw::tool {
namespace {

using testing::FakeMCPTool;
using testing::FakeTool;

// An empty schema stands for a tool that declares none; the registry then shows
// provider::kDefaultToolSchema for it, as the first test checks.
ToolPtr fake(std::string name, std::string schema = "") {
  return std::make_shared<FakeTool>(std::move(name), std::move(schema));
}

// Keeps the order of the input, so a comparison with a literal list also checks the sorting by
// name.
std::vector<std::string> schemaNames(const std::vector<provider::ToolSchema>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.name);
  return out;
}

TEST(RegistryTest, ReplacingKeepsPlaceAndMovesRevisionTwice) {
  Registry r;
  r.Add(fake("read_file", R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  r.Add(fake("grep"));
  auto second = std::make_shared<FakeTool>("read_file", R"({"required":["b"]})", "second");
  r.Add(second);
  EXPECT_EQ(r.Len(), 2u);
  // Insertion order: the replacement stays in first place instead of moving behind grep.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"read_file", "grep"}));
  // The counter starts at 0 and stands at 3 after two new names and one replacement, so replacing
  // a tool counts as a change of the offered list.
  EXPECT_EQ(r.SchemaRevision(), 3u);
  EXPECT_EQ(r.Get("read_file"), second);
  auto schemas = r.Schemas();
  ASSERT_EQ(schemas.size(), 2u);
  // Schemas sorts by name, so read_file is at index 1 here although it is first in Names().
  EXPECT_EQ(schemas[1].name, "read_file");
  EXPECT_EQ(schemas[1].description, "second");
  // The canonical form fills in the missing "properties" and "type" and puts the keys in byte
  // order, while the given "required" entry survives.
  EXPECT_EQ(schemas[1].parameters.str(), R"({"properties":{},"required":["b"],"type":"object"})");
  EXPECT_EQ(schemas[0].parameters.str(), provider::kDefaultToolSchema);
}

TEST(RegistryTest, PrefixRemovalSuspensionAndRevision) {
  Registry r;
  r.Add(fake("mcp__fs__read"));
  r.Add(fake("mcp__fs__write"));
  r.Add(fake("bash"));
  const uint64_t rev = r.SchemaRevision();
  EXPECT_EQ(r.RemovePrefix("mcp__nothing__"), 0u);
  // A removal that matches nothing must leave the revision alone, or callers watching it would
  // rebuild an unchanged tool list.
  EXPECT_EQ(r.SchemaRevision(), rev);

  EXPECT_EQ(r.SuspendPrefix("mcp__fs__"), 2u);
  // Two tools go in one call, yet the revision moves by one: it counts mutations, not tools.
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  r.Add(fake("mcp__fs__read"));
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(r.SchemaRevision(), rev + 1);  // ignored adds do not move it
  // Lifting the suspension brings back neither removed tool, so the offered list is the same and
  // the revision stays.
  r.ResumePrefix("mcp__fs__");
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  r.Add(fake("mcp__fs__read"));
  // bash plus the one tool added again; mcp__fs__write is still gone.
  EXPECT_EQ(r.Len(), 2u);

  // The empty prefix matches every name.
  EXPECT_EQ(r.SuspendPrefix(""), 2u);
  r.Add(fake("anything"));
  EXPECT_EQ(r.Len(), 0u);
  // A suspension is lifted by the exact prefix it was set with, so the empty one needs its own
  // ResumePrefix("").
  r.ResumePrefix("");
  r.Add(fake("anything"));
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(r.RemovePrefix(""), 1u);
  EXPECT_FALSE(r.Remove("anything"));
}

TEST(RegistryTest, ProviderVisibleSet) {
  Registry r;
  r.Add(fake("b"));
  r.Add(fake("a"));
  EXPECT_EQ(schemaNames(r.Schemas()), (std::vector<std::string>{"a", "b"}));

  const uint64_t rev = r.SchemaRevision();
  // Trimming and skipping blanks leaves {a, ghost}. A name without a registered tool is accepted,
  // so the next call, with the same names in another order, gives an equal set.
  r.SetProviderVisibleTools(std::vector<std::string>{" a ", "", "ghost"});
  r.SetProviderVisibleTools(std::vector<std::string>{"ghost", "a"});
  EXPECT_EQ(r.SchemaRevision(), rev + 1);  // the same set twice moves it once
  // The queried name is trimmed too, so " a" matches the entry "a".
  EXPECT_TRUE(r.ProviderVisible(" a"));
  EXPECT_FALSE(r.ProviderVisible("b"));
  EXPECT_EQ(schemaNames(r.Schemas()), std::vector<std::string>{"a"});

  // Remove drops A from the visible set; RemovePrefix does not.
  r.Remove("a");
  r.Add(fake("a"));
  // The set is now {ghost}: adding the tool again does not restore the visibility that Remove took
  // away.
  EXPECT_FALSE(r.ProviderVisible("a"));
  r.SetProviderVisibleTools(std::vector<std::string>{"a"});
  r.RemovePrefix("a");
  r.Add(fake("a"));
  // RemovePrefix left "a" in the set, so a tool that is dropped and added again under its prefix
  // is offered at once.
  EXPECT_TRUE(r.ProviderVisible("a"));

  // An empty list and no list are opposites: the empty list hides every tool, while nullopt lifts
  // the filter.
  r.SetProviderVisibleTools(std::vector<std::string>{});
  EXPECT_TRUE(r.Schemas().empty());
  const uint64_t before_clear = r.SchemaRevision();
  r.SetProviderVisibleTools(std::nullopt);
  EXPECT_EQ(r.SchemaRevision(), before_clear + 1);
  EXPECT_EQ(r.Schemas().size(), 2u);
  r.SetProviderVisibleTools(std::nullopt);
  // Clearing a filter that is already clear changes nothing and must not move the revision.
  EXPECT_EQ(r.SchemaRevision(), before_clear + 1);

  EXPECT_EQ(r.ContractEntries().size(), 2u);
  r.SetProviderVisibleTools(std::vector<std::string>{"b"});
  // ContractEntries follows the visible set {b}; the two listings below ignore it and still report
  // both tools.
  ASSERT_EQ(r.ContractEntries().size(), 1u);
  EXPECT_EQ(r.AllContractEntries().size(), 2u);
  EXPECT_EQ(r.CapabilityContractEntries(), r.AllContractEntries());
}

TEST(RegistryTest, AdmissionFiltersPresentAndFutureNames) {
  Registry r;
  r.Add(fake("keep1"));
  r.Add(fake("drop"));
  r.Add(fake("keep2"));
  const uint64_t rev = r.SchemaRevision();
  // Installing a predicate also applies it to the tools already present, so "drop" goes at once
  // and the order of the others is kept.
  r.SetAdmission([](std::string_view n) { return HasPrefix(n, "keep"); });
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"keep1", "keep2"}));
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  r.SetAdmission([](std::string_view) { return true; });
  EXPECT_EQ(r.SchemaRevision(), rev + 2);  // installing moves it even when nothing goes
  r.SetAdmission([](std::string_view n) { return n != "drop"; });
  r.Add(fake("drop"));
  EXPECT_EQ(r.Len(), 2u);
  const uint64_t rev2 = r.SchemaRevision();
  r.SetAdmission(nullptr);
  // Clearing the predicate removes no tool and does not move the revision, unlike installing one.
  EXPECT_EQ(r.SchemaRevision(), rev2);
  r.Add(fake("drop"));
  // keep1, keep2 and drop: once the predicate is cleared, the name refused a moment ago is
  // accepted.
  EXPECT_EQ(r.Len(), 3u);
}

TEST(RegistryTest, ResolvesMCPAliases) {
  Registry r;
  r.Add(std::make_shared<FakeMCPTool>("mcp__fs__read", "fs", "read"));
  // The registered name, server/tool, the bare tool name and the capability ID all lead to the
  // same tool.
  for (const char* called : {"mcp__fs__read", "fs/read", "read", "mcp-tool:fs/read"}) {
    ResolvedName got = r.ResolveCall(called);
    ASSERT_NE(got.tool, nullptr) << called;
    EXPECT_EQ(got.name, "mcp__fs__read");
    EXPECT_TRUE(got.candidates.empty());
  }
  // ResolveCall does not trim, unlike ProviderVisible.
  EXPECT_EQ(r.ResolveCall(" read").tool, nullptr);

  // Two servers now share the raw name "read". The bare name must then yield no tool, with the
  // sorted candidates listed, rather than pick one of them.
  r.Add(std::make_shared<FakeMCPTool>("mcp__backup__read", "backup", "read"));
  ResolvedName ambiguous = r.ResolveCall("read");
  EXPECT_EQ(ambiguous.tool, nullptr);
  EXPECT_EQ(ambiguous.name, "");
  EXPECT_EQ(ambiguous.candidates, (std::vector<std::string>{"mcp__backup__read", "mcp__fs__read"}));

  r.Add(std::make_shared<FakeMCPTool>("mcp__my.server__do-it", "my.server", "do-it"));
  // The registered name keeps the dot, so this call misses the exact lookup and matches through
  // the alias, in which "my.server" becomes "my_server" and the hyphen stays.
  EXPECT_EQ(r.ResolveCall("mcp__my_server__do-it").name, "mcp__my.server__do-it");
  EXPECT_EQ(r.ResolveCall("nothing").tool, nullptr);

  auto bindings = r.MCPBindings();
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[0].callable_name, "mcp__backup__read");
  EXPECT_EQ(bindings[2].capability_id, "mcp-tool:my.server/do-it");
}

TEST(RegistryTest, MCPBindingAndAliases) {
  FakeMCPTool t("mcp__plugin_x", " srv ", " raw ", "Shown Name", "pkg.one");
  std::optional<MCPBinding> b = MCPBindingOf(t);
  ASSERT_TRUE(b.has_value());
  // Server and raw name are trimmed, and the capability ID is built from the trimmed parts: " srv
  // " and " raw " give "mcp-tool:srv/raw".
  EXPECT_EQ(*b, (MCPBinding{"pkg.one", "srv", "raw", "Shown Name", "mcp__plugin_x", "mcp-tool:srv/raw"}));
  // Raw and shown names alternate in each form. Only the forms starting with "mcp__" are
  // rewritten, so "Shown Name" turns into "Shown_Name" there and keeps its space elsewhere.
  EXPECT_EQ(MCPBindingAliases(*b),
            (std::vector<std::string>{"raw", "Shown Name", "srv/raw", "srv/Shown Name", "mcp-tool:srv/raw",
                                      "mcp-tool:srv/Shown Name", "mcp__srv__raw", "mcp__srv__Shown_Name",
                                      "mcp__plugin_pkg_one_srv__raw", "mcp__plugin_pkg_one_srv__Shown_Name"}));
  // The registry resolves every alias of the list (it matches in place).
  Registry r;
  r.Add(std::make_shared<FakeMCPTool>("mcp__plugin_x", " srv ", " raw ", "Shown Name", "pkg.one"));
  for (const std::string& alias : MCPBindingAliases(*b)) {
    EXPECT_EQ(r.ResolveCall(alias).name, "mcp__plugin_x") << alias;
  }
  // Near misses: a trailing space, an extra underscore, an empty tool part in two forms, and the
  // rewritten shown name without its server prefix.
  for (const char* near : {"srv/raw ", "mcp__srv__raw_", "mcp__plugin_pkg_one_srv__", "mcp-tool:srv/", "Shown_Name"}) {
    EXPECT_EQ(r.ResolveCall(near).tool, nullptr) << near;
  }
  // A multi-byte code point becomes one "_".
  FakeMCPTool u("x", "s", "café");
  // Index 6 is the "mcp__<server>__<raw>" form. The two bytes of "é" give one underscore, not two.
  EXPECT_EQ(MCPBindingAliases(*MCPBindingOf(u))[6], "mcp__s__caf_");
  // A server name that is blank after trimming means no binding, even for an MCP tool.
  EXPECT_FALSE(MCPBindingOf(FakeMCPTool("x", " ", "raw")).has_value());
  EXPECT_FALSE(MCPBindingOf(FakeTool("x")).has_value());
}

// The split is at the first "__" after the prefix, so "mcp__a__b__c" gives server "a" and tool
// "b__c". A missing separator, an empty part or a missing prefix leaves both fields empty and ok
// false.
TEST(RegistryTest, SplitMCPName) {
  const struct {
    const char* name;
    MCPNameParts want;
  } cases[] = {
      {"mcp__fs__read", {"fs", "read", true}},
      {"mcp__a__b__c", {"a", "b__c", true}},
      {"mcp__fs", {}},
      {"mcp____x", {}},
      {"mcp__fs__", {}},
      {"fs__read", {}},
  };
  for (const auto& c : cases) {
    MCPNameParts got = SplitMCPName(c.name);
    EXPECT_EQ(got.server, c.want.server) << c.name;
    EXPECT_EQ(got.tool, c.want.tool) << c.name;
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
  }
}

// A tool whose availability depends on the context: it is offered when kShow is bound, and the
// test looks at the presence of the binding, not at its value.
class ContextualFake : public FakeTool, public ContextualTool {
 public:
  using FakeTool::FakeTool;
  bool ProviderVisible(const Context& ctx) const override { return ctx.Value(kShow) != nullptr; }
  static inline const ContextKey<bool> kShow{"test.show"};
};

TEST(RegistryTest, SchemasForContextSkipsUnavailableTools) {
  Registry r;
  r.Add(fake("z"));
  r.Add(std::make_shared<ContextualFake>("ctx"));
  // The empty set would hide both tools from Schemas(); that "z" is still listed below shows that
  // SchemasForContext does not consult it.
  r.SetProviderVisibleTools(std::vector<std::string>{});
  EXPECT_EQ(schemaNames(r.SchemasForContext(Background())), std::vector<std::string>{"z"});
  EXPECT_EQ(schemaNames(r.SchemasForContext(WithValue(Background(), ContextualFake::kShow, true))),
            (std::vector<std::string>{"ctx", "z"}));
}

// A tool whose preview can fail or report a binary file, chosen by two flags. The change it
// returns carries a path but no texts, which PreviewChange must accept.
class PreviewFake : public FakeTool, public Previewer {
 public:
  PreviewFake(bool binary, bool fail) : FakeTool("edit", "", "d", false), binary_(binary), fail_(fail) {}
  Result<diff::Change> Preview(const Context&, std::string_view) const override {
    if (fail_) return Error::New("cannot tell");
    diff::Change c;
    c.path = "a.txt";
    c.binary = binary_;
    return c;
  }

 private:
  bool binary_, fail_;
};

TEST(RegistryTest, PreviewChange) {
  EXPECT_TRUE(PreviewChange(Background(), std::make_shared<PreviewFake>(false, false), "{}").has_value());
  // The refusals, one by one: a binary change, a failing preview, a tool that is no Previewer, and
  // a null tool.
  EXPECT_FALSE(PreviewChange(Background(), std::make_shared<PreviewFake>(true, false), "{}").has_value());
  EXPECT_FALSE(PreviewChange(Background(), std::make_shared<PreviewFake>(false, true), "{}").has_value());
  EXPECT_FALSE(PreviewChange(Background(), fake("read"), "{}").has_value());
  EXPECT_FALSE(PreviewChange(Background(), nullptr, "{}").has_value());
}

TEST(RegistryTest, PresentedFilesKeepTheLastRecord) {
  RecordPresentedFiles(Background(), {{"ignored", ""}});  // no collector: nothing happens
  auto [ctx, read] = WithPresentedFilesCollector(Background());
  EXPECT_TRUE(read().empty());
  RecordPresentedFiles(ctx, {{"a.txt", "first"}, {"b.txt", ""}});
  RecordPresentedFiles(ctx, {{"c.txt", ""}});
  // The second record replaced the first two files; records do not add up.
  EXPECT_EQ(read(), (std::vector<PresentedFile>{{"c.txt", ""}}));
  // An empty description is left out of the JSON instead of being written as "".
  EXPECT_EQ(*json::Marshal(read()[0]), R"({"path":"c.txt"})");
}

TEST(RegistryTest, ShellNames) {
  EXPECT_TRUE(IsShellToolName(" PWSH "));
  EXPECT_TRUE(IsShellToolName("bash"));
  EXPECT_FALSE(IsShellToolName("sh"));
}

TEST(BuiltinListTest, OrderedByNameAndKnown) {
  // Registered in reverse name order, so the sorted check below does not pass by accident.
  RegisterBuiltin(fake("zz_test_builtin", R"({"type":"object"})"));
  RegisterBuiltin(fake("aa_test_builtin"));
  std::vector<std::string> names;
  for (const ToolPtr& t : Builtins()) names.push_back(t->Name());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(LookupBuiltin("zz_test_builtin"), nullptr);
  EXPECT_EQ(LookupBuiltin("missing"), nullptr);
  auto entries = BuiltinContractEntries();
  ASSERT_FALSE(entries.empty());
  // The "zz_" name is meant to sort last, so back() is this tool. Its {"type":"object"} gains
  // empty "properties" and "required" in canonical form.
  EXPECT_EQ(entries.back().schema, R"({"properties":{},"required":[],"type":"object"})");
  auto known = KnownToolNames();
  // Indexes 0 to 29 cover the 30 names checked at both ends below; the two built-ins registered
  // above bring the minimum to 32.
  ASSERT_GE(known.size(), 32u);
  EXPECT_EQ(known[0], "pwsh");
  EXPECT_EQ(known[29], "web_search");
  EXPECT_NE(std::find(known.begin(), known.end(), "aa_test_builtin"), known.end());

  // Needed so that " PWSH" below can resolve to "bash". A second registration of this name in the
  // process would stop the program.
  RegisterBuiltin(fake("bash"));
  Registry some;
  AddBuiltins(some, std::vector<std::string>{"zz_test_builtin", " PWSH", "unknown"});
  // The list's order is kept, not name order, and "unknown" is skipped without an error.
  EXPECT_EQ(some.Names(), (std::vector<std::string>{"zz_test_builtin", "bash"}));
  Registry all;
  AddBuiltins(all);
  EXPECT_EQ(all.Len(), Builtins().size());
  std::vector<std::string> all_names = all.Names();
  EXPECT_TRUE(std::is_sorted(all_names.begin(), all_names.end()));
}

TEST(BuiltinListDeathTest, DuplicateStopsTheProgram) {
  // The statement runs in a child process, so neither the abort nor the "dup_builtin" entry
  // reaches the other tests.
  EXPECT_DEATH(
      {
        RegisterBuiltin(fake("dup_builtin"));
        RegisterBuiltin(fake("dup_builtin"));
      },
      "tool: duplicate built-in dup_builtin");
}

// Parallel calls resolve and list while the MCP manager's thread adds,
// suspends and removes a server's tools.
TEST(RegistryStressTest, ConcurrentReadersAndMutator) {
  Registry r;
  // These 20 tools lie outside the "mcp__srv__" prefix and stay registered throughout, which lets
  // readers demand at least 20 schemas at any moment.
  for (int i = 0; i < 20; ++i) r.Add(fake("tool" + std::to_string(i), R"({"type":"object"})"));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop variable changes while the thread runs.
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        // Odd threads look up an alias that comes and goes, so a null result is valid for them;
        // even threads look up a permanent tool and must find it.
        ResolvedName got = r.ResolveCall(t % 2 ? "srv/read" : "tool3");
        if (t % 2 == 0) {
          EXPECT_NE(got.tool, nullptr);
        }
        if (got.tool) {
          EXPECT_FALSE(got.name.empty());
        }
        auto schemas = r.Schemas();
        EXPECT_GE(schemas.size(), 20u);
        (void)r.AllContractEntries();
        (void)r.MCPBindings();
        reads.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 60; ++round) {
    r.Add(std::make_shared<FakeMCPTool>("mcp__srv__read", "srv", "read"));
    r.Add(std::make_shared<FakeMCPTool>("mcp__srv__write", "srv", "write"));
    if (round % 3 == 0) {
      r.SuspendPrefix("mcp__srv__");
      // Ignored because the prefix is suspended, so the round still ends without any tool of the
      // server.
      r.Add(std::make_shared<FakeMCPTool>("mcp__srv__read", "srv", "read"));
      r.ResumePrefix("mcp__srv__");
    } else {
      r.RemovePrefix("mcp__srv__");
    }
  }
  // Let every reader finish at least one pass before stopping them.
  while (reads.load() < 8) std::this_thread::yield();
  stop = true;
  // Destroying the jthreads joins them, so no reader is running when the final count is taken.
  readers.clear();
  EXPECT_EQ(r.Len(), 20u);
}

}  // namespace
}  // namespace tw::tool
