/*
 * Shows or changes four settings from the command line. configCommand picks a handler by the first
 * word; each handler parses its flags, prints the current value when no operand is left, and
 * otherwise checks and stores the one given. Every write takes the edit lock, then loads, changes
 * and saves the file before printing the result. Reasoning language and compact ratio share
 * writeOneValue because they can also go to the project file, while currency and telemetry write
 * the user file themselves. The explicit returns use 2 for rejected input or usage and 1 for a
 * failed path, lock, load, save or cleanup.
 */
#include "cli/config_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "base/strings.h"
#include "cli/chat/session_settings.h"
#include "cli/flags.h"
#include "cli/setup/helpers.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/minimal_project.h"
#include "config/paths.h"
#include "config/pricing.h"
#include "config/provider_settings.h"
#include "i18n/messages.h"
#include "telemetry/telemetry.h"
#include "termtext/visible_line.h"

namespace tw::cli {

using chat::cliReasoningLanguageMode;
using chat::parseCLIReasoningLanguage;

namespace {

// Relative, so --local acts on the directory the command is run in.
constexpr std::string_view kProjectFile = "tarnwick.toml";
constexpr std::string_view kReasoningUsage = "  tarnwick config reasoning-language [--local] [auto|zh|en]\n";
constexpr std::string_view kCompactUsage = "  tarnwick config compact-ratio [--local] [30..85]\n";
constexpr std::string_view kCurrencyUsage = "  tarnwick config currency [auto|CNY|USD]\n";
constexpr std::string_view kTelemetryUsage = "  tarnwick config telemetry [auto|on|off]\n";
// Percentages, both ends included. The usage line for compact-ratio spells out the same range and
// has to change with them.
constexpr double kMinPercent = 30, kMaxPercent = 85;

// The message is passed as an argument, not as the format, so a percent sign in a path or error
// text is printed as it is.
void errorLine(std::string_view text) {
  std::fprintf(stderr, "%s %s\n", i18n::Current().ErrorPrefix.c_str(), termtext::VisibleLine(text).c_str());
}

// The line must bring its own newline; the copy to a string supplies the terminating null that a
// string_view does not promise.
void subUsage(std::string_view line) {
  std::fprintf(stdout, "Usage:\n%s", std::string(line).c_str());
}

// The pricing currency as the user names it: "CNY", "USD" or "auto".
std::string pricingCurrencyDisplay(const config::Config* cfg) {
  // An empty string means that no currency was chosen; parseCLIPricingCurrency does the reverse
  // and turns "auto" into an empty string.
  std::string c = config::ExplicitDisplayCurrency(cfg);
  return c.empty() ? "auto" : c;
}

// Case and outer spaces do not matter: " cny " gives "CNY". "auto" and a blank word both succeed
// with an empty string, so callers must test ok() and not emptiness. The error quotes the word as
// typed.
Result<std::string> parseCLIPricingCurrency(std::string_view value) {
  std::string v = ToUpperASCII(TrimSpace(value));
  if (v == "CNY" || v == "USD") return v;
  if (v == "AUTO" || v.empty()) return std::string();
  return Errorf("pricing currency %q: must be auto|CNY|USD", value);
}

// Releases the lock on every way out.
struct releaseOnExit {
  config::ReleaseFunc release;
  ~releaseOnExit() {
    if (release) release();
  }
};

// Writes one value (reasoning language or compact ratio) to tarnwick.toml
// (local) or the user file and prints the result line.
int writeOneValue(bool local, const std::function<Error(config::Config&)>& set,
                  const std::function<Error(std::string_view)>& write_minimal,
                  const std::function<void(const config::Config*, const std::string&)>& print) {
  std::string target = local ? std::string(kProjectFile) : config::UserConfigPath();
  if (target.empty()) {
    errorLine("cannot resolve config path");
    return 1;
  }
  // Taken before the file is examined and held until return. If the load came first, two runs
  // could read the same old file and the later save would drop the other's change.
  Result<config::ReleaseFunc> lock = config::LockConfigFileEdits(target);
  if (!lock.ok()) {
    errorLine(lock.error().Message());
    return 1;
  }
  releaseOnExit unlock{*lock};
  if (local) {
    struct stat st;
    // Only a missing project file takes the short way through write_minimal. Any other stat
    // failure stops here, since the file may exist and must not be replaced by a minimal one. An
    // existing file goes on to the full load and save below.
    if (::stat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        errorLine(ErrnoError("stat", target, errno).Message());
        return 1;
      }
      if (Error err = write_minimal(target)) {
        errorLine(err.Message());
        return 1;
      }
      // Null tells the callback that no configuration was loaded, so it has to print the value
      // that write_minimal kept for it.
      print(nullptr, target);
      return 0;
    }
  }
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForEditReadOnlyStrict(target);
  if (!cfg.ok()) {
    errorLine(cfg.error().Message());
    return 1;
  }
  // A refused value returns before SaveTo, which leaves the file as it was.
  if (Error err = set(**cfg)) {
    errorLine(err.Message());
    return 2;
  }
  if (Error err = (*cfg)->SaveTo(target)) {
    errorLine(err.Message());
    return 1;
  }
  print(cfg->get(), target);
  return 0;
}

// Zero or less counts as unset and gives 0.8, shown as 80%.
double effectiveCompactRatio(const config::Config& cfg) {
  return cfg.agent.compact_ratio > 0 ? cfg.agent.compact_ratio : 0.8;
}

}  // namespace

