/*
 * Checks agent presets along the path from text to use: ids and file texts are parsed and
 * rendered, folders are written, listed and resolved, and the resulting preset shapes a prompt and
 * admits tools. An Error converts to true when it holds a failure, so EXPECT_FALSE around a call
 * returning one expects success. The difference between an absent tools list, which restricts
 * nothing, and an empty one recurs in the parsing, admission, rendering and JSON tests. Tests that
 * need files use a fixture with a temporary directory; the others work on values in memory.
 */
#include "agentpreset/preset.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "base/crypto.h"
#include "base/path.h"
#include "imagecodec/imagecodec.h"
#include "testing/temp_home.h"

namespace tw::agentpreset {
namespace {

// Trimming comes before the check for empty, so the blank input "   \t" becomes "default" just as
// "" does.
TEST(AgentPreset, NormalizeID) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "default"},
           {"   \t", "default"},
           {"default", "default"},
           {"  Reviewer \n", "reviewer"},
           {"DEFAULT", "default"},
           {"a-B-9", "a-b-9"},
       }) {
    EXPECT_EQ(NormalizeID(c.in), c.want) << "input: " << c.in;
  }
}

TEST(AgentPreset, DefaultIsBuiltinAndUnrestricted) {
  Preset p = Default();
  EXPECT_EQ(p.id, "default");
  EXPECT_EQ(p.name, "Default");
  EXPECT_EQ(p.scope, "builtin");
  EXPECT_TRUE(p.keep_coding);
  EXPECT_TRUE(p.include_runtime_context);
  EXPECT_FALSE(p.complete);
  EXPECT_FALSE(p.tools.has_value());
  EXPECT_TRUE(p.body.empty());
  EXPECT_TRUE(p.path.empty());
}

std::string PNGDataURL(int w, int h) {
  imagecodec::Image img;
  img.format = "png";
  img.width = w;
  img.height = h;
  // Four bytes a pixel: 128 by 128 takes 65536. The cast comes first so that the product is
  // computed in size_t, not int.
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0x80);
  Result<std::string> png = imagecodec::EncodePNG(img);
  // A non-fatal check, because gtest's ASSERT macros need a function returning void; after a
  // failed encode the URL has an empty payload.
  EXPECT_TRUE(png.ok());
  return "data:image/png;base64," + Base64Encode(png.ok() ? *png : std::string());
}

// The length limit is tested on both sides, 64 passing and 65 failing. The empty id fails here
// although NormalizeID would turn it into "default", so the order of the two calls matters.
TEST(AgentPreset, ValidID) {
  for (std::string id : std::vector<std::string>{"a", "9x", std::string(64, 'b'), "re-view"})
    EXPECT_FALSE(ValidID(id)) << id;
  for (std::string id : std::vector<std::string>{std::string(65, 'b'), "-a", "Ab", "a_b", "a.b", ""}) {
    EXPECT_EQ(ValidID(id).Message(),
              "invalid preset id " + json::Quote(id) +
                  ": use 1-64 lowercase letters, digits or '-', starting with a letter or digit");
  }
}

