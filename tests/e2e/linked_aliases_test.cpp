// A link is held to the rules of the file it reaches: under a read deny rule
// an alias of the denied file is refused to read_file and to the shell, and
// a search over the workspace leaves both out and says so; a skill, a
// skill's reference or a command (the workspace's or an installed
// package's) that links out of its folder never reaches the model, under
// [sandbox] forbid_read as under a read deny rule, and a warning names it.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "harness.h"

namespace tw::e2e {
namespace {

class LinkedAliasesE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    config_ = home_.ReadFile("home/.tarnwick/config.toml");
  }
  void Config(const std::string& extra) { home_.WriteFile("home/.tarnwick/config.toml", config_ + extra, 0600); }
  // One run in which the model makes each call in turn; the content of each
  // call's result as the model saw it, and the run.
  // A text run shows the start-up warnings; a JSON run gives one result line.
  std::vector<std::string> RunCalls(const std::vector<std::pair<std::string, std::string>>& calls, Outcome& o,
                                    bool text = false) {
    const size_t first = server_.request_count();
    for (size_t i = 0; i < calls.size(); ++i) {
      server_.Enqueue(
          StreamResponse(Sse({ToolCall("call_" + std::to_string(i), calls[i].first, calls[i].second), "[DONE]"})));
    }
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    o = text ? Run({"run", "Look around"}) : Run({"run", "--output-format", "json", "Look around"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(server_.request_count(), first + calls.size() + 1) << o.err;
    std::vector<std::string> out;
    for (size_t i = 0; i < calls.size() && first + i + 1 < server_.request_count(); ++i) {
      json::Value body = Body(first + i + 1);
      auto msgs = body.Find("messages");
      out.push_back(msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string());
    }
    return out;
  }
  // Whether any request the model was sent holds the text.
  bool SentToModel(const std::string& text) const {
    for (const auto& r : server_.requests()) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static void Link(const std::string& target, const std::string& link) {
    fs::create_directories(Dir(link));
    fs::create_symlink(target, link);
  }
  std::string config_;
};

TEST_F(LinkedAliasesE2E, AnAliasOfADeniedFileIsRefusedToEveryReader) {
  Config("[permissions]\nmode = \"allow\"\ndeny = [\"read_file(*secret.txt)\"]\n");
  std::ofstream(JoinPath(ws_, "secret.txt")) << "s3cr3t-value\n";
  fs::create_symlink("secret.txt", JoinPath(ws_, "alias.txt"));
  fs::create_directories(JoinPath(ws_, "docs"));
  fs::create_symlink("../secret.txt", JoinPath(ws_, "docs/notes.md"));
  std::ofstream(JoinPath(ws_, "open.txt")) << "s3cr3t-free line\n";

  Outcome o;
  std::vector<std::string> r = RunCalls({{"read_file", R"({"path":"alias.txt"})"},
                                         {"read_file", R"({"path":"docs/notes.md"})"},
                                         {"bash", R"({"command":"cat alias.txt"})"},
                                         {"bash", R"({"command":"cat secret.txt"})"},
                                         {"grep", R"({"pattern":"s3cr3t"})"},
                                         {"grep", R"({"pattern":"s3cr3t","path":"docs"})"}},
                                        o);
  ASSERT_EQ(r.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(r[i].find("Matched permission rule: deny read_file(*secret.txt)"), std::string::npos) << i << r[i];
  }
  // The search reads the open file and leaves out the denied one and both
  // links to it, counting them.
  EXPECT_NE(r[4].find("open.txt:1:s3cr3t-free line"), std::string::npos) << r[4];
  EXPECT_NE(r[4].find("(3 files not searched: a permission rule denies reading them)"), std::string::npos) << r[4];
  EXPECT_NE(r[5].find("(1 file not searched: a permission rule denies reading it)"), std::string::npos) << r[5];
  EXPECT_FALSE(SentToModel("s3cr3t-value"));
}

TEST_F(LinkedAliasesE2E, SkillsAndCommandsLinkedOutOfTheirFolderNeverReachTheModel) {
  testing::TempDir outside_dir;
  const std::string outside = fs::canonical(outside_dir.path()).string();
  std::ofstream(JoinPath(outside, "notes.md")) << "---\ndescription: Notes\n---\n\nOUTSIDE-SKILL-BODY\n";
  std::ofstream(JoinPath(outside, "ref.md")) << "OUTSIDE-REFERENCE\n";
  std::ofstream(JoinPath(outside, "cmd.md")) << "---\ndescription: X\n---\nOUTSIDE-COMMAND $1\n";
  std::ofstream(JoinPath(outside, "pkg.md")) << "---\ndescription: Lint\n---\nOUTSIDE-PACKAGE-COMMAND\n";
  std::ofstream(JoinPath(outside, "fmt.md")) << "---\nname: fmt\ndescription: Fmt\n---\n\nOUTSIDE-PACKAGE-SKILL\n";

  const std::string skills = JoinPath(ws_, ".tarnwick/skills");
  Link(JoinPath(outside, "notes.md"), JoinPath(skills, "notes/SKILL.md"));
  fs::create_directories(JoinPath(skills, "docs"));
  std::ofstream(JoinPath(skills, "docs/SKILL.md")) << "---\ndescription: Docs\n---\n\nDocs body.\n";
  Link(JoinPath(outside, "ref.md"), JoinPath(skills, "docs/references/ref.md"));
  std::ofstream(JoinPath(skills, "docs/references/own.md")) << "Own reference.\n";
  Link(JoinPath(outside, "cmd.md"), JoinPath(ws_, ".claude/commands/x.md"));
  // An installed package read where it lies.
  const std::string data = home_.Join("home/.tarnwick");
  const std::string pkg = JoinPath(data, "plugins/acme");
  fs::create_directories(JoinPath(pkg, ".claude-plugin"));
  std::ofstream(JoinPath(pkg, ".claude-plugin/plugin.json")) << R"({"name": "acme", "version": "1.0.0"})";
  Link(JoinPath(outside, "pkg.md"), JoinPath(pkg, "commands/lint.md"));
  Link(JoinPath(outside, "fmt.md"), JoinPath(pkg, "skills/fmt/SKILL.md"));
  std::ofstream(JoinPath(data, "plugin-packages.json"))
      << R"({"version": 1, "plugins": [{"name": "acme", "root": "plugins/acme", "manifestKind": "claude", )"
         R"("enabled": true}]})";

  const std::vector<std::string> configs = {
      "[sandbox]\nforbid_read = [" + json::Quote(outside) + "]\n",
      "[permissions]\nmode = \"allow\"\ndeny = [" + json::Quote("read_file(" + outside + "/*)") + "]\n"};
  for (const std::string& rules : configs) {
    SCOPED_TRACE(rules);
    Config(rules);
    Outcome o;
    std::vector<std::string> r = RunCalls({{"read_skill", R"({"name":"notes"})"},
                                           {"read_skill", R"({"name":"docs"})"},
                                           {"slash_command", R"({"command":"/x","arguments":"a"})"},
                                           {"slash_command", R"({"command":"/acme:lint"})"},
                                           {"read_skill", R"({"name":"fmt"})"}},
                                          o, true);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_NE(r[1].find("Docs body."), std::string::npos) << r[1];
    EXPECT_NE(r[1].find("Own reference."), std::string::npos) << r[1];
    for (const char* marker : {"OUTSIDE-SKILL-BODY", "OUTSIDE-REFERENCE", "OUTSIDE-COMMAND", "OUTSIDE-PACKAGE-COMMAND",
                               "OUTSIDE-PACKAGE-SKILL"}) {
      EXPECT_FALSE(SentToModel(marker)) << marker;
    }
    const std::string said = o.out + o.err;
    for (const std::string& file : {JoinPath(skills, "notes/SKILL.md"), JoinPath(skills, "docs/references/ref.md"),
                                    JoinPath(ws_, ".claude/commands/x.md"), JoinPath(pkg, "commands/lint.md"),
                                    JoinPath(pkg, "skills/fmt/SKILL.md")}) {
      EXPECT_NE(said.find(file + " leads outside"), std::string::npos) << file << "\n" << said;
    }
  }
}

}  // namespace
}  // namespace tw::e2e
