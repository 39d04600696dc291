// `tarnwick mcp browse|install` in process against a registry served on
// 127.0.0.1, with a temporary home and workspace, the real configuration
// files and the real readiness probe (real MCP servers from
// testing/mcp-peers where a server must answer).

#include "cli/mcp_registry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cli/mcp_command.h"
#include "config/paths.h"
#include "mcpregistry/registry.h"
#include "netclient/proxy.h"
#include "plugin/node_peer_test.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// The registry: an answer per search text, whatever its letter case ("" for
// the unfiltered list),
// every query logged as "k=v&..." in key order.
class FakeRegistry {
 public:
  // Returns only once the server is accepting, so a test can send its first request straight away.
  // The handler runs on the server's threads, so everything it shares with the test is guarded by
  // mu_.
  FakeRegistry() {
    srv_.Get("/v0.1/servers", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string q;
      for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      // Logged before the check for being down, so a refused request counts as a request too.
      log_.push_back(q);
      if (down_) {
        res.status = 503;
        res.set_content("down", "text/plain");
        return;
      }
      // A missing search parameter looks up "", the same key as the unfiltered list. An unknown
      // search gets an empty list and status 200, which a client must tell apart from a failure.
      auto it = answers_.find(req.has_param("search") ? ToLowerASCII(req.get_param_value("search")) : "");
      res.set_content(it == answers_.end() ? R"({"servers":[]})" : it->second, "application/json");
    });
    // Binding comes before the thread starts, so the port is known and fixed before url() can be
    // asked for it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would leave it running for ever.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  // stop() makes the listening loop return, and only then can join() finish. Destroying a thread
  // that was never joined would end the whole program.
  ~FakeRegistry() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stored under the lower-case key that the handler looks up. A second answer for the same search
  // replaces the first.
  void Answer(const std::string& search, std::string body) {
    std::lock_guard lock(mu_);
    answers_[ToLowerASCII(search)] = std::move(body);
  }
  void Down(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // Returns a copy made under the lock, so the caller can read it while requests still arrive.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Mutable so that the const log() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;
  bool down_ = false;
  std::vector<std::string> log_;
};

// The -1 marks a status that was never set. This type and drain have namesakes in the test of
// `tarnwick mcp`; the unnamed namespaces keep them apart when both are linked into one program.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Empties and closes the stream, which must not be used afterwards. The rewind is needed because
// the position is at the end once the command has written.
std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// One registry server whose only transport is a header-free remote.
std::string remoteServer(const std::string& name, const std::string& url) {
  // Yields one element of a "servers" array; the caller adds the surrounding object. Quoting
  // through json::Quote keeps the answer valid JSON for whatever name or URL a test builds.
  return R"({"server":{"name":)" + json::Quote(name) +
         R"(,"version":"1.0.0","remotes":[{"type":"streamable-http","url":)" + json::Quote(url) + "}]}}";
}

const char* kListing = R"({"servers":[
  {"server":{"name":"io.x/one","version":"1.2.3","packages":[{"registryType":"npm","identifier":"@x/one","version":"1.2.3"}]}},
  {"server":{"name":"io.x/needs","title":"Needs <keys> & more","version":"0.1",
             "packages":[{"registryType":"npm","identifier":"n","environmentVariables":[{"name":"K"}]}]}},
  {"server":{"name":"io.x/remote","title":"Bad\u001b[31m\ttitle","version":"2","remotes":[{"type":"sse","url":"https://r.test/sse"}]}}
]})";

