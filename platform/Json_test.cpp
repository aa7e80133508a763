#include <gtest/gtest.h>
#include "platform/Json.h"
