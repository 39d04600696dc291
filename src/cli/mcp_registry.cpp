// `tarnwick mcp browse|search|install` over the MCP Registry client.

#include "cli/mcp_registry.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/mcp_command.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "mcpregistry/registry.h"
#include "termtext/termtext.h"
#include "termtext/visible_line.h"

namespace tw::cli {

namespace {

// Used when --limit is absent. This value does not pass through parseBrowseLimit, so a new one
// must itself lie between 1 and kMaxBrowseLimit.
constexpr int kDefaultBrowseLimit = 20;
// The error text in mcpBrowseWithClient spells out this number and has to change with it.
constexpr int kMaxBrowseLimit = 100;

// Writes by length, so the view needs no terminating zero and a percent sign in the text is an
// ordinary character.
void emitText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}
void emitLine(std::FILE* f, std::string_view text) {
  emitText(f, text);
  emitText(f, "\n");
}

// The whole word as a decimal integer from 1 to kMaxBrowseLimit.
bool parseBrowseLimit(std::string_view word, int& limit) {
  int v = 0;
  const char* end = word.data() + word.size();
  // from_chars stops at the first character that does not fit, so "5x" gives 5 with at short of
  // end and is refused. "-3" parses but fails the range, and an empty or overflowing word sets ec.
  // limit is written only on success.
  auto [at, ec] = std::from_chars(word.data(), end, v);
  if (ec != std::errc() || at != end || v < 1 || v > kMaxBrowseLimit) return false;
  limit = v;
  return true;
}

// Registry texts are outside input: a row never carries a control sequence
// or a tab of its own into the user's terminal.
std::string registryCell(std::string_view text) {
  // "Bad", an escape sequence, a tab and "title" come out as "Bad title", so the tabs between
  // columns stay the only ones in a row.
  return termtext::sanitizeExternalDisplayText(text);
}

}  // namespace

mcpregistry::Client defaultMCPRegistryClient() {
  mcpregistry::Client c;
  c.base_url = std::string(mcpregistry::kPublicBaseURL);
  // No http client: the registry client's own has the 15-second time-out.
  const std::string dir = config::CacheDir();
  if (!TrimSpace(dir).empty()) c.cache_path = JoinPath(dir, std::string(mcpregistry::kCacheFileName));
  return c;
}

int mcpBrowseCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  return mcpBrowseWithClient(defaultMCPRegistryClient(), words, out, err);
}

int mcpInstallCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  return mcpInstallWithClient(defaultMCPRegistryClient(), words, out, err);
}

// All words are checked before the search, so wrong usage costs no request. Flags and the query
// may come in any order.
int mcpBrowseWithClient(const mcpregistry::Client& client, const std::vector<std::string>& words, std::FILE* out,
                        std::FILE* err) {
  bool as_json = false;
  int limit = kDefaultBrowseLimit;
  bool have_query = false;
  std::string query;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      as_json = true;
    } else if (w == "--limit") {
      if (i + 1 >= words.size()) {
        emitLine(err, "mcp browse: --limit needs a value");
        return 2;
      }
      // The increment consumes the value; otherwise the loop would read it again as the query.
      if (!parseBrowseLimit(words[++i], limit)) {
        emitLine(err, "mcp browse: --limit must be between 1 and 100");
        return 2;
      }
    } else if (w.starts_with("-")) {
      // Flags match as whole words, so "--limit=5" ends here, and so does a query that begins with
      // a dash.
      emitText(err, Sprintf("mcp browse: unknown flag %q\n", w));
      return 2;
    } else if (have_query) {
      emitLine(err, "mcp browse: provide at most one search query");
      return 2;
    } else {
      // A flag of its own, because an empty word also counts as the query and a second one after
      // it must still be refused.
      have_query = true;
      query = w;
    }
  }

  Result<mcpregistry::QueryResult> got = client.Search(Background(), query, limit);
  if (!got.ok()) {
    emitLine(err, termtext::VisibleLine(got.error().Message()));
    return 1;
  }
  // A cached answer is still a success with status 0. The notice goes to err, so out holds nothing
  // but rows or JSON.
  if (got->cached)
    emitText(err,
             Sprintf("MCP Registry unavailable; showing cached results: %s\n", termtext::VisibleLine(got->warning)));
  // Gets the notice out before any result, which keeps the order right when both streams end in
  // the same place.
  std::fflush(err);

  // This branch comes before the check for no entries, so a script gets "[]" and not a sentence.
  // The texts skip registryCell here, since JSON writes control characters as escapes.
  if (as_json) {
    json::WriteOptions o;
    o.indented = true;
    o.indent = "  ";
    o.escape_html = true;
    o.trailing_newline = true;
    Result<std::string> text = json::Marshal(got->entries, std::move(o));
    if (!text.ok()) {
      emitLine(err, termtext::VisibleLine(text.error().Message()));
      return 1;
    }
    emitText(out, *text);
    return 0;
  }
  if (got->entries.empty()) {
    emitLine(out, "no MCP Registry servers matched");
    return 0;
  }
  std::string text;
  for (const mcpregistry::Entry& e : got->entries) {
    const std::string how = e.installable ? e.transport : "manual setup: " + e.unavailable_reason;
    // Name, version, transport or the reason against installing, and title, with the name standing
    // in for an empty title. Each cell is cleaned before joining, as cleaning the finished row
    // would also hit its separators.
    text += registryCell(e.name) + "\t" + registryCell(e.version) + "\t" + registryCell(how) + "\t" +
            registryCell(e.title.empty() ? e.name : e.title) + "\n";
  }
  emitText(out, text);
  return 0;
}