// Errors are matched by prefix, leaving the parser's own detail after "frontmatter: " or a bad
// pattern free to change. The "mcp: " case expects "mcp:" in its message, so an entry is trimmed
// before it is judged and quoted, and a body of only blanks counts as missing.
TEST(AgentPreset, ParseRules) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"---\nname: x\nbogus: 1\n---\nbody", "frontmatter: "},
      {"---\ncomplete: true\n---\n", "complete: true needs a nonempty body for the system prompt"},
      {"---\nkeep-coding-instructions: false\n---\n  \n",
       "keep-coding-instructions: false needs a body to replace the prompt with"},
      {"---\nicon: Big\n---\nb",
       "icon: \"Big\" must be 1-32 lowercase letters, digits or hyphens, starting with a letter"},
      {"---\nicon-color: red\n---\nb", "icon-color: expected a six-digit hex color"},
      {"---\ntools: [\"mcp__db__q\"]\n---\nb",
       "tools: \"mcp__db__q\" names one MCP tool; presets admit whole servers only (use mcp:<server>)"},
      {"---\ntools: [\"mcp-tool:x\"]\n---\nb",
       "tools: \"mcp-tool:x\" names one MCP tool; presets admit whole servers only (use mcp:<server>)"},
      {"---\ntools: [\"mcp: \"]\n---\nb", "tools: \"mcp:\" is missing a server name"},
      {"---\ntools: [\"re[ad\"]\n---\nb", "tools: bad pattern \"re[ad\": "},
  };
  for (const Case& c : cases) {
    Result<Preset> p = Parse("x", c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_TRUE(HasPrefix(p.error().Message(), c.err)) << p.error().Message();
  }
  // Without front matter the whole text is the body, trimmed at both ends including the "\r\n",
  // and the name falls back to the id.
  Result<Preset> plain = Parse("rev", "  Review carefully.\r\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "rev");
  EXPECT_EQ(plain->body, "Review carefully.");
  EXPECT_TRUE(plain->keep_coding);
  EXPECT_TRUE(plain->Unrestricted());

  Result<Preset> full = Parse("r",
                              "---\nname: \" Rev \"\ntools: [\"bash\", \" bash \", \"\", \"grep\"]\n"
                              "complete: true\n---\nOnly this.\n");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->name, "Rev");
  // Four entries become two: " bash " is trimmed into a duplicate of "bash" and dropped, and the
  // blank entry goes as well.
  EXPECT_EQ(*full->tools, (std::vector<std::string>{"bash", "grep"}));
  EXPECT_EQ(full->Apply("base prompt"), "Only this.");
  // No body is needed here, because neither complete nor a false keep-coding-instructions asks for
  // one. The empty list must stay present, since losing it would turn the tightest restriction
  // into none.
  Result<Preset> empty = Parse("e", "---\ntools: []\n---\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Unrestricted());
  EXPECT_TRUE(empty->tools->empty());
}

TEST(AgentPreset, Apply) {
  Preset p = Default();
  EXPECT_EQ(p.Apply("base"), "base");
  p.body = "extra";
  EXPECT_EQ(p.Apply("base"), "base\n\nextra");
  // A base of only whitespace counts as blank, so no separator or stray blanks end up before the
  // body.
  EXPECT_EQ(p.Apply("  \n"), "extra");
  p.keep_coding = false;
  EXPECT_EQ(p.Apply("base"), "extra");
}

TEST(AgentPreset, Admission) {
  auto prefix = [](std::string_view s) { return "mcp__" + std::string(s) + "__"; };
  Preset p = Default();
  // An unrestricted preset yields an empty std::function. Callers must test it before the call, as
  // invoking an empty one throws std::bad_function_call.
  EXPECT_FALSE(p.ToolAdmission(prefix));
  EXPECT_TRUE(p.AdmitsMCPServer("any"));

  p.tools = std::vector<std::string>{"bash"};
  auto admit = p.ToolAdmission(prefix);
  ASSERT_TRUE(admit);
  // "pwsh" gets in as a shell alias of "bash", and "use_capability" without being listed. A plain
  // entry matches the whole name, which is why "bash2" stays out.
  for (std::string_view t : {"bash", "pwsh", "use_capability"}) EXPECT_TRUE(admit(t)) << t;
  for (std::string_view t : {"read_file", "mcp__db__q", "bash2"}) EXPECT_FALSE(admit(t)) << t;
  EXPECT_TRUE(p.UnmatchedTools({"pwsh"}).empty());
  EXPECT_EQ(p.UnmatchedTools({"grep"}), std::vector<std::string>{"bash"});

  // A glob does not reach MCP tools: "*" admits read_file but neither mcp__db__q nor the server
  // db. Those need an "mcp:" entry.
  p.tools = std::vector<std::string>{"*"};
  admit = p.ToolAdmission(prefix);
  EXPECT_TRUE(admit("read_file"));
  EXPECT_FALSE(admit("mcp__db__q"));
  EXPECT_FALSE(p.AdmitsMCPServer("db"));

  // The reverse holds too: "mcp:*" opens the servers but no ordinary tool such as read_file.
  p.tools = std::vector<std::string>{"mcp:*"};
  admit = p.ToolAdmission(prefix);
  EXPECT_TRUE(admit("mcp__db__q"));
  EXPECT_FALSE(admit("read_file"));
  EXPECT_TRUE(admit("use_capability"));
  EXPECT_TRUE(p.AdmitsMCPServer("x"));

  p.tools = std::vector<std::string>{"mcp:db"};
  admit = p.ToolAdmission(prefix);
  // The server name is trimmed before comparison. For tools, the prefix function turns "db" into
  // "mcp__db__", which mcp__db__q starts with and mcp__web__q does not.
  EXPECT_TRUE(p.AdmitsMCPServer(" db "));
  EXPECT_FALSE(p.AdmitsMCPServer("web"));
  EXPECT_TRUE(admit("mcp__db__q"));
  EXPECT_FALSE(admit("mcp__web__q"));

  p.tools = std::vector<std::string>{};
  admit = p.ToolAdmission(prefix);
  EXPECT_TRUE(admit("use_capability"));
  EXPECT_FALSE(admit("bash"));
}

// The oversized case has 131072 payload characters plus the 22 of the prefix, past 128 KiB, and
// gets the URL error although its base64 is well formed, so size is judged before content. "AB=="
// fails because its unused trailing bits are not zero, which strict decoding refuses.
TEST(AgentPreset, IconImage) {
  EXPECT_FALSE(ValidateIconImage(""));
  EXPECT_FALSE(ValidateIconImage(PNGDataURL(128, 128)));
  const std::string url = "icon-image: expected an embedded PNG data URL up to 128 KiB";
  const std::string square = "icon-image: expected a square PNG up to 128 by 128 pixels";
  struct Case {
    std::string image, want;
  } cases[] = {
      {PNGDataURL(129, 129), square},
      {PNGDataURL(64, 32), square},
      {"data:image/jpeg;base64,AAAA", url},
      {"data:image/png;base64,AA\nAA", url},
      {"data:image/png;base64," + std::string(131072, 'A'), url},
      {"data:image/png;base64,!!!!", "icon-image: invalid base64 data"},
      {"data:image/png;base64,AB==", "icon-image: invalid base64 data"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateIconImage(c.image).Message(), c.want) << c.image.substr(0, 40);
  // A body cut short after a good header.
  std::string whole = PNGDataURL(16, 16).substr(22);
  // The signature and header chunk of a PNG take 33 bytes, so 40 bytes still carry the valid 16 by
  // 16 size and the failure has to come from the image data.
  std::string png = *Base64Decode(whole);
  EXPECT_EQ(ValidateIconImage("data:image/png;base64," + Base64Encode(png.substr(0, 40))).Message(),
            "icon-image: invalid PNG image");
}

// gtest builds a new fixture for each test, so no files carry over. The two accessors only name
// paths and create nothing, which lets tests start with folders that do not exist.
class PresetFolders : public ::testing::Test {
 protected:
  std::string user() const { return tmp_.Join("user"); }
  std::string project() const { return tmp_.Join("ws/.tarnwick/presets"); }
  tw::testing::TempDir tmp_;
};

TEST_F(PresetFolders, ResolveAndList) {
  // Neither folder exists yet: that reads as an unknown id, not as an I/O failure.
  Result<Preset> none = Resolve(user(), project(), "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "agent preset not found: \"x\"");
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  EXPECT_EQ(Resolve(user(), project(), " DEFAULT ")->scope, "builtin");
  ListResult empty = List(user(), project());
  ASSERT_EQ(empty.presets.size(), 1u);
  EXPECT_TRUE(empty.problems.empty());

  tmp_.WriteFile("user/default.md", "x");
  tmp_.WriteFile("user/Caps.md", "x");
  tmp_.WriteFile("user/upper.MD", "x");
  tmp_.WriteFile("user/rev.md", "---\ntools: [\"read_file\", \"grep\"]\n---\nUser body.\n");
  // Of the four files only rev.md loads, joining the built-in default. Caps.md and default.md are
  // reported as problems, while upper.MD is passed over silently because the extension match is
  // case-sensitive.
  ListResult l = List(user(), project());
  ASSERT_EQ(l.presets.size(), 2u);
  EXPECT_EQ(l.presets[1].id, "rev");
  EXPECT_EQ(l.presets[1].scope, "user");
  ASSERT_EQ(l.problems.size(), 2u);
  EXPECT_EQ(l.problems[0].Message(), JoinPath(user(), "Caps.md") +
                                         ": invalid preset id \"Caps\": use 1-64 lowercase letters, digits or '-', "
                                         "starting with a letter or digit");
  EXPECT_EQ(l.problems[1].Message(),
            JoinPath(user(), "default.md") + ": the built-in default preset is read-only; copy it to a new id instead");

  // A cloned repository's preset of the same id: its body, never more tools.
  tmp_.WriteFile("ws/.tarnwick/presets/rev.md",
                 "---\ntools: [\"read_file\", \"bash\"]\ncomplete: true\n---\nProject body.\n");
  Result<Preset> r = Resolve(user(), project(), "rev");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->scope, "project");
  EXPECT_EQ(r->body, "Project body.");
  // The user allows read_file and grep, the project read_file and bash; only read_file is in both.
  EXPECT_EQ(*r->tools, std::vector<std::string>{"read_file"});
  // With no tools key the project preset alone would be unrestricted, so it takes over the user's
  // list whole.
  tmp_.WriteFile("ws/.tarnwick/presets/rev.md", "Project body.\n");
  r = Resolve(user(), project(), "rev");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->tools, (std::vector<std::string>{"read_file", "grep"}));
  l = List(user(), project());
  EXPECT_EQ(l.presets[1].scope, "project");
  EXPECT_EQ(*l.presets[1].tools, (std::vector<std::string>{"read_file", "grep"}));

  // A broken project file hides the user's and fails the resolution.
  tmp_.WriteFile("ws/.tarnwick/presets/rev.md", "---\nnope: 1\n---\nb\n");
  r = Resolve(user(), project(), "rev");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), JoinPath(project(), "rev.md") + ": frontmatter: ")) << r.error().Message();
  l = List(user(), project());
  // Only the default remains: the listing does not fall back to the user's rev.md either, though
  // it is still on disk.
  EXPECT_EQ(l.presets.size(), 1u);
}

