/*
 * Follows slash commands from files on disk to the prompt text the model receives. The loading
 * tests lay out a small tree in a temporary folder, run Load, LoadRoots or Inspect over it, and
 * compare the sorted names first, because the later checks pick commands by position. Load errors
 * are checked beside the commands, since one bad file must not cost the others. The tests of
 * rendering and of the tool need no disk: they build Command and SlashEntry values directly and
 * compare the exact text that comes out.
 */
#include "command/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/path.h"
#include "testing/temp_home.h"
#include "tool/tool.h"

namespace tw::command {
namespace {

// Keeps the order of the load result, so one comparison checks the set, the sorting and the
// absence of extra commands.
std::vector<std::string> names(const std::vector<Command>& cs) {
  std::vector<std::string> out;
  for (const Command& c : cs) out.push_back(c.Name);
  return out;
}

TEST(CommandRender, SubstitutesArgumentsAsPlainText) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<std::string> args = {"a", "b"};
  // With words a and b, "$3" has no word and leaves the two spaces round it standing, and "$$1"
  // becomes "$1", which is not expanded a second time. Words count from 1, so "$0" is empty; "$12"
  // is word twelve, not word 1 followed by a 2. The long row of nines exceeds a signed 64-bit
  // integer and must come out empty, not wrap round to some valid index. "$ARGUMENTSx" shows that
  // the placeholder needs no word boundary after it.
  const Case cases[] = {
      {"$1 $2 $3 $$1 $ARGUMENTS", "a b  $1 a b"},
      {"$0|$12|$99999999999999999999", "||"},
      // The digits are a number, whatever zeros lead it.
      {"$0000000001|$00000000000000000002|$000|$0000000000000000000003", "a|b||"},
      {"$ARGUMENTSx", "a bx"},
      {"cost $ and $x and end $", "cost $ and $x and end $"},
      {"$$ARGUMENTS", "$ARGUMENTS"},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.Body = c.body;
    EXPECT_EQ(cmd.Render(args), c.want) << c.body;
  }
  // Arguments are put in as plain text: nothing in them is evaluated.
  Command shell;
  // The word is itself shell syntax and one placeholder stands in backquotes; both must arrive as
  // written. "$ARGUMENT" lacks the last letter, so it matches no placeholder and stays.
  shell.Body = "`$1` [$ARGUMENTS] $x $ARGUMENT";
  EXPECT_EQ(shell.Render({"$(rm -rf ~)"}), "`$(rm -rf ~)` [$(rm -rf ~)] $x $ARGUMENT");
  Command none;
  // The brackets make it visible that both placeholders vanish when there are no words.
  none.Body = "[$ARGUMENTS][$1]";
  EXPECT_EQ(none.Render({}), "[][]");
}

TEST(CommandLoad, NamesFilesBySubfolderAndReadsFrontMatter) {
  tw::testing::TempDir dir;
  // The file starts with a UTF-8 byte order mark and has "\r\n" line ends, either of which would
  // hide the opening "---" from a plain comparison. The body loses its blank line, indent and
  // final line end.
  dir.WriteFile("root/review.md",
                "\xEF\xBB\xBF---\r\ndescription: Review code\r\nargument-hint: <file>\r\n---\r\n\n  Review $1\r\n");
  dir.WriteFile("root/git/commit.md", "Commit it");
  dir.WriteFile("root/notes.txt", "not a command");
  // The extension is matched in any case here but cut from the name only when it is lower-case. In
  // byte order "U" comes before the small letters, so this command sorts first.
  dir.WriteFile("root/Upper.MD", "kept extension");
  // The unclosed list is invalid YAML. The command still loads, with an empty description and the
  // text after the closing "---" as its body.
  dir.WriteFile("root/broken.md", "---\ndescription: [unclosed\n---\nbody after\n");
  LoadResult r = Load({dir.Join("root")});
  EXPECT_FALSE(r.error);
  ASSERT_EQ(names(r.commands), (std::vector<std::string>{"Upper.MD", "broken", "git:commit", "review"}));
  const Command& review = r.commands[3];
  EXPECT_EQ(review.Description, "Review code");
  EXPECT_EQ(review.ArgHint, "<file>");
  EXPECT_EQ(review.Body, "Review $1");
  EXPECT_EQ(review.Source, dir.Join("root/review.md"));
  EXPECT_EQ(review.Plugin, "");
  EXPECT_EQ(r.commands[1].Description, "");
  EXPECT_EQ(r.commands[1].Body, "body after");
}

// The file is normalised once: a "\r" before "\r\n" stays. Front matter
// over the size bound makes the file fail with its name and the bound.
TEST(CommandLoad, CarriageReturnsAndFrontMatterOverTheBound) {
  tw::testing::TempDir dir;
  // Turning "\r\n" into "\n" makes "a\r\r\nb" into "a\r\nb". A second pass would eat the remaining
  // "\r" too, which the check on the body would catch.
  dir.WriteFile("root/cr.md", "---\r\ndescription: d\r\n---\r\na\r\r\nb\r\n");
  // One anchored list of 3000 items is repeated by 3000 aliases. The file itself has only about
  // 41,000 bytes, under the bound of 65536, but expanded it would hold some nine million items, so
  // the bound must count the expanded size.
  std::string bomb = "---\ns: &x [";
  for (int i = 0; i < 3000; ++i) bomb += i ? ", ab" : "ab";
  bomb += "]\n";
  for (int k = 0; k < 3000; ++k) bomb += "k" + std::to_string(k) + ": *x\n";
  dir.WriteFile("root/bomb.md", bomb + "description: d\n---\nbody\n");
  LoadResult r = Load({dir.Join("root")});
  ASSERT_EQ(names(r.commands), (std::vector<std::string>{"cr"}));
  EXPECT_EQ(r.commands[0].Body, "a\r\nb");
  EXPECT_EQ(r.commands[0].Description, "d");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "command load: command file " + dir.Join("root/bomb.md") +
                                   " is malformed: front matter is larger than 65536 bytes once its aliases are "
                                   "expanded");
}

