#include <gtest/gtest.h>

#include "qarn/QarnOperationController.h"
