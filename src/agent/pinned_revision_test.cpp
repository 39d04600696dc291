/*
 * Drives the pinned revision functions end to end: a snapshot is normalised into a state, encoded
 * as a document, wrapped as a host message and replayed onto a state. Four small helpers form that
 * path, and several tests alter the text between encoding and replay to see what is refused.
 * Refusals show up either as the broken flag of the replayed state or as an error message. Many
 * messages are compared word for word, so rewording one in the implementation fails a test here.
 * Tests share no state, but one reads a seed document from disk.
 */
#include "agent/pinned_revision.h"

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/strings.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

// Leaves the digest empty and the size 0, which normalising accepts as "not given"; a test that
// wants a mismatch sets those fields itself.
PinnedContextFile File(std::string path, std::string content) {
  return PinnedContextFile{std::move(path), std::move(content), "", 0};
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// On failure the caller carries on with a default state.
pinnedContextState Normalised(const PinnedContextSnapshot& snap) {
  Result<pinnedContextState> s = normalizePinnedContextSnapshot(snap);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : pinnedContextState();
}

std::string Checkpoint(const pinnedContextState& s) {
  Result<std::string> doc = encodePinnedContextRevision(s, "checkpoint", emptyPinnedContextState());
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return doc.ok() ? *doc : "";
}

// Goes through a real host message, so recognition by role, origin and prefix is exercised along
// with the document itself.
pinnedContextState Apply(const pinnedContextState& s, std::string doc) {
  return applyPinnedContextRevision(s, pinnedRevisionMessage(std::move(doc)));
}

TEST(PinnedRevisionTest, BodiesStayOnOneLineAndReadBack) {
  pinnedContextState s = Normalised({{File("docs/a.md", "a\nb<\r\t\"'&>")}, {{"gone.md", "not_found"}}});
  std::string doc = Checkpoint(s);
  // Newline, carriage return and tab are written as character references, so a body adds no line
  // to the document and XML line-end handling cannot alter it on the way back.
  EXPECT_NE(doc.find(">a&#xA;b&lt;&#xD;&#x9;&#34;&#39;&amp;&gt;</file>"), std::string::npos) << doc;
  std::istringstream lines(doc);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // A raw newline in the body "a\nb..." would make this eleven lines.
  ASSERT_EQ(all.size(), 10u) << doc;
  EXPECT_EQ(all[0],
            "<pinned_context_revision schema_version=\"1\" kind=\"checkpoint\" revision=\"" + s.revision + "\">");
  EXPECT_EQ(all[2], "  <manifest>");
  EXPECT_EQ(all[4], "    <unavailable path=\"gone.md\" reason=\"not_found\"></unavailable>");
  EXPECT_EQ(all[9], "</pinned_context_revision>");
  // Checked separately because getline yields the same ten lines with or without a final newline.
  EXPECT_NE(doc.back(), '\n');

  pinnedContextState back = Apply(emptyPinnedContextState(), doc);
  EXPECT_TRUE(back.seen);
  EXPECT_FALSE(back.broken);
  EXPECT_EQ(back.files.at("docs/a.md").content, "a\nb<\r\t\"'&>");
  EXPECT_EQ(back.issues.at("gone.md"), "not_found");
  EXPECT_EQ(back.revision, s.revision);

  // The seed of the fuzz target is a valid revision.
  std::ifstream seed("../../fuzz/corpus/pinned_revision/checkpoint");
  // The path is relative to the working directory, so the test must run from the expected place;
  // stopping here avoids replaying an empty text.
  ASSERT_TRUE(seed.good());
  std::string text((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
  pinnedContextState from_seed = Apply(emptyPinnedContextState(), text);
  EXPECT_TRUE(from_seed.seen && !from_seed.broken);
}

TEST(PinnedRevisionTest, EmptySetCheckpoint) {
  pinnedContextState s = Normalised({});
  EXPECT_EQ(s.revision, "sha256:" + Sha256Hex(""));
  std::string doc = Checkpoint(s);
  EXPECT_NE(doc.find("\n  <manifest></manifest>\n  <changes></changes>\n"), std::string::npos) << doc;
  pinnedContextState back = Apply(emptyPinnedContextState(), doc);
  // An empty set that was replayed differs from the starting state only through such bookkeeping,
  // so seen has to be set even when no file arrives.
  EXPECT_TRUE(back.seen);
  EXPECT_TRUE(back.files.empty());
}

TEST(PinnedRevisionTest, SnapshotValidation) {
  struct Case {
    PinnedContextSnapshot snap;
    std::string err;
  };
  PinnedContextSnapshot many;
  // Indices 0 to 32 give 33 files, one above the limit; dropping the last gives the largest
  // accepted set.
  for (int i = 0; i < 33; ++i) many.files.push_back(File("f" + std::to_string(i), "x"));
  PinnedContextSnapshot exactly32 = many;
  exactly32.files.pop_back();
  PinnedContextSnapshot big_bodies;
  // Each body of 60,000 bytes is under the 65,536 limit for one file, but five make 300,000, above
  // the 262,144 for a revision even before each "<" grows to "&lt;".
  for (int i = 0; i < 5; ++i) big_bodies.files.push_back(File("b" + std::to_string(i), std::string(60000, '<')));
  PinnedContextFile upper = File("a", "x");
  // The same digest in upper case is refused: the comparison is by text, not by hex value.
  upper.sha256 = ToUpperASCII(Sha256Hex("x"));
  PinnedContextFile wrong_size = File("a", "x");
  wrong_size.size_bytes = 2;
  // An empty err means the snapshot is accepted. The body of 30,000 NUL bytes shows that the size
  // limit applies after sanitising: each NUL becomes a three-byte U+FFFD, giving 90,000 bytes.
  // Likewise "./a" collides with "a" only once paths are normalised.
  const std::vector<Case> cases = {
      {exactly32, ""},
      {many, "pinned context exceeds 32 files"},
      {{{File("a", std::string(65536, 'x'))}, {}}, ""},
      {{{File("a", std::string(65537, 'x'))}, {}}, "pinned context file \"a\" exceeds 65536 bytes"},
      {{{File("a", std::string(30000, '\0'))}, {}}, "pinned context file \"a\" exceeds 65536 bytes"},
      {big_bodies, "pinned context revision exceeds 262144 bytes"},
      {{{upper}, {}}, "pinned context file \"a\" digest does not match content"},
      {{{wrong_size}, {}}, "pinned context file \"a\" size does not match content"},
      {{{File("a", "1"), File("./a", "2")}, {}}, "duplicate pinned context path \"a\""},
      {{{File("a", "1")}, {{"a", "not_found"}}}, "pinned context path \"a\" is both active and unavailable"},
      {{{}, {{"a", "gone"}}}, "unsupported pinned context issue reason \"gone\""},
      {{{File("../x", "1")}, {}}, "invalid pinned context path \"../x\""},
      {{{File("/etc/x", "1")}, {}}, "invalid pinned context path \"/etc/x\""},
      {{{File(" . ", "1")}, {}}, "invalid pinned context path \".\""},
      {{{File("a/\xff", "1")}, {}}, "pinned context path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Error err = ValidatePinnedContextSnapshot(c.snap);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  EXPECT_EQ(*normalizePinnedContextPath(" .\\docs\\a.md "), "docs/a.md");
  EXPECT_EQ(*normalizePinnedContextPath("a/../b"), "b");
  // Only a whole ".." component climbs; a name that merely starts with two dots is kept.
  EXPECT_EQ(*normalizePinnedContextPath("..a/x"), "..a/x");
  // The explicit length 4 keeps the text from ending at the NUL. The expected literal is split
  // because "b" is a hex digit and would otherwise be read into the escape before it.
  EXPECT_EQ(SanitizePinnedContextContent(std::string("a\0b\xff", 4)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(PinnedRevisionTest, ABodyChangedUnderItsOldDigestBreaksTheChainUntilACheckpoint) {
  pinnedContextState one = Normalised({{File("a.md", "one")}, {}});
  pinnedContextState s = Apply(emptyPinnedContextState(), Checkpoint(one));
  ASSERT_TRUE(s.seen && !s.broken);

  pinnedContextState two = Normalised({{File("a.md", "two")}, {}});
  std::string delta = *encodePinnedContextRevision(two, "delta", s);
  std::string tampered = delta;
  // The replacement has the same length, so the recorded size still fits and only the digest gives
  // the change away.
  tampered.replace(tampered.find(">two<"), 5, ">TWO<");
  pinnedContextState broken = Apply(s, tampered);
  EXPECT_TRUE(broken.broken);
  // A failed revision leaves files and revision as they were and only marks the state broken.
  EXPECT_EQ(broken.files.at("a.md").content, "one");
  EXPECT_EQ(broken.revision, s.revision);

  // The base revision still matches here, since the broken state kept it; the delta is refused
  // because of the flag alone. A checkpoint can repair the chain as it carries the whole set.
  EXPECT_TRUE(Apply(broken, delta).broken) << "a delta never repairs a broken chain";
  pinnedContextState repaired = Apply(broken, Checkpoint(two));
  EXPECT_FALSE(repaired.broken);
  EXPECT_EQ(repaired.files.at("a.md").content, "two");
  // The untouched delta applies to the sound state, so the failure above came from the altered
  // body.
  EXPECT_FALSE(Apply(s, delta).broken);
}

TEST(PinnedRevisionTest, ReaderLimitsAndRefusals) {
  auto err_of = [](const std::string& doc) {
    Result<pinnedRevisionDocument> d = decodePinnedContextRevision(doc);
    return d.ok() ? std::string() : d.error().Message();
  };
  std::string flat = "<pinned_context_revision>";
  // 2,047 pairs are 4,094 tokens, and the root's start and end tags bring them to 4,096. The
  // single "x" in the second check is token 4,097.
  for (int i = 0; i < 2047; ++i) flat += "<a></a>";
  EXPECT_EQ(err_of(flat + "</pinned_context_revision>"), "") << "4,096 tokens";
  EXPECT_EQ(err_of(flat + "x</pinned_context_revision>"), "pinned context revision has too many XML nodes");
  std::string deep = "<pinned_context_revision>";
  // The root plus fifteen elements reach depth 16, the deepest allowed. That document still fails
  // for its unclosed elements, so only the absence of "too deep" is checked; the further "<b>" is
  // level 17.
  for (int i = 0; i < 15; ++i) deep += "<a>";
  EXPECT_EQ(err_of(deep + std::string(15 * 4, ' ') + "</pinned_context_revision>").find("too deep"), std::string::npos);
  EXPECT_EQ(err_of(deep + "<b>"), "pinned context revision XML is too deep");
  EXPECT_EQ(err_of("<pinned_context_revision><a>"), "pinned context revision XML is unbalanced");
  EXPECT_EQ(err_of("</a>"), "pinned context revision XML is unbalanced");
  EXPECT_NE(err_of("<!DOCTYPE x><pinned_context_revision/>"), "");
  EXPECT_NE(err_of("<pinned_context_revision>&ext;</pinned_context_revision>"), "");
  EXPECT_NE(err_of("<pinned_context_revision><a></b></pinned_context_revision>"), "");
  EXPECT_EQ(err_of("<other/>"), "expected element type <pinned_context_revision> but have <other>");

  pinnedContextState state = emptyPinnedContextState();
  std::string big(kPinnedContextMaxRevisionBytes + 1, ' ');
  // The text is not XML at all, yet the size error is the one reported, so the length is judged
  // before parsing.
  EXPECT_EQ(parsePinnedContextRevision(state, big).error().Message(), "pinned context revision exceeds its byte limit");
  std::string doc = Checkpoint(Normalised({{File("a", "x")}, {}}));
  std::string envelope = doc;
  envelope.replace(envelope.find("schema_version=\"1\""), 18, "schema_version=\"2\"");
  EXPECT_EQ(parsePinnedContextRevision(state, envelope).error().Message(),
            "unsupported pinned context revision envelope");
  std::string with_remove = doc;
  // A replace of zero characters inserts, leaving a checkpoint that holds both a file body and a
  // remove entry.
  with_remove.replace(with_remove.find("  </changes>"), 0, "    <remove path=\"a\"></remove>\n");
  EXPECT_EQ(parsePinnedContextRevision(state, with_remove).error().Message(),
            "invalid pinned context revision cardinality");
}

TEST(PinnedRevisionTest, NonNormalisedPathsAndRecognition) {
  pinnedContextState s = Apply(emptyPinnedContextState(), Checkpoint(Normalised({{File("a/b.md", "x")}, {}})));
  pinnedContextState none = Normalised({});
  std::string delta = *encodePinnedContextRevision(none, "delta", s);
  for (const char* bad : {"./a/b.md", "a//b.md"}) {
    std::string d = delta;
    // Going to an empty set leaves the manifest empty, so the first path found belongs to the
    // remove entry. Paths must arrive already normalised; they are not tidied up during replay.
    d.replace(d.find("path=\"a/b.md\""), 13, std::string("path=\"") + bad + "\"");
    EXPECT_TRUE(Apply(s, d).broken) << bad;
  }
  EXPECT_FALSE(Apply(s, delta).broken);

  // Recognition looks only at the trimmed prefix, so a malformed document still counts as a
  // revision and breaks the chain instead of passing as ordinary user text.
  provider::Message m = pinnedRevisionMessage("  <pinned_context_revision junk");
  EXPECT_TRUE(IsPinnedContextRevision(m));
  EXPECT_TRUE(applyPinnedContextRevision(s, m).broken);
  m.origin = "user";
  EXPECT_FALSE(IsPinnedContextRevision(m));
  m.origin = "host";
  m.role = "assistant";
  EXPECT_FALSE(IsPinnedContextRevision(m));
}

TEST(PinnedRevisionTest, CoverageAndRebase) {
  provider::Message sys;
  sys.role = "system";
  sys.content = "S";
  provider::Message user;
  user.role = "user";
  user.content = "hi";
  provider::Message rev = pinnedRevisionMessage(Checkpoint(Normalised({{File("a", "x")}, {}})));
  Transcript with = Transcript::FromMessages({sys, rev, user});
  Transcript moved = Transcript::FromMessages({sys, user, rev});
  EXPECT_EQ(pinnedContextCoverageHash(Transcript::FromMessages({sys, user}), 2), "");
  EXPECT_NE(pinnedContextCoverageHash(with, 3), "");
  // The same messages in another order give another hash, because positions are part of it.
  EXPECT_NE(pinnedContextCoverageHash(with, 3), pinnedContextCoverageHash(moved, 3));
  // A count of 4 exceeds the three messages, which yields an empty hash rather than an error;
  // rebasing with that coverage does fail.
  EXPECT_EQ(pinnedContextCoverageHash(with, 4), "");

  std::vector<provider::Message> projection{sys, rev, user};
  auto none = rebasePinnedContextProjection(projection, with, 0);
  ASSERT_TRUE(none.ok());
  // The flag tells whether a checkpoint was inserted, not whether a revision was stripped: here
  // one was removed and the flag stays false.
  EXPECT_FALSE(none->second);
  EXPECT_EQ(none->first.size(), 2u);
  auto one = rebasePinnedContextProjection({sys, user}, with, 3);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->second);
  ASSERT_EQ(one->first.size(), 3u);
  // Index 1 is directly after the leading system message and ahead of the user's text.
  EXPECT_TRUE(IsPinnedContextRevision(one->first[1]));
  EXPECT_EQ(rebasePinnedContextProjection({}, with, 4).error().Message(), "invalid pinned context coverage 4");

  // A prefix whose last revision withdrew every pin still yields a checkpoint.
  provider::Message withdraw = pinnedRevisionMessage(Checkpoint(Normalised({})));
  auto cp = pinnedContextCheckpointForMessages(Transcript::FromMessages({rev, withdraw}));
  ASSERT_TRUE(cp.ok());
  EXPECT_TRUE(cp->second);
  EXPECT_NE(cp->first.content.find("<manifest></manifest>"), std::string::npos);
  // Passes recognition by its prefix but lacks the envelope attributes, and no later checkpoint
  // repairs the chain.
  provider::Message bad = pinnedRevisionMessage("<pinned_context_revision/>");
  EXPECT_EQ(pinnedContextCheckpointForMessages(Transcript::FromMessages({rev, bad})).error().Message(),
            "pinned context revision chain is damaged");
}

TEST(PinnedRevisionTest, TheProviderProjectionKeepsRevisionsRecognisable) {
  provider::Message local;
  local.role = "tool";
  local.local_only = true;
  provider::Message rev = pinnedRevisionMessage(Checkpoint(Normalised({{File("a", "x")}, {}})));
  rev.raw_content = "bookkeeping";
  std::vector<provider::Message> out = projectionMessagesPreservingPinnedContext({local, rev});
  ASSERT_EQ(out.size(), 1u);
  // The host origin must survive the clearing of local fields, or the revision would no longer be
  // recognised in the projection.
  EXPECT_TRUE(IsPinnedContextRevision(out[0]));
  EXPECT_TRUE(out[0].raw_content.empty());
}

}  // namespace
}  // namespace tw::agent
