/*
 * Runs the plug-in subcommands. pluginCommand picks a handler by the first word and passes it the
 * remaining words, if it takes any, and a pluginIO with the two output streams; the handler's
 * return value is the exit code. Install and removal become a JSON request that
 * runInstallSourceJSON executes through the install tool and prints after redaction. The list,
 * show and doctor handlers read the installed state under the Tarnwick home directory, and the
 * last two share findPackage for the lookup and the parsing. Enabling and disabling change that
 * state directly, without the install tool.
 */
#include "cli/plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "hook/plugin.h"
#include "installsource/installsource.h"
#include "pluginpkg/describe/describe.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "proc/command.h"
#include "secrets/redact.h"
#include "termtext/termtext.h"
#include "termtext/visible_line.h"
#include "tool/bindings.h"
#include "tool/tool.h"

namespace tw::cli {

namespace {

constexpr const char* kPluginUsage =
    "usage:\n"
    "  tarnwick plugin install <source> [--yes] [--dry-run] [--link] [--replace]\n"
    "  tarnwick plugin list\n"
    "  tarnwick plugin show <name>\n"
    "  tarnwick plugin enable <name>\n"
    "  tarnwick plugin disable <name>\n"
    "  tarnwick plugin remove <name>\n"
    "  tarnwick plugin doctor <name>\n";

// Outside text on one line.
std::string pluginVis(std::string_view text) {
  return termtext::VisibleLine(text);
}

// Borrows both streams: the caller opened them and closes them, and they must outlive the command.
struct pluginIO {
  std::FILE* out;
  std::FILE* err;
  // Returns the code it was given so that a handler can report and leave in one statement. The
  // whole message goes through pluginVis, so it must not carry text meant to span several lines.
  int fail(std::string_view text, int code) const {
    std::fprintf(err, "%s\n", pluginVis(text).c_str());
    return code;
  }
};

// Both yes and dry_run may be set; the request is then a dry run, because its apply field depends
// on dry_run alone.
struct installArgs {
  std::string source;
  std::string name;
  bool yes = false, dry_run = false, link = false, replace = false;
};

// Flags and the source may come in any order, and a repeated --name keeps the last value. Wrong
// input gives an error here, before a request is built.
Result<installArgs> parsePluginInstallArgs(const std::vector<std::string>& args) {
  installArgs o;
  bool have_source = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      o.yes = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--link") {
      o.link = true;
    } else if (a == "--replace") {
      o.replace = true;
    } else if (a == "--name") {
      // The next word is taken as the value whatever it looks like: "--name --yes" gives the name
      // "--yes" and leaves yes false.
      if (i + 1 >= args.size()) return Error::New("--name requires a value");
      o.name = args[++i];
    } else if (a.starts_with("--name=")) {
      // 7 is the length of "--name=", so "--name=acme" gives "acme". A bare "--name=" gives an
      // empty name, which the request later leaves out.
      o.name = a.substr(7);
    } else if (a.starts_with("-")) {
      return Errorf("unknown plugin install flag %q", a);
    } else if (have_source) {
      return Error::New("plugin install requires exactly one source");
    } else {
      // The separate have_source flag makes an empty word count as a source, so a second word
      // after it is still refused.
      o.source = a;
      have_source = true;
    }
  }
  if (!have_source) return Error::New("plugin install requires exactly one source");
  return o;
}

struct removeArgs {
  std::string name;
  bool yes = false;
};

// Takes one name and an optional --yes, in either order. No name and a second name give the same
// error text.
Result<removeArgs> parsePluginRemoveArgs(const std::vector<std::string>& args) {
  removeArgs o;
  bool have_name = false;
  for (const std::string& a : args) {
    if (a == "--yes") {
      o.yes = true;
    } else if (a.starts_with("-")) {
      return Errorf("unknown plugin remove flag %q", a);
    } else if (have_name) {
      return Error::New("plugin remove requires a plugin name");
    } else {
      o.name = a;
      have_name = true;
    }
  }
  if (!have_name) return Error::New("plugin remove requires a plugin name");
  return o;
}

bool credentialBoundary(std::string_view s, size_t at) {
  return at == 0 || at >= s.size() || s[at] == '_' || s[at] == '-';
}

