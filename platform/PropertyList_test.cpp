#include <gtest/gtest.h>
#include "platform/PropertyList.h"
