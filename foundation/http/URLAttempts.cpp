/*
 * Repeats a transfer until a 200 answer or until no re-send is allowed, working directly on the
 * caller's counter, response, body and error through references. Only a failure on the final
 * attempt is stored in `error`; earlier ones are just traced.
 */
#include "foundation/http/URLAttempts.h"

#include "platform/Trace.h"

void URLAttempts::run(const URLRequest& request, const URLTransfer::Options& options, URLChallengeResponder& responder) {
  const URLRequest* current = &request;
  for (;;) {
    responseData.clear();  // each attempt starts with an empty body
    const URLTransfer::Result result = URLTransfer::perform(*current, options, responder);
    responder.clearTempKeychain();
    // Decided before the counter moves. From 0 it allows a re-send at 0 and at 1 and stops at 2,
    // giving three attempts; a counter starting at 4 gives one.
    const bool mayResend = retryCount <= 1 && shouldRetry && retryRequest;
    if (!result.completed) {
      const URLError failure = result.error.value_or(URLError{});
      platform::trace(platform::TraceKind::AppInterface, "\nConnection failed on retry error:" + failure.description + " \n",
                      true);
      if (mayResend) {
        ++retryCount;
        current = &*retryRequest;
        continue;
      }
      error = failure;
      break;
    }
    if (responseValue && responseValue->statusCode == 200) break;
    // With the keep flag set, answers at counter 0 and 1 are dropped and the one at 2 or above
    // stays.
    if ((!keepBodyAfterSecondRetry || retryCount <= 1) && responseValue) {
      responseData.clear();
      responseValue.reset();
    }
    if (mayResend) {
      ++retryCount;
      current = &*retryRequest;
      continue;
    }
    break;
  }
}