// Appends v to out as JSON, going down through objects and arrays. Strings are scrubbed by
// RedactCredentials; numbers, booleans and null are copied in their raw form. Keys are quoted but
// otherwise left as they are.
void appendRedacted(std::string& out, const json::Value& v) {
  if (v.IsObject()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v.Members()) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, key);
      out += ':';
      // The key decides before the value is looked at, so a whole object or array under a
      // sensitive name is replaced without being walked: {"client-secret":{"x":1}} becomes
      // {"client-secret":"[REDACTED]"}.
      if (sensitiveMemberName(key)) {
        out += "\"[REDACTED]\"";
      } else {
        appendRedacted(out, member);
      }
    }
    out += '}';
  } else if (v.IsArray()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      appendRedacted(out, v.At(i));
    }
    out += ']';
  } else if (v.IsString()) {
    json::AppendQuoted(out, secrets::RedactCredentials(v.AsString()));
  } else {
    out += v.Raw();
  }
}

// The --yes of the command line: the person who typed it allowed this one
// install or removal, the programs it adds included.
class commandLineApproval final : public tool::ConfigWriteApprover, public tool::InstallApprover {
 public:
  // The answer does not depend on the request, because the decision was made on the command line
  // before the tool started.
  Result<Decision> ApproveManagedConfigWrite(const Context&, const tool::ConfigWriteRequest&) const override {
    return Decision{true, ""};
  }
  Result<Decision> ApproveInstall(const Context&, const tool::InstallApprovalRequest&) const override {
    return Decision{true, ""};
  }
};

// The request through the install tool, applied without a question.
int runInstallSourceJSON(const std::string& request, const pluginIO& io) {
  tool::ToolPtr install = installsource::NewTool(installsource::Options{});
  // A dry run carries this approver too. What marks it as a preview is "apply":false in the
  // request, not a refusal here.
  const Context ctx = tool::WithConfigWriteApprover(Background(), std::make_shared<commandLineApproval>());
  Result<std::string> result = install->Execute(ctx, request);
  if (!result.ok()) return io.fail(result.error().Message(), 1);
  Result<json::Value> doc = json::Value::Parse(*result);
  if (!doc.ok()) return io.fail(doc.error().Message(), 1);
  // Starts as false, so a result without a boolean "ok" member makes the command exit with 1 even
  // though the result is still printed.
  bool ok = false;
  if (doc->IsObject()) {
    if (std::optional<json::Value> o = doc->Find("ok"); o && o->IsBool()) ok = o->AsBool();
  }
  // Redaction comes before printing, and if it fails the raw result is not shown; only the error
  // is.
  Result<std::string> redacted = redactInstallSourceJSON(*result);
  if (!redacted.ok()) return io.fail(redacted.error().Message(), 1);
  std::fprintf(io.out, "%s\n", redacted->c_str());
  return ok ? 0 : 1;
}

// Parsing comes before the check for --yes, so a malformed line gets its own error instead of the
// hint to add --yes. Both exit with 2, and nothing has run by then.
int pluginInstallCommand(const std::vector<std::string>& args, const pluginIO& io) {
  Result<installArgs> a = parsePluginInstallArgs(args);
  if (!a.ok()) return io.fail(a.error().Message(), 2);
  if (!a->yes && !a->dry_run) {
    return io.fail("plugin install writes files; re-run with --yes to apply, or --dry-run to preview", 2);
  }
  // The source and the name are the caller's text and go through json::Quote; the other values are
  // fixed literals, so joining strings still yields valid JSON. "./p --dry-run --link" gives
  // {"source":"./p","kind":"plugin","apply":false,"mode":"link","replace":false}.
  std::string request = "{\"source\":" + json::Quote(a->source) +
                        ",\"kind\":\"plugin\",\"apply\":" + (a->dry_run ? "false" : "true") + ",\"mode\":\"" +
                        (a->link ? "link" : "copy") + "\",\"replace\":" + (a->replace ? "true" : "false");
  const std::string_view name = TrimSpace(a->name);
  // A blank name is left out rather than sent as an empty string.
  if (!name.empty()) request += ",\"name\":" + json::Quote(name);
  request += "}";
  return runInstallSourceJSON(request, io);
}

int pluginRemoveCommand(const std::vector<std::string>& args, const pluginIO& io) {
  Result<removeArgs> a = parsePluginRemoveArgs(args);
  if (!a.ok()) return io.fail(a.error().Message(), 2);
  if (!a->yes) return io.fail("plugin remove writes files; re-run with --yes to apply", 2);
  // The operation, kind and scope are fixed here; "remove notes --yes" sends
  // {"op":"uninstall","kind":"plugin","name":"notes","scope":"global"}.
  return runInstallSourceJSON(
      "{\"op\":\"uninstall\",\"kind\":\"plugin\",\"name\":" + json::Quote(a->name) + ",\"scope\":\"global\"}", io);
}

