/*
 * Pins down how tool calls are classified and what a receipt takes from their JSON arguments. The
 * first tests drive ClassifyEffect through a helper and check the full profile, then its reduction
 * to coarse effects. A grid of tools and argument texts then checks that the shorter entry points
 * agree with that route. The receipt tests cover the strictness of the argument parsing and the
 * differences between what a receipt, a ledger and ToolCallPaths keep of the same paths.
 */
#include "evidence/effects.h"

#include "evidence/receipt.h"
#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

// Sets neither hint nor paths, so the classification rests on the name, the read-only flag and
// whatever paths the arguments hold.
EffectProfile Classify(std::string name, std::string args, bool read_only = false) {
  EffectInput in;
  in.tool_name = std::move(name);
  in.args = std::move(args);
  in.read_only = read_only;
  return ClassifyEffect(in);
}

TEST(EffectsTest, ShellCommands) {
  EffectProfile ls = Classify(" Bash ", R"({"command":"ls -la"})");
  EXPECT_TRUE(ls.known && ls.read_only);
  EXPECT_EQ(ls.reason, "read_only");
  EXPECT_TRUE(ls.targets.empty());
  EXPECT_FALSE(ToToolEffects(ls).state_mutation);
  EXPECT_EQ(ToToolEffects(ls).reason, "read_only");

  // A JSON array is valid JSON but not an object, so the command is never looked at and the call
  // is treated as changing everything it might.
  EffectProfile arr = Classify("bash", R"(["ls"])");
  EXPECT_FALSE(arr.known);
  EXPECT_TRUE(arr.workspace_write);
  EXPECT_EQ(arr.reason, "unknown");
  ToolEffects te = ToToolEffects(arr);
  EXPECT_TRUE(te.state_mutation && te.workspace_mutation && te.content_mutation);
  EXPECT_EQ(te.reason, "unknown command");

  // A command that is not a string is handled as an empty one, so the reason comes from the shell
  // classifier and not from the argument check.
  EffectProfile empty = Classify("bash", R"({"command":7})");
  EXPECT_FALSE(empty.known);
  EXPECT_EQ(empty.reason, "empty command");

  EffectProfile push = Classify("bash", R"({"command":"git push --force origin main"})");
  EXPECT_TRUE(push.known && push.external_state && push.uses_network && push.destructive && push.irreversible);
  EXPECT_EQ(push.reason, "external_state");
  EXPECT_EQ(push.TargetKeys(), std::vector<std::string>{"external"});

  // The force check compares whole words, so the form with =origin/main does not set the
  // destructive flag.
  EffectProfile lease = Classify("bash", R"({"command":"git push --force-with-lease=origin/main origin main"})");
  EXPECT_TRUE(lease.external_state);
  EXPECT_FALSE(lease.destructive);

  // The rm check reads the raw text, so a harmless echo is both read_only by reason and
  // destructive by flag.
  EffectProfile quoted = Classify("bash", R"({"command":"echo 'rm -rf /'"})");
  EXPECT_EQ(quoted.reason, "read_only");
  EXPECT_TRUE(quoted.destructive && quoted.irreversible);

  BashCallEffects reader = ClassifyBashToolCall(R"({"command":"cat a.txt"})");
  EXPECT_TRUE(reader.read_only);
  EXPECT_FALSE(ClassifyBashToolCall(R"({"command":"rm a.txt"})").read_only);
}

