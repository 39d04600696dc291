/*
 * Turns Markdown files under a list of folders into named prompt templates and offers such
 * templates to the model through a tool. walk finds the files, readCommand parses one of them, and
 * RenderBody fills in the arguments when a command is invoked. LoadRoots and Inspect share the
 * first two steps: LoadRoots keeps one command per name, while Inspect also records the files that
 * lost or failed. A file that cannot be read is reported beside the results and does not stop the
 * others. EntryFor links the two halves by wrapping a command's body in a render function, which
 * the tool calls by name.
 */
#include "command/command.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "secrets/host_paths.h"
#include "textenc/textenc.h"
#include "tool/tool.h"

namespace tw::command {

namespace fs = std::filesystem;

namespace {

// One command file met while walking a root.
struct fileEntry {
  std::string path;     // through the root's own path (links kept)
  std::string name;     // the relative name
  std::string outside;  // when a link takes it out of the boundary: why it is skipped
};

bool isMarkdown(const fs::path& p) {
  return EqualFoldASCII(p.extension().string(), ".md");
}

// Builds the command name from the path alone, without touching the disk: "git/commit.md" under
// the root becomes "git:commit". A file that does not lie below the root by its path falls back to
// its bare file name.
std::string relativeName(const fs::path& root, const fs::path& file) {
  std::string rel = file.lexically_relative(root).generic_string();
  if (rel.empty() || rel == "." || HasPrefix(rel, "..")) rel = file.filename().string();
  if (HasSuffix(rel, ".md")) rel.resize(rel.size() - 3);
  std::replace(rel.begin(), rel.end(), '/', ':');
  return rel;
}

// Whether real (a canonical path) is inside boundary (canonical, or empty
// for no boundary).
bool within(const fs::path& boundary, const fs::path& real) {
  if (boundary.empty()) return true;
  // Compares whole path components, so with the boundary "/a/b" the path "/a/bc" yields "../bc"
  // and is outside. The boundary itself yields "." and is inside. Testing for "../" and not just
  // ".." keeps a child named "..x" inside.
  const std::string rel = real.lexically_relative(boundary).generic_string();
  return !rel.empty() && rel != ".." && !HasPrefix(rel, "../");
}

// The report of an entry a link takes out of the boundary.
std::string leadsOutside(std::string_view kind, const fs::path& entry, const fs::path& boundary, const fs::path& real) {
  return Sprintf("command %s %s leads outside %s (to %s); it is skipped", kind, entry.string(), boundary.string(),
                 real.string());
}

// Walks dir in file-name order, each folder once by its real path, links
// followed (inside boundary when one is set: a file or folder a link takes
// outside is listed with the reason it is skipped); unreadable folders and
// links whose target cannot be examined are skipped.
void walk(const fs::path& root, const fs::path& dir, const fs::path& boundary, std::set<std::string>& seen,
          std::vector<fileEntry>& out) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  // Recording the real path ends link cycles, and a folder reachable by two routes is listed only
  // under the first one met.
  if (ec || !within(boundary, real) || !seen.insert(real.string()).second) return;
  std::vector<fs::path> children;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& e : it) children.push_back(e.path());
  // The directory iterator gives no fixed order; sorting makes the order of candidates and failure
  // messages repeatable.
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& child : children) {
    const fs::file_status st = fs::status(child, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      // The recursive call would also refuse this folder, but silently. Checking here lets the
      // entry carry its reason, which readCommand turns into an error.
      if (!boundary.empty()) {
        const fs::path real_dir = fs::canonical(child, ec);
        if (ec) continue;
        if (!within(boundary, real_dir)) {
          out.push_back({child.string(), relativeName(root, child), leadsOutside("folder", child, boundary, real_dir)});
          continue;
        }
      }
      walk(root, child, boundary, seen, out);
    } else if (fs::is_regular_file(st) && isMarkdown(child)) {
      // The check uses the link's real target, while the entry keeps the path through the root,
      // from which its name comes.
      if (!boundary.empty()) {
        const fs::path file = fs::canonical(child, ec);
        if (ec) continue;
        if (!within(boundary, file)) {
          out.push_back({child.string(), relativeName(root, child), leadsOutside("file", child, boundary, file)});
          continue;
        }
      }
      out.push_back({child.string(), relativeName(root, child), ""});
    }
  }
}

