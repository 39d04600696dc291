// install_source: the plan of a skill folder, the copy of a skill directory,
// the download of a source, GitHub discovery and a marketplace plan.
// Aims: planning a 200-skill folder <= 50 ms; copyDir of 20 MiB (through
// copy_file_range) >= 500 MB/s with the source warm in the page cache;
// fetchText of 2 MiB over loopback <= 20 ms; GitHub discovery of 200 skills
// over loopback <= 300 ms; a marketplace of 64 entries planned from a local
// repository <= 2 s.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include "base/context.h"
#include "benchmark/benchmark.h"
#include "installsource/internal.h"

namespace {

namespace fs = std::filesystem;
using tw::installsource::InstallSourceTool;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = "/tmp/installsource-bench-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::shared_ptr<InstallSourceTool> NewTool(const TempDir& dir,
                                           std::optional<tw::installsource::GitHubHosts> hosts = {}) {
  fs::create_directories(dir.path + "/work");
  fs::create_directories(dir.path + "/home");
  tw::installsource::Options o;
  o.root = dir.path + "/work";
  o.home = dir.path + "/home";
  o.resolver = [](const tw::Context&, std::string_view) -> tw::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  o.github = hosts ? *hosts : tw::installsource::GitHubHosts{};
  return std::make_shared<InstallSourceTool>(std::move(o));
}

// The planning call the model makes first: a folder of 200 skill folders,
// each a SKILL.md of realistic size, planned as one registered root.
void BM_PlanSkillFolder(benchmark::State& state) {
  TempDir dir;
  auto tool = NewTool(dir);
  const std::string source = dir.path + "/pack";
  const int count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    const std::string folder = source + "/skill-" + std::to_string(i);
    fs::create_directories(folder);
    std::ofstream(folder + "/SKILL.md") << "---\nname: skill-" << i << "\ndescription: Does the work of number " << i
                                        << " with care and a long enough description to be realistic.\n---\n\n# Skill "
                                        << i << "\n\n"
                                        << std::string(1500, 'b') << "\n";
  }
  const std::string args = nlohmann::json{{"source", source}}.dump();
  for (auto _ : state) {
    auto out = tool->Execute(tw::Background(), args);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    auto got = nlohmann::json::parse(*out);
    if (got["status"] != "planned" || got["actions"][0]["skillCount"] != count) {
      state.SkipWithError("wrong plan");
      break;
    }
  }
}
BENCHMARK(BM_PlanSkillFolder)->Arg(200)->Unit(benchmark::kMillisecond);

