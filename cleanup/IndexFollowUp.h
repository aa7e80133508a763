#pragma once
// What the index cycle runs for an account after its index update, each on the cycle's thread and
// returning when done:
//  - performAutosync: automatic sync of the index user (database cleaning for Qarn accounts,
//    the older rule set otherwise); deletes on the server what has been gone long enough.
//  - performListingUsingCGIScript: rebuilds the user's online file index from a fresh server
//    listing; false when no listing was merged (the old index then stays as it was).
//  - SystemInfoUpdate: writes this computer's summary for the user and uploads it.
// Long waits of the listing (its server-side probes) run on a thread of their own per user, so
// a call never holds up the cycle for other accounts for longer than the caller allows
// (see ServerListing).

#include <string>

namespace cleanup {

void performAutosync(const std::string& indexUser);
bool performListingUsingCGIScript(const std::string& listingUser);
void SystemInfoUpdate(const std::string& user);

}  // namespace cleanup
