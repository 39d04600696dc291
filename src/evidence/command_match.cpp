/*
 * Decides whether a command someone claims to have run is backed by a recorded one, and answers
 * the ledger's questions about commands. A line is cut into segments, each segment into words, and
 * every claimed segment must find a partner among the recorded segments. The Ledger methods take
 * the mutex themselves and then scan the receipts, so they must not be called with it held.
 */
#include "evidence/command_match.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "evidence/effects.h"
#include "evidence/evidence.h"
#include "shellparse/shellparse.h"

namespace tw::evidence {
namespace {

// When the shell parser cannot split the line, it is cut at the separators as plain text, without
// regard to quotes. Blank pieces and pieces starting with # are dropped.
std::vector<std::string> segments(std::string_view line) {
  shellparse::SplitResult split = shellparse::SplitTopLevel(line);
  if (split.ok) return split.segments;
  std::vector<std::string> pieces{std::string(line)};
  for (std::string_view sep : {"&&", "||", ";", "|", "\n"}) {
    std::vector<std::string> next;
    for (const std::string& p : pieces)
      for (std::string& s : Split(p, sep)) next.push_back(std::move(s));
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string t(TrimSpace(p));
    if (t.empty() || HasPrefix(t, "#")) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> tokens(std::string_view segment) {
  shellparse::StaticFieldsResult f = shellparse::StaticFields(segment);
  if (f.message.empty()) return f.fields;
  std::vector<std::string> out;
  for (std::string piece : Fields(segment)) {
    piece.erase(std::remove_if(piece.begin(), piece.end(), [](char c) { return c == '"' || c == '\''; }), piece.end());
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// Word order and repeats are ignored and extra recorded words are allowed, so "go test ./..."
// matches "go test -v ./...". A one-word claim must be equal, or "make" would be satisfied by
// "make test".
bool segmentMatches(const std::vector<std::string>& c, const std::vector<std::string>& r) {
  if (c.empty() || r.empty()) return false;
  if (Join(c, " ") == Join(r, " ")) return true;
  if (c.size() == 1 || c[0] != r[0]) return false;
  std::set<std::string> have(r.begin(), r.end());
  return std::all_of(c.begin(), c.end(), [&](const std::string& t) { return have.count(t) != 0; });
}

// Reads the receipts without locking, so the caller holds the mutex. A start index past the end
// simply finds nothing.
bool matchesAny(std::string_view claim, const std::vector<Receipt>& rs, size_t from, bool want_success) {
  std::string_view c = TrimSpace(claim);
  if (c.empty()) return false;
  for (size_t i = from; i < rs.size(); ++i) {
    const Receipt& r = rs[i];
    if (r.success == want_success && IsShellToolName(r.tool_name) && CommandMatches(c, r.command)) return true;
  }
  return false;
}

}  // namespace

bool CommandMatches(std::string_view claim, std::string_view recorded) {
  std::vector<std::string> claimed = segments(claim);
  if (claimed.empty()) return false;
  std::vector<std::vector<std::string>> rec;
  for (const std::string& s : segments(recorded)) rec.push_back(tokens(s));
  // Several claimed segments may be met by the same recorded one, and their order is not compared.
  for (const std::string& s : claimed) {
    std::vector<std::string> ct = tokens(s);
    bool found = std::any_of(rec.begin(), rec.end(), [&](const auto& rt) { return segmentMatches(ct, rt); });
    if (!found) return false;
  }
  return true;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const {
  std::lock_guard lock(mu_);
  return matchesAny(command, receipts_, 0, true);
}

bool Ledger::HasFailedCommand(std::string_view command) const {
  std::lock_guard lock(mu_);
  return matchesAny(command, receipts_, 0, false);
}

bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t after) const {
  std::lock_guard lock(mu_);
  // The search begins strictly after the given index. Values below -1 are clamped first, since a
  // negative sum cast to size_t would become a huge index.
  return matchesAny(command, receipts_, after < -1 ? 0 : static_cast<size_t>(after + 1), true);
}

std::vector<std::string> Ledger::SuccessfulCommands(int limit) const {
  std::vector<std::string> out;
  if (limit < 1) return out;
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend() && out.size() < static_cast<size_t>(limit); ++it)
    if (it->success && IsShellToolName(it->tool_name) && !it->command.empty()) out.push_back(it->command);
  return out;
}

bool Ledger::HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const {
  std::vector<std::string> wanted = NormalizePaths(paths);
  if (wanted.empty()) return false;
  std::lock_guard lock(mu_);
  // Each path may be mentioned by a different receipt, but one path without a mention fails the
  // whole call.
  for (const std::string& p : wanted) {
    std::string w = ToLowerASCII(p);
    bool found = false;
    for (const Receipt& r : receipts_) {
      if (r.success && r.tool_name == "bash" && Contains(ToLowerASCII(ReplaceAll(r.command, "\\", "/")), w)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace tw::evidence