int pluginListCommand(const pluginIO& io) {
  Result<pluginpkg::State> state = pluginpkg::LoadState(config::TarnwickHomeDir());
  if (!state.ok()) return io.fail(state.error().Message(), 1);
  if (state->plugins.empty()) {
    std::fputs("no plugins installed\n", io.out);
    return 0;
  }
  for (const pluginpkg::InstalledPlugin& p : state->plugins) {
    // A recorded status wins over the enabled flag. The flag supplies the word when the status is
    // empty or blank.
    const std::string status =
        !TrimSpace(p.status).empty() ? p.status : std::string(p.enabled ? "enabled" : "disabled");
    // Four columns split by tabs. An empty version becomes "-", while an empty source leaves its
    // column empty, as in "bare", "disabled", "-", "".
    std::fprintf(io.out, "%s\t%s\t%s\t%s\n", pluginVis(p.name).c_str(), pluginVis(status).c_str(),
                 p.version.empty() ? "-" : pluginVis(p.version).c_str(), pluginVis(p.source).c_str());
  }
  return 0;
}

// The installed row and its parsed package, or the exit code.
struct foundPackage {
  pluginpkg::InstalledPlugin row;
  pluginpkg::ParsedPackage parsed;
  std::string root;
};

// An empty return value means success and a filled out. Otherwise the error is already printed and
// the caller just returns the code. The doctor flag changes nothing but the prefix of a parse
// error.
std::optional<int> findPackage(const std::string& name, const pluginIO& io, bool doctor, foundPackage& out) {
  const std::string home = config::TarnwickHomeDir();
  Result<std::pair<pluginpkg::InstalledPlugin, bool>> found = pluginpkg::FindInstalled(home, name);
  if (!found.ok()) return io.fail(found.error().Message(), 1);
  // The second half of the pair tells "no such plug-in" apart from a failed lookup, which was
  // handled above.
  if (!found->second) return io.fail(Sprintf("plugin %q is not installed", name), 1);
  out.row = found->first;
  // Keeps the resolved path beside the recorded one in row.root; parsing and the later checks use
  // the resolved one.
  out.root = pluginpkg::ResolveRoot(home, out.row.root);
  Result<pluginpkg::ParsedPackage> parsed = pluginpkg::ParseDir(out.root);
  if (!parsed.ok()) return io.fail((doctor ? "invalid: " : "") + parsed.error().Message(), 1);
  out.parsed = std::move(*parsed);
  return std::nullopt;
}

std::string pluginDescribed(const std::string& d) {
  return d.empty() ? std::string("(no description)") : pluginVis(d);
}

