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
  RE2 gitlab_token;    // R5f
  RE2 npm_token;       // R5g
  RE2 google_key;      // R5h
  RE2 payment_key;     // R5i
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
        gitlab_token(R"(\bglpat-[0-9A-Za-z_\-]{20,})", Opts()),
        npm_token(R"(\bnpm_[0-9A-Za-z]{36}\b)", Opts()),
        // Exactly 35 bytes after the prefix: the byte after them, when there
        // is one, is matched too (RE2 has no look-ahead).
        google_key(R"(\b(AIza[0-9A-Za-z_\-]{35})(?:[^0-9A-Za-z_\-]|$))", Opts()),
        payment_key(R"(\b[rs]k_live_[0-9A-Za-z]{24,})", Opts()),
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
  // Every word below holds a K, S, W or Z: most keys of a text (file names,
  // times) hold none and are told at once, without the copies below.
  if (std::none_of(key.begin(), key.end(), [](char c) {
        const char l = static_cast<char>(c | 0x20);
        return l == 'k' || l == 's' || l == 'w' || l == 'z';
      })) {
    return false;
  }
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
  size_t next_colon = t.find(':'), next_equals = t.find('=');
  while (i < t.size()) {
    // The nearer of the next ":" and the next "=", each found by memchr
    // and kept until passed (find_first_of calls memchr once a byte).
    if (next_colon < i) next_colon = t.find(':', i);
    if (next_equals < i) next_equals = t.find('=', i);
    const size_t sep = std::min(next_colon, next_equals);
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
      // A value masked before masks to itself.
      if (replacement == value) {
        i = end;
        continue;
      }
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

// Where the authority that starts at `from` ends, for the URL passwords of
// RedactCredentialShapes: at "/", "?", "#" and white space, and at the
// bytes that end a URL written in code or markup (quotes, brackets, "\\"),
// so that an "@" further on in the same line is not taken for the URL's.
size_t passwordAuthorityEnd(std::string_view t, size_t from) {
  size_t end = from;
  while (end < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[end]);
    if (c == '/' || AsciiSpace(c) || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '<' ||
        c == '>' || c == '\\' || c == '[' || c == ']' || c == '{' || c == '}' || c == '|' || c == '^') {
      break;
    }
    ++end;
  }
  return end;
}

// R1: user information in URLs: at a word boundary a scheme, "://", then
// everything up to the last "@" before the next "/" or white space becomes
// "[redacted]". A scanner over the "://" occurrences, equivalent to the
// pattern \b([a-z][a-z0-9+.-]*)://[^/\s]+@ (any case).
// With password_only, only the password of "user:password@" becomes
// "[redacted]" (scheme, user and host stay), and user information without
// a password is left as it is.
bool redactURLUserinfo(std::string& text, bool password_only = false) {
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
    if (password_only) {
      end = passwordAuthorityEnd(t, end);
    } else {
      while (end < t.size() && t[end] != '/' && !AsciiSpace(static_cast<unsigned char>(t[end]))) ++end;
    }
    // Only the authority part may hold the "@": searching further back would
    // make a text full of URLs quadratic.
    const std::string_view authority = t.substr(p + 3, end - (p + 3));
    const size_t in_authority = authority.rfind('@');
    if (in_authority == std::string_view::npos || in_authority == 0) continue;
    const size_t at = p + 3 + in_authority;
    if (password_only) {
      const size_t colon = authority.substr(0, in_authority).find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view password = authority.substr(colon + 1, in_authority - colon - 1);
      if (password.empty() || password == kRedacted || password == kStars) continue;
      if (!changed) out.reserve(t.size());
      out.append(t.substr(copied, p + 3 + colon + 1 - copied));
      out += kRedacted;
      copied = at;
      from = at + 1;
      changed = true;
      continue;
    }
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

// ---------------------------------------------------------------------------
// R6: private key blocks (PEM, OpenPGP armour)

// The longest label of a marker.
constexpr size_t kKeyLabelMax = 64;
// The shortest run of base64 taken for key material: lines of a key are 64
// bytes (the last may be shorter); words of prose and line numbers are
// shorter.
constexpr size_t kKeyRunMin = 16;
constexpr std::string_view kArrow = "\xE2\x86\x92";  // read_file's line gutter

bool Base64Byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The end of the marker "-----BEGIN <label>-----" or "-----END <label>-----"
// at t[at] ("-----"), 0 when there is none there. The label is capital
// letters, digits and spaces ending in "PRIVATE KEY" (PEM: "RSA PRIVATE
// KEY", "OPENSSH PRIVATE KEY", ...) or "PRIVATE KEY BLOCK" (OpenPGP).
size_t keyMarkerEnd(std::string_view t, size_t at, bool* begin) {
  std::string_view rest = t.substr(at + 5);
  size_t n = 0;
  if (rest.starts_with("BEGIN ")) {
    *begin = true;
    n = 6;
  } else if (rest.starts_with("END ")) {
    *begin = false;
    n = 4;
  } else {
    return 0;
  }
  size_t l = n;
  while (l < rest.size() && l - n < kKeyLabelMax) {
    const unsigned char c = static_cast<unsigned char>(rest[l]);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) break;
    ++l;
  }
  const std::string_view label = rest.substr(n, l - n);
  if (!label.ends_with("PRIVATE KEY") && !label.ends_with("PRIVATE KEY BLOCK")) return 0;
  if (!rest.substr(l).starts_with("-----")) return 0;
  return at + 5 + l + 5;
}

