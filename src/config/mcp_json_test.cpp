/*
 * Exercises loading and editing of a workspace's MCP server file, together with the helpers that
 * redact URLs and validate entries. The file tests run in a temporary home and a temporary
 * project: they write raw JSON, call a load or an edit, then compare parsed entries or the exact
 * bytes left on disk. Some also load the full configuration, to see how these servers combine with
 * plug-ins from TOML or how a broken file is reported. Redaction and validation touch no files and
 * run as tables of inputs and expected results.
 */
#include "config/mcp_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/load.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MCPJSONTest : public ::testing::Test {
 protected:
  std::string Path() const { return project_.Join(".mcp.json"); }
  std::string Read() const { return project_.ReadFile(".mcp.json"); }
  // A failed load is recorded as a test failure and replaced by an empty Config, so callers can
  // dereference the result unchecked. EXPECT is needed here because ASSERT returns without a value
  // and does not compile in a function that returns one.
  std::unique_ptr<Config> MustLoad() {
    Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project_.path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    return cfg.ok() ? std::move(*cfg) : std::make_unique<Config>();
  }

  // What a test writes below home/.tarnwick here is loaded as the user configuration, so its
  // plug-ins carry the source user_config.
  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(MCPJSONTest, LoadsSortedEntriesAndMergesByPrecedence) {
  // The user's docs stands between first and last, so the merge below shows whether an overridden
  // entry keeps its place.
  home_.WriteFile("home/.tarnwick/config.toml",
                  "[[plugins]]\nname = \"first\"\ncommand = \"f\"\n[[plugins]]\nname = \"docs\"\ncommand = \"user\"\n"
                  "[[plugins]]\nname = \"last\"\ncommand = \"l\"\n");
  // The servers are out of order on purpose, b gives its arguments inside the command string, and
  // a spells Type and URL in another letter case.
  project_.WriteFile(".mcp.json",
                     R"({"mcpServers": {"b": {"command": "npx -y srv"}, "docs": {"command": "ws"},
                         "a": {"Type": "http", "URL": "https://h/mcp", "auto_start": false}}})");
  Result<std::vector<PluginEntry>> entries = loadMCPJSON(Path());
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].url, "https://h/mcp");
  EXPECT_EQ((*entries)[0].auto_start, std::optional<bool>(false));
  // The single string "npx -y srv" is split at its spaces into the command npx and the arguments
  // -y and srv.
  EXPECT_EQ((*entries)[1].command, "npx");
  EXPECT_THAT((*entries)[1].args, ElementsAre("-y", "srv"));
  EXPECT_EQ((*entries)[2].source, kSourceProjectMCPJSON);

  std::unique_ptr<Config> cfg = MustLoad();
  std::vector<std::string> names;
  for (const PluginEntry& p : cfg->plugins) names.push_back(p.name + ":" + p.source);
  // The project's docs replaces the user's entry at index 1, while the new names a and b are
  // appended after last in ascending order.
  EXPECT_THAT(names, ElementsAre("first:user_config", "docs:project_mcp_json", "last:user_config", "a:project_mcp_json",
                                 "b:project_mcp_json"));
  EXPECT_EQ(cfg->plugins[1].command, "ws");

  // A third docs, now in the project's TOML file, wins over both the .mcp.json entry and the
  // user's.
  project_.WriteFile("tarnwick.toml", "[[plugins]]\nname = \"docs\"\ncommand = \"toml\"\n");
  cfg = MustLoad();
  for (const PluginEntry& p : cfg->plugins) {
    if (p.name == "docs") {
      EXPECT_EQ(p.command, "toml");
    }
  }
}

