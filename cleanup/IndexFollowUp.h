#pragma once
// What the index cycle runs for an account after its index update, on the cycle's thread:
//  - performAutosync: automatic sync of the index user (database cleaning for Qarn accounts,
//    the older rule set otherwise); deletes on the server what has been gone long enough.
//  - performListingUsingCGIScript: starts the rebuild of the user's online file index from a
//    fresh server listing on a thread of its own and returns at once (the listing waits for the
//    server for up to hours, which must not hold up the cycle of other accounts); false when a
//    listing of the user is already running. A listing that yields nothing leaves the index as
//    it was (see ServerListing).
//  - SystemInfoUpdate: writes this computer's summary for the user and uploads it.

#include <string>

namespace cleanup {

void performAutosync(const std::string& indexUser);
bool performListingUsingCGIScript(const std::string& listingUser);
void SystemInfoUpdate(const std::string& user);

}  // namespace cleanup