// Every failure returns before persistCLIInstalledMCP, so the user's file is left alone until the
// name is free and the server has answered.
int mcpInstallWithClient(const mcpregistry::Client& client, const std::vector<std::string>& words, std::FILE* out,
                         std::FILE* err) {
  if (words.empty()) {
    emitLine(err, "usage: tarnwick mcp install <registry-name> [--as <local-name>]");
    return 2;
  }
  const std::string registry_name(TrimSpace(words[0]));
  if (registry_name.empty() || registry_name.starts_with("-")) {
    emitLine(err, "mcp install: registry server name is required");
    return 2;
  }
  std::string local_name;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "--as") {
      emitText(err, Sprintf("mcp install: unknown argument %q\n", words[i]));
      return 2;
    }
    if (i + 1 >= words.size() || TrimSpace(words[i + 1]).empty()) {
      emitLine(err, "mcp install: --as needs a local name");
      return 2;
    }
    // A repeated --as overrides the earlier one: `--as first --as ev` installs as "ev".
    local_name = std::string(TrimSpace(words[++i]));
  }

  Result<mcpregistry::Client::Resolved> resolved = client.Resolve(Background(), registry_name);
  if (!resolved.ok()) {
    emitLine(err, termtext::VisibleLine(resolved.error().Message()));
    return 1;
  }
  // Fails for a server that needs manual setup. Without a local name the entry picks its own, such
  // as "everything-server" for "io.example/Everything-Server".
  Result<config::PluginEntry> made = resolved->entry.PluginEntry(local_name);
  if (!made.ok()) {
    emitLine(err, termtext::VisibleLine(made.error().Message()));
    return 1;
  }
  config::PluginEntry entry = std::move(*made);
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) {
    emitLine(err, termtext::VisibleLine(cfg.error().Message()));
    return 1;
  }
  // Compares the final local name, so --as can avoid a clash or cause one. The loaded
  // configuration includes the project's servers, whose names count as taken too.
  for (const config::PluginEntry& e : (*cfg)->plugins) {
    if (e.name == entry.name) {
      emitText(err, Sprintf("MCP server %q is already configured; choose another name with --as or remove it first\n",
                            entry.name));
      return 1;
    }
  }

  auto [result, probe_err] = probeMCPReadiness(entry);
  const bool needs_auth = result.State == "action_required";
  // A server waiting for a sign-in also reports an error but is installed, since signing in needs
  // the saved entry.
  if (probe_err && !needs_auth) {
    emitText(err, Sprintf("MCP server %q was not installed: %s\n", entry.name, termtext::VisibleLine(result.Message)));
    return 1;
  }
  // Takes the entry by value, so the name is still there for the messages below.
  if (Error e = persistCLIInstalledMCP(mcpCLIWorkspaceRoot(), entry)) {
    emitLine(err, termtext::VisibleLine(e.Message()));
    return 1;
  }
  // The registry's own spelling, which can differ in letter case from the word typed.
  const std::string& shown = resolved->entry.name;
  if (needs_auth && result.Action == "authenticate") {
    emitText(out, Sprintf("installed MCP Registry server %q as %q — authentication required; sign in with `tarnwick "
                          "mcp auth %s`\n",
                          shown, entry.name, termtext::VisibleLine(entry.name)));
  } else if (needs_auth) {
    emitText(out, Sprintf("installed MCP Registry server %q as %q — authentication required; finish authentication and "
                          "run `tarnwick mcp retry %s`\n",
                          shown, entry.name, entry.name));
  } else {
    emitText(out, Sprintf("installed MCP Registry server %q as %q — ready with %d tools\n", shown, entry.name,
                          result.ToolCount));
  }
  return 0;
}

}  // namespace tw::cli
