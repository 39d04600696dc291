// Fact records, their files and the layout of a store directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "frontmatter/frontmatter.h"
#include "memory/internal.h"
#include "textenc/textenc.h"

namespace tw::memory {

const Error kErrRevisionConflict = Error::Sentinel("memory revision conflict");
const Error kErrRequestIDReused = Error::Sentinel("memory request id reused with different content");
// Returned by safeJoin for an empty directory, which is what StoreFor leaves in a store without a
// user directory.
const Error kErrStoreUnavailable = Error::Sentinel("memory store unavailable (no user config dir)");

namespace internal {
namespace {

// Null means the real clock. The pointer is borrowed, so a test clock must stay alive until it is
// replaced; atomic because other threads may read it meanwhile.
std::atomic<const Clock*> test_clock{nullptr};

std::string lowerTrim(std::string_view v) {
  return ToLower(TrimSpace(v));
}

}  // namespace

// listFacts also takes the time from here to decide whether a file is old enough to cache, so a
// test clock changes what is cached, not just the stamps.
const Clock& StoreClock() {
  const Clock* c = test_clock.load();
  return c != nullptr ? *c : RealClock();
}
void SetClockForTest(const Clock* clock) {
  test_clock.store(clock);
}
Time NowUTC() {
  return Time::FromWallTime(StoreClock().Now());
}

bool isBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

// Makes a path absolute against the process's working directory. When that directory cannot be
// had, the result stays relative, so callers must not take an absolute path for granted.
std::string absOf(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(p);
  return JoinPath(buf, p);
}

// Compares the spelling of the two paths after absOf; two different spellings that reach one
// directory through a link do not match.
bool sameDir(std::string_view a, std::string_view b) {
  return absOf(a) == absOf(b);
}

// The directories to read, global before project, without empty entries. When both fields name the
// same directory it is returned once, so its facts are not listed twice. A store with neither
// gives an empty list, and the listings are then empty too.
std::vector<std::string> dirs(const Store& s) {
  if (!s.global_dir.empty() && s.global_dir != s.dir) {
    std::vector<std::string> out{s.global_dir};
    if (!s.dir.empty()) out.push_back(s.dir);
    return out;
  }
  if (s.dir.empty()) return {};
  return {s.dir};
}

// A directory that is not the global one counts as project, including when the store has no global
// directory.
std::string scopeForDir(const Store& s, std::string_view dir) {
  if (!s.global_dir.empty() && sameDir(s.global_dir, dir)) return std::string(kScopeGlobal);
  return std::string(kScopeProject);
}

std::string scopeForPath(const Store& s, std::string_view path) {
  return scopeForDir(s, Dir(absOf(path)));
}

// Joins name to dir and gives an absolute path, or an error when the result would leave dir. The
// name is checked first, then the joined path again relative to dir. For example "a/../../x"
// cleans to "../x" and is refused.
Result<std::string> safeJoin(std::string_view dir, std::string_view name) {
  if (dir.empty()) return kErrStoreUnavailable;
  auto escapes = [&] { return Errorf("memory path escapes store: %s", name); };
  if (name.empty() || IsAbs(name)) return escapes();
  const std::string cleaned = CleanPath(name);
  // The slash in the prefix matters: a file called "..notes.md" begins with two dots but stays
  // inside the directory.
  if (cleaned == ".." || HasPrefix(cleaned, "../")) return escapes();
  const std::string abs_dir = absOf(dir);
  const std::string joined = absOf(JoinPath(dir, name));
  Result<std::string> rel = RelPath(abs_dir, joined);
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../") || IsAbs(*rel)) return escapes();
  return joined;
}

// Walks up from dir to the nearest existing ancestor, collecting what is missing, then creates it
// from the top down. With /h present, /h/a/b collects b, a and creates a with 0700, then b with
// final_mode. Directories that already exist keep their mode, and the process's umask still
// applies to new ones.
Error makeDirs(std::string_view dir, mode_t final_mode) {
  const std::string abs = absOf(dir);
  std::vector<std::string> missing;
  std::string cur = abs;
  while (true) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      // A plain file in the way is reported here as ENOTDIR, before anything has been created.
      if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", cur, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return ErrnoError("mkdir", cur, errno);
    missing.push_back(cur);
    const std::string parent = Dir(cur);
    // The root is its own parent; without this stop the loop would not end.
    if (parent == cur) break;
    cur = parent;
  }
  // Ancestors the store creates (the state home among them) stay private.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = (*it == abs) ? final_mode : 0700;
    // EEXIST is accepted because another process may create the same directory between the stat
    // and this call.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", *it, errno);
  }
  return Error();
}

