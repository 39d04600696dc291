#include "secrets/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"
#include "localeenv/localeenv.h"
#include "secrets/mask.h"

extern char** environ;

namespace tw::secrets {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kStars = "****";

// ---------------------------------------------------------------------------
// Pattern table, compiled once and read-only afterwards.

struct Patterns {
  RE2::Options opts;
  RE2 cookie;          // R3
  RE2 bearer;          // R4
  RE2 vendor_key;      // R5a
  RE2 code_host;       // R5b
  RE2 chat_token;      // R5c
  RE2 cloud_key;       // R5d
  RE2 jwt;             // R5e
  RE2 key_word_value;  // C1
  RE2 partial_mask;    // C2
  RE2 long_run;        // C3
  RE2 env_key;         // EnvKeySensitive
  RE2 env_pwd;

  static RE2::Options Opts() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }

  Patterns()
      : cookie(R"((?i)\b((?:set-)?cookie\s*[:=]\s*)([^=;\s]+=[^;\s]*(?:;\s*[^=;\s]+(?:=[^;\s]*)?)*))", Opts()),
        bearer(R"((?i)\bbearer\s+([A-Za-z0-9._~+/=\-]{16,}))", Opts()),
        vendor_key(R"(\b(?:sk|rk)-(?:[A-Za-z]{4}-)?[A-Za-z0-9_\-]{12,}\b)", Opts()),
        code_host(R"(\bgh[pousr]_[A-Za-z0-9_]{20,}\b|\bgithub_pat_[A-Za-z0-9_]{20,}\b)", Opts()),
        chat_token(R"(\bxox[baprs]-[A-Za-z0-9\-]{16,}\b)", Opts()),
        cloud_key(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", Opts()),
        jwt(R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\b)", Opts()),
        key_word_value(
            R"((?i)\b((?:api[ _\-]?key|access[ _\-]?key|secret|token|authorization|bearer|credential)s?\b['"]?\s*[:=]?\s*['"]?)[A-Za-z0-9._~+/\-]{12,})",
            Opts()),
        partial_mask(R"([A-Za-z0-9._\-]*\*\*+[A-Za-z0-9._\-]*)", Opts()),
        long_run(R"([A-Za-z0-9_\-]{16,})", Opts()),
        env_key(
            R"((?i)(?:^|[_\-])(?:api[_\-]?key|access[_\-]?key|private[_\-]?key|secret|token|password|passwd)(?:$|[_\-]))",
            Opts()),
        env_pwd(R"((?i)[_\-]pwd(?:$|[_\-]))", Opts()) {}
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Calls fn(groups) for every non-overlapping match of re in text, from left
// to right, and splices in what it returns. groups[0] is the whole match.
// Leaves text untouched and returns false when nothing matched.
template <class Fn>
bool ReplaceEach(const RE2& re, std::string& text, Fn&& fn) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  re2::StringPiece input(text);
  size_t pos = 0;
  std::string out;
  bool changed = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    if (!changed) out.reserve(text.size());
    out.append(text, pos, start - pos);
    std::vector<std::string_view> views;
    views.reserve(groups.size());
    for (const auto& g : groups)
      views.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
    out += fn(views);
    changed = true;
    pos = end > start ? end : end + 1;
    if (end == start && start < text.size()) out += text[start];
  }
  if (!changed) return false;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

bool AsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool CredentialKeyByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool HasVendorKeyPrefix(std::string_view v) {
  return v.starts_with("sk-") || v.starts_with("rk-");
}

// The partial mask of a value: "[redacted]" up to 12 bytes, else the head
// (6 bytes for vendor keys, 4 otherwise), one star per hidden byte, and the
// last 4 bytes. The visible ends keep whole characters: a character that
// the head or the tail would cut is hidden too.
std::string mask(std::string_view value) {
  value = TrimSpace(value);
  if (value.size() <= 12) return std::string(kRedacted);
  const size_t head_limit = HasVendorKeyPrefix(value) ? 6 : 4;
  const size_t tail_limit = value.size() - 4;
  size_t head = 0;
  size_t tail = value.size();
  for (size_t at = 0; at < value.size();) {
    const size_t next = at + DecodeRune(value.substr(at)).size;
    if (next <= head_limit) head = next;
    if (at >= tail_limit) {
      tail = at;
      break;
    }
    at = next;
  }
  std::string out(value.substr(0, head));
  out.append(tail - head, '*');
  out.append(value.substr(tail));
  return out;
}

bool authorizationKey(std::string_view upper) {
  if (upper == "AUTHORIZATION") return true;
  if (upper.size() <= 13) return false;
  return upper.ends_with("-AUTHORIZATION") || upper.ends_with("_AUTHORIZATION") || upper.ends_with(".AUTHORIZATION");
}

bool credentialTextKeySensitive(std::string_view key) {
  if (key.empty()) return false;
  std::string upper = ToUpperASCII(key);
  if (authorizationKey(upper)) return true;
  std::string squeezed;
  squeezed.reserve(upper.size());
  for (char c : upper) {
    if (c != '_' && c != '-') squeezed += c;
  }
  for (std::string_view w : {"APIKEY", "ACCESSKEY", "PRIVATEKEY"}) {
    if (Contains(squeezed, w)) return true;
  }
  for (std::string_view w : {"SECRET", "TOKEN", "PASSWORD", "PASSWD", "_PWD", "-PWD"}) {
    if (Contains(upper, w)) return true;
  }
  return false;
}

bool authorizationScheme(std::string_view word) {
  std::string lower = ToLowerASCII(word);
  for (std::string_view s : {"bot", "ntlm", "basic", "token", "apikey", "bearer", "digest", "negotiate"}) {
    if (lower == s) return true;
  }
  return false;
}

// The keys whose value is a credential by the key's name alone, whatever
// the text around: authorization headers and a cloud provider's secret
// access key (the partner of an access key identifier).
bool credentialShapeKey(std::string_view key) {
  if (key.empty()) return false;
  const std::string upper = ToUpperASCII(key);
  if (authorizationKey(upper)) return true;
  std::string squeezed;
  squeezed.reserve(upper.size());
  for (char c : upper) {
    if (c != '_' && c != '-' && c != '.') squeezed += c;
  }
  return squeezed.ends_with("SECRETACCESSKEY");
}

// R2: values of keys that name a credential (credentialTextKeySensitive, or
// the narrower test given), in "key: value" and "key=value" forms, quoted or
// not. One pass; separators inside a replaced value are not visited.
bool redactKeyValues(std::string& text, bool (*sensitive)(std::string_view) = nullptr) {
  if (sensitive == nullptr) sensitive = credentialTextKeySensitive;
  const std::string_view t(text);
  std::string out;
  size_t copied = 0;  // t[0..copied) is already in out
  bool changed = false;
  size_t i = 0;
  while (i < t.size()) {
    size_t sep = t.find_first_of(":=", i);
    if (sep == std::string_view::npos) break;
    i = sep + 1;
    size_t key_end = sep;
    while (key_end > 0 && AsciiSpace(static_cast<unsigned char>(t[key_end - 1]))) --key_end;
    if (key_end > 0 && (t[key_end - 1] == '"' || t[key_end - 1] == '\'')) --key_end;
    size_t key_start = key_end;
    while (key_start > 0 && CredentialKeyByte(static_cast<unsigned char>(t[key_start - 1]))) --key_start;
    std::string_view key = t.substr(key_start, key_end - key_start);
    if (!sensitive(key)) continue;

    size_t v = sep + 1;
    while (v < t.size() && AsciiSpace(static_cast<unsigned char>(t[v]))) ++v;
    if (v < t.size() && (t[v] == '"' || t[v] == '\'')) ++v;
    size_t run = v;
    while (run < t.size() && CredentialKeyByte(static_cast<unsigned char>(t[run]))) ++run;
    if (run > v && run < t.size() && AsciiSpace(static_cast<unsigned char>(t[run])) &&
        authorizationScheme(t.substr(v, run - v))) {
      v = run;
      while (v < t.size() && AsciiSpace(static_cast<unsigned char>(t[v]))) ++v;
      if (v < t.size() && (t[v] == '"' || t[v] == '\'')) ++v;
    }
    size_t end = v;
    while (end < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[end]);
      if (AsciiSpace(c) || c == '"' || c == '\'' || c == ',' || c == ';') break;
      ++end;
    }
    if (end == v) continue;
    std::string_view value = t.substr(v, end - v);
    std::string replacement;
    if (authorizationKey(ToUpperASCII(key))) {
      replacement = kRedacted;
    } else if (value == kStars || value == kRedacted) {
      i = end;
      continue;
    } else {
      replacement = mask(value);
    }
    if (!changed) out.reserve(t.size());
    out.append(t.substr(copied, v - copied));
    out += replacement;
    copied = end;
    changed = true;
    i = end;
  }
  if (!changed) return false;
  out.append(t.substr(copied));
  text = std::move(out);
  return true;
}

