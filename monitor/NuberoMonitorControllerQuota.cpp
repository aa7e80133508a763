// Quota, plan and the 10-second check.

#include "monitor/NuberoMonitorController.h"

void NuberoMonitorController::checkForTotalQuota() {}

void NuberoMonitorController::getPlanForUser(const std::string&) {}