Error makeStoreDir(std::string_view dir) {
  return makeDirs(dir, kDirMode);
}

Error makePrivateDirs(std::string_view dir) {
  return makeDirs(dir, 0700);
}

// Times are stored in UTC, so the text of a fact does not depend on the zone of the machine that
// writes it.
std::string formatMemoryTime(const Time& t) {
  return t.In(Zone::UTC()).FormatRFC3339Nano();
}

// An empty or malformed time gives the zero time, which the rest of the store takes as "not set":
// render leaves such a field out, and loadMemoryAt fills in the creation and update times from the
// file.
Time parseMemoryTime(std::string_view s) {
  Result<Time> t = Time::ParseRFC3339(TrimSpace(s));
  if (!t.ok()) return Time();
  return t->In(Zone::UTC());
}

// Returns 0 for anything but a positive decimal number, so 0 serves as "invalid". Signs are
// refused, leading zeros are accepted: "007" gives 7.
int parsePositiveInt(std::string_view s) {
  s = TrimSpace(s);
  // Nine digits reach at most 999,999,999, which fits a 32-bit int, so the loop below cannot
  // overflow.
  if (s.empty() || s.size() > 9) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 ? v : 0;
}

namespace {

// Whether a character may stand unescaped in the front matter. Control characters, the Unicode
// line and paragraph separators, the byte order mark and the replacement character may not; a
// reader could take some of them as a line break or drop them.
bool isPlainSafeRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xfeff || r == kRuneError) return false;
  return true;
}

// Whether a YAML reader could take the plain text for a null, boolean or number, so that a title
// "no" would not come back as text. Reads s[0], so s must not be empty; yamlScalar checks that
// first. It leans towards quoting: "3 tips" is a string anyway, yet counts as a number because of
// its first digit.
bool looksLikeOtherType(std::string_view s) {
  const std::string lower = ToLowerASCII(s);
  static const std::set<std::string> kWords = {"null", "~",   "true", "false", "yes",  "no",
                                               "on",   "off", "y",    "n",     ".nan", ".inf"};
  if (kWords.count(lower) != 0) return true;
  const char c = s[0];
  if (c >= '0' && c <= '9') return true;
  if ((c == '-' || c == '+' || c == '.') && s.size() > 1 && ((s[1] >= '0' && s[1] <= '9') || s[1] == '.')) return true;
  return false;
}

}  // namespace