// Rounds to two decimals, then drops trailing zeros and after them the point: 0.8 becomes "80.00",
// "80." and "80%", and 0.725 becomes "72.5%". The point stops the first loop, which is why the
// zero of 80 survives; removing zeros and points in a single loop would leave "8%".
std::string formatCompactRatioPercent(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", fraction * 100);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s + "%";
}

// Looks for the file that defines the key, project before user, and does not compare values. A
// user path that cannot be resolved counts as not defining it.
std::string compactRatioSource() {
  if (config::ConfigFileDefinesCompactRatio(kProjectFile)) return "project: " + setup::displayPath(kProjectFile);
  std::string user = config::UserConfigPath();
  if (!user.empty() && config::ConfigFileDefinesCompactRatio(user)) return "user: " + setup::displayPath(user);
  return "built-in default";
}

// The arguments start after the word "config". A missing or unknown subcommand prints all four
// usage lines to standard output and returns 2.
int configCommand(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? std::string() : args[0];
  // The empty case is kept apart because begin() + 1 is not valid on an empty vector.
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (sub == "currency") return configCurrencyCommand(rest);
  if (sub == "telemetry") return configTelemetryCommand(rest);
  if (sub == "reasoning-language") return configReasoningLanguageCommand(rest);
  if (sub == "compact-ratio") return configCompactRatioCommand(rest);
  std::fprintf(stdout, "Usage:\n%s%s%s%s", std::string(kReasoningUsage).c_str(), std::string(kCompactUsage).c_str(),
               std::string(kCurrencyUsage).c_str(), std::string(kTelemetryUsage).c_str());
  return 2;
}

