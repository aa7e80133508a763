#pragma once
// Rebuilds the online file index of an account without dedup from a fresh server listing: the
// listing script makes the listing on the server, the presence script says when it is ready, the
// final listing file is downloaded with the rsync-protocol program through the local TLS tunnel
// (never the plain port), parsed (ServerListingParser) and merged: the marks of the old index are
// carried over and the rebuilt index takes its place. An empty or missing listing, a failed
// download or an invalid account never replaces the index.
//
// A listing waits for the server for up to hours, so each user's listing runs on a thread of its
// own: start() returns at once and the index cycle goes on with other accounts. One listing per
// user at a time. Every form value is escaped; the password travels in POST bodies and in the
// transfer program's environment only.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class ServerListing {
 public:
  struct Timings {
    std::chrono::milliseconds probeWait{300000};   // between presence rounds
    std::chrono::milliseconds resendWait{180000};  // between listing request re-sends and downloads
    int initiationRounds = 3;
    int finalProbes = 25;
    int listingResends = 6;
    int downloadRuns = 4;
  };
  static void setTimings(const Timings& t);
  // Tests: the tunnel's storage-server end (host and port) instead of the account's server.
  static void setTunnelTargetForTesting(std::string host, std::uint16_t port, std::string caFile);

  // Starts the listing of `user` on its own thread; false when one already runs for the user.
  static bool start(const std::string& user);
  // Blocks until every listing started has ended.
  static void waitForListings();
  // The listing on the calling thread; true when the index was replaced.
  static bool performListingUsingCGIScript(const std::string& user);

  // The host of the initiation probes: a "web" host's every "web" becomes "app".
  static std::string initiationProbeHost(const std::string& host);
  // A presence reply "x:yes" (trimmed, split at ":") says present.
  static bool isPresentReply(const std::string& reply);
  // Carries FILE_LMD, FILE_SIZE, BKSET_LMD and SYNC_DATE of marked rows of `source` to the rows of
  // the same FILEPATH in `destination`.
  static bool mergeDatabaseAtPath(const std::string& source, const std::string& destination);
};