// Writes a value plain when it reads back as the same string, else in double quotes with escapes.
// Thus "use tabs" stays as it is, while "fix: later" is quoted because of the colon and space.
std::string yamlScalar(std::string_view s) {
  bool plain = !s.empty() && ValidUTF8(s) && TrimSpace(s) == s && !looksLikeOtherType(s);
  if (plain) {
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    // These characters have a meaning of their own at the start of a YAML value, such as a list,
    // an anchor or a comment; further inside a value they are mostly harmless.
    if (kIndicators.find(s[0]) != std::string_view::npos) plain = false;
    // A colon at the end or before a space would make the text a key, and a # after a space would
    // start a comment and cut off the rest.
    if (s.back() == ':') plain = false;
    if (Contains(s, ": ") || Contains(s, " #") || Contains(s, "\t")) plain = false;
  }
  if (plain) {
    for (std::string_view rest = s; !rest.empty();) {
      const DecodedRune r = DecodeRune(rest);
      if (!isPlainSafeRune(r.rune)) {
        plain = false;
        break;
      }
      rest.remove_prefix(r.size);
    }
  }
  if (plain) return std::string(s);
  std::string out = "\"";
  for (std::string_view rest = s; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    const std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    switch (r.rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // A size of 1 marks a byte that is not valid UTF-8; it is replaced for good, so such input
    // does not round-trip. A real U+FFFD in the text is longer and reaches the next branch, which
    // writes the same escape.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\uFFFD";
    } else if (!isPlainSafeRune(r.rune)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, r.rune > 0xffff ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(r.rune));
      out += buf;
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

namespace {

// The body as the file holds it. A reader turns every "\r\n" of the file
// into "\n", so one more carriage return goes before each line feed that
// follows a carriage return of the body: the read takes it away again and
// gives the body back unchanged.
void appendBody(std::string* out, std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    // A body "a\r\nb" is written as "a\r\r\nb"; turning "\r\n" into "\n" on reading gives "a\r\nb"
    // again.
    if (body[i] == '\n' && i > 0 && body[i - 1] == '\r') out->push_back('\r');
    out->push_back(body[i]);
  }
}

}  // namespace

// Builds the whole text of a fact file: front matter, a blank line, then the trimmed body and one
// line feed. Values are normalised on the way out, so parseMemory reads back the normalised form.
// The name comes from slug, not from m.name. An id that is empty or a revision of 0 is left out,
// and parseMemory then rejects the text, so both must be set for a file that is to be read again.
std::string render(std::string_view slug, const Memory& m) {
  std::string out = "---\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += value;
    out += '\n';
  };
  auto text = [&](std::string_view key, std::string_view value, bool keep_empty) {
    if (value.empty()) {
      // Name and description are written even when empty, as "" in quotes; other empty fields lose
      // their line.
      if (keep_empty) line(key, "\"\"");
      return;
    }
    line(key, yamlScalar(value));
  };
  auto time = [&](std::string_view key, const Time& t) {
    if (!t.IsZero()) line(key, formatMemoryTime(t));
  };
  text("id", m.id, false);
  if (m.revision != 0) line("revision", std::to_string(m.revision));
  time("created_at", m.created_at);
  time("updated_at", m.updated_at);
  text("name", slug, true);
  // Titles, descriptions and keywords are folded to one line, since each field occupies a single
  // line here.
  text("title", OneLine(m.title), false);
  text("description", OneLine(m.description), true);
  text("keywords", OneLine(m.keywords), false);
  // An unknown activation normalises to the empty string and so gets no line, which keeps "not
  // chosen" apart from an explicit choice.
  text("activation", NormalizeActivation(m.activation), false);
  text("volatility", NormalizeVolatility(m.volatility), false);
  text("subject_key", NormalizeSubjectKey(m.subject_key), false);
  time("expires_at", m.expires_at);
  time("last_verified_at", m.last_verified_at);
  out += "metadata:\n";
  out += "  type: " + yamlScalar(NormalizeType(m.type)) + "\n";
  out += "  scope: " + yamlScalar(NormalizeFactScope(m.scope)) + "\n";
  out += "---\n\n";
  appendBody(&out, TrimSpace(m.body));
  out += '\n';
  return out;
}