int configCurrencyCommand(const std::vector<std::string>& args) {
  FlagSet fs("config currency");
  // Declared only so that it can be refused below with a message saying why.
  fs.Bool("local", "", "unsupported; pricing currency is user-level only");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  // Not ok means the command ends here, with code as its exit status.
  if (!ok) return code;
  if (fs.GetBool("local")) {
    errorLine("currency is user-level only; --local is not supported");
    return 2;
  }
  if (fs.Args().size() > 1) {
    subUsage(kCurrencyUsage);
    return 2;
  }
  if (fs.Args().empty()) {
    Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootReadOnly(".");
    if (!cfg.ok()) {
      errorLine(cfg.error().Message());
      return 1;
    }
    std::fprintf(stdout, "%s\n",
                 Sprintf("currency = %q (display: %s)", pricingCurrencyDisplay(cfg->get()),
                         config::ExplicitDisplayCurrency(cfg->get()))
                     .c_str());
    return 0;
  }
  Result<std::string> currency = parseCLIPricingCurrency(fs.Args()[0]);
  if (!currency.ok()) {
    errorLine(currency.error().Message());
    return 2;
  }
  const std::string user = config::UserConfigPath();
  if (user.empty()) {
    errorLine("cannot resolve user config path");
    return 1;
  }
  // Declared before the configuration and so destroyed after it: the lock covers load, change,
  // save and the printed result.
  releaseOnExit unlock{config::LockUserConfigEdits()};
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(user);
  if (Error err = config::SetDisplayCurrency(cfg.get(), *currency)) {
    errorLine(err.Message());
    return 2;
  }
  if (Error err = cfg->SaveTo(user)) {
    errorLine(err.Message());
    return 1;
  }
  std::fprintf(stdout, "%s\n",
               Sprintf("currency = %q (display: %s, %s)", pricingCurrencyDisplay(cfg.get()),
                       config::ExplicitDisplayCurrency(cfg.get()), setup::displayPath(user))
                   .c_str());
  return 0;
}

int configTelemetryCommand(const std::vector<std::string>& args) {
  FlagSet fs("config telemetry");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  if (fs.Args().size() > 1) {
    subUsage(kTelemetryUsage);
    return 2;
  }
  if (fs.Args().empty()) {
    Result<std::unique_ptr<config::Config>> cfg = config::Load();
    if (!cfg.ok()) {
      errorLine(cfg.error().Message());
      return 1;
    }
    std::fprintf(stdout, "%s\n", Sprintf("cli_metrics = %q", config::CLITelemetryMode(cfg->get())).c_str());
    return 0;
  }
  const std::string user = config::UserConfigPath();
  if (user.empty()) {
    errorLine("cannot resolve config path");
    return 1;
  }
  releaseOnExit unlock{config::LockUserConfigEdits()};
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(user);
  // The typed word goes straight to the setter, which decides whether it is valid; on refusal
  // nothing is saved.
  if (Error err = cfg->SetCLITelemetryMode(fs.Args()[0])) {
    errorLine(err.Message());
    return 2;
  }
  if (Error err = cfg->SaveTo(user)) {
    errorLine(err.Message());
    return 1;
  }
  // Read back from the changed configuration, so both the test for "off" and the printed line use
  // the mode now in force and not the typed word.
  const std::string mode = config::CLITelemetryMode(cfg.get());
  if (mode == "off") {
    // Runs after the save, so pending metrics are deleted only once the new mode is stored. If the
    // deletion fails, the command returns 1 although the setting has already been written.
    if (Error err = telemetry::Cleanup(config::TarnwickHomeDir())) {
      std::fprintf(stderr, "%s telemetry disabled, but pending metrics could not be deleted: %s\n",
                   i18n::Current().ErrorPrefix.c_str(), err.Message().c_str());
      return 1;
    }
  }
  std::fprintf(stdout, "%s\n", Sprintf("cli_metrics = %q (%s)", mode, setup::displayPath(user)).c_str());
  return 0;
}