TEST(EffectsTest, ToolNames) {
  EffectProfile mcp = Classify("mcp__server__tool", "{}");
  EXPECT_FALSE(mcp.known);
  EXPECT_TRUE(mcp.privileged && mcp.OpaqueWriter());
  EXPECT_EQ(mcp.reason, "opaque_writer");

  // The same tool and arguments as above, but a present hint is enough to make the call known, and
  // its destructive mark decides the reason.
  EffectInput hinted;
  hinted.tool_name = "mcp__server__tool";
  hinted.args = "{}";
  hinted.hint.present = true;
  hinted.hint.destructive = true;
  EffectProfile h = ClassifyEffect(hinted);
  EXPECT_TRUE(h.known && h.workspace_write && h.destructive);
  EXPECT_EQ(h.reason, "annotation_destructive");

  // The meta tool name is matched in its exact case, while the names tried after it are
  // lower-cased first, as ASK shows.
  EXPECT_EQ(Classify("Task", "{}").reason, "workspace_write");
  EXPECT_TRUE(Classify("task", "{}").read_only);
  EXPECT_TRUE(Classify("ASK", "{}").read_only);
  EXPECT_TRUE(Classify("todo_write", "{}").read_only);
  EXPECT_TRUE(Classify("remember", "{}").host_state);
  EXPECT_TRUE(Classify("message_agent", "{}").host_state);

  EffectProfile del = Classify("delete_file", R"({"path":"a.go"})");
  EXPECT_TRUE(del.known && del.workspace_write && del.destructive);
  EXPECT_EQ(del.reason, "destructive");
  EXPECT_EQ(del.TargetKeys(), std::vector<std::string>{"file:a.go"});

  // " a/ " and "a/" are the same path once trimmed, so three entries give two targets, and the
  // slash makes the first a directory.
  EffectProfile dirs = Classify("write_file", R"({"paths":[" a/ ","a/","b"]})");
  ASSERT_EQ(dirs.targets.size(), 2u);
  EXPECT_EQ(dirs.targets[0], (Target{"a/", TargetKind::kDir}));
  EXPECT_EQ(dirs.targets[1], (Target{"b", TargetKind::kFile}));

  EXPECT_EQ((Target{"src\\pkg\\..\\app.go", TargetKind::kFile}).Key(), "file:src/app.go");
  EXPECT_EQ((Target{"", TargetKind::kExternal}).Key(), "external");
  // A kind outside the enum still yields a usable key with the generic word.
  EXPECT_EQ((Target{"x", static_cast<TargetKind>(0)}).Key(), "target:x");
  EXPECT_EQ((Target{"C:\\", TargetKind::kDir}).Key(), "dir:C:/");
}

// The paths are read from the members that name them; every other member is
// only passed over, yet the whole text must still be one valid JSON object.
// A caller that read the paths already gets the classification of the
// arguments themselves, for every kind of tool and argument text.
TEST(EffectsTest, ClassifyingWithTheArgumentsPathsAgrees) {
  const std::string_view tools[] = {"write_file",  "edit_file",  "bash",     "read_file", "mcp__srv__put",
                                    "delete_file", "todo_write", "remember", "hand_turn"};
  const std::string_view args[] = {R"({"path":" a.txt ","content":"x"})",
                                   R"({"paths":["a","b","a"],"file_path":"c"})",
                                   R"({"command":"rm -rf build","path":"d"})",
                                   R"({"command":"ls"})",
                                   R"({"content":"no path"})",
                                   R"(["a"])",
                                   "",
                                   R"({"path":"a",})"};
  // Nine tools, eight argument texts and two flags give 144 combinations. The expected value goes
  // through in.args, the others pass the arguments as a view, with and without paths read
  // beforehand.
  for (std::string_view tool : tools) {
    for (std::string_view a : args) {
      for (bool read_only : {false, true}) {
        SCOPED_TRACE(std::string(tool) + " " + std::string(a));
        const ToolEffects want = ToToolEffects(Classify(std::string(tool), std::string(a), read_only));
        EXPECT_EQ(ClassifyToolCall(tool, a, read_only), want);
        EXPECT_EQ(ClassifyToolCall(tool, a, read_only, ToolCallPaths(a)), want);
      }
    }
  }
  // The receipt reads the arguments once for its fields and its mutation.
  const Receipt r = ReceiptFromToolCall("mcp__srv__put", R"({"path":"a","command":"x"})", true, false);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"a"}));
  // Only content_mutation is compared with the receipt's flag. The path in the arguments keeps
  // this MCP tool out of the opaque case.
  EXPECT_EQ(r.mutation, ClassifyToolCall("mcp__srv__put", R"({"path":"a"})", false).content_mutation);
}