TEST(CommandLoad, LaterRootWinsAndPluginCommandsAreQualified) {
  tw::testing::TempDir dir;
  dir.WriteFile("pkg/commands/lint.md", "Lint $ARGUMENTS");
  dir.WriteFile("pkg/commands/fmt.md", "Format");
  dir.WriteFile("user/review.md", "user review");
  dir.WriteFile("project/review.md", "project review");
  dir.WriteFile("project/acme/fmt.md", "plain fmt");  // hides acme:fmt
  // The package name has spaces round it, yet the commands come out as "acme:...". A missing
  // folder adds neither a command nor an error.
  LoadResult r = LoadRoots({{dir.Join("pkg/commands"), " acme "},
                            {dir.Join("user"), ""},
                            {dir.Join("project"), ""},
                            {dir.Join("missing"), ""}});
  EXPECT_FALSE(r.error);
  ASSERT_EQ(names(r.commands), (std::vector<std::string>{"acme:fmt", "acme:lint", "review"}));
  EXPECT_EQ(r.commands[0].Body, "plain fmt");
  EXPECT_EQ(r.commands[0].Plugin, "");
  EXPECT_EQ(r.commands[1].Plugin, "acme");
  // ShortName is the name without the package prefix.
  EXPECT_EQ(r.commands[1].ShortName, "lint");
  EXPECT_EQ(r.commands[2].Body, "project review");
}

TEST(CommandLoad, WalksLinkedFoldersOnceAndReportsUnreadableFiles) {
  tw::testing::TempDir dir;
  dir.WriteFile("root/a.md", "A");
  dir.WriteFile("elsewhere/b.md", "B");
  // Mode 0000 stops ordinary users only; root reads the file anyway, hence the two branches on
  // geteuid below.
  dir.WriteFile("root/secret.md", "S", 0000);
  // This link leads back to the folder being walked. A walk that did not remember the folders it
  // has visited would add names such as "self:a", or not end.
  std::filesystem::create_directory_symlink(dir.Join("root"), dir.Join("root/self"));
  std::filesystem::create_directory_symlink(dir.Join("elsewhere"), dir.Join("root/linked"));
  LoadResult r = Load({dir.Join("root")});
  if (geteuid() == 0) {
    EXPECT_FALSE(r.error);
  } else {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.Message().rfind("command load: ", 0), 0u) << r.error.Message();
    EXPECT_NE(r.error.Message().find("secret.md"), std::string::npos) << r.error.Message();
  }
  std::vector<std::string> got = names(r.commands);
  // When the test runs as root, "secret" loads as well. Taking it out lets one expected list serve
  // both cases; for other users this changes nothing.
  std::erase(got, "secret");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "linked:b"}));
}

