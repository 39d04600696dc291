// Plan documents as a planner model submits them: a document either decodes
// or is refused, never aborts; normalising is idempotent and leaves unique
// identifiers, two levels and only dependencies on other steps; the ordered
// steps are the same steps; a plan compared with itself has not moved; the
// written normalised plan reads and normalises back to itself.

#include <set>
#include <string>

#include "fuzz.h"
#include "plancontract/plan.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(plan_document) {
  Result<plancontract::Plan> p = json::Unmarshal<plancontract::Plan>(in.Text());
  if (!p.ok()) return;
  const plancontract::Plan n = plancontract::Normalize(*p);
  TW_FUZZ_CHECK(plancontract::Normalize(n) == n, "normalising twice changes the plan");
  std::set<std::string> ids;
  for (const plancontract::Step& s : n.Steps) {
    TW_FUZZ_CHECK(!s.ID.empty() && ids.insert(s.ID).second, "a step id is empty or repeated");
  }
  for (const plancontract::Step& s : n.Steps) {
    if (s.ParentID.empty()) continue;
    bool phase = false;
    for (const plancontract::Step& o : n.Steps) phase |= o.ID == s.ParentID && o.ParentID.empty();
    TW_FUZZ_CHECK(phase, "a sub-step's parent is not a phase");
    for (const std::string& d : s.DependsOn) TW_FUZZ_CHECK(d != s.ID && ids.contains(d), "a bad dependency survived");
  }
  TW_FUZZ_CHECK(plancontract::Ordered(n).size() == n.Steps.size(), "ordering loses or repeats steps");
  (void)plancontract::Validate(n);
  (void)plancontract::Render(n);
  TW_FUZZ_CHECK(!plancontract::Moved(plancontract::Compare(n, n)), "a plan moved against itself");
  Result<std::string> text = json::Marshal(n);
  TW_FUZZ_CHECK(text.ok(), "a normalised plan does not encode");
  if (!text.ok()) return;
  Result<plancontract::Plan> back = json::Unmarshal<plancontract::Plan>(*text);
  TW_FUZZ_CHECK(back.ok(), "a written plan is refused");
  if (!back.ok()) return;
  back->ID = n.ID;
  back->Revision = n.Revision;
  TW_FUZZ_CHECK(plancontract::Normalize(*back) == n, "a written plan reads back to another plan");
}

}  // namespace
}  // namespace tw::fuzz
