/*
 * Checks that the context bindings can be read back, that missing ones read as their neutral
 * value, and that an inner binding hides an outer one without changing the parent. The tests
 * derive contexts from Background() and compare what the readers return. The ceiling and the write
 * intent hook get closer tests because they can refuse an action.
 */
#include "tool/bindings.h"

#include <gtest/gtest.h>

namespace tw::tool {
namespace {

class FakeOwner : public GoalLifecycleOwner {
 public:
  Result<goal::View> CreateGoal(const Context&, const goal::CreateRequest&, const GoalAuthority&) override {
    return goal::View{};
  }
  Result<std::optional<goal::View>> GetGoal(const Context&) override { return std::optional<goal::View>(); }
  Result<goal::View> UpdateGoal(const Context&, const GoalUpdateRequest&, const GoalAuthority&) override {
    return goal::View{};
  }
};

TEST(BindingsTest, ExecutionCeiling) {
  const Context none = Background();
  // With no ceiling bound, even a name outside the known presets is allowed.
  for (const char* p : {"read-only", "danger-full-access", "unknown", ""}) EXPECT_TRUE(ExecutionPresetAllowed(none, p));
  const Context ws = WithExecutionCeiling(Background(), "workspace-write");
  EXPECT_EQ(ExecutionCeiling(ws), "workspace-write");
  EXPECT_TRUE(ExecutionPresetAllowed(ws, "read-only"));
  EXPECT_TRUE(ExecutionPresetAllowed(ws, "workspace-write"));
  EXPECT_FALSE(ExecutionPresetAllowed(ws, "danger-full-access"));
  EXPECT_TRUE(ExecutionPresetAllowed(ws, ""));
  // Names are compared exactly, so the other letter case makes this an unknown preset, which is
  // refused under a ceiling.
  EXPECT_FALSE(ExecutionPresetAllowed(ws, "Read-Only"));
  // An unknown ceiling has no rank, so it refuses even the lowest preset instead of falling back
  // to some default.
  const Context odd = WithExecutionCeiling(Background(), "Read-Only");
  EXPECT_FALSE(ExecutionPresetAllowed(odd, "read-only"));
  EXPECT_FALSE(ExecutionPresetAllowed(odd, "danger-full-access"));
}

TEST(BindingsTest, GoalLifecycleHiddenInChildOnly) {
  auto owner = std::make_shared<FakeOwner>();
  GoalAuthority auth;
  auth.source = std::string(kGoalSourceHuman);
  const Context parent = WithGoalLifecycle(Background(), owner, auth);
  // Hiding derives a new context; the checks below read the parent again to show that its own
  // binding is still there.
  const Context child = WithoutGoalLifecycle(parent);
  ASSERT_TRUE(GoalLifecycleFromContext(parent).has_value());
  EXPECT_EQ(GoalLifecycleFromContext(parent)->owner, owner);
  EXPECT_EQ(GoalLifecycleFromContext(parent)->authority.source, "direct-human");
  EXPECT_FALSE(GoalLifecycleFromContext(child).has_value());
  // A null owner leaves the outer binding visible.
  EXPECT_TRUE(GoalLifecycleFromContext(WithGoalLifecycle(parent, nullptr, {})).has_value());
  EXPECT_FALSE(GoalLifecycleFromContext(Background()).has_value());
}

TEST(BindingsTest, WriteIntentHookErrorIsReturnedUnchanged) {
  EXPECT_FALSE(HasWriteIntentHook(Background()));
  EXPECT_FALSE(RecordWriteIntent(Background(), FileWriteIntent{}));
  const Error refused = Error::New("journal full");
  std::vector<FileWriteIntent> seen;
  // The hook captures local variables by reference, so the context must not be used after this
  // test's scope ends.
  const Context ctx = WithWriteIntentHook(Background(), [&](const FileWriteIntent& i) {
    seen.push_back(i);
    return refused;
  });
  EXPECT_TRUE(HasWriteIntentHook(ctx));
  FileWriteIntent intent;
  intent.path = "a.txt";
  intent.route = "disk";
  Error err = RecordWriteIntent(ctx, intent);
  // Compares identity rather than text, which shows that the error was passed on without being
  // wrapped.
  EXPECT_TRUE(err.SameAs(refused));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], intent);
  // Only transport_id is left out when empty; the other empty fields are still written, in
  // declaration order.
  EXPECT_EQ(*json::Marshal(intent),
            R"({"version":1,"path":"a.txt","host":"","route":"disk","resolved_path":"","before":"","after":"",)"
            R"("encoding":"","existed":false})");
}

TEST(BindingsTest, SmallBindings) {
  EXPECT_FALSE(ProgressFrom(Background()));
  std::vector<std::string> progress;
  const Context p = WithProgress(Background(), [&](std::string_view t) { progress.emplace_back(t); });
  ProgressFrom(p)("50%");
  EXPECT_EQ(progress, std::vector<std::string>{"50%"});
  // The empty function bound last hides the working one in p.
  EXPECT_FALSE(ProgressFrom(WithProgress(p, nullptr)));

  EXPECT_FALSE(HasReaderExecutionIntent(Background()));
  EXPECT_TRUE(HasReaderExecutionIntent(WithReaderExecutionIntent(Background())));
  // The two intents have separate keys, so granting one must not grant the other.
  EXPECT_FALSE(HasNonDestructiveMCPExecutionIntent(WithReaderExecutionIntent(Background())));
  EXPECT_TRUE(HasNonDestructiveMCPExecutionIntent(WithNonDestructiveMCPExecutionIntent(Background())));

  int dispatched = 0;
  // Without an observer the call does nothing, which leaves the count at 1 after the next line.
  ObserveRemoteDispatch(Background());
  ObserveRemoteDispatch(WithRemoteDispatchObserver(Background(), [&] { ++dispatched; }));
  EXPECT_EQ(dispatched, 1);

  EXPECT_EQ(ConfigWriteApproverFrom(Background()), nullptr);
  EXPECT_EQ(ContextCompressorFromContext(Background()), nullptr);
}

TEST(BindingsTest, TeamLink) {
  TeamLink link;
  EXPECT_EQ(link.Directory(), nullptr);
  // Binding null is allowed and reads like a link that was never bound.
  link.Bind(nullptr);
  EXPECT_EQ(link.Directory(), nullptr);
}

}  // namespace
}  // namespace tw::tool