namespace {

// Unlike NormalizeFactScope, which turns unknown values into project, this gives an empty string,
// so parseMemory can reject a file whose scope is missing or misspelt.
std::string factScopeFromFrontmatter(std::string_view v) {
  const std::string s = lowerTrim(v);
  if (s == kScopeGlobal || s == kScopeProject) return s;
  return "";
}

std::string field(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

}  // namespace

// Turns file text into a fact, or nothing when the file is not a valid fact. Required are an id, a
// revision of at least 1 and a known scope; a revision such as "abc" parses to 0 and fails too.
// The other fields are optional and fall back to empty, zero or normalised defaults.
std::optional<Memory> parseMemory(std::string_view text, std::string_view base_name) {
  const frontmatter::SplitResult split = frontmatter::Split(text);
  const auto& f = split.fields;
  // A file with a fact_type field is not treated as a fact, whatever else it holds.
  if (!field(f, "fact_type").empty()) return std::nullopt;
  Memory m;
  m.id = field(f, "id");
  m.revision = parsePositiveInt(field(f, "revision"));
  m.scope = factScopeFromFrontmatter(field(f, "scope"));
  if (m.id.empty() || m.revision < 1 || m.scope.empty()) return std::nullopt;
  m.name = field(f, "name");
  m.title = field(f, "title");
  m.description = field(f, "description");
  m.keywords = field(f, "keywords");
  m.created_at = parseMemoryTime(field(f, "created_at"));
  m.updated_at = parseMemoryTime(field(f, "updated_at"));
  m.expires_at = parseMemoryTime(field(f, "expires_at"));
  m.last_verified_at = parseMemoryTime(field(f, "last_verified_at"));
  m.activation = NormalizeActivation(field(f, "activation"));
  m.volatility = NormalizeVolatility(field(f, "volatility"));
  m.subject_key = NormalizeSubjectKey(field(f, "subject_key"));
  m.type = NormalizeType(field(f, "type"));
  m.body = std::string(TrimSpace(split.body));
  // base_name serves only here: "deploy.md" without a name field becomes "deploy".
  if (m.name.empty()) m.name = std::string(TrimSuffix(base_name, ".md"));
  return m;
}

Result<std::string> readConfined(const fileutil::DirHandle& dir, std::string_view name, struct stat* st) {
  return dir.ReadFileLimited(name, kMaxFactFileBytes, st);
}

// Reads and parses one file relative to an open directory. The file's status is handed out through
// st_out so that listFacts can remember the identity of what was read.
std::optional<Memory> loadMemoryAt(const fileutil::DirHandle& dir, std::string_view name, struct stat* st_out) {
  struct stat st;
  Result<std::string> raw = readConfined(dir, name, &st);
  if (st_out != nullptr) *st_out = st;
  if (!raw.ok()) return std::nullopt;
  std::optional<Memory> m = parseMemory(textenc::DecodeToUTF8(*raw), Base(name));
  if (!m) return std::nullopt;
  const Time mtime = Time::FromWallTime(
      WallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A file without its own times takes the modification time, so sorting and freshness have a date
  // to work with.
  if (m->created_at.IsZero()) m->created_at = mtime;
  if (m->updated_at.IsZero()) m->updated_at = mtime;
  return m;
}

std::optional<Memory> loadMemory(std::string_view path) {
  Result<fileutil::DirHandle> dir = fileutil::DirHandle::Open(Dir(path));
  if (!dir.ok()) return std::nullopt;
  return loadMemoryAt(*dir, Base(path));
}

// Candidate fact files in sorted order: names ending in ".md", without the index file and without
// directories. Links are not followed for the directory test, and a name whose stat fails stays in
// the list, leaving the decision to the load.
std::vector<std::string> factNames(const fileutil::DirHandle& dir) {
  std::vector<std::string> out;
  Result<std::vector<std::string>> names = dir.ListNames();
  if (!names.ok()) return out;
  for (std::string& n : *names) {
    if (n == kIndexFile || !HasSuffix(n, ".md")) continue;
    struct stat st;
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Slug and time do not enter the id, so a fact saved again under the same name still gets a
// different one.
std::string newMemoryID(std::string_view /*slug*/, const Time& /*now*/) {
  // The system's random source aborts rather than fail, so the digest
  // fallback of a failing source is never needed.
  return "mem-" + RandomHex(16);
}

// Reads the UTC time at the start of an archived file's name, which takes 19 characters and must
// be followed by a dash. Nothing is returned for another form or an impossible date, and
// ListArchived then uses the modification time.
std::optional<Time> archiveTimeFromName(std::string_view name) {
  if (name.size() < 20 || name[19] != '-') return std::nullopt;
  const std::string_view s = name.substr(0, 19);
  // YYYYMMDD-HHMMSS.mmm
  auto digits = [&](size_t from, size_t n, int& out) {
    out = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se, ms;
  if (s[8] != '-' || s[15] != '.') return std::nullopt;
  if (!digits(0, 4, y) || !digits(4, 2, mo) || !digits(6, 2, d) || !digits(9, 2, h) || !digits(11, 2, mi) ||
      !digits(13, 2, se) || !digits(16, 3, ms)) {
    return std::nullopt;
  }
  // Checked before the conversion, so that a day such as 31 in a 30-day month is refused instead
  // of depending on what the conversion does with it.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  // The last three digits are milliseconds and the parameter is in nanoseconds: 250 becomes
  // 250,000,000.
  return Time::FromLocal(CivilDate{y, mo, d}, h, mi, se, ms * 1'000'000, Zone::UTC());
}

// Keeps lower-cased letters and decimal digits and drops the rest, spaces included, so "Prefers
// tabs!" and "prefers-tabs" both give "preferstabs" and count as the same title.
std::string normalizedPhrase(std::string_view s) {
  std::string out;
  for (std::string_view rest = s; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    rest.remove_prefix(r.size);
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r.rune));
    // The letter categories of utf8proc are consecutive from LU to LO, so one range test covers
    // them.
    const bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    if (letter || cat == UTF8PROC_CATEGORY_ND) {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
  }
  return out;
}

// Two facts that share one of these keys are held to answer the same question. The prefix keeps
// the kinds apart, so a name never matches an equal title, and empty parts give no key, as they
// would otherwise match every other fact lacking that part.
std::vector<std::string> identityKeys(const Memory& m) {
  std::vector<std::string> keys;
  const std::string id(TrimSpace(m.id));
  if (!id.empty()) keys.push_back("id:" + id);
  const std::string name = Slug(m.name);
  if (!name.empty()) keys.push_back("name:" + name);
  const std::string title = normalizedPhrase(m.title);
  if (!title.empty()) keys.push_back("title:" + title);
  const std::string subject = NormalizeSubjectKey(m.subject_key);
  if (!subject.empty()) keys.push_back("subject:" + subject);
  return keys;
}

// Reads the pinned facts of both scopes straight from the files, not through the listing cache.
// Newest update comes first, then name; the stable sort leaves remaining ties in the order of
// dirs, global before project.
std::vector<Memory> pinnedGuidance(const Store& s) {
  std::vector<Memory> out;
  for (const std::string& d : dirs(s)) {
    Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(d);
    if (!h.ok()) continue;
    for (const std::string& n : factNames(*h)) {
      std::optional<Memory> m = loadMemoryAt(*h, n);
      // A pinned fact with a blank body has no guidance to show and is passed over.
      if (m && ResolveActivation(m->activation) == kActivationPinned && !TrimSpace(m->body).empty()) {
        out.push_back(std::move(*m));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.name < b.name;
  });
  return out;
}

}  // namespace internal

using namespace internal;

std::string NormalizeType(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  if (s == kTypeUser || s == kTypeFeedback || s == kTypeProject || s == kTypeReference) return s;
  return std::string(kTypeProject);
}

std::string NormalizeFactScope(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  return s == kScopeGlobal ? s : std::string(kScopeProject);
}

std::string NormalizeActivation(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  return (s == kActivationPinned || s == kActivationRelevant) ? s : std::string();
}

// Gives the activation to act on: one that is unset or unknown counts as relevant, while
// NormalizeActivation keeps it empty for storage.
std::string ResolveActivation(std::string_view v) {
  std::string s = NormalizeActivation(v);
  return s.empty() ? std::string(kActivationRelevant) : s;
}

std::string NormalizeVolatility(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  return (s == kVolatilityVolatile || s == kVolatilityStable || s == kVolatilityEvergreen) ? s : std::string();
}

// Cleans each part between dots on its own: spaces become underscores, characters other than ASCII
// letters, digits and dashes are dropped, and underscores and dashes at the ends are cut. "Build
// System..Tool-" gives "build_system.tool", the empty middle part vanishing.
std::string NormalizeSubjectKey(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  std::vector<std::string> parts;
  for (const std::string& raw : Split(s, ".")) {
    std::string part;
    for (char c : raw) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
        part += c;
      } else if (c == ' ' || c == '_') {
        part += '_';
      }
    }
    size_t b = part.find_first_not_of("_-");
    if (b == std::string::npos) continue;
    size_t e = part.find_last_not_of("_-");
    parts.push_back(part.substr(b, e - b + 1));
  }
  return Join(parts, ".");
}

// Grades a fact by the time since its last update or, when later, its last verification. Expiry is
// tested first, so even an evergreen fact can expire. A volatile fact 10 days old is past 7 days
// but within 30, hence "current"; with any volatility other than volatile or evergreen the limits
// are 90 and 365 days, and it is "fresh".
std::string FreshnessFor(const Memory& m, const Time& now) {
  if (!m.expires_at.IsZero() && now > m.expires_at) return "expired";
  Time ref = m.updated_at.IsZero() ? m.created_at : m.updated_at;
  if (m.last_verified_at > ref) ref = m.last_verified_at;
  // Without a date, or with one in the future, no age can be given, so the middle grade is
  // returned.
  if (ref.IsZero() || ref > now) return "current";
  const std::string vol = NormalizeVolatility(m.volatility);
  if (vol == kVolatilityEvergreen) return "fresh";
  using std::chrono::hours;
  const Duration fresh = vol == kVolatilityVolatile ? Duration(hours(24 * 7)) : Duration(hours(24 * 90));
  const Duration stale = vol == kVolatilityVolatile ? Duration(hours(24 * 30)) : Duration(hours(24 * 365));
  const Duration age = now.Sub(ref);
  if (age <= fresh) return "fresh";
  if (age > stale) return "stale";
  return "current";
}

// Makes the file name stem of a fact: runs of other characters between letters and digits become
// one dash. "Use tabs, not spaces!" gives "use-tabs-not-spaces". Text without letters or digits
// adds nothing to the name.
std::string Slug(std::string_view s) {
  const std::string lower = ToLower(TrimSpace(s));
  std::string out;
  bool dash = false;
  for (std::string_view rest = lower; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    const std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    bool keep = false;
    if (!(r.rune == kRuneError && r.size == 1)) {
      const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r.rune));
      keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND;
    }
    if (keep) {
      // The dash is written when the next kept character arrives, so none appears at the start or
      // the end.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += bytes;
    } else {
      dash = true;
    }
  }
  return config::BoundFilenameComponent(out, 252);
}

