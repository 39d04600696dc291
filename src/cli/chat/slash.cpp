/*
 * Keeps the built-in slash commands in one constant table and derives from it the lists that
 * completion and help show. builtinSlashSpecs copies the rows and looks up their hints in the
 * current language; the two item builders filter that copy and move its strings into completion
 * entries. Alias lookup reads the table directly. Renaming and fuzzy filtering work on whatever
 * list the caller passes, so they also serve entries that are not in the table. Nothing is cached
 * here, so a list built before a language change keeps its old hints.
 */
#include "cli/chat/slash.h"

#include "base/strings.h"
#include "i18n/messages.h"

namespace tw::cli::chat {
namespace {

using Field = std::string i18n::Messages::*;

// The hint is a pointer to a member of Messages rather than a text, so the constant table stays
// free of language and the text is chosen when the specs are built.
struct Row {
  const char* name;
  const char* alias;  // or nullptr
  const char* insert;
  Field hint;  // nullptr for the fixed text of "/setup"
  bool descend;
  bool help;
};

constexpr const char* kSetupHint = "Configure model connections";

// Row order is the order of the completion and help lists, and alias lookup takes the first row
// that matches, so names and aliases must not repeat. A new row also needs a handler in
// runSlashCommand and an entry in builtinSlashAvailable, since that list is kept separately.
const Row kTable[] = {
    {"/compact", nullptr, "/compact ", &i18n::Messages::CmdCompact, false, true},
    {"/context", nullptr, "/context", &i18n::Messages::CmdContext, false, true},
    {"/new", nullptr, "/new ", &i18n::Messages::CmdNew, false, true},
    {"/clear", nullptr, "/clear", &i18n::Messages::CmdClear, false, true},
    {"/cls", nullptr, "/cls", &i18n::Messages::CmdCls, false, true},
    {"/resume", nullptr, "/resume ", &i18n::Messages::CmdResume, false, true},
    {"/rename", nullptr, "/rename ", &i18n::Messages::CmdRename, false, true},
    {"/rewind", nullptr, "/rewind", &i18n::Messages::CmdRewind, false, true},
    {"/tree", nullptr, "/tree", &i18n::Messages::CmdTree, false, true},
    {"/branch", nullptr, "/branch ", &i18n::Messages::CmdBranch, false, true},
    {"/switch", nullptr, "/switch ", &i18n::Messages::CmdSwitchBranch, false, true},
    {"/todo", nullptr, "/todo", &i18n::Messages::CmdTodo, false, true},
    {"/mcp", nullptr, "/mcp", &i18n::Messages::CmdMcp, false, true},
    {"/plugins", "/plugin", "/plugins", &i18n::Messages::CmdPlugins, false, true},
    {"/model", nullptr, "/model", &i18n::Messages::CmdModel, true, true},
    {"/status", nullptr, "/status", &i18n::Messages::CmdStatus, false, true},
    {"/preset", nullptr, "/preset ", &i18n::Messages::CmdPreset, true, true},
    {"/provider", nullptr, "/provider", &i18n::Messages::CmdProvider, true, true},
    {"/skills", "/skill", "/skills", &i18n::Messages::CmdSkill, false, true},
    {"/reload-cmd", nullptr, "/reload-cmd", &i18n::Messages::CmdReloadCmd, false, true},
    {"/reload", nullptr, "/reload", &i18n::Messages::CmdReload, false, true},
    {"/hooks", nullptr, "/hooks ", &i18n::Messages::CmdHooks, true, true},
    {"/paste-image", nullptr, "/paste-image", &i18n::Messages::CmdPasteImage, false, false},
    {"/output-style", "/output-styles", "/output-style", &i18n::Messages::CmdOutputStyle, false, true},
    {"/verbose", nullptr, "/verbose", &i18n::Messages::CmdVerbose, false, true},
    {"/mouse", nullptr, "/mouse", &i18n::Messages::CmdMouse, false, true},
    {"/diff-fold", nullptr, "/diff-fold", &i18n::Messages::CmdDiffFold, false, true},
    {"/sandbox", nullptr, "/sandbox", &i18n::Messages::CmdSandbox, false, true},
    {"/effort", nullptr, "/effort ", &i18n::Messages::CmdEffort, true, false},
    {"/reasoning-language", nullptr, "/reasoning-language ", &i18n::Messages::CmdReasonLang, true, true},
    {"/theme", nullptr, "/theme ", &i18n::Messages::CmdTheme, true, false},
    {"/language", nullptr, "/language ", &i18n::Messages::CmdLanguage, true, true},
    {"/currency", nullptr, "/currency ", &i18n::Messages::CmdCurrency, true, true},
    {"/setup", "/auth", "/setup", nullptr, false, true},
    {"/help", "/?", "/help", &i18n::Messages::CmdHelp, false, true},
    {"/docs", "/tarnwick:docs", "/docs ", &i18n::Messages::CmdDocs, false, true},
    {"/memory", nullptr, "/memory ", &i18n::Messages::CmdMemory, false, true},
    {"/plan", nullptr, "/plan", &i18n::Messages::CmdPlan, false, true},
    {"/goal", nullptr, "/goal ", &i18n::Messages::CmdGoal, true, false},
    {"/remember", nullptr, "/remember ", &i18n::Messages::CmdRemember, false, false},
    {"/forget", nullptr, "/forget ", &i18n::Messages::CmdForget, false, false},
    {"/quit", "/exit", "/quit", &i18n::Messages::CmdQuit, false, false},
    {"/copy", nullptr, "/copy", &i18n::Messages::CmdCopy, false, true},
    {"/recover-context", nullptr, "/recover-context", &i18n::Messages::ProtocolRecoveryLabel, false, true},
    {"/export", nullptr, "/export", &i18n::Messages::CmdExport, false, true},
};

std::string lowerASCII(std::string_view s) {
  return ToLowerASCII(s);
}

}  // namespace

std::vector<builtinSlashSpec> builtinSlashSpecs() {
  const i18n::Messages& m = i18n::Current();
  std::vector<builtinSlashSpec> out;
  out.reserve(std::size(kTable));
  for (const Row& r : kTable) {
    builtinSlashSpec s;
    s.name = r.name;
    if (r.alias != nullptr) s.aliases.push_back(r.alias);
    s.insert = r.insert;
    // A null member pointer must not be applied, so the row without one takes the fixed text.
    s.hint = r.hint != nullptr ? m.*(r.hint) : std::string(kSetupHint);
    s.descend = r.descend;
    s.showInHelp = r.help;
    out.push_back(std::move(s));
  }
  return out;
}

// The specs are a temporary that lives as long as the loop, so their strings can be moved out. No
// row of the table sets hidden, so at present none is skipped.
std::vector<compItem> builtinSlashItems() {
  std::vector<compItem> out;
  for (builtinSlashSpec& s : builtinSlashSpecs()) {
    if (s.hidden) continue;
    out.push_back(compItem{std::move(s.name), std::move(s.insert), std::move(s.hint), s.descend});
  }
  return out;
}

// Help rows are for reading only, so they carry no insert text and never descend.
std::vector<compItem> builtinSlashHelpItems() {
  std::vector<compItem> out;
  for (builtinSlashSpec& s : builtinSlashSpecs()) {
    if (!s.showInHelp) continue;
    out.push_back(compItem{std::move(s.name), "", std::move(s.hint), false});
  }
  return out;
}

// Compares the whole trimmed text, so the caller must cut off arguments first: "/exit" gives
// "/quit", but "/exit now" comes back unchanged.
std::string canonicalBuiltinSlashCommand(std::string_view text) {
  std::string_view t = TrimSpace(text);
  for (const Row& r : kTable) {
    if (t == r.name || (r.alias != nullptr && t == r.alias)) return r.name;
  }
  return std::string(t);
}

// Edits the list in place and returns the same reference. The from text is read again after the
// label has been overwritten, so it must not be a view into that label.
std::vector<compItem>& renameSlashItem(std::vector<compItem>& items, std::string_view from, std::string_view to) {
  if (from == to) return items;
  for (compItem& it : items) {
    if (it.label != from) continue;
    it.label = std::string(to);
    // Only the prefix is replaced, so a trailing blank survives: renaming "/docs" to "/manual"
    // turns the insert "/docs " into "/manual ". An insert that doesn't start with the old name is
    // left as it is.
    if (HasPrefix(it.insert, from)) it.insert = std::string(to) + it.insert.substr(from.size());
    break;
  }
  return items;
}

// Sorts matches into three groups and joins them, keeping the incoming order inside each. Empty
// typed text returns the list unfiltered.
std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view typed) {
  if (typed.empty()) return items;
  const std::string t = lowerASCII(typed);
  // The command named exactly comes first, so Enter runs what was typed
  // ("/reload", not "/reload-cmd").
  std::vector<compItem> exact, first, second;
  for (const compItem& it : items) {
    const std::string l = lowerASCII(it.label);
    if (l == t) {
      exact.push_back(it);
      continue;
    }
    if (HasPrefix(l, t)) {
      first.push_back(it);
      continue;
    }
    // j is the next typed character still to be found. For "/rld" against "/reload", the scan
    // takes "/", "r", "l" and "d", skipping "e", "o" and "a", so j reaches 4 and the label
    // matches. Taking the earliest occurrence each time is enough: it leaves the most text for the
    // characters that follow.
    size_t j = 0;
    for (size_t i = 0; i < l.size() && j < t.size(); ++i) {
      if (l[i] == t[j]) ++j;
    }
    if (j == t.size()) second.push_back(it);
  }
  exact.insert(exact.end(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  exact.insert(exact.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  return exact;
}

}  // namespace tw::cli::chat
