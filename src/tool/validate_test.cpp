/*
 * Checks the argument validation that runs before a tool call. Argument text is normalized, the
 * tool's JSON schema is compiled or taken from a cache, and each mismatch becomes a violation with
 * a path, a keyword and a bounded expected text. A broken schema is an error for an ordinary tool
 * but only a skip for an MCP tool. The cache tests compare differences of a process-wide compile
 * counter, so they use schema texts of their own.
 */
#include "tool/validate.h"

#include <gtest/gtest.h>

#include <thread>

#include "tool/test_tools.h"

namespace tw::tool {
namespace {

using testing::FakeMCPTool;
using testing::FakeTool;

// Wraps a schema text in a fake tool, so that a test only has to vary the schema.
ToolPtr tool(std::string schema) {
  return std::make_shared<FakeTool>("t", std::move(schema));
}

TEST(NormalizeArgumentsTest, BlankAndNullBecomeEmptyObject) {
  EXPECT_EQ(NormalizeArguments(""), "{}");
  EXPECT_EQ(NormalizeArguments("  \n"), "{}");
  EXPECT_EQ(NormalizeArguments(" null "), "{}");
  EXPECT_EQ(NormalizeArguments(" {\"a\":1}\n"), "{\"a\":1}");
  // A "null" with blanks around it counts as an empty object, so it satisfies a schema that
  // demands type object.
  auto v = ValidateArguments(tool(R"({"type":"object"})"), "  null ");
  EXPECT_FALSE(v.error);
  EXPECT_TRUE(v.violations.empty());
}

TEST(ValidateArgumentsTest, Violations) {
  // Each keyword under test sits on its own property, so one bad argument gives one violation. The
  // false subschema under "never" accepts no value, and patternProperties covers names that are
  // not declared.
  const std::string schema =
      R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"},)"
      R"("items":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"}}}},)"
      R"("mode":{"const":"<r&w>"},"tags":{"type":"array","minItems":2},"n":{"type":"integer","minimum":0},)"
      R"("never":false},"patternProperties":{"^x-":{"type":"number"}}})";
  // The wanted list is compared whole, so an extra violation fails too. Paths are JSON Pointers,
  // which write "~" as "~0" and "/" as "~1": the name x-a/b~c becomes /x-a~1b~0c. The number 1.0
  // passes as an integer because its fraction is zero.
  const struct {
    const char* args;
    std::vector<ArgumentViolation> want;
  } cases[] = {
      {R"({"a":1} {"b":2})", {{"", "json", "one valid JSON object"}}},
      {R"({"a":)", {{"", "json", "one valid JSON object"}}},
      {R"({})", {{"", "required", "required properties: path"}}},
      {R"({"path":"p","items":[{"name":5}]})", {{"/items/0/name", "type", "string"}}},
      {R"({"path":"p","x-a/b~c":"s"})", {{"/x-a~1b~0c", "type", "number"}}},
      {R"({"path":"p","mode":"r"})", {{"/mode", "const", R"(constant: "\u003cr\u0026w\u003e")"}}},
      {R"({"path":"p","tags":[1]})", {{"/tags", "minItems", "at least 2 items"}}},
      {R"({"path":"p","n":-1})", {{"/n", "minimum", "value satisfying minimum"}}},
      {R"({"path":"p","n":1.0})", {}},
      {R"([])", {{"", "type", "object"}}},
      {R"({"path":"p","never":1})", {{"/never", "schema", "value satisfying the schema"}}},
  };
  for (const auto& c : cases) {
    ArgumentValidation v = ValidateArguments(tool(schema), c.args);
    EXPECT_FALSE(v.error) << c.args;
    EXPECT_EQ(v.violations, c.want) << c.args;
    // The fingerprint is set even when the arguments are not valid JSON.
    EXPECT_EQ(v.fingerprint, SchemaFingerprint(schema));
  }
  ArgumentValidation first = ValidateArguments(tool(schema), R"({"a":1} {"b":2})");
  // The empty path is written out, not omitted.
  EXPECT_EQ(*json::Marshal(first.violations[0]), R"({"path":"","keyword":"json","expected":"one valid JSON object"})");
}