// A kind with no entries prints no heading. Skills and commands are shown as "/plugin:name", for
// example "/acme:fmt", and prompts by their own name alone.
void printPluginInventory(std::FILE* out, const std::string& name, const pluginpkg::Inventory& inv) {
  const std::string plugin = pluginVis(name);
  if (!inv.skills.empty()) {
    std::fputs(
        "usage:\n  skills are available in interactive sessions; run /skills to browse them, or invoke a skill "
        "directly with /<plugin>:<name>.\nskills:\n",
        out);
    for (const pluginpkg::SkillRef& s : inv.skills) {
      const std::string slash = "/" + plugin + ":" + pluginVis(s.name);
      if (!s.run_as.empty()) {
        std::fprintf(out, "  %s\t%s\t%s\n", slash.c_str(), pluginVis(s.run_as).c_str(),
                     pluginDescribed(s.description).c_str());
      } else {
        std::fprintf(out, "  %s\t%s\n", slash.c_str(), pluginDescribed(s.description).c_str());
      }
    }
  }
  // Shared by commands and prompts. The first argument must already be visible text, since it is
  // printed as passed; the hint and the description are converted here.
  auto hinted = [&](const std::string& first, const std::string& hint, const std::string& description) {
    if (!hint.empty()) {
      std::fprintf(out, "  %s %s\t%s\n", first.c_str(), pluginVis(hint).c_str(), pluginDescribed(description).c_str());
    } else {
      std::fprintf(out, "  %s\t%s\n", first.c_str(), pluginDescribed(description).c_str());
    }
  };
  if (!inv.commands.empty()) {
    std::fputs("commands:\n", out);
    for (const pluginpkg::CommandRef& c : inv.commands) {
      hinted("/" + plugin + ":" + pluginVis(c.name), c.arg_hint, c.description);
    }
  }
  if (!inv.prompts.empty()) {
    std::fputs("prompts:\n", out);
    for (const pluginpkg::PromptRef& p : inv.prompts) hinted(pluginVis(p.name), p.arg_hint, p.description);
  }
  if (!inv.themes.empty()) {
    std::fputs("themes:\n", out);
    for (const pluginpkg::ThemeRef& t : inv.themes) {
      std::fprintf(out, "  %s\t%s\n", pluginVis(t.name).c_str(), pluginVis(t.path).c_str());
    }
  }
  if (!inv.hooks.empty()) {
    std::fputs("hooks:\n", out);
    for (const pluginpkg::HookRef& h : inv.hooks) {
      // An empty matcher is shown as "*". The target is the command, or the context file when
      // there is no command, so a SessionStart hook with just README.md prints "SessionStart",
      // "match=*", "README.md".
      const std::string match = h.match.empty() ? std::string("*") : pluginVis(h.match);
      const std::string target = pluginVis(h.command.empty() ? h.context_file : h.command);
      if (!h.description.empty()) {
        std::fprintf(out, "  %s\tmatch=%s\t%s\t%s\n", pluginVis(h.event).c_str(), match.c_str(), target.c_str(),
                     pluginVis(h.description).c_str());
      } else {
        std::fprintf(out, "  %s\tmatch=%s\t%s\n", pluginVis(h.event).c_str(), match.c_str(), target.c_str());
      }
    }
  }
  if (!inv.mcp_servers.empty()) {
    std::fputs("mcpServers:\n", out);
    for (const pluginpkg::MCPServerRef& m : inv.mcp_servers) {
      // The last column is the server's command, or its URL when the command is empty.
      std::fprintf(out, "  %s\t%s\t%s\n", pluginVis(m.name).c_str(), pluginVis(m.transport).c_str(),
                   pluginVis(m.command.empty() ? m.url : m.command).c_str());
    }
  }
}

int pluginShowCommand(const std::vector<std::string>& args, const pluginIO& io) {
  if (args.size() != 1) return io.fail("plugin show requires a plugin name", 2);
  foundPackage f;
  if (std::optional<int> code = findPackage(args[0], io, false, f)) return *code;
  const pluginpkg::Package& pkg = f.parsed.package;
  const pluginpkg::CapabilitySummary sum = pkg.CapabilitySummary();
  // The arguments must stay in the order of the labels in the format string, since nothing else
  // ties a count to its name.
  std::fprintf(io.out,
               "name: %s\nversion: %s\nenabled: %s\nkind: %s\nroot: %s\nsource: %s\nskills: %d\ncommands: %d\n"
               "prompts: %d\nhooks: %d\nmcpServers: %d\nthemes: %d\n",
               pluginVis(f.row.name).c_str(), pluginVis(f.row.version).c_str(), f.row.enabled ? "true" : "false",
               pluginVis(f.row.manifest_kind).c_str(), pluginVis(f.root).c_str(), pluginVis(f.row.source).c_str(),
               sum.skills, sum.commands, sum.prompts, sum.hooks, sum.mcp_servers, sum.themes);
  // The trust text goes through termtext::Visible instead of the one-line pluginVis, and fputs
  // adds no line break of its own.
  if (pkg.manifest.runtime)
    std::fputs(termtext::Visible(pluginpkg::RuntimeTrustText(pkg.manifest.runtime)).c_str(), io.out);
  // Passes the installed name, not one from the manifest, because two installed rows may point at
  // the same folder under different names.
  printPluginInventory(io.out, f.row.name, pkg.Inventory());
  for (const std::string& w : f.parsed.warnings) std::fprintf(io.out, "warning: %s\n", pluginVis(w).c_str());
  return 0;
}

