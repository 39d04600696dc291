/*
 * Lists symbol definitions found in source files under a path, either as an outline or by a name
 * query. Execute checks the arguments, collect gathers files and extracts symbols, and Execute
 * then filters, trims and prints them. Go files go through a real parser, while other languages
 * are matched line by line against a table of regular expressions, so their results are candidates
 * only. The index is rebuilt on each call; the compiled patterns and the set of skipped directory
 * names are what persists between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "goparse/goparse.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/walk.h"

namespace tw::tool::builtin {
namespace {

constexpr size_t kMaxFiles = 2000;
// 1 << 20 is 1,048,576 bytes; a file of exactly that size is still read.
constexpr off_t kMaxFileSize = 1 << 20;
// One line longer than this makes parseText drop the whole file, including symbols already found
// in it.
constexpr size_t kMaxScanLine = 64 * 1024;

// Raw values as decoded from the call. Execute trims and lowercases Action, Query and Kind, and
// brings Limit into 1..200, before using them.
struct codeIndexArgs {
  std::string Action;
  std::string Path = ".";
  std::string Query;
  std::string Kind;
  int64_t Limit = 100;
};
TW_JSON_FIELDS(codeIndexArgs, TW_JSON_FIELD(Action, "action"), TW_JSON_FIELD(Path, "path"),
               TW_JSON_FIELD(Query, "query"), TW_JSON_FIELD(Kind, "kind"), TW_JSON_FIELD(Limit, "limit"));

// One definition found. It is built by position in brace initialisers, so reordering the fields
// would silently swap the strings. Line counts from 1 in parseText, and Parent is filled only for
// Go methods.
struct codeSymbol {
  std::string Name;
  std::string Kind;
  std::string File;
  int Line = 0;
  std::string Parent;
  std::string Signature;
};

// A line pattern and where its captures lie. kindGroup 0 means the fixed kind is used; that is
// unambiguous because group 0 is the whole match. With a positive kindGroup the kind is read from
// the line itself.
struct codeIndexMatcher {
  std::string kind;
  std::unique_ptr<RE2> re;
  int nameGroup = 1;
  int kindGroup = 0;
};

// The unique_ptr makes the result move-only, which is why the table is filled with push_back of
// temporaries and not from an initializer list, whose elements can only be copied.
codeIndexMatcher matcher(std::string kind, const char* pattern, int name_group, int kind_group = 0) {
  return {std::move(kind), std::make_unique<RE2>(pattern), name_group, kind_group};
}

// The line patterns by extension, compiled once.
const std::map<std::string, std::vector<codeIndexMatcher>*>& codeIndexMatchers() {
  // Built on first use under the language's thread-safe static initialisation and never freed, so
  // it stays valid even while other statics are destroyed at exit.
  static const auto* table = [] {
    auto* py = new std::vector<codeIndexMatcher>();
    py->push_back(matcher("class", R"(^\s*class\s+([A-Za-z_][A-Za-z0-9_]*)\b)", 1));
    py->push_back(matcher("func", R"(^\s*(?:async\s+)?def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()", 1));
    auto* script = new std::vector<codeIndexMatcher>();
    script->push_back(matcher(
        "class", R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    script->push_back(matcher(
        "func", R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()", 1));
    script->push_back(matcher("interface", R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    script->push_back(matcher("type", R"(^\s*(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    script->push_back(matcher("enum", R"(^\s*(?:export\s+)?enum\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    // Catches functions bound to a name: "export const add = async (a, b) => a + b" gives func
    // add, while "const total = 5" has no arrow and is passed over.
    script->push_back(matcher(
        "func",
        R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][A-Za-z0-9_$]*)\s*=>)",
        1));
    auto* jvm = new std::vector<codeIndexMatcher>();
    // Must come before the method pattern, since the first match wins: "public record Point(int x)
    // {" fits both, and this one reports it as a record. Group 1 is the kind and group 2 the name.
    jvm->push_back(matcher(
        "",
        R"(^\s*(?:public|protected|private|abstract|final|static|sealed|data|\s)*\s*(class|interface|enum|record|object)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
        2, 1));
    jvm->push_back(matcher(
        "method",
        R"(^\s*(?:public|protected|private|static|final|abstract|synchronized|native|\s)+[\w<>\[\], ?]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))",
        1));
    auto* rs = new std::vector<codeIndexMatcher>();
    rs->push_back(
        matcher("", R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(fn|struct|enum|trait)\s+([A-Za-z_][A-Za-z0-9_]*)\b)", 2, 1));
    auto* c = new std::vector<codeIndexMatcher>();
    // The closing parenthesis must be followed by a brace or the end of the line, so "int add(int
    // a) {" matches but the prototype "int add(int a);" does not.
    c->push_back(matcher("func", R"(^\s*(?:[\w:*&<>\[\],]+\s+)+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))", 1));
    auto* m = new std::map<std::string, std::vector<codeIndexMatcher>*>();
    (*m)[".py"] = py;
    // Extensions of one family share the same vector by pointer, so the patterns are compiled once
    // per family.
    for (const char* e : {".js", ".jsx", ".ts", ".tsx"}) (*m)[e] = script;
    for (const char* e : {".java", ".kt", ".kts", ".cs"}) (*m)[e] = jvm;
    (*m)[".rs"] = rs;
    for (const char* e : {".c", ".h", ".cc", ".cpp", ".hpp"}) (*m)[e] = c;
    return m;
  }();
  return *table;
}

// Searches only the last path component, so a dot in a directory name does not count:
// "v1.2/Makefile" gives "" and "a/b.test.ts" gives ".ts". The dot is kept and case is not folded,
// matching the table's keys.
std::string extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// The gate for files that collect reads. It accepts ".go" or a key of the table, which is what
// lets collect call at() on the table without a missing key.
bool isSourceFile(std::string_view path) {
  const std::string ext = extensionOf(path);
  return ext == ".go" || codeIndexMatchers().count(ext) != 0;
}

// The file's bytes when it is a regular file of at most 1 MiB; opening
// never blocks (pipes and devices are passed over).
std::optional<std::string> readSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return path below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st{};
  // fstat looks at the file already opened, so the type and size checked belong to the same file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked again while reading because the file can grow after fstat.
    if (data.size() > static_cast<size_t>(kMaxFileSize)) return std::nullopt;
  }
  return data;
}

// Gives the receiver's type as "Name" or "pkg.Name". Generic, parenthesised or unnamed receivers
// give "", and the method is then listed without a parent.
std::string exprName(const goparse::Receiver& r) {
  if (r.generic || r.parens || r.name.empty()) return "";
  return r.package.empty() ? r.name : r.package + "." + r.name;
}

std::vector<codeSymbol> parseGo(const std::string& display, std::string_view text) {
  std::vector<codeSymbol> out;
  Result<goparse::File> f = goparse::ParseFile(display, text);
  // A file that does not parse adds no symbols and does not fail the whole call.
  if (!f.ok()) return out;
  for (const goparse::Decl& d : f->decls) {
    if (d.is_func) {
      const goparse::FuncDecl& fn = d.func;
      codeSymbol s{fn.name.name, "func", display, f->Line(fn.name.offset), "", "func " + fn.name.name};
      if (fn.has_receiver) {
        // For a method Run on receiver Server, Parent becomes "Server" and the signature "func
        // (Server) Run"; Execute later shows the name as "Server.Run". With no parent the plain
        // "func Run" stays.
        s.Kind = "method";
        s.Parent = exprName(fn.receiver);
        if (!s.Parent.empty()) s.Signature = "func (" + s.Parent + ") " + fn.name.name;
      }
      out.push_back(std::move(s));
      continue;
    }
    for (const goparse::TypeSpec& t : d.gen.types) {
      const char* kind = t.kind == goparse::TypeKind::kStruct      ? "struct"
                         : t.kind == goparse::TypeKind::kInterface ? "interface"
                                                                   : "type";
      out.push_back({t.name.name, kind, display, f->Line(t.name.offset), "", std::string(kind) + " " + t.name.name});
    }
    for (const goparse::ValueSpec& v : d.gen.values) {
      const std::string kind = d.gen.kind == goparse::GenKind::kConst ? "const" : "var";
      // One spec can declare several names, as in "var a, b int", and each becomes its own symbol
      // at its own line.
      for (const goparse::Ident& n : v.names) {
        out.push_back({n.name, kind, display, f->Line(n.offset), "", kind + " " + n.name});
      }
    }
  }
  return out;
}

// Runs the patterns over each line separately, so a definition split across lines is seen only if
// one line matches by itself. At most one symbol comes from a line.
std::vector<codeSymbol> parseText(const std::string& display, std::string_view text,
                                  const std::vector<codeIndexMatcher>& matchers) {
  std::vector<codeSymbol> out;
  int line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    // For a last line without a newline, nl is text.size(), so start passes the end and the loop
    // stops.
    start = nl + 1;
    if (line.size() > kMaxScanLine) return {};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    const re2::StringPiece sp(line.data(), line.size());
    for (const codeIndexMatcher& m : matchers) {
      re2::StringPiece groups[3];
      // Asks RE2 for the whole match plus the captures up to the highest one needed. With groups 2
      // and 1 that is 3, the size of the array, so a pattern using a third group would need a
      // larger array.
      const int n = std::max(m.nameGroup, m.kindGroup) + 1;
      if (!m.re->Match(sp, 0, sp.size(), RE2::UNANCHORED, groups, n)) continue;
      const std::string name(TrimSpace(std::string_view(groups[m.nameGroup].data(), groups[m.nameGroup].size())));
      if (name.empty()) continue;
      std::string kind = m.kind;
      if (m.kindGroup > 0) {
        const std::string k(TrimSpace(std::string_view(groups[m.kindGroup].data(), groups[m.kindGroup].size())));
        if (!k.empty()) kind = ToLowerASCII(k) == "function" ? "func" : ToLowerASCII(k);
      }
      out.push_back({name, kind, display, line_no, "", std::string(TrimSpace(line))});
      // The first matching pattern wins, so the order of the vectors decides the kind.
      break;
    }
  }
  return out;
}

class CodeIndexTool final : public Tool {
 public:
  explicit CodeIndexTool(SearchOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "code_index"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Lightweight built-in code symbol index. Prefer lsp_* for language semantics and installed code graph MCP "
           "tools for call graph, impact, and architecture relationships; use this as the local fallback for file "
           "outlines and symbol definition candidates, then verify with read_file or grep.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"action":{"type":"string","enum":["outline","search"],"description":"outline lists symbols under path; search finds symbol definition candidates by name."},"path":{"type":"string","description":"File or directory path to inspect (default \".\")."},"query":{"type":"string","description":"Symbol name or substring for action=search."},"kind":{"type":"string","description":"Optional symbol kind filter, such as func, method, class, type, interface, const, var, struct, enum, trait."},"limit":{"type":"integer","minimum":1,"description":"Maximum symbols to return (default 100, max 200)."}},"required":["action"]})json";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    codeIndexArgs a;
    if (Error err = json::UnmarshalInto(arguments, a)) return Errorf("invalid args: %w", err);
    const std::string action = ToLowerASCII(TrimSpace(a.Action));
    if (action != "outline" && action != "search") return Error::New("action must be outline or search");
    if (a.Path.empty()) a.Path = ".";
    if (a.Limit <= 0) a.Limit = 100;
    if (a.Limit > 200) a.Limit = 200;
    const std::string query = ToLowerASCII(TrimSpace(a.Query));
    const std::string kind = ToLowerASCII(TrimSpace(a.Kind));
    if (action == "search" && query.empty()) return Error::New("query is required for action=search");
    const std::string target = resolveIn(o_.work_dir, a.Path);
    const size_t limit = static_cast<size_t>(a.Limit);
    // 0 tells collect not to stop early. Filters run only after collecting, so an outline for kind
    // "class" with limit 100 could otherwise fill up with 100 functions and miss classes in later
    // files. For a search collect ignores the limit anyway.
    const size_t collect_limit = (action == "outline" && (!kind.empty() || !query.empty())) ? 0 : limit;
    bool truncated = false;
    TW_ASSIGN_OR_RETURN(std::vector<codeSymbol> symbols,
                        collect(ctx, target, collect_limit, action == "outline", truncated));
    std::vector<codeSymbol> kept;
    for (codeSymbol& s : symbols) {
      if (!kind.empty() && ToLowerASCII(s.Kind) != kind) continue;
      // The query is a plain substring test on the lowercased name, parent and signature together,
      // so "server" also finds the methods of Server.
      if (!query.empty() &&
          ToLowerASCII(s.Name + " " + s.Parent + " " + s.Signature).find(query) == std::string::npos) {
        continue;
      }
      kept.push_back(std::move(s));
    }
    // Needed even after an early stop, since collect finishes the current file and can return more
    // than the limit.
    if (kept.size() > limit) {
      kept.resize(limit);
      truncated = true;
    }
    if (kept.empty()) return std::string("(no symbols)");
    std::string out;
    for (const codeSymbol& s : kept) {
      const std::string shown = s.Parent.empty() ? s.Name : s.Parent + "." + s.Name;
      if (s.Signature.empty()) {
        out += Sprintf("%s:%d: %s %s\n", s.File, s.Line, s.Kind, shown);
      } else {
        out += Sprintf("%s:%d: %s %s — %s\n", s.File, s.Line, s.Kind, shown, s.Signature);
      }
    }
    if (truncated) out += "... (truncated; narrow path/query/kind or raise limit)\n";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  // Shortens a path to one relative to the work directory. Paths outside it stay as given; testing
  // for ".." and "../" separately keeps a name such as "..cache" inside.
  std::string displayOf(const std::string& path) const {
    if (o_.work_dir.empty()) return path;
    Result<std::string> rel = RelPath(o_.work_dir, path);
    if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) return path;
    return *rel;
  }

  Result<std::vector<codeSymbol>> collect(const Context& ctx, const std::string& target, size_t limit, bool outline,
                                          bool& truncated) const {
    std::vector<codeSymbol> out;
    // A forbidden target yields an empty list, which Execute reports as "(no symbols)", not as an
    // error.
    if (confineRead(o_.forbid_roots, target)) return out;
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) {
      return Errorf("code_index %s: %w", target, ErrnoError("stat", target, errno));
    }
    static const std::set<std::string, std::less<>> kSkip = {".git",     ".idea",       ".next",       "build",
                                                             "dist",     "target",      "vendor",      ".vscode",
                                                             "coverage", "__pycache__", "node_modules"};
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
      Error walk_err;
      walkTree(
          target,
          [&](const walkEntry& e) {
            // Stopping the walk alone looks the same as reaching kMaxFiles, so the error is kept
            // aside and returned after the walk.
            if (Error err = ctx.Err()) {
              walk_err = err;
              return walkStep::kStop;
            }
            if (e.info_err) return walkStep::kSkipDir;
            if (e.is_dir) {
              // The target itself is exempt from the skip list, so asking directly for a directory
              // named "build" still indexes it.
              if (e.path != target && (kSkip.count(e.name) != 0 || confineRead(o_.forbid_roots, e.path))) {
                return walkStep::kSkipDir;
              }
              return walkStep::kContinue;
            }
            if (isSourceFile(e.path) && !confineRead(o_.forbid_roots, e.path)) files.push_back(e.path);
            return files.size() >= kMaxFiles ? walkStep::kStop : walkStep::kContinue;
          },
          false);
      if (walk_err) return Errorf("code_index walk %s: %w", target, walk_err);
    } else if (isSourceFile(target)) {
      files.push_back(target);
    }
    if (files.size() >= kMaxFiles) truncated = true;
    // Sorted before reading so that an early stop keeps the first files by path, independent of
    // walk order.
    std::sort(files.begin(), files.end());
    for (const std::string& path : files) {
      TW_TRY(ctx.Err());
      std::optional<std::string> text = readSource(path);
      // Unreadable, oversized or non-regular files are passed over without an error.
      if (!text) continue;
      const std::string display = displayOf(path);
      const std::string ext = extensionOf(path);
      std::vector<codeSymbol> found =
          ext == ".go" ? parseGo(display, *text) : parseText(display, *text, *codeIndexMatchers().at(ext));
      for (codeSymbol& s : found) out.push_back(std::move(s));
      if (outline && limit > 0 && out.size() >= limit) {
        truncated = true;
        break;
      }
    }
    // Orders by displayed path, then line, then name, so that several names on one line also print
    // in a fixed order.
    std::sort(out.begin(), out.end(), [](const codeSymbol& x, const codeSymbol& y) {
      if (x.File != y.File) return x.File < y.File;
      if (x.Line != y.Line) return x.Line < y.Line;
      return x.Name < y.Name;
    });
    return out;
  }

  SearchOptions o_;
};

}  // namespace

ToolPtr NewCodeIndex(SearchOptions options) {
  return std::make_shared<CodeIndexTool>(std::move(options));
}

}  // namespace tw::tool::builtin
