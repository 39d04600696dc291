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

// s without surrounding white space, reusing its buffer when it has none.
std::string trimmedOwned(std::string s) {
  const std::string_view t = TrimSpace(s);
  if (t.size() == s.size()) return s;
  return std::string(t);
}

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

constexpr size_t kNone = static_cast<size_t>(-1);

struct siblingGroup {
  size_t phase = kNone;         // the phase step; kNone: the group of phases
  std::vector<size_t> members;  // step indexes in plan order
};

// The hierarchy of a plan's steps. A step's phase is found by following
// ParentID links: a link that names no step or the step itself ends the
// chain, and a link that would close a loop (visiting steps in plan order)
// is treated as absent. Links resolve to the first step holding an
// identifier, so every phase found is the first holder of its identifier.
struct planShape {
  std::unordered_map<std::string_view, size_t> by_id;
  std::vector<size_t> phase;  // the phase step of each step; kNone for a phase
  // The group of phases first (always present), then one group per phase in
  // the order its first sub-step occurs.
  std::vector<siblingGroup> groups;
  std::vector<size_t> group_of;  // by phase step: its group, or kNone

  explicit planShape(const std::vector<Step>& steps) {
    const size_t n = steps.size();
    by_id = indexByID(steps);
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
    // The links now form a forest: a step's phase is the root of its tree.
    phase.assign(n, kNone);
    std::vector<unsigned char> done(n, 0);
    for (size_t i = 0; i < n; ++i) {
      chain.clear();
      size_t cur = i;
      while (!done[cur] && parent[cur] != kNone) {
        chain.push_back(cur);
        cur = parent[cur];
      }
      const size_t root = done[cur] && phase[cur] != kNone ? phase[cur] : cur;
      done[cur] = 1;
      for (size_t c : chain) {
        phase[c] = root;
        done[c] = 1;
      }
    }
    // A phase holding the step's own identifier is none.
    for (size_t i = 0; i < n; ++i) {
      if (phase[i] != kNone && steps[phase[i]].ID == steps[i].ID) phase[i] = kNone;
    }
    groups.resize(1);
    group_of.assign(n, kNone);
    for (size_t i = 0; i < n; ++i) {
      if (phase[i] == kNone) {
        groups[0].members.push_back(i);
        continue;
      }
      size_t& g = group_of[phase[i]];
      if (g == kNone) {
        g = groups.size();
        groups.push_back(siblingGroup{phase[i], {}});
      }
      groups[g].members.push_back(i);
    }
  }

  // The members in dependency order, and whether they hold a cycle (the
  // steps left then follow in their original order). Dependencies count
  // only on other steps of the same group.
  std::pair<std::vector<size_t>, bool> sorted(const std::vector<Step>& steps, const siblingGroup& g) const {
    const std::vector<size_t>& members = g.members;
    if (members.size() < 2) return {members, false};
    const size_t m = members.size();
    std::vector<size_t> pos(steps.size(), kNone);
    for (size_t k = 0; k < m; ++k) pos[members[k]] = k;
    std::vector<size_t> dep_start(m + 1, 0);
    std::vector<size_t> deps;
    for (size_t k = 0; k < m; ++k) {
      dep_start[k] = deps.size();
      for (const std::string& d : steps[members[k]].DependsOn) {
        auto it = by_id.find(d);
        if (it == by_id.end() || pos[it->second] == kNone || pos[it->second] == k) continue;
        deps.push_back(pos[it->second]);
      }
    }
    dep_start[m] = deps.size();
    std::vector<unsigned char> taken(m, 0);
    std::vector<size_t> out;
    out.reserve(m);
    while (out.size() < m) {
      bool took = false;
      for (size_t k = 0; k < m; ++k) {
        if (taken[k]) continue;
        bool ready = true;
        for (size_t d = dep_start[k]; d < dep_start[k + 1] && ready; ++d) ready = taken[deps[d]] != 0;
        if (!ready) continue;
        taken[k] = 1;
        out.push_back(members[k]);
        took = true;
        break;
      }
      if (!took) {
        for (size_t k = 0; k < m; ++k) {
          if (!taken[k]) out.push_back(members[k]);
        }
        return {std::move(out), true};
      }
    }
    return {std::move(out), false};
  }
};

std::vector<size_t> orderedIndexes(const std::vector<Step>& steps) {
  if (steps.empty()) return {};
  const planShape shape(steps);
  std::vector<size_t> out;
  out.reserve(steps.size());
  for (size_t p : shape.sorted(steps, shape.groups[0]).first) {
    out.push_back(p);
    if (shape.group_of[p] == kNone) continue;
    for (size_t s : shape.sorted(steps, shape.groups[shape.group_of[p]]).first) out.push_back(s);
  }
  return out;
}

