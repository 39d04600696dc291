/*
 * Drives the roster store through its file: the tests run Update, UpdateAt, Mutate, InspectAt and
 * Load on roster.json in a temporary directory, then look at the returned roster, the error or the
 * text on disk. A successful write raises the revision by one, and later calls in the same test
 * depend on that number. Some tests write the JSON themselves, to reach states that Update refuses
 * to store.
 */
#include "teamroster/roster.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::teamroster {
namespace {

Agent agentNamed(std::string name, bool main = false) {
  Agent a;
  a.name = std::move(name);
  a.main = main;
  a.createdBy = "user";
  return a;
}

class RosterTest : public ::testing::Test {
 protected:
  // Declared before store_ because members are initialised in declaration order and store_ takes
  // its directory from tmp_.
  testing::TempDir tmp_;
  Store store_{tmp_.Join("team")};
  std::string path() const { return JoinPath(store_.Dir, "roster.json"); }
};

// An empty Error means success, so a callback that changes nothing still writes the file and moves
// the revision from 0 to 1. The expected text also fixes the form on disk, with empty lists as []
// and an unset time as year 1.
TEST_F(RosterTest, MissingFileIsRevisionZeroAndNoOpUpdateWritesOne) {
  auto r = Load(store_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->schemaVersion, 1);
  EXPECT_EQ(r->revision, 0u);
  auto w = Update(Background(), store_, [](Roster&) { return Error(); });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->revision, 1u);
  EXPECT_EQ(tmp_.ReadFile("team/roster.json"),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"agents\": [],\n  \"groups\": [],\n"
            "  \"prefs\": {\n    \"memoryReview\": false,\n    \"memoryReviewStartedAt\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n}");
}

// Names are trimmed before they are stored, and AgentNamed ignores outer spaces and letter case,
// so " ANN " finds "Ann".
TEST_F(RosterTest, AgentAndGroupForm) {
  std::string gid;
  auto w = Update(Background(), store_, [&](Roster& r) {
    Agent a = agentNamed("  Ann  ", true);
    a.createdAt.value = Time::FromWallTime(WallTime(std::chrono::seconds(1767225600)));
    // Raw JSON is laid out again with the rest of the file: it goes in without a space after the
    // colon and is found below with one.
    a.preset = json::RawMessage(std::string("{\"id\":\"x\"}"));
    std::string a1 = r.AddAgent(a).id;
    std::string a2 = r.AddAgent(agentNamed("Bob")).id;
    Group g;
    g.members = {a1, a2};
    g.mode = "everyone";
    g.createdBy = "user";
    gid = r.AddGroup(g).id;
    return Error();
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->agents[0].name, "Ann");
  auto back = Load(store_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_NE(back->agents[0].preset.text().view().find("\"id\": \"x\""), std::string::npos);
  EXPECT_EQ(back->FindGroup(gid)->members.size(), 2u);
  EXPECT_NE(back->AgentNamed(" ANN "), nullptr);
  std::string text = tmp_.ReadFile("team/roster.json");
  EXPECT_NE(text.find("\"createdAt\": \"2026-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"avatar\": {},"), std::string::npos) << text;
}

TEST_F(RosterTest, StaleRevisionConflictsAndLeavesFileUnchanged) {
  // Five writes bring the revision to 5, so 4 is stale. The accepted UpdateAt raises it to 6,
  // which is why InspectAt with 5 then conflicts.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Update(Background(), store_, [](Roster&) { return Error(); }).ok());
  std::string before = tmp_.ReadFile("team/roster.json");
  auto w = UpdateAt(Background(), store_, 4, [](Roster&) { return Error(); });
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), kErrConflict));
  EXPECT_EQ(w.error().Message(), "roster changed since it was read");
  EXPECT_EQ(tmp_.ReadFile("team/roster.json"), before);
  EXPECT_TRUE(UpdateAt(Background(), store_, 5, [](Roster&) { return Error(); }).ok());
  EXPECT_TRUE(Is(InspectAt(Background(), store_, 5, [](const Roster&) { return Error(); }), kErrConflict));
}

