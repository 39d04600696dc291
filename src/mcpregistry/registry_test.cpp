/*
 * Tests the registry client end to end against an HTTP server on the loopback address, with a
 * temporary home for the cache file and a clock set by hand. Each test builds a Fixture, chooses
 * the server's answer, calls the client and checks the results together with the logged queries or
 * the error text. Covered are the reduction of servers to entries, the layout of the cache file,
 * the fallback to cached answers and their expiry, and lookup by name.
 */
#include "mcpregistry/registry.h"

#include <httplib.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "netclient/proxy.h"
#include "testing/temp_home.h"

namespace tw::mcpregistry {
namespace {

// The registry on 127.0.0.1: one fixed answer, every query logged.
class FakeRegistry {
 public:
  FakeRegistry() {
    srv_.Get("/v0.1/servers", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string q;
      // Parameters are logged decoded, so expected strings show "IO.X/PY" with a plain slash.
      for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      log_.push_back(q);
      agents_.push_back(req.get_header_value("User-Agent"));
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns
    // and url() can be used at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeRegistry() {
    // Stopping makes the listen call return; the join must follow, because destroying a thread
    // that is still joinable ends the program.
    srv_.stop();
    thread_.join();
  }
  // The trailing slash is deliberate input for fetch, which has to strip it to reach the handler's
  // path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string agent() const {
    std::lock_guard lock(mu_);
    return agents_.empty() ? "" : agents_.back();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"servers":[]})";
  std::vector<std::string> log_, agents_;
};

// Six servers, five of which survive: npm with its own version, PyPI falling back to the server's
// version, a remote beside a package, one blocked on both sides, a blank name that is dropped, and
// one with nothing to start.
const char* kServers = R"({"servers":[
  {"server":{"name":"io.x/npm-one","version":"9","packages":[{"registryType":"npm","identifier":"@x/one","version":"1.2.3"}]}},
  {"server":{"name":"io.x/py","version":"0.4","packages":[{"registryType":"pypi","identifier":"pyserver"}]}},
  {"server":{"name":"io.x/both","remotes":[{"type":"streamable-http","url":"https://b.test/mcp"}],
             "packages":[{"registryType":"npm","identifier":"both"}]}},
  {"server":{"name":"io.x/needs","packages":[{"registryType":"npm","identifier":"n","environmentVariables":[{"name":"K"}]}],
             "remotes":[{"type":"sse","url":"https://n.test/sse","headers":[{"name":"A"}]}]}},
  {"server":{"name":"  "}},
  {"server":{"name":"io.x/None","repository":{"url":"https://github.com/x/none"}}}
]})";

// The client points at http and its clock lambda captures this, so a Fixture has to stay where it
// was built. Time stands still until a test changes now.
struct Fixture {
  testing::TempHome home;
  FakeRegistry registry;
  netclient::Client http;
  WallTime now = std::chrono::system_clock::now();
  Client client;

  Fixture() {
    netclient::ProxySpec off;
    off.mode = "off";
    auto c = netclient::NewHTTPClient({}, off);
    EXPECT_TRUE(c.ok());
    if (c.ok()) http = *c;
    client.base_url = registry.url();
    client.http = &http;
    client.cache_path = home.Join("cache/tarnwick/" + std::string(kCacheFileName));
    client.now = [this] { return now; };
  }
};

