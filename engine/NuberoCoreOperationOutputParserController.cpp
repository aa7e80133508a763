#include "engine/NuberoCoreOperationOutputParserController.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "engine/HVSYNCParser.h"
#include "foundation/HVUtility.h"
#include "foundation/UserDS.h"
#include "logging/HVBackupProgressLogger.h"

namespace {

constexpr std::size_t kReportedLineLength = 76;  // shorter failed lines are not worth a trace line

std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool longLine(std::string_view s) { return s.size() >= kReportedLineLength && utf16Units(s) >= kReportedLineLength; }

template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(b, e - b);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    b = e + 1;
  }
}

// Values come from the parser's record or its own texts, never from the field itself.
void assign(std::optional<std::string>& field, std::string_view value) {
  if (!field) {
    field.emplace(value);
    return;
  }
  field->clear();
  field->append(value.data(), value.size());
}

void assign(std::optional<std::string>& field, const RecordValue& value) {
  if (!value) field.reset();
  else assign(field, value.view());
}

std::string sizeText(double bytes) {
  std::uint64_t whole = 0;
  if (bytes >= 18446744073709549568.0) whole = UINT64_MAX;  // the largest double below 2^64
  else if (bytes > 0) whole = static_cast<std::uint64_t>(bytes);
  return HVUtility::formatedFileSizeAsString(whole);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

double engineValueAsNumber(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (i < t.size() && t[i] == '+') ++i;
  // Whole numbers, the usual case, without the general reader.
  std::uint64_t whole = 0;
  std::size_t j = i;
  while (j < t.size() && j - i < 18 && t[j] >= '0' && t[j] <= '9') whole = whole * 10 + static_cast<unsigned>(t[j++] - '0');
  if (j > i && (j == t.size() || (t[j] != '.' && t[j] != 'e' && t[j] != 'E' && (t[j] < '0' || t[j] > '9'))))
    return static_cast<double>(whole);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return 0;
  (void)ptr;
  return v;
}

long NuberoCoreOperationOutputParserDelegate::accountKind() const { return UserDS::userDsObject().typeOfUser(userName()); }

void NuberoCoreOperationOutputParserDelegate::interactiveTrace(const std::string& line) const {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

NuberoCoreOperationOutputParserController::NuberoCoreOperationOutputParserController(
    NuberoCoreOperationOutputParserDelegate* delegate)
    : opDelegate_(delegate), progressModel_(std::make_shared<NuberoCoreOperationProgressModel>()) {}

std::shared_ptr<NuberoCoreOperationProgressModel> NuberoCoreOperationOutputParserController::progressModel() const {
  std::lock_guard lock(modelMutex_);
  return progressModel_;
}

void NuberoCoreOperationOutputParserController::setProgressModel(std::shared_ptr<NuberoCoreOperationProgressModel> m) {
  std::lock_guard lock(modelMutex_);
  progressModel_ = m ? std::move(m) : std::make_shared<NuberoCoreOperationProgressModel>();
}

void NuberoCoreOperationOutputParserController::resetParserController() {
  setProgressModel(std::make_shared<NuberoCoreOperationProgressModel>());
}

std::string NuberoCoreOperationOutputParserController::operationTypeName() const {
  static const char* names[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  return operationType_ >= 0 && operationType_ < 4 ? names[operationType_] : "";
}

void NuberoCoreOperationOutputParserController::trace(const std::string& line) const {
  if (opDelegate_) opDelegate_->interactiveTrace(line);
}

std::optional<std::string> NuberoCoreOperationOutputParserController::getFileNamePath(const RecordValue& name) const {
  if (!name) return std::nullopt;
  const int type = opDelegate_ ? opDelegate_->engineOperationType() : operationType_;
  if (type == 0) return "/" + name.str();
  return name.str();
}

std::string_view NuberoCoreOperationOutputParserController::fileTransferMode(const RecordValue& t) const {
  const bool restore = operationType_ == 2 || operationType_ == 3;
  const std::string_view v = t.view();
  if (t && (startsWith(v, "FULL") || startsWith(v, "Full Backup"))) return restore ? "[Full Restore]" : "[Full Backup]";
  if (t && (startsWith(v, "INCREMENTAL") || startsWith(v, "Incremental Backup")))
    return restore ? "[Incremental Restore]" : "[Incremental Backup]";
  return "[Sync File]";
}

void NuberoCoreOperationOutputParserController::updateLocalBackupDictWithData(
    const FileTransferData& r, NuberoCoreOperationProgressModel::Fields& f) const {
  if (operationType_ != 1) return;
  if (r.enc_name()) assign(f.encFilename, r.enc_name());
  if (r.mpc()) assign(f.mpcName, r.mpc());
  if (r.folder_id()) assign(f.folderID, r.folder_id());
  if (r.chk()) assign(f.checkSum, r.chk());
}

bool NuberoCoreOperationOutputParserController::alreadyReported(const std::string& path) const {
  if (!shouldSkipAlreadyProcessedPath_ || !opDelegate_) return false;
  return opDelegate_->containsFileInBackupList(path) || opDelegate_->containsFileInSyncList(path);
}

bool NuberoCoreOperationOutputParserController::takeSkippingLine(std::string_view line) {
  // Never a record, whatever its name holds.
  if (!startsWith(line, "skipping non-regular file")) return false;
  trace("[" + operationTypeName() + "] parsing failed FOR = " + std::string(line));
  if (opDelegate_) opDelegate_->skippingNonRegularFileList().emplace_back(line);
  return true;
}

void NuberoCoreOperationOutputParserController::parseOutputForEngine(std::string_view text) {
  const std::shared_ptr<NuberoCoreOperationProgressModel> model = progressModel();
  model->setGotParseOutPut(true);
  operationType_ = opDelegate_ ? opDelegate_->engineOperationType() : 0;
  accountKind_ = opDelegate_ ? opDelegate_->accountKind() : 0;
  FileTransferData& r = transferRecord_;
  std::string path;
  forEachLine(text, [&](std::string_view line) {
    if (shouldStopParsing()) return false;
    if (takeSkippingLine(line)) return true;
    if (HVSYNCParser::ParseLineStr(line, r, HVSYNCParser::kFileTransfer) != HVSYNCParser::kParsed) {
      if (longLine(line)) trace("[" + operationTypeName() + "] parsing failed FOR = " + std::string(line));
      return true;
    }
    if (!r.fname() || r.fname() == "(null)") return true;
    path.clear();
    if (operationType_ == 0) path.push_back('/');
    path.append(r.fname().view());
    if (alreadyReported(path)) return true;

    NuberoCoreOperationProgressReport report{model, std::nullopt};
    const std::string_view mode = fileTransferMode(r.trf_type());
    const bool inSync = mode == "[Sync File]";
    const double size = engineValueAsNumber(r.size().view());
    if (size != lastSize_ || lastSizeText_.empty()) {  // a file's progress lines repeat its size
      lastSize_ = size;
      lastSizeText_ = sizeText(size);
    }
    const std::string& sizeString = lastSizeText_;
    model->update([&](NuberoCoreOperationProgressModel::Fields& f) {
      f.totalQuotaSize = 0;
      assign(f.transferedFilePath, path);
      assign(f.tansferMode, mode);
      f.filesize = size;
      assign(f.transferSpeed, r.rate_trf());
      if (engineValueAsNumber(r.per().view()) == 100) {
        report.syncFile = inSync;
        assign(f.fileTransferedStatus, "Done");
        updateLocalBackupDictWithData(r, f);
        if (startsWith(mode, "[Full Backup]")) {
          const float quota = static_cast<float>(engineValueAsNumber(r.offset().view()));
          f.totalQuotaSize = quota < 0 ? 0 : quota;
        }
      } else if (inSync) {
        report.syncFile = true;
        assign(f.fileTransferedStatus, "Done");
      } else {
        assign(f.fileTransferedStatus, "Inprogress");
      }
      assign(f.filename, path);
      assign(f.fileSizeString, sizeString);
      if (r.file_ver()) assign(f.fileVersionNumber, r.file_ver());
      else assign(f.fileVersionNumber, operationType_ == 1 ? "1" : "-1");
      assign(f.percentageStr, r.per());
      f.totalBytesTransferred = engineValueAsNumber(r.tottrf_sz().view());
      if (accountKind_ == 1) {
        assign(f.checkSum, r.chk());
        assign(f.complete_seekid, r.complete_seekid());
        assign(f.version, r.version());
        assign(f.soft_link, "0");
        assign(f.checksum_changed, r.checksum_changed());
        assign(f.initial_checksum, r.initial_checksum());
      }
    });
    if (opDelegate_) opDelegate_->parserDidReceiveProgressForFileData(report);
    return true;
  });
}

void NuberoCoreOperationOutputParserController::parseLinkOutputForEngine(std::string_view text) {
  const std::shared_ptr<NuberoCoreOperationProgressModel> model = progressModel();
  model->setGotParseOutPut(true);
  operationType_ = opDelegate_ ? opDelegate_->engineOperationType() : 0;
  accountKind_ = opDelegate_ ? opDelegate_->accountKind() : 0;
  LinkFileTransferData& r = linkRecord_;
  forEachLine(text, [&](std::string_view line) {
    if (shouldStopParsing()) return false;
    if (takeSkippingLine(line)) return true;
    if (HVSYNCParser::ParseLineStr(line, r, HVSYNCParser::kFileTransfer) != HVSYNCParser::kParsed) return true;
    if (!r.fname() && !r.status()) return true;  // no link result in the line
    const bool linked = r.status() == "SUCCESS";
    const bool inSync = r.status() == "FILE IN SYNC";
    if (!linked && !inSync) {
      NuberoOperationErrorDataModel e;
      e.FailureType = 4;
      e.errorFileName = "[" + r.fname().describe() + "]";
      e.errorDescription = "Error Info: [" + r.status().describe() + "] [" + r.fname().describe() + "]";
      if (opDelegate_) opDelegate_->errorParserDidReceiveErrorForFileData(e);
      return true;
    }
    if (!r.fname() || r.fname() == "(null)") return true;
    const std::string path = r.fname().str();
    if (alreadyReported(path)) return true;

    const double size = engineValueAsNumber(r.fileSize().view());
    const std::string sizeString = sizeText(size);
    model->update([&](NuberoCoreOperationProgressModel::Fields& f) {
      f.totalQuotaSize = 0;
      assign(f.transferedFilePath, path);
      assign(f.fileTransferedStatus, "Inprogress");
      assign(f.tansferMode, linked ? "[Full Backup]" : "[Sync File]");
      f.filesize = size;
      assign(f.transferSpeed, "1");
      if (accountKind_ == 1) {
        assign(f.checkSum, r.checksum());
        assign(f.complete_seekid, r.fullPathSeekID());
        assign(f.soft_link, "1");
        assign(f.version, "NA");
      }
      assign(f.fileTransferedStatus, "Done");
      updateLocalBackupDictWithData(r, f);
      if (linked) f.totalQuotaSize = 1;
      assign(f.filename, path);
      assign(f.fileSizeString, sizeString);
      assign(f.percentageStr, "100");
      f.totalBytesTransferred = size;
    });
    if (opDelegate_) opDelegate_->parserDidReceiveProgressForFileData({model, !linked});
    return true;
  });
}
