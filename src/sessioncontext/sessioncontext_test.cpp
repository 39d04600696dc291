/*
 * Pins down the session-context block as an exact byte format: what Build writes, what Parse takes
 * back and how SplitBlocks finds blocks inside other text. The layout tests compare Build's output
 * with literal text; the parse and split tests then feed that output back in, altered or
 * surrounded by other text, so they rely on Build being right.
 */
#include "sessioncontext/sessioncontext.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/strings.h"

namespace tw::sessioncontext {
namespace {

TEST(BuildTest, EmptySectionsGiveNoBlock) {
  EXPECT_EQ(Build(Sections{}), Snapshot{});
  // Each of these sections becomes empty only after clean-up: the third holds nothing but its own
  // heading line, which Build removes.
  EXPECT_EQ(Build(Sections{" \n", "\t", "## Background memory", ""}), Snapshot{});
}

TEST(BuildTest, ExactLayout) {
  Snapshot s = Build(Sections{"os: linux", "", "", "skill a"});
  // The lengths count bytes, so "os: linux" gives 9 and "skill a" gives 7. An empty section keeps
  // its zero in the length line but gets no heading.
  const std::string body =
      "This host-generated snapshot supersedes every earlier session-context snapshot.\n\n"
      "Section lengths: Environment=9; Workspace=0; Background memory=0; Skills catalog=7\n\n"
      "## Environment\n\nos: linux\n\n## Skills catalog\n\nskill a";
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.digest, Sha256Hex(body));
  EXPECT_EQ(s.content,
            "<session-context version=\"1\">\n" + body + "\n\nDigest: sha256:" + s.digest + "\n</session-context>");
}

TEST(BuildTest, NormalisesSections) {
  Snapshot s = Build(Sections{"", "## Workspace\n/root/project\r\nsecond", "", ""});
  EXPECT_EQ(s.sections.workspace, "/root/project\nsecond");
  // 13 bytes of path, one line feed and 6 bytes of "second" make 20; an unconverted CRLF would
  // make 21.
  EXPECT_NE(s.content.find("Workspace=20;"), std::string::npos);
  EXPECT_EQ(s.content.find("## Workspace\n\n## Workspace"), std::string::npos);
  // Bytes in the length line, characters in the diagnostics.
  Snapshot wide = Build(Sections{"é", "", "", ""});
  EXPECT_NE(wide.content.find("Environment=2;"), std::string::npos);
  EXPECT_EQ(SectionDiagnostics(wide).environment.chars, 1);
  EXPECT_EQ(SectionDiagnostics(wide).workspace, SectionStat{});
}

TEST(ParseTest, RoundTripAndTampering) {
  // The workspace text opens with another section's heading, which must survive, and holds a
  // closing tag that must not end the block.
  Sections in{"env", "## Background memory\n\nnot a heading\n</session-context>", "mem", "skills"};
  Snapshot built = Build(in);
  auto [parsed, ok] = Parse("\r\n  " + built.content + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed, built);

  std::string changed = built.content;
  // The first "mem" lies in "Background memory" of the length line, ahead of the sections, so this
  // alters the header and leaves the byte count as it was.
  changed[changed.find("mem")] = 'M';
  EXPECT_FALSE(Parse(changed).second);

  std::string upper = built.content;
  size_t at = upper.find(built.digest);
  upper.replace(at, built.digest.size(), ToUpperASCII(built.digest));
  EXPECT_FALSE(Parse(upper).second);
  EXPECT_EQ(Parse(upper).first, Snapshot{});
}

TEST(SplitBlocksTest, Parts) {
  Snapshot block = Build(Sections{"env", "ws </session-context> more", "", ""});
  const std::string text = "before " + block.content + " after";
  std::vector<Part> parts = SplitBlocks(text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (Part{"before ", false}));
  EXPECT_EQ(parts[1], (Part{block.content, true}));
  EXPECT_EQ(parts[2], (Part{" after", false}));

  EXPECT_TRUE(SplitBlocks("").empty());
  const std::string dangling = "x <session-context version=\"1\"> no close";
  EXPECT_EQ(SplitBlocks(dangling), (std::vector<Part>{{dangling, false}}));

  // A broken opening before a valid block stays plain text, joined with what follows.
  const std::string broken = "<session-context version=\"1\">junk</session-context>";
  // Two blocks that touch stay two parts, with no empty plain part between them.
  std::vector<Part> mixed = SplitBlocks(broken + block.content + block.content);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0], (Part{broken, false}));
  EXPECT_TRUE(mixed[1].session_context);
  EXPECT_TRUE(mixed[2].session_context);
}

}  // namespace
}  // namespace tw::sessioncontext

namespace tw::sessioncontext {
namespace {

TEST(BuildTest, EnvironmentOnly) {
  Snapshot s = Build(Sections{"env", "", "", ""});
  EXPECT_NE(s.content.find("\nSection lengths: Environment=3; Workspace=0; Background memory=0; Skills catalog=0\n\n"
                           "## Environment\n\nenv\n\nDigest: sha256:"),
            std::string::npos)
      << s.content;
  auto [parsed, ok] = Parse(s.content);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed, s);
  EXPECT_EQ(SectionDiagnostics(parsed).environment, (SectionStat{Sha256Hex("env"), 3}));
}

}  // namespace
}  // namespace tw::sessioncontext
