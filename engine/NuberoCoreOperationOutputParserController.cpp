#include "engine/NuberoCoreOperationOutputParserController.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/DigitWord.h"
#include "engine/HVSYNCParser.h"
#include "engine/SizeText.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"

namespace {

constexpr std::size_t kReportedLineLength = 76;  // shorter failed lines are not worth a trace line

// Whether a line holds at least kReportedLineLength UTF-16 units (an invalid byte counts as one).
bool longLine(std::string_view s) {
  if (s.size() < kReportedLineLength) return false;
  // ASCII bytes are one unit each: a line that starts with enough of them is long.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= kReportedLineLength; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < kReportedLineLength; ++i) high |= static_cast<unsigned char>(s[i]);
  if ((high & 0x8080808080808080ULL) == 0) return true;
  // Otherwise every byte but a continuation byte counts once, a lead byte of four twice: eight
  // bytes at a time, each counted by its top bits.
  constexpr std::uint64_t kTop = 0x8080808080808080ULL;
  auto bytesSet = [](std::uint64_t m) { return static_cast<std::size_t>(((m >> 7) * 0x0101010101010101ULL) >> 56); };
  std::size_t n = 0;
  i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t continuation = x & ~(x << 1) & kTop;
    const std::uint64_t leadOfFour = x & (x << 1) & (x << 2) & (x << 3) & kTop;
    n += 8 - bytesSet(continuation) + bytesSet(leadOfFour);
    if (n >= kReportedLineLength) return true;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n >= kReportedLineLength;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t b = 0;
  while (b < text.size()) {
    const void* end = std::memchr(text.data() + b, '\n', text.size() - b);
    const std::size_t e = end ? static_cast<std::size_t>(static_cast<const char*>(end) - text.data()) : text.size();
    std::string_view line(text.data() + b, e - b);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    b = e + 1;
  }
}

using Text = NuberoCoreOperationProgressModel::Text;

// Values come from the parser's record or its own texts, never from the field itself. A field
// keeps its memory from line to line, so this is a copy into it, no allocation.
[[gnu::always_inline]] inline void assign(Text& field, std::string_view value) { field.assign(value); }

[[gnu::always_inline]] inline void assign(Text& field, const RecordValue& value) {
  if (!value) field.reset();
  else field.assign(value.view());
}

// The whole bytes of a size value (saturated at both ends).
std::uint64_t wholeBytes(double bytes) {
  if (bytes >= 18446744073709549568.0) return UINT64_MAX;  // the largest double below 2^64
  if (bytes > 0) return static_cast<std::uint64_t>(bytes);
  return 0;
}

[[gnu::noinline, gnu::cold]] void generalSizeTextInto(Text& out, std::uint64_t bytes) {
  out = HVUtility::formatedFileSizeAsString(bytes);
}

// HVUtility::formatedFileSizeAsString into `out` without its temporaries. Sizes too large for
// 64-bit arithmetic take the general text.
void sizeTextInto(Text& out, std::uint64_t bytes) {
  if (bytes > engine_text::kLargestSizeText) [[unlikely]] {
    generalSizeTextInto(out, bytes);
    return;
  }
  engine_text::SizeTextBuffer buffer;
  out.assign(engine_text::sizeText(buffer, bytes));
}

using engine_text::eightDigits;

// The usual engine value, a few digits and nothing else, read inline: four to eight of them as
// one word (the two halves may overlap; "0"s before them), a longer one eight at a time; false
// for any other text.
[[gnu::always_inline]] inline bool plainDigits(std::string_view t, double& out) {
  const std::size_t n = t.size();
  if (std::endian::native != std::endian::little || n - 1 >= 15) return false;
  std::uint64_t v = 0;
  std::size_t j = 0;
  if (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, t.data(), 8);
    if (eightDigits(x, v)) j = 8;
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, t.data(), 4);
    std::memcpy(&b, t.data() + n - 4, 4);
    // The n bytes moved up to the word's top, "0"s below them.
    const unsigned lead = static_cast<unsigned>(8 * (8 - n));
    const std::uint64_t x = ((a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)))) << lead) |
                            (0x3030303030303030ULL & ((std::uint64_t{1} << lead) - 1));
    if (!eightDigits(x, v)) return false;
    j = n;
  }
  for (; j < n; ++j) {
    const unsigned d = static_cast<unsigned char>(t[j]) - static_cast<unsigned>('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = static_cast<double>(static_cast<std::int64_t>(v));  // below 10^15: exact either way
  return true;
}

// engineValueAsNumber with its usual case inline.
[[gnu::always_inline]] inline double numberOf(std::string_view t) {
  double v;
  return plainDigits(t, v) ? v : engineValueAsNumber(t);
}

template <std::size_t N>
bool startsWith(std::string_view s, const char (&p)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), p, N - 1) == 0;
}
}  // namespace

