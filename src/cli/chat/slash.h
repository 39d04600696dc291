#pragma once

// The built-in slash commands (the fixed table of 44, with aliases, the text
// completion inserts and the hint shown beside them), the catalog entry
// type of every completion list, and the fuzzy filter of command names.

#include <string>
#include <string_view>
#include <vector>

namespace tw::cli::chat {

struct builtinSlashSpec {
  std::string name;  // canonical, with its "/"
  std::vector<std::string> aliases;
  std::string insert;  // a trailing blank marks a command that takes an argument
  std::string hint;
  bool descend = false;
  bool showInHelp = false;
  bool hidden = false;
};

// One entry of the slash catalog and of every completion list.
struct compItem {
  std::string label;
  std::string insert;
  std::string hint;
  bool descend = false;
  bool operator==(const compItem&) const = default;
};

// A fresh copy of the table, hints in the current language.
std::vector<builtinSlashSpec> builtinSlashSpecs();
std::vector<compItem> builtinSlashItems();
std::vector<compItem> builtinSlashHelpItems();
// The canonical name of a built-in's name or alias (trimmed, case kept);
// any other text trimmed and unchanged.
std::string canonicalBuiltinSlashCommand(std::string_view text);
// Whether this build runs the built-in command of that canonical name; the
// others answer "<command> is not available in this build yet" and /help
// marks them.
bool builtinSlashAvailable(std::string_view canonicalName);
// Renames the first item labelled `from` (and the same prefix of its insert).
std::vector<compItem>& renameSlashItem(std::vector<compItem>& items, std::string_view from, std::string_view to);
// Labels beginning with the typed text first, then labels holding its
// characters in order; each group in catalog order; compared in lower case.
std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view typed);

}  // namespace tw::cli::chat
