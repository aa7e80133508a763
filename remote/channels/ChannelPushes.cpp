// The channel's pushes of local changes: the settings store rebuilds the whole current record and it
// goes to the channel server's "push" endpoint under the record's channel name. Nothing is retried.

#include <exception>

#include "foundation/utility/HVUtility.h"
#include "foundation/http/urlEncode.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/ChannelReadWriteOperation.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

persistentStorageReadWrite& store() { return persistentStorageReadWrite::persistenceInstance(); }

}  // namespace

std::string ChannelReadWriteOperation::backupsetListText(const std::string& kind, const std::string& profile,
                                                         const std::string& user) const {
  remoteTrace(text::format("Backupset channel getBackupsetChanges. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, user, profile}));
  const Value paths =
      storefiles::arrayOrEmpty(persistentStorageReadWrite::backupsetReferenceFile(kind == "OnlineBackupSet", profile, user));
  std::string out;
  for (const Value& p : paths.asArray()) {
    if (!p.isString() || p.asString().empty()) continue;
    const std::string& path = p.asString();
    const bool folder = HVUtility::isDirectory(path) && path.back() != '/';
    out += path + (folder ? "/" : "") + "\r\n";
  }
  return out;
}

std::string ChannelReadWriteOperation::getBackupsetChanges(const std::string& kind, const std::string& profile,
                                                           const std::string& user) const {
  return urlEncode::encodePerRequirement(backupsetListText(kind, profile, user));
}

void ChannelReadWriteOperation::pushRecord(const std::string& channel, const std::string& record,
                                           const std::string& errorFormat) {
  if (!session_) return;
  const TransportResult r =
      httpsCall(channelURL(serverIP_, portNo_, Endpoint::Push), forms::pushPersistence(channel, record, session_->serverTime()));
  if (r.error)
    remoteTrace(text::format(errorFormat, {std::to_string(r.error->code), userName_, profileName_}));
}

void ChannelReadWriteOperation::updateSchedulerPersistence(const Value& request) {
  try {
    if (request["type"].toString() != "Scheduler") return;
    const Value record = store().updateSchedulerInPresesistance(profileName_, userName_, request["BackupType"].toString(), true);
    if (!record.isString() || record.asString().empty()) return;
    pushRecord(channelnames::schedules(userName_, macId_, profileName_), record.asString(),
               "Error code : %ld  while updating scheduler details in remote User: %@ Profile: %@ ");
  } catch (const std::exception& e) {
    remoteTrace(text::format("Scheduler channel Exception in polling. \t\t\tbrowser: %@ User: %@ Profile: %@ Reason: %@",
                             {browserId_, userName_, profileName_, e.what()}));
  }
}

void ChannelReadWriteOperation::updateSettingsPersistence(const std::string& type) {
  try {
    if (type != "Settings") return;
    const Value record = store().updateSettingsInPresesistance(profileName_, userName_, true);
    pushRecord(channelnames::settings(userName_, macId_, profileName_), record.isString() ? record.asString() : "",
               "Error code : %ld  while updating setting in remote User: %@ Profile: %@ ");
  } catch (const std::exception& e) {
    remoteTrace(text::format("Setting channel Exception in polling. \t\t\tbrowser: %@ User: %@ Profile: %@ Reason: %@",
                             {browserId_, userName_, profileName_, e.what()}));
  }
}

void ChannelReadWriteOperation::updateBackupsetPersistence(const std::string& type) {
  try {
    std::string channel;
    if (type == "OnlineBackupSet") channel = channelnames::onlineBackupSet(userName_, macId_, profileName_);
    else if (type == "LocalBackupSet") channel = channelnames::localBackupSet(userName_, macId_, profileName_);
    else return;
    pushRecord(channel, backupsetListText(type, profileName_, userName_),
               "Error code : %ld  while updating backupset in remote User: %@ Profile: %@ ");
  } catch (const std::exception& e) {
    remoteTrace(text::format("Backupset channel Exception in polling. \t\t\tbrowser: %@ User: %@ Profile: %@ Reason: %@",
                             {browserId_, userName_, profileName_, e.what()}));
  }
}

void ChannelReadWriteOperation::updatePeriodicCleanupPersistence(const Value&) {
  try {
    const Value record = store().updatePeriodicCleanupSettingsInPresesistance(profileName_, userName_, true);
    pushRecord(channelnames::archiveCleanup(userName_, macId_, profileName_), record.isString() ? record.asString() : "",
               "Error code : %ld  while updating periodic cleanup setting in remote User: %@ Profile: %@ ");
  } catch (const std::exception& e) {
    remoteTrace(text::format("Perioadic cleanup channel Exception in polling. \t\t\tbrowser: %@ User: %@ Profile: %@ Reason: %@",
                             {browserId_, userName_, profileName_, e.what()}));
  }
}

}  // namespace remote
