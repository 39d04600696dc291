// The policy: whether counting is on, the reporter of the process and the
// descriptive buckets.

#include "telemetry/telemetry.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "telemetry/client.h"

namespace tw::telemetry {

namespace {

// DO_NOT_TRACK opts out by being non-blank, so even "0" counts, while TARNWICK_TELEMETRY opts out
// only by one of the four words. Any other value there, such as "on", is ignored and cannot switch
// counting on.
bool optedOut() {
  if (!TrimSpace(env::Get("DO_NOT_TRACK")).empty()) return true;
  const std::string t = ToLowerASCII(TrimSpace(env::Get("TARNWICK_TELEMETRY")));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

// Presence decides, not meaning: a variable set to "false" still marks the run as CI, and only an
// unset or blank one does not.
bool underCI() {
  for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
                           "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
    if (!TrimSpace(env::Get(name)).empty()) return true;
  }
  return false;
}

}  // namespace

// The NUL keeps signal and bucket apart without reserving a printable character. Reporter::append
// splits at the first NUL, so a signal must not contain one itself.
std::string CountKey(std::string_view signal, std::string_view bucket) {
  std::string k;
  k.reserve(signal.size() + bucket.size() + 1);
  k.append(signal);
  k.push_back('\0');
  k.append(bucket);
  return k;
}

Reporter::Reporter(std::shared_ptr<Client> client, std::string version, std::string home, std::vector<Counter> statics)
    : client_(std::move(client)), version_(std::move(version)), home_(std::move(home)), static_(std::move(statics)) {}

void Reporter::append(const Counts& counts) const {
  if (counts.empty()) return;
  std::vector<Counter> list;
  list.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    // A key without a NUL becomes a signal with an empty bucket, because substr up to npos takes
    // the whole key.
    size_t nul = key.find('\0');
    list.push_back({key.substr(0, nul), nul == std::string::npos ? std::string() : key.substr(nul + 1),
                    std::min<int64_t>(count, 1'000'000)});
  }
  (void)appendPending(home_, version_, pendingOS(), list);
}

bool Enabled(std::string_view mode, std::string_view version, bool interactive) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "off") return false;
  if (!releaseVersion(version)) return false;
  // This stands before the test for "on", so a configured "on" overrides neither an opt-out nor
  // CI. It only replaces the interactive flag.
  if (optedOut() || underCI()) return false;
  if (m == "on") return true;
  return interactive;
}

ReporterPtr Start(StartOptions o) {
  if (!Enabled(o.mode, o.version, o.interactive)) {
    // Stored counts are deleted only on an explicit refusal. A non-release version, a CI run or a
    // non-interactive "auto" run also collects nothing but leaves earlier pending files in place.
    if (EqualFoldASCII(TrimSpace(o.mode), "off") || optedOut()) (void)Cleanup(o.home);
    return nullptr;
  }
  Result<std::shared_ptr<Client>> client = newClient(o.home, o.version, o.proxy, telemetryEndpoint());
  if (!client.ok()) return nullptr;
  std::vector<Counter> statics = {
      {"client_surface", "cli", 1},
      {"client_version", safeBucket(o.version, "other"), 1},
      {"cli_mode", enumBucket(o.cli_mode, {"run", "tui"}), 1},
      {"cli_permission_mode", permissionBucket(o.permission_mode), 1},
      {"cli_session_mode", enumBucket(o.session_mode, {"fresh", "resume", "continue", "copy"}), 1},
      {"settings_language", languageBucket(o.language), 1},
  };
  auto reporter = std::make_shared<const Reporter>(*client, o.version, o.home, std::move(statics));
  // Detached and awaited by nobody: a process that ends first cuts it off.
  // The thread owns the client; nothing it touches is torn down at exit.
  std::thread([c = *client] { backgroundFlush(*c); }).detach();
  return reporter;
}

Error Cleanup(std::string_view home) {
  if (TrimSpace(home).empty()) return Error();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  std::filesystem::remove_all(JoinPath(home, kPendingDir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove %s: %s", JoinPath(home, kPendingDir), ec.message());
  }
  return Error();
}

// Each run of other characters becomes one underscore, and underscores at both ends go:
// "1.4.2+build.7" gives "1_4_2_build_7". Text with no letter or digit, such as "+++", leaves
// nothing and yields the fallback.
std::string safeBucket(std::string_view text, std::string_view fallback) {
  const std::string lower = ToLowerASCII(TrimSpace(text));
  std::string out;
  bool run = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return std::string(fallback);
  size_t e = out.find_last_not_of('_');
  out = out.substr(b, e - b + 1);
  // The cut to 96 bytes cannot split a character, since out holds only ASCII by now.
  return out.substr(0, 96);
}

// The text is lowercased but the allowed words are not, so they must be given in lower case to
// match.
std::string enumBucket(std::string_view text, const std::vector<std::string_view>& allowed) {
  const std::string v = ToLowerASCII(TrimSpace(text));
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return "other";
}

std::string permissionBucket(std::string_view text) {
  const std::string v = ToLowerASCII(TrimSpace(text));
  if (v == "ask" || v == "manual") return "ask";
  if (v == "auto" || v == "acceptedits") return "auto";
  if (v == "plan") return "plan";
  if (v == "yolo" || v == "bypasspermissions") return "yolo";
  if (v == "dontask") return "dont_ask";
  return "other";
}

// Only the prefix counts, so regional forms such as "zh-CN" and "en_US" fall together. An empty
// setting is counted as "auto", not as "other".
std::string languageBucket(std::string_view text) {
  const std::string v = ToLowerASCII(TrimSpace(text));
  if (HasPrefix(v, "zh")) return "zh";
  if (HasPrefix(v, "en")) return "en";
  if (v.empty() || v == "auto") return "auto";
  return "other";
}

}  // namespace tw::telemetry
