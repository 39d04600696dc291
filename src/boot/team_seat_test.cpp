/*
 * Checks the team tools at two levels: through a complete runtime built without and then with a
 * seat, and through addTeamTools on a bare registry. The runtime case reuses one set of options,
 * so the seat is the only setting that differs between the two builds.
 */
#include "boot/team_seat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agentpreset/preset.h"
#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "team/seat.h"
#include "testing/temp_home.h"
#include "tool/builtin/team_tools.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

// A seat's runtime runs the member's preset and has (and offers) the team
// tools it admits; a runtime without a seat has none of them.
TEST(TeamSeatTest, ASeatsRuntimeHasItsPresetAndTheTeamTools) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = std::make_shared<config::Config>(config::Default());
  o.err = &err;
  o.skill_watch = false;
  Result<BuildResult> plain = BuildRuntime(Background(), o);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->tools->Get("list_agents"), nullptr);
  // The first runtime is closed before the second is built over the same workspace.
  plain->controller->Close();

  agentpreset::Preset member = agentpreset::Default();
  member.id = "member";
  // The list names one core tool and one team tool and leaves out "bash", so the checks below can
  // tell admitted tools from refused ones.
  member.tools = std::vector<std::string>{"read_file", "list_agents"};
  o.team_seat = std::make_shared<team::Seat>(std::make_shared<team::Service>(), team::SeatRef{"a1", "g1"},
                                             [member] { return Result<agentpreset::Preset>(member); });
  Result<BuildResult> seat = BuildRuntime(Background(), o);
  ASSERT_TRUE(seat.ok()) << seat.error().Message();
  EXPECT_NE(seat->tools->Get("list_agents"), nullptr);
  EXPECT_NE(seat->tools->Get("read_file"), nullptr);
  EXPECT_EQ(seat->tools->Get("bash"), nullptr);
  // The team tools it admits are offered directly with the core tools.
  EXPECT_TRUE(seat->tools->ProviderVisible("list_agents"));
  EXPECT_TRUE(seat->tools->ProviderVisible("read_file"));
  EXPECT_EQ(seat->controller->AgentPreset(), "member");
  seat->controller->Close();
}

TEST(TeamSeatTest, NoSeatNoTeamTools) {
  tool::Registry reg;
  TeamTools none = addTeamTools(reg, nullptr);
  EXPECT_FALSE(none.link);
  EXPECT_EQ(reg.Len(), 0u);
  // The seat's service is null here, which is enough because addTeamTools tests only the seat
  // pointer.
  TeamTools some = addTeamTools(reg, std::make_shared<team::Seat>(nullptr, team::SeatRef{"a", "g"}));
  EXPECT_TRUE(some.link);
  EXPECT_EQ(some.names, tool::builtin::TeamToolNames());
  // The bare registry takes in the whole set, so its names match the returned list, order
  // included.
  EXPECT_EQ(reg.Names(), some.names);
}

}  // namespace
}  // namespace tw::boot
