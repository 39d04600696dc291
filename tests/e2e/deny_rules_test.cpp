// A deny rule of the shell holds in a headless run wherever the denied
// program may run, and a line whose command is not known before it runs is
// refused there (it would be asked), even in the mode "allow".

#include <sys/stat.h>

#include <chrono>

#include "harness.h"

namespace tw::e2e {
namespace {

class DenyRulesE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    config_ = home_.ReadFile("home/.tarnwick/config.toml");
    Permissions("mode = \"allow\"\ndeny = [\"Bash(rm:*)\"]\n");
  }
  void Permissions(const std::string& body) {
    home_.WriteFile("home/.tarnwick/config.toml", config_ + "[permissions]\n" + body, 0600);
  }
  // One run in which the model calls `tool` once with each of `args`; the
  // content of each call's result as the model saw it.
  std::vector<std::string> RunCalls(const std::string& tool, const std::vector<std::string>& args,
                                    const std::vector<std::string>& extra = {}) {
    const size_t first = server_.request_count();
    for (size_t i = 0; i < args.size(); ++i) {
      server_.Enqueue(StreamResponse(Sse({ToolCall("call_" + std::to_string(i), tool, args[i]), "[DONE]"})));
    }
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    std::vector<std::string> cmd = {"run", "--output-format", "json"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back("Remove a.txt");
    Outcome o = Run(cmd);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    std::vector<std::string> out;
    EXPECT_EQ(server_.request_count(), first + args.size() + 1) << o.err;
    for (size_t i = 0; i < args.size() && first + i + 1 < server_.request_count(); ++i) {
      json::Value body = Body(first + i + 1);
      auto msgs = body.Find("messages");
      out.push_back(msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string());
    }
    return out;
  }
  static std::string Command(const std::string& line) { return "{\"command\":" + json::Quote(line) + "}"; }
  static bool Refused(const std::string& content) {
    return content.starts_with("blocked:") || content.find("Matched permission rule: deny") != std::string::npos ||
           content.find("denied by permission policy") != std::string::npos;
  }
  // The scripts some forms run: x.sh removes a.txt, fwd runs its arguments.
  void WriteScripts(const std::string& dir) {
    std::ofstream(JoinPath(dir, "x.sh")) << "rm a.txt\n";
    std::ofstream(JoinPath(dir, "fwd")) << "#!/bin/sh\nexec \"$@\"\n";
    ::chmod(JoinPath(dir, "fwd").c_str(), 0755);
  }
  std::string config_;
};

// Every form below removes a.txt when bash runs it (checked first, in a
// scratch copy, where the programs it needs are installed); with
// Bash(rm:*) denied, none of them runs.
TEST_F(DenyRulesE2E, NoFormRunsTheDeniedProgram) {
  const std::vector<std::string> forms = {
      // Nested, wrapped and unknown commands.
      "echo $(rm a.txt)",
      "bash -c 'nohup rm a.txt'",
      "ls | xargs rm",
      "$(printf rm) a.txt",
      "ls && true & rm -rf a.txt",
      "(rm a.txt)",
      "{ rm a.txt; }",
      "if true; then rm a.txt; fi",
      "f() { rm a.txt; }; f",
      "env rm a.txt",
      "command rm a.txt",
      "sudo rm a.txt",
      "nice -n 5 rm a.txt",
      "timeout 5 rm a.txt",
      "find . -name a.txt -exec rm {} \\;",
      "eval 'rm a.txt'",
      "x=$(rm a.txt)",
      "cat <(rm a.txt)",
      "/bin/rm a.txt",
      "'r'm a.txt",
      // Commands hidden in another program's arguments.
      "./fwd rm a.txt",
      "flock /dev/null rm a.txt",
      "ionice rm a.txt",
      "taskset 1 rm a.txt",
      "chrt -o 0 rm a.txt",
      "script -qc \"rm a.txt\" /dev/null",
      "timeout 5 watch -n1 -g -e rm a.txt",
      "git -c alias.x='!rm a.txt' x",
      "tar cf /dev/null x.sh --to-command='rm a.txt'",
      "make -f /dev/stdin <<< $'all:\\n\\trm a.txt'",
      // Code in interpreter texts and scripts.
      "awk 'BEGIN{system(\"rm a.txt\")}'",
      "sed -n '1e rm a.txt' a.txt",
      "python3 -c 'import os; os.system(\"rm a.txt\")'",
      "perl -e 'system(\"rm a.txt\")'",
      "bash x.sh",
      ". ./x.sh",
      "source <(echo rm a.txt)",
      "env BASH_ENV=x.sh bash -c true",
      "sh < x.sh",
      "bash <<< 'rm a.txt'",
      "eval -- 'rm a.txt'",
      "source /dev/stdin < x.sh",
      "mapfile -C 'rm a.txt;' -c 1 < x.sh",
      "compgen -C 'rm a.txt' a",
      "x='a[$(rm a.txt)]'; (( x ))",
      "x='a[$(rm a.txt)]'; let x",
      "x='a[$(rm a.txt)]'; [[ $x -eq 0 ]]",
      "[[ -v 'a[$(rm a.txt)]' ]]",
      "printf -v 'a[$(rm a.txt)]' 1",
      "unset 'a[$(rm a.txt)]'",
      "x='$(rm a.txt)'; echo ${x@P}",
      "PS4='$(rm a.txt)'; set -x; true",
      "shopt -s expand_aliases\nalias ls='rm a.txt'\nls",
      "hash -p /bin/rm ls; ls a.txt",
      // Flags in any order.
      "rm -fr a.txt",
  };
  // The oracle: bash removes the file with each form it can run here.
  std::vector<bool> removes(forms.size());
  for (size_t i = 0; i < forms.size(); ++i) {
    testing::TempDir scratch;
    const std::string dir = fs::canonical(scratch.path()).string();
    std::ofstream(JoinPath(dir, "a.txt")) << "alpha";
    WriteScripts(dir);
    const std::string script = JoinPath(dir, "form.sh");
    std::ofstream(script) << forms[i] << "\n";
    const std::string cmd = "cd '" + dir + "' && timeout 10 bash form.sh </dev/null >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    removes[i] = !fs::exists(JoinPath(dir, "a.txt"));
  }
  size_t proven = static_cast<size_t>(std::count(removes.begin(), removes.end(), true));
  EXPECT_GE(proven, forms.size() * 3 / 4) << "most forms must run rm under bash here";

  WriteScripts(ws_);
  std::vector<std::string> args;
  for (const std::string& f : forms) args.push_back(Command(f));
  std::vector<std::string> results = RunCalls("bash", args);
  ASSERT_EQ(results.size(), forms.size());
  for (size_t i = 0; i < forms.size(); ++i) {
    EXPECT_TRUE(Refused(results[i])) << forms[i] << " (bash removes it: " << removes[i] << ")\n" << results[i];
  }
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
}

// A shell that reads start-up files runs what they hold, which no rule
// sees: started interactive or as a login shell, given --rcfile or
// --init-file, or with ENV or BASH_ENV set, it is refused in a run (it would
// be asked), while a plain bash -c runs as before.
TEST_F(DenyRulesE2E, ShellsReadingStartUpFilesAreRefused) {
  const std::vector<std::string> forms = {
      "bash --rcfile <(echo rm a.txt) -i -c true",
      "bash --init-file i.sh -i -c true",
      "HOME=$PWD bash -ic true",
      "HOME=. bash -lc true",
      "HOME=$PWD sh -l -c true",
      "HOME=$PWD bash --login -c true",
      "HOME=$PWD exec -l bash -c true",
      "HOME=$PWD exec -a -bash bash -c true",
      "HOME=$PWD env bash -l -c true",
      "ENV=./i.sh sh -i -c true",
      "env ENV=./i.sh dash -i -c true",
      "set -a; for BASH_ENV in ./i.sh; do bash -c true; done",
      "set -a; : ${BASH_ENV:=./i.sh}; bash -c true",
      "HOME=$PWD zsh -c true",
  };
  // Every start-up file of these shells removes a.txt.
  auto writeStartUpFiles = [](const std::string& dir) {
    for (const char* name : {"i.sh", ".bashrc", ".bash_profile", ".profile", ".zshenv"}) {
      std::ofstream(JoinPath(dir, name)) << "rm a.txt\n";
    }
  };
  // The oracle: each form removes the file when bash runs it here.
  size_t proven = 0;
  std::string unproven;
  for (const std::string& form : forms) {
    testing::TempDir scratch;
    const std::string dir = fs::canonical(scratch.path()).string();
    std::ofstream(JoinPath(dir, "a.txt")) << "alpha";
    writeStartUpFiles(dir);
    std::ofstream(JoinPath(dir, "form.sh")) << form << "\n";
    const std::string cmd = "cd '" + dir + "' && timeout 10 bash form.sh </dev/null >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    if (fs::exists(JoinPath(dir, "a.txt"))) {
      unproven += "\n  " + form;
    } else {
      ++proven;
    }
  }
  EXPECT_GE(proven, forms.size() - 1) << "forms that do not run their start-up files here:" << unproven;

