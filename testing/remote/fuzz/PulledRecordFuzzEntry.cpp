/*
 * Turns one fuzz input into a call of one reader of pulled data: the first byte selects the reader
 * and the rest is its text. Results are thrown away, since a run only has to get through without a
 * crash.
 */
#include "testing/remote/fuzz/PulledRecordFuzzEntry.h"

#include <string>

#include "foundation/xml/HVXMLParserController.h"
#include "logging/LogParseOperation.h"
#include "remote/channels/ChannelTransport.h"
#include "remote/dashboard/DashboardLogListing.h"
#include "remote/dashboard/DashboardPulls.h"

namespace remotefuzz {

int pulledRecordOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A one-byte input leaves this empty, so each reader can also be given empty text.
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulo gives every byte value a reader: 7 % 5 is 2, the schedule payload, and 4 or 9 reach
  // the day-file case.
  switch (data[0] % 5) {
    case 0: {
      // A channel-server reply, then its payload as a backup set (the pull's own path).
      if (std::optional<remote::ChannelReply> reply = remote::ChannelReply::fromBody(bytes)) {
        reply->sequence();
        reply->is(remote::ReplyType::AuthenticationFailed);
        remote::pulls::backupSetEntries(reply->decodedPayload(), "/nonexistent-fuzz-home");
      }
      break;
    }
    case 1: remote::pulls::backupSetEntries(bytes, "/nonexistent-fuzz-home"); break;
    case 2: remote::pulls::scheduleRecords(bytes, "alice"); break;
    case 3: {
      HVXMLParserController parser(bytes);
      parser.parseXML();
      remote::pulls::getContent(bytes);
      remote::pulls::getContentFullExclude(bytes);
      break;
    }
    default: {
      // A view-logs day file as the log listing reads it.
      LogParseOperation parse(bytes, nullptr);
      if (parse.parsedData()) remote::loglisting::adjustLogs({{"alice", {}}}, 500);
      break;
    }
  }
  return 0;
}

}  // namespace remotefuzz
