// The plain account's database-fed loop: the walk fills the backup-set database (it is never
// emptied for the run), and the loop pages through the files it listed while the walk goes on. Each page is checked against the server's modification times first; what the server
// holds unchanged counts as in step, the rest goes to the engines.

#include <algorithm>
#include <cctype>
#include <map>
#include <sys/stat.h>

#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/DedupRecords.h"
#include "engine/HVSYNCParser.h"
#include "legacy/jobs/RunnerDedupPipeline.h"
#include "legacy/core/RunnerFiles.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace legacy {

using namespace runnerfiles;

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Array;
using platform::Value;
const std::string kOnline = "Online";
constexpr std::size_t kUploadBatch = 1900;



std::string padded(std::uint64_t n) {
  std::string t = std::to_string(n);
  return std::string(t.size() < 20 ? 20 - t.size() : 0, '0') + t;
}

// The check's line of a file: its path, no checksum ("NA": the walk of a plain account computes
// none), the modification time and size the file has now, and no seek ids. None for a name no
// list line can carry, or for what is no longer a plain file (the engines report that).
std::optional<std::string> mdtLine(const Value& record) {
  const std::string path = pathOf(record);
  if (path.empty() || path[0] != '/' || path.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path + ":NA$" + padded(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) + "$" +
         padded(static_cast<std::uint64_t>(st.st_size)) + "$NA$NA$NA";
}

}  // namespace

bool RunnerDedupPipeline::isMDTTaskFinished() const {
  return !mdtCreationInprogress_.load() && (!setup_.enginesIdle || setup_.enginesIdle());
}

void RunnerDedupPipeline::waitUntilMDTTaskFinished() {
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_.load() || !mdtCreationInprogress_.load(); });
  }
  if (!stopped() && setup_.waitForEnginesIdle) setup_.waitForEnginesIdle();
}