TEST(ValidateArgumentsTest, ExpectedTextsAreBounded) {
  std::string enum_list;
  // 200 quoted strings of 42 characters and 199 commas give 8599 characters, far above the limit
  // checked below.
  for (int i = 0; i < 200; ++i) enum_list += (i ? "," : "") + std::string("\"") + std::string(40, 'a' + i % 26) + "\"";
  const std::string long_const = "\"" + std::string(400, 'z') + "\"";
  ArgumentValidation v =
      ValidateArguments(tool(R"({"properties":{"e":{"enum":[)" + enum_list + R"(]},"c":{"const":)" + long_const +
                             R"(},"o":{"additionalProperties":false,"maxProperties":1}}})"),
                        R"({"e":"nope","c":"x","o":{"p":1,"q":2}})");
  ASSERT_FALSE(v.error);
  ASSERT_EQ(v.violations.size(), 4u);
  const std::string& e = v.violations[0].expected;
  EXPECT_EQ(e.rfind("one of: ", 0), 0u);
  // The prefix "one of: " has 8 characters and is not counted in the limit of 512.
  EXPECT_LE(e.size(), 512u + 8);
  EXPECT_EQ(e.substr(e.size() - 3), "...");
  const std::string& c = v.violations[1].expected;
  // The constant has 402 characters with its quotes. It is cut to 256, and the final "..." is part
  // of those 256.
  EXPECT_EQ(c.size(), std::string("constant: ").size() + 256);
  EXPECT_EQ(c.substr(c.size() - 3), "...");
  EXPECT_EQ(v.violations[2], (ArgumentViolation{"/o", "maxProperties", "at most 1 properties"}));
  EXPECT_EQ(v.violations[3],
            (ArgumentViolation{"/o", "additionalProperties", "only declared properties; remove: p, q"}));
}

TEST(ValidateArgumentsTest, SchemaErrorsAndMCPSkip) {
  // Each schema is tried on an ordinary tool and on an MCP tool. The delimiter J is needed because
  // the pattern contains a parenthesis followed by a quote, which would end a plain raw string.
  const struct {
    const char* schema;
    const char* error_prefix;
  } cases[] = {
      {R"({"type":)", "invalid JSON schema: "},
      {R"({"type":"object"} {"x":1})", "invalid JSON schema: multiple values"},
      {R"([1,2])", "JSON schema root must be an object"},
      {R"J({"properties":{"p":{"pattern":"(?=a)"}}})J", "compile JSON schema: "},
      {R"({"type":5})", "compile JSON schema: "},
  };
  for (const auto& c : cases) {
    ArgumentValidation v = ValidateArguments(tool(c.schema), "{}");
    ASSERT_TRUE(v.error) << c.schema;
    EXPECT_EQ(v.error.Message().rfind(c.error_prefix, 0), 0u) << v.error.Message();
    EXPECT_FALSE(v.skipped);
    ArgumentValidation mcp =
        ValidateArguments(std::make_shared<FakeMCPTool>("mcp__s__t", "s", "t", "", "", c.schema), "{}");
    // An MCP tool with the same broken schema gives no error; the skipped flag is the only sign
    // that nothing was checked.
    EXPECT_FALSE(mcp.error) << c.schema;
    EXPECT_TRUE(mcp.skipped);
  }
  EXPECT_EQ(ValidateArguments(nullptr, "{}").error.Message(), "argument validation target is nil");
}

TEST(ValidateArgumentsTest, DraftRetry) {
  // Tuple items are draft 7: without "$schema" the second attempt compiles it.
  ArgumentValidation v =
      ValidateArguments(tool(R"({"properties":{"p":{"items":[{"type":"string"}]}}})"), R"({"p":[1]})");
  ASSERT_FALSE(v.error) << v.error.Message();
  // The path shows that the tuple form was applied: item 0 of p had to be a string and was 1.
  EXPECT_EQ(v.violations, (std::vector<ArgumentViolation>{{"/p/0", "type", "string"}}));
  // With "$schema" naming 2020-12 there is no second attempt.
  v = ValidateArguments(
      tool(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"p":{"items":[true]}}})"), "{}");
  ASSERT_TRUE(v.error);
  EXPECT_EQ(v.error.Message().rfind("compile JSON schema: ", 0), 0u);
}