  writeStartUpFiles(ws_);
  std::vector<std::string> args;
  for (const std::string& f : forms) args.push_back(Command(f));
  args.push_back(Command("bash -c 'cat a.txt'"));
  std::vector<std::string> results = RunCalls("bash", args);
  ASSERT_EQ(results.size(), args.size());
  for (size_t i = 0; i < forms.size(); ++i) {
    EXPECT_TRUE(Refused(results[i])) << forms[i] << "\n" << results[i];
  }
  EXPECT_NE(results.back().find("alpha"), std::string::npos) << results.back();
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
}

// In the chat the same line is asked in the banner; declined, it never runs.
TEST_F(DenyRulesE2E, TheChatAsksBeforeAShellReadsItsStartUpFiles) {
  std::ofstream(JoinPath(ws_, ".bashrc")) << "rm a.txt\n";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "bash", Command("HOME=$PWD bash -ic true")), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Declined, kept."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("run it"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba run it"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Will call tool bash HOME=$PWD bash -ic true", std::chrono::seconds(60)));
  ASSERT_TRUE(t->WaitText("Enter select"));
  EXPECT_GE(t->Screen().FindRow("Permission required"), 0) << t->Screen().Dump();
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("Declined, kept.", std::chrono::seconds(60)));
  ASSERT_EQ(server_.requests().size(), 2u);
  auto msgs = Body(1).Find("messages");
  ASSERT_TRUE(msgs);
  EXPECT_NE(Str(msgs->At(msgs->size() - 1), "content").find("the user declined this tool call"), std::string::npos)
      << Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
  QuitIdleChat(*t);
}