// Inside a cookie list, every name=value pair becomes name=[redacted].
std::string redactCookieList(std::string_view list) {
  std::string out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t semi = list.find(';', pos);
    std::string_view item = list.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out += item;
    } else {
      out += item.substr(0, eq);
      out += "=[redacted]";
    }
    if (semi == std::string_view::npos) break;
    out += ';';
    pos = semi + 1;
  }
  return out;
}

bool WordByte(unsigned char c) {
  return std::isalnum(c) || c == '_';
}
bool AsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool SchemeByte(unsigned char c) {
  return std::isalnum(c) || c == '+' || c == '.' || c == '-';
}

// R1: user information in URLs: at a word boundary a scheme, "://", then
// everything up to the last "@" before the next "/" or white space becomes
// "[redacted]". A scanner over the "://" occurrences, equivalent to the
// pattern \b([a-z][a-z0-9+.-]*)://[^/\s]+@ (any case).
bool redactURLUserinfo(std::string& text) {
  const std::string_view t(text);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  size_t from = 0;
  while (true) {
    size_t p = t.find("://", from);
    if (p == std::string_view::npos) break;
    from = p + 3;
    size_t run = p;
    while (run > copied && SchemeByte(static_cast<unsigned char>(t[run - 1]))) --run;
    size_t q = run;
    while (q < p && !(AsciiLetter(static_cast<unsigned char>(t[q])) &&
                      (q == 0 || !WordByte(static_cast<unsigned char>(t[q - 1]))))) {
      ++q;
    }
    if (q >= p) continue;
    size_t end = p + 3;
    while (end < t.size() && t[end] != '/' && !AsciiSpace(static_cast<unsigned char>(t[end]))) ++end;
    // Only the authority part may hold the "@": searching further back would
    // make a text full of URLs quadratic.
    const size_t in_authority = t.substr(p + 3, end - (p + 3)).rfind('@');
    if (in_authority == std::string_view::npos || in_authority == 0) continue;
    const size_t at = p + 3 + in_authority;
    if (!changed) out.reserve(t.size());
    out.append(t.substr(copied, q - copied));
    out.append(t.substr(q, p - q));
    out += "://[redacted]@";
    copied = at + 1;
    from = at + 1;
    changed = true;
  }
  if (!changed) return false;
  out.append(t.substr(copied));
  text = std::move(out);
  return true;
}

