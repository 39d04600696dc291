/*
 * Follows denial tokens from issue to redemption (form, single use, match with the command,
 * expiry, the refusal of full access) and then passes an approver through a context. The tests
 * share the process-wide ledger and tell their entries apart by token alone.
 */
#include "sandbox/denial.h"

#include <gtest/gtest.h>

namespace tw::sandbox {
namespace {

TEST(DenialTest, TokensAreRandomHex) {
  std::string a = IssueDenial("ls", "read-only");
  std::string b = IssueDenial("ls", "read-only");
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_EQ(IssueDenial(" \t ", "read-only"), "");
}

TEST(DenialTest, RedeemOnceForTheSameCommand) {
  std::string t = IssueDenial("make test", "workspace-write");
  EXPECT_TRUE(ConsumeDenial(t, "  make test  "));
  EXPECT_FALSE(ConsumeDenial(t, "make test"));

  std::string wrong = IssueDenial("make test", " read-only ");
  EXPECT_FALSE(ConsumeDenial(wrong, "make test -j8"));
  // The failed attempt above used the token up, so now even the right command is refused.
  EXPECT_FALSE(ConsumeDenial(wrong, "make test"));
}

TEST(DenialTest, BlankArgumentsLeaveTheTokenInPlace) {
  std::string t = IssueDenial("rm x", "read-only");
  EXPECT_FALSE(ConsumeDenial("", "rm x"));
  EXPECT_FALSE(ConsumeDenial(t, "  "));
  // Both blank calls returned before the ledger was searched, so the token still redeems, with the
  // blanks around it trimmed.
  EXPECT_TRUE(ConsumeDenial(" " + t + " ", "rm x"));
}

TEST(DenialTest, FullAccessDenialsNeverRedeem) {
  EXPECT_FALSE(ConsumeDenial(IssueDenial("x", "danger-full-access"), "x"));
}

TEST(DenialTest, TokensExpireAfterTenMinutes) {
  FakeClock clock;
  std::string t = IssueDenial("x", "read-only", clock);
  clock.Advance(kDenialLifetime);
  // The limit is exclusive: at exactly ten minutes the token is dead, while at 9:59, as below, it
  // redeems.
  EXPECT_FALSE(ConsumeDenial(t, "x", clock));
  std::string fresh = IssueDenial("x", "read-only", clock);
  clock.Advance(kDenialLifetime - std::chrono::seconds(1));
  EXPECT_TRUE(ConsumeDenial(fresh, "x", clock));
}

class Approver : public EscapeApprover {
 public:
  Result<EscapeDecision> ApproveSandboxEscape(const Context&, const EscapeRequest&) override {
    return EscapeDecision{true, "ok"};
  }
};

TEST(DenialTest, EscapeApproverInContext) {
  EXPECT_EQ(EscapeApproverFrom(WithEscapeApprover(Background(), nullptr)), nullptr);
  auto approver = std::make_shared<Approver>();
  EXPECT_EQ(EscapeApproverFrom(WithEscapeApprover(Background(), approver)), approver);
}

}  // namespace
}  // namespace tw::sandbox