TEST_F(MCPJSONTest, UTF16FileLoads) {
  const std::string text = R"({"mcpServers":{"x":{"command":"srv"}}})";
  // FF FE is the byte order mark of little-endian UTF-16. The loop adds a zero high byte to each
  // character, which is a correct encoding only because the text is ASCII.
  std::string bytes = "\xFF\xFE";
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  project_.WriteFile(".mcp.json", bytes);
  Result<std::vector<PluginEntry>> entries = loadMCPJSON(Path());
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].command, "srv");

  // Removing the last server leaves an empty mcpServers object rather than dropping the member,
  // and the file comes back as UTF-8 without a byte order mark.
  ASSERT_TRUE(RemoveMCPJSONPlugin(Path(), "x").ok());
  EXPECT_EQ(Read(), "{\n  \"mcpServers\": {}\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MCPJSONTest, UnusableFilesOnLoadAndEdit) {
  // The flag tells whether an edit fails as well as the load. A string for args breaks only the
  // load: the upsert adds server n and carries x along as raw JSON without interpreting its
  // members.
  const std::pair<std::string, bool> cases[] = {
      {R"({"mcpServers": []})", true},
      {R"({"mcpServers": {"x": {"args": "a b"}}})", false},
      {"[1]", true},
      {"{", true},
  };
  PluginEntry e;
  e.name = "n";
  e.command = "c";
  for (const auto& [text, edit_fails] : cases) {
    project_.WriteFile(".mcp.json", text);
    EXPECT_FALSE(loadMCPJSON(Path()).ok()) << text;
    std::unique_ptr<Config> cfg = MustLoad();
    // An invalid file does not fail the whole configuration load. MustLoad still succeeds, and the
    // failure shows up as a warning that names the path.
    EXPECT_THAT(cfg->LoadWarnings(),
                Contains(::testing::StartsWith("project .mcp.json is invalid (mcp config " + Path() + ": ")))
        << text;
    Result<bool> up = UpsertMCPJSONPlugin(Path(), e);
    EXPECT_EQ(!up.ok(), edit_fails) << text;
    // A refused edit must leave the file exactly as it was.
    if (edit_fails) {
      EXPECT_EQ(Read(), text);
    }
  }
  project_.WriteFile(".mcp.json", R"({"mcpServers": []})");
  EXPECT_EQ(UpsertMCPJSONPlugin(Path(), e).error().Message(),
            "mcp config " + Path() + ": mcpServers must be an object");
}

TEST_F(MCPJSONTest, MissingOrEmptyFiles) {
  Result<std::vector<PluginEntry>> none = loadMCPJSON(Path());
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  // A project without the file is the normal case, so it must not produce a warning either.
  EXPECT_THAT(MustLoad()->LoadWarnings(), IsEmpty());

  PluginEntry e;
  e.name = "x";
  e.command = "srv";
  // The test creates neither deep nor dir, so the upsert has to make the parent directories
  // itself.
  const std::string nested = project_.Join("deep/dir/.mcp.json");
  Result<bool> added = UpsertMCPJSONPlugin(nested, e);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(project_.ReadFile("deep/dir/.mcp.json"),
            "{\n  \"mcpServers\": {\n    \"x\": {\n      \"command\": \"srv\"\n    }\n  }\n}\n");

  // A null mcpServers counts as having no servers, unlike the array refused above. The unknown
  // member other survives, and top-level members are written in key order.
  project_.WriteFile(".mcp.json", R"({"other": 1, "mcpServers": null})");
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), e).ok());
  EXPECT_EQ(Read(),
            "{\n  \"mcpServers\": {\n    \"x\": {\n      \"command\": \"srv\"\n    }\n  },\n  \"other\": 1\n}\n");
  // A null document is likewise accepted as an empty one.
  project_.WriteFile(".mcp.json", "null");
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), e).ok());
}

TEST_F(MCPJSONTest, UpsertKeepsUnknownMembersAndUntouchedServers) {
  // Number spellings such as 1e3 and 1.50 and the member order inside keep would be lost if the
  // file were parsed and printed again, so they show that untouched parts stay raw.
  project_.WriteFile(".mcp.json",
                     "{\"z\": 1e3, \"mcpServers\": {\n"
                     "  \"keep\": {\"url\": \"https://h/?a=1&b=<2>\", \"type\": \"http\", \"n\": 1.50},\n"
                     "  \"docs\": {\"url\": \"https://old\", \"headers\": {\"A\": \"b\"}, \"note\": \"hi\", "
                     "\"type\": \"http\"}}}");
  PluginEntry e;
  e.name = "docs";
  e.command = "node";
  e.args = {"s.js"};
  // Timeouts of zero are accepted but not written: the expected text below has no timeout member.
  e.startup_timeout_seconds = 0;
  e.tool_timeout_seconds = {{"t", 0}};
  Result<bool> added = UpsertMCPJSONPlugin(Path(), e);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  // False means that docs existed already. Turning it from an http into a stdio server drops url,
  // headers and type, while the unknown note stays.
  EXPECT_FALSE(*added);
  EXPECT_EQ(Read(),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"docs\": {\n"
            "      \"args\": [\n        \"s.js\"\n      ],\n"
            "      \"command\": \"node\",\n"
            "      \"note\": \"hi\"\n"
            "    },\n"
            "    \"keep\": {\n"
            // An untouched server keeps its bytes: no & rewritten as \u0026.
            "      \"url\": \"https://h/?a=1&b=<2>\",\n"
            "      \"type\": \"http\",\n"
            "      \"n\": 1.50\n"
            "    }\n"
            "  },\n"
            "  \"z\": 1e3\n"
            "}\n");

  PluginEntry http;
  http.name = "h";
  // The upper-case type and the padded URL must come back as http and without the surrounding
  // spaces.
  http.type = "HTTP";
  http.url = " https://x/mcp ";
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), http).ok());
  Result<std::optional<PluginEntry>> got = LoadMCPJSONPlugin(Path(), "h");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->type, "http");
  EXPECT_EQ((*got)->url, "https://x/mcp");

  PluginEntry bad;
  bad.name = "x";
  bad.type = "SSE";
  // The message quotes the type as the caller spelled it, not in lower case.
  EXPECT_EQ(UpsertMCPJSONPlugin(Path(), bad).error().Message(), "plugin \"x\": unknown type \"SSE\" (want stdio|http)");

  project_.WriteFile(".mcp.json", R"({"mcpServers": {"s": "str"}})");
  // A server whose value is a string has no members to merge with, so the upsert refuses it
  // instead of overwriting it.
  EXPECT_EQ(UpsertMCPJSONPlugin(Path(),
                                [] {
                                  PluginEntry p;
                                  p.name = "s";
                                  p.command = "c";
                                  return p;
                                }())
                .error()
                .Message(),
            "mcp config " + Path() + ": server \"s\" is not an object");
}