// The command files under root; with a boundary that cannot be resolved,
// none.
std::vector<fileEntry> commandFiles(const fs::path& root, const std::string& boundary = "") {
  std::set<std::string> seen;
  std::vector<fileEntry> out;
  fs::path limit;
  if (!boundary.empty()) {
    std::error_code ec;
    limit = fs::canonical(fs::path(boundary), ec);
    // Going on with an empty limit would mean no boundary at all, so a boundary that cannot be
    // resolved gives an empty list.
    if (ec) return out;
  }
  walk(root, root, limit, seen, out);
  return out;
}

std::optional<fs::path> absolutePath(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  // Removes "." and ".." by text only; links in the path stay as they are.
  return abs.lexically_normal();
}

// Parses one file into a Command. The refusals come first, so a refused file is never opened. Name
// is the relative name here; LoadRoots adds the plugin and the prefix afterwards. Keys absent from
// the front matter leave their fields unset.
Result<Command> readCommand(const fileEntry& f) {
  // A command file that links to a credential store is none.
  if (secrets::HostSecretPath(f.path)) return Errorf("open %s: file does not exist", f.path);
  // A link out of the boundary would hand the model whatever it points at
  // (a cloned repository's command linked to a file of the host).
  if (!f.outside.empty()) return Error::New(f.outside);
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(f.path));
  // A byte order mark would otherwise stand before the first character that the front matter split
  // looks at.
  if (HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  text = ReplaceAll(text, "\r\n", "\n");
  // Only the two keys a command reads, and the line ends normalised once
  // (so a "\r" before "\r\n" stays in the body).
  static const std::vector<std::string_view> kReadKeys = {"description", "argument-hint"};
  frontmatter::SplitResult split = frontmatter::Split(text, {.keys = kReadKeys, .normalized = true});
  if (split.refused) return Errorf("command file %s is malformed: %w", f.path, split.refused);
  Command c;
  c.Name = f.name;
  if (auto it = split.fields.find("description"); it != split.fields.end()) c.Description = it->second;
  if (auto it = split.fields.find("argument-hint"); it != split.fields.end()) c.ArgHint = it->second;
  c.Body = std::string(TrimSpace(split.body));
  c.Source = f.path;
  return c;
}

// Moves the commands out, so the table must not be read for them afterwards. The result is in byte
// order of the map's keys.
std::vector<Command> sortedValues(std::map<std::string, Command>& table) {
  std::vector<Command> out;
  out.reserve(table.size());
  for (auto& [name, c] : table) out.push_back(std::move(c));
  return out;
}

}  // namespace

// Expands the placeholders in one pass from left to right. Inserted arguments are not scanned
// again, so an argument containing "$1" stays as typed. With the arguments "bug" and "a.c", "Fix
// $1 in $2 for $$5" gives "Fix bug in a.c for $5".
std::string RenderBody(std::string_view body, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(body.size());
  constexpr std::string_view kArguments = "$ARGUMENTS";
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '$') {
      out += body[i++];
      continue;
    }
    // Tested before the other forms, and both characters are consumed, so "$$1" yields a literal
    // "$1" and not the first argument.
    if (i + 1 < body.size() && body[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (body.substr(i, kArguments.size()) == kArguments) {
      out += Join(args, " ");
      i += kArguments.size();
      continue;
    }
    size_t j = i + 1;
    while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) ++j;
    // No digit follows, so the dollar sign is ordinary text: "$HOME" comes out unchanged.
    if (j == i + 1) {
      out += '$';
      ++i;
      continue;
    }
    // The run is a number: leading zeros count for nothing ("$01" is word
    // 1), and a value too long to count arguments cannot name one.
    std::string_view digits = body.substr(i + 1, j - i - 1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    size_t n = 0;
    // Nine digits stay below one billion, so the sum cannot overflow. The limit applies after
    // leading zeros are removed.
    const bool fits = digits.size() <= 9;
    if (fits) {
      for (char d : digits) n = n * 10 + static_cast<size_t>(d - '0');
    }
    // "$0" and numbers beyond the last argument insert nothing, yet the placeholder is still
    // consumed: "$3" with two arguments disappears. The whole digit run counts, so "$10" is the
    // tenth argument and not the first followed by a zero.
    if (fits && n >= 1 && n <= args.size()) out += args[n - 1];
    i = j;
  }
  return out;
}

std::string Command::Render(const std::vector<std::string>& args) const {
  return RenderBody(Body, args);
}

