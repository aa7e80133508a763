#include <gtest/gtest.h>
#include "platform/KeyedArchive.h"