Array RunnerDedupPipeline::performSyncCheckForNonDedupUser(const Array& records, Result& r) {
  Array upload;
  if (stopped()) return upload;
  std::vector<std::string> lines;
  std::map<std::string, Value> byPath;
  for (const Value& rec : records) {
    const std::string path = pathOf(rec);
    if (path.empty() || done_.count(path) || byPath.count(path)) continue;
    if (std::optional<std::string> line = mdtLine(rec)) {
      lines.push_back(*line);
      byPath[path] = rec;
    } else {
      upload.push_back(rec);  // cannot be asked about: it goes up, or is refused there
    }
  }
  if (lines.empty()) return upload;
  const std::string n = std::to_string(mdtCount_++);
  const std::string list = setup_.workFolder + "mdtCheck-" + n + ".txt";
  const std::string out = setup_.workFolder + "mdtCheck_OutData-" + n + ".txt";
  const std::string err = setup_.workFolder + "mdtCheck_ErrorData-" + n + ".txt";
  const auto uploadAll = [&] {
    for (auto& [path, rec] : byPath) upload.push_back(std::move(rec));
    return upload;
  };
  if (!fileio::atomicWrite(list, text::join(lines, "\n"), 0600)) {
    r.errors.push_back("Unable to write the modification-time check list " + list);
    return uploadAll();
  }
  std::vector<std::string> args = {"--encode", "--xml-output", "--mdt-check", "--files-from=" + list, "--o=" + out,
                                   "--e=" + err};
  // The server folder the plain account's uploads go to: the computer's folder when it has one.
  args.push_back("--password-file=" + setup_.passwordFile);
  if (!setup_.privateKeyFile.empty()) args.push_back("--pvt-key=" + setup_.privateKeyFile);
  args.push_back(setup_.portArgument.empty() ? std::string("--port=443") : setup_.portArgument);
  std::string login = setup_.accountLogin;
  std::transform(login.begin(), login.end(), login.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  args.push_back(login + "@" + setup_.serverAddress + "::home/" + (setup_.nickName.empty() ? "" : setup_.nickName + "/"));
  mdtCreationInprogress_ = true;
  Exchange x = exchange(args, out, err);
  {
    std::lock_guard lock(mutex_);
    mdtCreationInprogress_ = false;
  }
  cv_.notify_all();
  fileio::removeAll(list);
  if (stopped()) return upload;
  if (!x.ran || !x.errorText.empty()) {
    if (std::optional<std::string> m = criticalErrorMessage(x.errorText, setup_.accountLogin)) {
      r.ok = false;
      r.failure = *m;
      // The account's application is told what to ask the user for, as after the content check.
      r.criticalText = x.errorText;
      return {};
    }
    // The check only spares uploads: without its answer the page's files go up, none is left out.
    r.errors.push_back("The modification-time check " + n + " failed: " + x.errorText);
    return uploadAll();
  }
  std::size_t held = 0;
  for (const std::string& line : x.answer) {
    if (stopped()) break;
    if (line.size() <= 75) continue;
    DedupChecksumData data;
    if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
    auto it = byPath.find(data.fname().str());
    if (it == byPath.end()) continue;
    if (data.status().str() == "SUCCESS") {
      done_.insert(it->first);
      toMark_.push_back(it->first);
      ++r.inSync;
      r.inSyncBytes += sizeOf(it->second);
      ++held;
      if (setup_.fileDone) setup_.fileDone(it->first, sizeOf(it->second), "[Sync File]");
    } else if (data.status().str() == "FAILURE") {
      upload.push_back(std::move(it->second));
    } else {
      continue;  // an answer of no known kind: the file goes up below
    }
    byPath.erase(it);
  }
  dedupTrace("SchBackup:modification-time check " + n + ": " + std::to_string(lines.size()) + " asked, " +
             std::to_string(held) + " unchanged on the server");
  // A file the answer left out goes up, never silently dropped.
  return uploadAll();
}

void RunnerDedupPipeline::plainPass(Result& r) {
  DataBaseController& db = *setup_.database;
  std::uint64_t rowOffset = 0;
  Array pending;
  bool sized = false, swept = false;
  // A paused job asks about no further page until it resumes.
  while (waitWhilePaused() && r.ok) {
    // Every file the walk listed: the server's answer, not a status kept here, says what changed.
    const Value page = db.fetchEnumeratedFilesFromDBwithOffSet(rowOffset, setup_.profile, kOnline);
    const std::uint64_t next = static_cast<std::uint64_t>(std::max<std::int64_t>(0, page[PageRecord::kRowId].asInt()));
    if (next > rowOffset) {
      rowOffset = next;
      const Array& records = page[PageRecord::kAllFiles].asArray();
      Array upload = performSyncCheckForNonDedupUser(records, r);
      pending.insert(pending.end(), std::make_move_iterator(upload.begin()), std::make_move_iterator(upload.end()));
      if (pending.size() >= kUploadBatch) hand(pending, r, false);
      continue;
    }
    hand(pending, r, true);
    const int state = setup_.checksumState ? setup_.checksumState() : 2;
    if (state != 0 && state != 1 && state != 2) {
      r.ok = false;
      r.failure = "The checksums of the backup set were not completed";
      return;
    }
    if (state == 1) {
      // The walk still fills the database: wait for its next rows.
      if (!pause(setup_.pageWait)) return;
      continue;
    }
    if (!sized) {
      sized = true;
      const Value all = db.getFileCountAndFileSizeForProfile(setup_.profile, kOnline);
      r.totalFiles = count(all);
      r.totalBytes = bytes(all);
      if (setup_.sizeCalculated) setup_.sizeCalculated(r.totalFiles, r.totalBytes);
    }
    if (swept) break;
    // The walk ended: rows it filled behind the offset are taken by one more pass from the start
    // (files already handled are not asked again).
    swept = true;
    rowOffset = 0;
  }
  hand(pending, r, true);
  waitUntilMDTTaskFinished();
}

}  // namespace legacy