// Merges the roots in the given order. Within the main table, or within one package, a later root
// replaces an earlier command of the same name. Packages are folded into the main table only after
// all roots are read, so precedence between the two does not depend on their order in the list.
LoadResult LoadRoots(const std::vector<Root>& roots) {
  std::map<std::string, Command> main;
  // Package name -> relative name -> command, in the packages' order of meeting.
  std::vector<std::pair<std::string, std::map<std::string, Command>>> packages;
  std::vector<std::string> failures;
  for (const Root& root : roots) {
    const std::optional<fs::path> abs = absolutePath(root.path);
    if (!abs) continue;
    const std::string plugin(TrimSpace(root.plugin));
    std::map<std::string, Command>* table = &main;
    if (!plugin.empty()) {
      auto it = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.first == plugin; });
      if (it == packages.end()) {
        packages.emplace_back(plugin, std::map<std::string, Command>{});
        it = std::prev(packages.end());
      }
      // Valid for this root only: adding another package may move the vector's elements, so the
      // pointer is looked up anew each time round.
      table = &it->second;
    }
    for (const fileEntry& f : commandFiles(*abs, root.boundary)) {
      Result<Command> c = readCommand(f);
      if (!c.ok()) {
        // A file that fails leaves a command of the same name from an earlier root in place.
        failures.push_back(c.error().Message());
        continue;
      }
      c->Plugin = plugin;
      (*table)[f.name] = std::move(*c);
    }
  }
  for (auto& [plugin, table] : packages) {
    for (auto& [rel, c] : table) {
      c.ShortName = rel;
      c.Name = plugin + ":" + rel;
      // An existing entry wins. The main file "p/x.md" is already named "p:x", so it hides "x"
      // from the package "p".
      if (!main.count(c.Name)) main.emplace(c.Name, std::move(c));
    }
  }
  LoadResult out;
  out.commands = sortedValues(main);
  // The error comes in addition to the commands that did load, so a caller can use both.
  if (!failures.empty()) out.error = Errorf("command load: %s", Join(failures, "; "));
  return out;
}

// Loads plain folders, with neither a plugin name nor a boundary; later folders win.
LoadResult Load(const std::vector<std::string>& dirs) {
  std::vector<Root> roots;
  roots.reserve(dirs.size());
  for (const std::string& d : dirs) roots.push_back({d, ""});
  return LoadRoots(roots);
}

std::string_view CandidateStatusName(CandidateStatus s) {
  switch (s) {
    case CandidateStatus::kWinner:
      return "winner";
    case CandidateStatus::kShadowed:
      return "shadowed";
    case CandidateStatus::kError:
      return "error";
  }
  return "error";
}

// Explains what Load would choose for the same folders. Candidates are gathered over all roots
// first and judged in a second pass, because a later root can still replace a winner.
InspectResult Inspect(const std::vector<std::string>& dirs) {
  InspectResult out;
  std::map<std::string, Command> winners;
  for (const std::string& d : dirs) {
    const std::optional<fs::path> abs = absolutePath(d);
    if (!abs) {
      out.roots.push_back({d, "unreadable"});
      continue;
    }
    RootInfo info{abs->string(), "ok"};
    std::error_code ec;
    const fs::file_status st = fs::status(*abs, ec);
    if (ec && !fs::exists(st)) {
      info.Status = ec == std::errc::no_such_file_or_directory ? "missing" : "unreadable";
    } else if (!fs::exists(st)) {
      info.Status = "missing";
    } else if (!fs::is_directory(st)) {
      info.Status = "not-directory";
    } else {
      // Opened only to learn whether the folder can be read; walk would skip an unreadable one
      // without a word.
      fs::directory_iterator probe(*abs, ec);
      if (ec) info.Status = "unreadable";
    }
    out.roots.push_back(info);
    if (info.Status != "ok") continue;
    for (const fileEntry& f : commandFiles(*abs)) {
      Candidate cand;
      cand.Name = f.name;
      cand.Path = f.path;
      cand.Root = info.Dir;
      Result<Command> c = readCommand(f);
      if (!c.ok()) {
        cand.Status = CandidateStatus::kError;
        cand.Error = c.error().Message();
      } else {
        cand.Description = c->Description;
        // Overwriting makes the last readable file of a name the winner, the same rule as in
        // LoadRoots. Files with errors never enter this table.
        winners[f.name] = std::move(*c);
      }
      out.candidates.push_back(std::move(cand));
    }
  }
  for (Candidate& cand : out.candidates) {
    if (cand.Status == CandidateStatus::kError) continue;
    // at() finds an entry because each candidate without an error stored one under its name. This
    // loop has to run before sortedValues moves the commands out.
    const std::string& winner = winners.at(cand.Name).Source;
    if (cand.Path != winner) {
      cand.Status = CandidateStatus::kShadowed;
      cand.WinnerPath = winner;
    }
  }
  // Within a name the order follows the numeric values of CandidateStatus, so reordering that enum
  // changes the listing. The stable sort keeps equal entries in search order.
  std::stable_sort(out.candidates.begin(), out.candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return static_cast<int>(a.Status) < static_cast<int>(b.Status);
  });
  out.commands = sortedValues(winners);
  return out;
}

