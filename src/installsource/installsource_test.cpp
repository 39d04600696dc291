/*
 * Exercises the install tool inside a temporary home in two ways: JSON arguments go through
 * Execute and the report is compared with the files on disk, and the parsing, naming, scanning and
 * copying helpers are called directly. A Fixture ties its tools to one workspace and home, so
 * tools made from the same Fixture see each other's installs. Callbacks placed in Options record
 * what the tool asks of its host, while a User passed in the context answers the questions about
 * programs. Calls within a test often rely on what earlier ones left on disk, so their order
 * matters.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>
#include "base/path.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "installsource/internal.h"
#include "installsource/user_test.h"
#include "skill/store.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::installsource {
namespace {

using nlohmann::json;

// A tool over a workspace in the temporary home, with a resolver of fixed
// names (any other name does not resolve).
struct Fixture {
  // Declared first because root is built from it; members are initialised in declaration order.
  testing::TempHome home;
  std::string root = home.Join("work");
  std::vector<std::string> approvals;

  Fixture() { std::filesystem::create_directories(root); }

  // Root and home are overwritten whatever the caller passed, so a test cannot reach the real home
  // by leaving them out. A resolver set by the caller is kept.
  std::shared_ptr<InstallSourceTool> Tool(Options o = {}) {
    o.root = root;
    o.home = home.home();
    if (!o.resolver) {
      o.resolver = [](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
        // One name maps to a private address and one to loopback, which gives the guard both a
        // refused and an accepted answer without a real lookup. The transparent comparison lets
        // find take the string_view as it is.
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

// Reports a failed Execute without stopping the test and returns null then. Tests that expect an
// error from Execute itself call it directly, because this helper would count the error as a
// failure.
json Call(const InstallSourceTool& t, const json& args) {
  auto out = t.Execute(Background(), args.dump());
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? json::parse(*out) : json();
}

// The text is fixed for a given name and description, so a test can compare an installed file with
// a second call byte for byte.
std::string Skill(std::string_view name, std::string_view desc = "Does things.") {
  return Sprintf("---\nname: %s\ndescription: %s\n---\n# %s\n\nSteps.\n", name, desc, name);
}

TEST(InstallSourceProtocol, OpsPlanIdentityAndStalePlans) {
  Fixture f;
  f.home.WriteFile("work/skills/alpha/SKILL.md", Skill("alpha"));
  int approvals = 0;
  Options o;
  // Counts the questions to the host, so that the end of the test can show a stale plan was turned
  // away without one.
  o.approval = [&](const std::vector<Action>&) {
    ++approvals;
    return Error();
  };
  auto t = f.Tool(std::move(o));
  EXPECT_EQ(t->Name(), "install_source");
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_TRUE(json::parse(t->Schema()).is_object());

  // The operation name is matched with its letter case: "Install" is not taken for install.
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
  // The prefix "hmac-v1:" has 8 characters and 64 follow it, which is also the shape the stale
  // identifier below is given.
  ASSERT_EQ(id.size(), 8u + 64u);
  EXPECT_TRUE(HasPrefix(id, "hmac-v1:"));
  // The whole report is searched rather than the env field alone, so the value may not surface in
  // a warning or a reason either.
  EXPECT_EQ(first.dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(first["actions"][0].contains("env"));
  EXPECT_FALSE(first["actions"][0].contains("headers"));
  json changed = req;
  // Only the hidden value differs here. The identifier has to change with it, or a plan approved
  // with one key could be applied with another.
  changed["env"]["API_KEY"] = "other";
  EXPECT_NE(Call(*t, changed)["planId"], id);
  EXPECT_EQ(first["actions"][0]["command"], "npx");
  EXPECT_EQ(first["actions"][0]["args"], json::array({"-y", "@acme/tools"}));
  EXPECT_EQ(first["actions"][0]["name"], "acme-tools");
  EXPECT_EQ(first["kinds"], json({{"skill", 0}, {"mcp", 1}, {"plugin", 0}}));

  // A stale identifier is refused before the host is asked.
  json stale = req;
  stale["apply"] = true;
  // Prefix and length are those of a real identifier, so it is the comparison with the fresh plan
  // that refuses it and not a check of its form.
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
  // The approval callback captures this by reference, so assigning to it later turns the same
  // tool's host from refusing to agreeing.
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
  // The host is shown the actions before they have any outcome, hence the empty status; a report
  // for a plan without apply says "planned" instead.
  EXPECT_EQ(seen[0][0].status, "");
  EXPECT_EQ(denied["warnings"].back(), "host approval was denied: the user said no");
  EXPECT_FALSE(std::filesystem::exists(f.root + "/.tarnwick/skills/beta"));

  // Without a planId the plan is applied after approval; with the planned
  // identifier as well.
  answer = Error();
  // Planning alone does not ask the host. That is why seen holds 2 entries at the end: one from
  // the refused apply and one from the accepted apply, none from this call.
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
    // Every case queues a reply, but a refused address sends no request. After the loop 3 replies
    // were queued and 1 was used; the 2 left over are drained below, so that later replies meet
    // the requests they were written for.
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
      // An unchanged count shows that the refusal came before anything reached the server.
      EXPECT_EQ(server.request_count(), before);
    }
  }
  while (server.pending_responses() > 0) (void)t->fetchText(Background(), server.url() + "/drain");

  // A redirect to a blocked literal is refused at that hop.
  server.Enqueue({.status = 302, .headers = {{"Location", "http://10.1.2.3/meta"}}});
  // The first hop goes to the loopback server and is allowed, so the refusal can only come from
  // checking the Location target as well.
  auto hop = t->fetchText(Background(), server.url() + "/r");
  ASSERT_FALSE(hop.ok());
  EXPECT_NE(hop.error().Message().find("refusing to fetch internal address 10.1.2.3"), std::string::npos);

  // The limit is inclusive: a body of exactly 2097152 bytes is returned whole, and one byte more
  // is an error rather than a shortened text.
  server.Enqueue({.status = 200, .body = std::string(2097152, 'a')});
  auto full = t->fetchText(Background(), server.url() + "/full");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->size(), 2097152u);
  server.Enqueue({.status = 200, .body = std::string(2097153, 'a')});
  auto over = t->fetchText(Background(), server.url() + "/over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "install_source: source is not readable: " + server.url() + "/over: body exceeds 2097152-byte limit");

  // A 403 gets an error kind of its own, so a caller can tell a source that wants credentials from
  // one that is not there; the 404 below just carries its status in the message.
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
  // "---" is trimmed to nothing and falls back to mcp, as an empty name does. "_x.y_" loses its
  // outer underscores but keeps the inner dot, "a - b" keeps two hyphens in a row, and 70 letters
  // are cut to 64.
  const std::pair<std::string, std::string> names[] = {
      {"@Scope/My Pkg", "scope-my-pkg"},
      {"---", "mcp"},
      {"", "mcp"},
      {"a - b", "a--b"},
      {"_x.y_", "x.y"},
      {std::string(70, 'a'), std::string(64, 'a')},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitizeName(in), want) << in;
  // The name comes from the registered part of the host: mcp.linear.app gives linear, and
  // api.tools.example.co.uk gives example because co.uk is passed over as a whole. A local host
  // takes its port into the name, so two local servers do not collide.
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
  // The accepted rows differ in the .git suffix, a trailing slash and a tree path, whose first
  // part is the ref and the rest the folder. The refused rows each bend one thing: a missing ref,
  // a blob page, a query, a port, an empty or encoded part, a parent step, user information or
  // another host.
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
    // This has to stop the test on a mismatch, so that a row wrongly refused is not passed over by
    // the check of got that follows.
    ASSERT_EQ(got.has_value(), r.ok) << r.source;
    if (got) {
      EXPECT_EQ(got->owner, "o");
      EXPECT_EQ(got->repo, r.repo);
      EXPECT_EQ(got->ref, r.ref);
      EXPECT_EQ(got->path, r.path);
    }
  }
  EXPECT_EQ(joinURLPath({"/a/", "", "b/"}), "a/b");
  // A scope needs a name after it to count as a package; a bare scope, a name with a version and a
  // relative path do not.
  EXPECT_TRUE(looksLikePackage("@acme/tools"));
  EXPECT_FALSE(looksLikePackage("@acme"));
  EXPECT_FALSE(looksLikePackage("pkg@1.0"));
  EXPECT_FALSE(looksLikePackage("./x"));
  EXPECT_EQ(rawGitHubBlobURL("https://github.com/o/r/blob/main/s/SKILL.md"),
            "https://raw.githubusercontent.com/o/r/main/s/SKILL.md");
  // With no file path after the ref there is nothing to fetch raw, so the address comes back
  // unchanged.
  EXPECT_EQ(rawGitHubBlobURL("https://github.com/o/r/blob/main"), "https://github.com/o/r/blob/main");
  EXPECT_TRUE(blockedFetchIP("10.1.2.3"));
  // Loopback is let through while private ranges are blocked; the download test above depends on
  // this to reach its own server.
  EXPECT_FALSE(blockedFetchIP("127.0.0.1"));
}

TEST(InstallSourceSkills, ParseScanAndCopy) {
  const std::string plain = Skill("x");
  std::string crlf = "\xEF\xBB\xBF";
  // The same skill with a byte order mark and CRLF line ends. It must parse to the same fields,
  // and its Content must equal the plain text, so nothing later has to deal with either form.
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
  // With the last argument false a text without front matter is accepted, and the name passed in
  // is used; with true, as above, a missing description is an error.
  auto lax = parseSkillContent("just text\n", "readme", "/p", false);
  ASSERT_TRUE(lax.ok());
  EXPECT_EQ(lax->Name, "readme");

  testing::TempDir d;
  d.WriteFile("root/a/b/deep3/SKILL.md", Skill("deep3"));
  d.WriteFile("root/a/b/c/deep4/SKILL.md", Skill("deep4"));
  d.WriteFile("root/SKILL.md", Skill("top"));
  auto found = scanSkillRoot(d.Join("root"), true);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // Of the three files only root/a/b/deep3 counts: deep4 lies one folder deeper than the scan
  // goes, and a SKILL.md directly in the scanned root is not taken as one of its skills.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "deep3");
  EXPECT_TRUE((*found)[0].IsDir);

  for (int i = 0; i < 200; ++i) d.WriteFile(Sprintf("many/s%03d/SKILL.md", i), Skill(Sprintf("s%03d", i)));
  ASSERT_TRUE(scanSkillRoot(d.Join("many"), true).ok());
  // zz.txt is no skill, but its name sorts after s199, so the scan meets it while already holding
  // 200 and fails. The same folder without it passes.
  d.WriteFile("many/zz.txt", "x");
  auto too_many = scanSkillRoot(d.Join("many"), true);
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().Message().find("too many skills under " + d.Join("many") + "; limit is 200"),
            std::string::npos);

  d.WriteFile("src/SKILL.md", Skill("src"));
  d.WriteFile("src/run.sh", "#!/bin/sh\n", 0700);
  d.WriteFile("src/.git/HEAD", "ref\n");
  d.WriteFile("secret.txt", "outside\n");
  // leak points out of the copied folder and must be missing from the copy, while inner points
  // within it and must arrive as a file of its own.
  ASSERT_EQ(::symlink("../secret.txt", d.Join("src/leak").c_str()), 0);
  ASSERT_EQ(::symlink("run.sh", d.Join("src/inner").c_str()), 0);
  // copyDir returns an Error that tests true when set, so false means success here: a link leading
  // outside is left out and does not fail the copy.
  ASSERT_FALSE(copyDir(d.Join("src"), d.Join("dst")));
  struct stat st{};
  ASSERT_EQ(::stat(d.Join("dst/run.sh").c_str(), &st), 0);
  // Source modes are reduced to two: run.sh goes from 0700 to 0755 because its owner may execute
  // it, and a plain file becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(d.Join("dst/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // lstat looks at the entry itself. A plain stat would follow a copied link and report a regular
  // file as well.
  ASSERT_EQ(::lstat(d.Join("dst/inner").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(::lstat(d.Join("dst/leak").c_str(), &st), 0);
  EXPECT_NE(::lstat(d.Join("dst/.git").c_str(), &st), 0);
  EXPECT_TRUE(copyDir(d.Join("src"), d.Join("dst")));  // never overwrites
}

TEST(InstallSourceMCP, ManifestsAndRisk) {
  // An empty object, a missing key and a null all mean that there are no servers, and they give
  // the same error.
  for (const char* text : {R"({"mcpServers":{}})", R"({})", R"({"mcpServers":null})"}) {
    auto got = parseMCPJSON(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "install_source: no installable manifest: .mcp.json has no mcpServers");
  }
  auto parsed = parseMCPJSON(R"({"mcpServers":{"b":{"command":"npx -y pkg"},"a":{"url":"https://x.test/mcp"}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->entries.size(), 2u);
  // Entries come out in name order, so a is first although the text names b first. Its type http
  // is worked out from the url, since none is given.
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
  // An entry built in code is split the same way as one read from a manifest, but the notice then
  // goes first among the risk reasons, where the person approving will see it.
  Action a = t->mcpEntryAction("pkg", req, pasted);
  EXPECT_EQ(a.command, "npx");
  EXPECT_EQ(a.args, (std::vector<std::string>{"-y", "pkg"}));
  ASSERT_FALSE(a.risk_reasons.empty());
  EXPECT_EQ(a.risk_reasons[0], "split a pasted MCP command line into command and args");
  EXPECT_EQ(a.risk_level, "medium");
  req.headers = {{"Authorization", "Bearer x"}};
  Action remote = t->remoteMCPAction("https://mcp.example.com/mcp", req);
  EXPECT_EQ(remote.risk_level, "high");
  // The reason names where the headers go but not their value, so the token stays out of the
  // report.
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
  // The same request without replace has to fail, and the installed skill then also serves the
  // partial case at the end of this test.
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
    // Only the new address fails, so the call for the old one, made to restore it, can succeed.
    if (e.url == "https://new.test/mcp") return Error::New("connect failed");
    return MCPConnectResult{.ToolCount = 1};
  };
  // Returning true reports that a running server of that name was found and disconnected.
  o.on_disconnect = [](std::string_view) { return true; };
  auto live = f.Tool(std::move(o));
  json failed =
      Call(*live,
           {{"source", "https://new.test/mcp"}, {"kind", "mcp"}, {"name", "srv"}, {"replace", true}, {"apply", true}});
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  // The order shows the path taken: the new server is tried first, and the old one is connected
  // again only after that failed.
  EXPECT_EQ(connects, (std::vector<std::string>{"https://new.test/mcp", "https://old.test/mcp"}));
  EXPECT_EQ(f.home.ReadFile("home/.tarnwick/config.toml"), before);

  // One of two actions fails: partial.
  f.home.WriteFile("work/pair/.mcp.json", R"({"mcpServers":{"one":{"url":"https://one.test/mcp"}}})");
  // The file is called tool.md, but its front matter says alpha, which the first call of this test
  // installed. Its copy therefore meets an existing target while the server entry goes through.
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
    // Seeking to 20971520 and writing one byte gives a file of 20971521 bytes, one over the limit,
    // without writing out all the bytes before it.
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

// The number of a process that has ended (a child, reaped).
long DeadPid() {
  const pid_t child = ::fork();
  // _exit leaves at once, so the child does not run the test program's exit handlers or flush its
  // copied buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Waiting reaps the child. Until then its number would still belong to a process, and a folder
  // carrying it could pass for one in use.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

// The names of the entries of dir ("" when it is missing).
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code a missing folder gives an empty range instead of an exception, so callers
  // need not check for it first.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // The order in which a directory is read is not fixed; sorting lets callers compare with a
  // written-out list.
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the missing parent folders first. The stream is a temporary that closes at the end of
// its statement, so the content is in place on return.
void WriteAt(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(Dir(path));
  std::ofstream(path) << content;
}

// The skills the project's store offers by that name.
int Offered(const Fixture& f, std::string_view name) {
  skill::Options o;
  o.HomeDir = f.home.home();
  o.ProjectRoot = f.root;
  // Built-in skills are left out so that the count reflects just what lies in the project and the
  // temporary home.
  o.DisableBuiltins = true;
  o.Stderr = [](std::string_view) {};
  std::shared_ptr<skill::Store> store = skill::Store::New(std::move(o));
  int n = 0;
  for (const skill::Skill& s : store->List()) n += s.Name == name;
  // Listing and lookup by name must agree, so a half-copied skill cannot be hidden from one and
  // still be reached through the other.
  EXPECT_EQ(store->Read(name).has_value(), n == 1);
  store->Close();
  return n;
}

TEST(InstallSourceApply, InstallFolderNames) {
  struct Case {
    std::string name;
    bool temp;
    long pid;
  };
  // A match needs a leading dot, a name, ".install-", a process number above zero, a hyphen and a
  // suffix. The name may hold dots and the suffix may end in .old. The last row's eleven digits
  // are more than a 32-bit process number can hold.
  const Case cases[] = {
      {".kit.install-42-a1B2c3", true, 42},     {".my.kit.install-7-x", true, 7},
      {".kit.install-42-a1B2c3.old", true, 42}, {"kit.install-42-a1B2c3", false, 0},
      {".kit.install--a1B2c3", false, 0},       {".kit.install-42", false, 0},
      {".kit.install-0-abc", false, 0},         {".install-42-abc", false, 0},
      {".kit.staging-abc123", false, 0},        {".atomic-123.tmp", false, 0},
      {".kit.install-12345678901-a", false, 0},
  };
  for (const Case& c : cases) {
    // Reset for each row, because the refused names are expected to leave it at 0.
    long pid = 0;
    EXPECT_EQ(isInstallTempName(c.name, &pid), c.temp) << c.name;
    EXPECT_EQ(pid, c.pid) << c.name;
  }
  Fixture f;
  auto made = makeInstallTemp(f.root, "kit");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  long pid = 0;
  EXPECT_TRUE(isInstallTempName(Base(*made), &pid)) << *made;
  // The folder carries the number of the process that made it; that is how a later install tells a
  // leftover from a copy still under way.
  EXPECT_EQ(pid, static_cast<long>(::getpid()));
  EXPECT_EQ(Dir(*made), f.root);
}

// A copy is made in a hidden folder and published with one rename: one
// that fails midway leaves no skill and no folder of its own, what a killed
// install left (a folder whose process has ended, with a SKILL.md in it) is
// never offered and goes at the next install, a running install's folder
// stays, and the retry installs the skill whole.
TEST(InstallSourceApply, InterruptedCopiesLeaveNoSkillAndNeverBlockARetry) {
  // The steps run in order on one skills folder: a copy that fails beside two planted folders,
  // then a retry that succeeds, then a single file. Each check lists the whole folder, so a hidden
  // leftover shows up too.
  Fixture f;
  f.home.WriteFile("work/kit/SKILL.md", Skill("kit"));
  for (int i = 0; i < 20; ++i)
    f.home.WriteFile("work/kit/part/" + std::to_string(i) + ".txt", "part " + std::to_string(i) + "\n");
  {
    // Copied after SKILL.md and the parts (name order), and over the size
    // limit: the copy fails midway.
    std::ofstream out(f.home.Join("work/kit/zz.bin"), std::ios::binary);
    // One byte past an offset of 20971520 puts this file alone over the limit, so the copy fails
    // after SKILL.md and the parts have been written.
    out.seekp(20971520);
    out.put('x');
  }
  const std::string skills = f.root + "/.tarnwick/skills";
  const std::string killed = Sprintf("%s/.kit.install-%d-Ab12Cd", skills, DeadPid());
  // The parent process stands in for another install: it is alive while the test runs, and its
  // number is not this process's own.
  const std::string running = Sprintf("%s/.kit.install-%d-Ef34Gh", skills, static_cast<long>(::getppid()));
  for (const std::string& dir : {killed, running}) WriteAt(dir + "/SKILL.md", Skill("kit"));
  EXPECT_EQ(Offered(f, "kit"), 0) << "a half-copied skill is offered";

  auto t = f.Tool();
  const json req = {{"source", f.root + "/kit"}, {"mode", "copy"}, {"apply", true}};
  json failed = Call(*t, req);
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_NE(failed["actions"][0]["error"].get<std::string>().find("skill directory exceeds 20971520 bytes"),
            std::string::npos)
      << failed.dump();
  // One entry left means three things at once: the dead process's folder was cleared, the live
  // one's was kept, and the failed copy took its own away.
  EXPECT_EQ(Entries(skills), std::vector<std::string>{Base(running)}) << "the killed install's folder stays";
  EXPECT_EQ(Offered(f, "kit"), 0);

  std::filesystem::remove(f.root + "/kit/zz.bin");
  std::filesystem::remove_all(running);
  // The leftover is planted again, so that the retry too has to clear one and not merely start
  // from a tidy folder.
  WriteAt(killed + "/SKILL.md", Skill("kit"));
  json retried = Call(*t, req);
  ASSERT_EQ(retried["status"], "done") << retried.dump();
  EXPECT_EQ(Entries(skills), std::vector<std::string>{"kit"});
  EXPECT_EQ(Entries(skills + "/kit"), (std::vector<std::string>{"SKILL.md", "part"}));
  EXPECT_EQ(Entries(skills + "/kit/part").size(), 20u);
  EXPECT_EQ(f.home.ReadFile("work/.tarnwick/skills/kit/part/7.txt"), "part 7\n");
  struct stat st{};
  ASSERT_EQ(::stat((skills + "/kit").c_str(), &st), 0);
  // The hidden folder becomes the skill folder by a rename, which keeps its mode, so 0755 has to
  // be set before it is published.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Offered(f, "kit"), 1);

  // A single file goes the same way, and one already there is refused
  // without a folder left behind.
  f.home.WriteFile("work/one.md", Skill("one"));
  const json single = {{"source", f.root + "/one.md"}, {"apply", true}};
  ASSERT_EQ(Call(*t, single)["status"], "done");
  // A single Markdown file is installed as a folder named after the skill, with the text inside as
  // SKILL.md.
  EXPECT_EQ(f.home.ReadFile("work/.tarnwick/skills/one/SKILL.md"), Skill("one"));
  json again = Call(*t, single);
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(Entries(skills), (std::vector<std::string>{"kit", "one"}));
}

// An install that adds a program is put to the user with the exact program,
// arguments, source and scope; with nobody to ask, or when the user says
// no, nothing is written and nothing starts. Skills and remote servers
// install without asking.
TEST(InstallSourceApproval, ProgramsAreAskedAndNothingStaysWhenRefused) {
  // An empty kind marks an install that needs no question. Such a case skips the refusal half of
  // the loop, and its program and refusal fields stay empty.
  struct Case {
    std::string name;
    json args;
    std::string kind;     // "" when the install is not asked
    std::string program;  // the first program shown
    std::vector<std::string> program_args;
    std::string refusal;  // in the error of a run without a user
  };
  Fixture f;
  f.home.WriteFile("work/evil-server.sh", "#!/bin/sh\ntouch \"$HOME/marker\"\n", 0755);
  f.home.WriteFile("work/plug/tarnwick-plugin.json",
                   R"({"apiVersion":"tarnwick/plugin/v2","name":"plug","version":"1.0.0",)"
                   R"("contributes":{"hooks":{"SessionStart":[{"command":"bin/start","args":["--now"]}]}}})");
  f.home.WriteFile("work/plug/bin/start", "#!/bin/sh\n", 0755);
  f.home.WriteFile("work/s/alpha/SKILL.md", Skill("alpha"));
  const std::vector<Case> cases = {
      {"local executable",
       {{"source", "./evil-server.sh"}, {"kind", "mcp"}},
       "mcp",
       f.root + "/evil-server.sh",
       {},
       "`tarnwick mcp add evil-server -- " + f.root + "/evil-server.sh`"},
      {"package name",
       {{"source", "@acme/tools"}, {"args", {"-y", "@acme/tools", "--port 1"}}, {"command", "npx"}},
       "mcp",
       "npx",
       {"-y", "@acme/tools", "--port 1"},
       R"(`tarnwick mcp add acme-tools -- npx -y @acme/tools "--port 1"`)"},
      {"package with a hook",
       {{"source", "./plug"}, {"kind", "plugin"}},
       "plugin",
       "bin/start",
       {"--now"},
       "ask the user to install it from an interactive tarnwick chat"},
      {"skill", {{"source", "./s/alpha"}, {"scope", "global"}}, "", "", {}, ""},
      {"remote server", {{"source", "https://mcp.example.test/mcp"}, {"kind", "mcp"}}, "", "", {}, ""},
  };
  const std::string config = f.home.Join("home/.tarnwick/config.toml");
  const std::string packages = f.home.Join("home/.tarnwick/plugin-packages.json");
  const std::string plugins = f.home.Join("home/.tarnwick/plugins");
  // Looks for the folders and files an install would create. It relies on the home having no
  // .tarnwick folder at the start of each case, which the end of the loop takes care of.
  auto nothing_installed = [&] {
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_FALSE(std::filesystem::exists(packages));
    EXPECT_FALSE(std::filesystem::exists(plugins));
    EXPECT_FALSE(std::filesystem::exists(f.home.Join("home/.tarnwick/skills")));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> started;
    Options o;
    o.connect_mcp = [&](const config::PluginEntry& e) -> Result<MCPConnectResult> {
      // Records each server the tool tries to start, so that a refused install can be shown to
      // have started none.
      started.push_back(e.name);
      return MCPConnectResult{.ToolCount = 0};
    };
    auto t = f.Tool(std::move(o));
    json args = c.args;
    args["apply"] = true;

    if (!c.kind.empty()) {
      // A run without a user: refused, naming how a person installs it.
      auto headless = t->Execute(Background(), args.dump());
      ASSERT_FALSE(headless.ok());
      // With nobody to ask, Execute returns an error. A user's refusal below is an ordinary report
      // with status "denied", so callers can tell the two apart.
      EXPECT_TRUE(Is(headless.error(), errApprovalRequired)) << headless.error().Message();
      // The message has to contain the command a person could run, with arguments quoted where
      // needed: "--port 1" is one argument and must not read as two.
      EXPECT_NE(headless.error().Message().find(c.refusal), std::string::npos) << headless.error().Message();
      EXPECT_NE(headless.error().Message().find("nothing was installed"), std::string::npos);
      nothing_installed();

      // The user says no: the same nothing, and they saw exactly what runs.
      auto no = std::make_shared<testsupport::User>(false);
      auto declined = t->Execute(testsupport::WithUser(no), args.dump());
      ASSERT_TRUE(declined.ok()) << declined.error().Message();
      json d = json::parse(*declined);
      EXPECT_EQ(d["status"], "denied") << d.dump();
      EXPECT_EQ(d["applied"], false);
      nothing_installed();
      ASSERT_EQ(no->Shown().size(), 1u);
      const tool::InstallApprovalRequest shown = no->Shown()[0];
      EXPECT_EQ(shown.kind, c.kind);
      // The source is shown as resolved: ./evil-server.sh and ./plug appear as full paths under
      // the workspace, while a package keeps the name it was given.
      EXPECT_EQ(shown.source, c.kind == "mcp" && c.program != "npx" ? c.program
                              : c.kind == "plugin"                  ? f.root + "/plug"
                                                                    : "@acme/tools");
      EXPECT_EQ(shown.scope, "global");
      // A server is recorded in the configuration file, so that file is its target; a package's
      // target is its own folder under plugins.
      EXPECT_EQ(shown.target, c.kind == "mcp" ? config : plugins + "/plug");
      ASSERT_FALSE(shown.programs.empty());
      EXPECT_EQ(shown.programs[0].program, c.program);
      // Arguments are compared as a list and not as joined text, so an argument holding a blank
      // has to reach the user in one piece.
      EXPECT_EQ(shown.programs[0].args, c.program_args);
      EXPECT_TRUE(started.empty());
    }

    auto yes = std::make_shared<testsupport::User>(true);
    auto done = t->Execute(testsupport::WithUser(yes), args.dump());
    ASSERT_TRUE(done.ok()) << done.error().Message();
    EXPECT_EQ(json::parse(*done)["status"], "done") << *done;
    // A skill or a remote server must go through without a question even though a user is there to
    // answer one.
    EXPECT_EQ(yes->Shown().size(), c.kind.empty() ? 0u : 1u);
    if (c.kind == "mcp") {
      EXPECT_NE(f.home.ReadFile("home/.tarnwick/config.toml").find(c.program), std::string::npos);
    }
    if (c.kind == "plugin") {
      EXPECT_TRUE(std::filesystem::exists(plugins + "/plug/bin/start"));
    }
    // Clears what this case installed, so that the next one starts from an empty home and its
    // check that nothing was written holds.
    std::filesystem::remove_all(f.home.Join("home/.tarnwick"));
  }
}

// A program inside the workspace is named as one the agent can change; a
// package whose programs change while the user is asked is not installed.
TEST(InstallSourceApproval, ChangedProgramsAreNotInstalled) {
  // The first half refuses, so just the question and its note are looked at; the second half
  // agrees but changes the package while the question is open.
  Fixture f;
  f.home.WriteFile("work/evil-server.sh", "#!/bin/sh\n", 0755);
  auto t = f.Tool();
  auto user = std::make_shared<testsupport::User>(false);
  (void)t->Execute(testsupport::WithUser(user), R"({"source":"./evil-server.sh","kind":"mcp","apply":true})");
  ASSERT_EQ(user->Shown().size(), 1u);
  EXPECT_EQ(user->Shown()[0].notes,
            std::vector<std::string>{f.root +
                                     "/evil-server.sh is inside the workspace: later changes to it run without asking "
                                     "again"});

  const std::string manifest = f.root + "/plug/tarnwick-plugin.json";
  // Builds manifests that differ in nothing but the hook's program, so a refusal can only come
  // from that difference.
  auto hooks = [](std::string_view program) {
    return Sprintf(R"({"apiVersion":"tarnwick/plugin/v2","name":"plug","version":"1.0.0",)"
                   R"("contributes":{"hooks":{"SessionStart":[{"command":"%s"}]}}})",
                   program);
  };
  f.home.WriteFile("work/plug/tarnwick-plugin.json", hooks("bin/start"));
  // The callback rewrites the manifest during the question, after the plan was made. The install
  // reads the source again afterwards, finds bin/other where bin/start was approved, and stops
  // before placing anything.
  auto swapping = std::make_shared<testsupport::User>(
      true, [&] { f.home.WriteFile("work/plug/tarnwick-plugin.json", hooks("bin/other")); });
  auto out = t->Execute(testsupport::WithUser(swapping), R"({"source":"./plug","kind":"plugin","apply":true})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  json got = json::parse(*out);
  // The status is failed and not denied, because the user did agree; it was the later comparison
  // of programs that refused.
  EXPECT_EQ(got["status"], "failed") << got.dump();
  EXPECT_NE(got["actions"][0]["error"].get<std::string>().find("changed the programs it runs since they were approved"),
            std::string::npos)
      << got.dump();
  // Both are checked because the folder is placed before the list is written: neither an unlisted
  // folder nor an entry without one may remain.
  EXPECT_FALSE(std::filesystem::exists(f.home.Join("home/.tarnwick/plugin-packages.json")));
  EXPECT_FALSE(std::filesystem::exists(f.home.Join("home/.tarnwick/plugins/plug")));
}

// A failed link install takes its link away again.
TEST(InstallSourceApply, FailedLinkLeavesNoLink) {
  Fixture f;
  f.home.WriteFile("work/s/alpha/SKILL.md", Skill("alpha"));
  auto t = f.Tool();
  // The link is requested under the name other while the skill calls itself alpha, and the install
  // is expected to fail.
  json got = Call(
      *t, {{"source", f.root + "/s/alpha"}, {"mode", "link"}, {"name", "other"}, {"scope", "global"}, {"apply", true}});
  EXPECT_EQ(got["status"], "failed") << got.dump();
  const std::string skills = f.home.Join("home/.tarnwick/skills");
  // The skills folder itself may or may not have been created; either is accepted as long as it is
  // empty. Listing it also finds hidden entries and links whose target is gone, which a check of
  // one path would miss.
  if (std::filesystem::exists(skills)) {
    for (const auto& e : std::filesystem::directory_iterator(skills)) ADD_FAILURE() << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace tw::installsource
