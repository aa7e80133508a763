#include <gtest/gtest.h>
#include "platform/Value.h"
