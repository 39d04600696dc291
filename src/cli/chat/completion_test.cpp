/*
 * Checks completion without a terminal, from the catalog and fuzzy filter up to lists driven by
 * key messages. The CompletionModel fixture feeds keys through chatTUI::Update and reads the input
 * and completion state directly, so the order of keys matters and each test clears the composer
 * between cases. File tests build a folder named after the process ID, hand it to a recording
 * session as the workspace root and remove it at the end. The last tests call the token, escaping
 * and settings helpers on their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "cli/chat/slash.h"
#include "command/command.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"
#include "tui/utf8.h"

namespace tw::cli::chat {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> labels(const std::vector<compItem>& items) {
  std::vector<std::string> out;
  for (const compItem& it : items) out.push_back(it.label);
  return out;
}

TEST(SlashCatalog, BuiltinsInTableOrder) {
  chatTUI chat;
  std::vector<compItem> items = chat.buildSlashCatalog();
  // A fresh chat has no commands, skills, host or controller, so this counts the built-in rows
  // alone. Adding a built-in changes this number and may shift the positions used below.
  ASSERT_EQ(items.size(), 45u);
  EXPECT_EQ(items.front(), (compItem{"/compact", "/compact ", "compact context", false}));
  EXPECT_EQ(items[14].label, "/model");
  EXPECT_TRUE(items[14].descend);
  EXPECT_EQ(items[33].hint, "Configure model connections");
  EXPECT_EQ(items[35].label, "/docs");
  EXPECT_EQ(items.back().label, "/export");
  // The help list is shorter than the catalog, so a new built-in may change one count without the
  // other.
  EXPECT_EQ(builtinSlashHelpItems().size(), 38u);
  int descend = 0;
  for (const compItem& it : items) descend += it.descend ? 1 : 0;
  EXPECT_EQ(descend, 10);
}

TEST(SlashCatalog, CanonicalNames) {
  EXPECT_EQ(canonicalBuiltinSlashCommand(" /exit "), "/quit");
  EXPECT_EQ(canonicalBuiltinSlashCommand("/?"), "/help");
  EXPECT_EQ(canonicalBuiltinSlashCommand("/tarnwick:docs"), "/docs");
  // Names are case-sensitive, and an unknown or differently cased one comes back unchanged.
  EXPECT_EQ(canonicalBuiltinSlashCommand("/Help"), "/Help");
  EXPECT_EQ(canonicalBuiltinSlashCommand("/nope"), "/nope");
}

TEST(SlashCatalog, DocsMovesAsideForACustomCommandOrSkill) {
  chatTUI chat;
  chat.commands.push_back(command::Command{.Name = "docs", .Description = "my docs"});
  chat.skills.push_back(skill::Skill{.Name = "docs"});
  chat.skills.push_back(skill::Skill{.Name = "kitty", .Plugin = "kit", .RunAs = "subagent"});
  std::vector<compItem> items = chat.buildSlashCatalog();
  // The hint is compared with itself, so this row really checks the label, insert and descend
  // flag. The built-in keeps position 35 under its new name.
  EXPECT_EQ(items[35], (compItem{"/tarnwick:docs", "/tarnwick:docs ", items[35].hint, false}));
  // 45 built-ins, the docs command and the kitty skill make 47.
  ASSERT_EQ(items.size(), 47u) << "the skill named docs is hidden";
  // The command runs instead of the skill of its name, and says so.
  EXPECT_EQ(items[45], (compItem{"/docs", "/docs ", "my docs · " + i18n::Current().SlashCommandOverSkillHint, false}));
  EXPECT_EQ(items[46].label, "/kit:kitty");
  // The skill has no description, so the hint ends with the marker and its blank.
  EXPECT_EQ(items[46].hint, "plugin kit · 🧬 ");
  // Both names claimed: the built-in takes the next qualified name.
  chat.commands.push_back(command::Command{.Name = "tarnwick:docs"});
  EXPECT_EQ(chat.buildSlashCatalog()[35].label, "/tarnwick:builtin:docs");
  EXPECT_TRUE(control::IsBuiltinDocsSlash("/tarnwick:builtin:docs", chat.commands, chat.skills));
  // The bare name now belongs to the custom command, so it no longer means the built-in.
  EXPECT_FALSE(control::IsBuiltinDocsSlash("docs", chat.commands, chat.skills));
}

TEST(SlashCatalog, FuzzyFilterPutsPrefixMatchesFirst) {
  std::vector<compItem> items = fuzzyFilterSlash(builtinSlashItems(), "/mdl");
  // The letters m, d, l appear in that order in "/model", which is enough for a match without a
  // shared prefix.
  EXPECT_EQ(labels(items), std::vector<std::string>{"/model"});
  std::vector<compItem> re = fuzzyFilterSlash(builtinSlashItems(), "/re");
  ASSERT_GE(re.size(), 5u);
  EXPECT_EQ(re[0].label, "/resume");
  EXPECT_EQ(re[1].label, "/rename");
  EXPECT_EQ(re[2].label, "/rewind");
}

class CompletionModel : public ::testing::Test {
 protected:
  // The size comes first: while the width is 0, the caret is always taken to be at the end of the
  // text.
  void SetUp() override { chat.Update(tui::WindowSizeMsg{80, 30}); }
  void Key(std::string_view k) { chat.Update(tui::ParseKey(k)); }
  void Type(std::string_view text) {
    // Sends one key message per code point, so the completion list goes through each intermediate
    // text as it would for a user.
    for (char32_t c : tui::internal::toUtf32(text)) Key(tui::internal::toUtf8(std::u32string(1, c)));
  }
  chatTUI chat;
};

TEST_F(CompletionModel, SlashWordsArgumentsAndAcceptance) {
  Type("/");
  EXPECT_TRUE(chat.completion.active);
  EXPECT_EQ(chat.completion.items.size(), 45u);
  Key("backspace");
  Type("/mdl");
  EXPECT_EQ(labels(chat.completion.items), std::vector<std::string>{"/model"});
  chat.input.Reset();
  // Reset on the input alone does not recompute, so the old list would otherwise stay open.
  chat.updateCompletion();
  Type("/tr");
  Key("tab");
  EXPECT_EQ(chat.input.Value(), "/tree");
  EXPECT_FALSE(chat.completion.active);
  chat.resetComposerInput();
  Type("/mo");
  Key("tab");
  EXPECT_EQ(chat.input.Value(), "/model");
  EXPECT_TRUE(chat.completion.active) << "a command that descends keeps the list open";
  EXPECT_TRUE(chat.completionExactLabel());
  chat.resetComposerInput();
  Type("/mcp ");
  // "/mcp" is a subcommand word, so a blank after it closes the list instead of offering
  // arguments.
  EXPECT_FALSE(chat.completion.active);
  Key("up");
  chat.resetComposerInput();
  chat.updateCompletion();
  Type("/");
  Key("up");
  // 45 rows are numbered 0 to 44.
  EXPECT_EQ(chat.completion.sel, 44) << "up from the first wraps to the last";
  Key("esc");
  EXPECT_FALSE(chat.completion.active);
}

TEST_F(CompletionModel, SwitchListsBranches) {
  auto s = std::make_shared<testing::RecordingSession>();
  s->SetBranches({{.ID = "abc123", .Name = "main", .Turns = 3}, {.ID = "zzz", .Name = "Abroad", .Turns = 1}});
  chat.ctrl = s;
  Type("/switch ");
  EXPECT_EQ(labels(chat.completion.items), (std::vector<std::string>{"abc123", "zzz"}));
  EXPECT_EQ(chat.completion.items[0].hint, "3 turns · main");
  Type("ab");
  // "ab" matches abc123 by its ID and zzz by its name, Abroad, whatever the case.
  EXPECT_EQ(labels(chat.completion.items), (std::vector<std::string>{"abc123", "zzz"}));
  Type(" a");
  // The text is now "/switch ab a", where the part before the last blank is no longer just
  // "/switch".
  EXPECT_FALSE(chat.completion.active);
}

TEST_F(CompletionModel, ListWindowFollowsTheSelection) {
  // The state is set by hand, so just the drawing is under test and no recomputation replaces
  // these items.
  chat.completion.active = true;
  for (int i = 0; i < 20; ++i) chat.completion.items.push_back(compItem{"item" + std::to_string(i), "", "", false});
  chat.completion.sel = 15;
  std::string drawn = chat.renderCompletion();
  // The window starts at 15 - 4 = 11 and holds eight rows, so item11 and item18 are its two edges.
  EXPECT_EQ(drawn.find("item10"), std::string::npos);
  EXPECT_NE(drawn.find("item11"), std::string::npos);
  EXPECT_NE(drawn.find("item18"), std::string::npos);
  EXPECT_EQ(drawn.find("item19"), std::string::npos);
  chat.completion.sel = 2;
  drawn = chat.renderCompletion();
  // 2 - 4 is below zero and is held at 0, which shows item0 to item7.
  EXPECT_NE(drawn.find("item0"), std::string::npos);
  EXPECT_EQ(drawn.find("item8"), std::string::npos);
}

TEST_F(CompletionModel, AtReferences) {
  fs::path root = fs::temp_directory_path() / ("tw-at-" + std::to_string(::getpid()));
  // Clears whatever an earlier process with the same ID may have left behind.
  fs::remove_all(root);
  fs::create_directories(root / "src" / "main");
  fs::create_directories(root / "src" / "misc");
  std::ofstream(root / "src" / "main.cpp") << "";
  std::ofstream(root / "src" / "map10.h") << "";
  std::ofstream(root / "src" / "map9.h") << "";
  std::ofstream(root / "my notes.txt") << "";
  std::ofstream(root / ".hidden") << "";
  auto s = std::make_shared<testing::RecordingSession>();
  s->SetWorkspaceRoot(root.string());
  chat.ctrl = s;
  chat.host = std::make_shared<plugin::Host>();
  chat.host->setSurfaceForTesting("abs", {}, {{.Server = "abs", .URI = "x://1", .Name = "one"}});

  Type("@src/ma");
  EXPECT_EQ(chat.completion.kind, compAt);
  // The folder leads, map9.h precedes map10.h in natural order, and misc/ is left out because it
  // does not start with "ma".
  EXPECT_EQ(labels(chat.completion.items), (std::vector<std::string>{"main/", "main.cpp", "map9.h", "map10.h"}));
  Key("tab");
  EXPECT_EQ(chat.input.Value(), "@src/main/");
  chat.resetComposerInput();

  Type("@");
  std::vector<std::string> top = labels(chat.completion.items);
  EXPECT_EQ(top.front(), "src/");
  EXPECT_EQ(std::count(top.begin(), top.end(), ".hidden"), 0);
  // Resources are appended after files and search hits, so the host's one resource ends the list.
  EXPECT_EQ(top.back(), "@abs:x://1");
  Key("backspace");

  Type("@my");
  ASSERT_FALSE(chat.completion.items.empty());
  // The insert carries a backslash before the blank; without it the reference would end at "@my".
  EXPECT_EQ(chat.completion.items[0].insert, "@my\\ notes.txt");
  Type("\\ n");
  EXPECT_TRUE(chat.completion.active) << "an escaped blank stays in the token";
  chat.resetComposerInput();

  Type("@abs:");
  // The colon follows a known server name, so files are not listed at all.
  EXPECT_EQ(labels(chat.completion.items), std::vector<std::string>{"@abs:x://1"});
  chat.resetComposerInput();
  Type("word@x");
  EXPECT_FALSE(chat.completion.active);
  fs::remove_all(root);
}

TEST_F(CompletionModel, FolderListingFollowsChanges) {
  fs::path root = fs::temp_directory_path() / ("tw-at-cache-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "alpha.txt") << "";
  // An hour-old folder passes the two-second rule in listFolder, so the first listing is kept and
  // the test exercises the cache.
  fs::last_write_time(root, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto s = std::make_shared<testing::RecordingSession>();
  s->SetWorkspaceRoot(root.string());
  chat.ctrl = s;
  Type("@a");
  EXPECT_EQ(labels(chat.completion.items), std::vector<std::string>{"alpha.txt"});
  // Creating the file gives the folder a new modification time, which no longer matches the cached
  // one and forces a new read.
  std::ofstream(root / "apple.txt") << "";
  Type("p");
  ASSERT_EQ(labels(chat.completion.items), std::vector<std::string>{"apple.txt"});
  // Rows from the search carry the hint "file", while files from the folder listing have none.
  EXPECT_EQ(chat.completion.items[0].hint, "") << "listed from the folder, not only found by the search";
  fs::remove_all(root);
}

TEST(AtToken, FindsTheWordUnderTheCaret) {
  // Offset 7 is the escaped blank and is stepped over; offset 9 is a plain blank and ends the
  // token.
  auto t = activeAtToken("see @a\\ b c", 9);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at, 4);
  EXPECT_EQ(t->end, 9);
  EXPECT_EQ(t->query, "a\\ b");
  EXPECT_FALSE(activeAtToken("a@b", 3));
  // The caret is past an unescaped blank, so the word under it is "b" and not the reference.
  EXPECT_FALSE(activeAtToken("@a b", 4));
  EXPECT_EQ(control::UnescapeRefPath("my\\ file.txt"), "my file.txt");
  // A backslash that does not stand before a blank is kept as an ordinary character.
  EXPECT_EQ(control::UnescapeRefPath("a\\b"), "a\\b");
  EXPECT_EQ(control::EscapeRefPath("a b\tc"), "a\\ b\\\tc");
}

}  // namespace
}  // namespace tw::cli::chat

namespace tw::cli::chat {
namespace {

TEST(SettingsArgs, TokensAndConfiguredModels) {
  // Quotes keep blanks inside a token, an empty pair still makes a token, and a quoted part joins
  // the letters it touches: d"e f" becomes "de f".
  EXPECT_EQ(tokenizeArgs("a  'b c'\t\"\" d\"e f\""), (std::vector<std::string>{"a", "b c", "", "de f"}));
  EXPECT_TRUE(tokenizeArgs("  ").empty());
  // Has to exist before modelRefs is called, so that the settings are read from the temporary
  // home.
  testing::TempHome home;
  home.WriteFile("home/.tarnwick/config.toml",
                 "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1\"\n"
                 "models = [\"m1\", \"m2\"]\n");
  std::vector<std::string> refs = modelRefs();
  // A reference is the provider's name, a slash and the model, so two models give two references.
  // The list is searched, not compared whole, so other entries may be present.
  EXPECT_NE(std::find(refs.begin(), refs.end(), "local/m1"), refs.end()) << Join(refs, ",");
  EXPECT_NE(std::find(refs.begin(), refs.end(), "local/m2"), refs.end());
  std::vector<std::string> names = providerNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "local"), names.end());
  auto unknown = currentConfigProvider("nowhere/none");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown model \"nowhere/none\"");
  EXPECT_TRUE(pluginArgNames().empty());
}

}  // namespace
}  // namespace tw::cli::chat
