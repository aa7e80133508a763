#include "remote/dashboard/DashboardPersistence.h"

#include <zlib.h>

#include "foundation/http/urlEncode.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace {
namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::optional<std::string> gzipped(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}
}  // namespace

std::string pollingLogText(const std::string& joinedItems) {
  if (joinedItems.empty()) return "\r\n";
  auto packed = gzipped(joinedItems);
  return packed ? urlEncode::base64EncodeData(*packed) : "\r\n";
}

std::optional<platform::Value> DashboardRecordSource::settings(const std::string&, const std::string&, bool) { return std::nullopt; }
std::optional<platform::Value> DashboardRecordSource::scheduler(const std::string&, const std::string&, const std::string&, bool) {
  return std::nullopt;
}
std::optional<platform::Value> DashboardRecordSource::periodicCleanup(const std::string&, const std::string&, bool) {
  return std::nullopt;
}
std::optional<std::string> DashboardRecordSource::backupsetChanges(const std::string&, const std::string&, const std::string&) {
  return std::nullopt;
}
std::optional<platform::Value> DashboardRecordSource::backupSetSizeDetails(const std::string&, const std::string&,
                                                                           const std::string&) {
  return std::nullopt;
}
std::optional<platform::Value> DashboardRecordSource::logItems(const std::string&, bool) { return std::nullopt; }

DashboardPersistence::DashboardPersistence(ChannelSession& session, std::shared_ptr<DashboardRecordSource> source,
                                           std::string journalPath, std::string logFolder)
    : session_(session),
      source_(source ? std::move(source) : std::make_shared<DashboardRecordSource>()),
      logFolder_(std::move(logFolder)),
      queue_(std::move(journalPath), "User: " + session.userName() + " Profile: " + session.profileName()),
      flusher_("remote.persistence") {}

DashboardPersistence::~DashboardPersistence() { waitForFlushes(); }

void DashboardPersistence::addRecord(const std::string& type, platform::Value data) { queue_.append(type, std::move(data)); }

void DashboardPersistence::pushDataToDBForChannelType(const std::string& channelType) {
  const bool polling = session_.shouldFollowPollingFlow();
  const std::string user = session_.userName();
  const std::string profile = session_.profileName();
  if (channelType == "OnlineBackupSet" || channelType == "LocalBackupSet") {
    if (polling) {
      if (auto changes = source_->backupsetChanges(channelType, profile, user)) addRecord(channelType, *changes);
    } else if (auto sizes = source_->backupSetSizeDetails(channelType, profile, user)) {
      addRecord(channelType + "SizeDetails", *sizes);
    }
  } else if (channelType == "Settings") {
    if (auto record = source_->settings(profile, user, polling)) addRecord("Settings", *record);
  } else if (channelType == "Scheduler") {
    if (auto record = source_->scheduler(profile, user, "online", polling)) addRecord("Scheduler", *record);
  } else if (channelType == "archivecleanup") {
    if (auto record = source_->periodicCleanup(profile, user, polling)) addRecord("ArchiveCleanup", *record);
  }
  updatePersistentStorage();
}

void DashboardPersistence::initializePersistence() {
  const bool polling = session_.shouldFollowPollingFlow();
  const std::string user = session_.userName();
  const std::string profile = session_.profileName();
  remoteTrace(text::format("Initialize persistence. \t\t\tUser: %@ Profile: %@", {user, profile}));
  if (auto record = source_->periodicCleanup(profile, user, polling)) addRecord("ArchiveCleanup", *record);
  if (polling) {
    for (const char* kind : {"OnlineBackupSet", "LocalBackupSet"})
      if (auto changes = source_->backupsetChanges(kind, profile, user); changes && !changes->empty()) addRecord(kind, *changes);
  } else {
    addBackupSetDetailsToPersistentQueue("");
  }
  if (auto record = source_->scheduler(profile, user, "online", polling)) addRecord("Scheduler", *record);
  if (auto record = source_->settings(profile, user, polling)) addRecord("Settings", *record);
  addLogChangesToPersistentQueue();
  updatePersistentStorage();
}