// client_ points at http_ and asks registry_, and is declared after both, so it is destroyed
// before them. The registry already runs when SetUp asks for its URL.
class MCPRegistryCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    home_.WriteFile("ws/.keep", "");
    ASSERT_EQ(::chdir(home_.Join("ws").c_str()), 0);
    netclient::ProxySpec off;
    off.mode = "off";
    auto c = netclient::NewHTTPClient({}, off);
    ASSERT_TRUE(c.ok());
    http_ = *c;
    client_.base_url = registry_.url();
    client_.http = &http_;
    // A cache file inside the temporary home, so each test starts without stored answers.
    client_.cache_path = home_.Join("cache/" + std::string(mcpregistry::kCacheFileName));
  }
  // Leaves the workspace while home_ still exists, so the process does not stay in a directory
  // that is about to go.
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

  // Runs f with two fresh temporary streams and collects its status and both texts; Browse and
  // Install differ only in the function they pass.
  template <class F>
  static Ran Capture(F&& f) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran r;
    r.code = f(out, err);
    r.out = drain(out);
    r.err = drain(err);
    return r;
  }
  // Uses the form that takes a client, so the request goes to the local registry and not to the
  // public one.
  Ran Browse(const std::vector<std::string>& words) {
    return Capture([&](std::FILE* o, std::FILE* e) { return mcpBrowseWithClient(client_, words, o, e); });
  }
  Ran Install(const std::vector<std::string>& words) {
    return Capture([&](std::FILE* o, std::FILE* e) { return mcpInstallWithClient(client_, words, o, e); });
  }
  std::string UserConfig() const {
    std::ifstream in(home_.Join("home/.tarnwick/config.toml"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempHome home_;
  char cwd_[4096] = {};
  FakeRegistry registry_;
  netclient::Client http_;
  mcpregistry::Client client_;
};

TEST_F(MCPRegistryCLITest, BrowseRefusesBadArgumentsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string range = "mcp browse: --limit must be between 1 and 100\n";
  // The range includes both ends, so 0 and 101 are the nearest wrong values. "-3" directly after
  // --limit is read as its value and fails the range, while "-v" in a free place is an unknown
  // flag. A value counts only as a word of its own, so "--limit=5" is unknown as well.
  const std::vector<Case> cases = {
      {{"--limit", "0"}, range},
      {{"--limit", "101"}, range},
      {{"--limit", "x"}, range},
      {{"--limit", "5x"}, range},
      {{"--limit", "-3"}, range},
      {{"q", "--limit"}, "mcp browse: --limit needs a value\n"},
      {{"--limit=5"}, "mcp browse: unknown flag \"--limit=5\"\n"},
      {{"--json=true"}, "mcp browse: unknown flag \"--json=true\"\n"},
      {{"-v"}, "mcp browse: unknown flag \"-v\"\n"},
      {{"file", "system"}, "mcp browse: provide at most one search query\n"},
  };
  for (const Case& c : cases) {
    Ran r = Browse(c.words);
    EXPECT_EQ(r.code, 2) << Join(c.words, " ");
    EXPECT_EQ(r.out, "") << Join(c.words, " ");
    EXPECT_EQ(r.err, c.err) << Join(c.words, " ");
  }
  // Nothing was logged, so each refusal came before the network was used.
  EXPECT_TRUE(registry_.log().empty());

  // 100 is the largest limit allowed. The empty answer is a success with a sentence on out.
  Ran hundred = Browse({"--limit", "100", "file system"});
  EXPECT_EQ(hundred.code, 0) << hundred.err;
  EXPECT_EQ(hundred.out, "no MCP Registry servers matched\n");
  Ran plain = Browse({});
  EXPECT_EQ(plain.code, 0) << plain.err;
  // Without a query the search parameter is left out entirely, and the limit falls back to 20.
  EXPECT_EQ(registry_.log(),
            (std::vector<std::string>{"limit=100&search=file system&version=latest", "limit=20&version=latest"}));
}

TEST_F(MCPRegistryCLITest, BrowseListsRowsWithTheirTransportOrWhyNot) {
  registry_.Answer("x", kListing);
  Ran r = Browse({"x"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first row repeats the name because that server has no title. The third loses its escape
  // sequence and has its tab turned into a space, while the angle brackets and ampersand of the
  // second stay as they are outside JSON.
  EXPECT_EQ(r.out,
            "io.x/one\t1.2.3\tstdio\tio.x/one\n"
            "io.x/needs\t0.1\tmanual setup: package requires environment variables or arguments\tNeeds <keys> & more\n"
            "io.x/remote\t2\tsse\tBad title\n");
}

TEST_F(MCPRegistryCLITest, BrowseWritesJSONIndentedAndEscaped) {
  registry_.Answer("x", kListing);
  // The flags stand on both sides of the query to show that their order does not matter.
  Ran r = Browse({"--json", "x", "--limit", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(registry_.log().back(), "limit=3&search=x&version=latest");
  const std::string want = R"([
  {
    "name": "io.x/one",
    "suggestedName": "one",
    "version": "1.2.3",
    "installable": true,
    "transport": "stdio",
    "command": "npx",
    "args": [
      "-y",
      "@x/one@1.2.3"
    ]
  },
  {
    "name": "io.x/needs",
    "suggestedName": "needs",
    "title": "Needs \u003ckeys\u003e \u0026 more",
    "version": "0.1",
    "installable": false,
    "unavailableReason": "package requires environment variables or arguments"
  },
  {
    "name": "io.x/remote",
    "suggestedName": "remote",
    "title": "Bad\u001b[31m\ttitle",
    "version": "2",
    "installable": true,
    "transport": "sse",
    "url": "https://r.test/sse"
  }
]
)";
  EXPECT_EQ(r.out, want);
  // No match must still be a JSON array, not the sentence of the plain listing.
  Ran none = Browse({"--json", "nothing"});
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(MCPRegistryCLITest, BrowseFallsBackToTheCachedAnswerOfTheSameQuery) {
  registry_.Answer("x", kListing);
  // This successful run fills the cache that the next one falls back on.
  Ran fresh = Browse({"x"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  registry_.Down(true);
  Ran cached = Browse({"x"});
  EXPECT_EQ(cached.code, 0);
  // The warning goes to err and carries the cause, while the rows on out equal those of the fresh
  // run and the status stays 0.
  EXPECT_EQ(cached.err, "MCP Registry unavailable; showing cached results: query MCP Registry: http 503: down\n");
  EXPECT_EQ(cached.out, fresh.out);
  // The limit is part of what identifies a cached answer: "x" was stored with the default 20, so
  // asking for 5 finds nothing and the request's own error is reported.
  Ran other_limit = Browse({"x", "--limit", "5"});
  EXPECT_EQ(other_limit.code, 1);
  EXPECT_EQ(other_limit.out, "");
  EXPECT_EQ(other_limit.err, "query MCP Registry: http 503: down\n");
}

TEST_F(MCPRegistryCLITest, InstallRefusesBadArgumentsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The registry name has to come first, so a leading "--as" means the name is missing. After
  // "--as a" the pair is used up and "extra" stands alone as an unknown argument. A local name of
  // blanks counts as none.
  const std::vector<Case> cases = {
      {{}, "usage: tarnwick mcp install <registry-name> [--as <local-name>]\n"},
      {{"  "}, "mcp install: registry server name is required\n"},
      {{"--as"}, "mcp install: registry server name is required\n"},
      {{"io.x/one", "--name", "a"}, "mcp install: unknown argument \"--name\"\n"},
      {{"io.x/one", "--as"}, "mcp install: --as needs a local name\n"},
      {{"io.x/one", "--as", " "}, "mcp install: --as needs a local name\n"},
      {{"io.x/one", "--as", "a", "extra"}, "mcp install: unknown argument \"extra\"\n"},
  };
  for (const Case& c : cases) {
    Ran r = Install(c.words);
    EXPECT_EQ(r.code, 2) << Join(c.words, " ");
    EXPECT_EQ(r.out, "") << Join(c.words, " ");
    EXPECT_EQ(r.err, c.err) << Join(c.words, " ");
  }
  EXPECT_TRUE(registry_.log().empty());
  // The user's file has not even been created.
  EXPECT_EQ(UserConfig(), "");
}

TEST_F(MCPRegistryCLITest, InstallWritesNothingWhenItCannot) {
  home_.WriteFile("home/.tarnwick/config.toml", "# mine\n[[plugins]]\nname = \"taken\"\ncommand = \"node\"\n", 0600);
  // A server declared only by the project, to show that its name is taken as well.
  home_.WriteFile("ws/tarnwick.toml", "[[plugins]]\nname = \"proj\"\ncommand = \"node\"\n");
  const std::string before = UserConfig();
  // A port with nobody listening: the connection fails on this machine, without needing an outside
  // host.
  const int closed = plugin::testpeer::FreePort();
  ASSERT_GT(closed, 0);
  // The whole listing answers this search, so the install has to pick the entry of the right name
  // among three.
  registry_.Answer("io.x/needs", kListing);
  registry_.Answer("io.x/taken", R"({"servers":[)" + remoteServer("io.x/taken", "https://t.test/mcp") + "]}");
  registry_.Answer(
      "io.x/dead",
      R"({"servers":[)" + remoteServer("io.x/dead", "http://127.0.0.1:" + std::to_string(closed) + "/mcp") + "]}");
  struct Case {
    std::vector<std::string> words;
    std::string err;  // the whole text, or its start when it ends in "…"
  };
  // Ordered by how far each install gets: the lookup, the conversion to an entry, the duplicate
  // check and at last the probe. "io.x/dead" under a taken name is stopped by the duplicate check,
  // so its closed port is never tried.
  const std::vector<Case> cases = {
      {{"io.x/missing"}, "MCP Registry has no server named \"io.x/missing\"\n"},
      {{"io.x/needs"},
       "registry server \"io.x/needs\" requires manual setup: package requires environment variables or arguments\n"},
      {{"io.x/taken"},
       "MCP server \"taken\" is already configured; choose another name with --as or remove it first\n"},
      {{"io.x/dead", "--as", "taken"},
       "MCP server \"taken\" is already configured; choose another name with --as or remove it first\n"},
      {{"io.x/dead", "--as", "proj"},
       "MCP server \"proj\" is already configured; choose another name with --as or remove it first\n"},
      {{"io.x/dead"}, "MCP server \"dead\" was not installed: …"},
  };
  for (const Case& c : cases) {
    Ran r = Install(c.words);
    EXPECT_EQ(r.code, 1) << Join(c.words, " ");
    EXPECT_EQ(r.out, "") << Join(c.words, " ");
    // The probe's own message depends on the system, so only the text before it is fixed. The mark
    // takes several bytes in UTF-8, so its size is measured and not assumed to be 1. The last
    // condition asks for more than a line break after the head.
    if (c.err.ends_with("…")) {
      const std::string head = c.err.substr(0, c.err.size() - std::string("…").size());
      EXPECT_TRUE(r.err.starts_with(head) && r.err.size() > head.size() + 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << Join(c.words, " ");
    }
    EXPECT_EQ(UserConfig(), before) << Join(c.words, " ");
  }
  registry_.Down(true);
  // The loop above already got an answer for this server, and "other" is a free name, so the
  // registry being down is the only thing left to stop the install.
  Ran down = Install({"io.x/taken", "--as", "other"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "query MCP Registry: http 503: down\n");  // no fallback to the cache
  EXPECT_EQ(UserConfig(), before);
}

TEST_F(MCPRegistryCLITest, InstallProbesTheRealServerThenSavesIt) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  const int port = plugin::testpeer::FreePort();
  ASSERT_GT(port, 0);
  plugin::testpeer::NodePeer peer;
  // The server has to be up before any install, because the probe connects to it. It learns its
  // port from the environment.
  ASSERT_TRUE(peer.Start({script, "streamableHttp"}, {"PORT=" + std::to_string(port)}, {"listening on port"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // The answer to this search holds a server with a longer name. A search hit is not enough: the
  // full name has to match.
  registry_.Answer("IO.EXAMPLE/everything",
                   R"({"servers":[)" + remoteServer("io.example/Everything-Server", url) + "]}");

  Ran r = Install({"IO.EXAMPLE/everything"});
  ASSERT_EQ(r.code, 1);  // the query found a server of another name only
  EXPECT_EQ(r.err, "MCP Registry has no server named \"IO.EXAMPLE/everything\"\n");

  registry_.Answer("IO.EXAMPLE/EVERYTHING-server",
                   R"({"servers":[)" + remoteServer("io.example/Everything-Server", url) + "]}");
  // Now the full name matches apart from its letter case, which is ignored. The message shows the
  // registry's spelling, and the local name is the last part in lower case.
  Ran ok = Install({"IO.EXAMPLE/EVERYTHING-server"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  const std::string head =
      "installed MCP Registry server \"io.example/Everything-Server\" as \"everything-server\" — "
      "ready with ";
  ASSERT_TRUE(ok.out.starts_with(head)) << ok.out;
  // How many tools the real server offers is its own affair, so any count above 0 will do. atoi
  // reads the digits after the head and stops at the space.
  EXPECT_GT(std::atoi(ok.out.c_str() + head.size()), 0) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(" tools\n")) << ok.out;
  const std::string saved = UserConfig();
  EXPECT_NE(saved.find("name    = \"everything-server\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(url), std::string::npos) << saved;

  // The same server again leads to the same local name, which is now taken.
  Ran again = Install({"io.example/everything-server"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "MCP server \"everything-server\" is already configured; choose another name with --as or remove it "
            "first\n");
  // The last --as wins and is trimmed, so " ev " is saved as "ev" and "first" appears nowhere. The
  // URL is already in use by the earlier entry, which does not matter, as only names are compared.
  Ran renamed = Install({"io.example/everything-server", "--as", " first ", "--as", " ev "});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_TRUE(
      renamed.out.starts_with("installed MCP Registry server \"io.example/Everything-Server\" as \"ev\" — ready "
                              "with "))
      << renamed.out;
  EXPECT_NE(UserConfig().find("name    = \"ev\""), std::string::npos) << UserConfig();
  EXPECT_EQ(UserConfig().find("\"first\""), std::string::npos) << UserConfig();
}

// The real probe is turned away until someone signs in. The install still succeeds with status 0,
// saves the entry and names the command for the sign-in, which has to find the server in the
// configuration.
TEST_F(MCPRegistryCLITest, InstallOfAServerBehindOAuthIsSavedAndPointsToTheSignIn) {
  TW_REQUIRE_MCP_PEER_ENTRY(script, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  plugin::testpeer::OAuthExampleServer peer;
  ASSERT_TRUE(peer.Start(script));
  const std::string url = peer.MCPURL();
  registry_.Answer("io.example/guarded", R"({"servers":[)" + remoteServer("io.example/guarded", url) + "]}");
  Ran r = Install({"io.example/guarded"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "installed MCP Registry server \"io.example/guarded\" as \"guarded\" — authentication required; sign in "
            "with `tarnwick mcp auth guarded`\n");
  EXPECT_NE(UserConfig().find(url), std::string::npos) << UserConfig();
}

TEST(DefaultMCPRegistryClient, ThePublicRegistryAndTheCacheFile) {
  // Has to exist before the client is made, because the cache path comes from the home in force at
  // that moment.
  testing::TempHome home;
  mcpregistry::Client c = defaultMCPRegistryClient();
  EXPECT_EQ(c.base_url, mcpregistry::kPublicBaseURL);
  // A null pointer selects the registry client's own HTTP client with its time-out.
  EXPECT_EQ(c.http, nullptr);
  EXPECT_EQ(c.cache_path, config::CacheDir() + "/mcp-registry-v0.1.json");
}

}  // namespace
}  // namespace tw::cli