// How many bytes at t[i] belong to a key block's body, 0 for a byte that
// ends it. A body is base64 lines, the header lines of encrypted PEM and
// OpenPGP ("Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,..."), white
// space or the escapes "\n" and "\r" of a quoted string between lines, and
// what tools put before each line (read_file's "  12→", grep's "path:12:").
// The "-----" of the closing marker ends it.
size_t keyBodyBytes(std::string_view t, size_t i) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (Base64Byte(c) || AsciiSpace(c) || c == '\v' || c == ':' || c == ',' || c == '.' || c == '_' || c == '\\') {
    return 1;
  }
  if (c == '-') return t.substr(i, 5) == "-----" ? 0 : 1;
  if (t.substr(i).starts_with(kArrow)) return 3;
  return 0;
}

// The escape "\n" or "\r" at t[i].
bool LineEscapeAt(std::string_view t, size_t i) {
  return t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == 'n' || t[i + 1] == 'r');
}

// At the start of a body line: past the line when it is an armour header
// ("Comment: ...", whose value may hold any byte), else i.
size_t skipArmourHeader(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
  size_t d = j;
  while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
  if (d > j && t.substr(d).starts_with(kArrow)) j = d + kArrow.size();
  if (j >= t.size() || !AsciiLetter(static_cast<unsigned char>(t[j]))) return i;
  size_t k = j + 1;
  while (k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '-')) ++k;
  if (k + 1 >= t.size() || t[k] != ':' || t[k + 1] != ' ') return i;
  size_t e = k;
  while (e < t.size() && t[e] != '\n' && t[e] != '\r' && !LineEscapeAt(t, e) && t.substr(e, 5) != "-----") ++e;
  return e;
}

// Where the body that starts at t[from] ends: the first byte that cannot
// belong to it (t.size() when it runs to the end).
size_t keyBodyEnd(std::string_view t, size_t from) {
  size_t i = from;
  bool line_start = true;
  while (i < t.size()) {
    if (line_start) {
      i = skipArmourHeader(t, i);
      line_start = false;
      if (i >= t.size()) break;
    }
    size_t n = keyBodyBytes(t, i);
    if (n == 0) break;
    if (t[i] == '\n' || t[i] == '\r') {
      line_start = true;
    } else if (LineEscapeAt(t, i)) {
      line_start = true;
      n = 2;
    }
    i += n;
  }
  return i;
}

