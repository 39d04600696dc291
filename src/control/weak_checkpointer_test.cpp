// The agent holds its controller only weakly: a controller whose last owner
// lets go of it without closing it is destroyed, and the agent's checkpoints
// and records afterwards fail instead of reaching a destroyed controller.

#include "control/weak_checkpointer.h"
#include "agent/agent.h"
#include "agent/services.h"
#include "agent/session_checkpoint.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

TEST(ControllerLifetimeTest, AControllerDroppedWithoutClosingIsDestroyedAndItsCheckpointerThenRefuses) {
  tw::testing::TempHome home;
  auto svc =
      session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home.Join("sessions")));
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  std::shared_ptr<agent::Agent> executor =
      agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, {});
  Options o;
  o.executor = executor;
  o.session_service = *svc;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  ASSERT_NE(c, nullptr);
  auto ref = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();

  std::shared_ptr<agent::SessionCheckpointer> checkpointer = newWeakSessionCheckpointer(c);
  EXPECT_FALSE(checkpointer->CheckpointSession(Background(), agent::kBoundaryBeforeModel));
  auto* identity = dynamic_cast<agent::SessionCacheIdentity*>(checkpointer.get());
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->ProviderCacheSessionIdentity(), c->ProviderCacheSessionIdentity());

  std::weak_ptr<Controller> weak = c;
  c.reset();
  // A background task of the controller may hold it a moment longer.
  ASSERT_TRUE(tw::testing::Eventually([&] { return weak.expired(); }));
  Error late = checkpointer->CheckpointSession(Background(), agent::kBoundaryBeforeModel);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Message(), "controller is closed");
  EXPECT_EQ(identity->ProviderCacheSessionIdentity(), "");
  (void)(*svc)->Shutdown(Background());
}

}  // namespace
}  // namespace tw::control
