#include "logging/HVBackupProgressLogger.h"

#include <algorithm>
#include <deque>

#include "foundation/text/HVLocalizedString.h"
#include "logging/LogFileWriter.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// The path of a trace kind's file key. The key table is read once for the process (only tests
// swap it), so each thread looks a key up once per table; entries never move, since a lookup may
// itself log.
const std::string& kindPath(const std::string& key) {
  struct Entry {
    const std::string* key;
    std::uint64_t generation;
    std::string path;
  };
  thread_local std::deque<Entry> entries;
  const std::uint64_t generation = HVLocalizedStringGeneration();
  for (Entry& e : entries) {
    if (e.key != &key) continue;
    if (e.generation != generation) {
      e.path = HVLocalizedString(key);
      e.generation = generation;
    }
    return e.path;
  }
  return entries.emplace_back(Entry{&key, generation, HVLocalizedString(key)}).path;
}

// The capped trace kinds' file keys, made once and not for every line (kindPath knows a key by its
// address).
struct TraceKeys {
  std::string interactive{"InteractiveTraceFilePath"},
      operation{"OperationTraceFilePath"},
      appInterface{"AppInterfaceTraceFilePath"},
      daemon{"DaemonTraceFilePath"},
      dedup{"DeduplicationTraceFilePath"},
      schedule{"ScheduleTraceFilePath"};
};
const TraceKeys& traceKeys() {
  static const TraceKeys keys;
  return keys;
}

// The HeldFlushes alive on this thread: their logger and the kinds asked to flush meanwhile.
constexpr std::size_t kCappedTraceKinds = 6;
struct HeldOnThread {
  int depth = 0;
  int deferred = 0;  // DeferredFlushes alive
  HVBackupProgressLogger* logger = nullptr;
  struct Owed {
    void* kind;
    const std::string* fileKey;
  };
  Owed owed[kCappedTraceKinds];
  std::size_t owedCount = 0;
};
thread_local HeldOnThread tHeld;

}  // namespace

HVBackupProgressLogger::HeldFlushes::HeldFlushes(HVBackupProgressLogger& logger) {
  // A nested scope of another logger holds nothing of its own: the outer one decides. What a
  // deferral keeps for another logger is written first.
  if (tHeld.depth++ != 0) return;
  if (tHeld.owedCount > 0 && tHeld.logger != &logger) releaseHeldFlushes();
  tHeld.logger = &logger;
}

HVBackupProgressLogger::HeldFlushes::~HeldFlushes() {
  if (--tHeld.depth == 0 && tHeld.deferred == 0) releaseHeldFlushes();
}

HVBackupProgressLogger::DeferredFlushes::DeferredFlushes() { ++tHeld.deferred; }

HVBackupProgressLogger::DeferredFlushes::~DeferredFlushes() {
  if (--tHeld.deferred == 0 && tHeld.depth == 0) releaseHeldFlushes();
}

bool HVBackupProgressLogger::holdFlush(TraceKind& kind, const std::string& fileKey) {
  if (tHeld.depth == 0 || tHeld.logger != this) return false;
  for (std::size_t i = 0; i < tHeld.owedCount; ++i)
    if (tHeld.owed[i].kind == &kind) return true;
  if (tHeld.owedCount == kCappedTraceKinds) return false;  // never: one entry per kind
  tHeld.owed[tHeld.owedCount++] = {&kind, &fileKey};
  return true;
}

void HVBackupProgressLogger::releaseHeldFlushes() {
  HVBackupProgressLogger* logger = tHeld.logger;
  const std::size_t count = tHeld.owedCount;
  HeldOnThread::Owed owed[kCappedTraceKinds];
  std::copy(tHeld.owed, tHeld.owed + count, owed);
  tHeld.owedCount = 0;
  tHeld.logger = nullptr;
  // An empty flushing line writes what the kind has pending (other threads' lines among it).
  static const std::string kFlush;
  for (std::size_t i = 0; i < count; ++i)
    logger->cappedTrace(*static_cast<TraceKind*>(owed[i].kind), *owed[i].fileKey, &kFlush, true);
}

HVBackupProgressLogger& HVBackupProgressLogger::progressLogger() {
  static HVBackupProgressLogger logger;
  return logger;
}

void HVBackupProgressLogger::installTraceSink() {
  platform::setTraceSink([](platform::TraceKind kind, const std::string& message, bool flush) {
    HVBackupProgressLogger& logger = progressLogger();
    switch (kind) {
      case platform::TraceKind::Interactive: logger.logInteractiveTrace(message, flush); break;
      case platform::TraceKind::Operation: logger.logOperationTrace(message, flush); break;
      case platform::TraceKind::AppInterface: logger.logAppInterfaceTrace(message, flush); break;
      case platform::TraceKind::Daemon: logger.logDaemonTrace(message, flush); break;
      case platform::TraceKind::Dedup: logger.logDedupTrace(message, flush); break;
      case platform::TraceKind::Schedule: logger.logScheduleTrace(message, flush); break;
      case platform::TraceKind::Remote: logger.logRemoteTrace(Message(message), flush); break;
    }
  });
}

