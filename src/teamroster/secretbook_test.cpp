/*
 * Tests the secret book and the group preferences, first in memory and then against files in a
 * temporary directory. The in-memory tests call NormalizeSecretName, Validate and Retire directly.
 * The fixture tests compare results, errors and exact file bytes, and each of their steps builds
 * on the file left by the one before, so the order of the steps matters.
 */
#include "teamroster/secretbook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "teamroster/groupprefs.h"
#include "testing/temp_home.h"

namespace tw::teamroster {
namespace {

// Both slots have the full form that IsSecretSlot asks for, so the cases that put them in
// pendingDeletion fail because the slot is in use, not because of its form.
const std::string kSlot = "ts-0123456789abcdef0123456789abcdef";
const std::string kOtherSlot = "ts-fedcba9876543210fedcba9876543210";

// Builds a secret that passes Validate as long as the name is normalised and the slot is not
// empty. updatedAt stays at the zero time, which the file comparison below expects.
TeamSecret secret(std::string name, std::string slot) {
  TeamSecret s;
  s.name = std::move(name);
  s.purpose = "deploys";
  s.agents = std::vector<std::string>{"a-00000000000000a1"};
  s.slot = std::move(slot);
  return s;
}

TEST(SecretNameTest, Normalize) {
  EXPECT_EQ(NormalizeSecretName("  github_token "), "GITHUB_TOKEN");
  EXPECT_EQ(NormalizeSecretName("1TOKEN"), "");
  EXPECT_EQ(NormalizeSecretName("MY-TOKEN"), "");
  // The pattern takes one letter and up to 39 more characters, so 40 is the longest valid name and
  // 41 fails.
  EXPECT_EQ(NormalizeSecretName(std::string(40, 'A')), std::string(40, 'A'));
  EXPECT_EQ(NormalizeSecretName(std::string(41, 'A')), "");
}

TEST(SecretBookTest, Validation) {
  struct Case {
    const char* what;
    std::function<void(TeamSecretBook&)> edit;
  };
  // Each edit breaks a rule in a book that was valid just before, so a failing case names the rule
  // that is no longer enforced.
  const std::vector<Case> invalid = {
      {"agents null", [](TeamSecretBook& b) { b.secrets[0].agents.reset(); }},
      {"purpose of 801 bytes",
       [](TeamSecretBook& b) {
         // The escapes are two three-byte characters: 267 + 6 + 528 = 801 bytes but only 797 code
         // points. The case is refused only if the limit counts bytes.
         b.secrets[0].purpose = std::string(267, 'x') + "\xe2\x82\xac\xe2\x82\xac" + std::string(528, 'x');
       }},
      {"name repeated", [](TeamSecretBook& b) { b.secrets.push_back(secret("TOKEN", kOtherSlot)); }},
      {"name not normalised", [](TeamSecretBook& b) { b.secrets[0].name = "token"; }},
      {"empty slot", [](TeamSecretBook& b) { b.secrets[0].slot = ""; }},
      {"agent id", [](TeamSecretBook& b) { b.secrets[0].agents->push_back("bob"); }},
      {"pending slot in use", [](TeamSecretBook& b) { b.pendingDeletion = {kSlot}; }},
      {"pending slot retired",
       [](TeamSecretBook& b) {
         // The slot belongs to no live secret, so only the check against retired slots can refuse
         // it.
         b.retired.push_back({"OLD", kOtherSlot, {}});
         b.pendingDeletion = {kOtherSlot};
       }},
      {"pending slot form", [](TeamSecretBook& b) { b.pendingDeletion = {"ts-1"}; }},
      {"request agent", [](TeamSecretBook& b) { b.requests.push_back({"sr-1", "user", "TOKEN", "", {}}); }},
      {"too many", [](TeamSecretBook& b) { b.secrets.resize(129, b.secrets[0]); }},
  };
  for (const auto& c : invalid) {
    TeamSecretBook b;
    b.secrets.push_back(secret("TOKEN", kSlot));
    // An Error tests true when it holds a failure, so this asserts that the book is valid before
    // the edit.
    ASSERT_FALSE(b.Validate());
    c.edit(b);
    EXPECT_TRUE(Is(b.Validate(), kErrInvalid)) << c.what;
  }
  TeamSecretBook ok;
  ok.secrets.push_back(secret("TOKEN", kSlot));
  // The accepted edges: an agent list that is empty but present, a purpose of exactly 800 bytes,
  // and a pending slot that nothing else names.
  ok.secrets[0].agents->clear();
  ok.secrets[0].purpose = std::string(800, 'x');
  ok.pendingDeletion = {kOtherSlot};
  EXPECT_FALSE(ok.Validate());
  ok.Retire(ok.secrets[0], Time());
  // The second call finds the slot already listed and adds nothing.
  ok.Retire(ok.secrets[0], Time());
  EXPECT_EQ(ok.retired.size(), 1u);
}

class SecretBookStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, so it must be declared after it. The team directory itself does not exist
  // until a write makes it.
  Store store_{tmp_.Join("team")};
};

TEST_F(SecretBookStoreTest, MutationsAreIdempotentAndHoldNoValue) {
  auto add = [&](TeamSecretBook& b) {
    b.secrets.push_back(secret("TOKEN", kSlot));
    return Error();
  };
  // There is no file yet, so the expected revision is 0 and the write raises it to 1.
  auto w = MutateTeamSecrets(Background(), store_, 0, "req-1", "digest-1", add);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->revision, 1u);
  const std::string file = tmp_.ReadFile("team/secrets.json");
  // Compared byte for byte: empty requests and retired lists are written as [], while an empty
  // pendingDeletion is left out.
  EXPECT_EQ(file,
            "{\"schemaVersion\":1,\"revision\":1,\"secrets\":[{\"name\":\"TOKEN\",\"purpose\":\"deploys\","
            "\"agents\":[\"a-00000000000000a1\"],\"slot\":\"" +
                kSlot +
                "\",\"updatedAt\":\"0001-01-01T00:00:00Z\"}],\"requests\":[],\"retired\":[],"
                "\"receipts\":[{\"Key\":\"req-1\",\"Digest\":\"digest-1\"}]}");