void DashboardPersistence::addLogChangesToPersistentQueue() {
  const bool polling = session_.shouldFollowPollingFlow();
  LogListing listing;
  {
    std::lock_guard<std::mutex> lock(senderMutex_);
    listing = logListing_;
  }
  // A record source that keeps its own log items wins; otherwise the session's listing of the day files.
  std::optional<platform::Value> items = source_->logItems(session_.userName(), polling);
  if (!items && listing) items = listing(session_.userName(), polling);
  if (polling) {
    addRecord("Log", pollingLogText(items ? items->toString() : std::string()));
  } else {
    addRecord("Log", items && items->isArray() ? *items : platform::Value::array());
  }
}

void DashboardPersistence::setLogListing(LogListing listing) {
  std::lock_guard<std::mutex> lock(senderMutex_);
  logListing_ = std::move(listing);
}

void DashboardPersistence::addBackupSetDetailsToPersistentQueue(const std::string& kind) {
  const std::string user = session_.userName();
  const std::string profile = session_.profileName();
  const auto online = source_->backupSetSizeDetails("OnlineBackupSet", profile, user);
  const auto local = source_->backupSetSizeDetails("LocalBackupSet", profile, user);
  if (online && (kind.empty() || kind == "online")) addRecord("OnlineBackupSetSizeDetails", *online);
  if (local && (kind.empty() || kind == "local")) addRecord("LocalBackupSetSizeDetails", *local);
}

void DashboardPersistence::watchForLogChangesInPastHour() {
  if (logFolderWantsUpload(logFolder_, platform::Date::now().secondsSince1970)) addLogChangesToPersistentQueue();
}

void DashboardPersistence::setWebSocketSender(DashboardPersistenceQueue::Sender sender) {
  std::lock_guard<std::mutex> lock(senderMutex_);
  webSocketSender_ = std::move(sender);
}

void DashboardPersistence::updatePersistentStorage() {
  // One flush waiting at most: asks made meanwhile are served by it.
  if (flushQueued_.exchange(true)) return;
  flusher_.async([this] {
    flushQueued_ = false;
    // Remote management off for the profile: the records wait in the journal for the enable.
    if (session_.disableState()) {
      remoteTrace(text::format("Dashboard records kept while remote management is off User: %@ Profile: %@",
                               {session_.userName(), session_.profileName()}));
      return;
    }
    if (session_.shouldFollowPollingFlow()) {
      queue_.drain([this](const DashboardRecord& r) { return sendPolling(r); });
      return;
    }
    DashboardPersistenceQueue::Sender sender;
    {
      std::lock_guard<std::mutex> lock(senderMutex_);
      sender = webSocketSender_;
    }
    queue_.drain([&](const DashboardRecord& r) { return sender ? sender(r) : SendOutcome::NotThisFlow; });
  });
}

void DashboardPersistence::waitForFlushes() {
  flusher_.sync([] {});
}

SendOutcome DashboardPersistence::sendPolling(const DashboardRecord& record) {
  const auto channel = pollingChannelForRecordType(record.type, session_.userName(), session_.macID(), session_.profileName());
  if (!channel) return SendOutcome::NotThisFlow;
  const std::string content = record.data.isString() ? record.data.asString() : platform::json::serialize(record.data);
  // Three attempts, 2 s apart; a refused token is renewed before the next one.
  TransportResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && session_.waitUnlessStopped(std::chrono::seconds(2))) return SendOutcome::Failed;
    const std::string st = session_.serverTime();
    if (st.empty() || session_.stopOperation()) return SendOutcome::Failed;
    r = session_.transport().httpsCall(channelURL(session_.serverIP(), session_.portNo(), Endpoint::Push),
                                       forms::pushPersistence(*channel, content, st));
    if (r.reply && r.reply->is(ReplyType::Ok)) return SendOutcome::Sent;
    if (r.reply && r.reply->is(ReplyType::AuthenticationFailed)) {
      remoteTrace(text::format("Renewing the server time to push %@ User: %@ Profile: %@",
                               {record.type, session_.userName(), session_.profileName()}));
      session_.resetServerTime();
    }
  }
  remoteTrace(text::format("Error (https)code : %ld  while pushing %@ to the dashboard User: %@ Profile: %@ ",
                           {std::to_string(r.error ? r.error->code : 0), record.type, session_.userName(),
                            session_.profileName()}));
  return SendOutcome::Failed;
}

}  // namespace remote
