// The root core's pace for the process events it forwards to the user's
// process in a flight.
#include "core/ProcessWatch.h"

#include <gtest/gtest.h>

using namespace ovk::capture;

// The core forwards at most one match a gap; what comes within it is held,
// then sent with the count of the matches after it.
TEST(ProcessWatch, MatchesArePacedAndNoneGoesUnsaid) {
  using namespace std::chrono_literals;
  const auto t0 = EventPacer::Clock::time_point{} + 1h;
  EventPacer pacer(200ms);
  const auto event = [](std::int32_t pid) { return ProcessEvent{true, pid, "make"}; };
  auto sent = pacer.offer(t0, event(1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->event.pid, 1);
  EXPECT_EQ(sent->more, 0u);
  EXPECT_FALSE(pacer.dueAt());
  // A storm within the gap: the first is held, the rest counted.
  for (std::int32_t pid = 2; pid < 1002; ++pid)
    EXPECT_FALSE(pacer.offer(t0 + 1ms * pid / 10, event(pid)));
  ASSERT_TRUE(pacer.dueAt());
  EXPECT_EQ(*pacer.dueAt(), t0 + 200ms);
  EXPECT_FALSE(pacer.due(t0 + 199ms));
  sent = pacer.due(t0 + 200ms);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->event.pid, 2);
  EXPECT_EQ(sent->more, 999u);
  EXPECT_FALSE(pacer.due(t0 + 1s));
  // Quiet for a gap: the next match goes at once.
  sent = pacer.offer(t0 + 400ms, event(5000));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->more, 0u);
}
