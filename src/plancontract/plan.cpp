#include "plancontract/plan.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"

namespace tw::plancontract {

TW_JSON_DEFINE(Assumption);
TW_JSON_DEFINE(Step);
TW_JSON_DEFINE(Plan);

namespace {

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

// Entries trimmed; empty entries and repeats of an earlier kept one dropped.
std::vector<std::string> cleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& raw : in) {
    std::string s = trimmed(raw);
    if (s.empty()) continue;
    bool seen = false;
    for (const std::string& kept : out) {
      if (kept == s) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

// The index of the first step holding each identifier.
std::unordered_map<std::string_view, size_t> indexByID(const std::vector<Step>& steps) {
  std::unordered_map<std::string_view, size_t> out;
  out.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) out.emplace(steps[i].ID, i);
  return out;
}

// The phase of every step: following ParentID links, a link that names no
// step or the step itself ends the chain, and a link that would close a loop
// (visiting steps in plan order) is treated as absent.
std::vector<std::string> phasesOf(const std::vector<Step>& steps) {
  const size_t n = steps.size();
  const auto by_id = indexByID(steps);
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> parent(n, kNone);
  for (size_t i = 0; i < n; ++i) {
    if (steps[i].ParentID.empty()) continue;
    auto it = by_id.find(steps[i].ParentID);
    if (it == by_id.end() || it->second == i) continue;
    parent[i] = it->second;
  }
  // Cut the links that close loops.
  std::vector<unsigned char> state(n, 0);  // 0 unseen, 1 on the current chain, 2 done
  std::vector<size_t> chain;
  for (size_t i = 0; i < n; ++i) {
    chain.clear();
    size_t cur = i;
    while (cur != kNone && state[cur] == 0) {
      state[cur] = 1;
      chain.push_back(cur);
      const size_t next = parent[cur];
      if (next != kNone && state[next] == 1) {
        parent[cur] = kNone;
        break;
      }
      cur = next;
    }
    for (size_t c : chain) state[c] = 2;
  }
  // The links now form a forest: the phase is the identifier of the root.
  std::vector<std::string> phase(n);
  std::vector<unsigned char> done(n, 0);
  for (size_t i = 0; i < n; ++i) {
    chain.clear();
    size_t cur = i;
    while (!done[cur] && parent[cur] != kNone) {
      chain.push_back(cur);
      cur = parent[cur];
    }
    // cur is a root or already has its phase.
    std::string root_phase = done[cur] ? phase[cur] : std::string();
    if (!done[cur]) done[cur] = 1;  // a root's phase is empty
    std::string below = root_phase.empty() ? steps[cur].ID : root_phase;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      phase[*it] = below;
      done[*it] = 1;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (phase[i] == steps[i].ID) phase[i].clear();
  }
  return phase;
}

struct siblingGroup {
  std::string phase;            // empty: the group of phases
  std::vector<size_t> members;  // step indexes in plan order
};

// The group of phases first (always present), then one group per distinct
// phase identifier in the order each first occurs.
std::vector<siblingGroup> siblingGroups(const std::vector<Step>& steps, const std::vector<std::string>& phase) {
  std::vector<siblingGroup> groups(1);
  std::unordered_map<std::string_view, size_t> at;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (phase[i].empty()) {
      groups[0].members.push_back(i);
      continue;
    }
    auto [it, fresh] = at.emplace(phase[i], groups.size());
    if (fresh) groups.push_back(siblingGroup{phase[i], {}});
    groups[it->second].members.push_back(i);
  }
  return groups;
}

// The members in dependency order, and whether they hold a cycle (the steps
// left then follow in their original order).
std::pair<std::vector<size_t>, bool> sortSiblings(const std::vector<Step>& steps, const std::vector<size_t>& members) {
  if (members.size() < 2) return {members, false};
  std::unordered_map<std::string_view, std::vector<size_t>> in_group;
  for (size_t m = 0; m < members.size(); ++m) in_group[steps[members[m]].ID].push_back(m);
  std::vector<unsigned char> taken(members.size(), 0);
  std::vector<size_t> out;
  out.reserve(members.size());
  auto ready = [&](size_t m) {
    for (const std::string& dep : steps[members[m]].DependsOn) {
      auto it = in_group.find(dep);
      if (it == in_group.end()) continue;
      for (size_t other : it->second) {
        if (other != m && !taken[other]) return false;
      }
    }
    return true;
  };
  while (out.size() < members.size()) {
    bool took = false;
    for (size_t m = 0; m < members.size(); ++m) {
      if (taken[m] || !ready(m)) continue;
      taken[m] = 1;
      out.push_back(members[m]);
      took = true;
      break;
    }
    if (!took) {
      for (size_t m = 0; m < members.size(); ++m) {
        if (!taken[m]) out.push_back(members[m]);
      }
      return {std::move(out), true};
    }
  }
  return {std::move(out), false};
}

std::vector<size_t> orderedIndexes(const std::vector<Step>& steps) {
  if (steps.empty()) return {};
  const std::vector<std::string> phase = phasesOf(steps);
  const std::vector<siblingGroup> groups = siblingGroups(steps, phase);
  std::unordered_map<std::string_view, const siblingGroup*> by_phase;
  for (size_t g = 1; g < groups.size(); ++g) by_phase.emplace(groups[g].phase, &groups[g]);
  std::vector<size_t> out;
  out.reserve(steps.size());
  for (size_t p : sortSiblings(steps, groups[0].members).first) {
    out.push_back(p);
    auto it = by_phase.find(steps[p].ID);
    if (it == by_phase.end()) continue;
    for (size_t s : sortSiblings(steps, it->second->members).first) out.push_back(s);
    by_phase.erase(it);  // a repeated phase identifier lists its sub-steps once
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A leading "- ", "* ", "+ " or "<digits>. " / "<digits>) " removed.
std::string withoutListMarker(std::string_view text) {
  if (HasPrefix(text, "- ") || HasPrefix(text, "* ") || HasPrefix(text, "+ ")) return trimmed(text.substr(2));
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i > 0 && i + 1 < text.size() && (text[i] == '.' || text[i] == ')') && text[i + 1] == ' ') {
    return trimmed(text.substr(i + 2));
  }
  return std::string(text);
}

void appendSection(std::string& out, std::string_view title) {
  if (!out.empty()) out += "\n\n";
  out += "**";
  out += title;
  out += "**";
}

std::string_view trimmedView(std::string_view s) {
  return TrimSpace(s);
}

}  // namespace

Plan Normalize(const Plan& plan) {
  Plan out;
  out.ID = trimmed(plan.ID);
  out.Revision = plan.Revision <= 0 ? 1 : plan.Revision;
  out.Objective = trimmed(plan.Objective);
  out.RequiresApproval = plan.RequiresApproval;
  out.NonGoals = cleanList(plan.NonGoals);
  for (const Assumption& a : plan.Assumptions) {
    std::string text = trimmed(a.Text);
    if (text.empty()) continue;
    out.Assumptions.push_back(Assumption{std::move(text), trimmed(a.Confirm)});
  }
  out.Steps.reserve(plan.Steps.size());
  for (const Step& s : plan.Steps) {
    std::string title = trimmed(s.Title);
    if (title.empty()) continue;
    Step n;
    n.ID = trimmed(s.ID);
    n.ParentID = trimmed(s.ParentID);
    n.Title = std::move(title);
    n.DependsOn = cleanList(s.DependsOn);
    n.VerifiedFiles = cleanList(s.VerifiedFiles);
    n.CandidateFiles = cleanList(s.CandidateFiles);
    n.Risks = cleanList(s.Risks);
    out.Steps.push_back(std::move(n));
  }
  // Identifiers: the first holder keeps one; the rest are numbered.
  std::unordered_set<std::string> used;
  for (Step& s : out.Steps) {
    if (s.ID.empty()) continue;
    if (!used.insert(s.ID).second) s.ID.clear();
  }
  int counter = 1;
  for (Step& s : out.Steps) {
    if (!s.ID.empty()) continue;
    std::string id;
    for (;; ++counter) {
      id = Sprintf("plan_step_%s%d", counter < 10 ? "0" : "", counter);
      if (!used.contains(id)) break;
    }
    ++counter;
    used.insert(id);
    s.ID = std::move(id);
  }
  // Parents: every step under the phase at the top of its chain.
  const std::vector<std::string> phase = phasesOf(out.Steps);
  for (size_t i = 0; i < out.Steps.size(); ++i) out.Steps[i].ParentID = phase[i];
  // Dependencies: only other steps of the plan, each once.
  for (Step& s : out.Steps) {
    std::vector<std::string> deps;
    for (std::string& d : s.DependsOn) {
      if (d == s.ID || !used.contains(d)) continue;
      deps.push_back(std::move(d));
    }
    s.DependsOn = std::move(deps);  // already free of repeats
  }
  return out;
}

Error Validate(const Plan& plan) {
  std::vector<Error> problems;
  if (trimmedView(plan.Objective).empty()) problems.push_back(Error::New("plan has no objective"));
  if (plan.Steps.empty()) problems.push_back(Error::New("plan has no steps"));
  if (plan.Steps.size() > static_cast<size_t>(kMaxSteps)) {
    problems.push_back(
        Errorf("plan has %d steps; the limit is %d", static_cast<long long>(plan.Steps.size()), kMaxSteps));
  }
  std::unordered_set<std::string_view> seen;
  for (const Step& s : plan.Steps) {
    if (trimmedView(s.Title).empty()) problems.push_back(Errorf("step %q has no title", s.ID));
    const std::string_view id = trimmedView(s.ID);
    if (id.empty()) {
      problems.push_back(Errorf("step %q has no id", s.Title));
    } else if (!seen.insert(id).second) {
      problems.push_back(Errorf("step id %q is used more than once", id));
    }
  }
  if (!plan.Steps.empty()) {
    const std::vector<std::string> phase = phasesOf(plan.Steps);
    for (const siblingGroup& g : siblingGroups(plan.Steps, phase)) {
      if (!sortSiblings(plan.Steps, g.members).second) continue;
      std::vector<std::string> ids;
      ids.reserve(g.members.size());
      for (size_t m : g.members) ids.push_back(plan.Steps[m].ID);
      problems.push_back(Errorf("steps %s form a dependency cycle", joined(ids, ", ")));
    }
  }
  return Join(std::move(problems));
}

std::vector<Step> Ordered(const Plan& plan) {
  std::vector<Step> out;
  for (size_t i : orderedIndexes(plan.Steps)) out.push_back(plan.Steps[i]);
  return out;
}

Diff Compare(const Plan& previous, const Plan& next) {
  const Plan prev = Normalize(previous);
  const Plan cur = Normalize(next);
  Diff d;
  d.FromRevision = prev.Revision;
  d.ToRevision = cur.Revision;
  if (prev.Objective != cur.Objective) d.Objective = TextChange{prev.Objective, cur.Objective};
  const auto prev_by_id = indexByID(prev.Steps);
  std::vector<unsigned char> matched(prev.Steps.size(), 0);
  for (size_t i : orderedIndexes(cur.Steps)) {
    const Step& after = cur.Steps[i];
    auto it = prev_by_id.find(after.ID);
    if (it == prev_by_id.end()) {
      d.Added.push_back(after);
      continue;
    }
    matched[it->second] = 1;
    const Step& before = prev.Steps[it->second];
    std::vector<std::string> fields;
    if (before.Title != after.Title) fields.emplace_back("title");
    if (before.ParentID != after.ParentID) fields.emplace_back("phase");
    if (before.DependsOn != after.DependsOn) fields.emplace_back("depends_on");
    if (before.VerifiedFiles != after.VerifiedFiles) fields.emplace_back("verified_files");
    if (before.CandidateFiles != after.CandidateFiles) fields.emplace_back("candidate_files");
    if (before.Risks != after.Risks) fields.emplace_back("risks");
    if (fields.empty()) {
      d.Preserved.push_back(after);
    } else {
      d.Changed.push_back(StepChange{before, after, std::move(fields)});
    }
  }
  for (size_t i : orderedIndexes(prev.Steps)) {
    if (!matched[i]) d.Removed.push_back(prev.Steps[i]);
  }
  return d;
}

bool Moved(const Diff& diff) {
  return diff.Objective.has_value() || !diff.Added.empty() || !diff.Removed.empty() || !diff.Changed.empty();
}

bool NeedsApproval(const Diff& diff) {
  if (diff.Objective.has_value() || !diff.Added.empty()) return true;
  for (const StepChange& c : diff.Changed) {
    if (c.After.Risks.size() > c.Before.Risks.size() || c.After.VerifiedFiles.size() > c.Before.VerifiedFiles.size() ||
        c.After.CandidateFiles.size() > c.Before.CandidateFiles.size()) {
      return true;
    }
  }
  return false;
}

std::string RenderDiff(const Diff& diff) {
  if (!Moved(diff)) return {};
  std::string out;
  if (diff.FromRevision > 0 && diff.ToRevision > 0) {
    out += Sprintf("**Revision %d → %d**", diff.FromRevision, diff.ToRevision);
    out += "\n";
  }
  if (diff.Objective) {
    out += "\n**Objective**\n  was: " + diff.Objective->Before + "\n  now: " + diff.Objective->After + "\n";
  }
  auto section = [&out](std::string_view title, const std::vector<Step>& steps) {
    if (steps.empty()) return;
    out += "\n**";
    out += title;
    out += "**\n";
    for (const Step& s : steps) out += "  " + s.ID + "  " + s.Title + "\n";
  };
  section("Added", diff.Added);
  section("Removed", diff.Removed);
  if (!diff.Changed.empty()) {
    out += "\n**Changed**\n";
    for (const StepChange& c : diff.Changed) {
      out += "  " + c.After.ID + "  " + c.After.Title + " (" + joined(c.Fields, ", ") + ")\n";
    }
  }
  section("Preserved", diff.Preserved);
  return trimmed(out);
}

std::string Render(const Plan& plan) {
  const Plan p = Normalize(plan);
  std::string out;
  if (!p.Objective.empty()) out += "**Objective** — " + p.Objective;
  if (!p.Assumptions.empty()) {
    appendSection(out, "Assumptions");
    for (const Assumption& a : p.Assumptions) {
      out += "\n  " + withoutListMarker(a.Text);
      if (!a.Confirm.empty()) out += " (confirm: " + a.Confirm + ")";
    }
  }
  if (!p.NonGoals.empty()) {
    appendSection(out, "Non-goals");
    for (const std::string& g : p.NonGoals) out += "\n  " + withoutListMarker(g);
  }
  if (!p.Steps.empty()) {
    appendSection(out, "Plan");
    int phase_number = 0;
    auto details = [&out](const Step& s, std::string_view indent) {
      if (!s.VerifiedFiles.empty()) out += "\n" + std::string(indent) + "verified: " + joined(s.VerifiedFiles, ", ");
      if (!s.CandidateFiles.empty()) {
        out += "\n" + std::string(indent) + "candidate: " + joined(s.CandidateFiles, ", ");
      }
      for (const std::string& r : s.Risks) out += "\n" + std::string(indent) + "risk: " + r;
    };
    for (size_t i : orderedIndexes(p.Steps)) {
      const Step& s = p.Steps[i];
      if (s.ParentID.empty()) {
        out += "\n" + std::to_string(++phase_number) + ". " + s.Title;
        details(s, "   ");
      } else {
        out += "\n   - " + s.Title;
        details(s, "     ");
      }
    }
  }
  return trimmed(out);
}

}  // namespace tw::plancontract
