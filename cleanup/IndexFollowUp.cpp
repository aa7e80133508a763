#include "cleanup/IndexFollowUp.h"

#include "cleanup/AutomaticSync.h"
#include "cleanup/ServerListing.h"
#include "cleanup/SystemInfoUpload.h"

namespace cleanup {

void performAutosync(const std::string& indexUser) { AutomaticSync::performAutosync(indexUser); }

bool performListingUsingCGIScript(const std::string& listingUser) { return ServerListing::start(listingUser); }

void SystemInfoUpdate(const std::string& user) { SystemInfoUpload::SystemInfoUpdate(user); }

}  // namespace cleanup