SlashEntry EntryFor(const Command& c) {
  // The closure owns a copy of the body, so the entry stays usable after the Command is gone.
  return {c.Name, c.Description, c.ArgHint,
          [body = c.Body](const std::vector<std::string>& args) { return RenderBody(body, args); }};
}

namespace {

struct slashArgs {
  std::string command;
  std::string arguments;
};
TW_JSON_FIELDS(slashArgs, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(arguments, "arguments"));

constexpr std::string_view kNone = "No slash commands are configured in this project.";

// Serves a fixed set of entries: the table and the name list are built in the constructor, and the
// const methods only read them. names_ holds exactly the keys of table_, which is why listText can
// use at().
class slashCommandTool final : public tool::Tool {
 public:
  explicit slashCommandTool(const std::vector<SlashEntry>& entries) {
    for (const SlashEntry& e : entries) {
      std::string_view name = TrimSpace(e.Name);
      // One leading slash is dropped after trimming, so " /review " is stored as "review". Entries
      // left without a name are skipped, and a later duplicate replaces the earlier one.
      if (!name.empty() && name.front() == '/') name.remove_prefix(1);
      if (name.empty()) continue;
      SlashEntry copy = e;
      copy.Name = std::string(name);
      table_[copy.Name] = std::move(copy);
    }
    // Filled from the finished table, so replaced duplicates appear once and the names are in byte
    // order.
    for (const auto& [name, e] : table_) names_.push_back(name);
  }

  std::string Name() const override { return "slash_command"; }
  bool ReadOnly() const override { return true; }

  std::string Description() const override {
    std::string out =
        "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the command's "
        "expanded prompt text for you to act on in this turn — it does not run on its own. Call with an empty "
        "command (or \"list\") to see what's available. ";
    if (names_.empty()) return out + std::string(kNone);
    return out + "Available: " + Join(names_, ", ") + ".";
  }

  std::string Schema() const override {
    return R"({"type":"object","properties":{"command":{"type":"string","description":"Slash command name (with or without a leading slash). Empty or \"list\" returns the available commands."},"arguments":{"type":"string","description":"Arguments passed to the command, as you'd type them after the name (space-separated)."}}})";
  }

  // Looks up one command and returns its expanded text, or the list when no command is named.
  // Empty input skips the JSON parsing and ends in the list too.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    (void)ctx;
    slashArgs args;
    if (!arguments.empty()) {
      if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    }
    std::string_view name = TrimSpace(args.command);
    // Must match the clean-up in the constructor, or a name typed with a slash would miss its
    // entry. The word "list" is taken before the lookup, in either case of letters.
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty() || EqualFoldASCII(name, "list")) return listText();
    auto it = table_.find(std::string(name));
    if (it == table_.end()) {
      return Errorf("no slash command %q; available: %s", name, Join(names_, ", "));
    }
    // An entry may come without a render function; calling an empty std::function would throw, so
    // it gives empty text.
    const std::string text = it->second.Render ? it->second.Render(Fields(args.arguments)) : std::string();
    return Sprintf("Expanded /%s — follow these instructions now:\n\n%s", it->first, text);
  }

 private:
  // One line per command, with the hint and description only where set, such as "- /review [file]
  // — Check a file".
  std::string listText() const {
    if (names_.empty()) return std::string(kNone);
    std::string out = "Available slash commands:";
    for (const std::string& name : names_) {
      const SlashEntry& e = table_.at(name);
      out += "\n- /" + name;
      if (!e.ArgHint.empty()) out += " " + e.ArgHint;
      if (!e.Description.empty()) out += " — " + e.Description;
    }
    return out;
  }

  std::map<std::string, SlashEntry> table_;  // byte order
  std::vector<std::string> names_;
};

}  // namespace

// The tool copies the entries, so the caller's vector need not outlive this call.
std::shared_ptr<const tool::Tool> NewSlashCommandTool(const std::vector<SlashEntry>& entries) {
  return std::make_shared<slashCommandTool>(entries);
}

}  // namespace tw::command
