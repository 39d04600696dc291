// The chat's one question about usage statistics: asked only without a
// preference and when statistics would run, the answer saved to the user
// configuration, a failed save starting nothing.

#include "cli/chat_telemetry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "config/load.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Statistics would run here: no opt-out and no CI variables while it lives.
class quietEnvironment {
 public:
  quietEnvironment() {
    for (const char* n :
         {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI", "JENKINS_URL",
          "TEAMCITY_VERSION", "TF_BUILD", "DO_NOT_TRACK", "TARNWICK_TELEMETRY", "TARNWICK_TELEMETRY_ENDPOINT"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~quietEnvironment() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Asked {
  std::string out, err, saved_file;
  bool started = false;
};

Asked Ask(testing::TempHome& home, const std::string& input, const std::string& version = "1.4.2") {
  auto cfg = config::Load();
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  std::istringstream in(input);
  std::ostringstream out;
  std::FILE* err = std::tmpfile();
  cliTelemetryStart s;
  s.version = version;
  s.interactive = true;
  s.session_mode = "fresh";
  s.surface = "tui";
  Asked a;
  a.started = startCLITelemetryWithIO(in, out, err, cfg.ok() ? cfg->get() : nullptr, s) != nullptr;
  a.out = out.str();
  std::rewind(err);
  char buf[1024];
  a.err.assign(buf, std::fread(buf, 1, sizeof buf, err));
  std::fclose(err);
  a.saved_file = home.ReadFile("home/.tarnwick/config.toml");
  return a;
}

TEST(ChatTelemetryTest, AskedOnceAndTheAnswerIsSaved) {
  quietEnvironment quiet;
  struct Case {
    std::string input;
    std::string saved;  // the mode the file holds afterwards
    int invalid;        // "Please answer y or n." lines
  };
  const Case cases[] = {
      {"\n", "auto", 0}, {"", "auto", 0}, {"maybe\nYES\n", "auto", 1}, {"n\n", "off", 0}, {"x\ny\nNo\n", "auto", 1},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    home.WriteFile("home/.tarnwick/config.toml", "default_model = \"m\"\n", 0600);
    Asked a = Ask(home, c.input);
    EXPECT_NE(a.out.find("Tarnwick can send anonymous, content-free CLI usage statistics"), std::string::npos)
        << c.input;
    EXPECT_NE(a.out.find("Allow anonymous CLI usage statistics? [Y/n]: "), std::string::npos) << a.out;
    size_t invalid = 0;
    for (size_t p = a.out.find("Please answer y or n."); p != std::string::npos;
         p = a.out.find("Please answer y or n.", p + 1)) {
      ++invalid;
    }
    EXPECT_EQ(invalid, static_cast<size_t>(c.invalid)) << c.input;
    EXPECT_NE(a.saved_file.find("\"" + c.saved + "\""), std::string::npos) << c.input << "\n" << a.saved_file;
    EXPECT_NE(a.saved_file.find("default_model = \"m\""), std::string::npos);
    EXPECT_EQ(a.started, c.saved == "auto") << c.input;
    // Once saved, it is not asked again.
    Asked again = Ask(home, "n\n");
    EXPECT_EQ(again.out, "") << c.input;
  }
}

// Esc (with Enter, as a line-mode question reads it) leaves the question:
// nothing runs, nothing is saved, and the next start asks again.
TEST(ChatTelemetryTest, EscLeavesTheQuestion) {
  quietEnvironment quiet;
  testing::TempHome home;
  home.WriteFile("home/.tarnwick/config.toml", "default_model = \"m\"\n", 0600);
  Asked a = Ask(home, "\x1b\n");
  EXPECT_FALSE(a.started);
  EXPECT_EQ(a.out.find("Please answer y or n."), std::string::npos) << a.out;
  EXPECT_EQ(a.saved_file, "default_model = \"m\"\n");
  Asked again = Ask(home, "n\n");
  EXPECT_NE(again.out.find("[Y/n]: "), std::string::npos) << again.out;
}

TEST(ChatTelemetryTest, NothingIsAskedForADevelopmentBuildAndAFailedSaveStartsNothing) {
  quietEnvironment quiet;
  testing::TempHome home;
  home.WriteFile("home/.tarnwick/config.toml", "default_model = \"m\"\n", 0600);
  EXPECT_EQ(Ask(home, "y\n", "dev").out, "");
  auto old = telemetryPreferenceSaver;
  telemetryPreferenceSaver = [](std::string_view) { return Error::New("disk full"); };
  Asked a = Ask(home, "y\n");
  telemetryPreferenceSaver = old;
  EXPECT_FALSE(a.started);
  EXPECT_NE(a.err.find("CLI telemetry remains disabled because the preference could not be saved: disk full"),
            std::string::npos)
      << a.err;
}

}  // namespace
}  // namespace tw::cli
