/*
 * Lists, shows, creates, edits, copies and deletes agent presets from the shell. presetCommand
 * checks the subcommand, flags, word count and scope, finds the project root and then calls one of
 * three handlers. The handlers rely on those checks and index the words without testing again.
 * Changes are made on a preset in memory, tried by rendering and parsing it, and then saved
 * through the control layer. An empty scope means that none was given, and what it stands for
 * differs between subcommands.
 */
#include "cli/preset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "agentpreset/preset.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/agent_preset.h"
#include "cli/flags.h"
#include "control/agent_presets.h"
#include "i18n/messages.h"
#include "termtext/visible_line.h"
#include "textenc/textenc.h"

namespace tw::cli {

namespace {

constexpr const char* kPresetUsage =
    "usage:\n"
    "  tarnwick preset list [--scope user|project] [--dir PATH] [--json]\n"
    "  tarnwick preset show <id> [--scope user|project] [--dir PATH] [--json]\n"
    "  tarnwick preset new <id> [--scope user|project] [--prompt TEXT | --prompt-file PATH] [--tools LIST] "
    "[--complete] [--include-runtime-context=BOOL] [--dir PATH]\n"
    "  tarnwick preset edit <id> [--scope user|project] [--prompt TEXT | --prompt-file PATH] [--tools LIST] "
    "[--complete=BOOL] [--include-runtime-context=BOOL] [--dir PATH]\n"
    "  tarnwick preset copy <source-id> <new-id> [--scope user|project] [--complete=BOOL] "
    "[--include-runtime-context=BOOL] [--dir PATH]\n"
    "  tarnwick preset rm <id> [--scope user|project] [--dir PATH]\n"
    "\n"
    "New presets and copies default to user scope. Project definitions override user\n"
    "ones; show, edit and rm use the visible definition unless --scope is specified.\n"
    "Use --prompt-file - to read the persona from stdin. --tools takes comma-separated\n"
    "built-in names/globs and mcp:<server>; all is unrestricted, [] or empty admits no\n"
    "tools. Omitting --tools preserves the existing selection (unrestricted for new).\n"
    "--complete uses the nonempty persona as the entire system prompt, suppressing\n"
    "core policies, standing documents, skills, and v4 system text. It overrides the\n"
    "stored --keep-coding-instructions choice. --include-runtime-context defaults to\n"
    "true; false limits runtime context to cwd only. Omitted flags preserve existing\n"
    "values on edit/copy. Model, permission settings, and tools remain independent;\n"
    "complete mode does not erase historical conversation context.\n";

// Used twice in mutatePresetCommand: for the id being changed and for the id a copy would be
// written to.
constexpr std::string_view kReadOnlyDefault = "the built-in default preset is read-only; copy it to a new id instead";

struct presetIO {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
  // Returns the given code, which may be 0: the listing uses this to report a problem without
  // failing.
  int fail(std::string_view text, int code) const {
    std::fprintf(err, "%s %s\n", i18n::Current().ErrorPrefix.c_str(), termtext::VisibleLine(text).c_str());
    return code;
  }
};

// Maps each subcommand to the exact number of words it takes after it. It is also the list of
// known subcommands, so a new one needs an entry here.
const std::map<std::string, size_t>& presetPositionals() {
  static const std::map<std::string, size_t> kWords = {{"list", 0}, {"show", 1}, {"new", 1},
                                                       {"edit", 1}, {"copy", 2}, {"rm", 1}};
  return kWords;
}

// Registers just the flags that belong to the subcommand. The handlers must therefore ask for
// "json" in list and show, and for the editing flags in new, edit and copy.
void addPresetFlags(FlagSet& fs, const std::string& sub) {
  fs.String("scope", "", "", "preset scope: user or project");
  fs.String("dir", "", "", "project root");
  if (sub == "list" || sub == "show") fs.Bool("json", "", "print JSON");
  if (sub == "new" || sub == "edit" || sub == "copy") {
    fs.String("prompt", "", "", "persona prompt text");
    fs.String("prompt-file", "", "", "read persona prompt from a file (- for stdin)");
    fs.String("tools", "", "", "comma-separated tool names/globs or mcp:<server>; all = unrestricted, [] = no tools");
    fs.String("name", "", "", "display name");
    fs.String("description", "", "", "short description");
    // The defaults named in the help text are not set here. A new preset gets them in
    // mutatePresetCommand, and an edit or a copy keeps the stored value unless the flag was typed.
    fs.Bool("keep-coding-instructions", "",
            "append the persona to the coding prompt; false replaces it unless complete (default true)");
    fs.Bool("complete", "",
            "use a nonempty persona as the entire system prompt, suppressing core policies, standing docs, skills, "
            "and v4 system text");
    fs.Bool("include-runtime-context", "",
            "include runtime context; false keeps only cwd (independent of tools and permissions) (default true)");
  }
}

std::string presetWorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Walks up from start and returns the first directory with a .git entry, or an empty string at the
// top. From /a/b/c with /a/.git it tries /a/b/c, /a/b and then /a. The entry may be a file as well
// as a directory.
std::string nearestRepositoryDir(const std::string& start) {
  for (std::string dir = start;;) {
    struct stat st;
    if (::lstat(JoinPath(dir, ".git").c_str(), &st) == 0) return dir;
    const std::string parent = Dir(dir);
    // The top directory is its own parent; without this test the loop would not end.
    if (parent == dir) return "";
    dir = parent;
  }
}

std::string presetReadAll(std::FILE* in) {
  std::string s;
  char buf[8192];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) s.append(buf, n);
  return s;
}

// Whether <dir>/<id>.md exists, without following a final link; the status
// error of anything but a missing file.
Result<bool> presetFileExists(const std::string& dir, const std::string& id) {
  // An empty directory means that the scope has no place on disk, so nothing can exist there.
  if (dir.empty()) return false;
  struct stat st;
  const std::string path = JoinPath(dir, id + ".md");
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a part of the path before the file is not a directory, which also rules the
  // file out.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Errorf("stat %s: %s", path, std::strerror(errno));
}

std::string scopeDir(const std::string& root, const std::string& scope) {
  auto [user, project] = boot::AgentPresetDirs(root);
  // Anything but "project" selects the user directory, so a caller must settle an empty scope
  // first.
  return scope == "project" ? project : user;
}

// Limits the lookup by emptying the directory of the other scope. With no scope both are passed
// on, and Resolve decides between them.
Result<agentpreset::Preset> resolveCommandPreset(const std::string& root, const std::string& scope,
                                                 const std::string& id) {
  auto [user, project] = boot::AgentPresetDirs(root);
  if (scope == "user") project.clear();
  if (scope == "project") user.clear();
  return agentpreset::Resolve(user, project, id);
}

// Looks at the target scope alone, so an id that exists in user scope can still be created in
// project scope.
Error requireNewPreset(const std::string& root, const std::string& scope, const std::string& id) {
  TW_ASSIGN_OR_RETURN(bool exists, presetFileExists(scopeDir(root, scope), id));
  if (exists) return Errorf("preset %q already exists in %s scope; use preset edit", id, scope);
  return Error();
}

// Copies into p the values whose flags were typed and leaves the rest. On an error p may already
// be partly changed, so the caller must drop it.
Error applyPresetCommandEdits(agentpreset::Preset& p, const FlagSet& fs, const presetIO& io) {
  if (fs.Changed("prompt") && fs.Changed("prompt-file"))
    return Error::New("use only one of --prompt and --prompt-file");
  if (fs.Changed("prompt")) p.body = fs.GetString("prompt");
  if (fs.Changed("prompt-file")) {
    const std::string& file = fs.GetString("prompt-file");
    if (file == "-") {
      p.body = presetReadAll(io.in);
    } else {
      Result<std::string> text = textenc::ReadFileUTF8(file);
      if (!text.ok()) return Errorf("read persona prompt: %w", text.error());
      p.body = *text;
    }
  }
  if (fs.Changed("name")) p.name = fs.GetString("name");
  if (fs.Changed("description")) p.description = fs.GetString("description");
  if (fs.Changed("keep-coding-instructions")) p.keep_coding = fs.GetBool("keep-coding-instructions");
  if (fs.Changed("complete")) p.complete = fs.GetBool("complete");
  if (fs.Changed("include-runtime-context")) p.include_runtime_context = fs.GetBool("include-runtime-context");
  // Unset tools mean no restriction, while an empty list admits none. So "all" resets the value, a
  // blank value or "[]" stores an empty list, and "read,mcp:x" becomes the entries "read" and
  // "mcp:x".
  if (fs.Changed("tools")) {
    const std::string_view tools = TrimSpace(fs.GetString("tools"));
    if (tools.empty() || tools == "[]") {
      p.tools = std::vector<std::string>{};
    } else if (tools == "all") {
      p.tools.reset();
    } else {
      p.tools = Split(fs.GetString("tools"), ",");
    }
  }
  // Renders the edited preset and parses it back, so values that do not form a valid definition
  // are refused before anything is saved.
  Result<agentpreset::Preset> parsed = agentpreset::Parse(p.id, agentpreset::Render(p));
  if (!parsed.ok()) return parsed.error();
  return Error();
}

template <class T>
Result<std::string> presetJSON(const T& value) {
  return json::Marshal(value);
}

int listPresetCommand(const std::string& root, const FlagSet& fs, const presetIO& io) {
  control::AgentPresetList list = control::ListAgentPresetsForRoot(root);
  const std::string& scope = fs.GetString("scope");
  // With a scope, the presets and problems are replaced by those of that one directory; without
  // one, the combined listing stays.
  if (!scope.empty()) {
    auto [user, project] = boot::AgentPresetDirs(root);
    agentpreset::ListResult found = scope == "user" ? agentpreset::List(user, "") : agentpreset::List("", project);
    list.presets = std::move(found.presets);
    list.problems.clear();
    for (const Error& e : found.problems) list.problems.push_back(e.Message());
  }
  if (fs.GetBool("json")) {
    Result<std::string> text = presetJSON(list);
    if (!text.ok()) return io.fail(text.error().Message(), 1);
    std::fprintf(io.out, "%s\n", text->c_str());
    return 0;
  }
  for (const agentpreset::Preset& p : list.presets) {
    std::fprintf(io.out, "%-24s %-10s %s\n", p.id.c_str(), p.scope.c_str(),
                 termtext::VisibleLine(p.description).c_str());
  }
  // Problems go to standard error and do not change the exit code, so the presets that could be
  // read still count as a successful listing.
  for (const std::string& problem : list.problems) io.fail(problem, 0);
  return 0;
}

int showPresetCommand(const std::string& root, const std::string& id, const FlagSet& fs, const presetIO& io) {
  Result<agentpreset::Preset> p = resolveCommandPreset(root, fs.GetString("scope"), id);
  if (!p.ok()) return io.fail(p.error().Message(), 1);
  if (fs.GetBool("json")) {
    Result<std::string> text = presetJSON(*p);
    if (!text.ok()) return io.fail(text.error().Message(), 1);
    std::fprintf(io.out, "%s\n", text->c_str());
    return 0;
  }
  std::fputs(agentpreset::Render(*p).c_str(), io.out);
  return 0;
}

// Handles the four subcommands that write. Removal returns early; the others prepare a preset,
// apply the flags and save. The first word is present for all of them and the second for copy,
// because presetCommand has checked the count.
int mutatePresetCommand(const std::string& root, const std::string& sub, const FlagSet& fs, const presetIO& io) {
  const std::vector<std::string>& words = fs.Args();
  const std::string& scope = fs.GetString("scope");
  const std::string id = agentpreset::NormalizeID(words[0]);
  // The default preset may be the source of a copy, but not the target of any other change.
  if (id == agentpreset::kDefaultID && sub != "copy") return io.fail(kReadOnlyDefault, 1);
  if (Error err = agentpreset::ValidID(id)) return io.fail(err.Message(), 2);
  if (sub == "rm") {
    std::string target = scope;
    if (target.empty()) {
      Result<bool> in_project = presetFileExists(scopeDir(root, "project"), id);
      if (!in_project.ok()) return io.fail(in_project.error().Message(), 1);
      // Without a scope, removal picks the project file if there is one and otherwise the user
      // scope, where a missing file is left for the deletion to report.
      target = *in_project ? "project" : "user";
    }
    if (Error err = control::DeleteAgentPresetForRoot(root, target, id)) return io.fail(err.Message(), 1);
    return 0;
  }
  agentpreset::Preset p;
  // New presets and copies go to user scope by default; an edit may replace this below.
  std::string write_scope = scope.empty() ? std::string("user") : scope;
  std::string write_id = id;
  if (sub == "new") {
    p.id = id;
    p.name = id;
    p.keep_coding = true;
    p.complete = false;
    p.include_runtime_context = true;
  } else {
    // For a copy, the scope names the destination, so the source is looked up in both. For an edit
    // it limits the lookup itself.
    Result<agentpreset::Preset> source = resolveCommandPreset(root, sub == "edit" ? scope : std::string(), id);
    if (!source.ok()) return io.fail(source.error().Message(), 1);
    p = std::move(*source);
    // Saves an edit where the definition was found. Without this, editing a project preset would
    // write a user one.
    if (sub == "edit" && scope.empty()) write_scope = p.scope;
  }
  if (sub == "copy") {
    // The new id also becomes the display name, and this comes before the flags are applied so
    // that --name can still override it.
    write_id = agentpreset::NormalizeID(words[1]);
    p.id = write_id;
    p.name = write_id;
  }
  // Repeats the first two checks for the destination, which for a copy is a different id: "copy
  // mine default" is stopped here.
  if (write_id == agentpreset::kDefaultID) return io.fail(kReadOnlyDefault, 1);
  if (Error err = agentpreset::ValidID(write_id)) return io.fail(err.Message(), 2);
  if (sub == "new" || sub == "copy") {
    // Comes before the flags are applied, so a taken id is reported without first reading a
    // persona from standard input.
    if (Error err = requireNewPreset(root, write_scope, write_id)) return io.fail(err.Message(), 1);
  }
  if (sub == "edit") {
    bool changed = false;
    // Must name the same flags that applyPresetCommandEdits handles; a flag missing here would be
    // refused as an empty edit when given alone.
    for (const char* f : {"prompt", "prompt-file", "tools", "name", "description", "keep-coding-instructions",
                          "complete", "include-runtime-context"}) {
      changed = changed || fs.Changed(f);
    }
    if (!changed) {
      return io.fail(
          "preset edit requires --prompt, --prompt-file, --tools, --name, --description, --keep-coding-instructions, "
          "--complete or --include-runtime-context",
          2);
    }
  }
  if (Error err = applyPresetCommandEdits(p, fs, io)) return io.fail(err.Message(), 2);
  Result<agentpreset::Preset> saved =
      control::SaveAgentPresetForRoot(root, write_scope, write_id, agentpreset::Render(p));
  if (!saved.ok()) return io.fail(saved.error().Message(), 1);
  std::fprintf(io.out, "%s\n", saved->path.c_str());
  return 0;
}

}  // namespace

