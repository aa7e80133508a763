#include <gtest/gtest.h>
TEST(EngineSim, Placeholder) {}