std::string OneLine(std::string_view s) {
  return Join(Fields(s), " ");
}

std::string DisplayTitle(std::string_view title, std::string_view slug) {
  std::string t = OneLine(title);
  if (!t.empty()) return t;
  return ReplaceAll(slug, "-", " ");
}

// The project directory depends on the absolute working directory, while the global one is shared
// by all projects of the user directory. Without a user directory the store is empty and its
// listings find nothing.
Store StoreFor(std::string_view user_dir, std::string_view working_dir) {
  if (user_dir.empty()) return Store{};
  const std::string root = absOf(working_dir);
  Store s;
  s.dir = JoinPath(config::ProjectStateDir(user_dir, root), "memory");
  s.global_dir = JoinPath(user_dir, "memory", "global");
  return s;
}

// Without a global directory, global facts go to the project directory too. An unknown scope
// counts as project.
std::string Store::DirFor(std::string_view scope) const {
  if (global_dir.empty()) return dir;
  if (NormalizeFactScope(scope) == kScopeGlobal) return global_dir;
  return dir;
}

namespace {

// The facts last parsed from each store directory, by file name, with the
// identity of the file they were read from (device, inode, size, change and
// modification times): a listing stats each name and parses only the files
// whose identity it has not seen. The store's changes replace a fact file by
// a rename (a new inode); a file rewritten in place gets new times, except
// when the rewrite falls within the file system's timestamp tick of the read,
// so a file is kept only once its change time lies kSettled before the read
// (what changes later gets a later time). A directory's entry is replaced by
// every listing of it, so it holds only files that exist.
struct factFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  Memory memory;
};