void appendJoined(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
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
  // Views of the identifiers held by the steps, which stay put from here.
  std::unordered_set<std::string_view> used;
  used.reserve(out.Steps.size() * 2);
  for (Step& s : out.Steps) {
    if (s.ID.empty()) continue;
    if (!used.insert(s.ID).second) s.ID.clear();
  }
  int counter = 1;
  for (Step& s : out.Steps) {
    if (!s.ID.empty()) continue;
    std::string id;
    for (;; ++counter) {
      id = (counter < 10 ? "plan_step_0" : "plan_step_") + std::to_string(counter);
      if (!used.contains(id)) break;
    }
    ++counter;
    s.ID = std::move(id);
    used.insert(s.ID);
  }
  // Parents: every step under the phase at the top of its chain.
  {
    const planShape shape(out.Steps);
    for (size_t i = 0; i < out.Steps.size(); ++i) {
      if (shape.phase[i] == kNone) {
        out.Steps[i].ParentID.clear();
      } else {
        out.Steps[i].ParentID = out.Steps[shape.phase[i]].ID;
      }
    }
  }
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
    const planShape shape(plan.Steps);
    for (const siblingGroup& g : shape.groups) {
      if (!shape.sorted(plan.Steps, g).second) continue;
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
  out.reserve(64 * (diff.Added.size() + diff.Removed.size() + diff.Changed.size() + diff.Preserved.size() + 2));
  if (diff.FromRevision > 0 && diff.ToRevision > 0) {
    out.append("**Revision ").append(std::to_string(diff.FromRevision)).append(" → ");
    out.append(std::to_string(diff.ToRevision)).append("**\n");
  }
  if (diff.Objective) {
    out.append("\n**Objective**\n  was: ").append(diff.Objective->Before);
    out.append("\n  now: ").append(diff.Objective->After).append("\n");
  }
  auto title = [&out](std::string_view t) { out.append("\n**").append(t).append("**\n"); };
  auto entry = [&out](const Step& s) { out.append("  ").append(s.ID).append("  ").append(s.Title); };
  auto section = [&](std::string_view t, const std::vector<Step>& steps) {
    if (steps.empty()) return;
    title(t);
    for (const Step& s : steps) {
      entry(s);
      out.push_back('\n');
    }
  };
  section("Added", diff.Added);
  section("Removed", diff.Removed);
  if (!diff.Changed.empty()) {
    title("Changed");
    for (const StepChange& c : diff.Changed) {
      entry(c.After);
      out.append(" (");
      appendJoined(out, c.Fields, ", ");
      out.append(")\n");
    }
  }
  section("Preserved", diff.Preserved);
  return trimmedOwned(std::move(out));
}

std::string Render(const Plan& plan) {
  const Plan p = Normalize(plan);
  std::string out;
  out.reserve(128 + 96 * p.Steps.size());
  if (!p.Objective.empty()) out.append("**Objective** — ").append(p.Objective);
  if (!p.Assumptions.empty()) {
    appendSection(out, "Assumptions");
    for (const Assumption& a : p.Assumptions) {
      out.append("\n  ").append(withoutListMarker(a.Text));
      if (!a.Confirm.empty()) out.append(" (confirm: ").append(a.Confirm).append(")");
    }
  }
  if (!p.NonGoals.empty()) {
    appendSection(out, "Non-goals");
    for (const std::string& g : p.NonGoals) out.append("\n  ").append(withoutListMarker(g));
  }
  if (!p.Steps.empty()) {
    appendSection(out, "Plan");
    int phase_number = 0;
    auto details = [&out](const Step& s, std::string_view indent) {
      if (!s.VerifiedFiles.empty()) {
        out.append("\n").append(indent).append("verified: ");
        appendJoined(out, s.VerifiedFiles, ", ");
      }
      if (!s.CandidateFiles.empty()) {
        out.append("\n").append(indent).append("candidate: ");
        appendJoined(out, s.CandidateFiles, ", ");
      }
      for (const std::string& r : s.Risks) out.append("\n").append(indent).append("risk: ").append(r);
    };
    for (size_t i : orderedIndexes(p.Steps)) {
      const Step& s = p.Steps[i];
      if (s.ParentID.empty()) {
        out.append("\n").append(std::to_string(++phase_number)).append(". ").append(s.Title);
        details(s, "   ");
      } else {
        out.append("\n   - ").append(s.Title);
        details(s, "     ");
      }
    }
  }
  return trimmedOwned(std::move(out));
}

}  // namespace tw::plancontract
