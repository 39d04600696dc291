// Configuration decode, render and delta, through real files: a project
// file either loads or is refused with a reason; the full rendering of what
// loaded loads back to the same configuration; and an incremental save of a
// changed configuration (the delta merged into the file's own text) either
// is refused with a reason, leaving the file as it was, or loads back to the
// configuration that was saved.
//
// Input: the project file's text. The change before the save is picked from
// the text.

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "config/load.h"
#include "config/render.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

// A private home for the loader, set for one run and put back after it.
class ScratchHome {
 public:
  ScratchHome() {
    static const std::string dir = [] {
      char tmpl[] = "/tmp/tw-fuzz-config-XXXXXX";
      const char* made = ::mkdtemp(tmpl);
      return std::string(made ? made : "/tmp");
    }();
    dir_ = dir;
    for (const char* name : {"HOME", "TARNWICK_HOME", "TARNWICK_STATE_HOME", "TARNWICK_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, (dir_ + "/" + name).c_str(), 1);
    }
  }
  ~ScratchHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where two renderings part, for the failure message.
std::string Differ(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i > 100 ? i - 100 : 0;
  return "\n  got:  ..." + Show(got.substr(from, 250)) + "\n  want: ..." + Show(want.substr(from, 250));
}

std::string Full(const config::Config& c) {
  return config::RenderTOMLForScope(&c, "full");
}

// A change of what a project file holds, picked by rng. Only to values
// other than the defaults: a table whose values all equal the defaults again
// is not in the delta, so an incremental save leaves the file's table as it
// was (by design of the delta), and such a change would not load back.
void Change(config::Config& c, Rng& rng) {
  static const char* const kPrompts[] = {"Be brief.\n", "\n\n  Be brief.\n", "ends with a quote\"",
                                         "a ''' b \"\"\" c\n"};
  static const char* const kThemes[] = {"dark", "light", "bogus"};
  static const char* const kModes[] = {"allow", "deny"};
  switch (rng.Below(7)) {
    case 0:
      c.agent.system_prompt = kPrompts[rng.Below(4)];
      break;
    case 1:
      c.ui.theme = kThemes[rng.Below(3)];
      break;
    case 2:
      c.permissions.mode = kModes[rng.Below(2)];
      c.permissions.deny = {"Bash(rm:*)"};
      break;
    case 3:
      c.plugins.clear();
      break;
    case 4:
      c.skills.max_depth = 1 + static_cast<int64_t>(rng.Below(5));
      break;
    case 5:
      c.agent.temperature = 0.25 * static_cast<double>(1 + rng.Below(7));
      break;
    default:
      c.sandbox.network = false;
      break;
  }
}

TW_FUZZ_TARGET(config_roundtrip) {
  const std::string_view text = in.Text();
  ScratchHome home;
  const std::string project = home.Path("tarnwick.toml");
  Write(project, text);
  Result<std::unique_ptr<config::Config>> loaded = config::LoadForEditWithoutCredentialsReadOnlyStrict(project);
  if (!loaded.ok()) {
    TW_FUZZ_CHECK(!loaded.error().Message().empty(), "a refusal without a reason");
    return;
  }
  config::Config& cfg = **loaded;

  // Render, then decode: the same configuration.
  const std::string full = Full(cfg);
  const std::string rendered = home.Path("rendered.toml");
  Write(rendered, full);
  Result<std::unique_ptr<config::Config>> back = config::LoadForEditWithoutCredentialsReadOnlyStrict(rendered);
  TW_FUZZ_CHECK(back.ok(), "the full rendering does not load: " + (back.ok() ? "" : back.error().Message()));
  if (!back.ok()) return;
  TW_FUZZ_CHECK(Full(**back) == full, "render then decode changes the configuration" + Differ(Full(**back), full));

  // An incremental save into the file's own text.
  Rng rng(text);
  Change(cfg, rng);
  const std::string before = Read(project);
  if (Error err = cfg.SaveTo(project)) {
    TW_FUZZ_CHECK(!err.Message().empty(), "a refused save without a reason");
    TW_FUZZ_CHECK(Read(project) == before, "a refused save changed the file");
    return;
  }
  const std::string saved_text = Read(project);
  Result<std::unique_ptr<config::Config>> saved = config::LoadForEditWithoutCredentialsReadOnlyStrict(project);
  TW_FUZZ_CHECK(saved.ok(), "the saved file does not load: " + (saved.ok() ? "" : saved.error().Message()) + "\n" +
                                Show(saved_text));
  if (!saved.ok()) return;
  TW_FUZZ_CHECK(Full(**saved) == Full(cfg), "the saved file loads to another configuration" +
                                                Differ(Full(**saved), Full(cfg)) + "\nsaved:\n" + Show(saved_text));
}

}  // namespace
}  // namespace tw::fuzz
