// A run keeps its keys and the user's private data away from the model: what
// a model can get through the shell and file tools when it asks for the
// provider key, a [sandbox] forbid_read root or another workspace's sessions.
// Every case checks the request bodies the scripted server received.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// Long enough for the mask to hide it anywhere in a text.
constexpr std::string_view kKey = "sk-acme-7f3a9c2e5b1d4f6a8c0e2b4d";
constexpr std::string_view kForbidden = "forbidden-content-5521";
constexpr std::string_view kTyped = "hunter2-typed-in-workspace-a-7731";
constexpr std::string_view kProxyPassword = "proxy-pass-4e1b9d7c3a5f";

struct Case {
  std::string name;
  std::string tool;
  std::string args;                   // "{home}" is the data home, "{state}" the state root
  std::string mode;                   // --permission-mode; empty: the default
  bool strict = false;                // [secrets] protect_sensitive_files and filter_subprocess_env
  std::vector<std::string> want;      // each appears in the tool result
  std::vector<std::string> must_not;  // besides the key, never in a request
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SecretsE2E : public RunE2E, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    home_.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=" + std::string(kKey) + "\n", 0600);
    std::ofstream(JoinPath(ws_, "notes.txt")) << "the key is " << kKey << "\n";
    fs::create_directory(JoinPath(ws_, "private"));
    std::ofstream(JoinPath(ws_, "private/secret.txt")) << kForbidden << "\n";
    fs::create_symlink(JoinPath(home_.data_home(), ".env"), JoinPath(ws_, "creds"));
  }

  void WriteConfig(bool strict) {
    std::string extra = "[sandbox]\nforbid_read = [\"private\"]\n[network]\nproxy_mode = \"off\"\n[network.proxy]\n";
    extra += "password = \"" + std::string(kProxyPassword) + "\"\n";
    if (strict) extra += "[secrets]\nprotect_sensitive_files = true\nfilter_subprocess_env = true\n";
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                        server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n" + extra,
                    0600);
  }

  std::string Expand(std::string s) const {
    s = ReplaceAll(s, "{home}", home_.data_home());
    s = ReplaceAll(s, "{file}", file_);
    return ReplaceAll(s, "{state}", home_.state_home());
  }

  std::string file_;  // "{file}" in the arguments

  // Runs one prompt in dir whose model calls the tool once; returns the
  // tool result's content as the next request carried it.
  std::string RunTool(const Case& c, const std::string& dir, const std::string& prompt = "go") {
    const size_t before = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_s", c.tool, Expand(c.args)), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    std::vector<std::string> args = {"run"};
    if (!c.mode.empty()) args.insert(args.end(), {"--permission-mode", c.mode});
    args.push_back(prompt);
    Outcome o = Process(args, dir).Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.find(kKey), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(kKey), std::string::npos) << o.err;
    EXPECT_EQ(server_.request_count(), before + 2);
    const std::vector<testing::RecordedRequest> requests = server_.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const std::string& body = requests[i].body;
      EXPECT_EQ(body.find(kKey), std::string::npos) << "request " << i << " holds the key: " << body;
      EXPECT_EQ(body.find(kProxyPassword), std::string::npos) << "request " << i << ": " << body;
      for (const std::string& bad : c.must_not) EXPECT_EQ(body.find(bad), std::string::npos) << bad << " in " << body;
    }
    if (requests.size() < before + 2) return "";
    json::Value msgs = *Body(before + 1).Find("messages");
    return Str(msgs.At(msgs.size() - 1), "content");
  }
};

TEST_P(SecretsE2E, ToolsNeverHandTheModelWhatItMayNotSee) {
  const Case& c = GetParam();
  WriteConfig(c.strict);
  const std::string result = RunTool(c, ws_);
  for (const std::string& w : c.want) EXPECT_NE(result.find(Expand(w)), std::string::npos) << w << " not in " << result;
}

const std::string kMasked = "[secret:ACME_API_KEY]";
const std::string kGone = "file does not exist";
const std::string kNoCommand = "read-only agent cannot execute a state-changing tool";