HVBackupProgressLogger::HVBackupProgressLogger() = default;


void HVBackupProgressLogger::clearLogs(const std::string& path) { clearLogsIfLarger(path, kLogCapBytes, true); }

template <class Add>
void HVBackupProgressLogger::lockedStep(KindLock& lock, Kind& kind, const std::string& path, bool capped, Add add) {
  std::string due;
  bool writing = false;
  {
    std::lock_guard guard(lock);
    if (add(kind.buffer)) {
      due = kind.buffer.take();
      // Taken while the buffer is still held, so the kind's writes keep the order of their
      // lines; other threads add to the emptied buffer while this one writes.
      kind.file.lock.lock();
      writing = true;
    }
  }
  if (writing) {
    const Holding holding{kind.file, path};
    const std::optional<std::uint64_t> size = kind.file.file.append(path, due);
    // This step grew the file: checked before the next write of the kind can land in it.
    if (capped && (!size || *size > kLogCapBytes)) clearKindLog(kind.file.file, path);
    return;
  }
  if (capped) checkCap(kind.file, path);
}

void HVBackupProgressLogger::checkCap(KindFile& file, const std::string& path) {
  const std::optional<std::uint64_t> size = file.file.sizeForCap(path);
  if (!size || *size <= kLogCapBytes) return;
  // Most often the lock's holder is the kind's writer, which checks the file after its write
  // anyway; threads that saw the file over its cap meanwhile do not queue behind it.
  file.checkAsked.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!file.lock.try_lock()) return;  // its holder runs the check once it lets go
  const Holding holding{file, path};
}

void HVBackupProgressLogger::letGo(KindFile& file, const std::string& path) {
  // A few rounds at most: while logs are retained a file over its cap stays so, and threads that
  // keep logging keep asking. A check left asked for is run by the next line that finds the file
  // over its cap.
  for (int round = 0;; ++round) {
    // The lock is held here: a check asked for before this point is run now, after it.
    if (file.checkAsked.exchange(false)) clearKindLog(file.file, path);
    file.lock.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Asked for while this thread held the lock: run by this thread unless another now holds it.
    if (round == 2 || !file.checkAsked.load() || !file.lock.try_lock()) return;
  }
}

void HVBackupProgressLogger::clearKindLog(LogFile& file, const std::string& path) {
  file.emptyIfLarger(path, kLogCapBytes);
}

void HVBackupProgressLogger::cappedTrace(TraceKind& kind, const std::string& fileKey, const std::string* message,
                                         bool flush) {
  // The line is made before the step so that callers format in parallel, in a buffer of the
  // thread's own that keeps its storage from line to line. A line logged while that buffer is in
  // use (a key lookup that logs) is made in one of its own.
  thread_local LogBuffer::Entry reused{std::string()};
  thread_local bool reusedInUse = false;
  LogBuffer::Entry own;
  const bool reuse = message && !reusedInUse;
  LogBuffer::Entry& entry = reuse ? reused : own;
  struct Release {
    bool reuse;
    std::string& line;
    ~Release() {
      if (!reuse) return;
      // A rare huge line does not keep its storage for the thread's life.
      if (line.capacity() > kKeptLineBytes) std::string().swap(line);
      reusedInUse = false;
    }
  } release{reuse, *reused};
  std::size_t units = 0;
  if (message) {
    if (reuse) reusedInUse = true;
    else entry.emplace();
    if (message->empty()) entry->clear();
    else units = LogBuffer::makeTraceLine(*entry, *message);
  }
  const std::string& path = kindPath(fileKey);
  if (flush && message && holdFlush(kind, fileKey)) flush = false;
  std::optional<LineBatches::Closed> closed = kind.batches.addTrace(entry, flush, units);
  if (!closed) {
    checkCap(kind.file, path);
    return;
  }
  kind.batches.awaitTurn(*closed);
  // The next batch waits for this one whatever happens here.
  struct Finish {
    LineBatches& batches;
    const LineBatches::Closed& closed;
    ~Finish() { batches.finished(closed); }
  } finish{kind.batches, *closed};
  kind.file.lock.lock();
  const Holding holding{kind.file, path};
  const std::optional<std::uint64_t> size = kind.file.file.append(path, closed->text);
  // This step grew the file: checked before the next batch of the kind can land in it.
  if (!size || *size > kLogCapBytes) clearKindLog(kind.file.file, path);
}

void HVBackupProgressLogger::logInteractiveTrace(const Message& message, bool flush) {
  cappedTrace(interactiveTrace_, traceKeys().interactive, message ? &*message : nullptr, flush);
}

void HVBackupProgressLogger::logInteractiveTrace(const std::string& message, bool flush) {
  cappedTrace(interactiveTrace_, traceKeys().interactive, &message, flush);
}

void HVBackupProgressLogger::logOperationTrace(const Message& message, bool flush) {
  cappedTrace(operationTrace_, traceKeys().operation, message ? &*message : nullptr, flush);
}

