// Completion of slash command arguments: the fixed tables of the commands
// the front ends know and the items made from the session's data (models,
// providers, MCP servers, skills, plug-ins, memories). The tables are built
// per call; the session data is loaded only for the commands that use it.

#include <set>

#include "base/strings.h"
#include "control/slash_commands.h"

namespace tw::control {

namespace {

using argItems = std::vector<SlashItem>;

// Builds one item. Without an insert text the label itself is inserted; an insert with a trailing
// blank, such as "show ", finishes the word so that the next can be typed at once. In the tables
// below `descend` is set on entries whose next word has completions of its own.
SlashItem argItem(std::string label, std::string hint, std::string insert = "", bool descend = false) {
  SlashItem i;
  // The label is copied here before it is moved from below, so these two statements must keep
  // their order.
  i.Insert = insert.empty() ? label : std::move(insert);
  i.Label = std::move(label);
  i.Hint = std::move(hint);
  i.Descend = descend;
  return i;
}

// One item per name, in list order. Only with a non-empty mark does a name equal to `marked` get
// that mark as its hint in place of the common one: with "acme/b" marked "current", "acme/a" keeps
// the empty hint and "acme/b" shows "current".
argItems nameItems(const std::vector<std::string>& list, std::string_view hint = {}, std::string_view marked = {},
                   std::string_view mark = {}) {
  argItems out;
  for (const std::string& n : list) {
    out.push_back(argItem(n, !mark.empty() && n == marked ? std::string(mark) : std::string(hint)));
  }
  return out;
}

argItems goalItems() {
  return {argItem("status", "show active goal and budget runtime"),
          argItem("pause", "pause the running goal (keeps all state)"),
          argItem("resume", "resume a paused goal (adds one turn slice)"), argItem("clear", "stop goal mode")};
}

argItems themeItems() {
  argItems out = {argItem("auto", "mode \xc2\xb7 detect system or terminal background"),
                  argItem("light", "mode \xc2\xb7 force light shell"),
                  argItem("dark", "mode \xc2\xb7 force dark shell")};
  static constexpr std::string_view kThemes[][3] = {
      {"graphite", "dark", "warm clay accent"},
      {"ember", "dark", "hot orange accent"},
      {"aurora", "dark", "cool teal accent"},
      {"midnight", "dark", "quiet violet accent"},
      {"sandstone", "light", "default warm light accent"},
      {"porcelain", "light", "soft violet light accent"},
      {"linen", "light", "muted coral light accent"},
      {"glacier", "light", "cool blue accent"},
  };
  // The second and third columns are joined into the hint; only the name is matched and inserted.
  for (const auto& t : kThemes)
    out.push_back(argItem(std::string(t[0]), std::string(t[1]) + " \xc2\xb7 " + std::string(t[2])));
  return out;
}

std::string effortHint(std::string_view level) {
  static constexpr std::string_view kHints[][2] = {
      {"low", "lighter reasoning"},      {"medium", "balanced reasoning"}, {"high", "tarnwick reasoning"},
      {"xhigh", "extra deep reasoning"}, {"max", "maximum reasoning"},     {"auto", "use the model default"},
  };
  for (const auto& h : kHints) {
    if (h[0] == level) return std::string(h[1]);
  }
  return "";
}

argItems skillNames(const std::vector<skill::Skill>& skills) {
  argItems out;
  for (const skill::Skill& s : skills) out.push_back(argItem(s.Name, s.Scope));
  return out;
}

// One word means that the subcommand itself is being typed, two that its argument is; past that
// nothing is offered.
argItems skillItems(const std::vector<std::string>& words, const ArgData& d) {
  const size_t n = words.size();
  if (n == 1) {
    return {argItem("show", "show a skill's body", "show ", true),
            argItem("enable", "enable a disabled skill", "enable ", true),
            argItem("disable", "disable an enabled skill", "disable ", true),
            argItem("new", "scaffold a new skill", "new "), argItem("paths", "show discovery paths")};
  }
  // "cat" is accepted although the table above does not offer it. Enabling draws on the disabled
  // list, showing and disabling on `Skills`.
  if (n == 2 && (words[1] == "show" || words[1] == "cat" || words[1] == "disable")) return skillNames(d.Skills);
  if (n == 2 && words[1] == "enable") return skillNames(d.DisabledSkills);
  return {};
}

argItems mcpItems(const std::vector<std::string>& words, std::string_view prefix, const ArgData& d) {
  const size_t n = words.size();
  if (n == 1) {
    return {argItem("add", "connect a server", "add ", true),
            argItem("connect", "connect a configured MCP server", "connect ", true),
            argItem("show", "show MCP server details", "show ", true),
            argItem("tools", "show MCP server tools", "tools ", true),
            argItem("remove", "disconnect a server", "remove ", true),
            argItem("import", "import MCP servers from cc-switch")};
  }
  // The caller's word list begins with the command, so with the count of one handled above a
  // second word exists here.
  const std::string& sub = words[1];
  if (sub == "add") {
    // This test comes before the count check below, since options may follow at any later
    // position: "/mcp add name --h" offers "--http" and "--header", while "/mcp add x" offers
    // nothing.
    if (!HasPrefix(prefix, "-")) return {};
    return {argItem("--http", "Streamable HTTP URL", "--http "), argItem("--sse", "legacy SSE URL", "--sse "),
            argItem("--env", "KEY=VALUE (stdio)", "--env "), argItem("--header", "KEY=VALUE (remote)", "--header ")};
  }
  if (n != 2) return {};
  if (sub == "show" || sub == "tools") {
    argItems out;
    std::set<std::string> seen;
    // A name found in several lists keeps its first place, and blank names are dropped: {"fs",
    // "git"}, {"git", " ", "web"} and {"web"} give fs, git, web. Names are compared untrimmed.
    for (const std::vector<std::string>* list : {&d.ServerNames, &d.ConfiguredMCP, &d.DisconnectedMCP}) {
      for (const std::string& name : *list) {
        if (TrimSpace(name).empty() || !seen.insert(name).second) continue;
        out.push_back(argItem(name, ""));
      }
    }
    return out;
  }
  // "rm" works as an alias without appearing in the table; removal is offered for connected
  // servers only.
  if (sub == "rm" || sub == "remove") return nameItems(d.ServerNames, "connected");
  if (sub == "connect") return nameItems(d.DisconnectedMCP, "configured");
  return {};
}

argItems memoryItems(const std::vector<std::string>& words, const ArgData& d) {
  const size_t n = words.size();
  if (n == 1) {
    return {argItem("recall", "show the latest automatic recall decision"),
            argItem("revisions", "show revision history", "revisions ", true),
            argItem("restore", "restore an older revision", "restore ", true),
            argItem("archived", "show archived facts"),
            argItem("recover", "recover an archived fact", "recover ", true),
            argItem("instructions", "show precedence, imports, and diagnostics")};
  }
  if (n == 2 && words[1] == "recover") {
    argItems out;
    // The label stays the bare path so that the typed prefix can match it, while the inserted text
    // is the path in double quotes.
    for (const std::string& p : d.MemoryArchives) out.push_back(argItem(p, "", "\"" + p + "\""));
    return out;
  }
  if (n == 2 && (words[1] == "restore" || words[1] == "revisions")) return nameItems(d.MemoryRefs);
  return {};
}

}  // namespace

// Splits the text after its last blank: the finished words before it select a table, the prefix
// after it filters that table. For "/mcp show g" the start is 10, the words are "/mcp" and "show",
// and the prefix "g" keeps "git" among the server names.
SlashArgItemsResult SlashArgItemsLazy(std::string_view text, const std::function<ArgData()>& load) {
  SlashArgItemsResult r;
  const size_t first = text.find_first_of(" \t");
  // Until a blank follows the command word there is no argument to complete, and the result keeps
  // start 0 and found false.
  if (first == std::string_view::npos) return r;
  const std::string_view cmd = text.substr(0, first);
  const size_t last = text.find_last_of(" \t");
  const size_t from = last + 1;
  r.start = static_cast<int>(from);
  const std::string_view before = text.substr(0, from);
  const std::string_view prefix = text.substr(from);
  const std::vector<std::string> words = Fields(before);
  const size_t n = words.size();
  // Each branch below calls this at most once, which keeps the loader to one run; an empty loader
  // gives empty data.
  auto data = [&load] { return load ? load() : ArgData{}; };
  argItems produced;
  if (cmd == "/goal") {
    if (n == 1) produced = goalItems();
  } else if (cmd == "/hooks") {
    if (n == 1) produced = {argItem("list", "list active hooks")};
  } else if (cmd == "/theme") {
    if (n == 1) produced = themeItems();
  } else if (cmd == "/currency") {
    if (n == 1) {
      produced = {argItem("auto", "follow the resolved CLI locale"), argItem("CNY", "Chinese yuan pricing"),
                  argItem("USD", "US dollar pricing")};
    }
  } else if (cmd == "/language") {
    if (n == 1) {
      produced = {argItem("auto", "auto-detect from TARNWICK_LANG / locale"), argItem("en", "English"),
                  argItem("zh", "\xe4\xb8\xad\xe6\x96\x87")};
    }
  } else if (cmd == "/reasoning-language") {
    if (n == 1) {
      produced = {argItem("auto", "follow conversation language"), argItem("zh", "prefer Chinese visible reasoning"),
                  argItem("en", "prefer English visible reasoning")};
    }
  } else if (cmd == "/model") {
    const ArgData d = data();
    if (n == 1) produced = nameItems(d.ModelRefs, "", d.CurrentModel, "current");
  } else if (cmd == "/provider") {
    const ArgData d = data();
    if (n == 1) produced = nameItems(d.ProviderNames, "", d.CurrentProvider, "current");
  } else if (cmd == "/effort") {
    const ArgData d = data();
    if (n == 1) {
      for (const std::string& l : d.EffortLevels) produced.push_back(argItem(l, effortHint(l)));
    }
  } else if (cmd == "/plugin" || cmd == "/plugins") {
    const ArgData d = data();
    if (n == 1) {
      produced = {argItem("show", "show plugin capabilities and usage", "show ", true)};
    } else if (n == 2 && (words[1] == "show" || words[1] == "cat")) {
      produced = nameItems(d.PluginNames);
    }
  } else if (cmd == "/skill" || cmd == "/skills") {
    produced = skillItems(words, data());
  } else if (cmd == "/mcp") {
    produced = mcpItems(words, prefix, data());
  } else if (cmd == "/memory") {
    produced = memoryItems(words, data());
  } else {
    return r;
  }
  // Only known commands get here; the flag stays true even when no item is left after filtering.
  r.found = true;
  const std::string lower_prefix = ToLower(prefix);
  for (SlashItem& i : produced) {
    // Both sides are lowered, so "c" finds "CNY"; an empty prefix keeps every label.
    if (!HasPrefix(ToLower(i.Label), lower_prefix)) continue;
    // An item whose insert text is exactly the typed word would change nothing and is left out:
    // "/goal status" has 6 + 6 = 12 bytes and offers no item. "/skill show" still offers "show ",
    // because the trailing blank is not typed yet.
    if (before.size() + i.Insert.size() == text.size() && HasPrefix(text.substr(from), i.Insert)) continue;
    r.items.push_back(std::move(i));
  }
  return r;
}

SlashArgItemsResult SlashArgItems(std::string_view text, const ArgData& data) {
  // Capturing by reference is enough because the loader is called only before SlashArgItemsLazy
  // returns; the data is copied only for commands that load it.
  return SlashArgItemsLazy(text, [&data] { return data; });
}

}  // namespace tw::control
