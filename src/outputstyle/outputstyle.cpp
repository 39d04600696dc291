/*
 * Collects output styles from the built-in list and from Markdown files, and applies one to a
 * system prompt. Dirs gives the folders, List merges their files over the built-ins, Resolve picks
 * one entry of that merged list by name, and Apply combines it with the base prompt. Nothing read
 * from disk is cached, so each List or Resolve reads the folders again.
 */
#include "outputstyle/outputstyle.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "secrets/host_paths.h"
#include "textenc/textenc.h"

namespace tw::outputstyle {

namespace {

// The order matters: List lets later folders win, so .tarnwick overrides the other three at the
// same level.
constexpr const char* kConventionFolders[] = {".claude", ".agent", ".agents", ".tarnwick"};

// Only these four words, in any letter case, mean false. Anything else, such as "maybe" or an
// empty value, leaves the setting on.
bool isFalse(std::string_view v) {
  const std::string s = ToLowerASCII(TrimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

OutputStyle builtin(std::string name, std::string description, std::string body) {
  OutputStyle s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.body = std::move(body);
  s.keep_coding = true;
  s.builtin = true;
  return s;
}

// The style a file defines; false for an empty body.
std::pair<OutputStyle, bool> parseFile(const std::string& path, std::string_view file_name) {
  // A style file that links to a credential store is none.
  if (secrets::HostSecretPath(path)) return {{}, false};
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) return {{}, false};
  frontmatter::SplitResult split = frontmatter::Split(*text);
  OutputStyle s;
  s.body = std::string(TrimSpace(split.body));
  // A file without instructions defines no style, so it cannot displace a built-in or earlier
  // style of the same name.
  if (s.body.empty()) return {{}, false};
  // Null tells a missing key from an empty value. The pointer refers into split and is good only
  // while split lives.
  auto field = [&](const char* key) -> const std::string* {
    auto it = split.fields.find(key);
    return it == split.fields.end() ? nullptr : &it->second;
  };
  const std::string* name = field("name");
  // Without a usable name the file name serves, less the three characters of ".md": "terse.md"
  // becomes "terse". List passes only names with that suffix, so the subtraction cannot wrap.
  s.name = name && !name->empty() ? *name : std::string(file_name.substr(0, file_name.size() - 3));
  if (const std::string* d = field("description")) s.description = *d;
  if (const std::string* k = field("keep-coding-instructions")) s.keep_coding = !isFalse(*k);
  s.path = path;
  return {std::move(s), true};
}

}  // namespace

const std::vector<OutputStyle>& Builtins() {
  // Built once on first use; the returned reference stays valid for later callers.
  static const std::vector<OutputStyle> styles = {
      builtin("explanatory", "Explain non-obvious implementation choices as you go",
              "Communication style — Explanatory: as you work, surface the reasoning behind choices that are not "
              "obvious from the code itself. After a substantive change, add a short \"## Insight\" note on the key "
              "trade-off you made or why you rejected an alternative. Keep these notes brief and specific."),
      builtin("learning", "Collaborate and leave TODO(human) stubs for the user to complete",
              "Communication style — Learning: work with the user as a collaborator. Pause to let the user make the "
              "meaningful implementation decisions. For the most instructive pieces, write the surrounding code but "
              "leave a small, clearly marked `TODO(human)` stub with a one-line description of what to implement, "
              "and let the user complete it."),
      builtin("concise", "Terse replies: minimal prose, code and bullets only",
              "Communication style — Concise: reply tersely. No preamble, no postamble, do not restate the request. "
              "Prefer code and short bullet points to paragraphs, and use the fewest words that are still clear."),
  };
  return styles;
}

std::vector<std::string> DirsFor(std::string_view home, std::string_view tarnwick_home, std::string_view cwd) {
  std::vector<std::string> out;
  // TARNWICK_HOME only switches the home folders off here; its value is not searched for styles.
  if (tarnwick_home.empty() && !home.empty()) {
    for (const char* f : kConventionFolders) out.push_back(JoinPath(home, f, "output-styles"));
  }
  for (const char* f : kConventionFolders) out.push_back(JoinPath(cwd, f, "output-styles"));
  return out;
}

std::vector<std::string> Dirs() {
  const char* home = std::getenv("HOME");
  const char* tw_home = std::getenv("TARNWICK_HOME");
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd = ".";
  return DirsFor(home ? home : "", tw_home ? tw_home : "", cwd);
}

std::vector<OutputStyle> List(const std::vector<std::string>& dirs) {
  // Keyed by the lower-case name, so each later assignment replaces the whole earlier style. The
  // built-ins go in first and therefore have the lowest precedence.
  std::map<std::string, OutputStyle> by_key;
  for (const OutputStyle& s : Builtins()) by_key[ToLowerASCII(s.name)] = s;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // A read error midway ends the listing of this folder, but the names gathered so far are
      // still used.
      if (ec) break;
      std::error_code dir_ec;
      if (it->is_directory(dir_ec)) continue;
      std::string name = it->path().filename().string();
      if (HasSuffix(name, ".md")) names.push_back(std::move(name));
    }
    // Directory order is unspecified. Sorting makes the outcome repeatable when two files in one
    // folder define the same name: the last in byte order wins.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      auto [style, ok] = parseFile(JoinPath(dir, name), name);
      // The key is computed before style is emptied, as std::move is only a cast and the move
      // itself happens in the assignment.
      if (ok) by_key[ToLowerASCII(style.name)] = std::move(style);
    }
  }
  std::vector<OutputStyle> out;
  for (auto& [key, s] : by_key) out.push_back(std::move(s));
  // The map is ordered by lower-case key, so a second sort is needed for byte order, where
  // "PIRATE" comes before "concise".
  std::sort(out.begin(), out.end(), [](const OutputStyle& a, const OutputStyle& b) { return a.name < b.name; });
  return out;
}

std::pair<OutputStyle, bool> Resolve(std::string_view name, const std::vector<std::string>& dirs) {
  const std::string key = ToLowerASCII(TrimSpace(name));
  // "default" means no style, so a file that defines a style of that name is listed but cannot be
  // resolved.
  if (key.empty() || key == "default") return {{}, false};
  for (OutputStyle& s : List(dirs)) {
    if (ToLowerASCII(s.name) == key) return {std::move(s), true};
  }
  return {{}, false};
}

std::string Apply(std::string_view base, const OutputStyle& style) {
  // Trimmed again because a caller may pass a style that parseFile did not build.
  const std::string_view body = TrimSpace(style.body);
  if (body.empty()) return std::string(base);
  if (style.keep_coding && !TrimSpace(base).empty()) return std::string(base) + "\n\n" + std::string(body);
  return std::string(body);
}

}  // namespace tw::outputstyle
