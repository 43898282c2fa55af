// The test runner's main: a machine failure that no test took (a deadlock
// in a helper thread, a verifier finding during shutdown) fails the test
// that owned the machine.
#include <gtest/gtest.h>

#include "platform/sim/failure.h"

namespace {

void failCurrentTest(const sim::Failure& failure) { ADD_FAILURE() << failure.report; }

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    sim::setUnseenFailureHandler(&failCurrentTest);
    return RUN_ALL_TESTS();
}
