// How a run assembles its MCP servers: a project's `.mcp.json` servers stay
// off until the user enables them, and the run says so before anything
// starts.

#include <fstream>
#include <string>

#include "mcp_run.h"

namespace tw::e2e {
namespace {

class MCPAssemblyE2E : public MCPRunE2E {};

TEST_F(MCPAssemblyE2E, AProjectsMCPServersAreNamedAndStayOff) {
  const std::string marker = ws_ + "/started";
  std::ofstream(ws_ + "/.mcp.json") << R"({"mcpServers":{"proj":{"command":"/bin/sh","args":["-c","touch )" << marker
                                    << R"("]}}})";
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "stream-json", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string all = o.out + o.err;
  EXPECT_NE(all.find("This project declares MCP servers that stay off until you enable them."), std::string::npos)
      << all;
  EXPECT_NE(all.find("  proj [awaiting_user_decision]: "), std::string::npos) << all;
  EXPECT_NE(all.find("Review each one (full declaration: `tarnwick mcp get "), std::string::npos) << all;
  EXPECT_NE(all.find("`, /mcp connect, or the MCP panel."), std::string::npos) << all;
  // Nothing of it is offered and nothing ran.
  ASSERT_EQ(server_.request_count(), 1u);
  for (const std::string& t : ToolNames(0)) EXPECT_EQ(t.rfind("mcp__proj__", 0), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tw::e2e
