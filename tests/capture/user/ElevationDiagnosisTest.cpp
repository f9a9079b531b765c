/*
 * Checks the message that explains why running through pkexec failed. Each case pairs facts about
 * the machine with a status, and the message must contain the named cause as well as the advice to
 * run as root.
 */
#include "user/ElevationDiagnosis.h"

#include <gtest/gtest.h>

namespace {

using ovk::capture::ElevationFacts;
using ovk::capture::elevationFailure;

// Each missing piece is named, the first that matters wins, and every
// message ends with the way to run instead.
TEST(ElevationDiagnosis, TheMissingPieceIsNamedWithTheWayToRunInstead) {
  const ElevationFacts ready{true, true, true, true, false};
  struct Case {
    ElevationFacts facts;
    int status;
    const char* named;
  };
  // With status 127 the facts decide, in order: when all five are false, the missing pkexec is
  // named, not the bus. Either of the last two facts is enough: a missing agent is reported only
  // when both are false.
  const Case cases[] = {
      {{false, true, true, true, true}, -1, "pkexec is not installed (Debian package pkexec)"},
      {{false, false, false, false, false}, 127, "pkexec is not installed"},
      {ready, -1, "could not start pkexec"},
      {ready, 126, "dismissed"},
      {{true, true, false, true, true},
       127,
       "polkit's daemon is not installed (Debian package polkitd)"},
      {{true, false, true, true, true}, 127, "no system bus runs here"},
      {{true, true, true, false, false}, 127, "no authentication agent"},
      {{true, true, true, false, true}, 127, "refused or failed (pkexec exit status 127)"},
      {ready, 127, "refused or failed (pkexec exit status 127)"},
  };
  for (const auto& c : cases) {
    const std::string message = elevationFailure(c.facts, c.status);
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_NE(message.find("run ovk-capture as root instead, for example: sudo ovk-capture"),
              std::string::npos)
        << message;
  }
}

} // namespace
