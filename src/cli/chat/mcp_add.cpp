// The add grammar of MCP servers and the default names of a server.

#include "cli/chat/mcp_add.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"

namespace tw::cli::chat {

namespace {

// Removes at most one occurrence of the suffix per call, so callers loop over several suffixes and
// the order of their list matters. With keepShort, a string of three characters or fewer is left
// as it is.
void dropSuffixOnce(std::string& s, std::string_view suffix, bool keepShort) {
  if (keepShort && s.size() <= 3) return;
  if (HasSuffix(s, suffix)) s.resize(s.size() - suffix.size());
}

// The words after the name: flags first, then the command and its arguments
// (after a "--", the command may begin with "-").
Result<config::PluginEntry> parseAddFlags(std::string name, const std::vector<std::string>& words, size_t from) {
  // A single left-to-right pass in which flags fill the entry until the first word without a
  // leading "-", or "--", hands the rest to the command. In "fs --env A=1 npx --env B=2" only A=1
  // reaches env; the second --env and B=2 stay arguments of npx.
  config::PluginEntry e;
  e.name = std::move(name);
  bool has_url = false, has_command = false;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      if (i + 1 >= words.size()) return Error::New("mcp add: -- requires a command argv");
      has_command = true;
      e.command = words[i + 1];
      // The check above guarantees i + 2 <= words.size(), so a command without arguments gives an
      // empty range.
      e.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 2, words.end());
      break;
    }
    if (!HasPrefix(w, "-")) {
      has_command = true;
      e.command = w;
      e.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    std::string flag = w, value;
    // Splitting at the first "=" keeps later ones in the value: "--env=A=b=c" becomes flag "--env"
    // and value "A=b=c".
    if (size_t eq = w.find('='); eq != std::string::npos) {
      flag = w.substr(0, eq);
      value = w.substr(eq + 1);
    } else if (flag == "--http" || flag == "--streamable-http" || flag == "--sse" || flag == "--env" ||
               flag == "--header") {
      if (i + 1 >= words.size()) return Errorf("mcp add: %s needs a value", flag);
      // The next word is consumed whatever it looks like, even with a leading "-"; advancing i
      // keeps it from being read as a flag or as the command.
      value = words[++i];
    } else {
      return Errorf("mcp add: unknown flag %q", w);
    }
    if (flag == "--http" || flag == "--streamable-http") {
      e.type = "http";
      e.url = value;
      has_url = true;
    } else if (flag == "--sse") {
      e.type = "sse";
      e.url = value;
      has_url = true;
    } else if (flag == "--env" || flag == "--header") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || TrimSpace(std::string_view(value).substr(0, eq)).empty()) {
        return Errorf("mcp add: %s expects KEY=VALUE, got %q", flag, value);
      }
      (flag == "--env" ? e.env : e.headers)[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      // Reached by unknown flags written with "=", such as "--foo=1", which pass the split above
      // without a name check.
      return Errorf("mcp add: unknown flag %q", w);
    }
  }
  // Checked after the loop because a URL flag may come before the command.
  if (has_url && has_command) return Error::New("mcp add: specify a command OR a --http/--sse URL, not both");
  if (!has_url && !has_command) return Error::New("mcp add: need a command (stdio) or a --http/--sse URL");
  return e;
}

}  // namespace

bool looksLikeRemoteMCPURL(std::string_view word) {
  // Only the prefix is tested, and case-sensitively; the rest of the URL is not validated here.
  const std::string_view w = TrimSpace(word);
  return HasPrefix(w, "http://") || HasPrefix(w, "https://");
}

// Reduces text to a-z, 0-9 and single inner dashes. Characters outside the kept set and the three
// separators vanish instead of becoming dashes: "My Server_2.0" gives "myserver-2-0". The result
// is empty when no letter or digit is left.
std::string sanitizeMCPName(std::string_view text) {
  const std::string lower = ToLowerASCII(TrimSpace(text));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '-' || c == '.' || c == '_') {
      out += '-';
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  // Each round removes one dash from the first pair, so "a---b" passes through "a--b" to "a-b".
  for (size_t at; (at = out.find("--")) != std::string::npos;) out.erase(at, 1);
  return out;
}

std::string defaultMCPNameFromURL(std::string_view raw) {
  Result<url::URL> u = url::Parse(TrimSpace(raw));
  if (u.ok()) {
    std::string host = ToLowerASCII(u->Hostname());
    if (!host.empty()) {
      if (HasPrefix(host, "www.")) host = host.substr(4);
      std::string name = sanitizeMCPName(host.substr(0, host.find('.')));
      if (!name.empty()) return name;
    }
  }
  return "remote-mcp";
}