// The change time is compared as well because a program can set the modification time back after a
// rewrite, but not normally the change time.
bool sameFile(const factFile& f, const struct stat& st) {
  return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size && f.mtime.tv_sec == st.st_mtim.tv_sec &&
         f.mtime.tv_nsec == st.st_mtim.tv_nsec && f.ctime.tv_sec == st.st_ctim.tv_sec &&
         f.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

constexpr int64_t kSettledNanos = 1'000'000'000;

int64_t nanos(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct factCache {
  std::mutex mu;
  std::map<std::string, std::map<std::string, factFile>> dirs;  // guarded by mu
};

// Created once, thread-safely, and deliberately not destroyed, so a thread still listing while the
// process exits does not meet a dead cache.
factCache& listingCache() {
  static factCache* c = new factCache();
  return *c;
}

// The active facts of one directory, sorted by file name; unreadable and
// invalid files are skipped as loadMemoryAt skips them.
void listFacts(const std::string& dir, std::vector<Memory>* out) {
  Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(dir);
  if (!h.ok()) return;
  Result<std::vector<std::string>> names = h->ListNames();
  if (!names.ok()) return;
  std::sort(names->begin(), names->end());
  factCache& cache = listingCache();
  std::map<std::string, factFile> seen;
  {
    std::lock_guard lock(cache.mu);
    // Takes the entry out of the cache so that files are read without holding the lock. A second
    // listing of the same directory meanwhile finds nothing and parses every file, which costs
    // time but gives the same facts.
    seen.swap(cache.dirs[dir]);
  }
  std::map<std::string, factFile> next;
  for (std::string& n : *names) {
    if (n == kIndexFile || !HasSuffix(n, ".md")) continue;
    struct stat lst;
    const bool stated = ::fstatat(h->fd(), n.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    if (stated && S_ISDIR(lst.st_mode)) continue;
    // The stat does not follow links, and a link's own times say nothing about changes of its
    // target, so facts are taken from the cache for regular files alone.
    if (stated && S_ISREG(lst.st_mode)) {
      if (auto it = seen.find(n); it != seen.end() && sameFile(it->second, lst)) {
        // The fact is copied out before the next line moves the cached record; swapped, the caller
        // would get an emptied one.
        out->push_back(it->second.memory);
        next.emplace(std::move(n), std::move(it->second));
        continue;
      }
    }
    struct stat st;
    std::optional<Memory> m = loadMemoryAt(*h, n, &st);
    if (!m) continue;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(StoreClock().Now().time_since_epoch()).count();
    // A file changed 0.4 seconds ago is returned but not remembered, so the next listing parses it
    // again; once its change is a second old it is cached.
    if (nanos(st.st_ctim) > now - kSettledNanos) {
      out->push_back(std::move(*m));
      continue;
    }
    out->push_back(*m);
    factFile f{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, std::move(*m)};
    next.emplace(std::move(n), std::move(f));
  }
  std::lock_guard lock(cache.mu);
  // Deleted files disappear from the cache here, as next holds just the names met in this listing.
  // Invalid files are not in it either and are tried again each time.
  cache.dirs[dir] = std::move(next);
}

}  // namespace

std::vector<Memory> Store::ListAll() const {
  std::vector<Memory> out;
  for (const std::string& d : dirs(*this)) {
    if (d.empty()) continue;
    listFacts(d, &out);
  }
  // Name, scope and id together give a fixed order, even for a project fact and a global fact of
  // the same name.
  std::sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.id < b.id;
  });
  return out;
}