// A cheap test for a word in any case, before running a pattern that needs it.
bool ContainsWordFold(std::string_view text, std::string_view lower_word) {
  const char first = lower_word[0];
  for (size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) != first) continue;
    size_t k = 1;
    while (k < lower_word.size() && (text[i + k] | 0x20) == lower_word[k]) ++k;
    if (k == lower_word.size()) return true;
  }
  return false;
}

// R4 and R5: bearer tokens and the service key shapes; whether any matched.
bool RedactShapesInPlace(std::string& s) {
  const Patterns& p = P();
  bool changed = false;
  if (ContainsWordFold(s, "bearer")) {
    changed |= ReplaceEach(p.bearer, s, [](const std::vector<std::string_view>& g) {
      if (g[0].starts_with("Bearer")) return "Bearer " + mask(g[1]);
      return std::string("Bearer [redacted]");
    });
  }
  // Each key shape has a fixed part; the pattern runs only when it occurs.
  auto partial = [](const std::vector<std::string_view>& g) { return mask(g[0]); };
  if (s.find("k-") != std::string::npos) changed |= ReplaceEach(p.vendor_key, s, partial);
  if (s.find("gh") != std::string::npos || s.find("github_pat_") != std::string::npos) {
    changed |= ReplaceEach(p.code_host, s, partial);
  }
  if (s.find("xox") != std::string::npos) changed |= ReplaceEach(p.chat_token, s, partial);
  if (s.find("AKIA") != std::string::npos || s.find("ASIA") != std::string::npos) {
    changed |= ReplaceEach(p.cloud_key, s, partial);
  }
  if (s.find("eyJ") != std::string::npos) changed |= ReplaceEach(p.jwt, s, partial);
  return changed;
}