  // The same request again, even against a stale revision: the book as it is.
  bool ran = false;
  auto replay = MutateTeamSecrets(Background(), store_, 0, "req-1", "digest-1", [&](TeamSecretBook&) {
    ran = true;
    return Error();
  });
  ASSERT_TRUE(replay.ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(replay->revision, 1u);
  // The expected revision is the current one, so the differing digest alone causes the refusal.
  EXPECT_TRUE(Is(MutateTeamSecrets(Background(), store_, 1, "req-1", "digest-2", add).error(), kErrRequestReused));
  // A new id matches no receipt and goes on to the revision check, where 0 meets the stored 1.
  EXPECT_TRUE(Is(MutateTeamSecrets(Background(), store_, 0, "req-2", "d", add).error(), kErrConflict));
  // A request id may have at most 200 bytes, so 201 is the first length refused.
  EXPECT_TRUE(Is(MutateTeamSecrets(Background(), store_, 1, std::string(201, 'r'), "d", add).error(), kErrInvalid));
  EXPECT_TRUE(Is(MutateTeamSecrets(Background(), store_, 1, "req-2", "", add).error(), kErrInvalid));
  // A mutation that leaves the book invalid (the name again) writes nothing.
  EXPECT_TRUE(Is(MutateTeamSecrets(Background(), store_, 1, "req-2", "d", add).error(), kErrInvalid));
  // None of the refused calls above, nor the replay, has changed the file.
  EXPECT_EQ(tmp_.ReadFile("team/secrets.json"), file);

  Error inspected = InspectTeamSecrets(Background(), store_, [](const TeamSecretBook& b) {
    return b.secrets.size() == 1 ? Error() : Error::New("wrong");
  });
  EXPECT_FALSE(inspected);

  // The secret has no agents key, so agents stays unset and Validate refuses the book. The error
  // must match both sentinels.
  tmp_.WriteFile("team/secrets.json", "{\"schemaVersion\":1,\"secrets\":[{\"name\":\"T\",\"slot\":\"x\"}]}", 0600);
  auto bad = TeamSecrets(store_);
  EXPECT_TRUE(Is(bad.error(), kErrCorrupt));
  EXPECT_TRUE(Is(bad.error(), kErrInvalid));
  tmp_.WriteFile("team/secrets.json", "{\"schemaVersion\":2}", 0600);
  EXPECT_TRUE(Is(TeamSecrets(store_).error(), kErrNewerVersion));
}

TEST_F(SecretBookStoreTest, GroupPreferences) {
  const std::string group = "g-0000000000000001";
  auto zero = ReadGroupPreferences(store_, group);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, GroupPreferences{});
  // The id lacks its "g-" prefix and is refused as a field error, not treated as a group without
  // preferences.
  EXPECT_NE(As<FieldError>(ReadGroupPreferences(store_, "0000000000000001").error()), nullptr);
  auto refused = UpdateGroupPreferences(Background(), store_, "x-1", [](GroupPreferences&) { return Error(); });
  EXPECT_EQ(As<FieldError>(refused.error())->Field, "group.id");
  // The bad group id must be refused before any directory is created.
  EXPECT_NE(access(tmp_.Join("team").c_str(), F_OK), 0);  // nothing made

  auto w = UpdateGroupPreferences(Background(), store_, group, [](GroupPreferences& p) {
    p.draftRevision = 3;
    p.draftJson = "{\"text\":\"hi\"}";
    p.readSequence = 7;
    p.readDigest = "ab";
    return Error();
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  const std::string path = "team/groups/" + group + "/desktop.json";
  EXPECT_EQ(tmp_.ReadFile(path),
            "{\"schemaVersion\":1,\"draftRevision\":3,\"draftJson\":\"{\\\"text\\\":\\\"hi\\\"}\","
            "\"readSequence\":7,\"readDigest\":\"ab\"}");
  EXPECT_EQ(*ReadGroupPreferences(store_, group), *w);
  EXPECT_TRUE(UpdateGroupPreferences(Background(), store_, group,
                                     [](GroupPreferences& p) {
                                       // Changed before the error is returned, to show that a
                                       // failed edit is dropped: the next read still gives 7.
                                       p.readSequence = 99;
                                       return Error::New("no");
                                     })
                  .error()
                  .Message() == "no");
  EXPECT_EQ(ReadGroupPreferences(store_, group)->readSequence, 7);
  // A file with no schemaVersion is refused in the same way as one with version 2.
  for (const char* text : {"{\"draftRevision\":1}", "{\"schemaVersion\":2}"}) {
    tmp_.WriteFile(path, text, 0600);
    EXPECT_TRUE(Is(ReadGroupPreferences(store_, group).error(), kErrNewerVersion)) << text;
  }
  tmp_.WriteFile(path, "[", 0600);
  EXPECT_TRUE(Is(ReadGroupPreferences(store_, group).error(), kErrCorrupt));
}

}  // namespace
}  // namespace tw::teamroster
