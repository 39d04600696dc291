#include "boot/agent_preset.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agentpreset/preset.h"
#include "boot/builtin_tools.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "team/seat.h"
#include "testing/temp_home.h"
#include "tool/builtin/builtin.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

// A team seat that offers its member's preset decides alone: its preset
// (whatever the options ask for) or its error.
TEST(AgentPresetTest, ATeamSeatsPresetDefinitionWins) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  Options o;
  o.workspace_root = ws.path();
  o.agent_preset = "missing-one";
  agentpreset::Preset member = agentpreset::Default();
  member.id = "seat-reviewer";
  member.tools = std::vector<std::string>{"read_file"};
  o.team_seat = std::make_shared<team::Seat>(std::make_shared<team::Service>(), team::SeatRef{"a1", "g1"},
                                             [member] { return Result<agentpreset::Preset>(member); });
  Result<agentpreset::Preset> got = resolveAgentPreset(Background(), o, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->id, "seat-reviewer");

  o.team_seat = std::make_shared<team::Seat>(std::make_shared<team::Service>(), team::SeatRef{"a1", "g1"}, [] {
    return Result<agentpreset::Preset>(Error::New("member preset is gone"));
  });
  got = resolveAgentPreset(Background(), o, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "member preset is gone");

  // A seat that offers none leaves the choice to the options.
  o.team_seat = std::make_shared<team::Seat>(std::make_shared<team::Service>(), team::SeatRef{"a1", "g1"});
  got = resolveAgentPreset(Background(), o, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "agent preset not found: \"missing-one\"");
}

// The model-visible surface keeps the core order; with the shell resolved
// to PowerShell it starts with pwsh.
TEST(AgentPresetTest, TheCoreSurfaceStartsWithTheResolvedShell) {
  tool::builtin::RegisterBuiltins();
  for (sandbox::ShellKind kind : {sandbox::ShellKind::kPowerShell, sandbox::ShellKind::kBash}) {
    tool::builtin::Workspace ws;
    ws.sandbox.shell = {kind, kind == sandbox::ShellKind::kPowerShell ? "/usr/bin/pwsh" : "/bin/bash"};
    tool::Registry reg;
    std::ostringstream err;
    AddBuiltinTools(reg, ws, {}, err);
    const std::string shell = kind == sandbox::ShellKind::kPowerShell ? "pwsh" : "bash";
    std::vector<std::string> core = coreProviderToolNamesForRegistry(reg);
    ASSERT_EQ(core.size(), 10u);
    EXPECT_EQ(core[0], shell);
    EXPECT_EQ(core[9], "web_search");
    applyUnifiedProviderToolSurface(reg, {"team_send"});
    std::vector<std::string> visible = unifiedProviderToolSurface(reg, {"team_send"});
    ASSERT_FALSE(visible.empty());
    EXPECT_EQ(visible[0], shell);
    // Only registered names, in the surface's order; the rest stay hidden.
    EXPECT_EQ(std::find(visible.begin(), visible.end(), "team_send"), visible.end());
    EXPECT_EQ(std::find(visible.begin(), visible.end(), "web_search"), visible.end());
    EXPECT_TRUE(reg.ProviderVisible(shell));
    EXPECT_TRUE(reg.ProviderVisible("read_file"));
    EXPECT_FALSE(reg.ProviderVisible("grep"));
  }
}

// The preset's patterns that match no registered tool give one warning.
TEST(AgentPresetTest, UnmatchedPatternsGiveOneNotice) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  tool::Registry reg;
  std::ostringstream err;
  AddBuiltinTools(reg, ws, {}, err);
  agentpreset::Preset p = agentpreset::Default();
  p.id = "reviewer";
  p.tools = std::vector<std::string>{"read_file", "a", "grep", "b"};
  auto rec = std::make_shared<event::testing::Recorder>();
  reportUnmatchedPresetTools(reg, rec, p);
  std::vector<event::Event> got = rec->Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, event::kLevelWarning);
  EXPECT_EQ(got[0].text, "agent preset \"reviewer\" lists unavailable tools: a, b");
  p.tools = std::vector<std::string>{"read_file"};
  reportUnmatchedPresetTools(reg, rec, p);
  EXPECT_EQ(rec->Events().size(), 1u);
}

TEST(AgentPresetTest, FingerprintsIgnoreIcons) {
  agentpreset::Preset a = agentpreset::Default();
  a.id = "x";
  a.body = "Be brief.";
  agentpreset::Preset b = a;
  b.icon = "star";
  b.icon_color = "#ff0000";
  b.icon_image = "data:image/png;base64,AAAA";
  EXPECT_EQ(TeamPresetFingerprint(a), TeamPresetFingerprint(b));
  b.body = "Be long.";
  EXPECT_NE(TeamPresetFingerprint(a), TeamPresetFingerprint(b));
  EXPECT_EQ(TeamPresetFingerprint(a).substr(0, 2), std::string("x\0", 2));
}

// The configured output style shapes the base prompt, then the preset.
TEST(AgentPresetTest, OutputStyleThenPreset) {
  tw::testing::TempHome home;
  agentpreset::Preset p = agentpreset::Default();
  EXPECT_EQ(shapeBasePrompt("Base.", "", p), "Base.");
  EXPECT_EQ(shapeBasePrompt("Base.", "no-such-style", p), "Base.");
  const std::string styled = shapeBasePrompt("Base.", "concise", p);
  EXPECT_EQ(styled.rfind("Base.", 0), 0u) << styled;
  EXPECT_GT(styled.size(), std::string("Base.").size());
  p.body = "Review only.";
  p.keep_coding = true;
  const std::string both = shapeBasePrompt("Base.", "concise", p);
  EXPECT_EQ(both, styled + "\n\nReview only.");
}

}  // namespace
}  // namespace tw::boot
