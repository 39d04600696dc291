#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>
#include "base/strings.h"
#include "gtest/gtest.h"
#include "installsource/internal.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::installsource {
namespace {

using nlohmann::json;

// A tool over a workspace in the temporary home, with a resolver of fixed
// names (any other name does not resolve).
struct Fixture {
  testing::TempHome home;
  std::string root = home.Join("work");
  std::vector<std::string> approvals;

  Fixture() { std::filesystem::create_directories(root); }

  std::shared_ptr<InstallSourceTool> Tool(Options o = {}) {
    o.root = root;
    o.home = home.home();
    if (!o.resolver) {
      o.resolver = [](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
        static const std::map<std::string, std::vector<std::string>, std::less<>> kNames = {
            {"intranet.test", {"192.168.1.5"}}, {"here.test", {"127.0.0.1"}}};
        auto it = kNames.find(host);
        if (it == kNames.end()) return Errorf("lookup %s: no such host", host);
        return it->second;
      };
    }
    return std::make_shared<InstallSourceTool>(std::move(o));
  }
};

json Call(const InstallSourceTool& t, const json& args) {
  auto out = t.Execute(Background(), args.dump());
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? json::parse(*out) : json();
}

std::string Skill(std::string_view name, std::string_view desc = "Does things.") {
  return Sprintf("---\nname: %s\ndescription: %s\n---\n# %s\n\nSteps.\n", name, desc, name);
}

TEST(InstallSourceProtocol, OpsPlanIdentityAndStalePlans) {
  Fixture f;
  f.home.WriteFile("work/skills/alpha/SKILL.md", Skill("alpha"));
  int approvals = 0;
  Options o;
  o.approval = [&](const std::vector<Action>&) {
    ++approvals;
    return Error();
  };
  auto t = f.Tool(std::move(o));
  EXPECT_EQ(t->Name(), "install_source");
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_TRUE(json::parse(t->Schema()).is_object());

  auto bad = t->Execute(Background(), R"({"op":"Install","source":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(install_source: op "Install" is not supported (want install|uninstall))");
  auto blank = t->Execute(Background(), R"({"source":"   "})");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "install_source requires a non-empty source");

  // The same request twice has the same identifier; env is covered by it
  // but never shown.
  const json req = {{"source", "@acme/tools"}, {"env", {{"API_KEY", "s3cret"}}}, {"headers", {{"X", "y"}}}};
  json first = Call(*t, req);
  json second = Call(*t, req);
  ASSERT_EQ(first["status"], "planned");
  const std::string id = first["planId"];
  EXPECT_EQ(second["planId"], id);
  ASSERT_EQ(id.size(), 8u + 64u);
  EXPECT_TRUE(HasPrefix(id, "hmac-v1:"));
  EXPECT_EQ(first.dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(first["actions"][0].contains("env"));
  EXPECT_FALSE(first["actions"][0].contains("headers"));
  json changed = req;
  changed["env"]["API_KEY"] = "other";
  EXPECT_NE(Call(*t, changed)["planId"], id);
  EXPECT_EQ(first["actions"][0]["command"], "npx");
  EXPECT_EQ(first["actions"][0]["args"], json::array({"-y", "@acme/tools"}));
  EXPECT_EQ(first["actions"][0]["name"], "acme-tools");
  EXPECT_EQ(first["kinds"], json({{"skill", 0}, {"mcp", 1}, {"plugin", 0}}));

  // A stale identifier is refused before the host is asked.
  json stale = req;
  stale["apply"] = true;
  stale["planId"] = "hmac-v1:" + std::string(64, '0');
  auto refused = t->Execute(Background(), stale.dump());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "install_source: host denied the install: planId mismatch (got hmac-v1:" +
                                           std::string(64, '0') + ", expected " + id + "); re-plan and re-approve");
  EXPECT_EQ(approvals, 0);
}

TEST(InstallSourceProtocol, HostApprovalSeesThePublicPlan) {
  Fixture f;
  f.home.WriteFile("work/src/beta.md", Skill("beta"));
  std::vector<std::vector<Action>> seen;
  Error answer = Error::New("the user said no");
  Options o;
  o.approval = [&](const std::vector<Action>& actions) {
    seen.push_back(actions);
    return answer;
  };
  auto t = f.Tool(std::move(o));
  const json req = {{"source", f.home.Join("work/src/beta.md")}, {"apply", true}};
  json denied = Call(*t, req);
  EXPECT_EQ(denied["status"], "denied");
  EXPECT_EQ(denied["ok"], false);
  EXPECT_EQ(denied["applied"], false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0].action, "copy_skill");
  EXPECT_EQ(seen[0][0].status, "");
  EXPECT_EQ(denied["warnings"].back(), "host approval was denied: the user said no");
  EXPECT_FALSE(std::filesystem::exists(f.root + "/.tarnwick/skills/beta"));

  // Without a planId the plan is applied after approval; with the planned
  // identifier as well.
  answer = Error();
  json planned = Call(*t, {{"source", f.home.Join("work/src/beta.md")}});
  EXPECT_EQ(planned["actions"][0]["status"], "planned");
  EXPECT_EQ(planned["actions"][0]["riskLevel"], "low");
  json applied =
      Call(*t, {{"source", f.home.Join("work/src/beta.md")}, {"apply", true}, {"planId", planned["planId"]}});
  EXPECT_EQ(applied["status"], "done") << applied.dump();
  EXPECT_EQ(applied["planId"], planned["planId"]);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(f.home.ReadFile("work/.tarnwick/skills/beta/SKILL.md"), Skill("beta"));
}