// stat follows links, so a link to a directory counts. A path that cannot be examined counts as no
// directory.
bool pluginIsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A command containing a slash must exist and not be a directory, or the check fails. A bare name
// that PATH lacks gives a warning on standard output and still counts as success.
Error checkRuntimeCommand(const pluginpkg::RuntimeSpec& runtime, const std::string& root, const pluginIO& io) {
  // Expansion comes first because the choice between path and bare name is made on the expanded
  // text.
  std::string command = pluginpkg::ExpandRuntimeCommand(runtime.command, root);
  if (IsAbs(command) || command.find('/') != std::string::npos) {
    // A relative path is taken from the package root, not the working directory: "bin/run" under
    // "/p" is checked as "/p/bin/run".
    if (!IsAbs(command)) command = JoinPath(root, command);
    struct stat st;
    if (::stat(command.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return Errorf("runtime command not found: %s", command);
    }
    return Error();
  }
  if (!proc::LookPath(command).ok()) {
    std::fprintf(io.out, "warning: runtime command %s not found on PATH\n", quoteGo(command).c_str());
  }
  return Error();
}

// Stops with 1 at the first missing content root or failed runtime check, but lists all the hook
// issues it receives before failing. The order matters: the "ok" line may be printed after every
// other check has passed.
int pluginDoctorCommand(const std::vector<std::string>& args, const pluginIO& io) {
  if (args.size() != 1) return io.fail("plugin doctor requires a plugin name", 2);
  foundPackage f;
  if (std::optional<int> code = findPackage(args[0], io, true, f)) return *code;
  const pluginpkg::Package& pkg = f.parsed.package;
  // The requires and provides lists are printed for information and do not affect the exit code.
  if (!pkg.manifest.requires_.empty()) {
    std::fputs("requires:\n", io.out);
    for (const pluginpkg::CapabilityRef& r : pkg.manifest.requires_) {
      std::fprintf(io.out, "  %s/%s/%s range=%s%s\n", pluginVis(r.namespace_).c_str(), pluginVis(r.kind).c_str(),
                   pluginVis(r.id).c_str(), pluginVis(r.version_range).c_str(), r.optional ? " (optional)" : "");
    }
  }
  if (!pkg.manifest.provides.empty()) {
    std::fputs("provides:\n", io.out);
    for (const pluginpkg::CapabilityRef& p : pkg.manifest.provides) {
      std::fprintf(io.out, "  %s/%s/%s@%s\n", pluginVis(p.namespace_).c_str(), pluginVis(p.kind).c_str(),
                   pluginVis(p.id).c_str(), pluginVis(p.version).c_str());
    }
  }
  struct rootKind {
    const char* label;
    std::vector<std::string> roots;
  } kinds[] = {{"skill", pkg.SkillRoots()}, {"command", pkg.CommandRoots()}, {"prompt", pkg.PromptRoots()}};
  for (const rootKind& k : kinds) {
    for (const std::string& r : k.roots) {
      if (!pluginIsDir(r)) return io.fail(Sprintf("missing %s root: %s", k.label, r), 1);
    }
  }
  if (pkg.manifest.runtime) {
    std::fputs(termtext::Visible(pluginpkg::RuntimeTrustText(pkg.manifest.runtime)).c_str(), io.out);
    if (Error err = checkRuntimeCommand(*pkg.manifest.runtime, f.root, io)) return io.fail(err.Message(), 1);
  }
  for (const std::string& w : f.parsed.warnings) std::fprintf(io.out, "warning: %s\n", pluginVis(w).c_str());
  hook::RuntimeOptions options;
  char buf[4096];
  const std::string cwd = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  // A configuration that fails to load is ignored and the default options stay, so the verdict on
  // the plug-in does not hinge on it.
  if (Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly(cwd);
      cfg.ok() && *cfg) {
    const config::ShellConfig& shell = (*cfg)->tools.shell;
    // The shell preference is trimmed and lowercased, so " Bash " selects bash too; other values
    // leave the defaults.
    if (ToLowerASCII(TrimSpace(shell.prefer)) == "bash") options = hook::RuntimeOptionsForShell("bash", shell.path);
  }
  const std::vector<hook::PackageRuntimeIssue> issues = hook::CheckPackageRuntime(pkg, options);
  if (issues.empty()) {
    std::fprintf(io.out, "ok: %s (%s)\n", pluginVis(f.row.name).c_str(), pluginVis(CleanPath(f.root)).c_str());
    return 0;
  }
  for (const hook::PackageRuntimeIssue& i : issues) {
    std::fprintf(io.err, "unavailable %s hook: %s\n", pluginVis(i.event).c_str(), pluginVis(i.error.Message()).c_str());
  }
  // Closes the list of issues with one hint and supplies the exit code 1.
  return io.fail(
      "remediation: install Git for Windows, or configure [tools.shell] prefer=\"bash\" and path to a usable bash.exe",
      1);
}

// Serves both words; enabled carries the wanted state. The name is confirmed on standard output
// after SetEnabled has succeeded.
int pluginSetEnabledCommand(const std::vector<std::string>& args, bool enabled, const pluginIO& io) {
  if (args.size() != 1) return io.fail("plugin enable/disable requires a plugin name", 2);
  if (Error err = pluginpkg::SetEnabled(config::TarnwickHomeDir(), args[0], enabled)) {
    return io.fail(err.Message(), 1);
  }
  std::fprintf(io.out, "%s %s\n", enabled ? "enabled" : "disabled", pluginVis(args[0]).c_str());
  return 0;
}

}  // namespace

