// A run records its usage in the stats directory's day file and announces
// its end through the desktop notifier.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/time.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// Puts dir first on PATH and sets a credential variable of the run for the
// test's duration.
class scopedRunEnv {
 public:
  explicit scopedRunEnv(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) path_ = p;
    ::setenv("PATH", (dir + ":" + path_).c_str(), 1);
    ::setenv("ACME_API_KEY", "k", 1);
  }
  ~scopedRunEnv() {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("ACME_API_KEY");
  }

 private:
  std::string path_;
};

TEST_F(RunE2E, ARunRecordsUsageAndNotifiesItsEnd) {
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[notifications]\nenabled = true\nturn_done = true\n"
                  "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  // The fake notifier writes its arguments and its environment, then
  // publishes them by a rename, once per call.
  home_.WriteFile("bin/notify-send",
                  "#!/bin/sh\n"
                  "d=\"$(dirname \"$0\")\"\n"
                  "n=$(ls \"$d\" | grep -c '^call-')\n"
                  "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; env; } > \"$d/tmp-$$\"\n"
                  "mv \"$d/tmp-$$\" \"$d/call-$n-$$\"\n",
                  0755);
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o;
  {
    scopedRunEnv env(home_.Join("bin"));
    o = Run({"run", "Say done"});
  }
  ASSERT_EQ(o.code, 0) << o.err;

  // The day file of the local day the record was made on.
  const std::string stats = JoinPath(home_.state_home(), "stats");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(stats)) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path().filename().string());
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(JoinPath(stats, files[0]));
  int usage_lines = 0;
  for (std::string line; std::getline(in, line);) {
    json::Value v = *json::Value::Parse(line);
    auto ts = Time::ParseRFC3339(Str(v, "ts"));
    ASSERT_TRUE(ts.ok()) << line;
    EXPECT_EQ(ts->Date().String() + ".jsonl", files[0]);
    if (v.Find("turn")) continue;
    ++usage_lines;
    EXPECT_NE(line.find(R"("source":"cli","prompt":150,"completion":10)"), std::string::npos) << line;
  }
  EXPECT_EQ(usage_lines, 1);
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(stats, files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The notifier is started without waiting for it: its call may land a
  // little after the run has ended.
  std::vector<std::string> calls;
  for (int i = 0; i < 3000; ++i) {
    calls.clear();
    for (const auto& e : fs::directory_iterator(home_.Join("bin"))) {
      if (e.path().filename().string().rfind("call-", 0) == 0) calls.push_back(e.path().string());
    }
    if (!calls.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  calls.clear();
  for (const auto& e : fs::directory_iterator(home_.Join("bin"))) {
    if (e.path().filename().string().rfind("call-", 0) == 0) calls.push_back(e.path().string());
  }
  ASSERT_EQ(calls.size(), 1u);
  std::ifstream call(calls[0]);
  std::string text((std::istreambuf_iterator<char>(call)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("2\n[Tarnwick]\n[Turn finished]\n", 0), 0u) << text;
  EXPECT_EQ(text.find("ACME_API_KEY"), std::string::npos) << "the credential variable stays out";
}

}  // namespace
}  // namespace tw
