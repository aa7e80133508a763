#include <gtest/gtest.h>
#include "platform/FileIO.h"
