#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/environment.h"
#include "base/json.h"
#include "crashreport/crashreport.h"
#include "crashreport/internal.h"
#include "netclient/proxy.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::crashreport {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  std::string store() const { return dir_.Join("cli-crash-reports"); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(store())) return out;
    for (const auto& e : fs::directory_iterator(store())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(StoreTest, PanicReportIsSanitisedAndStoredPrivately) {
  const std::string stack =
      "thread 1 [running]:\ntw::crashreport::CurrentStack()\n\t/home/me/src/crashreport/fatal_linux.cpp:1 +0x1\n"
      "tw::store::Open(int)\n\t/home/me/src/store/store.cpp:89 +0x1f\n";
  ASSERT_FALSE(CapturePanic(home(), "0.1.0", "tw::store::LeakError<sk-abcdefghijklmnopqrstu>", stack));
  EXPECT_EQ(CapturePanic("  ", "v", "t", "").Message(), "crash report: empty Tarnwick home");

  std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("^[0-9]{20}-[0-9]+-[0-9a-f]{16}\\.json$"))) << names[0];
  struct stat st{};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((store() + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string raw = dir_.ReadFile("cli-crash-reports/" + names[0]);
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  EXPECT_EQ(raw.find("/home/me"), std::string::npos);
  EXPECT_EQ(raw.find("sk-abc"), std::string::npos);
  EXPECT_NE(raw.find("\\u003c"), std::string::npos) << "HTML escapes on: " << raw;

  Result<Pending> p = Load(home(), "");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->id + ".json", names[0]);
  EXPECT_EQ(p->report.message, "[cli panic]\n\nUnhandled CLI panic.");
  EXPECT_EQ(p->report.top_frame, "tw::store::Open <path>/store.cpp:89");
  EXPECT_EQ(p->report.os, "linux");
  EXPECT_EQ(p->report.event_id.size(), 32u);
  EXPECT_EQ(p->report.dedup_key.size(), 64u);
}

TEST_F(StoreTest, KeepsTheTenNewest) {
  // Eleven reports of the id form, then a twelfth written.
  fs::create_directories(store());
  const std::string body = R"({"kind":"crash","version":"1.0.0","os":"linux","arch":"amd64","message":"m"})";
  for (int i = 0; i < 11; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%020d-1-%016x.json", i + 1, i);
    dir_.WriteFile(std::string("cli-crash-reports/") + name, body, 0600);
  }
  dir_.WriteFile("cli-crash-reports/custom.json", body, 0600);
  ASSERT_FALSE(CapturePanic(home(), "1.0.0", "T", ""));
  std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 11u);  // ten of the id form and the custom name
  EXPECT_EQ(names[0], "00000000000000000003-1-0000000000000002.json");
  EXPECT_EQ(names.back(), "custom.json");
}

TEST_F(StoreTest, ListingFillsAndStoresAMissingIdentity) {
  dir_.WriteFile("cli-crash-reports/old.json",
                 R"({"kind":"crash","version":"1.0.0","os":"linux","arch":"amd64","message":"m","extra":1})", 0600);
  dir_.WriteFile("cli-crash-reports/future.json",
                 R"({"kind":"crash","version":"1","os":"l","arch":"a","message":"m","schemaVersion":3})", 0600);
  dir_.WriteFile("cli-crash-reports/other.json", R"({"kind":"hang","version":"1","os":"l","arch":"a","message":"m"})",
                 0600);
  dir_.WriteFile("cli-crash-reports/broken.json", "{", 0600);
  fs::create_symlink(dir_.Join("cli-crash-reports/old.json"), dir_.Join("cli-crash-reports/link.json"));

  Result<std::vector<Pending>> all = List(home());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, "old");
  Result<json::Value> stored = json::Value::Parse(dir_.ReadFile("cli-crash-reports/old.json"));
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->Find("eventId"));
  EXPECT_EQ(stored->Find("eventId")->AsString(), (*all)[0].report.event_id);
  EXPECT_EQ(stored->Find("dedupKey")->AsString(), (*all)[0].report.dedup_key);
  EXPECT_TRUE(fs::exists(dir_.Join("cli-crash-reports/broken.json")));
}

TEST_F(StoreTest, LoadAndRemoveErrors) {
  EXPECT_TRUE(Is(Load(home(), "").error(), kErrNoPendingReports));
  ASSERT_FALSE(CapturePanic(home(), "1.0.0", "T", ""));
  EXPECT_EQ(Load(home(), "x").error().Message(), "CLI crash report \"x\" not found");
  EXPECT_EQ(Remove(home(), " x ").Message(), "CLI crash report \"x\" not found");
  Result<Pending> p = Load(home(), "");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(Remove(home(), p->id));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(IDTimeRFC3339("01781615645000000000-1-00"), "2026-06-16T13:14:05Z");
  EXPECT_EQ(IDTimeRFC3339("junk"), "1970-01-01T00:00:00Z");
}

TEST_F(StoreTest, PreviewIsIndentedWithoutEscapes) {
  Report r;
  r.version = "1.0.0";
  r.os = "linux";
  r.arch = "amd64";
  r.message = "a <b> & c";
  Result<std::string> text = Preview(r);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\n  \"kind\": \"crash\""), std::string::npos) << *text;
  EXPECT_NE(text->find("a <b> & c"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
}

TEST_F(StoreTest, SendPostsTheSanitisedReport) {
  Report r;
  r.version = "1.0.0";
  r.os = "linux";
  r.arch = "amd64";
  r.message = "me@example.com";
  EXPECT_EQ(SendTo(Background(), "", r, {}).Message(),
            "Tarnwick report endpoint is not configured; the report remains available locally");

  testing::ScriptedServer server;
  server.Enqueue(testing::JsonResponse(202, "{}"));
  server.Enqueue(testing::JsonResponse(500, "{}"));
  ASSERT_FALSE(SendTo(Background(), server.url() + "/crash", r, {}));
  EXPECT_EQ(SendTo(Background(), server.url() + "/crash", r, {}).Message(),
            "crash endpoint returned 500 Internal Server Error");
  ASSERT_EQ(server.request_count(), 2u);
  testing::RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/crash");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_NE(req.body.find("[redacted-email]"), std::string::npos);
  EXPECT_EQ(req.body.find("example.com"), std::string::npos);
}

TEST_F(StoreTest, ReportTokenOnlyOverTLSOrLoopback) {
  testing::ScriptedServer server;
  server.Enqueue(testing::JsonResponse(200, "{}"));
  ASSERT_FALSE(env::Set("TARNWICK_REPORT_TOKEN", " tok "));
  Report r;
  r.version = "1.0.0";
  r.os = "linux";
  r.arch = "amd64";
  r.message = "m";
  EXPECT_EQ(SendTo(Background(), "http://example.invalid/crash", r, {}).Message(),
            "report token requires HTTPS (except local loopback)");
  ASSERT_FALSE(SendTo(Background(), server.url(), r, {}));
  (void)env::Unset("TARNWICK_REPORT_TOKEN");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].Header("X-Tarnwick-Report-Token"), "tok");
}

}  // namespace
}  // namespace tw::crashreport
