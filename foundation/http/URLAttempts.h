#pragma once
// The attempt loop of the synchronous connections: the request, then (while the counter allows and
// re-sending is on) the retry request, until a 200 answer or no attempts are left.

#include <optional>
#include <string>

#include "foundation/http/URLChallengeResponder.h"
#include "foundation/http/URLRequest.h"
#include "foundation/http/URLTransfer.h"

struct URLAttempts {
  // What the loop reads and updates; the responder's callbacks fill responseValue and responseData.
  int& retryCount;
  bool shouldRetry;
  const std::optional<URLRequest>& retryRequest;
  std::optional<URLResponse>& responseValue;
  std::string& responseData;
  std::optional<URLError>& error;
  // A non-200 answer's body is dropped only while the counter is at most 1 when set; always otherwise.
  bool keepBodyAfterSecondRetry;

  void run(const URLRequest& request, const URLTransfer::Options& options, URLChallengeResponder& responder);
};