// A package's folder is read without leaving the package: links inside it
// are followed, a folder or file a link puts outside is not.
TEST(CommandLoad, ABoundaryKeepsTheWalkInside) {
  tw::testing::TempDir dir;
  dir.WriteFile("pkg/commands/a.md", "A");
  dir.WriteFile("pkg/shared/c.md", "C");
  dir.WriteFile("host/etc/b.md", "B");
  dir.WriteFile("host/d.md", "D");
  std::filesystem::create_directory_symlink(dir.Join("host"), dir.Join("pkg/commands/root"));
  std::filesystem::create_symlink(dir.Join("host/d.md"), dir.Join("pkg/commands/d.md"));
  std::filesystem::create_directory_symlink(dir.Join("pkg/shared"), dir.Join("pkg/commands/shared"));
  // The boundary is the whole package, not its commands folder, so the link to pkg/shared leaves
  // the root and still counts as inside.
  LoadResult bounded = LoadRoots({Root{dir.Join("pkg/commands"), "", dir.Join("pkg")}});
  EXPECT_EQ(names(bounded.commands), (std::vector<std::string>{"a", "shared:c"}));
  // What a link takes outside is named.
  ASSERT_TRUE(bounded.error);
  // The message names the entry by the path the walk took but the boundary by its real path, so
  // only the latter is resolved here. The two differ when the temporary folder is itself reached
  // through a link.
  const std::string pkg = std::filesystem::canonical(dir.Join("pkg")).string();
  for (const std::string& entry :
       {"command file " + dir.Join("pkg/commands/d.md"), "command folder " + dir.Join("pkg/commands/root")}) {
    EXPECT_NE(bounded.error.Message().find(entry + " leads outside " + pkg), std::string::npos)
        << bounded.error.Message();
  }
  // The user's own folders still follow their links.
  LoadResult plain = Load({dir.Join("pkg/commands")});
  EXPECT_EQ(names(plain.commands), (std::vector<std::string>{"a", "d", "root:d", "root:etc:b", "shared:c"}));
}

TEST(CommandInspect, ShowsWinnerShadowedAndFolderStatus) {
  tw::testing::TempDir dir;
  dir.WriteFile("user/review.md", "---\ndescription: mine\n---\nuser");
  dir.WriteFile("project/review.md", "project");
  dir.WriteFile("afile", "x");
  // The last two paths are a plain file and nothing at all. Each gets a status in the order given,
  // and neither adds a candidate.
  InspectResult r = Inspect({dir.Join("user"), dir.Join("project"), dir.Join("afile"), dir.Join("nope")});
  ASSERT_EQ(r.roots.size(), 4u);
  EXPECT_EQ(r.roots[0].Status, "ok");
  EXPECT_EQ(r.roots[1].Status, "ok");
  EXPECT_EQ(r.roots[2].Status, "not-directory");
  EXPECT_EQ(r.roots[3].Status, "missing");
  ASSERT_EQ(r.candidates.size(), 2u);
  // The winner is listed before what it shadows, although its folder was given later. WinnerPath
  // is filled in only for the shadowed one.
  EXPECT_EQ(r.candidates[0].Path, dir.Join("project/review.md"));
  EXPECT_EQ(CandidateStatusName(r.candidates[0].Status), "winner");
  EXPECT_EQ(r.candidates[0].WinnerPath, "");
  EXPECT_EQ(r.candidates[1].Path, dir.Join("user/review.md"));
  EXPECT_EQ(CandidateStatusName(r.candidates[1].Status), "shadowed");
  EXPECT_EQ(r.candidates[1].WinnerPath, dir.Join("project/review.md"));
  EXPECT_EQ(r.candidates[1].Description, "mine");
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0].Body, "project");
}