// A preset file that links out of its folder is refused, naming it; one
// linked inside the folder loads.
TEST_F(PresetFolders, APresetLinkedOutOfItsFolderIsRefused) {
  tmp_.WriteFile("outside/far.md", "FAR-BODY\n");
  tmp_.WriteFile("ws/.tarnwick/presets/own.md", "Own body.\n");
  // Comes after own.md is written, because a link can only be created in a folder that exists.
  std::filesystem::create_symlink(tmp_.Join("outside/far.md"), JoinPath(project(), "far.md"));
  // A relative target is resolved from the link's own folder, so this one stays inside.
  std::filesystem::create_symlink("own.md", JoinPath(project(), "same.md"));
  Result<Preset> far = Resolve(user(), project(), "far");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(
      far.error().Message().rfind("preset file " + JoinPath(project(), "far.md") + " leads outside " + project(), 0),
      0u)
      << far.error().Message();
  Result<Preset> same = Resolve(user(), project(), "same");
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->body, "Own body.");
}

// The quotes, backslash and tab exercise the escaping. Scope is cleared because Render does not
// write it and Parse leaves it empty; the builtin scope from Default would make the JSON
// comparison fail.
TEST(AgentPreset, RenderReadsBack) {
  Preset p = Default();
  p.id = "r";
  p.name = "Q \"x\" \\ y";
  p.description = "tab\there";
  p.icon = "eye";
  p.icon_color = "#a0B1c2";
  p.body = "Line one.\n\nLine two.";
  p.keep_coding = false;
  p.complete = true;
  p.include_runtime_context = false;
  p.tools = std::vector<std::string>{"bash", "mcp:db", "web_*"};
  p.scope = "";
  const std::string text = Render(p);
  EXPECT_NE(text.find("tools: [\"bash\", \"mcp:db\", \"web_*\"]\n"), std::string::npos) << text;
  Result<Preset> back = Parse("r", text);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << text;
  EXPECT_EQ(*json::Marshal(*back), *json::Marshal(p));
  // An empty list has to be written out, since a missing tools line reads back as unrestricted.
  // Settings at their defaults are left out, as the Default text below shows.
  p.tools = std::vector<std::string>{};
  EXPECT_NE(Render(p).find("tools: []\n"), std::string::npos);
  EXPECT_EQ(Render(Default()),
            "---\nname: \"Default\"\ndescription: \"The standard Tarnwick agent with every tool\"\n---\n");
}

