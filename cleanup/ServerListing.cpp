#include "cleanup/ServerListing.h"
bool ServerListing::start(const std::string&) { return false; }