TEST(ReceiptTest, PathsOfArgumentsReadOnlyTheirMembersOfAValidObject) {
  const std::vector<std::string> none;
  const std::vector<std::string> a{"a"};
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  // With a repeated member the last one wins, escaped member names are decoded, and file_path
  // comes before paths whatever their order in the text. One syntax error anywhere, even after the
  // path, yields no paths at all: a trailing comma, a leading zero, a raw tab in a string or a
  // bare member name.
  const Case cases[] = {
      {R"({"path":"a","content":"x\ny \"q\" \u00e9"})", a},
      {" {\n \"content\" : [1, {\"k\": [true, null, -1.5e3]}] ,\t\"path\" : \"a\" } \r\n", a},
      {R"({"path":"b","path":"a"})", a},
      {R"({"pa\u0074h":"a","other":{}})", a},
      {R"({"content":"x","paths":["a","b"],"file_path":"c"})", {"c", "a", "b"}},
      {"{}", none},
      {"", none},
      {R"(["a"])", none},
      {R"({"path":"a"} x)", none},
      {R"({"path":"a","content":"\q"})", none},
      {R"({"path":"a","content":"abc)", none},
      {R"({"path":"a" "b":1})", none},
      {R"({"path":"a",})", none},
      {R"({"path":"a","n":01})", none},
      {"{\"path\":\"a\",\"c\":\"tab\tinside\"}", none},
      {R"({path:"a"})", none},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolCallPaths(c.args), c.want) << c.args;

  // A write's large content with escapes on every line beside its path.
  std::string content;
  // Each round appends a line with two escaped quotes and an escaped newline, so the string stays
  // valid JSON while forcing the reader through many escapes before it meets the path.
  for (int i = 0; i < 20000; ++i) content += "line \\\"" + std::to_string(i) + "\\\"\\n";
  const std::string args = R"({"content":")" + content + R"(","path":"big.txt"})";
  EXPECT_EQ(ToolCallPaths(args), (std::vector<std::string>{"big.txt"}));
  Receipt r = ReceiptFromToolCall("write_file", args, true, false);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"big.txt"}));
  EXPECT_EQ(r.args.str(), args);
  EXPECT_EQ(ReceiptFromToolCall("bash", R"({"description":"x","command":" ls "})", true, false).command, "ls");
  // The invalid escape sits in another member, yet the command is left empty because the whole
  // text has to parse.
  EXPECT_TRUE(ReceiptFromToolCall("bash", R"({"description":"x\z","command":"ls"})", true, false).command.empty());
}

TEST(ReceiptTest, FromToolCall) {
  Receipt r = ReceiptFromToolCall("edit_file", R"({"path":" a.txt ","paths":["b.txt"," ","a.txt"]})", true, false);
  EXPECT_TRUE(r.write);
  EXPECT_FALSE(r.read);
  EXPECT_TRUE(r.mutation);
  // The name decides here: an edit declared read-only is still recorded as a write.
  Receipt declared = ReceiptFromToolCall("edit_file", "{}", true, true);
  EXPECT_TRUE(declared.write);
  EXPECT_FALSE(declared.read);
  // Three levels of cleaning for the same input: the receipt keeps the blank and the repeat from
  // the list, recording it drops the blank, and ToolCallPaths also drops the repeat.
  EXPECT_EQ(r.paths, (std::vector<std::string>{"a.txt", "b.txt", " ", "a.txt"}));
  Ledger l;
  EXPECT_EQ(l.Record(r).paths, (std::vector<std::string>{"a.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(ToolCallPaths(R"({"path":" a.txt ","paths":["b.txt"," ","a.txt"]})"),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  // One element that is not a string discards the whole list, not just that element.
  EXPECT_TRUE(ToolCallPaths(R"({"paths":[1,"a"]})").empty());

  Receipt bash = ReceiptFromToolCall("BASH", R"({"command":" make test "})", true, false);
  EXPECT_EQ(bash.command, "make test");
  EXPECT_FALSE(bash.read);

  // The profile is taken only for the exact lower-case name, and is trimmed.
  EXPECT_TRUE(ReceiptFromToolCall("Task", R"({"profile":"x"})", true, false).profile.empty());
  EXPECT_EQ(ReceiptFromToolCall("task", R"({"profile":" x "})", true, false).profile, "x");

  Receipt todo =
      ReceiptFromToolCall("todo_write", R"({"todos":[{"Content":" a ","STATUS":"done"},{"content":"b"}]})", true, true);
  EXPECT_FALSE(todo.read);
  EXPECT_FALSE(todo.mutation);
  EXPECT_EQ(todo.todos, (std::vector<TodoItem>{{"a", "done"}, {"b", ""}}));

  // Arguments of the wrong shape leave the fields empty, but the write and mutation flags still
  // follow from the name.
  Receipt bad = ReceiptFromToolCall("write_file", "[1]", false, false);
  EXPECT_TRUE(bad.write && bad.mutation);
  EXPECT_TRUE(bad.paths.empty() && bad.command.empty());

  // An unlisted name counts as a read because it is declared read-only, while read_file counts
  // even without that declaration.
  EXPECT_TRUE(ReceiptFromToolCall("search", "{}", true, true).read);
  EXPECT_TRUE(ReceiptFromToolCall("read_file", "{}", true, false).read);
}

}  // namespace
}  // namespace tw::evidence
