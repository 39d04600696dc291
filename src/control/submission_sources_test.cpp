/*
 * Checks how attachments, "@" references and remote addresses become image sources. The structured
 * cases use a stub draft lookup and need no files, while the ordinary references are resolved
 * against a temporary workspace. The remaining tests work on text alone and fix the deduplication
 * of addresses and the matching of escaped tokens.
 */
#include "control/submission_sources.h"

#include <gtest/gtest.h>

#include "attachment/error.h"
#include "control/slash_commands.h"
#include "testing/temp_home.h"

namespace tw::control {
namespace {

using tw::testing::TempDir;

// Leaving draft and path both empty, or filling both, builds the malformed attachments of the
// table.
SubmissionAttachment att(std::string id, std::string draft, std::string path = "") {
  SubmissionAttachment a;
  a.ClientAttachmentID = std::move(id);
  a.DraftID = std::move(draft);
  a.Path = std::move(path);
  return a;
}

TEST(StructuredImageSources, RefusesMalformedAttachmentsWithTheirPosition) {
  submissionSourceEnv env;
  env.workspaceRoot = "/w";
  // Only "d1" is known; any other identifier stands for an expired or foreign draft.
  env.lookupDraft = [](std::string_view id) -> std::optional<attachment::DraftCredential> {
    if (id != "d1") return std::nullopt;
    attachment::DraftCredential c;
    c.id = "d1";
    c.display_name = "shot.png";
    return c;
  };
  struct Case {
    std::vector<SubmissionAttachment> list;
    int index;
    std::string code;
    std::string name;
    std::string cause;
  } cases[] = {
      {{att("a", "d1"), att("a", "d1")}, 2, "unsupported_format", "image", "invalid logical attachment identity"},
      {{att("a", "d1", ".tarnwick/attachments/x.png")}, 1, "unsupported_format", "x.png", "invalid attachment source"},
      {{att("a", "")}, 1, "unsupported_format", "image", "invalid attachment source"},
      {{att("a", "d1"), att("b", "other")}, 2, "missing", "image", "draft credential is not valid"},
      {{att("", "", "sub/dir/y.png")}, 1, "unsupported_format", "y.png", "invalid logical attachment identity"},
  };
  for (const Case& c : cases) {
    // Cases with a usable first attachment also expect no sources, which shows that sources
    // gathered before the failure are dropped.
    auto [sources, failures] = structuredImageSources(env, c.list);
    EXPECT_TRUE(sources.empty());
    ASSERT_EQ(failures.size(), 1u) << c.cause;
    EXPECT_EQ(failures[0].Index, c.index) << c.cause;
    EXPECT_EQ(failures[0].Code, c.code) << c.cause;
    EXPECT_EQ(failures[0].Name, c.name) << c.cause;
    EXPECT_NE(failures[0].Cause.Message().find(c.cause), std::string::npos) << failures[0].Cause.Message();
  }
  // The same draft beside a valid path succeeds, and the sources keep the order of the
  // attachments.
  auto [sources, failures] = structuredImageSources(env, {att("a", "d1"), att("b", "", ".tarnwick/attachments/x.png")});
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].path, "draft:d1");
  EXPECT_EQ(sources[0].display_name, "shot.png");
  EXPECT_EQ(sources[1].confine, ".tarnwick/attachments");
  EXPECT_EQ(sources[1].workspace_root, "/w");
}

TEST(OrdinaryImageSources, WorkspaceImagesOnceAndNotTheAttachmentFolder) {
  TempDir ws;
  ws.WriteFile("img/a.png", "x");
  ws.WriteFile("notes.txt", "x");
  ws.WriteFile(".tarnwick/attachments/b.png", "x");
  refEnv env;
  env.workspaceRoot = ws.path();
  attachment::Source given;
  // The "./" makes the spelling differ from the text's, so only a normalized comparison finds the
  // duplicate.
  given.path = "img/./a.png";
  std::vector<attachment::Source> out =
      appendOrdinaryImageSources(env, "@img/a.png @notes.txt @.tarnwick/attachments/b.png @missing.png", {given});
  // The one source is the given one: a.png repeats it, notes.txt is no image, b.png lies in the
  // attachment folder and missing.png does not exist.
  EXPECT_EQ(out.size(), 1u);
  // With no sources given, the repeated reference is added once.
  out = appendOrdinaryImageSources(env, "@img/a.png @img/a.png", {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, "img/a.png");
  EXPECT_EQ(out[0].confine, ".");
  EXPECT_EQ(out[0].display_name, "a.png");
}

TEST(LegacyRemoteImages, OneInputPerAddress) {
  std::vector<attachment::ImageInput> in =
      legacyRemoteImageInputs("see https://e.com/a.png and @https://e.com/a.png plus @file-api-z");
  // The address occurs bare and after "@" but gives one input; the file id gives the second.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].kind, "url");
  EXPECT_EQ(in[0].url, "https://e.com/a.png");
  EXPECT_EQ(in[1].kind, "files");
  EXPECT_EQ(in[1].files_id, "file-api-z");
}

TEST(CanonicalAttachmentToken, EscapedTokensOnly) {
  // The space in the token is escaped in the text, yet the caller passes the token unescaped.
  EXPECT_EQ(canonicalAttachmentToken("look @" + EscapeRefPath("draft:x y") + " now", "draft:x y", "id-1"),
            "look @attachment:id-1 now");
  // A token that is only the beginning of a longer reference must leave the text alone.
  EXPECT_EQ(canonicalAttachmentToken("@draft:xy", "draft:x", "id-1"), "@draft:xy");
}

}  // namespace
}  // namespace tw::control
