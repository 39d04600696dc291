/*
 * Prints which build this is, as one line, as labelled lines or as JSON. versionCommand picks the
 * form from the flags, and each text builder first passes its BuildInfo through withDefaults, so
 * blank fields are filled before formatting. The toolchain entry does not come from BuildInfo: the
 * preprocessor fixes it when this code is compiled.
 */
#include "cli/version.h"

#include "base/json.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "crashreport/crashreport.h"

namespace tw::cli {

namespace {

constexpr const char* kVersionUsage =
    "Usage:\n"
    "  tarnwick version\n"
    "  tarnwick version --verbose\n"
    "  tarnwick version --json\n"
    "  tarnwick --version\n"
    "  tarnwick -v\n"
    "\n"
    "--version / -v always print a single line (tarnwick <version>).\n"
    "version --verbose prints build metadata; version --json prints the same as JSON.";

bool blank(std::string_view s) {
  return TrimSpace(s).empty();
}

// The compiler that built the program: its short name and its version with
// the operating system and processor.
#if defined(__clang__)
constexpr std::string_view kToolchain = "clang";
constexpr std::string_view kToolchainVersion = __clang_version__;
#elif defined(__GNUC__)
// Clang defines __GNUC__ as well, so its test has to come first; reversed, a clang build would be
// labelled gcc.
constexpr std::string_view kToolchain = "gcc";
constexpr std::string_view kToolchainVersion = __VERSION__;
#else
constexpr std::string_view kToolchain = "cxx";
constexpr std::string_view kToolchainVersion = "unknown";
#endif

std::string toolchainValue() {
  return std::string(TrimSpace(kToolchainVersion)) + " " + std::string(crashreport::TargetOS()) + "/" +
         std::string(crashreport::TargetArch());
}

// Maps the placeholder "unknown" to an empty string, so jsonPayload can leave the key out. Other
// values come back trimmed.
std::string omitUnknown(std::string_view s) {
  std::string_view t = TrimSpace(s);
  return t == "unknown" ? std::string() : std::string(t);
}

}  // namespace

std::optional<std::string> buildSetting(std::string_view key) {
  std::string value = buildinfo::Setting(std::string(key).c_str());
  if (blank(value)) return std::nullopt;
  return value;
}

BuildInfo withDefaults(const BuildInfo& in) {
  BuildInfo b = in;
  if (blank(b.version)) b.version = "dev";
  if (blank(b.commit)) {
    std::optional<std::string> rev = buildSetting("vcs.revision");
    // A 40-character revision is cut to its first 12 characters; a shorter one is kept whole,
    // since substr stops at the end.
    std::string shortRev = rev ? std::string(TrimSpace(*rev)).substr(0, 12) : std::string();
    b.commit = shortRev.empty() ? "unknown" : shortRev;
  }
  if (blank(b.build_time)) b.build_time = "unknown";
  if (blank(b.target)) b.target = std::string(crashreport::TargetOS()) + "/" + std::string(crashreport::TargetArch());
  return b;
}

std::string singleLine(const BuildInfo& b) {
  return "tarnwick " + std::string(TrimSpace(withDefaults(b).version));
}

std::string verboseText(const BuildInfo& in) {
  const BuildInfo b = withDefaults(in);
  // singleLine applies the defaults a second time, which changes nothing because the fields are
  // already filled.
  std::string out = singleLine(b) + "\n";
  auto line = [&out](std::string_view label, std::string_view value) {
    if (!blank(value)) out += std::string(label) + ": " + std::string(TrimSpace(value)) + "\n";
  };
  line("git_commit", b.commit);
  line("build_time_utc", b.build_time);
  line("build_target", b.target);
  line(kToolchain, toolchainValue());
  return out;
}

std::string jsonPayload(const BuildInfo& in) {
  const BuildInfo b = withDefaults(in);
  json::WriteOptions o;
  o.indented = true;
  o.indent = "  ";
  json::Writer w(o);
  w.BeginObject();
  w.Key("version").String(b.version);
  // Unlike the verbose text, which prints "unknown", the JSON omits a commit or build time that is
  // not known.
  if (std::string c = omitUnknown(b.commit); !c.empty()) w.Key("git_commit").String(c);
  if (std::string t = omitUnknown(b.build_time); !t.empty()) w.Key("build_time_utc").String(t);
  if (!b.target.empty()) w.Key("build_target").String(b.target);
  w.Key(kToolchain).String(toolchainValue());
  w.EndObject();
  return w.Take();
}

int versionCommand(const std::vector<std::string>& args, bool allow_flags, const BuildInfo& b, std::FILE* out,
                   std::FILE* err) {
  if (!allow_flags) {
    std::fprintf(out, "%s\n", singleLine(b).c_str());
    return 0;
  }
  bool as_json = false, verbose = false;
  // Words are handled in order and the first help flag or unknown word ends the command: "--json
  // --help" prints the usage with 0, while "--bad --help" returns 2.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fprintf(out, "%s\n", kVersionUsage);
      return 0;
    }
    if (a == "--json") {
      as_json = true;
    } else if (a == "--verbose" || a == "-verbose") {
      verbose = true;
    } else {
      std::fprintf(err, "%s\n%s\n", Sprintf("unknown version flag %q", a).c_str(), kVersionUsage);
      return 2;
    }
  }
  // Checked after the loop, so the conflict is found in either order of the two flags.
  if (as_json && verbose) {
    std::fputs("error: --json and --verbose are mutually exclusive\n", err);
    return 2;
  }
  if (as_json) {
    std::fprintf(out, "%s\n", jsonPayload(b).c_str());
  } else if (verbose) {
    std::fputs(verboseText(b).c_str(), out);
  } else {
    std::fprintf(out, "%s\n", singleLine(b).c_str());
  }
  return 0;
}

}  // namespace tw::cli