// The edits work on the members loading reads, whatever their letter case.
TEST_F(MCPJSONTest, EditsUseTheMembersLoadingReads) {
  project_.WriteFile(".mcp.json",
                     "{\"McpServers\": {\"a\": {\"command\": \"old\", \"URL\": \"u\"}, "
                     "\"b\": {\"Type\": \"http\", \"Url\": \"https://b/?x=1&y=2\"}}}");
  PluginEntry e;
  e.name = "b";
  e.command = "srv";
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), e).ok());
  // The file's own spelling McpServers is kept, and a is not touched. In b both Type and Url must
  // go although their case differs from the writer's; a leftover Type would make loading read b as
  // an http server still.
  EXPECT_EQ(Read(),
            "{\n  \"McpServers\": {\n"
            "    \"a\": {\n      \"command\": \"old\",\n      \"URL\": \"u\"\n    },\n"
            "    \"b\": {\n      \"command\": \"srv\"\n    }\n  }\n}\n");
  Result<std::vector<PluginEntry>> loaded = loadMCPJSON(Path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].command, "old");
  EXPECT_EQ((*loaded)[1].type, "");
  EXPECT_EQ((*loaded)[1].command, "srv");

  // Removal has to find the servers under the spelling McpServers too.
  Result<bool> removed = RemoveMCPJSONPlugin(Path(), "a");
  ASSERT_TRUE(removed.ok() && *removed);
  EXPECT_EQ(Read(), "{\n  \"McpServers\": {\n    \"b\": {\n      \"command\": \"srv\"\n    }\n  }\n}\n");

  // Two spellings: a rewrite in key order could change which one loads.
  project_.WriteFile(".mcp.json", R"({"mcpservers": {"a": {"command": "x"}}, "mcpServers": {}})");
  Result<bool> refused = UpsertMCPJSONPlugin(Path(), e);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("more than one mcpServers member"));
  EXPECT_EQ(Read(), R"({"mcpservers": {"a": {"command": "x"}}, "mcpServers": {}})");

  // Bytes that are no UTF-8 would be kept beside rewritten text.
  const std::string bad = "{\"mcpServers\": {\"k\xff\xfe\": {\"command\": \"x\", \"note\": \"\x97\x8b\"}}}";
  // The bad bytes sit in a server that the edit does not address, yet the whole edit is refused
  // and the file stays as it is.
  project_.WriteFile(".mcp.json", bad);
  refused = UpsertMCPJSONPlugin(Path(), e);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("not valid UTF-8"));
  EXPECT_EQ(Read(), bad);
}