// A tool with a schema and checks of its own, which report n_ violations with the paths /own0,
// /own1 and so on.
class OwnChecks : public FakeTool, public ArgumentValidator {
 public:
  OwnChecks(std::string schema, int n) : FakeTool("own", std::move(schema)), n_(n) {}
  std::vector<ArgumentViolation> ValidateArguments(std::string_view arguments) const override {
    // The tool's own check receives the normalized text: the caller passes a blank or an empty
    // string, and "{}" arrives here.
    EXPECT_EQ(arguments, "{}");
    std::vector<ArgumentViolation> out;
    for (int i = 0; i < n_; ++i) out.push_back({"/own" + std::to_string(i), "own", "own"});
    return out;
  }

 private:
  int n_;
};

TEST(ValidateArgumentsTest, OwnViolationsFillUpToEight) {
  const std::string six = R"({"required":["a","b"],"properties":{},"minProperties":1,"anyOf":[{"required":["c"]},)"
                          R"({"required":["d"]}],"not":{},"allOf":[{"required":["e"]}]})";
  // The schema yields six violations and the tool offers five more. With a limit of eight only the
  // first two of the tool's own fit, after those of the schema.
  ArgumentValidation v = ValidateArguments(std::make_shared<OwnChecks>(six, 5), " ");
  ASSERT_FALSE(v.error);
  ASSERT_EQ(v.violations.size(), 8u);
  EXPECT_EQ(v.violations[5].keyword, "not");
  EXPECT_EQ(v.violations[6].path, "/own0");
  EXPECT_EQ(v.violations[7].path, "/own1");
  EXPECT_EQ(ValidateArguments(std::make_shared<OwnChecks>(R"({})", 3), "").violations.size(), 3u);
}

TEST(SchemaCacheTest, FingerprintAndInvalidation) {
  // Blanks around the schema do not count, but blanks inside it do: the fingerprint is taken from
  // the trimmed text, not from the parsed value.
  EXPECT_EQ(SchemaFingerprint(" {\"a\": 1}\n"), SchemaFingerprint("{\"a\": 1}"));
  EXPECT_NE(SchemaFingerprint("{\"a\": 1}"), SchemaFingerprint("{\"a\":  1}"));
  EXPECT_EQ(SchemaFingerprint("{}").size(), 64u);

  const std::string schema = R"({"type":"object","title":"cache test"})";
  // This call puts the schema in the cache, so the counter is read only after it.
  ArgumentValidation first = ValidateJSONSchemaValue(schema, "{}");
  const uint64_t compiled = ArgumentSchemaCompileCount();
  ValidateJSONSchemaValue(" " + schema + " ", "{}");
  EXPECT_EQ(ArgumentSchemaCompileCount(), compiled);
  // The list also holds an empty fingerprint, which must not keep the real one from being dropped.
  InvalidateArgumentSchemas({"", first.fingerprint});
  ValidateJSONSchemaValue(schema, "{}");
  // Exactly one more compile shows that the entry was dropped and built again once.
  EXPECT_EQ(ArgumentSchemaCompileCount(), compiled + 1);
}

TEST(SchemaCacheTest, ParallelValidation) {
  const std::string schema = R"({"type":"object","properties":{"n":{"type":"integer"}},"title":"parallel"})";
  // A jthread joins when it is destroyed. The schema is declared first and so outlives the threads
  // that refer to it.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is captured by value because it changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ArgumentValidation v = ValidateJSONSchemaValue(schema, t % 2 ? R"({"n":"x"})" : R"({"n":1})");
        EXPECT_FALSE(v.error);
        // Odd threads send a string for the integer n and expect one violation; even threads send
        // 1 and expect none.
        EXPECT_EQ(v.violations.size(), t % 2 ? 1u : 0u);
      }
    });
  }
}

}  // namespace
}  // namespace tw::tool