void RedactInPlace(std::string& s) {
  const Patterns& p = P();
  if (s.find("://") != std::string::npos) redactURLUserinfo(s);
  redactKeyValues(s);
  if (ContainsWordFold(s, "cookie")) {
    ReplaceEach(p.cookie, s,
                [](const std::vector<std::string_view>& g) { return std::string(g[1]) + redactCookieList(g[2]); });
  }
  RedactShapesInPlace(s);
}

// ---------------------------------------------------------------------------
// JSON

// Go's decoder refuses documents nested deeper than this.
constexpr int kMaxJSONDepth = 10000;

// The deepest nesting of arrays and objects in text, strings skipped.
int NestingDepth(std::string_view text) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

void redactJSONValue(const json::Value& v, json::Writer& w) {
  switch (v.kind()) {
    case json::Value::Kind::kObject: {
      // Like a decoded map: the last of repeated members wins, keys sorted.
      std::vector<std::pair<std::string_view, json::Value>> members = v.Members();
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        const auto& [key, member] = members[i];
        w.Key(key);
        if (member.IsString() && !member.AsString().empty() && credentialTextKeySensitive(key)) {
          w.String(kRedacted);
        } else {
          redactJSONValue(member, w);
        }
      }
      w.EndObject();
      break;
    }
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const json::Value& e : v.Elements()) redactJSONValue(e, w);
      w.EndArray();
      break;
    case json::Value::Kind::kString:
      w.String(Redact(v.AsString()));
      break;
    case json::Value::Kind::kNumber:
      w.Raw(v.NumberText());
      break;
    case json::Value::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case json::Value::Kind::kNull:
      w.Null();
      break;
  }
}

// ---------------------------------------------------------------------------
// Environment

std::shared_mutex g_env_keys_mu;
std::set<std::string, std::less<>>& EnvKeys() {  // guarded by g_env_keys_mu
  static auto* keys = new std::set<std::string, std::less<>>();
  return *keys;
}

std::atomic<bool> g_filter_subprocess_env{false};

std::string credentialEnvKey(std::string_view name) {
  return ToUpperASCII(TrimSpace(name));
}

bool registeredCredentialEnvKey(std::string_view name) {
  std::string key = credentialEnvKey(name);
  if (key.empty()) return false;
  std::shared_lock lock(g_env_keys_mu);
  return EnvKeys().count(key) > 0;
}

std::vector<std::string> filterRegisteredCredentialEnv(std::vector<std::string> env) {
  size_t kept = 0;
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq == std::string::npos) continue;
    if (registeredCredentialEnvKey(std::string_view(env[i]).substr(0, eq))) continue;
    if (kept != i) env[kept] = std::move(env[i]);
    ++kept;
  }
  env.resize(kept);
  return env;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string s(text);
  if (!s.empty()) RedactInPlace(s);
  return s;
}