TEST_F(RosterTest, MutateReplaysReusesAndRefuses) {
  std::string hash = Sha256Hex("req");
  auto add = [](Roster& r) -> Result<std::string> { return r.AddAgent(agentNamed("Ann", true)).id; };
  auto first = Mutate(Background(), store_, 0, "request-1", hash, add);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->roster.revision, 1u);
  ASSERT_TRUE(Update(Background(), store_, [](Roster&) { return Error(); }).ok());
  // Revision 0 is stale by now, yet the call succeeds: a known key with the same hash gets its
  // first target back ahead of the revision check. The roster returned is the current one at
  // revision 2, and no second agent is added.
  auto again = Mutate(Background(), store_, 0, "request-1", hash, add);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->target, first->target);
  EXPECT_EQ(again->roster.revision, 2u);
  EXPECT_EQ(Load(store_)->revision, 2u);
  EXPECT_EQ(Load(store_)->agents.size(), 1u);

  // Revision 0 is stale here too, so a reused key with another hash is reported ahead of a
  // conflict. The next call has a new key and does get the conflict.
  auto reused = Mutate(Background(), store_, 0, "request-1", Sha256Hex("other"), add);
  EXPECT_TRUE(Is(reused.error(), kErrRequestReused));
  auto stale = Mutate(Background(), store_, 0, "request-2", hash, add);
  EXPECT_TRUE(Is(stale.error(), kErrConflict));
  // Revision 2 is current, so the key is the cause: seven characters are too few, while the eight
  // of "key-new1" pass in the next test. The last call cuts the hash from 64 digits to 63.
  auto short_id = Mutate(Background(), store_, 2, "1234567", hash, add);
  EXPECT_EQ(short_id.error().Message(), "field value is invalid");
  EXPECT_TRUE(Is(Mutate(Background(), store_, 2, "request-3", hash.substr(1), add).error(), kErrInvalid));
}

TEST_F(RosterTest, ReceiptsKeepTheNewest512) {
  Roster r;
  r.agents.push_back(agentNamed("Ann", true));
  r.agents[0].id = "a-0000000000000001";
  // The list starts exactly full, so one more receipt must push out key-0. Keys such as "key-0"
  // are shorter than Mutate accepts for a new request, so the test depends on loading not applying
  // that limit.
  for (int i = 0; i < 512; ++i) r.mutations.push_back({"key-" + std::to_string(i), Sha256Hex("x"), 0, ""});
  r.revision = 7;
  tmp_.WriteFile("team/roster.json", *json::MarshalIndent(r, "", "  "), 0600);
  auto m = Mutate(Background(), store_, 7, "key-new1", Sha256Hex("y"),
                  [](Roster&) -> Result<std::string> { return std::string("t"); });
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->roster.mutations.size(), 512u);
  EXPECT_EQ(m->roster.mutations.front().key, "key-1");
  EXPECT_EQ(m->roster.mutations.back().key, "key-new1");
}

