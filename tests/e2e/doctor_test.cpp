// `tarnwick doctor`: the installation report through the built program,
// with no key, password or home path in it, and the exit codes of its
// dispatch.

#include <gtest/gtest.h>

#include "base/strings.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

class DoctorE2E : public RunE2E {};

TEST_F(DoctorE2E, TheReportIsSafeToShare) {
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[network]\nproxy_mode = \"custom\"\nproxy_url = "
                  "\"http://user:pw@p:3128\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
                  "\"https://u:hunter2@h.example:8443/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  const Outcome text = Run({"doctor"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(HasPrefix(text.out, "tarnwick ")) << text.out;
  EXPECT_NE(text.out.find("  config       ~/.tarnwick/config.toml\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("h.example:8443"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("key:present default\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  proxy        custom (http://user@p:3128)\n"), std::string::npos) << text.out;
  const Outcome js = Run({"doctor", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  auto v = json::Value::Parse(js.out);
  ASSERT_TRUE(v.ok()) << js.out;
  EXPECT_EQ(js.out.back(), '\n');
  for (const Outcome* o : {&text, &js}) {
    EXPECT_EQ(o->out.find("hunter2"), std::string::npos);
    EXPECT_EQ(o->out.find(":pw@"), std::string::npos);
    EXPECT_EQ(o->out.find(home_.home()), std::string::npos) << o->out;
  }
}

TEST_F(DoctorE2E, DispatchAndExitCodes) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"doctor", "foo"}, 2, "unknown doctor command: foo\n"},
      {{"doctor", "--json", "extra"}, 2, "unknown doctor command: extra\n"},
      {{"doctor", "Credentials"}, 2, "unknown doctor command: Credentials\n"},
      {{"doctor", "credentials", "--dry-run"},
       2,
       "usage: tarnwick doctor credentials [--json] [--probe] [--repair [--dry-run]]\n"},
      {{"doctor", "credentials", "x"},
       2,
       "usage: tarnwick doctor credentials [--json] [--probe] [--repair [--dry-run]]\n"},
      {{"doctor", "--bogus"}, 2, ""},
      {{"doctor", "capabilities", "--timeout", "10s"}, 2, "error: --timeout requires --live\n"},
      {{"doctor", "capabilities", "--live", "--timeout", "61s"}, 2, "error: --timeout must be between 1s and 1m0s\n"},
      {{"doctor", "capabilities", "--live", "--timeout=soon"},
       2,
       "error: invalid --timeout: time: invalid duration \"soon\"\n"},
      {{"doctor", "capabilities", "extra"},
       2,
       "usage: tarnwick doctor capabilities [--root PATH] [--json] [--live] [--timeout 5s]\n"},
      {{"doctor", "sessions", "--dir", "  "}, 2, ""},
  };
  for (const Row& r : rows) {
    const Outcome o = Run(r.args);
    EXPECT_EQ(o.code, r.code) << Join(r.args, " ") << "\n" << o.err;
    if (!r.err.empty()) {
      EXPECT_EQ(o.err, r.err) << Join(r.args, " ");
    }
  }
  EXPECT_NE(Run({"doctor", "sessions", "--dir", "  "}).err.find("empty path"), std::string::npos);
  const Outcome help = Run({"doctor", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("print diagnostics as JSON"), std::string::npos) << help.out;
  const Outcome creds = Run({"doctor", "credentials", "--json"});
  EXPECT_TRUE(creds.code == 0 || creds.code == 1) << creds.err;
  EXPECT_NE(creds.out.find("\"credentialPath\""), std::string::npos) << creds.out;
  const Outcome billing = Run({"doctor", "billing"});
  EXPECT_EQ(billing.code, 0) << billing.err;
  EXPECT_TRUE(HasPrefix(billing.out, "tarnwick doctor billing\n  display preference: auto\n")) << billing.out;
  EXPECT_NE(billing.out.find("    - acme model="), std::string::npos) << billing.out;
  const Outcome billing_json = Run({"doctor", "billing", "--json"});
  EXPECT_EQ(billing_json.code, 0) << billing_json.err;
  EXPECT_NE(billing_json.out.find("\"fetched_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << billing_json.out;
  const Outcome runtime = Run({"doctor", "runtime", "extra"});
  EXPECT_EQ(runtime.code, 0) << runtime.err;
  EXPECT_TRUE(HasPrefix(runtime.out,
                        "runtime status: unavailable\nrecoverability: clean=false irreversible=false\n"
                        "resume: allow=true cleanRollback="))
      << runtime.out;
  const Outcome runtime_json = Run({"doctor", "runtime", "--json"});
  EXPECT_EQ(runtime_json.code, 0) << runtime_json.err;
  EXPECT_TRUE(HasPrefix(runtime_json.out, "{\n  \"metrics\": {")) << runtime_json.out;
  EXPECT_EQ(runtime_json.out.back(), '\n');
  auto rv = json::Value::Parse(runtime_json.out);
  ASSERT_TRUE(rv.ok()) << runtime_json.out;
  EXPECT_FALSE(rv->Find("status"));
  EXPECT_TRUE(rv->Find("publishedGeneration"));
  const Outcome runtime_help = Run({"doctor", "runtime", "--help"});
  EXPECT_EQ(runtime_help.code, 0);
  EXPECT_NE(runtime_help.out.find("print runtime diagnostics as JSON"), std::string::npos) << runtime_help.out;
  const Outcome credtext = Run({"doctor", "credentials"});
  EXPECT_TRUE(HasPrefix(credtext.out, "Tarnwick credential diagnostics\n  path: ")) << credtext.out;
}

}  // namespace
}  // namespace tw