// A 20 MiB skill directory (the size limit) of 20 files of 1 MiB in two
// folders, copied to a fresh target each time; the source stays warm.
void BM_CopyDir(benchmark::State& state) {
  TempDir dir;
  const std::string source = dir.path + "/skill";
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    const std::string folder = source + (i % 2 == 0 ? "/assets" : "/scripts");
    fs::create_directories(folder);
    std::ofstream(folder + "/file-" + std::to_string(i) + ".bin", std::ios::binary) << chunk;
  }
  std::ofstream(source + "/SKILL.md") << "---\nname: skill\ndescription: Big.\n---\n";
  fs::resize_file(source + "/assets/file-0.bin", (1 << 20) - fs::file_size(source + "/SKILL.md"));
  const std::string target = dir.path + "/copy";
  int64_t bytes = 0;
  for (auto _ : state) {
    tw::Error err = tw::installsource::copyDir(source, target);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    bytes += 20 << 20;
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CopyDir)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2 MiB source (the download limit) from a server on 127.0.0.1 through the
// guarded client.
void BM_FetchText(benchmark::State& state) {
  TempDir dir;
  auto tool = NewTool(dir);
  const std::string body(2097152, 'a');
  httplib::Server server;
  server.Get("/skill.md",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/markdown"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Bound already: connections wait in the backlog until the loop runs.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/skill.md";
  int64_t bytes = 0;
  for (auto _ : state) {
    auto got = tool->fetchText(tw::Background(), url);
    if (!got.ok() || got->size() != body.size()) {
      state.SkipWithError(got.ok() ? "short body" : got.error().Message().c_str());
      break;
    }
    bytes += static_cast<int64_t>(got->size());
  }
  state.SetBytesProcessed(bytes);
  server.stop();
  serving.join();
}
BENCHMARK(BM_FetchText)->Unit(benchmark::kMillisecond)->UseRealTime();

// Looking into a repository of 200 skill files over loopback: one listing
// of the addressed folder and 200 downloads, each one request.
void BM_GitHubDiscovery(benchmark::State& state) {
  TempDir dir;
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  nlohmann::json listing = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "skill-" + std::to_string(i) + ".md";
    listing.push_back({{"name", name},
                       {"path", "skills/" + name},
                       {"type", "file"},
                       {"download_url", base + "/raw/o/p/main/skills/" + name}});
  }
  const std::string listing_text = listing.dump();
  server.Get("/api/repos/o/p/contents/skills", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(listing_text, "application/json");
  });
  server.Get(R"(/raw/o/p/main/skills/skill-(\d+)\.md)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string n = req.matches[1];
    res.set_content("---\nname: skill-" + n + "\ndescription: Skill " + n + " of the repository.\n---\n\n# Skill\n\n" +
                        std::string(1500, 'b') + "\n",
                    "text/markdown");
  });
  std::thread serving([&] { server.listen_after_bind(); });
  tw::installsource::GitHubHosts hosts;
  hosts.raw = base + "/raw";
  hosts.api = base + "/api";
  auto tool = NewTool(dir, hosts);
  const tw::installsource::GitHubRepoSource src{"o", "p", "main", "skills"};
  for (auto _ : state) {
    std::vector<std::string> warnings;
    auto got = tool->planGitHubSkillRepo(tw::Background(), "main", tw::installsource::Request{}, src, &warnings);
    if (!got.ok() || got->actions.size() != 200) {
      state.SkipWithError(got.ok() ? "wrong plan" : got.error().Message().c_str());
      break;
    }
  }
  server.stop();
  serving.join();
}
BENCHMARK(BM_GitHubDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plan of a marketplace repository (a local bare repository behind the
// clone host) whose catalog names 64 plug-in folders: one shallow clone and
// 64 package parses.
void BM_MarketplacePlan(benchmark::State& state) {
  TempDir dir;
  const std::string work = dir.path + "/src";
  nlohmann::json catalog = {{"name", "m"}, {"plugins", nlohmann::json::array()}};
  for (int i = 0; i < 64; ++i) {
    const std::string name = "plugin-" + std::to_string(i);
    fs::create_directories(work + "/plugins/" + name + "/.claude-plugin");
    fs::create_directories(work + "/plugins/" + name + "/skills/s");
    std::ofstream(work + "/plugins/" + name + "/.claude-plugin/plugin.json")
        << R"({"name":")" << name << R"(","skills":"./skills"})";
    std::ofstream(work + "/plugins/" + name + "/skills/s/SKILL.md") << "---\nname: s\ndescription: S.\n---\nS\n";
    catalog["plugins"].push_back({{"name", name}, {"source", "./plugins/" + name}});
  }
  fs::create_directories(work + "/.claude-plugin");
  std::ofstream(work + "/.claude-plugin/marketplace.json") << catalog.dump();
  const std::string bare = dir.path + "/repos/o/m.git";
  const std::string setup = "git init -q --bare --initial-branch=main '" + bare + "' && git -C '" + work +
                            "' init -q -b main && git -C '" + work + "' add -A && git -C '" + work +
                            "' -c user.name=b -c user.email=b@b.test commit -q -m c && git -C '" + work +
                            "' push -q '" + bare + "' HEAD:main 2>/dev/null";
  if (std::system(setup.c_str()) != 0) {
    state.SkipWithError("git setup failed");
    return;
  }
  tw::installsource::GitHubHosts hosts;
  hosts.clone = "file://" + dir.path + "/repos";
  auto tool = NewTool(dir, hosts);
  const std::string args = R"({"source":"https://github.com/o/m","kind":"plugin"})";
  for (auto _ : state) {
    auto out = tool->Execute(tw::Background(), args);
    if (!out.ok() || nlohmann::json::parse(*out)["actions"].size() != 64) {
      state.SkipWithError(out.ok() ? out->c_str() : out.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MarketplacePlan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
