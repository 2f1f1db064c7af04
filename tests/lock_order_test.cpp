// The ranked locks' order checker, through the folder bridge's own locks.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "confine.h"
#include "scheduled.h"

namespace {

#ifndef NDEBUG
std::shared_ptr<confine::Bridge> bridge() {
  return std::make_shared<confine::Bridge>("/nonexistent/grants.json", confine::GrantMap{}, "/nonexistent/undo",
                                           nullptr);
}

// The documented order, every lock inside the ones before it, is allowed; so is a lock taken
// again after it was let go.
TEST(BridgeLockOrder, TheDocumentedOrderIsAllowed) {
  auto b = bridge();
  {
    std::unique_lock request(confine::FOLDER_REQUEST_LOCK, std::try_to_lock);
    ASSERT_TRUE(request.owns_lock());
    std::lock_guard change(b->change_lock);
    auto n = b->update_grants([&](confine::GrantMap&) -> Result<void> {
      std::lock_guard schedules(scheduled::SCHEDULES_LOCK);
      return fail("invalid", "stop before the write");
    });
    EXPECT_FALSE(n);
  }
  std::lock_guard schedules(scheduled::SCHEDULES_LOCK);
  SUCCEED();
}

TEST(BridgeLockOrder, ALockTakenInsideALaterOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto b = bridge();
        std::lock_guard schedules(scheduled::SCHEDULES_LOCK);
        std::lock_guard change(b->change_lock);
      },
      "folder bridge lock order broken: change taken while holding schedules");
  EXPECT_DEATH(
      {
        auto b = bridge();
        std::lock_guard change(b->change_lock);
        std::unique_lock request(confine::FOLDER_REQUEST_LOCK, std::try_to_lock);
      },
      "folder bridge lock order broken: folder request taken while holding change");
  // Grants are read (the grants lock) while the schedules lock is held: the order says no.
  EXPECT_DEATH(
      {
        auto b = bridge();
        std::lock_guard schedules(scheduled::SCHEDULES_LOCK);
        (void)b->grants();
      },
      "folder bridge lock order broken: grants taken while holding schedules");
}
#endif

}  // namespace
