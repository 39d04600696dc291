// `tarnwick doctor session`: the support bundle of a stored session through
// the built program, read back with libzip, and the places it refuses to
// write.

#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

class DoctorSessionE2E : public RunE2E {
 protected:
  std::string OneSession() {
    server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
    EXPECT_EQ(Run({"run", "hello"}).code, 0);
    auto list = Store().List(Background(), "", 100);
    EXPECT_TRUE(list.ok());
    if (!list.ok() || list->sessions.empty()) return "";
    return list->sessions.front().session_id;
  }
};

TEST_F(DoctorSessionE2E, TheBundleHoldsThreeDeflatedEntries) {
  const std::string id = OneSession();
  ASSERT_FALSE(id.empty());
  const std::string out = JoinPath(ws_, "out/bundle.zip");
  const Outcome o = Run({"doctor", "session", "session-id:" + id, "--zip", "--out", "out/bundle.zip"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, out + "\n");
  EXPECT_NE(o.err.find("note: the bundle contains conversation and tool content"), std::string::npos);
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    names.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    EXPECT_TRUE(json::Value::Parse(data).ok()) << st.name << ": " << data.substr(0, 300);
    if (names.back() == "manifest.json") {
      EXPECT_NE(data.find("\"files\": [\n    \"doctor.json\",\n    \"session-diagnostics.json\"\n  ]"),
                std::string::npos)
          << data;
      EXPECT_NE(data.find(id), std::string::npos);
    }
    EXPECT_EQ(data.find(home_.home()), std::string::npos) << st.name;
  }
  zip_close(z);
  EXPECT_EQ(names, (std::vector<std::string>{"doctor.json", "session-diagnostics.json", "manifest.json"}));
  EXPECT_EQ(std::filesystem::status(JoinPath(ws_, "out")).permissions(), std::filesystem::perms::owner_all);
  for (const auto& e : std::filesystem::directory_iterator(JoinPath(ws_, "out"))) {
    EXPECT_EQ(e.path().filename(), "bundle.zip") << "no temporary file is left";
  }
}

TEST_F(DoctorSessionE2E, RefusesInsideTheSessionAndUnknownSessions) {
  const std::string id = OneSession();
  ASSERT_FALSE(id.empty());
  auto info = Store().Stat(Background(), id);
  ASSERT_TRUE(info.ok());
  const std::string link = JoinPath(ws_, "link");
  std::filesystem::create_directory_symlink(info->path, link);
  for (const std::string& out : {JoinPath(info->path, "x.zip"), info->path, JoinPath(link, "x.zip")}) {
    const Outcome o = Run({"doctor", "session", id, "--out", out});
    EXPECT_EQ(o.code, 1) << out;
    EXPECT_EQ(o.err, "error: diagnostic output must be outside the source session directory\n") << out;
  }
  const Outcome missing = Run({"doctor", "session", "nosuch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: session not found: nosuch\n");
  EXPECT_EQ(Run({"doctor", "session", "session-id:"}).code, 1);
  EXPECT_EQ(Run({"doctor", "session", "--json", id}).err, "error: unknown doctor session flag --json\n");
  EXPECT_EQ(Run({"doctor", "session"}).code, 2);
  EXPECT_EQ(Run({"doctor", "session", "a", "b"}).code, 2);
  EXPECT_EQ(Run({"doctor", "session", id, "--out"}).err, "error: --out requires a path\n");
}

TEST_F(DoctorSessionE2E, QualityIsContentFree) {
  const std::string id = OneSession();
  ASSERT_FALSE(id.empty());
  const Outcome o = Run({"doctor", "quality", id});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(HasPrefix(o.out, "Tarnwick quality diagnostics\n")) << o.out;
  EXPECT_NE(o.out.find("- usage: unavailable\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("- warning: desktop telemetry is unavailable for this session\n"), std::string::npos);
  EXPECT_NE(o.out.find("user=1 assistant=1"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(id), std::string::npos);
  EXPECT_EQ(o.out.find("hello"), std::string::npos);
  const Outcome js = Run({"doctor", "quality", "--json", id});
  ASSERT_EQ(js.code, 0) << js.err;
  EXPECT_TRUE(json::Value::Parse(js.out).ok()) << js.out;
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"doctor", "quality", "a", "b"}, {"doctor", "quality", "--verbose", "x"}, {"doctor", "quality", "--json"}}) {
    const Outcome u = Run(bad);
    EXPECT_EQ(u.code, 2);
    EXPECT_EQ(u.err, "usage: tarnwick doctor quality <session-id> [--json]\n");
  }
}

}  // namespace
}  // namespace tw