int configReasoningLanguageCommand(const std::vector<std::string>& args) {
  FlagSet fs("config reasoning-language");
  fs.Bool("local", "", "write ./tarnwick.toml instead of the user config");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  if (fs.Args().size() > 1) {
    subUsage(kReasoningUsage);
    return 2;
  }
  if (fs.Args().empty()) {
    Result<std::unique_ptr<config::Config>> cfg = config::Load();
    if (!cfg.ok()) {
      errorLine(cfg.error().Message());
      return 1;
    }
    const std::string mode =
        cliReasoningLanguageMode(config::NormalizeReasoningLanguage((*cfg)->agent.reasoning_language));
    std::fprintf(stdout, "%s\n", Sprintf("reasoning_language = %q", mode).c_str());
    return 0;
  }
  Result<std::string> value = parseCLIReasoningLanguage(fs.Args()[0]);
  if (!value.ok()) {
    errorLine(value.error().Message());
    return 2;
  }
  // Set by the second callback and read by the third when no configuration was loaded. Capturing
  // by reference works because writeOneValue calls its callbacks before it returns.
  std::string minimal_language;
  return writeOneValue(
      fs.GetBool("local"), [&](config::Config& c) { return c.SetReasoningLanguage(*value); },
      [&](std::string_view path) {
        // The value comes first and the error second here; SaveMinimalProjectCompactRatio returns
        // them the other way round.
        auto [language, err] = config::SaveMinimalProjectReasoningLanguage(path, *value);
        minimal_language = language;
        return err;
      },
      [&](const config::Config* c, const std::string& path) {
        std::string stored =
            c == nullptr ? minimal_language : config::NormalizeReasoningLanguage(c->agent.reasoning_language);
        std::fprintf(stdout, "%s\n",
                     Sprintf("reasoning_language = %q (%s)", cliReasoningLanguageMode(stored), setup::displayPath(path))
                         .c_str());
      });
}

// Handles parse errors itself instead of through parseCommandFlags: the help text goes to standard
// error and the status is 2 even for a help request, which only skips the error line.
int configCompactRatioCommand(const std::vector<std::string>& args) {
  FlagSet fs("config compact-ratio");
  fs.Bool("local", "", "write ./tarnwick.toml instead of the user config");
  if (Error err = fs.Parse(args)) {
    if (!IsHelpRequest(err)) std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::fputs(fs.Help().c_str(), stderr);
    return 2;
  }
  if (fs.Args().size() > 1) {
    subUsage(kCompactUsage);
    return 2;
  }
  if (fs.Args().empty()) {
    Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootReadOnly(".");
    if (!cfg.ok()) {
      errorLine(cfg.error().Message());
      return 1;
    }
    std::fprintf(stdout, "%s\n",
                 Sprintf("compact_ratio = %s (%s)", formatCompactRatioPercent(effectiveCompactRatio(**cfg)),
                         compactRatioSource())
                     .c_str());
    return 0;
  }
  const std::string word(TrimSpace(fs.Args()[0]));
  double percent = 0;
  bool parsed = false;
  if (!word.empty()) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older value would
    // be mistaken for a failure.
    errno = 0;
    percent = std::strtod(word.c_str(), &end);
    // The whole word has to be consumed: "72.5" passes, while "80%" stops at the percent sign and
    // is refused.
    parsed = end == word.c_str() + word.size() && errno != ERANGE;
  }
  // strtod accepts "nan", and comparisons with NaN are false, so the range tests alone would let
  // it through. 30 and 85 pass; 0.8 is refused because it is read as 0.8 percent.
  if (!parsed || std::isnan(percent) || std::isinf(percent) || percent < kMinPercent || percent > kMaxPercent) {
    std::fprintf(stderr, "%s compact ratio must be a percentage between %.0f and %.0f\n",
                 i18n::Current().ErrorPrefix.c_str(), kMinPercent, kMaxPercent);
    return 2;
  }
  // The command line uses percentages and the configuration fractions: 80 is stored as 0.8.
  const double fraction = percent / 100;
  const bool local = fs.GetBool("local");
  double minimal_stored = fraction;
  return writeOneValue(
      local, [&](config::Config& c) { return c.SetCompactRatio(fraction); },
      [&](std::string_view path) {
        auto [err, stored] = config::SaveMinimalProjectCompactRatio(path, fraction);
        minimal_stored = stored;
        return err;
      },
      [&](const config::Config* c, const std::string& path) {
        // Prints the ratio reported by the minimal write or held by the saved configuration, not
        // the typed number.
        double stored = c == nullptr ? minimal_stored : c->agent.compact_ratio;
        std::fprintf(stdout, "%s\n",
                     Sprintf("compact_ratio = %s (%s: %s)", formatCompactRatioPercent(stored),
                             local ? "project" : "user", setup::displayPath(path))
                         .c_str());
      });
}

}  // namespace tw::cli