TEST(MCPRegistry, SearchNormalizesAndLimits) {
  Fixture f;
  f.registry.Answer(200, kServers);
  // Limit 0 becomes 20, and the query is sent trimmed but with its case kept, as the log check
  // below shows.
  auto got = f.client.Search(Background(), "  X ", 0);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->cached);
  ASSERT_EQ(got->entries.size(), 5u);
  const Entry& npm = got->entries[0];
  EXPECT_TRUE(npm.installable);
  EXPECT_EQ(npm.transport, "stdio");
  EXPECT_EQ(npm.command, "npx");
  EXPECT_EQ(npm.args, (std::vector<std::string>{"-y", "@x/one@1.2.3"}));
  EXPECT_EQ(npm.suggested_name, "npm-one");
  const Entry& py = got->entries[1];
  EXPECT_EQ(py.command, "uvx");
  EXPECT_EQ(py.args, (std::vector<std::string>{"pyserver==0.4"}));
  EXPECT_EQ(got->entries[2].transport, "http");  // remotes win
  EXPECT_EQ(got->entries[2].url, "https://b.test/mcp");
  EXPECT_FALSE(got->entries[3].installable);
  // This server has a remote needing a header and a package needing a variable; the reason that
  // sorts first is reported.
  EXPECT_EQ(got->entries[3].unavailable_reason, "package requires environment variables or arguments");
  EXPECT_EQ(got->entries[4].unavailable_reason, "no supported stdio, Streamable HTTP, or SSE transport");
  EXPECT_EQ(got->entries[4].repository_url, "https://github.com/x/none");
  // 500 is cut to 100. This also adds a second key to the cache file, which the ordering check
  // below needs.
  ASSERT_TRUE(f.client.Search(Background(), "x", 500).ok());
  EXPECT_EQ(f.registry.log(),
            (std::vector<std::string>{"limit=20&search=X&version=latest", "limit=100&search=x&version=latest"}));
  EXPECT_EQ(f.registry.agent(), "tarnwick-mcp-registry/dev");
  // The explicit length 4 keeps the NUL from ending the string. The literal is split because
  // "\020" in one piece would be read as a single octal escape.
  EXPECT_EQ(cacheKey("  X ", 20), std::string("x\0"
                                              "20",
                                              4));

  // The cache file: 0600, keys sorted, the NUL written as \u0000.
  struct stat st{};
  ASSERT_EQ(::stat(f.client.cache_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = f.home.ReadFile("cache/tarnwick/" + std::string(kCacheFileName));
  EXPECT_LT(text.find("\"queryFetchedAt\""), text.find("\"queries\""));
  // Keys compare as strings, not numbers: "1" sorts before "2", so limit 100 comes ahead of limit
  // 20.
  EXPECT_LT(text.find("x\\u0000100"), text.find("x\\u000020"));  // byte order
  EXPECT_NE(text.back(), '\n');

  // Conversions.
  auto entry = npm.PluginEntry("   ");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->name, "npm-one");
  EXPECT_EQ(entry->command, "npx");
  EXPECT_TRUE(entry->type.empty());
  auto remote = got->entries[2].PluginEntry("mine");
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->name, "mine");
  EXPECT_EQ(remote->type, "http");
  auto manual = got->entries[3].PluginEntry("");
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(
      manual.error().Message(),
      R"(registry server "io.x/needs" requires manual setup: package requires environment variables or arguments)");

  // The trailing "!" becomes a dash that is trimmed; a name ending in a slash leaves nothing and
  // takes the default; 72 characters are cut to 64.
  const std::pair<std::string, std::string> names[] = {
      {"io.x/My Server!", "my-server"}, {"///", "mcp-server"}, {std::string(70, 'a') + "-b", std::string(64, 'a')}};
  for (const auto& [in, want] : names) EXPECT_EQ(SuggestedName(in), want) << in;
}

TEST(MCPRegistry, CacheServesARegistryThatIsDown) {
  Fixture f;
  f.registry.Answer(200, kServers);
  // Fills the cache under "x" with limit 20, the key the searches below must match.
  ASSERT_TRUE(f.client.Search(Background(), "x", 20).ok());
  // The registry cannot be reached: a 29-day answer is served with the
  // failure as its warning, a 31-day one is not.
  Client down = f.client;
  down.base_url = "http://127.0.0.1:1";
  f.now += std::chrono::hours(24 * 29);
  // fetch bypasses the cache, which yields the bare failure text to compare with the warning and
  // with the final error.
  auto failure = down.fetch(Background(), "x", 20);
  ASSERT_FALSE(failure.ok());
  EXPECT_TRUE(HasPrefix(failure.error().Message(), "query MCP Registry: ")) << failure.error().Message();
  auto cached = down.Search(Background(), "x", 20);
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->warning, failure.error().Message());
  EXPECT_EQ(cached->entries.size(), 5u);
  // 29 + 2 = 31 days, past the 30-day life, so the original failure comes back instead of the
  // entries.
  f.now += std::chrono::hours(24 * 2);
  auto stale = down.Search(Background(), "x", 20);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), failure.error().Message());

  // An error status and an undecodable answer, without a cache entry.
  f.registry.Answer(503, "  down for maintenance \n");
  // Needs a query that was never cached, since a usable cached answer would turn the 503 into a
  // success with a warning. The whitespace around the body is trimmed in the message.
  auto status = f.client.Search(Background(), "never", 20);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "query MCP Registry: http 503: down for maintenance");
  f.registry.Answer(200, "{not json");
  auto bad = f.client.Search(Background(), "other", 20);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(HasPrefix(bad.error().Message(), "decode MCP Registry response: ")) << bad.error().Message();
}

TEST(MCPRegistry, ResolveMatchesIgnoringCase) {
  Fixture f;
  f.registry.Answer(200, kServers);
  // Both sides are lower-cased for the match, and the entry returned keeps the registry's own
  // spelling.
  auto got = f.client.Resolve(Background(), " IO.X/PY ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->entry.name, "io.x/py");
  EXPECT_EQ(got->result.entries.size(), 5u);
  EXPECT_EQ(f.registry.log().back(), "limit=100&search=IO.X/PY&version=latest");
  // The fake gives the same five servers for every query, so this shows that Resolve compares
  // names and doesn't simply take the first result.
  auto none = f.client.Resolve(Background(), "io.x/missing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), R"(MCP Registry has no server named "io.x/missing")");
  // Rejected before any request is made.
  auto empty = f.client.Resolve(Background(), "  ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "registry server name is required");
}

}  // namespace
}  // namespace tw::mcpregistry
