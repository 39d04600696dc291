/*
 * Checks group posts from the request digest to the turns they start. Posts go through the
 * service, and the tests then compare the group's log and its saved round, since a refused or
 * repeated post must leave both as they were. To see a whole queue, seats are made unreachable:
 * each slot then fails in turn and leaves a line in the log. The digest and the choice of speakers
 * are also tested directly, without a service.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "team/group_fixture_test.h"

namespace tw::team {
namespace {

using teamroster::RoundState;
using teamroster::Slot;

class PostsTest : public GroupTest {};

TEST(GroupPostDigestTest, PinnedEncoding) {
  // Fixed hashes catch a change in the encoding that a comparison of two fresh digests would miss.
  // The two differ only in missing versus empty mentions.
  EXPECT_EQ(groupPostDigest("Ship it & go", std::nullopt, false),
            "481f0ec18a6653c406407feed3742abd26ff52ce8a72c7498af299a43a33c83b");
  EXPECT_EQ(groupPostDigest("Ship it & go", std::vector<std::string>{}, false),
            "67240d0d90c10ae3e87e98a726788199360d2b378a667645d524145fce1e7fdd");
  // Spells out the JSON behind the first hash: the ampersand is escaped, and the keys come in a
  // fixed order without spaces.
  EXPECT_EQ(groupPostDigest("Ship it & go", std::nullopt, false),
            Sha256Hex(R"({"Text":"Ship it \u0026 go","Mentions":null,"Everyone":false})"));
  // <, >, U+2028 and an invalid byte, as the writer encodes them.
  EXPECT_EQ(groupPostDigest("<a>\xe2\x80\xa8\xff", std::vector<std::string>{"Bob"}, true),
            Sha256Hex(R"({"Text":"\u003ca\u003e\u2028\ufffd","Mentions":["Bob"],"Everyone":true})"));
}

TEST_F(PostsTest, TextLimits) {
  std::string longest;
  for (size_t i = 0; i < kMaxMessageChars; ++i) longest += "\xc3\xa9";
  EXPECT_FALSE(post(longest).err);
  EXPECT_EQ(post(longest + "e").err.Message(), "message is too long");
  EXPECT_EQ(post(" \n\t").err.Message(), "message is empty");
  // Only the longest text was written; neither refusal left a line.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(PostsTest, RequestIDs) {
  auto with_id = [&](std::string id, std::string text = "Ship it",
                     std::optional<std::vector<std::string>> mentions = std::nullopt) {
    return service_->UserPostWithID(Background(), group_, text, false, mentions, id);
  };
  // One below and one above the allowed range of 8 to 128; both ends themselves are accepted
  // further down.
  for (size_t n : {7u, 129u}) {
    Posted p = with_id(std::string(n, 'r'));
    EXPECT_TRUE(Is(p.err, teamroster::kErrInvalid)) << n;
    EXPECT_EQ(p.err.Message(), "field value is invalid");
  }
  EXPECT_TRUE(lines().empty());
  Posted first = with_id(std::string(8, 'a'));
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_FALSE(with_id(std::string(128, 'b')).err);
  // The user's source is empty, so the stored digest is the plain one with nothing appended.
  EXPECT_EQ(first.line.RequestDigest, groupPostDigest("Ship it", std::nullopt, false));

  const std::string before = log();
  const RoundState round_before = round();
  // Archived between the first post and its retry, to show that the retry is answered from the log
  // before the archive check.
  editGroup([](teamroster::Group& g) { g.archived = true; });
  Posted again = with_id(std::string(8, 'a'));
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.line.Seq, first.line.Seq);
  EXPECT_EQ(*json::Marshal(again.line), *json::Marshal(first.line));
  EXPECT_EQ(log(), before);
  EXPECT_EQ(*json::Marshal(round()), *json::Marshal(round_before));

  // Each variant changes one thing: an empty list in place of no mentions, a mention, or the text.
  // The first would call the same speakers, yet it still counts as a different request.
  for (auto changed : {with_id(std::string(8, 'a'), "Ship it", std::vector<std::string>{}),
                       with_id(std::string(8, 'a'), "Ship it", std::vector<std::string>{"Bob"}),
                       with_id(std::string(8, 'a'), "Ship it now")}) {
    EXPECT_TRUE(Is(changed.err, teamroster::kErrRequestReused));
    EXPECT_EQ(changed.err.Message(), "request id was already used for a different message");
  }
  // The same id from the scheduler is another source.
  teamroster::Schedule s;
  s.id = "s1";
  s.name = "n";
  s.group = group_;
  s.prompt = "Ship it";
  // The id and text equal those of the first post, so it is the source added to the digest that
  // makes this a reuse.
  EXPECT_TRUE(Is(service_->WithScheduleAdmission(
                     Background(), [&] { return service_->DispatchSchedule(Background(), "aaaaaaaa", s); }),
                 teamroster::kErrRequestReused));
  EXPECT_EQ(log(), before);
  // An id not seen before finds no earlier line and so reaches the archive check.
  EXPECT_EQ(with_id("req-0003").err.Message(), "the group is archived");
}

TEST_F(PostsTest, WhoSpeaksFirst) {
  struct Case {
    std::string name;
    std::string mode;
    bool everyone;
    std::vector<std::string> mentions;
    std::string expect;  // the queue, speaker first
  };
  // In the last case the mentions override the everyone flag, keep the order in which they were
  // written, and lose the second "Cid".
  const std::vector<Case> cases = {
      {"admin mode", "admin", false, {}, "<Ann>"},
      {"everyone flag", "admin", true, {}, "<Ann> <Bob> <Cid>"},
      {"everyone mode", "everyone", false, {}, "<Ann> <Bob> <Cid>"},
      {"mentions", "admin", true, {"cid", " BOB ", "Cid"}, "<Cid> <Bob>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    editGroup([&](teamroster::Group& g) { g.mode = c.mode; });
    // Clears what the previous case left, so that each case starts with an empty queue.
    saveRound(RoundState{});
    panes_->Unreachable(inGroup(ann_), Error::New("x"));  // nobody runs: the queue stays readable
    panes_->Unreachable(inGroup(bob_), Error::New("x"));
    panes_->Unreachable(inGroup(cid_), Error::New("x"));
    ASSERT_FALSE(post("Hello", c.mentions, c.everyone).err);
    // Every seat fails, so the pump writes one "failed" line per slot in
    // queue order.
    std::string got;
    auto l = lines();
    // Walks back from the end of the log over the events of this post and stops at the post
    // itself. Putting each name in front restores the queue's order.
    for (auto it = l.rbegin(); it != l.rend() && it->Kind == "event"; ++it) {
      got = named(it->From) + (got.empty() ? "" : " ") + got;
    }
    EXPECT_EQ(got, c.expect);
  }
  // A mention of a non-member fails before anything is written.
  const size_t n = lines().size();
  // Dan is an agent but not in this group, so resolving the mention fails before the line is
  // appended.
  EXPECT_TRUE(Is(post("Dan?", {"Dan"}).err, teamroster::kErrNotMember));
  EXPECT_EQ(lines().size(), n);
}

TEST(OpeningSpeakersTest, AgentPosts) {
  teamroster::Group g;
  g.members = {"a-000000000000000a", "a-000000000000000b", "a-000000000000000c"};
  g.admin = "a-000000000000000a";
  auto members = [](const std::vector<Slot>& slots) {
    std::string out;
    // Takes the last character of the 18-character id and the first letter of the cause: "bpcp"
    // reads as b for a post, then c for a post.
    for (const auto& s : slots) out += s.Member.substr(17) + s.Cause[0];
    return out;
  };
  g.mode = "everyone";
  EXPECT_EQ(members(openingSpeakers({}, false, "a-000000000000000a", "post", g, "")), "bpcp");
  g.mode = "admin";
  // The admin is the only candidate and also the author, so nobody is left to call.
  EXPECT_EQ(members(openingSpeakers({}, false, "a-000000000000000a", "post", g, "")), "");
  // The author is outside the group, which does not keep the admin from being called.
  EXPECT_EQ(members(openingSpeakers({}, false, "a-000000000000000d", "post", g, "")), "ap");
  EXPECT_EQ(members(openingSpeakers({"a-000000000000000c"}, false, "a-000000000000000a", "post", g, "")), "cm");
}

TEST_F(PostsTest, AgentPostsOpenTurnsOnlyWhenTheyMay) {
  Caller bob;
  bob.Agent = bob_;
  // Bob is neither main nor admin and mentions nobody, so the line is stored but no turn starts.
  Posted plain = service_->AgentPost(Background(), group_, "FYI", bob, {});
  ASSERT_FALSE(plain.err) << plain.err.Message();
  EXPECT_EQ(plain.line.From, bob_);
  EXPECT_EQ(speaker(), "nobody");
  Caller dan;
  dan.Agent = dan_;
  EXPECT_EQ(service_->AgentPost(Background(), group_, "Hi", dan, {}).err.Message(),
            "agent is not a member of the group");
  Caller ghost;
  ghost.Agent = "a-00000000000000ff";
  EXPECT_EQ(service_->AgentPost(Background(), group_, "Hi", ghost, {}).err.Message(), "no such agent");
  // Self mentions are dropped; Bob's post calls Cid as a relay.
  bob.Ceiling = "read-only";
  // Bob's own name is dropped during resolving, so the stored line mentions Cid alone, and Bob's
  // ceiling passes on to the turn it opens.
  ASSERT_FALSE(service_->AgentPost(Background(), group_, "Cid, look", bob, {"Bob", "Cid"}).err);
  RoundState r = round();
  EXPECT_EQ(speaker(), "<Cid>");
  EXPECT_EQ(r.Speaking->Cause, "mention");
  EXPECT_EQ(r.Speaking->By, bob_);
  EXPECT_EQ(r.Speaking->Ceiling, "read-only");
  EXPECT_EQ(r.Relays, 1);
  // The post is counted as a relay but not as a new round; only the user's and scheduled posts
  // raise that number.
  EXPECT_EQ(r.Round, 0);
  EXPECT_EQ(lines().back().Mentions, (std::vector<std::string>{cid_}));
}

// A user's post re-queues parked slots behind its speakers (unless already
// queued) and resets the relay count; a scheduled post into a busy group
// writes nothing.
TEST_F(PostsTest, UserPostsResumeParkedSlots) {
  RoundState r;
  r.Round = 4;
  r.Relays = 9;
  // Cid is both parked and mentioned below. The mention queues Cid first, the parked slot is then
  // dropped as a duplicate, and Bob's goes behind it.
  r.Parked = {Slot{bob_, "hand", ann_, ""}, Slot{cid_, "hand", ann_, ""}};
  saveRound(r);
  // Cid's turn fails at once, which lets Bob's resumed slot reach the speaking place within the
  // same call.
  panes_->Unreachable(inGroup(cid_), Error::New("x"));
  ASSERT_FALSE(post("Go on", {"Cid"}).err);
  r = round();
  EXPECT_EQ(r.Round, 5);
  EXPECT_EQ(r.Relays, 1);  // reset, then Bob's relay started
  EXPECT_TRUE(r.Parked.empty());
  EXPECT_EQ(speaker(), "<Bob>");
  EXPECT_EQ(named(log().substr(log().find("\"seq\":2"))),
            R"("seq":2,"from":"<Cid>","kind":"event","event":"failed","code":"team.unavailable"}
)");

  teamroster::Schedule s;
  s.id = "s1";
  s.name = "Nightly";
  s.group = group_;
  s.prompt = "Build";
  const std::string before = log();
  // Bob is still speaking, so the group is busy and the scheduled post is refused before anything
  // is written.
  Error busy = service_->WithScheduleAdmission(
      Background(), [&] { return service_->DispatchSchedule(Background(), "schedule-s1-1767225600", s); });
  EXPECT_TRUE(Is(busy, kErrTargetBusy));
  EXPECT_EQ(busy.Message(), "team target has active work; stop it before changing membership or working directory");
  EXPECT_EQ(log(), before);
  EXPECT_GE(changes_.load(), 2);
}

}  // namespace
}  // namespace tw::team