TEST(SlashCommandTool, ListsExpandsAndRefuses) {
  Command review;
  review.Name = "review";
  review.Description = "Review code";
  review.ArgHint = "<file>";
  review.Body = "Review $1 and $2";
  // The leading slash is not part of the name, so this entry and "review" are the same command and
  // the later one must win. If "old" were kept, the expansion below would show it.
  SlashEntry dup{"/review", "", "", [](const std::vector<std::string>&) { return std::string("old"); }};
  // Without its slash this name is empty. The entry must not be listed, and its null Render must
  // not be called.
  SlashEntry slash_only{"/", "", "", nullptr};
  std::shared_ptr<const tool::Tool> t = NewSlashCommandTool({dup, EntryFor(review), slash_only});
  EXPECT_EQ(t->Name(), "slash_command");
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_TRUE(t->Description().ends_with("see what's available. Available: review.")) << t->Description();
  const Context ctx;
  const std::string list = "Available slash commands:\n- /review <file> — Review code";
  // Empty arguments, the word "list" in any case and a lone slash all ask for the listing.
  for (std::string_view args : {"", R"({"command":"LIST"})", R"({"command":"/"})"}) {
    Result<std::string> out = t->Execute(ctx, args);
    ASSERT_TRUE(out.ok()) << args;
    EXPECT_EQ(*out, list) << args;
  }
  // The argument string is split at runs of spaces, so it gives two words and no empty ones;
  // otherwise "$1" would be empty.
  Result<std::string> out = t->Execute(ctx, R"({"command":"/review","arguments":"  a.txt   b.txt "})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Expanded /review — follow these instructions now:\n\nReview a.txt and b.txt");
  Result<std::string> nope = t->Execute(ctx, R"({"command":"nope"})");
  ASSERT_FALSE(nope.ok());
  EXPECT_EQ(nope.error().Message(), "no slash command \"nope\"; available: review");
  // Only the prefix is compared, because the rest of the message depends on the JSON parser.
  Result<std::string> bad = t->Execute(ctx, "{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid args: ", 0), 0u);

  std::shared_ptr<const tool::Tool> empty = NewSlashCommandTool({});
  EXPECT_TRUE(empty->Description().ends_with("No slash commands are configured in this project."));
  EXPECT_EQ(*empty->Execute(ctx, ""), "No slash commands are configured in this project.");
  EXPECT_EQ(empty->Execute(ctx, R"({"command":"x"})").error().Message(), "no slash command \"x\"; available: ");
}

// A project's command folder is read with itself as the boundary: a file
// or folder a link takes out of it is skipped and named, also for a
// package's folder; links inside it are followed.
TEST(CommandLoad, EntriesLinkedOutOfABoundedRootAreSkippedAndNamed) {
  tw::testing::TempDir dir;
  dir.WriteFile("root/a.md", "A");
  dir.WriteFile("outside/x.md", "X");
  dir.WriteFile("outside/d/y.md", "Y");
  // Both folders are resolved first, so the paths expected in the messages are real paths whatever
  // links lead to the temporary folder.
  const std::string root = std::filesystem::canonical(dir.Join("root")).string();
  const std::string outside = std::filesystem::canonical(dir.Join("outside")).string();
  std::filesystem::create_symlink(JoinPath(outside, "x.md"), JoinPath(root, "x.md"));
  std::filesystem::create_directory_symlink(JoinPath(outside, "d"), JoinPath(root, "d"));
  // A relative target is resolved from the folder of the link. It stays inside the root, so "b"
  // loads as a command of its own.
  std::filesystem::create_symlink("a.md", JoinPath(root, "b.md"));
  // The same rule must hold for a plain root and a package's root; only the name prefix differs.
  for (const std::string plugin : {"", "acme"}) {
    LoadResult r = LoadRoots({Root{root, plugin, root}});
    const std::string prefix = plugin.empty() ? "" : plugin + ":";
    EXPECT_EQ(names(r.commands), (std::vector<std::string>{prefix + "a", prefix + "b"})) << plugin;
    ASSERT_TRUE(r.error);
    for (const std::string& entry :
         {"command file " + JoinPath(root, "x.md") + " leads outside " + root + " (to " + JoinPath(outside, "x.md"),
          "command folder " + JoinPath(root, "d") + " leads outside " + root + " (to " + JoinPath(outside, "d")}) {
      EXPECT_NE(r.error.Message().find(entry), std::string::npos) << r.error.Message();
    }
    for (const Command& c : r.commands) EXPECT_NE(c.Body, "X");
  }
}

}  // namespace
}  // namespace tw::command