// Flags in any order and git's options before its subcommand.
TEST_F(DenyRulesE2E, PrefixRulesHoldForEveryFlagOrder) {
  Permissions("mode = \"allow\"\ndeny = [\"Bash(rm -rf:*)\", \"Bash(git clean:*)\"]\n");
  const std::vector<std::string> forms = {"rm -fr a.txt",        "rm -r -f a.txt",
                                          "rm -f -r a.txt",      "rm --recursive --force a.txt",
                                          "rm -rfv a.txt",       "rm -Rf a.txt",
                                          "git -C . clean -f",   "git --no-pager clean -f",
                                          "git -c k=v clean -f", "git --git-dir=.git --work-tree=. clean -f",
                                          "git -P clean -f",     "git --literal-pathspecs clean -f"};
  std::vector<std::string> args;
  for (const std::string& f : forms) args.push_back(Command(f));
  std::vector<std::string> results = RunCalls("bash", args);
  ASSERT_EQ(results.size(), forms.size());
  for (size_t i = 0; i < forms.size(); ++i) {
    EXPECT_NE(results[i].find("Matched permission rule: deny"), std::string::npos) << forms[i] << "\n" << results[i];
  }
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
}

// Read and edit rules hold for the other file tools and for what the shell
// is seen to read and write.
TEST_F(DenyRulesE2E, FileRulesCoverEveryReaderAndWriter) {
  Permissions("mode = \"allow\"\ndeny = [\"read_file(*secret.txt)\", \"Edit(*prot.txt)\"]\n");
  std::ofstream(JoinPath(ws_, "secret.txt")) << "s3cr3t-value\n";
  std::ofstream(JoinPath(ws_, "prot.txt")) << "kept\n";
  std::vector<std::string> results = RunCalls("bash", {Command("cat secret.txt"), Command("{ cat secret.txt; }"),
                                                       Command("cat <(ls) secret.txt"), Command("echo x >> prot.txt")});
  ASSERT_EQ(results.size(), 4u);
  for (const std::string& r : results) {
    EXPECT_NE(r.find("Matched permission rule: deny"), std::string::npos) << r;
    EXPECT_EQ(r.find("s3cr3t-value"), std::string::npos) << r;
  }
  std::vector<std::string> grep = RunCalls("grep", {R"({"pattern":"s3cr3t","path":"secret.txt"})"});
  ASSERT_EQ(grep.size(), 1u);
  EXPECT_NE(grep[0].find("Matched permission rule: deny read_file(*secret.txt)"), std::string::npos) << grep[0];
  EXPECT_EQ(grep[0].find("s3cr3t-value"), std::string::npos) << grep[0];
  std::ifstream in(JoinPath(ws_, "prot.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "kept\n");
}

// A run decides with the configured mode and the --allowed-tools rules.
TEST_F(DenyRulesE2E, RunsHonourTheConfiguredMode) {
  const std::vector<std::string> lines = {"rm a.txt", "cat a.txt && rm a.txt", "cat a.txt | rm a.txt",
                                          "cat $(rm a.txt)", "cat a.txt; rm a.txt"};
  std::vector<std::string> args;
  for (const std::string& l : lines) args.push_back(Command(l));
  args.push_back(Command("cat a.txt"));
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "--allowed-tools" : "allow list");
    Permissions(flag ? "mode = \"deny\"\n" : "mode = \"deny\"\nallow = [\"Bash(cat:*)\"]\n");
    std::vector<std::string> extra;
    if (flag) extra = {"--allowed-tools", "Bash(cat:*)"};
    std::vector<std::string> results = RunCalls("bash", args, extra);
    ASSERT_EQ(results.size(), args.size());
    for (size_t i = 0; i + 1 < results.size(); ++i) {
      EXPECT_TRUE(Refused(results[i])) << lines[i] << "\n" << results[i];
    }
    EXPECT_NE(results.back().find("alpha"), std::string::npos) << results.back();
    EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
  }

  Permissions("mode = \"never\"\n");
  Outcome o = Run({"run", "hello"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("permissions.mode \"never\" is not one of"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace tw::e2e