std::vector<ArchivedMemory> Store::ListArchived() const {
  std::vector<ArchivedMemory> out;
  for (const std::string& d : dirs(*this)) {
    if (d.empty()) continue;
    Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(d);
    if (!root.ok()) continue;
    // The archive is opened relative to the store directory already open; a store without one has
    // nothing archived and is skipped.
    Result<fileutil::DirHandle> h = root->OpenDir(kArchiveDir);
    if (!h.ok()) continue;
    const std::string archive = JoinPath(d, kArchiveDir);
    for (const std::string& n : factNames(*h)) {
      struct stat st;
      std::optional<Memory> m = loadMemoryAt(*h, n, &st);
      if (!m) continue;
      ArchivedMemory a;
      a.memory = std::move(*m);
      a.path = JoinPath(archive, n);
      if (std::optional<Time> t = archiveTimeFromName(n)) {
        a.archived_at = *t;
      } else {
        a.archived_at = Time::FromWallTime(
            WallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      }
      out.push_back(std::move(a));
    }
  }
  // Latest archived first; the path settles the order of facts with the same time and name.
  std::sort(out.begin(), out.end(), [](const ArchivedMemory& a, const ArchivedMemory& b) {
    if (a.archived_at != b.archived_at) return a.archived_at > b.archived_at;
    if (a.memory.name != b.memory.name) return a.memory.name < b.memory.name;
    return a.path < b.path;
  });
  return out;
}

std::vector<Memory> Store::PinnedGuidance() const {
  return pinnedGuidance(*this);
}

// The pinned facts without those global ones that a project fact replaces. A shared key is enough,
// and the project fact need not be pinned itself: one that is merely relevant also hides a pinned
// global fact of the same name.
std::vector<Memory> Store::PinnedGuidanceForProject() const {
  std::vector<Memory> pinned = pinnedGuidance(*this);
  // Without a project directory there is nothing to override with, so the listing is spared.
  if (pinned.empty() || dir.empty()) return pinned;
  std::set<std::string> project_keys;
  for (const Memory& m : ListAll()) {
    if (m.scope != kScopeProject) continue;
    for (std::string& k : identityKeys(m)) project_keys.insert(std::move(k));
  }
  std::vector<Memory> out;
  for (Memory& m : pinned) {
    bool overridden = false;
    // Project facts are exempt, since their own keys are in the set and would remove them all.
    if (m.scope == kScopeGlobal) {
      for (const std::string& k : identityKeys(m)) overridden = overridden || project_keys.count(k) != 0;
    }
    if (!overridden) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tw::memory
