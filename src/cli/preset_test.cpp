// The preset command over real preset folders: writes, refusals with their
// codes, the listing and the lookups of both scopes.

#include "cli/preset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Runs presetCommand in-process against a temporary data home and a temporary project folder, then
// compares exit code, standard output and standard error with exact text or fixed parts of it. The
// fixture's Preset() feeds the words and an optional input through temporary files and returns
// what came back as an Outcome. GoogleTest builds a new fixture for each test, but the calls
// inside one test share its folders, so later expectations rest on the files that earlier calls
// wrote or removed.
struct Outcome {
  int code = 0;
  std::string out, err;
};

// Rewinds first, because the command leaves the stream positioned after its last write. It also
// closes f, so a stream can be drained once and must not be used afterwards.
std::string drain(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

class PresetCommandTest : public ::testing::Test {
 protected:
  // Appends --dir so that project scope lands in project_ and not in a repository around the
  // working directory. It stands last, after the words and flags of the test, and args is taken by
  // value to allow that.
  Outcome Preset(std::vector<std::string> args, std::string_view input = "") {
    args.push_back("--dir");
    args.push_back(project_.path());
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Without this rewind a read would start after the input, and --prompt-file - would find no
    // persona.
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome o;
    o.code = presetCommand(args, in, out, err);
    std::fclose(in);
    o.out = drain(out);
    o.err = drain(err);
    return o;
  }
  std::string UserPreset(std::string_view id) const {
    return home_.data_home() + "/presets/" + std::string(id) + ".md";
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(PresetCommandTest, NewWritesTheNameOnlyAndPrintsThePath) {
  Outcome o = Preset({"new", "demo"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, UserPreset("demo") + "\n");
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/presets/demo.md"), "---\nname: \"demo\"\n---\n");

  // The words are valid and only the existing file stands in the way, so the code is 1, not 2.
  Outcome again = Preset({"new", "demo"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "error: preset \"demo\" already exists in user scope; use preset edit\n");
  // The same id in the project scope is free.
  EXPECT_EQ(Preset({"new", "--scope", "project", "demo"}).code, 0);
  Outcome taken = Preset({"new", "demo", "--scope", "project"});
  EXPECT_EQ(taken.err, "error: preset \"demo\" already exists in project scope; use preset edit\n");
}

TEST_F(PresetCommandTest, Refusals) {
  // The edit cases need an existing preset to get as far as their own checks; the same file, read
  // again after the loop, shows that no refusal changed it.
  ASSERT_EQ(Preset({"new", "demo"}).code, 0);
  // Code 2 stands for wrong usage, code 1 for a well-formed request that cannot be carried out.
  // "Default" is refused like "default", so the reserved id is matched without regard to case.
  // --complete fails on demo because that preset has no body.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"rm", "default"}, 1, "error: the built-in default preset is read-only; copy it to a new id instead\n"},
      {{"new", "Default"}, 1, "error: the built-in default preset is read-only; copy it to a new id instead\n"},
      {{"edit", "default", "--name", "x"},
       1,
       "error: the built-in default preset is read-only; copy it to a new id instead\n"},
      {{"edit", "demo", "--complete"}, 2, "error: complete: true needs a nonempty body for the system prompt\n"},
      {{"list", "--scope", "x"}, 2, "error: --scope must be user or project\n"},
      {{"edit", "demo"},
       2,
       "error: preset edit requires --prompt, --prompt-file, --tools, --name, --description, "
       "--keep-coding-instructions, --complete or --include-runtime-context\n"},
      {{"edit", "demo", "--prompt", "a", "--prompt-file", "-"},
       2,
       "error: use only one of --prompt and --prompt-file\n"},
      {{"show", "nope"}, 1, "error: agent preset not found: \"nope\"\n"},
      {{"rm", "nope"}, 1, "error: agent preset not found: \"nope\"\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Preset(c.args);
    EXPECT_EQ(o.code, c.code) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/presets/demo.md"), "---\nname: \"demo\"\n---\n");

  Outcome unknown = Preset({"frob"});
  EXPECT_EQ(unknown.code, 2);
  // rfind(text, 0) looks at position 0 alone, so a result of 0 means that the output starts with
  // text.
  EXPECT_EQ(unknown.err.rfind("unknown preset command \"frob\"\n\nusage:\n  tarnwick preset list", 0), 0u);
  Outcome surplus = Preset({"show", "a", "b"});
  EXPECT_EQ(surplus.code, 2);
  EXPECT_EQ(surplus.err.rfind("usage:\n", 0), 0u);
  // Called directly because Preset() would add --dir, and the word list could then not be empty.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(presetCommand({}, stdin, out, err), 2);
  EXPECT_EQ(drain(out), "");
  EXPECT_EQ(drain(err).rfind("usage:\n", 0), 0u);
}

TEST_F(PresetCommandTest, ListShowEditCopyAndRemove) {
  Outcome empty = Preset({"list", "--json"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out.rfind("{\"presets\":[{\"id\":\"default\",", 0), 0u) << empty.out;
  EXPECT_NE(empty.out.find("\"problems\":[],\"current\":\"default\",\"locked\":false}\n"), std::string::npos)
      << empty.out;

  ASSERT_EQ(Preset({"new", "demo", "--description", "user's"}).code, 0);
  ASSERT_EQ(
      Preset({"new", "demo", "--scope", "project", "--prompt-file", "-", "--description", "<proj>"}, "Be terse.").code,
      0);
  Outcome list = Preset({"list"});
  // What follows the first line is a single row: the project's demo hides the user's preset of the
  // same id.
  EXPECT_EQ(list.out.substr(list.out.find('\n') + 1), "demo                     project    <proj>\n");
  Outcome json = Preset({"list", "--json", "--scope", "user"});
  EXPECT_NE(json.out.find("\"user's\""), std::string::npos) << json.out;
  Outcome shown = Preset({"show", "DEMO"});
  // The lookup ignores case, and the persona read from the input, "Be terse.", gains a final
  // newline.
  EXPECT_EQ(shown.out, "---\nname: \"demo\"\ndescription: \"<proj>\"\n---\nBe terse.\n");
  EXPECT_NE(Preset({"show", "demo", "--scope", "user"}).out.find("user's"), std::string::npos);

  // An edit writes the visible definition's scope; --tools all and [] .
  Outcome edit = Preset({"edit", "demo", "--tools", "read_file, grep"});
  ASSERT_EQ(edit.code, 0) << edit.err;
  EXPECT_EQ(edit.out, project_.Join(".tarnwick/presets/demo.md") + "\n");
  EXPECT_NE(project_.ReadFile(".tarnwick/presets/demo.md").find("tools: [\"read_file\", \" grep\"]"),
            std::string::npos);
  // "all" drops the tools key from the file, while "[]" keeps it with an empty list, so the two
  // must not be merged.
  ASSERT_EQ(Preset({"edit", "demo", "--tools", "all"}).code, 0);
  EXPECT_EQ(project_.ReadFile(".tarnwick/presets/demo.md").find("tools:"), std::string::npos);
  ASSERT_EQ(Preset({"edit", "demo", "--tools", "[]"}).code, 0);
  EXPECT_NE(project_.ReadFile(".tarnwick/presets/demo.md").find("tools: []"), std::string::npos);
  Outcome mcp = Preset({"edit", "demo", "--tools", "mcp__srv__tool"});
  EXPECT_EQ(mcp.code, 2);
  EXPECT_NE(mcp.err.find("presets admit whole servers only"), std::string::npos) << mcp.err;

  Outcome copy = Preset({"copy", "default", "mine"});
  ASSERT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(copy.out, UserPreset("mine") + "\n");
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/presets/mine.md").rfind("---\nname: \"mine\"\ndescription: ", 0), 0u);

  // rm takes the project file first, then the user's.
  EXPECT_EQ(Preset({"rm", "demo"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(project_.Join(".tarnwick/presets/demo.md")));
  // Each rm deletes one file: the user's demo outlives the first call and goes with the second.
  EXPECT_TRUE(std::filesystem::exists(UserPreset("demo")));
  EXPECT_EQ(Preset({"rm", "demo"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(UserPreset("demo")));
}

}  // namespace
}  // namespace tw::cli
