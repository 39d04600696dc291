/*
 * Works out what can stand at the cursor from a tree of commands and the words before it. The main
 * function walks those words from the root, moving to a subcommand when one matches and
 * remembering a flag that still waits for its value. What the walk ends with decides the answer:
 * values for a waiting flag or after "=", flag names for a dash word, or else subcommand names.
 * Run-time values are asked for only in the value branches. Lookups return pointers into the tree,
 * so it must outlive them.
 */
#include "cli/complete/engine.h"

#include <unordered_set>

#include "base/strings.h"

namespace tw::cli::complete {

namespace {

// A boolean flag stands alone, so the next word is not its value; "true" and "false" are offered
// only after "=".
bool takesValue(cliCompletionValueKind k) {
  return k != completionValueNone && k != completionValueBool;
}

std::vector<std::string> allFlagNames(const cliCompletionSpec& node) {
  std::vector<std::string> out;
  for (const cliCompletionFlag& f : node.flags) out.insert(out.end(), f.names.begin(), f.names.end());
  return stableUniqueCompletionValues(out);
}

// Takes the list by value so that matches can be moved out; order is kept.
std::vector<std::string> withPrefix(std::vector<std::string> in, std::string_view prefix) {
  if (prefix.empty()) return in;
  std::vector<std::string> out;
  for (std::string& s : in) {
    if (s.starts_with(prefix)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> sourceValues(const ValueSource& values, cliCompletionValueKind kind) {
  // Calling an empty std::function would throw, so a missing source counts as no values.
  return values ? values(kind) : std::vector<std::string>{};
}

const cliCompletionSpec* findSubcommand(const cliCompletionSpec& node, std::string_view word) {
  for (const cliCompletionSpec& sub : node.subcommands) {
    if (sub.name == word) return &sub;
    for (const std::string& a : sub.aliases) {
      // An alias leads to the same node, though only the main name is ever offered.
      if (a == word) return &sub;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> stableUniqueCompletionValues(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(in.size());
  for (const std::string& s : in) {
    std::string_view t = TrimSpace(s);
    // Trimming comes before both tests, so " b" and "b" count as one value and a blank string as
    // none.
    if (t.empty() || seen.count(t)) continue;
    out.emplace_back(t);
    seen.insert(t);
  }
  // The views above point into `in`, which outlives them.
  return out;
}

// Splits at the first "=": "--output-format=s" looks up "--output-format" and sets has_equals. The
// flag stays null when the node has no such name, even if has_equals is set.
FlagLookup cliCompletionLookupFlag(const cliCompletionSpec& node, std::string_view word) {
  FlagLookup r;
  std::string_view name = word;
  if (size_t eq = word.find('='); eq != std::string_view::npos) {
    r.has_equals = true;
    name = word.substr(0, eq);
  }
  for (const cliCompletionFlag& f : node.flags) {
    for (const std::string& n : f.names) {
      if (n == name) {
        r.flag = &f;
        return r;
      }
    }
  }
  return r;
}

std::vector<std::string> completionFlagValues(const cliCompletionFlag& flag, const ValueSource& values) {
  switch (flag.kind) {
    case completionValueBool:
      return {"true", "false"};
    case completionValueText:
      return stableUniqueCompletionValues(flag.values);
    // The fixed words come before the identifiers, and an identifier equal to one of them is
    // dropped.
    case completionValueSession: {
      std::vector<std::string> out = flag.values;
      std::vector<std::string> ids = sourceValues(values, completionValueSessionID);
      out.insert(out.end(), ids.begin(), ids.end());
      return stableUniqueCompletionValues(out);
    }
    case completionValueModel:
    case completionValueSessionID:
      return stableUniqueCompletionValues(sourceValues(values, flag.kind));
    case completionValueNone:
    case completionValuePath:
      break;
  }
  return {};
}

std::vector<std::string> cliCompletionCandidatesWithValues(int64_t index, const std::vector<std::string>& words,
                                                           const ValueSource& values, const cliCompletionSpec& root) {
  if (index < 0) return {};
  const size_t at = static_cast<size_t>(index);
  // An index past the last word means the cursor is on a new, still empty word.
  const std::string current = at < words.size() ? words[at] : std::string();

  const cliCompletionSpec* node = &root;
  const cliCompletionFlag* pending = nullptr;
  bool positional = false;
  // Words from the cursor on are ignored, and the limit keeps a large index inside the list.
  const size_t end = std::min(at, words.size());
  // Word 0 is the program name, which the root already stands for.
  for (size_t i = 1; i < end; ++i) {
    const std::string& w = words[i];
    if (pending) {
      // A session reference may be left out before another flag.
      const bool skipped = pending->kind == completionValueSession && w.starts_with("-") && !w.starts_with("---");
      // Cleared in both cases: the word either was the value or shows that it was left out, and is
      // then read as a flag below.
      pending = nullptr;
      if (!skipped) continue;
    }
    FlagLookup found = cliCompletionLookupFlag(*node, w);
    if (found.flag) {
      // With "=" the value is already in this word, so the next one is free.
      if (takesValue(found.flag->kind) && !found.has_equals) pending = found.flag;
      continue;
    }
    if (w.starts_with("-")) continue;  // a flag this node does not have
    // After a plain argument no later word selects a subcommand: in "tarnwick foo run" the node
    // stays the root.
    if (!positional) {
      if (const cliCompletionSpec* sub = findSubcommand(*node, w)) {
        node = sub;
        continue;
      }
    }
    positional = true;
  }

  if (pending) {
    // Nothing is offered for a path, so that the shell can complete file names itself.
    if (pending->kind == completionValuePath) return {};
    if (pending->kind == completionValueSession && current.starts_with("-")) {
      return withPrefix(allFlagNames(*node), current);
    }
    return withPrefix(completionFlagValues(*pending, values), current);
  }
  if (size_t eq = current.find('='); eq != std::string::npos) {
    FlagLookup found = cliCompletionLookupFlag(*node, current);
    // An unknown flag, or one without a value, falls through to the checks below.
    if (found.flag && found.flag->kind != completionValueNone) {
      const std::string flag_part = current.substr(0, eq);
      const std::string_view typed = std::string_view(current).substr(eq + 1);
      std::vector<std::string> out;
      for (const std::string& v : completionFlagValues(*found.flag, values)) {
        // The flag is put back in front because the candidate replaces the whole word: typed "s"
        // matches "stream-json" and gives "--output-format=stream-json".
        if (v.starts_with(typed)) out.push_back(flag_part + "=" + v);
      }
      return out;
    }
  }
  if (current.starts_with("-")) return withPrefix(allFlagNames(*node), current);
  // Once a plain argument has been given, a subcommand can no longer follow, so nothing is
  // offered.
  if (!positional) {
    std::vector<std::string> names;
    names.reserve(node->subcommands.size());
    for (const cliCompletionSpec& sub : node->subcommands) names.push_back(sub.name);
    return withPrefix(stableUniqueCompletionValues(names), current);
  }
  return {};
}

}  // namespace tw::cli::complete