double engineValueAsNumber(std::string_view t) {
  if (double v; plainDigits(t, v)) return v;
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (i < t.size() && t[i] == '+') ++i;
  // Whole numbers, the usual case, without the general reader.
  std::uint64_t whole = 0;
  std::size_t j = i;
  const std::size_t stop = i + std::min<std::size_t>(18, t.size() - i);
  while (std::endian::native == std::endian::little && stop - j >= 8) {  // eight digits at a time
    std::uint64_t x;
    std::memcpy(&x, t.data() + j, 8);
    if ((x & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
        ((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
      break;
    std::uint64_t d = x - 0x3030303030303030ULL;  // the first digit in the lowest byte
    d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFULL;
    d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFULL;
    d = (d * 10000 + (d >> 32)) & 0xFFFFFFFFULL;
    whole = whole * 100000000 + d;
    j += 8;
  }
  for (; j < stop; ++j) {
    const unsigned d = static_cast<unsigned char>(t[j]) - static_cast<unsigned>('0');
    if (d > 9) break;
    whole = whole * 10 + d;
  }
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

std::string_view NuberoCoreOperationOutputParserController::operationTypeView() const {
  static constexpr std::string_view names[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  return operationType_ >= 0 && operationType_ < 4 ? names[operationType_] : std::string_view();
}

void NuberoCoreOperationOutputParserController::traceFailedLine(std::string_view line) {
  if (!opDelegate_) return;
  // One buffer for every such line: it keeps its memory and the words before the line.
  if (tracePrefixType_ != operationType_ || traceLine_.size() < tracePrefixSize_) {
    traceLine_.clear();
    traceLine_.push_back('[');
    traceLine_.append(operationTypeView());
    traceLine_.append("] parsing failed FOR = ");
    tracePrefixSize_ = traceLine_.size();
    tracePrefixType_ = operationType_;
  }
  traceLine_.resize(tracePrefixSize_);
  traceLine_.append(line);
  opDelegate_->interactiveTrace(traceLine_);
}

std::optional<std::string> NuberoCoreOperationOutputParserController::getFileNamePath(const RecordValue& name) const {
  if (!name) return std::nullopt;
  const int type = opDelegate_ ? opDelegate_->engineOperationType() : operationType_;
  if (type == 0) return "/" + name.str();
  return name.str();
}

inline NuberoCoreOperationOutputParserController::TransferMode NuberoCoreOperationOutputParserController::transferModeOf(
    const RecordValue& t) {
  if (!t) return TransferMode::Sync;
  const std::string_view v = t.view();
  if (v.size() < 4) return TransferMode::Sync;
  if (v[0] == 'F') {
    if (startsWith(v, "FULL") || startsWith(v, "Full Backup")) return TransferMode::Full;
  } else if (v[0] == 'I') {
    if (startsWith(v, "INCREMENTAL") || startsWith(v, "Incremental Backup")) return TransferMode::Incremental;
  }
  return TransferMode::Sync;
}

std::string_view NuberoCoreOperationOutputParserController::modeText(TransferMode mode) const {
  const bool restore = operationType_ == 2 || operationType_ == 3;
  switch (mode) {
    case TransferMode::Full:
      return restore ? "[Full Restore]" : "[Full Backup]";
    case TransferMode::Incremental:
      return restore ? "[Incremental Restore]" : "[Incremental Backup]";
    case TransferMode::Sync:
      break;
  }
  return "[Sync File]";
}

std::string_view NuberoCoreOperationOutputParserController::fileTransferMode(const RecordValue& t) const {
  return modeText(transferModeOf(t));
}

void NuberoCoreOperationOutputParserController::updateLocalBackupDictWithData(
    const FileTransferData& r, NuberoCoreOperationProgressModel::Fields& f) const {
  localBackupDetailsInto(r, f);
}

template <class Record>
void NuberoCoreOperationOutputParserController::localBackupDetailsInto(
    const Record& r, NuberoCoreOperationProgressModel::Fields& f) const {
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
  if (line.empty() || line[0] != 's' || !startsWith(line, "skipping non-regular file")) return false;
  traceFailedLine(line);
  if (opDelegate_) opDelegate_->skippingNonRegularFileList().emplace_back(line);
  return true;
}

namespace {

// The ten columns of a transfer line in its usual form, read where they stand in the line: the
// values FileTransferData holds after the same line, without copying them into a record.
struct TransferColumns {
  const char* line = nullptr;
  std::uint32_t begins[10];
  std::uint32_t ends[10];
  RecordValue column(int k) const { return {std::string_view(line + begins[k], ends[k] - begins[k]), true}; }
  RecordValue offset() const { return column(0); }
  RecordValue size() const { return column(1); }
  RecordValue tottrf_sz() const { return column(2); }
  RecordValue per() const { return column(5); }
  RecordValue rate_trf() const { return column(6); }
  RecordValue trf_type() const { return column(8); }
  RecordValue fname() const { return column(9); }
  // Not columns of a transfer line.
  RecordValue file_ver() const { return {}; }
  RecordValue enc_name() const { return {}; }
  RecordValue mpc() const { return {}; }
  RecordValue folder_id() const { return {}; }
  RecordValue chk() const { return {}; }
  RecordValue complete_seekid() const { return {}; }
  RecordValue version() const { return {}; }
  RecordValue checksum_changed() const { return {}; }
  RecordValue initial_checksum() const { return {}; }
};

}  // namespace

inline bool NuberoCoreOperationOutputParserController::ShortText::holds(std::string_view t) const {
  const std::size_t n = t.size();
  if (n != size || n == 0) return false;
  const char* a = t.data();
  if (n >= 8) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b0, bytes, 8);
    std::memcpy(&b1, bytes + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b0, bytes, 4);
    std::memcpy(&b1, bytes + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return a[0] == bytes[0] && a[n / 2] == bytes[n / 2] && a[n - 1] == bytes[n - 1];
}

inline void NuberoCoreOperationOutputParserController::ShortText::keep(std::string_view t, double number) {
  const std::size_t n = t.size();
  size = n <= sizeof bytes ? n : 0;
  value = number;
  if (size != 0) ProgressText::copySmall(bytes, t.data(), n);
}

struct NuberoCoreOperationOutputParserController::TransferCall {
  NuberoCoreOperationProgressModel& model;
  NuberoCoreOperationProgressReport& report;
  std::string_view prefix;
  std::string_view versionIfNone;
  bool restore;
  std::string_view modes[3];  // modeText of each TransferMode
};

void NuberoCoreOperationOutputParserController::parseOutputForEngine(std::string_view text) {
  const std::shared_ptr<NuberoCoreOperationProgressModel> model = progressModel();
  model->setGotParseOutPut(true);
  operationType_ = opDelegate_ ? opDelegate_->engineOperationType() : 0;
  accountKind_ = opDelegate_ ? opDelegate_->accountKind() : 0;
  const std::string_view prefix = operationType_ == 0 ? std::string_view("/") : std::string_view();
  NuberoCoreOperationProgressReport report{model, std::nullopt};  // the same model for every line
  TransferCall call{*model, report, prefix, operationType_ == 1 ? std::string_view("1") : std::string_view("-1"),
                    operationType_ == 2 || operationType_ == 3,
                    {modeText(TransferMode::Full), modeText(TransferMode::Incremental), modeText(TransferMode::Sync)}};
  FileTransferData& r = transferRecord_;
  TransferColumns columns;
  forEachLine(text, [&](std::string_view line) {
    if (shouldStopParsing()) return false;
    if (line.starts_with('s') && takeSkippingLine(line)) return true;
    // The usual transfer line is read in place; every other line goes through the record.
    if (HVSYNCParser::TransferColumnSpans(line, columns.begins, columns.ends)) {
      columns.line = line.data();
      reportTransferLine(columns, call);
      return true;
    }
    if (HVSYNCParser::ParseLineStr(line, r, HVSYNCParser::kFileTransfer) != HVSYNCParser::kParsed) {
      if (longLine(line)) traceFailedLine(line);
      return true;
    }
    reportTransferLine(r, call);
    return true;
  });
}

template <class Record>
void NuberoCoreOperationOutputParserController::reportTransferLine(const Record& r, TransferCall& call) {
  NuberoCoreOperationProgressReport& report = call.report;
  const std::string_view prefix = call.prefix;
  const std::string_view versionIfNone = call.versionIfNone;
  const bool restore = call.restore;
  const RecordValue name = r.fname();
  if (!name || name == "(null)") return;
  // The path is written straight into the model; a text of it is made only to be looked up.
  const std::string_view nameText = name.view();
  if (shouldSkipAlreadyProcessedPath_ && opDelegate_) {
    path_.assign(prefix);
    path_.append(nameText);
    if (alreadyReported(path_)) return;
  }

  report.syncFile.reset();
  const TransferMode transfer = transferModeOf(r.trf_type());
  const std::string_view mode = call.modes[static_cast<int>(transfer)];
  const bool inSync = transfer == TransferMode::Sync;
  // A file's lines repeat its size: the same text is the same number, and its text is kept.
  const std::string_view sizeText = r.size().view();
  double size = lastSizeSource_.value;
  if (!lastSizeSource_.holds(sizeText)) {
    size = numberOf(sizeText);  // -0 as written, though its text is that of 0
    if (size != lastSize_ || !lastSizeText_) {
      lastSize_ = size;
      sizeTextInto(lastSizeText_, wholeBytes(size));
      sizeTextUnwritten_ = true;
    }
    lastSizeSource_.keep(sizeText, size);
  }
  const std::string_view per = r.per().view();
  // Two digits are never 100: the usual percentage of a file under way is not read.
  const bool twoDigits = per.size() == 2 && static_cast<unsigned char>(per[0] - '0') <= 9 &&
                         static_cast<unsigned char>(per[1] - '0') <= 9;
  const bool finished = !twoDigits && (per == "100" || numberOf(per) == 100);
  std::string_view status = "Inprogress";
  if (finished || inSync) {
    report.syncFile = finished ? inSync : true;
    status = "Done";
  }
  const RecordValue version = r.file_ver();
  const double bytesDone = numberOf(r.tottrf_sz().view());
  float quota = 0;
  if (finished && transfer == TransferMode::Full && !restore) {  // "[Full Backup]"
    quota = static_cast<float>(numberOf(r.offset().view()));
    if (quota < 0) quota = 0;
  }
  using Fields = NuberoCoreOperationProgressModel::Fields;
  call.model.updateFrom(written_, [&](Fields& f, bool untouched) __attribute__((always_inline)) {
    // What this parser wrote on its last line is still there when untouched: only what changed
    // is written again.
    f.totalQuotaSize = quota;
    // Both path fields were written together, so one stands for the pair.
    if (!untouched || !f.filename.holdsJoined(prefix, nameText)) {
      f.transferedFilePath.assignJoined(prefix, nameText);
      f.filename.assignJoined(prefix, nameText);
    }
    if (!untouched || mode.data() != lastMode_) assign(f.tansferMode, mode);
    if (!untouched || status.data() != lastStatus_) assign(f.fileTransferedStatus, status);
    f.filesize = size;
    assign(f.transferSpeed, r.rate_trf());
    if (finished) localBackupDetailsInto(r, f);
    if (!untouched || sizeTextUnwritten_) assign(f.fileSizeString, lastSizeText_.view());
    if (version) assign(f.fileVersionNumber, version);
    else if (!untouched || lastVersion_ != versionIfNone.data()) assign(f.fileVersionNumber, versionIfNone);
    assign(f.percentageStr, r.per());
    f.totalBytesTransferred = bytesDone;
    if (accountKind_ == 1) {
      assign(f.checkSum, r.chk());
      assign(f.complete_seekid, r.complete_seekid());
      assign(f.version, r.version());
      assign(f.soft_link, "0");
      assign(f.checksum_changed, r.checksum_changed());
      assign(f.initial_checksum, r.initial_checksum());
    }
  });
  sizeTextUnwritten_ = false;
  lastMode_ = mode.data();
  lastStatus_ = status.data();
  lastVersion_ = version ? nullptr : versionIfNone.data();
  if (opDelegate_) opDelegate_->parserDidReceiveProgressForFileData(report);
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
    lastSizeSource_.forget();
    if (size != lastSize_ || !lastSizeText_) {
      lastSize_ = size;
      sizeTextInto(lastSizeText_, wholeBytes(size));
    }
    const std::string_view sizeString = lastSizeText_.view();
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
        // A file already in place was not linked: it stays a content later links may point at.
        assign(f.soft_link, linked ? "1" : "0");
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
