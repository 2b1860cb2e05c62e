/*
 * Builds against numfmt and checks that FormatNumber writes 2.5 as "2.5".
 */
#include <gtest/gtest.h>
#include "core/numfmt.h"
TEST(Smoke, Builds) { EXPECT_EQ(tamrel::FormatNumber(2.5), "2.5"); }