bool RedactCredentialShapes(std::string& text) {
  if (text.empty()) return false;
  bool changed = false;
  // The key names are looked for only where their last word occurs.
  if (ContainsWordFold(text, "authorization") || ContainsWordFold(text, "access")) {
    changed |= redactKeyValues(text, credentialShapeKey);
  }
  changed |= RedactShapesInPlace(text);
  return changed;
}

bool MayHoldCredentialShape(std::string_view text) {
  for (std::string_view fixed : {"k-", "gh", "github_pat_", "xox", "AKIA", "ASIA", "eyJ"}) {
    if (text.find(fixed) != std::string_view::npos) return true;
  }
  return ContainsWordFold(text, "bearer") || ContainsWordFold(text, "authorization") ||
         ContainsWordFold(text, "access");
}

std::string RedactCredentials(std::string_view text) {
  std::string s(text);
  if (s.empty()) return s;
  RedactInPlace(s);
  const Patterns& p = P();
  ReplaceEach(p.key_word_value, s,
              [](const std::vector<std::string_view>& g) { return std::string(g[1]) + std::string(kStars); });
  if (s.find("**") != std::string::npos) {
    ReplaceEach(p.partial_mask, s, [](const std::vector<std::string_view>&) { return std::string(kStars); });
  }
  ReplaceEach(p.long_run, s, [](const std::vector<std::string_view>& g) {
    bool digit = false, upper = false, lower = false;
    for (char c : g[0]) {
      digit |= c >= '0' && c <= '9';
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
    }
    return digit || (upper && lower) ? std::string(kStars) : std::string(g[0]);
  });
  return s;
}

std::string RedactError(const Error& err) {
  if (!err) return "";
  return Masker().String(RedactCredentials(err.Message()));
}

Result<std::string> RedactJSON(std::string_view text) {
  if (NestingDepth(text) > kMaxJSONDepth || !json::Valid(text)) return Error::New("invalid diagnostic JSON");
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(text));
  json::Writer w;
  redactJSONValue(v, w);
  return w.Take();
}

Result<std::string> RedactJSONIndented(std::string_view text, std::string_view prefix, std::string_view indent) {
  if (NestingDepth(text) > kMaxJSONDepth) return Error::New("invalid diagnostic JSON");
  // Parsing checks the text as Valid does.
  Result<json::Value> v = json::Value::Parse(text);
  if (!v.ok()) return Error::New("invalid diagnostic JSON");
  json::WriteOptions o;
  o.indented = true;
  o.prefix = std::string(prefix);
  o.indent = std::string(indent);
  json::Writer w(o);
  redactJSONValue(*v, w);
  return w.Take();
}

bool EnvKeySensitive(std::string_view name) {
  name = TrimSpace(name);
  if (name.empty()) return false;
  re2::StringPiece n(name.data(), name.size());
  return RE2::PartialMatch(n, P().env_key) || RE2::PartialMatch(n, P().env_pwd);
}

void RegisterCredentialEnvKeys(const std::vector<std::string>& names) {
  std::unique_lock lock(g_env_keys_mu);
  for (const auto& name : names) {
    std::string key = credentialEnvKey(name);
    if (!key.empty()) EnvKeys().insert(std::move(key));
  }
}

std::vector<std::string> FilterEnv(std::vector<std::string> env) {
  size_t kept = 0;
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(env[i]).substr(0, eq);
    if (EnvKeySensitive(name) || registeredCredentialEnvKey(name)) continue;
    if (kept != i) env[kept] = std::move(env[i]);
    ++kept;
  }
  env.resize(kept);
  return env;
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env = localeenv::DefaultUTF8(std::move(env));
  if (FilterSubprocessEnv()) return FilterEnv(std::move(env));
  return filterRegisteredCredentialEnv(std::move(env));
}

void SetFilterSubprocessEnv(bool on) {
  g_filter_subprocess_env.store(on);
}

bool FilterSubprocessEnv() {
  return g_filter_subprocess_env.load();
}

}  // namespace tw::secrets