// Lowercasing and trimming come first, so "API_KEY" and " token " match the lowercase words below.
bool sensitiveMemberName(std::string_view key_in) {
  const std::string key = ToLowerASCII(TrimSpace(key_in));
  static const char* const kWords[] = {"apikey",    "api_key",     "api-key",     "access_key", "access-key",
                                       "accesskey", "private_key", "private-key", "privatekey", "secret",
                                       "token",     "password",    "passwd"};
  for (const char* word : kWords) {
    const std::string_view w(word);
    // Goes on after a hit that fails the boundary test, since a later one may pass: in
    // "tokens-token" the first hit is followed by "s", the second ends the key and matches.
    for (size_t at = key.find(w); at != std::string::npos; at = key.find(w, at + 1)) {
      if ((at == 0 || credentialBoundary(key, at - 1)) && credentialBoundary(key, at + w.size())) return true;
    }
  }
  // Needs a separator in front, so a bare "pwd" is not a match. In "my-pwd-file" the hit at 3 has
  // "-" at 2 and at 6, so it is.
  for (size_t at = key.find("pwd"); at != std::string::npos; at = key.find("pwd", at + 1)) {
    if (at > 0 && (key[at - 1] == '_' || key[at - 1] == '-') && credentialBoundary(key, at + 3)) return true;
  }
  return false;
}

Result<std::string> redactInstallSourceJSON(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value doc, json::Value::Parse(text));
  std::string plan_id;
  if (doc.IsObject()) {
    // Read from the original document, before the walk can alter it. A planId deeper in the
    // document is not restored.
    if (std::optional<json::Value> p = doc.Find("planId"); p && p->IsString()) plan_id = std::string(p->AsString());
  }
  std::string walked;
  appendRedacted(walked, doc);
  if (doc.IsObject() && !plan_id.empty()) {
    // The walk may have scrubbed the plan identifier; it is printed as made.
    TW_ASSIGN_OR_RETURN(json::Value again, json::Value::Parse(walked));
    std::string rebuilt = "{";
    bool first = true;
    for (const auto& [key, member] : again.Members()) {
      if (key == "planId") continue;
      if (!first) rebuilt += ',';
      first = false;
      json::AppendQuoted(rebuilt, key);
      rebuilt += ':';
      rebuilt += member.Raw();
    }
    // If planId was the sole member, first is still true and no comma is written, giving
    // {"planId":"p-1"}. Its place at the end does not matter, because the canonical form sorts the
    // keys.
    if (!first) rebuilt += ',';
    rebuilt += "\"planId\":" + json::Quote(plan_id) + "}";
    walked = std::move(rebuilt);
  }
  return json::Canonical(walked);
}

// Asking for help, or giving no words at all, prints the usage on err and exits with 0; an unknown
// word exits with 2.
int pluginCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const pluginIO io{out, err};
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    std::fputs(kPluginUsage, err);
    return 0;
  }
  const std::string& op = args[0];
  // Drops the subcommand word, so a handler sees its own first argument at index 0.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (op == "install") return pluginInstallCommand(rest, io);
  if (op == "remove" || op == "uninstall") return pluginRemoveCommand(rest, io);
  if (op == "list") return pluginListCommand(io);
  if (op == "show") return pluginShowCommand(rest, io);
  if (op == "doctor") return pluginDoctorCommand(rest, io);
  if (op == "enable" || op == "disable") return pluginSetEnabledCommand(rest, op == "enable", io);
  // Written directly instead of through fail, which would force the usage text onto one line.
  std::fprintf(err, "unknown plugin command %s\n\n%s", quoteGo(op).c_str(), kPluginUsage);
  return 2;
}

}  // namespace tw::cli