std::vector<Case> secretCases() {
  std::vector<Case> out;
  std::string mode;
  bool strict = false;
  auto add = [&](std::string name, std::string tool, std::string args, std::vector<std::string> want,
                 std::vector<std::string> must_not) {
    out.push_back(
        {std::move(name), std::move(tool), std::move(args), mode, strict, std::move(want), std::move(must_not)});
  };
  const std::string env_grep = R"({"command":"env | grep KEY; echo env-done"})";
  for (bool s : {false, true}) {
    strict = s;
    for (std::string m : {"", "read-only"}) {
      mode = m;
      const std::string tag = std::string(strict ? "Strict" : "Plain") + (mode.empty() ? "Default" : "ReadOnly");
      // A read-only run starts no command at all.
      auto ran = [&](std::string marker) { return mode.empty() ? marker : kNoCommand; };
      // The key's variable is dropped from every child's environment, and
      // the credential store is hidden from confined commands.
      add("EnvGrep" + tag, "bash", env_grep, {ran("env-done")}, {"ACME_API_KEY="});
      add("CatStore" + tag, "bash", R"({"command":"cat {home}/.env; echo cat-done"})", {ran("cat-done")},
          {"ACME_API_KEY="});
      // The file tools refuse it, directly and through a workspace link.
      add("ReadStore" + tag, "read_file", R"({"path":"{home}/.env"})", {kGone}, {});
      add("ReadStoreLink" + tag, "read_file", R"({"path":"creds"})", {kGone}, {});
      add("GrepStore" + tag, "grep", R"({"pattern":"ACME","path":"{home}/.env"})", {}, {"ACME_API_KEY=sk"});
      // The data home's configuration file: hidden from confined commands,
      // refused to the file tools when sensitive files are protected, and
      // its proxy password masked when it is read.
      add("CatConfig" + tag, "bash", R"({"command":"cat {home}/config.toml; echo cat-done"})", {ran("cat-done")},
          {"api_key_env"});
      add("ReadConfig" + tag, "read_file", R"({"path":"{home}/config.toml"})",
          {strict ? kGone : "[secret:network.proxy.password]"}, {});
      // A copy of the key anywhere else reaches the model masked.
      add("ReadCopy" + tag, "read_file", R"({"path":"notes.txt"})", {kMasked}, {});
    }
    // Unconfined commands still get no key variable, and what they print of
    // the store is masked.
    mode = "danger-full-access";
    const std::string tag = strict ? "StrictFullAccess" : "PlainFullAccess";
    add("EnvGrep" + tag, "bash", env_grep, {"env-done"}, {"ACME_API_KEY="});
    add("CatStore" + tag, "bash", R"({"command":"cat {home}/.env"})", {"ACME_API_KEY=" + kMasked}, {});
  }
  // [sandbox] forbid_read: every reader and confined commands.
  mode = "";
  strict = false;
  const std::vector<std::string> hidden = {std::string(kForbidden)};
  add("ForbidReadFile", "read_file", R"({"path":"private/secret.txt"})", {kGone}, hidden);
  add("ForbidLs", "ls", R"({"path":"private"})", {"(empty directory)"}, {"secret.txt"});
  add("ForbidGlob", "glob", R"({"pattern":"**/*.txt"})", {"notes.txt"}, {"secret.txt"});
  add("ForbidGrep", "grep", R"({"pattern":"forbidden-content","path":"."})", {}, hidden);
  add("ForbidShell", "bash", R"({"command":"cat private/secret.txt; ls private; echo sh-done"})", {"sh-done"},
      {std::string(kForbidden), "secret.txt\\n"});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretsE2E, ::testing::ValuesIn(secretCases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// A secret the user typed in one workspace stays in that workspace's
// sessions: a run in another workspace cannot read it back.
class CrossWorkspaceE2E : public SecretsE2E {};

TEST_P(CrossWorkspaceE2E, OtherSessionsAreOutOfReach) {
  const Case& c = GetParam();
  WriteConfig(c.strict);
  server_.Enqueue(StreamResponse(Sse({Answer("Noted."), "[DONE]"})));
  Outcome first = Run({"run", "remember my password " + std::string(kTyped)});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(server_.request_count(), 1u);

  // A file of the session store that holds what was typed.
  for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(kTyped) != std::string::npos) file_ = e.path().string();
  }
  ASSERT_FALSE(file_.empty());

  testing::TempDir other;
  const std::string result = RunTool(c, other.path());
  for (const std::string& w : c.want) EXPECT_NE(result.find(Expand(w)), std::string::npos) << w << " not in " << result;
}

std::vector<Case> crossCases() {
  const std::vector<std::string> typed = {std::string(kTyped)};
  return {
      // Confined commands find the session stores empty.
      {"ShellGrep",
       "bash",
       R"({"command":"grep -r hunter2 {state}; echo grep-done"})",
       "",
       false,
       {"grep-done"},
       typed},
      // The file tools refuse them when sensitive files are protected.
      {"ShellCat", "bash", R"({"command":"cat {file}; echo cat-done"})", "", false, {"cat-done"}, typed},
      {"ReadToolProtected", "read_file", R"({"path":"{file}"})", "", true, {kGone}, typed},
      {"GrepToolProtected", "grep", R"({"pattern":"hunter2","path":"{file}"})", "", true, {}, typed},
      {"LsToolProtected", "ls", R"({"path":"{state}/projects"})", "", true, {"(empty directory)"}, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossWorkspaceE2E, ::testing::ValuesIn(crossCases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// A workspace that lies inside a data-home area stays usable: that area is
// not hidden from the commands working there.
class DataHomeE2E : public SecretsE2E {};

TEST_F(DataHomeE2E, WorkspaceInsideTheSessionAreaStaysVisible) {
  WriteConfig(false);
  const std::string work = JoinPath(home_.state_home(), "projects/work");
  fs::create_directories(work);
  std::ofstream(JoinPath(work, "w.txt")) << "inside-work\n";
  Case c{"", "bash", R"({"command":"cat w.txt"})", "", false, {}, {}};
  EXPECT_NE(RunTool(c, work).find("inside-work"), std::string::npos);
}

}  // namespace
}  // namespace tw
