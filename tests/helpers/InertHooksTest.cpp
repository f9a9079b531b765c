/*
 * Pins the constant results of the process, error and notification hooks, and that
 * checkNotification leaves the caller's 7 untouched.
 */
#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

namespace {

TEST(InertHooks, FixedResultsAndNoWrites) {
  const int number = 3;
  EXPECT_TRUE(OVK::OS::IsProcessStarted(L"anything", number));
  EXPECT_FALSE(OVK::OS::checkErrors(L"error"));
  EXPECT_EQ(OVK::OS::registerStartNotification(), 0);
  OVK::OS::cancelNotification(5);
  OVK::OS::hideDockIconAndTaskSwitcher();
  int result = 7;
  OVK::OS::checkNotification(1, result);
  EXPECT_EQ(result, 7);
}

} // namespace
