// The race suite's one test: every topic file's table runs through it (see RaceFixture.h).
#include "RaceFixture.h"

namespace kvtest {

TEST_P(Race, Scenario)
{
    GetParam().body(*this);
}

// A build in which no topic file contributes a table is still a valid suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Race);

}  // namespace kvtest
