// Per-call costs of the tool core: argument validation against a cached
// schema, compiling a large MCP schema, and resolving an MCP alias.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "jsonschema/jsonschema.h"
#include "tool/registry.h"
#include "tool/validate.h"

namespace {

using namespace tw;

// Times argument validation, schema compilation, alias lookup and the cleaning of an MCP app
// result, each on input built before its loop. BenchTool is a tool that does nothing and reports
// the names and schema it was constructed with. It serves as the shell tool for validation, with
// empty server and raw names, and as a thousand MCP tools for the lookup, with an empty schema.
// Compilation works on a parsed document and the cleaning on a result struct, so neither needs a
// tool.
class BenchTool : public tool::Tool, public tool::MCPMetadata {
 public:
  BenchTool(std::string name, std::string server, std::string raw, std::string schema)
      : name_(std::move(name)), server_(std::move(server)), raw_(std::move(raw)), schema_(std::move(schema)) {}
  std::string Description() const override { return "bench"; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string(); }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return schema_; }
  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }

 private:
  std::string name_, server_, raw_, schema_;
};

// The shape of the shell tool's parameters.
const char* kShellSchema = R"({"type":"object","additionalProperties":false,"required":["command"],"properties":{
  "command":{"type":"string","minLength":1,"description":"The command to run."},
  "description":{"type":"string","maxLength":200},
  "timeout":{"type":"integer","minimum":1,"maximum":600000},
  "run_in_background":{"type":"boolean"},
  "persistent":{"type":"boolean"},
  "workdir":{"type":"string"},
  "write_access":{"type":"object","properties":{"directories":{"type":"array","items":{"type":"string"},"maxItems":16},
    "justification":{"type":"string"},"preset":{"enum":["read-only","workspace-write","danger-full-access"]}}}}})";

// Meets the schema above, so validation has to go through all the arguments: 120000 lies within 1
// to 600000, the preset is one of the three in the enum, and no key is undeclared, which
// additionalProperties would refuse.
const char* kShellArgs =
    R"({"command":"git status --short && ls -la src/tool","description":"Show the work tree","timeout":120000,)"
    R"("run_in_background":false,"write_access":{"directories":["/tmp/build"],"justification":"build output",)"
    R"("preset":"workspace-write"}})";

void BM_ValidateShellArguments(benchmark::State& state) {
  auto t = std::make_shared<BenchTool>("bash", "", "", kShellSchema);
  (void)tool::ValidateArguments(t, kShellArgs);  // fills the cache
  for (auto _ : state) {
    tool::ArgumentValidation v = tool::ValidateArguments(t, kShellArgs);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValidateShellArguments);

// Adds fields until the text reaches 50 KiB, so it ends slightly above that. Every field refers to
// the one shared addr definition, which makes the compiler resolve the same reference again and
// again.
std::string largeSchema() {
  std::string s = R"({"type":"object","$defs":{"addr":{"type":"object","properties":{"street":{"type":"string"},)"
                  R"("zip":{"type":"string","pattern":"^[0-9]{5}$"}}}},"properties":{)";
  int i = 0;
  while (s.size() < 50 * 1024) {
    // A comma goes before each field but the first, which keeps the text valid JSON.
    if (i > 0) s += ",";
    s += "\"field_" + std::to_string(i) +
         R"(":{"type":"object","description":"A field with several constraints for the benchmark.",)"
         R"("properties":{"name":{"type":"string","minLength":1,"maxLength":64},"count":{"type":"integer",)"
         R"("minimum":0},"kind":{"enum":["a","b","c","d"]},"home":{"$ref":"#/$defs/addr"},)"
         R"("tags":{"type":"array","items":{"type":"string"},"uniqueItems":true}},"required":["name"]})";
    ++i;
  }
  // Closes the properties object and then the schema itself.
  return s + "}}";
}

void BM_CompileLargeMCPSchema(benchmark::State& state) {
  const std::string text = largeSchema();
  // Parsed once, ahead of the loop, so that only the compilation is timed.
  const json::Value doc = *json::Value::Parse(text);
  for (auto _ : state) {
    auto s = jsonschema::Compile(doc);
    benchmark::DoNotOptimize(s);
  }
  state.counters["schema_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CompileLargeMCPSchema)->Unit(benchmark::kMillisecond);

void BM_ResolveAliasAmong1000(benchmark::State& state) {
  tool::Registry r;
  for (int i = 0; i < 1000; ++i) {
    // Ten tools share a server: 0 to 9 belong to server0, and 990 to 999 to server99.
    const std::string server = "server" + std::to_string(i / 10);
    const std::string raw = "tool-" + std::to_string(i);
    r.Add(std::make_shared<BenchTool>("mcp__" + server + "__" + raw, server, raw, ""));
  }
  for (auto _ : state) {
    // Asks for the tool added last, by server and raw name, while it is registered as
    // mcp__server99__tool-999.
    tool::ResolvedName got = r.ResolveCall("server99/tool-999");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ResolveAliasAmong1000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Sanitized of an MCP app result whose raw result is 512 KiB (aim: at most
// 10 ms).
#include "tool/mcp_app.h"

namespace {

void BM_MCPAppSanitized512KiB(benchmark::State& state) {
  tw::tool::MCPAppResult r;
  r.server = "srv";
  r.tool = "chart";
  r.resource_uri = "ui://chart";
  std::string raw = R"({"content":[)";
  int i = 0;
  // A row with its comma is under 80 bytes, so the 200 bytes held back leave room for the last row
  // and the closing text, and the result stays just below 512 KiB.
  while (raw.size() < (512 << 10) - 200) {
    if (i++ > 0) raw += ",";
    // The id is above the signed 64-bit maximum of 9223372036854775807 and has no exact double, so
    // a number type of either kind would not keep its digits.
    raw += R"({"type":"text","text":"row )" + std::to_string(i) + R"( of the result","id":12345678901234567890})";
  }
  raw += R"(],"isError":false})";
  r.raw_result = tw::json::RawMessage(raw);
  r.structured = tw::json::RawMessage(R"({"rows":[1,2,3]})");
  for (auto _ : state) benchmark::DoNotOptimize(r.Sanitized());
}
BENCHMARK(BM_MCPAppSanitized512KiB)->Unit(benchmark::kMillisecond);

}  // namespace
