// The widget tests' entry: the offscreen application exists before the first test runs.

#include <gtest/gtest.h>

#include "app/tests/widgets/support/widget_test.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zelk::app::test::startWidgetApplication(argc, argv);
    return RUN_ALL_TESTS();
}
