// The typed arguments of /branch and /rewind and the branch tree: a parse is
// an accepted value or an error with a message, never both; a /branch turn
// is positive and its name trimmed; a /rewind turn is the first field read
// back as a number; shortening never grows a text past its limit and keeps
// valid UTF-8 valid; the tree draws every distinct branch exactly once.

#include <cstdlib>
#include <set>
#include <string>

#include "base/strings.h"
#include "control/branches.h"
#include "control/rewind.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(slash_targets) {
  const std::string_view text = in.Field();
  Result<control::BranchTarget> b = control::ParseBranchTarget(text);
  if (b.ok()) {
    TW_FUZZ_CHECK(!b->hasTurn || b->turn > 0, "a branch turn that is not positive");
    TW_FUZZ_CHECK_EQ(std::string(TrimSpace(b->name)), b->name, "an untrimmed branch name");
    if (!b->hasTurn) TW_FUZZ_CHECK_EQ(b->name, std::string(TrimSpace(text)), "a title that is not the text");
  } else {
    TW_FUZZ_CHECK(!b.error().Message().empty(), "a branch error without a message");
  }

  std::vector<checkpoint::Meta> metas(in.Below(3));
  for (size_t i = 0; i < metas.size(); ++i) metas[i].turn = static_cast<int64_t>(i);
  auto r = control::ParseRewindTarget(text, metas);
  if (r.ok()) {
    const std::vector<std::string> fields = Fields(text);
    if (fields.empty()) {
      TW_FUZZ_CHECK_EQ(r->first, metas.back().turn, "not the last checkpoint");
    } else {
      // A sign and decimal digits only, read back to the same number.
      const std::string& f = fields[0];
      size_t digits = f[0] == '+' || f[0] == '-' ? 1 : 0;
      TW_FUZZ_CHECK(digits < f.size(), "a turn without digits");
      for (size_t i = digits; i < f.size(); ++i) TW_FUZZ_CHECK(f[i] >= '0' && f[i] <= '9', "a turn with a non-digit");
      TW_FUZZ_CHECK_EQ(static_cast<long long>(r->first), std::strtoll(f.c_str(), nullptr, 10), "another number");
    }
    TW_FUZZ_CHECK(r->second >= 0 && r->second <= 2, "a scope out of range");
  } else {
    TW_FUZZ_CHECK(!r.error().Message().empty(), "a rewind error without a message");
  }

  const int max = static_cast<int>(in.Below(40));
  const std::string one = control::oneLineBranch(text, max);
  if (max > 0) TW_FUZZ_CHECK(RuneCount(one) <= static_cast<size_t>(max) + 2, "a shortened text past its limit");
  if (ValidUTF8(text)) TW_FUZZ_CHECK(ValidUTF8(one), "shortening broke UTF-8");

  // Branches from the remaining fields: "id parent" pairs.
  std::vector<control::BranchInfo> branches;
  std::set<std::string> ids;
  while (!in.empty() && branches.size() < 64) {
    control::BranchInfo info;
    info.ID = std::string(in.Field());
    info.ParentID = std::string(in.Field());
    info.Preview = std::string(in.Field());
    if (info.ID.find('\n') != std::string::npos) continue;
    ids.insert(info.ID);
    branches.push_back(std::move(info));
  }
  const std::string tree = control::FormatBranchTree(branches, "");
  if (branches.empty()) {
    TW_FUZZ_CHECK_EQ(tree, std::string("branches: none"), "an empty tree");
  } else {
    TW_FUZZ_CHECK_EQ(tw::Split(tree, "\n").size(), ids.size() + 1, "not one line per branch");
  }
}

}  // namespace
}  // namespace tw::fuzz
