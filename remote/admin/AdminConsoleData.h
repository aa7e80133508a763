#pragma once
// The administrator's propagation document for the sub-accounts of a parent: per service user,
// the attribute dictionaries of its settings elements. Schedule elements ("nxttrftime", "email",
// "mailnoti", "freq") are kept per backup set under "<element>_<bksetname>"; backup-set elements
// of type "bkpset" are left out; any other element is kept under its name (a later one replaces
// an earlier one). A document that is not well-formed gives no records; the users read before
// the error stay in `parsedDict`. No network, no external entities, no DTD.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote {

// One "User" element.
struct AdminConsoleData {
  std::string user, set, lock, cmb_cdp, cmb_7dayalert, bthrottle, lst_fullexclude, lst_partexclude, dbkpset, lbkpset,
      txt_mpc, dsch, lsch, data;
};

class AdminConsoleDataParser {
 public:
  explicit AdminConsoleDataParser(std::string xml);  // parses at once, on the calling thread

  // user id -> storage key -> attribute dictionary.
  const platform::Value& parsedDict() const { return parsedDict_; }
  // The records, in document order; none after a parse error.
  const std::optional<std::vector<AdminConsoleData>>& parsedData() const { return parsedData_; }

  // Parser events.
  void didStartElement(const std::string& name, const platform::Value& attributes);
  void didEndElement(const std::string& name);

 private:
  platform::Value parsedDict_ = platform::Value::dictionary();
  std::optional<std::vector<AdminConsoleData>> parsedData_ = std::vector<AdminConsoleData>();
  std::optional<AdminConsoleData> current_;
  platform::Value currentDict_;
};

}  // namespace remote
