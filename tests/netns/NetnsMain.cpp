// main() of the test executables whose cases multicast or discover. Each run of such an executable
// happens inside a private network namespace made by scripts/in-netns: unless the process already sits
// in one, it re-executes itself through the rig. Listing the cases runs no test code and stays put.

#include "NetnsRig.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!qvtest::ListingTests(argc, argv) && !qvtest::InRigNamespace()) {
        return qvtest::ReexecuteInRig(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