// Where a body that ends at t[to] (a closing marker without its opening one
// in the text) begins, looking back no further than `low`. Armour headers
// are not looked for: they come before the key material.
size_t keyBodyStart(std::string_view t, size_t to, size_t low) {
  size_t b = to;
  while (b > low) {
    if (b - low >= kArrow.size() && t.substr(b - kArrow.size(), kArrow.size()) == kArrow) {
      b -= kArrow.size();
      continue;
    }
    if (t[b - 1] == '-' && b - low >= 5 && t.substr(b - 5, 5) == "-----") break;
    if (keyBodyBytes(t, b - 1) != 1) break;
    --b;
  }
  return b;
}

// The key material of the body t[from, to): from the first to the end of the
// last run of at least kKeyRunMin base64 bytes (a run that follows a
// backslash starts after the escape's letter). False when there is none.
bool keyMaterial(std::string_view t, size_t from, size_t to, size_t* first, size_t* last_end) {
  bool found = false;
  size_t i = from;
  while (i < to) {
    if (!Base64Byte(static_cast<unsigned char>(t[i]))) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < to && Base64Byte(static_cast<unsigned char>(t[i]))) ++i;
    if (start > 0 && t[start - 1] == '\\') ++start;
    if (i - start < kKeyRunMin) continue;
    if (!found) *first = start;
    *last_end = i;
    found = true;
  }
  return found;
}

// Replaces the key material of every private key block with "[redacted]";
// markers, armour headers and line gutters stay. A block may lack its
// closing marker (a cut-off text: the body runs as far as bytes of a body
// go) or its opening one (`tail` of a key file: the body reaches back as
// far). With in_body, the text continues a body begun before it; afterwards
// in_body says whether the text ends inside one.
bool redactPrivateKeyBlocks(std::string& text, bool* in_body) {
  const std::string_view t(text);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  auto redact = [&](size_t from, size_t to) {
    size_t first = 0, last_end = 0;
    if (!keyMaterial(t, from, to, &first, &last_end)) return;
    if (!changed) out.reserve(t.size());
    out.append(t.substr(copied, first - copied));
    out += kRedacted;
    copied = last_end;
    changed = true;
  };
  // Bodies looked at already end here; a closing marker looks back no
  // further, so each byte is read a bounded number of times.
  size_t low = 0;
  bool open = false;
  if (in_body != nullptr && *in_body) {
    low = keyBodyEnd(t, 0);
    redact(0, low);
    open = low == t.size();
  }
  size_t pos = low;
  while (true) {
    const size_t at = t.find("-----", pos);
    if (at == std::string_view::npos) break;
    bool begin = false;
    const size_t marker_end = keyMarkerEnd(t, at, &begin);
    if (marker_end == 0) {
      pos = at + 1;
      continue;
    }
    if (begin) {
      const size_t end = keyBodyEnd(t, marker_end);
      redact(marker_end, end);
      open = end == t.size();
      pos = low = end;
    } else {
      redact(keyBodyStart(t, at, low), at);
      open = false;
      pos = low = marker_end;
    }
  }
  if (in_body != nullptr) *in_body = open;
  if (!changed) return false;
  out.append(t.substr(copied));
  text = std::move(out);
  return true;
}

// Where a text must be held back for a private key block to be redacted
// whole when the text comes in pieces: the start of the line of the last
// opening marker whose body runs to the end of the text (0 when the text
// continues a body, in_body, that runs to its end), npos when none does.
size_t openPrivateKeyBlock(std::string_view t, bool in_body) {
  size_t pos = 0;
  if (in_body) {
    pos = keyBodyEnd(t, 0);
    if (pos == t.size()) return 0;
  }
  while (true) {
    const size_t at = t.find("-----", pos);
    if (at == std::string_view::npos) return std::string_view::npos;
    bool begin = false;
    const size_t marker_end = keyMarkerEnd(t, at, &begin);
    if (marker_end == 0) {
      pos = at + 1;
      continue;
    }
    if (!begin) {
      pos = marker_end;
      continue;
    }
    pos = keyBodyEnd(t, marker_end);
    if (pos == t.size()) {
      const size_t line = t.substr(0, at).find_last_of("\r\n");
      return line == std::string_view::npos ? 0 : line + 1;
    }
  }
}