TEST_F(RosterTest, Capacity) {
  auto w = Update(Background(), store_, [](Roster& r) {
    // Agent 0 is main because a roster that has agents but no main one fails validation.
    for (int i = 0; i < 32; ++i) r.AddAgent(agentNamed("agent " + std::to_string(i), i == 0));
    return Error();
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto more = Update(Background(), store_, [](Roster& r) {
    // AddAgent itself accepts the 33rd agent and the callback reports success, so the refusal
    // comes from Update's own check afterwards.
    r.AddAgent(agentNamed("one more"));
    return Error();
  });
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().Message(), "the team has reached its agent capacity");

  // A stored roster over the capacity still loads and may keep its size.
  Roster big = *w;
  // Adding to a Roster in memory skips the capacity check, which gives 40 agents to write by hand.
  // An update that stays at 40 passes; one that goes to 41 fails.
  for (int i = 32; i < 40; ++i) big.AddAgent(agentNamed("agent " + std::to_string(i)));
  tmp_.WriteFile("team/roster.json", *json::MarshalIndent(big, "", "  "), 0600);
  ASSERT_TRUE(Load(store_).ok());
  EXPECT_TRUE(Update(Background(), store_, [](Roster&) { return Error(); }).ok());
  EXPECT_TRUE(Is(Update(Background(), store_,
                        [](Roster& r) {
                          r.AddAgent(agentNamed("41st"));
                          return Error();
                        })
                     .error(),
                 kErrAgentCapacity));
}

// One broken rule: edit spoils a valid roster, err is the error Validate must match, and field is
// the name expected in the FieldError around it.
struct FieldCase {
  const char* label;
  std::function<void(Roster&)> edit;
  const char* field;  // "" for a plain error value
  const Error* err;
};

TEST_F(RosterTest, ValidationFailures) {
  const std::vector<FieldCase> cases = {
      {"tab in name", [](Roster& r) { r.agents[0].name = "A\tB"; }, "name", &kErrInvalid},
      {"41 characters", [](Roster& r) { r.agents[0].name = std::string(41, 'x'); }, "name", &kErrTooLong},
      {"empty name", [](Roster& r) { r.agents[0].name = ""; }, "name", &kErrRequired},
      {"case twin", [](Roster& r) { r.agents[1].name = "ANN"; }, "name", &kErrNameTaken},
      {"trailing slash", [](Roster& r) { r.agents[0].folder = "/tmp/"; }, "folder", &kErrInvalid},
      {"relative folder", [](Roster& r) { r.agents[0].folder = "tmp"; }, "folder", &kErrInvalid},
      {"permission", [](Roster& r) { r.agents[0].permission = "root"; }, "permission", &kErrInvalid},
      {"glyph", [](Roster& r) { r.agents[0].avatar.glyph = "Whale"; }, "avatar", &kErrInvalid},
      {"no main", [](Roster& r) { r.agents[0].main = false; }, "", &kErrNoMainAgent},
      {"one member", [](Roster& r) { r.groups[0].members.pop_back(); }, "", &kErrGroupSize},
      {"admin mode", [](Roster& r) { r.groups[0].mode = "admin"; }, "mode", &kErrInvalid},
      {"relay 201", [](Roster& r) { r.groups[0].relayLimit = 201; }, "relay_limit", &kErrInvalid},
      {"relay -1", [](Roster& r) { r.groups[0].relayLimit = -1; }, "relay_limit", &kErrInvalid},
      {"stranger", [](Roster& r) { r.groups[0].members[1] = "a-ffffffffffffffff"; }, "", &kErrNoSuchAgent},
      {"admin outside", [](Roster& r) { r.groups[0].admin = "a-ffffffffffffffff"; }, "", &kErrNotMember},
  };
  // The edits index agents[0], agents[1] and groups[0], so the base needs two agents and a group.
  // With two members, removing one is enough to break the size rule.
  auto w = Update(Background(), store_, [](Roster& r) {
    std::string a = r.AddAgent(agentNamed("Ann", true)).id;
    std::string b = r.AddAgent(agentNamed("Bob")).id;
    Group g;
    g.members = {a, b};
    g.mode = "everyone";
    g.createdBy = "user";
    r.AddGroup(g);
    return Error();
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  for (const auto& c : cases) {
    Roster r = *w;
    c.edit(r);
    Error err = r.Validate();
    ASSERT_TRUE(err) << c.label;
    EXPECT_TRUE(Is(err, *c.err)) << c.label << ": " << err.Message();
    const FieldError* fe = As<FieldError>(err);
    if (*c.field) {
      ASSERT_NE(fe, nullptr) << c.label;
      EXPECT_EQ(fe->Field, c.field) << c.label;
    } else {
      EXPECT_EQ(fe, nullptr) << c.label;
    }
  }
  Roster r = *w;
  r.agents[0].name = "A\tB";
  EXPECT_EQ(r.Validate().Message(), "name: field value is invalid");
  // Names are trimmed before the check: only spaces is an empty name.
  auto spaces = Update(Background(), store_, [](Roster& r) {
    r.agents[0].name = "   ";
    return Error();
  });
  EXPECT_EQ(spaces.error().Message(), "name: required field is empty");
  // Deleting the last agent is allowed once its groups are gone.
  r = *w;
  // Both lists go: a group left behind would name agents that no longer exist, and with no agents
  // a main one is not required.
  r.groups.clear();
  r.agents.clear();
  EXPECT_FALSE(r.Validate());
}

TEST_F(RosterTest, CorruptAndNewerFilesAreNeverOverwritten) {
  Roster r;
  Group g;
  g.id = "g-0000000000000001";
  g.mode = "everyone";
  g.members = {"a-0000000000000001", "a-0000000000000002"};
  // The ids match the group's members, so what makes this roster corrupt is the group's unset
  // archived flag; setting it further down lets the file load.
  r.retiredAgents = {agentNamed("x"), agentNamed("y")};
  r.retiredAgents[0].id = "a-0000000000000001";
  r.retiredAgents[1].id = "a-0000000000000002";
  r.retiredGroups = {g};
  std::string text = *json::MarshalIndent(r, "", "  ");
  tmp_.WriteFile("team/roster.json", text, 0600);
  auto loaded = Load(store_);
  ASSERT_FALSE(loaded.ok());
  // The error matches both the general kErrCorrupt and the exact cause, so a caller can test for
  // either.
  EXPECT_TRUE(Is(loaded.error(), kErrCorrupt));
  EXPECT_TRUE(Is(loaded.error(), kErrInvalid));
  const FieldError* fe = As<FieldError>(loaded.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Field, "retired_group.id");
  EXPECT_FALSE(Update(Background(), store_, [](Roster&) { return Error(); }).ok());
  EXPECT_EQ(tmp_.ReadFile("team/roster.json"), text);

  r.retiredGroups[0].archived = true;
  tmp_.WriteFile("team/roster.json", *json::MarshalIndent(r, "", "  "), 0600);
  EXPECT_TRUE(Load(store_).ok());

  // An empty file is corrupt, unlike a missing one, which loads as revision 0. Version 0 is
  // corrupt as well, while 2 counts as newer.
  const std::vector<std::pair<std::string, const Error*>> files = {
      {"", &kErrCorrupt},
      {"{", &kErrCorrupt},
      {"{\"schemaVersion\":0}", &kErrCorrupt},
      {"{\"schemaVersion\":2}", &kErrNewerVersion},
  };
  for (const auto& [content, err] : files) {
    tmp_.WriteFile("team/roster.json", content, 0600);
    EXPECT_TRUE(Is(Load(store_).error(), *err)) << content;
    // An update that ignored the load error would replace the content with a fresh roster, so the
    // text is compared as well as the result.
    EXPECT_FALSE(Update(Background(), store_, [](Roster&) { return Error(); }).ok());
    EXPECT_EQ(tmp_.ReadFile("team/roster.json"), content);
  }
}

}  // namespace
}  // namespace tw::teamroster