TEST_F(MCPJSONTest, ClearAuthentication) {
  const std::string clean = R"({"mcpServers": {"x": {"command": "c", "env": {"PATH": "/bin"}}}})";
  project_.WriteFile(".mcp.json", clean);
  // PATH is no credential, so nothing changes: the flag is false and the file is not even laid out
  // anew.
  Result<std::pair<bool, PluginEntry>> r = clearMCPJSONAuthentication(Path(), "x");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->first);
  EXPECT_EQ(Read(), clean);

  project_.WriteFile(".mcp.json",
                     R"({"mcpServers": {"x": {"type": "http", "url": "https://u:p@h/m?token=t&page=2",
                         "headers": {"Authorization": "Bearer t"}, "env": {"API_TOKEN": "t", "MODE": "1"}}}})");
  r = clearMCPJSONAuthentication(Path(), "x");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The user information, the token parameter, the Authorization header and API_TOKEN all go,
  // while page=2 and MODE stay.
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second.url, "https://h/m?page=2");
  EXPECT_THAT(r->second.headers, IsEmpty());
  // The headers member disappears once its last header is removed; env stays because MODE is left
  // in it.
  EXPECT_EQ(Read(),
            "{\n  \"mcpServers\": {\n    \"x\": {\n      \"env\": {\n        \"MODE\": \"1\"\n      },\n"
            "      \"type\": \"http\",\n      \"url\": \"https://h/m?page=2\"\n    }\n  }\n}\n");
  EXPECT_EQ(clearMCPJSONAuthentication(Path(), "nope").error().Message(),
            "clear plugin authentication: no plugin \"nope\"");
}

TEST(RedactMCPURLTest, Cases) {
  // A redacted URL has its query encoded again in byte order of the keys, so Key comes before
  // api_key, and <redacted> appears percent-encoded. Text with nothing to hide returns unchanged,
  // outer spaces included. The escape %zz is invalid, so that text is no URL and is replaced whole
  // because of its bearer token; 100% is no URL either but holds no credential.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/x?token=a&page=2", "https://h/x?page=2&token=%3Credacted%3E"},
      {"https://h/x?api_key=a&Key=b&page=2", "https://h/x?Key=%3Credacted%3E&api_key=%3Credacted%3E&page=2"},
      {"  https://h/x?page=2  ", "  https://h/x?page=2  "},
      {"", ""},
      {"bearer abc%zz", "<redacted>"},
      {"Bearer abc", "Bearer abc"},
      {"100%", "100%"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactMCPURL(in), want) << in;
  // Only the absence of the secret and the presence of the marker are checked, which leaves the
  // exact spelling of the redacted user part open.
  const std::string with_password = RedactMCPURL("https://user:s3cret@h/x");
  EXPECT_EQ(with_password.find("s3cret"), std::string::npos);
  EXPECT_NE(with_password.find("redacted"), std::string::npos);
  // A user name alone often is the token.
  const std::string user_only = RedactMCPURL("https://ghp_token@h/x");
  EXPECT_EQ(user_only.find("ghp_token"), std::string::npos) << user_only;
  EXPECT_NE(user_only.find("redacted"), std::string::npos);
}

TEST(ValidatePluginTest, Cases) {
  auto entry = [](std::string name, std::string type, std::string command, std::string url) {
    PluginEntry e;
    e.name = std::move(name);
    e.type = std::move(type);
    e.command = std::move(command);
    e.url = std::move(url);
    return e;
  };
  // An empty expected text means that the entry is valid. Names, commands and URLs of blanks count
  // as missing, and the type is matched without regard to letter case.
  const std::pair<PluginEntry, const char*> cases[] = {
      {entry(" ", "", "c", ""), "plugin: name is required"},
      {entry("x", "", "  ", ""), "plugin \"x\": command is required for a stdio server"},
      {entry("x", "http", "", " "), "plugin \"x\": url is required for a http server"},
      {entry("x", "sse", "", "u"), "plugin \"x\": unknown type \"sse\" (want stdio|http)"},
      {entry("x", "streamable-http", "", "u"), ""},
      {entry("x", "STDIO", "c", ""), ""},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(validatePlugin(e).Message(), want) << e.name << e.type;
  PluginEntry t = entry("x", "", "c", "");
  t.tool_timeout_seconds = {{"a", -1}};
  EXPECT_EQ(validatePlugin(t).Message(), "plugin \"x\": tool_timeout_seconds[\"a\"] must be >= 0");
  t.tool_timeout_seconds = {{" ", 1}};
  EXPECT_EQ(validatePlugin(t).Message(), "plugin \"x\": tool_timeout_seconds contains an empty tool name");
  // Validation reports only the first failure, so the bad tool entry is cleared before the call
  // timeout is tried.
  t.tool_timeout_seconds.clear();
  t.call_timeout_seconds = -1;
  EXPECT_EQ(validatePlugin(t).Message(), "plugin \"x\": call_timeout_seconds must be >= 0");
}

}  // namespace
}  // namespace tw::config