// Finds the first word that is neither an option nor the value of a listed option: {"-y",
// "--package", "foo", "bar"} gives "bar". After "--" even a word with a leading "-" counts. Empty
// when there is none.
std::string firstMCPCommandOperand(const std::vector<std::string>& args) {
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string w(TrimSpace(args[i]));
    if (w.empty()) continue;
    if (options) {
      if (w == "--") {
        options = false;
        continue;
      }
      if (HasPrefix(w, "-")) {
        for (const char* v : {"-p", "--package", "-c", "--call", "--node-options", "--python"}) {
          if (w == v) {
            // Skips the option's value too. The "--package=foo" form does not match the list, so
            // there only the word itself is skipped.
            ++i;
            break;
          }
        }
        continue;
      }
    }
    return w;
  }
  return "";
}

std::string defaultMCPNameFromArgv(std::string_view command, const std::vector<std::string>& args) {
  std::string launcher = Base(command);
  for (std::string_view s : {".exe", ".cmd", ".bat"}) dropSuffixOnce(launcher, s, true);
  launcher = ToLowerASCII(launcher);
  std::string operand;
  if (launcher == "npx" || launcher == "uvx" || launcher == "bunx" || launcher == "node") {
    operand = firstMCPCommandOperand(args);
  } else if (launcher == "uv" && !args.empty() && args[0] == "run") {
    // "run" is left out, otherwise it would be found as the operand and become the name.
    operand = firstMCPCommandOperand(std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (launcher == "python" || launcher == "python3" || launcher == "py") {
    bool found = false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-m") {
        if (i + 1 < args.size()) {
          operand = args[i + 1];
          found = true;
        }
        // Only the first "-m" counts; if nothing follows it, the general operand search takes
        // over.
        break;
      }
    }
    if (!found) operand = firstMCPCommandOperand(args);
  } else {
    operand = std::string(command);
  }
  // Must be computed before the next line replaces an empty operand with the command, because the
  // launcher check at the end depends on it.
  const bool is_command = operand.empty() || operand == command;
  if (operand.empty()) operand = std::string(command);
  std::string cand = Base(operand);
  if (size_t at = cand.find('@'); at != std::string::npos && at > 0) cand.resize(at);
  for (std::string_view s : {".js", ".exe", ".cmd", ".bat"}) dropSuffixOnce(cand, s, false);
  std::string name = sanitizeMCPName(cand);
  if (name.empty()) return "mcp-server";
  // A bare launcher says nothing about the server, so "python3" alone gives "mcp-server". An
  // operand that happens to be called "node" keeps its name, as is_command is false then.
  if (is_command) {
    for (const char* l : {"npx", "uvx", "bunx", "node", "uv", "python", "python3", "py"}) {
      if (launcher == l) return "mcp-server";
    }
  }
  return name;
}

Result<config::PluginEntry> parseMCPAdd(const std::vector<std::string>& words) {
  if (words.empty()) return Error::New("mcp add: missing server name, command, or URL");
  if (words[0] == "--") {
    if (words.size() < 2) return Error::New("mcp add: -- requires a command argv");
    config::PluginEntry e;
    e.command = words[1];
    e.args.assign(words.begin() + 2, words.end());
    e.name = defaultMCPNameFromArgv(e.command, e.args);
    if (e.name.empty()) {
      return Error::New("mcp add: could not derive a server name from the command; pass an explicit name");
    }
    return e;
  }
  if (looksLikeRemoteMCPURL(words[0]) && (words.size() == 1 || (!words[1].empty() && HasPrefix(words[1], "-")))) {
    std::string name = defaultMCPNameFromURL(words[0]);
    if (words.size() == 1) {
      config::PluginEntry e;
      e.name = std::move(name);
      e.type = "http";
      e.url = words[0];
      return e;
    }
    std::vector<std::string> again = {name, "--http", words[0]};
    again.insert(again.end(), words.begin() + 1, words.end());
    return parseMCPAdd(again);
  }
  const std::string name(TrimSpace(words[0]));
  if (name.empty() || HasPrefix(name, "-")) {
    return Errorf("mcp add: first argument must be the server name, got %q", words[0]);
  }
  if (words.size() > 1 && words[1] == "--") {
    if (words.size() < 3) return Error::New("mcp add: -- requires a command argv");
    config::PluginEntry e;
    e.name = name;
    e.command = words[2];
    e.args.assign(words.begin() + 3, words.end());
    return e;
  }
  // Starts after the name; a name alone leaves the loop with nothing to read and ends in the "need
  // a command" error.
  return parseAddFlags(name, words, 1);
}

}  // namespace tw::cli::chat