TEST(InstallSourceGuard, DownloadsAreGuardedCappedAndNamed) {
  Fixture f;
  auto t = f.Tool();
  testing::ScriptedServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string error;  // "" when fetched
  };
  const std::vector<Case> cases = {
      {"http://10.1.2.3:" + port + "/x", "refusing to fetch internal address 10.1.2.3"},
      {"http://intranet.test:" + port + "/x",
       "refusing to fetch internal address intranet.test (resolves to 192.168.1.5)"},
      {"http://here.test:" + port + "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    server.Enqueue({.status = 200, .body = "hello"});
    const size_t before = server.request_count();
    auto got = t->fetchText(Background(), c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, "hello");
      EXPECT_EQ(server.requests().back().Header("User-Agent"), "tarnwick-install/1.0");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.error(), errSourceUnreadable));
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      EXPECT_EQ(server.request_count(), before);
    }
  }
  while (server.pending_responses() > 0) (void)t->fetchText(Background(), server.url() + "/drain");

  // A redirect to a blocked literal is refused at that hop.
  server.Enqueue({.status = 302, .headers = {{"Location", "http://10.1.2.3/meta"}}});
  auto hop = t->fetchText(Background(), server.url() + "/r");
  ASSERT_FALSE(hop.ok());
  EXPECT_NE(hop.error().Message().find("refusing to fetch internal address 10.1.2.3"), std::string::npos);

  server.Enqueue({.status = 200, .body = std::string(2097152, 'a')});
  auto full = t->fetchText(Background(), server.url() + "/full");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->size(), 2097152u);
  server.Enqueue({.status = 200, .body = std::string(2097153, 'a')});
  auto over = t->fetchText(Background(), server.url() + "/over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "install_source: source is not readable: " + server.url() + "/over: body exceeds 2097152-byte limit");

  server.Enqueue({.status = 403});
  auto denied = t->fetchText(Background(), server.url() + "/auth");
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(Is(denied.error(), errAuthenticationRequired));
  server.Enqueue({.status = 404});
  auto missing = t->fetchText(Background(), server.url() + "/gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(HasSuffix(missing.error().Message(), "HTTP 404"));
}

TEST(InstallSourceRecognise, NamesAndAddresses) {
  const std::pair<std::string, std::string> names[] = {
      {"@Scope/My Pkg", "scope-my-pkg"},
      {"---", "mcp"},
      {"", "mcp"},
      {"a - b", "a--b"},
      {"_x.y_", "x.y"},
      {std::string(70, 'a'), std::string(64, 'a')},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitizeName(in), want) << in;
  const std::pair<std::string, std::string> mcp_names[] = {
      {"http://localhost:3000/mcp", "local-3000"},
      {"http://localhost/mcp", "local"},
      {"https://mcp.linear.app/sse", "linear"},
      {"https://api.tools.example.co.uk/mcp", "example"},
      {"not a url", "mcp"},
  };
  for (const auto& [in, want] : mcp_names) EXPECT_EQ(mcpNameFromURL(in), want) << in;

  struct Repo {
    std::string source;
    bool ok;
    std::string repo, ref, path;
  };
  const Repo repos[] = {
      {"https://github.com/o/r", true, "r", "", ""},
      {"https://github.com/o/r.git", true, "r", "", ""},
      {"https://github.com/o/r/", true, "r", "", ""},
      {"https://github.com/o/r/tree/dev/skills/x", true, "r", "dev", "skills/x"},
      {"https://github.com/o/r/tree", false},
      {"https://github.com/o/r/blob/main/x", false},
      {"https://github.com/o/r?x=1", false},
      {"https://github.com:8443/o/r", false},
      {"https://github.com/o//r", false},
      {"https://github.com/o/r%2Fx", false},
      {"https://github.com/o/r/tree/main/..", false},
      {"https://u@github.com/o/r", false},
      {"https://gitlab.com/o/r", false},
  };
  for (const Repo& r : repos) {
    auto got = parseGitHubRepoSource(r.source);
    ASSERT_EQ(got.has_value(), r.ok) << r.source;
    if (got) {
      EXPECT_EQ(got->owner, "o");
      EXPECT_EQ(got->repo, r.repo);
      EXPECT_EQ(got->ref, r.ref);
      EXPECT_EQ(got->path, r.path);
    }
  }
  EXPECT_EQ(joinURLPath({"/a/", "", "b/"}), "a/b");
  EXPECT_TRUE(looksLikePackage("@acme/tools"));
  EXPECT_FALSE(looksLikePackage("@acme"));
  EXPECT_FALSE(looksLikePackage("pkg@1.0"));
  EXPECT_FALSE(looksLikePackage("./x"));
  EXPECT_EQ(rawGitHubBlobURL("https://github.com/o/r/blob/main/s/SKILL.md"),
            "https://raw.githubusercontent.com/o/r/main/s/SKILL.md");
  EXPECT_EQ(rawGitHubBlobURL("https://github.com/o/r/blob/main"), "https://github.com/o/r/blob/main");
  EXPECT_TRUE(blockedFetchIP("10.1.2.3"));
  EXPECT_FALSE(blockedFetchIP("127.0.0.1"));
}

TEST(InstallSourceSkills, ParseScanAndCopy) {
  const std::string plain = Skill("x");
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parseSkillContent(plain, "d", "/p", true);
  auto b = parseSkillContent(crlf, "d", "/p", true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Name, b->Name);
  EXPECT_EQ(a->Description, b->Description);
  EXPECT_EQ(b->Content, plain);
  auto nodesc = parseSkillContent("---\nname: x\n---\nbody\n", "d", "/p/x.md", true);
  ASSERT_FALSE(nodesc.ok());
  EXPECT_EQ(nodesc.error().Message(),
            R"(install_source: manifest did not validate: skill "x" at /p/x.md is missing description frontmatter)");
  auto lax = parseSkillContent("just text\n", "readme", "/p", false);
  ASSERT_TRUE(lax.ok());
  EXPECT_EQ(lax->Name, "readme");

  testing::TempDir d;
  d.WriteFile("root/a/b/deep3/SKILL.md", Skill("deep3"));
  d.WriteFile("root/a/b/c/deep4/SKILL.md", Skill("deep4"));
  d.WriteFile("root/SKILL.md", Skill("top"));
  auto found = scanSkillRoot(d.Join("root"), true);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "deep3");
  EXPECT_TRUE((*found)[0].IsDir);

  for (int i = 0; i < 200; ++i) d.WriteFile(Sprintf("many/s%03d/SKILL.md", i), Skill(Sprintf("s%03d", i)));
  ASSERT_TRUE(scanSkillRoot(d.Join("many"), true).ok());
  d.WriteFile("many/zz.txt", "x");
  auto too_many = scanSkillRoot(d.Join("many"), true);
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().Message().find("too many skills under " + d.Join("many") + "; limit is 200"),
            std::string::npos);

  d.WriteFile("src/SKILL.md", Skill("src"));
  d.WriteFile("src/run.sh", "#!/bin/sh\n", 0700);
  d.WriteFile("src/.git/HEAD", "ref\n");
  d.WriteFile("secret.txt", "outside\n");
  ASSERT_EQ(::symlink("../secret.txt", d.Join("src/leak").c_str()), 0);
  ASSERT_EQ(::symlink("run.sh", d.Join("src/inner").c_str()), 0);
  ASSERT_FALSE(copyDir(d.Join("src"), d.Join("dst")));
  struct stat st{};
  ASSERT_EQ(::stat(d.Join("dst/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(d.Join("dst/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::lstat(d.Join("dst/inner").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(::lstat(d.Join("dst/leak").c_str(), &st), 0);
  EXPECT_NE(::lstat(d.Join("dst/.git").c_str(), &st), 0);
  EXPECT_TRUE(copyDir(d.Join("src"), d.Join("dst")));  // never overwrites
}

TEST(InstallSourceMCP, ManifestsAndRisk) {
  for (const char* text : {R"({"mcpServers":{}})", R"({})", R"({"mcpServers":null})"}) {
    auto got = parseMCPJSON(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "install_source: no installable manifest: .mcp.json has no mcpServers");
  }
  auto parsed = parseMCPJSON(R"({"mcpServers":{"b":{"command":"npx -y pkg"},"a":{"url":"https://x.test/mcp"}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[0].name, "a");
  EXPECT_EQ(parsed->entries[0].type, "http");
  EXPECT_EQ(parsed->entries[1].command, "npx");
  EXPECT_EQ(parsed->entries[1].args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(parsed->warnings, std::vector<std::string>{"b: split a pasted MCP command line into command and args"});
  auto ws = parseMCPJSON(R"({"mcpServers":{"a":{"type":"websocket","url":"x"}}})");
  ASSERT_FALSE(ws.ok());
  EXPECT_NE(ws.error().Message().find(R"(MCP server "a" has unknown transport "websocket")"), std::string::npos);

  Fixture f;
  auto t = f.Tool();
  Request req;
  config::PluginEntry pasted;
  pasted.name = "p";
  pasted.command = "npx -y pkg";
  Action a = t->mcpEntryAction("pkg", req, pasted);
  EXPECT_EQ(a.command, "npx");
  EXPECT_EQ(a.args, (std::vector<std::string>{"-y", "pkg"}));
  ASSERT_FALSE(a.risk_reasons.empty());
  EXPECT_EQ(a.risk_reasons[0], "split a pasted MCP command line into command and args");
  EXPECT_EQ(a.risk_level, "medium");
  req.headers = {{"Authorization", "Bearer x"}};
  Action remote = t->remoteMCPAction("https://mcp.example.com/mcp", req);
  EXPECT_EQ(remote.risk_level, "high");
  EXPECT_EQ(remote.risk_reasons, std::vector<std::string>{"sends auth headers to https://mcp.example.com/mcp"});
}

TEST(InstallSourceApply, SkillsServersAndRollback) {
  Fixture f;
  f.home.WriteFile("work/src/alpha/SKILL.md", Skill("alpha"));
  auto t = f.Tool();
  json done = Call(*t, {{"source", f.home.Join("work/src/alpha")}, {"apply", true}});
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_TRUE(std::filesystem::exists(f.root + "/.tarnwick/skills/alpha/SKILL.md"));
  EXPECT_EQ(done["actions"][0]["discoverable"], true);
  json again = Call(*t, {{"source", f.home.Join("work/src/alpha")}, {"apply", true}});
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["actions"][0]["error"], "install_source: target already exists: skill \"alpha\" already exists at " +
                                              f.root + "/.tarnwick/skills/alpha");

  // Replacing a server whose new connection fails reconnects the old one
  // and leaves the configuration as it was, byte for byte.
  f.home.WriteFile("home/.tarnwick/config.toml",
                   "[[plugins]]\nname = \"srv\"\ntype = \"http\"\nurl = \"https://old.test/mcp\"\n");
  const std::string before = f.home.ReadFile("home/.tarnwick/config.toml");
  std::vector<std::string> connects;
  Options o;
  o.connect_mcp = [&](const config::PluginEntry& e) -> Result<MCPConnectResult> {
    connects.push_back(e.url);
    if (e.url == "https://new.test/mcp") return Error::New("connect failed");
    return MCPConnectResult{.ToolCount = 1};
  };
  o.on_disconnect = [](std::string_view) { return true; };
  auto live = f.Tool(std::move(o));
  json failed =
      Call(*live,
           {{"source", "https://new.test/mcp"}, {"kind", "mcp"}, {"name", "srv"}, {"replace", true}, {"apply", true}});
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_EQ(connects, (std::vector<std::string>{"https://new.test/mcp", "https://old.test/mcp"}));
  EXPECT_EQ(f.home.ReadFile("home/.tarnwick/config.toml"), before);

  // One of two actions fails: partial.
  f.home.WriteFile("work/pair/.mcp.json", R"({"mcpServers":{"one":{"url":"https://one.test/mcp"}}})");
  f.home.WriteFile("work/pair/tool.md", Skill("alpha"));
  auto plain = f.Tool();
  json partial = Call(*plain, {{"source", f.home.Join("work/pair")}, {"mode", "copy"}, {"apply", true}});
  EXPECT_EQ(partial["status"], "partial") << partial.dump();
  EXPECT_EQ(partial["ok"], false);
  EXPECT_EQ(partial["applied"], true);
  int failures = 0;
  for (const json& a : partial["actions"]) {
    if (a["status"] == "failed") {
      ++failures;
      EXPECT_TRUE(a.contains("error"));
      EXPECT_TRUE(a.contains("next"));
    }
  }
  EXPECT_EQ(failures, 1);
}

TEST(InstallSourceApply, FailedCopyLeavesNoPartialSkill) {
  Fixture f;
  f.home.WriteFile("work/big/SKILL.md", Skill("big"));
  {
    std::ofstream out(f.home.Join("work/big/blob.bin"), std::ios::binary);
    out.seekp(20971520);
    out.put('x');
  }
  auto t = f.Tool();
  json got = Call(*t, {{"source", f.home.Join("work/big")}, {"apply", true}});
  EXPECT_EQ(got["status"], "failed");
  EXPECT_NE(got["actions"][0]["error"].get<std::string>().find("skill directory exceeds 20971520 bytes"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.root + "/.tarnwick/skills/big"));
}

}  // namespace
}  // namespace tw::installsource