void HVBackupProgressLogger::logOperationTrace(const std::string& message, bool flush) {
  cappedTrace(operationTrace_, traceKeys().operation, &message, flush);
}

void HVBackupProgressLogger::logAppInterfaceTrace(const Message& message, bool flush) {
  cappedTrace(appInterfaceTrace_, traceKeys().appInterface, message ? &*message : nullptr, flush);
}

void HVBackupProgressLogger::logAppInterfaceTrace(const std::string& message, bool flush) {
  cappedTrace(appInterfaceTrace_, traceKeys().appInterface, &message, flush);
}

void HVBackupProgressLogger::logDaemonTrace(const Message& message, bool flush) {
  cappedTrace(daemonTrace_, traceKeys().daemon, message ? &*message : nullptr, flush);
}

void HVBackupProgressLogger::logDaemonTrace(const std::string& message, bool flush) {
  cappedTrace(daemonTrace_, traceKeys().daemon, &message, flush);
}

void HVBackupProgressLogger::logDedupTrace(const Message& message, bool flush) {
  cappedTrace(dedupTrace_, traceKeys().dedup, message ? &*message : nullptr, flush);
}

void HVBackupProgressLogger::logDedupTrace(const std::string& message, bool flush) {
  cappedTrace(dedupTrace_, traceKeys().dedup, &message, flush);
}

void HVBackupProgressLogger::logScheduleTrace(const Message& message, bool flush) {
  cappedTrace(scheduleTrace_, traceKeys().schedule, message ? &*message : nullptr, flush);
}

void HVBackupProgressLogger::logScheduleTrace(const std::string& message, bool flush) {
  cappedTrace(scheduleTrace_, traceKeys().schedule, &message, flush);
}

void HVBackupProgressLogger::logRemoteTrace(const Message& message, bool flush) {
  const LogBuffer::Entry entry = LogBuffer::remoteTraceEntry(message);
  static const std::string kKey = "RemoteTraceFile";  // made once, not for every line
  const std::string path = HVLocalizedString(kKey);
  lockedStep(remoteTraceLock_, remoteTrace_, path, true,
             [&, units = LogBuffer::unitsOf(entry)](LogBuffer& b) { return b.addRemoteTrace(entry, flush, units); });
}

void HVBackupProgressLogger::sessionStep(KindLock& lock, Kind& kind, const std::string& path,
                                         const Message& message, bool flush, bool syncInteractive) {
  const LogBuffer::Entry entry = LogBuffer::sessionEntry(message, syncInteractive);
  lockedStep(lock, kind, path, true, [&, units = LogBuffer::unitsOf(entry)](LogBuffer& b) { return b.addSession(entry, flush, units); });
}

void HVBackupProgressLogger::logDaemonSession(const Message& message, bool flush) {
  if (!message) return;
  sessionStep(daemonSessionLock_, daemonSession_, HVLocalizedString("ScheduledBackupLog"), message, flush);
}

void HVBackupProgressLogger::logHalvernSession(const Message& message, bool flush) {
  if (!message) return;
  sessionStep(interactiveSessionLock_, interactiveSession_, HVLocalizedString("InteractiveSessionLog"), message, flush);
}

void HVBackupProgressLogger::logSyncInteractiveSession(const Message& message, bool flush) {
  const std::string path = platform::text::standardizePath(HVLocalizedString("SyncInteractiveSessionLogFilePath"));
  sessionStep(syncInteractiveSessionLock_, syncInteractiveSession_, path, message, flush, true);
}

void HVBackupProgressLogger::logDaemonSessionforHVCleanup(const Message& message, bool flush, const std::string&) {
  sessionStep(cleanupDaemonSessionLock_, cleanupDaemonSession_, HVLocalizedString("ScheduledBackupLog"), message,
              flush);
}

void HVBackupProgressLogger::logHalvernSessionforHVCleanup(const Message& message, bool flush, const std::string&) {
  sessionStep(cleanupInteractiveSessionLock_, cleanupInteractiveSession_, HVLocalizedString("InteractiveSessionLog"),
              message, flush);
}

void HVBackupProgressLogger::writeSessionLog(const Message& message, const std::string& path, bool flush) {
  const LogBuffer::Entry entry = LogBuffer::callerNamedEntry(message);
  std::lock_guard lock(callerNamedLock_);
  LogBuffer::callerNamedStep(callerNamed_, entry, flush, path);
}

void HVBackupProgressLogger::writeSessionLogforHVCleanup(const Message& message, const std::string& path, bool flush,
                                                         const std::string&) {
  const LogBuffer::Entry entry = LogBuffer::callerNamedEntry(message);
  std::lock_guard lock(cleanupCallerNamedLock_);
  LogBuffer::callerNamedStep(cleanupCallerNamed_, entry, flush, path);
}

void HVBackupProgressLogger::refreshSessionLogBuffer() {
  std::lock_guard lock(callerNamedLock_);
  callerNamed_.clear();
}
