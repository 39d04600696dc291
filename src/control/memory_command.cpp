// The /memory command: parsing, the dispatch of its subcommands and the
// reports. Changes go through the session's memory operations; the reports
// read the set's stores directly.

#include "control/memory_command.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/error.h"
#include "base/strings.h"
#include "i18n/messages.h"
#include "memory/memory.h"
#include "memory/set.h"

namespace tw::control {

namespace {

// Turns the text of a /memory command into one reply string. The text is split into a lower-cased
// subcommand and its arguments, the arguments are checked, and the dispatcher then calls a change
// or a report. Reports on the set hold a shared snapshot of it while they read its stores. Pin,
// unpin and verify read a memory, alter that copy and hand it to the session's save, while restore
// and recover leave the work to the session. Failures come back as reply text, and no state is
// kept here between calls.
std::string noneText() {
  return i18n::Current().ListMemoryNone;
}

// Splitting into fields and joining them with single spaces removes line breaks, so a stored text
// of several lines cannot break the layout of a report. Text of nothing but whitespace becomes
// empty, which callers use to leave out a field.
std::string memoryOneLine(std::string_view s) {
  return Join(Fields(s), " ");
}

// Falls back to the name when the title is blank, with dashes shown as spaces: an untitled
// "use-tabs" is listed as "use tabs".
std::string memoryDisplayTitle(std::string_view title, std::string_view name) {
  std::string t = memoryOneLine(title);
  if (!t.empty()) return t;
  std::string n(name);
  std::replace(n.begin(), n.end(), '-', ' ');
  return n;
}

std::string formatMemoryTime(const Time& t) {
  if (t.IsZero()) return "unknown";
  // A time that has no wall-time form is still printed, through the UTC formatter, instead of
  // failing the whole report.
  if (Result<WallTime> w = t.ToWallTime(); w.ok()) return FormatRFC3339(*w);
  return t.In(Zone::UTC()).FormatRFC3339Nano();
}

// Project directory first, then the global one. Blank paths are skipped, and a global path equal
// to the project path is dropped so that the summary does not name the same directory twice.
std::vector<std::string> memoryStoreDirs(std::string_view project, std::string_view global) {
  std::vector<std::string> out;
  const std::string p(TrimSpace(project));
  const std::string g(TrimSpace(global));
  if (!p.empty()) out.push_back(p);
  if (!g.empty() && g != p) out.push_back(g);
  return out;
}

Time nowUTC() {
  return Time::FromWallTime(RealClock().Now());
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct parsedCommand {
  std::string sub;
  std::string args;
};

// The leading "/memory" is optional. Only the subcommand is lower-cased; names and paths in the
// arguments keep their case, so "/memory PIN My-Note" gives "pin" and "My-Note". Blank text gives
// two empty strings, which the dispatcher answers with the summary.
parsedCommand parseMemoryCommand(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (HasPrefix(t, "/memory")) t = TrimSpace(t.substr(7));
  if (t.empty()) return {};
  const size_t sp = t.find_first_of(" \t");
  if (sp == std::string_view::npos) return {ToLower(t), ""};
  return {ToLower(t.substr(0, sp)), std::string(TrimSpace(t.substr(sp + 1)))};
}

// Takes the whole rest of the command as one argument, so a path with spaces works with or without
// quotes. One matching pair of single or double quotes is stripped; an argument of just two quotes
// ends up empty and is an error like a missing one.
Result<std::string> singleMemoryArgument(std::string_view args) {
  std::string_view t = TrimSpace(args);
  // The size check keeps a lone quote character from matching itself as both the opening and the
  // closing one.
  if (t.size() > 1 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    t = TrimSpace(t.substr(1, t.size() - 2));
  }
  if (t.empty()) return Error::New("missing argument");
  return std::string(t);
}

Result<std::pair<std::string, int>> parseMemoryRestore(std::string_view args) {
  std::vector<std::string> f = Fields(args);
  // The reference cannot contain spaces here, since exactly two fields are accepted and quotes are
  // not interpreted.
  if (f.size() != 2) return Error::New("expected reference and revision");
  const std::string& r = f[1];
  // At most nine digits are let through, so the largest value is 999999999, which fits a 32-bit
  // int and keeps std::stoi from throwing. Signs, letters and longer numbers leave n at 0 and fail
  // the check below together with a literal 0.
  bool digits =
      !r.empty() && r.size() <= 9 && std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int n = digits ? std::stoi(r) : 0;
  if (n <= 0) return Error::New("revision must be positive");
  return std::make_pair(f[0], n);
}

// Changes the activation by reading the memory, altering the copy and saving it through the
// session. The target is "pinned" or "relevant", as chosen by the dispatcher.
std::string setMemoryActivation(MemoryControl& mc, std::string_view ref, std::string_view target) {
  std::shared_ptr<const memory::Set> set = mc.Memory();
  if (!set) return noneText();
  std::optional<memory::Memory> m = set->store.Read(ref);
  if (!m) return Sprintf("memory %q not found", ref);
  std::string current = memory::NormalizeActivation(m->activation);
  // An unset activation counts as "relevant", so unpinning a memory that was never pinned is
  // answered with "already relevant" and saves nothing.
  if (current.empty()) current = "relevant";
  if (current == target) return Sprintf("%s is already %s", m->name, target);
  m->activation = std::string(target);
  if (Result<std::string> saved = mc.SaveMemory(*m); !saved.ok()) {
    return "memory activation: " + saved.error().Message();
  }
  return Sprintf("%s is now %s (takes effect in session-context on the next real user turn)", m->name, target);
}

// Renews the verification time and saves the memory with its other fields as they were read.
std::string verifyMemory(MemoryControl& mc, std::string_view ref) {
  std::shared_ptr<const memory::Set> set = mc.Memory();
  if (!set) return noneText();
  std::optional<memory::Memory> m = set->store.Read(ref);
  if (!m) return Sprintf("memory %q not found", ref);
  // Taken before the save because the reply is built from it: a memory found at revision 4 is
  // reported as 4 -> 5.
  const int found = m->revision;
  m->last_verified_at = nowUTC();
  if (Result<std::string> saved = mc.SaveMemory(*m); !saved.ok()) return "memory verify: " + saved.error().Message();
  // The reply counts on the save making exactly the next revision.
  return Sprintf("%s verified; freshness clock renewed (revision %d -> %d)", m->name, found, found + 1);
}

std::string renderMemoryRecall(const memory::RecallResult& r) {
  // "none" needs the query, the hits and the suppression text all to be empty. A recall that ran
  // but matched nothing still shows its query and budget.
  if (TrimSpace(r.query).empty() && r.hits.empty() && r.suppressed.empty()) return "last memory recall: none";
  std::string out = "last memory recall\n  query=" + memoryOneLine(r.query) + "\n";
  out += Sprintf("  budget=%d/%d omitted=%d", r.used_chars, r.char_budget, r.omitted);
  if (!r.suppressed.empty()) out += " suppressed=" + memoryOneLine(r.suppressed);
  out += "\n";
  for (const memory::RecallHit& h : r.hits) {
    char score[64];
    // Fixed to three decimals, so a score of 0.12345 is shown as 0.123; snprintf bounds the write
    // to the buffer.
    std::snprintf(score, sizeof score, "%.3f", h.score);
    out += Sprintf("  id=%s revision=%d scope=%s type=%s freshness=%s score=%s\n", h.memory.id, h.memory.revision,
                   memory::NormalizeFactScope(h.memory.scope), memory::NormalizeType(h.memory.type), h.freshness,
                   std::string(score));
    out += Sprintf("    name=%s reason=%s\n", h.memory.name, memoryOneLine(h.reason));
  }
  return trimTrailingNewlines(std::move(out));
}

// Lists the active memory together with its earlier revisions, newest first. The reference is
// resolved through the store first, and the history is then asked for by the id found, so a name
// works as well as an id.
std::string renderMemoryRevisions(MemoryControl& mc, std::string_view ref) {
  std::shared_ptr<const memory::Set> set = mc.Memory();
  if (!set) return noneText();
  std::optional<memory::Memory> active = set->store.Read(ref);
  if (!active) return Sprintf("memory revisions: memory %q not found", ref);
  std::vector<memory::Memory> rows{*active};
  for (memory::Memory& m : mc.MemoryRevisions(active->id)) rows.push_back(std::move(m));
  // The active row was put in first, and a stable sort keeps it ahead of a history row that
  // carries the same revision number.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const memory::Memory& a, const memory::Memory& b) { return a.revision > b.revision; });
  std::string out = Sprintf("memory revisions id=%s name=%s\n", active->id, active->name);
  for (size_t i = 0; i < rows.size(); ++i) {
    const memory::Memory& m = rows[i];
    // Both conditions are needed: with revisions 6, 6 and 5 only the first row is labelled active,
    // although the second has the same number.
    const char* label = i == 0 && m.revision == active->revision ? "active" : "history";
    out += Sprintf("  revision=%d %s updated=%s scope=%s type=%s description=%s\n", m.revision, label,
                   formatMemoryTime(m.updated_at), memory::NormalizeFactScope(m.scope), memory::NormalizeType(m.type),
                   memoryOneLine(m.description));
  }
  return trimTrailingNewlines(std::move(out));
}

std::string renderMemoryArchives(const memory::Set* set) {
  if (!set) return noneText();
  const std::vector<memory::ArchivedMemory> archived = set->store.ListArchived();
  if (archived.empty()) return "archived memories: none";
  std::string out = i18n::Current().ListMemoryArchived + "\n";
  for (const memory::ArchivedMemory& a : archived) {
    const memory::Memory& m = a.memory;
    // The path in parentheses is the argument that /memory recover expects, so it is printed
    // unchanged.
    out += Sprintf("  [%s](%s)\n", memoryDisplayTitle(m.title, m.name), a.path);
    out += "    id=" + m.id + "\n";
    out += Sprintf("    revision=%d scope=%s type=%s archived=%s\n", m.revision, memory::NormalizeFactScope(m.scope),
                   memory::NormalizeType(m.type), formatMemoryTime(a.archived_at));
    if (std::string d = memoryOneLine(m.description); !d.empty()) out += "    description=" + d + "\n";
  }
  out += "recover with /memory recover <archive-path>";
  return out;
}

// Precedence is the position in the set's document list, counted from 1, so the order of that list
// must run from low to high. The caller chooses whether an import also names the file it came
// from; the summary leaves that out.
void appendDocuments(std::string& out, const memory::Set& set, bool with_sources) {
  int n = 0;
  for (const instruction::Document& d : set.docs) {
    out += Sprintf("  precedence=%d scope=%s path=%s\n", ++n, d.scope, d.path);
    if (!TrimSpace(d.directory).empty()) out += "    directory=" + d.directory + "\n";
    for (const instruction::Import& i : d.imports) {
      out += with_sources ? Sprintf("    import=%s source=%s\n", i.path, i.source_path) : "    import=" + i.path + "\n";
    }
  }
}

std::string renderMemoryInstructions(const memory::Set* set) {
  // A set without documents but with diagnostics still gets a report, so that problems in loading
  // instructions stay visible.
  if (!set || (set->docs.empty() && set->instruction_diagnostics.empty())) return "instructions: none";
  std::string out = "instructions (low -> high precedence)\n";
  appendDocuments(out, *set, true);
  if (!set->instruction_diagnostics.empty()) {
    out += "diagnostics\n";
    for (const instruction::Diagnostic& d : set->instruction_diagnostics) {
      std::string source = d.source_path.empty() ? d.path : d.source_path;
      if (d.line > 0) source += ":" + std::to_string(d.line);
      out += Sprintf("  code=%s source=%s path=%s message=%s\n", d.code, source, d.path, memoryOneLine(d.message));
    }
  }
  return trimTrailingNewlines(std::move(out));
}

// Lists the active memories that have a subject key, ordered by the normalized key. Those without
// a key are skipped.
std::string renderMemorySubjects(const memory::Set* set) {
  if (!set) return noneText();
  std::vector<std::pair<std::string, std::string>> lines;
  for (const memory::Memory& m : set->store.ListAll()) {
    std::string key = memory::NormalizeSubjectKey(m.subject_key);
    if (key.empty()) continue;
    std::string line = Sprintf("  %s -> id=%s scope=%s name=%s %s", key, m.id, memory::NormalizeFactScope(m.scope),
                               m.name, memoryOneLine(m.description));
    // The key is moved only after the line has been formatted from it; it travels beside the line
    // so that the sort compares keys and not rendered text.
    lines.emplace_back(std::move(key), std::move(line));
  }
  if (lines.empty()) {
    return "no subject keys in use\nassign one with remember's subject_key to track single-valued facts (e.g. "
           "project.package_manager)";
  }
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "subject keys (one active value per scope+subject)";
  // The line break goes before each entry, so the reply ends without one and needs no trimming.
  for (const auto& [key, line] : lines) out += "\n" + line;
  return out;
}

}  // namespace

std::string RenderMemorySummary(const memory::Set* set, Time now) {
  if (!set) return noneText();
  const std::vector<memory::Memory> active = set->store.ListAll();
  const std::vector<memory::ArchivedMemory> archived = set->store.ListArchived();
  // Archived memories alone are enough for a summary; the "none" text needs documents, active and
  // archived memories all to be absent.
  if (set->docs.empty() && active.empty() && archived.empty()) return noneText();
  if (now.IsZero()) now = nowUTC();
  const i18n::Messages& t = i18n::Current();
  std::string out = "memory\n";
  if (!set->docs.empty()) {
    out += "\ninstructions (low -> high precedence)\n";
    appendDocuments(out, *set, false);
  }
  if (!active.empty()) {
    out += "\n" + t.ListMemorySaved + "\n";
    for (const memory::Memory& m : active) {
      out += Sprintf("  [%s](%s.md)\n", memoryDisplayTitle(m.title, m.name), m.name);
      out += "    id=" + m.id + "\n";
      out += Sprintf("    revision=%d scope=%s type=%s freshness=%s%s\n", m.revision,
                     memory::NormalizeFactScope(m.scope), memory::NormalizeType(m.type), memory::FreshnessFor(m, now),
                     memory::NormalizeActivation(m.activation) == "pinned" ? " activation=pinned" : "");
      if (std::string d = memoryOneLine(m.description); !d.empty()) out += "    description=" + d + "\n";
    }
  }
  // The archive report has no final line break, so one is added here to keep the "stored under"
  // lines apart from its recover hint.
  if (!archived.empty()) out += "\n" + renderMemoryArchives(set) + "\n";
  if (!active.empty() || !archived.empty()) {
    for (const std::string& d : memoryStoreDirs(set->store.dir, set->store.global_dir))
      out += "  stored under " + d + "\n";
  }
  out += "\n" + std::string(TrimSpace(t.MemoryEditHint)) + "\n" + std::string(kMemoryUsage);
  return trimTrailingNewlines(std::move(out));
}

// Dispatches on the lower-cased subcommand. Arguments are checked before the session is asked for
// anything, so a malformed command gets its usage line even when no memory set is loaded.
std::string MemoryCommandText(MemoryControl* control, std::string_view text) {
  if (!control) return noneText();
  MemoryControl& mc = *control;
  const parsedCommand p = parseMemoryCommand(text);
  const std::string& sub = p.sub;
  auto usage = [&](std::string_view tail) { return "usage: /memory " + sub + std::string(tail); };
  // These forms ignore further arguments, unlike the reports below, which answer extra words with
  // their usage line.
  if (sub.empty() || sub == "list" || sub == "summary") {
    // The local shared pointer keeps the set alive while the report works on the raw pointer, even
    // if the session swaps in a reloaded set meanwhile.
    std::shared_ptr<const memory::Set> set = mc.Memory();
    return RenderMemorySummary(set.get(), nowUTC());
  }
  if (sub == "pin" || sub == "unpin") {
    Result<std::string> ref = singleMemoryArgument(p.args);
    if (!ref.ok()) return usage(" <id-or-name>");
    return setMemoryActivation(mc, *ref, sub == "pin" ? "pinned" : "relevant");
  }
  if (sub == "recall") {
    if (!p.args.empty()) return "usage: /memory recall";
    return renderMemoryRecall(mc.LastMemoryRecall());
  }
  if (sub == "verify") {
    Result<std::string> ref = singleMemoryArgument(p.args);
    if (!ref.ok()) return "usage: /memory verify <id-or-name>";
    return verifyMemory(mc, *ref);
  }
  if (sub == "revisions") {
    Result<std::string> ref = singleMemoryArgument(p.args);
    if (!ref.ok()) return "usage: /memory revisions <id-or-name>";
    return renderMemoryRevisions(mc, *ref);
  }
  if (sub == "restore") {
    Result<std::pair<std::string, int>> r = parseMemoryRestore(p.args);
    if (!r.ok()) return "usage: /memory restore <id-or-name> <revision>";
    Result<memory::Memory> m = mc.RestoreMemory(r->first, r->second);
    if (!m.ok()) return "memory restore: " + m.error().Message();
    // The numbers come from the memory the session returned, not from the request: restoring
    // revision 1 of a memory at revision 5 reports revision 6.
    return Sprintf("restored %s as revision=%d id=%s scope=%s", m->name, m->revision, m->id,
                   memory::NormalizeFactScope(m->scope));
  }
  if (sub == "recover") {
    Result<std::string> path = singleMemoryArgument(p.args);
    if (!path.ok()) return "usage: /memory recover <archive-path>";
    Result<memory::Memory> m = mc.RestoreArchivedMemory(*path);
    if (!m.ok()) return "memory recover: " + m.error().Message();
    return Sprintf("recovered %s as revision=%d id=%s scope=%s", m->name, m->revision, m->id,
                   memory::NormalizeFactScope(m->scope));
  }
  if (sub == "archived" || sub == "archives") {
    if (!p.args.empty()) return "usage: /memory archived";
    std::shared_ptr<const memory::Set> set = mc.Memory();
    return renderMemoryArchives(set.get());
  }
  if (sub == "subjects") {
    if (!p.args.empty()) return "usage: /memory subjects";
    std::shared_ptr<const memory::Set> set = mc.Memory();
    return renderMemorySubjects(set.get());
  }
  if (sub == "instructions") {
    if (!p.args.empty()) return "usage: /memory instructions";
    std::shared_ptr<const memory::Set> set = mc.Memory();
    return renderMemoryInstructions(set.get());
  }
  return "unknown /memory subcommand " + sub + "\n" + std::string(kMemoryUsage);
}

}  // namespace tw::control