// A given directory is used as it stands, with no search for a repository above it. Otherwise the
// root is the nearest repository, or the working directory if there is none.
Result<std::string> presetCommandRoot(const std::string& dir) {
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      return Errorf("preset project root: %w", Errorf("stat %s: %s", dir, std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("preset project root %q is not a directory", dir);
    return dir;
  }
  const std::string cwd = presetWorkDir();
  const std::string repo = nearestRepositoryDir(cwd);
  return repo.empty() ? cwd : repo;
}

// Without any words the usage goes to err with 2; when help is asked for, it goes to out with 0.
int presetCommand(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  const presetIO io{in, out, err};
  if (args.empty()) {
    std::fputs(kPresetUsage, err);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "help" || sub == "--help" || sub == "-h") {
    std::fputs(kPresetUsage, out);
    return 0;
  }
  auto expected = presetPositionals().find(sub);
  if (expected == presetPositionals().end()) {
    std::fprintf(err, "unknown preset command %s\n\n%s", quoteGo(sub).c_str(), kPresetUsage);
    return 2;
  }
  FlagSet fs("preset " + sub);
  addPresetFlags(fs, sub);
  auto [code, ok] = parseCommandFlags(fs, std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  // Parsing has already settled the exit code when it says not to go on.
  if (!ok) return code;
  if (fs.Args().size() != expected->second) {
    std::fputs(kPresetUsage, err);
    return 2;
  }
  const std::string& scope = fs.GetString("scope");
  // Tests Changed as well, so that an explicitly empty --scope is refused while an omitted one
  // passes as empty.
  if (fs.Changed("scope") && scope != "user" && scope != "project") {
    return io.fail("--scope must be user or project", 2);
  }
  Result<std::string> root = presetCommandRoot(fs.GetString("dir"));
  if (!root.ok()) return io.fail(root.error().Message(), 2);
  if (sub == "list") return listPresetCommand(*root, fs, io);
  if (sub == "show") return showPresetCommand(*root, fs.Args()[0], fs, io);
  return mutatePresetCommand(*root, sub, fs, io);
}

}  // namespace tw::cli
