#include "boot/builtin_tools.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tool/builtin/builtin.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

// Without a work directory the enabled built-in tools are added and the ones
// that touch files, commands or the network are replaced by confined forms.
TEST(BuiltinToolsTest, WithoutAWorkDirectory) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  struct Case {
    std::vector<std::string> enabled;
    std::vector<std::string> names;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"grep"}, {"grep"}, ""},
      {{"read_file", "pwsh", "nope"}, {"read_file", "bash"}, "warning: unknown built-in tool \"nope\"\n"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    tool::Registry reg;
    std::ostringstream err;
    AddBuiltinTools(reg, ws, c.enabled, err);
    std::vector<std::string> want = c.names;
    if (c.enabled.empty()) {
      for (const tool::ToolPtr& t : tool::Builtins()) want.push_back(t->Name());
    }
    EXPECT_EQ(reg.Names(), want);
    EXPECT_EQ(err.str(), c.err);
    for (const std::string& name : {"bash", "grep", "read_file", "write_file", "web_fetch"}) {
      if (tool::ToolPtr t = reg.Get(name)) EXPECT_NE(t, tool::LookupBuiltin(name)) << name << " is not confined";
    }
  }
}

}  // namespace
}  // namespace tw::boot