TEST_F(PresetFolders, WriteAndRemove) {
  EXPECT_EQ(Write(user(), "default", "x").error().Message(),
            "the built-in default preset is read-only; copy it to a new id instead");
  EXPECT_EQ(Write("  ", "a", "x").error().Message(), "preset directory is unavailable");
  EXPECT_FALSE(Write(user(), "bad", "---\ncomplete: true\n---\n").ok());
  struct stat st;
  // The folder itself must be absent, so parsing has to come before any directory is created.
  EXPECT_NE(::stat(user().c_str(), &st), 0) << "nothing written";
  Result<Preset> w = Write(user(), " Rev ", "---\ntools: [grep]\n---\nBody\n");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->path, JoinPath(user(), "rev.md"));
  EXPECT_EQ(w->scope, "");
  // The file keeps the given bytes, final newline included; only the parsed body is trimmed, to
  // "Body".
  EXPECT_EQ(tmp_.ReadFile("user/rev.md"), "---\ntools: [grep]\n---\nBody\n");
  EXPECT_EQ(Resolve(user(), "", "rev")->body, "Body");
  EXPECT_FALSE(Remove(user(), "rev"));
  EXPECT_EQ(Remove(user(), "rev").Message(), "agent preset not found: \"rev\"");
}

// A key missing from the JSON leaves the member's initial value, here true. For tools, null
// decodes to absent and [] to a present, empty list.
TEST(AgentPreset, JSONDecodesIncludeRuntimeContextAsTrue) {
  Preset p;
  ASSERT_FALSE(json::UnmarshalInto(R"({"id":"a","tools":null})", p));
  EXPECT_TRUE(p.include_runtime_context);
  EXPECT_FALSE(p.tools);
  ASSERT_FALSE(json::UnmarshalInto(R"({"id":"a","tools":[]})", p));
  ASSERT_TRUE(p.tools);
  EXPECT_TRUE(p.tools->empty());
}

}  // namespace
}  // namespace tw::agentpreset
