// GitHub repository discovery over a loopback contents API and raw host.

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "installsource/internal.h"
#include "installsource/loopback_test.h"
#include "testing/temp_home.h"

namespace tw::installsource {
namespace {

using nlohmann::json;
using testsupport::Loopback;

// Builds a small SKILL.md with both front matter fields filled in; the cases that need a missing
// description write their text by hand instead.
std::string Skill(std::string_view name, std::string_view desc = "Does things.") {
  return Sprintf("---\nname: %s\ndescription: %s\n---\n# %s\n\nSteps.\n", name, desc, name);
}

// home must stay declared before root, because root's initialiser calls home.Join. The fixture has
// to outlive the tools it makes, since their requests go to gh.
struct GitHubFixture {
  testing::TempHome home;
  std::string root = home.Join("work");
  Loopback gh;

  GitHubFixture() { std::filesystem::create_directories(root); }

  // File contents and listings go to one loopback server under different prefixes, so the log
  // tells a /raw/ fetch from an /api/ listing. The clone address names a path that does not exist,
  // so a plan that fell back to cloning could not succeed here.
  std::shared_ptr<InstallSourceTool> Tool() {
    Options o;
    o.root = root;
    o.home = home.home();
    GitHubHosts h;
    h.raw = gh.url() + "/raw";
    // The trailing slash is deliberate: the expected requests read /api/repos/..., so the tool has
    // to join the parts without doubling it.
    h.api = gh.url() + "/api/";
    h.clone = "file:///nonexistent";
    o.github = h;
    return std::make_shared<InstallSourceTool>(std::move(o));
  }
  // A listing of dir at ref: entries of (type, path).
  void List(const std::string& ref, const std::string& dir,
            const std::vector<std::pair<std::string, std::string>>& entries) {
    json arr = json::array();
    for (const auto& [type, path] : entries) {
      json e = {{"name", std::string(Base(path))}, {"path", path}, {"type", type}};
      // A file's address is the same path that File registers, so both calls must use the same ref
      // and path. A folder gets an empty address.
      e["download_url"] = type == "file" ? gh.url() + "/raw/o/p/" + ref + "/" + path : "";
      arr.push_back(e);
    }
    // The query is part of the route, which keeps the same folder at two refs apart. An empty dir
    // gives /api/repos/o/p/contents?ref=main, while dir "skills" at master gives
    // /api/repos/o/p/contents/skills?ref=master.
    gh.Route("/api/repos/o/p/contents" + (dir.empty() ? "" : "/" + dir) + "?ref=" + ref, arr.dump());
  }
  void File(const std::string& ref, const std::string& path, std::string body) {
    gh.Route("/raw/o/p/" + ref + "/" + path, std::move(body));
  }
};

// A failed call is recorded without ending the test and yields a null value; indexing that gives
// null again, so the caller's next status check fails and prints the dump.
json Call(const InstallSourceTool& t, const json& args) {
  auto out = t.Execute(Background(), args.dump());
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? json::parse(*out) : json();
}

// Matches a plain substring, so a needle needs enough context: "base/a/b/c/d?" matches only a
// listing of that folder, not a fetch of a file in it.
bool Requested(const std::vector<std::string>& log, std::string_view needle) {
  for (const std::string& l : log) {
    if (Contains(l, needle)) return true;
  }
  return false;
}

// The cases build on one another: the server keeps its earlier routes, so once main is given
// content the same repository address gives a different answer than before.
TEST(InstallSourceGitHub, MainThenMasterAndMCPBeforeSkills) {
  GitHubFixture f;
  auto t = f.Tool();
  // main has nothing: the listing 404s. master has a skill folder, a
  // skipped node_modules and a README without front matter.
  f.List("master", "", {{"dir", "skills"}, {"dir", "node_modules"}, {"file", "README.md"}});
  f.List("master", "skills", {{"dir", "skills/review"}});
  f.List("master", "skills/review", {{"file", "skills/review/SKILL.md"}});
  // The byte order mark and CRLF line ends check that front matter is still recognised; the copy
  // read back further down must have neither.
  f.File("master", "skills/review/SKILL.md",
         "\xEF\xBB\xBF---\r\nname: review\r\ndescription: Review.\r\n---\r\nBody\r\n");
  f.File("master", "README.md", "# Project\n");
  // This listing is served so that a scan entering the folder would go on to fetch
  // node_modules/x.md, which is what the check for "node_modules/" catches.
  f.List("master", "node_modules", {{"file", "node_modules/x.md"}});

  json got = Call(*t, {{"source", "https://github.com/o/p"}, {"kind", "auto"}});
  ASSERT_EQ(got["status"], "planned") << got.dump();
  ASSERT_EQ(got["actions"].size(), 1u);
  EXPECT_EQ(got["actions"][0]["action"], "copy_skill");
  EXPECT_EQ(got["actions"][0]["name"], "review");
  EXPECT_EQ(got["actions"][0]["riskLevel"], "low");
  EXPECT_EQ(got["actions"][0]["source"], f.gh.url() + "/raw/o/p/master/skills/review/SKILL.md");
  const std::vector<std::string> log = f.gh.log();
  ASSERT_GE(log.size(), 3u);
  // For one ref the root .mcp.json is asked for first and the listing after it; only when both
  // give nothing does the next ref get its turn.
  EXPECT_EQ(log[0], "/raw/o/p/main/.mcp.json");
  EXPECT_EQ(log[1], "/api/repos/o/p/contents?ref=main");
  EXPECT_EQ(log[2], "/raw/o/p/master/.mcp.json");
  EXPECT_FALSE(Requested(log, "node_modules/")) << "node_modules was entered";

  // Applied, the skill is written normalised, as a local skill file is
  // installed: LF line ends.
  json applied = Call(*t, {{"source", "https://github.com/o/p"}, {"apply", true}});
  ASSERT_EQ(applied["status"], "done") << applied.dump();
  EXPECT_EQ(f.home.ReadFile("work/.tarnwick/skills/review/SKILL.md"),
            "---\nname: review\ndescription: Review.\n---\nBody\n");

  // A root .mcp.json on main wins over the skills; kind skill never asks for it.
  f.File("main", ".mcp.json", R"({"mcpServers":{"db":{"url":"https://db.test/mcp"}}})");
  f.List("main", "", {{"file", "SKILL.md"}});
  f.File("main", "SKILL.md", "---\ndescription: Root skill.\n---\nBody\n");
  // Cleared so that the checks below see just the requests of the next call, not the listings made
  // above.
  f.gh.ClearLog();
  json mcp = Call(*t, {{"source", "https://github.com/o/p"}});
  ASSERT_EQ(mcp["status"], "planned") << mcp.dump();
  EXPECT_EQ(mcp["kind"], "mcp");
  EXPECT_EQ(mcp["actions"].size(), 1u);
  EXPECT_FALSE(Requested(f.gh.log(), "/api/")) << "skills were looked at";

  f.gh.ClearLog();
  json skill = Call(*t, {{"source", "https://github.com/o/p.git"}, {"kind", "skill"}});
  ASSERT_EQ(skill["status"], "planned") << skill.dump();
  EXPECT_EQ(skill["actions"][0]["name"], "p");  // a root SKILL.md is named after the repository
  EXPECT_FALSE(Requested(f.gh.log(), ".mcp.json"));
  EXPECT_FALSE(Requested(f.gh.log(), "master")) << "master tried after main gave something";
}

TEST(InstallSourceGitHub, DepthTreeRefsLimitsAndListings) {
  GitHubFixture f;
  auto t = f.Tool();
  // tree/dev/base: only dev is tried; a skill four folders deep is not found.
  f.List("dev", "base", {{"dir", "base/a"}, {"dir", "base/Assets"}, {"file", "base/top.md"}});
  f.List("dev", "base/a", {{"dir", "base/a/b"}});
  f.List("dev", "base/a/b", {{"dir", "base/a/b/c"}});
  f.List("dev", "base/a/b/c", {{"dir", "base/a/b/c/d"}, {"file", "base/a/b/c/three.md"}});
  f.List("dev", "base/a/b/c/d", {{"file", "base/a/b/c/d/SKILL.md"}});
  f.File("dev", "base/top.md", Skill("top"));
  f.File("dev", "base/a/b/c/three.md", Skill("three"));
  f.File("dev", "base/a/b/c/d/SKILL.md", Skill("four"));
  json got = Call(*t, {{"source", "https://github.com/o/p/tree/dev/base"}, {"kind", "skill"}, {"mode", "link"}});
  ASSERT_EQ(got["status"], "planned") << got.dump();
  ASSERT_EQ(got["actions"].size(), 2u);
  EXPECT_EQ(got["actions"][0]["name"], "three");
  EXPECT_EQ(got["actions"][0]["action"], "copy_skill");  // whatever the mode
  EXPECT_EQ(got["actions"][1]["name"], "top");
  const std::vector<std::string> log = f.gh.log();
  EXPECT_FALSE(Requested(log, "base/a/b/c/d?")) << "depth 4 was listed";
  EXPECT_FALSE(Requested(log, "Assets"));
  EXPECT_FALSE(Requested(log, "main"));

  // A SKILL.md without description: a warning naming it and no action.
  f.List("dev", "bad", {{"file", "bad/SKILL.md"}});
  f.File("dev", "bad/SKILL.md", "---\nname: bad\n---\nBody\n");
  GitHubRepoSource src{"o", "p", "dev", "bad"};
  std::vector<std::string> warnings;
  auto none = t->planGitHubSkillRepo(Background(), "dev", Request{}, src, &warnings);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.error().Message(),
      "install_source: no installable manifest: no SKILL.md or <name>.md skills found under GitHub repo path bad");
  // The reason for passing over a skill reaches the caller through warnings even though the call
  // itself returns an error.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("missing description"), std::string::npos) << warnings[0];

  // 200 skills as the last entries pass; one more entry after them fails.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 200; ++i) {
    const std::string p = Sprintf("many/s%03d.md", i);
    many.push_back({"file", p});
    f.File("dev", p, Skill(Sprintf("s%03d", i)));
  }
  f.List("dev", "many", many);
  GitHubRepoSource msrc{"o", "p", "dev", "many"};
  warnings.clear();
  auto ok = t->scanGitHubSkills(Background(), "dev", Request{}, msrc, &warnings);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 200u);
  // The extra entry is a folder with no listing behind it: the limit is hit by meeting another
  // entry once 200 skills are held, not by finding a 201st skill.
  many.push_back({"dir", "many/zz"});
  f.List("dev", "many", many);
  auto over = t->scanGitHubSkills(Background(), "dev", Request{}, msrc, &warnings);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "install_source: manifest did not validate: too many skills under GitHub repo; limit is 200");

  // A single object is a listing of one; anything else is refused.
  auto one = decodeGitHubContents(R"({"name":"a.md","path":"a.md","type":"file","download_url":"x"})");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].download_url, "x");
  // 42 is valid JSON but neither an array nor an object, so it gets past the parser and has to be
  // refused by shape.
  f.gh.Route("/api/repos/o/p/contents/odd?ref=dev", "42");
  auto odd = t->fetchGitHubContents(Background(), "dev", "odd", src);
  ASSERT_FALSE(odd.ok());
  EXPECT_TRUE(HasPrefix(odd.error().Message(), "install_source: manifest did not validate: " + f.gh.url() +
                                                   "/api/repos/o/p/contents/odd?ref=dev: invalid GitHub contents "
                                                   "response: "))
      << odd.error().Message();
  // " Scripts " shows that blanks and letter case are ignored, .github stands for the dot folders,
  // and an empty name counts as one to skip.
  for (const char* name : {"node_modules", " Scripts ", ".github", "references", ""})
    EXPECT_TRUE(skipSkillRepoDir(name));
  EXPECT_FALSE(skipSkillRepoDir("skills"));
}

}  // namespace
}  // namespace tw::installsource