// R6 when a marker occurs or the text continues a body (key_body as for
// redactPrivateKeyBlocks). It runs before the other rules, so that they see
// neither a key's base64 nor take its marker for a value.
bool RedactKeyBlocksInPlace(std::string& s, bool* key_body = nullptr) {
  if (s.find("PRIVATE KEY") == std::string::npos && (key_body == nullptr || !*key_body)) return false;
  return redactPrivateKeyBlocks(s, key_body);
}

// Which key shapes' fixed parts occur in a text, told in one pass over it
// rather than a search of the whole text for each.
struct shapeHints {
  bool vendor = false, code_host = false, chat = false, cloud = false, jwt = false, gitlab = false, npm = false,
       google = false, payment = false;
};

shapeHints shapeHintsOf(std::string_view s) {
  shapeHints h;
  auto at = [&](size_t i, std::string_view w) {
    if (s.size() - i < w.size()) return false;
    for (size_t k = 1; k < w.size(); ++k) {
      if (s[i + k] != w[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const char c = s[i];
    if (c != 'k' && c != 'g' && c != 'x' && c != 'A' && c != 'e' && c != 'n') continue;
    switch (c) {
      // The hints take in the bytes around the fixed part that every match
      // has too: "gh" and "k-" alone occur in most prose.
      case 'k':
        h.vendor |= s[i + 1] == '-' && i > 0 && (s[i - 1] == 's' || s[i - 1] == 'r');
        h.payment |= at(i, "k_live_");
        break;
      case 'g':
        h.code_host |= (s[i + 1] == 'h' && i + 3 < s.size() &&
                        std::string_view("pousr").find(s[i + 2]) != std::string_view::npos && s[i + 3] == '_') ||
                       at(i, "github_pat_");
        h.gitlab |= at(i, "glpat-");
        break;
      case 'x':
        h.chat |= at(i, "xox");
        break;
      case 'A':
        h.cloud |= at(i, "AKIA") || at(i, "ASIA");
        h.google |= at(i, "AIza");
        break;
      case 'e':
        h.jwt |= at(i, "eyJ");
        break;
      case 'n':
        h.npm |= at(i, "npm_");
        break;
      default:
        break;
    }
  }
  return h;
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
  const shapeHints hints = shapeHintsOf(s);
  auto partial = [](const std::vector<std::string_view>& g) { return mask(g[0]); };
  if (hints.vendor) changed |= ReplaceEach(p.vendor_key, s, partial);
  if (hints.code_host) {
    changed |= ReplaceEach(p.code_host, s, partial);
  }
  if (hints.chat) changed |= ReplaceEach(p.chat_token, s, partial);
  if (hints.cloud) {
    changed |= ReplaceEach(p.cloud_key, s, partial);
  }
  if (hints.jwt) changed |= ReplaceEach(p.jwt, s, partial);
  if (hints.gitlab) changed |= ReplaceEach(p.gitlab_token, s, partial);
  if (hints.npm) changed |= ReplaceEach(p.npm_token, s, partial);
  if (hints.google) {
    changed |= ReplaceEach(p.google_key, s, [](const std::vector<std::string_view>& g) {
      return mask(g[1]) + std::string(g[0].substr(g[1].size()));
    });
  }
  if (hints.payment) changed |= ReplaceEach(p.payment_key, s, partial);
  return changed;
}

void RedactInPlace(std::string& s) {
  const Patterns& p = P();
  RedactKeyBlocksInPlace(s);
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

namespace {

// RedactCredentialShapes with the key body of a text redacted in pieces.
bool redactCredentialShapes(std::string& text, bool* key_body) {
  if (text.empty()) return false;
  bool changed = RedactKeyBlocksInPlace(text, key_body);
  // The key names are looked for only where their last word occurs.
  if (ContainsWordFold(text, "authorization") || ContainsWordFold(text, "access")) {
    changed |= redactKeyValues(text, credentialShapeKey);
  }
  if (text.find("://") != std::string::npos && text.find('@') != std::string::npos) {
    changed |= redactURLUserinfo(text, true);
  }
  changed |= RedactShapesInPlace(text);
  return changed;
}

}  // namespace

bool RedactCredentialShapes(std::string& text) {
  return redactCredentialShapes(text, nullptr);
}

bool MayHoldCredentialShape(std::string_view text) {
  for (std::string_view fixed : {"sk-", "rk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "xox", "AKIA",
                                 "ASIA", "eyJ", "glpat-", "npm_", "AIza", "k_live_", "PRIVATE KEY"}) {
    if (text.find(fixed) != std::string_view::npos) return true;
  }
  if (text.find("://") != std::string_view::npos && text.find('@') != std::string_view::npos) return true;
  return ContainsWordFold(text, "bearer") || ContainsWordFold(text, "authorization") ||
         ContainsWordFold(text, "access");
}

namespace {
// A progress line longer than this goes out before it ends.
constexpr size_t kShapeStreamLineLimit = 8 * 1024;
// A private key block held longer than this goes out before it ends (the
// largest RSA keys take 13 KiB).
constexpr size_t kShapeStreamKeyLimit = 64 * 1024;
}  // namespace

std::string CredentialShapeStream::Write(std::string_view piece) {
  std::lock_guard lock(mu_);
  const size_t before = held_.size();
  held_.append(piece);
  // Only the piece can hold a new line end: what was held before it is the
  // lines of a key block, then at most one unfinished line.
  const size_t line_end = piece.find_last_of("\r\n");
  const size_t lines = line_end == std::string_view::npos ? held_lines_ : before + line_end + 1;
  size_t cut = lines;
  size_t open = std::string::npos;
  if (lines > 0) {
    const std::string_view whole = std::string_view(held_).substr(0, lines);
    // A held block is read on from where its body was seen to reach, so a
    // long block is not read again with each line.
    if (held_lines_ > 0 && keyBodyEnd(whole, held_lines_) == lines) {
      open = 0;
    } else {
      open = openPrivateKeyBlock(whole, key_body_);
    }
  }
  if (open != std::string::npos && held_.size() - open <= kShapeStreamKeyLimit) {
    cut = open;
    held_lines_ = lines - open;
  } else {
    held_lines_ = 0;
    if (held_.size() - cut > kShapeStreamLineLimit) cut = held_.size();
  }
  if (cut == 0) return std::string();
  std::string ready = held_.substr(0, cut);
  held_.erase(0, cut);
  ready = Masker().String(std::move(ready));
  redactCredentialShapes(ready, &key_body_);
  return ready;
}

std::string CredentialShapeStream::Finish() {
  std::lock_guard lock(mu_);
  std::string rest = std::move(held_);
  held_.clear();
  held_lines_ = 0;
  if (!rest.empty()) {
    rest = Masker().String(std::move(rest));
    redactCredentialShapes(rest, &key_body_);
  }
  key_body_ = false;
  return rest;
}

namespace {

// Whether text holds n bytes in a row for which in_class holds: what the
// value of key_word_value ({12,} of its class) and long_run ({16,}) need, so
// that most short texts skip both patterns.
template <class InClass>
bool hasRun(std::string_view text, size_t n, InClass in_class) {
  size_t run = 0;
  for (char c : text) {
    run = in_class(c) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string RedactCredentials(std::string_view text) {
  std::string s(text);
  if (s.empty()) return s;
  RedactInPlace(s);
  const Patterns& p = P();
  if (hasRun(s, 12, [](char c) {
        return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-';
      })) {
    ReplaceEach(p.key_word_value, s,
                [](const std::vector<std::string_view>& g) { return std::string(g[1]) + std::string(kStars); });
  }
  if (s.find("**") != std::string::npos) {
    ReplaceEach(p.partial_mask, s, [](const std::vector<std::string_view>&) { return std::string(kStars); });
  }
  if (!hasRun(s, 16, [](char c) { return isAlnum(c) || c == '_' || c == '-'; })) return s;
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
