#include "monitor/logs/LogViewerWindow.h"
#include "monitor/logs/OldSessionLogs.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/zip/HVZipFile.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/logs/LogDetailsPane.h"
#include "monitor/ui/MonitorIcons.h"
#include "monitor/ui/CustomControls.h"
#include "monitor/ui/CustomTableHeaderView.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;

constexpr const char* kSlotNames[LogViewController::kSlots] = {"Backup",           "Restore",      "Schedule Backup",
                                                                "Schedule Restore", "Local Backup", "Local Restore"};
constexpr const char* kSlotCodes[LogViewController::kSlots] = {"1", "3", "2", "11", "13", "15"};
constexpr const char* kColumns[5] = {"Operation", "DateTime", "Duration", "Status", "Files"};
constexpr const char* kInProgress = "In Progress";

long long integerOf(const std::string& s) {
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  return end == s.c_str() ? 0 : v;
}

platform::Date localMidnight(int daysBack, int monthsBack) {
  const std::time_t now = static_cast<std::time_t>(platform::Date::now().secondsSince1970);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday -= daysBack;
  tm.tm_mon -= monthsBack;
  tm.tm_isdst = -1;
  return platform::Date{static_cast<double>(std::mktime(&tm))};
}

bool containsNoCase(const std::string& haystack, const std::string& needle) {
  return platform::utf16::toLower(haystack).find(platform::utf16::toLower(needle)) != std::string::npos;
}

}  // namespace

LogViewController::LogViewController(std::string home, QWidget* parent) : QWidget(parent), home_(std::move(home)) {
  setObjectName("LogViewController");
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + " Logs");
  auto* layout = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Show logs from:", this));
  range_ = new QComboBox(this);
  range_->setObjectName("mPopupButton");
  range_->addItem("Last week", kLastWeek);
  range_->addItem("Last two weeks", kLastTwoWeeks);
  range_->addItem("Last month", kLastMonth);
  range_->addItem("From the beginning", kAll);
  top->addWidget(range_);
  top->addStretch();
  helpButton_ = new QPushButton("Help", this);
  helpButton_->setObjectName("helpButton");
  helpButton_->setToolTip("Online Help");
  top->addWidget(helpButton_);
  layout->addLayout(top);

  // The monitor's divider that stays where it is put.
  auto* split = new NBSplitView(Qt::Vertical, this);
  split->setObjectName("mLogSplitView");
  table_ = new QTableWidget(0, 5, split);
  table_->setHorizontalHeader(new CustomTableHeaderView(Qt::Horizontal, table_));
  table_->setObjectName("mTableView");
  QStringList headers;
  for (const char* c : kColumns) headers << c;
  table_->setHorizontalHeaderLabels(headers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setColumnWidth(0, 190);
  table_->setColumnWidth(1, 160);
  table_->horizontalHeader()->setSortIndicatorShown(true);
  table_->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
  details_ = new LogDetailsPane(split);
  split->addWidget(table_);
  split->addWidget(details_);
  split->setSizes({180, 220});
  layout->addWidget(split, 1);

  auto* buttons = new QHBoxLayout;
  deleteButton_ = new QPushButton("Delete", this);
  deleteAllButton_ = new QPushButton("Delete All", this);
  exportButton_ = new QPushButton("Export", this);
  auto* close = new QPushButton("Close", this);
  close->setObjectName("mCloseViewLogBtn");
  // White on the accent colour (the primary buttons' colour), a darker swatch while pressed.
  QFont closeFont = close->font();
  closeFont.setPointSize(14);
  close->setFont(closeFont);
  close->setMinimumSize(90, 28);
  close->setStyleSheet(QStringLiteral("QPushButton { color: white; border: 2px solid rgb(0, 113, 188); border-radius: 4px; "
                                      "background: transparent; padding: 3px 14px; }"));
  const QSize closeSize = close->sizeHint().expandedTo(close->minimumSize());
  customcontrols::setButtonFaces(*close, customcontrols::swatchWithColor(QColor(0, 113, 188), closeSize),
                                 customcontrols::swatchWithColor(QColor(0, 94, 155), closeSize), 4);
  buttons->addWidget(deleteButton_);
  buttons->addWidget(deleteAllButton_);
  buttons->addWidget(exportButton_);
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);
  // Wide enough for every column's title, the log empty or not.
  resize(760, 560);

  asker_ = [](const std::string& q, std::function<void()> onYes) {
    AlertPaneWindowController::showNonModal(q, HVLocalizedString("ApplicationFullName"), std::string("Yes"), std::string("No"),
                                            [onYes = std::move(onYes)](int result) {
                                              if (result == AlertPaneWindowController::kDefault) onYes();
                                            });
  };
  folderChooser_ = [this] {
    return QFileDialog::getExistingDirectory(this, "OK", QString::fromStdString(home_ + "/Desktop")).toStdString();
  };
  alert_ = [](const std::string& message, const std::string& title) {
    // The monitor's one alert pane; its default button chooses another folder.
    AlertPaneWindowController pane(std::string("Select another"), std::string("OK"), std::nullopt);
    return pane.displayMessage(message, title, true) == AlertPaneWindowController::kDefault;
  };

  connect(range_, &QComboBox::activated, this, [this](int index) {
    const int r = range_->itemData(index).toInt();
    if (r == kArchive) {
      initializeOldSessionLogs();
      DisplayLogsFrom(kAll);
      applySelectionToTableViewRow(0);
      return;
    }
    // Posted for the monitor (and any other observer), which comes back through sortLogs; with
    // nobody listening the viewer takes its own notice.
    const std::string name = rangeNotificationName(r);
    if (isSignalConnected(QMetaMethod::fromSignal(&LogViewController::rangeNotificationPosted))) {
      emit rangeNotificationPosted(QString::fromStdString(name));
    } else {
      sortLogs(name);
    }
  });
  connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int c) { sortByColumn(c); });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { selectionChanged(); });
  connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteSelectedItems(); });
  connect(deleteAllButton_, &QPushButton::clicked, this, [this] { deleteAllItems(); });
  connect(exportButton_, &QPushButton::clicked, this, [this] { archiveSelectedLog(); });
  connect(close, &QPushButton::clicked, this, [this] { window()->close(); });

  initializers();
  // The archive entry is offered only when the archive store holds day files.
  const auto archive = LogManager::initWithController(home_, {});
  if (!QDir(QString::fromStdString(archive->folder())).entryList({"*.xml"}, QDir::Files).isEmpty())
    range_->addItem("Archive", kArchive);
}

void LogViewController::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted()) emit closed();
}

LogViewController::~LogViewController() = default;

void LogViewController::setLinkHandler(std::function<void(const std::string&, const std::string&)> f) {
  details_->setLinkHandler(f);
  helpButton_->disconnect();
  connect(helpButton_, &QPushButton::clicked, this, [f = std::move(f)] {
    if (const std::string url = helpUrl(); f && !url.empty()) f("help", url);
  });
}

std::string LogViewController::helpUrl() {
  std::string site = DeploymentSettings::stringValue(HVUtility::kDeploymentPublicWebSiteKey).value_or("");
  if (!text::startsWith(site, "https://")) {
    // The service's own site, as the status window's links fall back to.
    const std::string domain = HVLocalizedString("ServiceDomain");
    if (domain.empty() || domain == "ServiceDomain") return "";
    site = "https://" + domain;
  }
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/help/Mac/log.htm";
}

void LogViewController::initializers() {
  records_.clear();
  archive_ = false;
  store_ = LogManager::initWithMaster(home_, [this](const std::vector<LogNode>& r) { xmlParsed(r); });
}

void LogViewController::initializeOldSessionLogs() {
  oldlogs::prepareArchive(home_);
  records_.clear();
  archive_ = true;
  store_ = LogManager::initWithController(home_, [this](const std::vector<LogNode>& r) { xmlParsed(r); });
  details_->clear();
}

void LogViewController::xmlParsed(const std::vector<LogNode>& records) {
  records_.insert(records_.end(), records.rbegin(), records.rend());
}

void LogViewController::DisplayLogsFrom(int range) {
  const platform::Date now = platform::Date::now();
  switch (range) {
    case kLastWeek: records_.clear(); store_->fetchLogsFrom(localMidnight(7, 0), now); break;
    case kLastTwoWeeks: records_.clear(); store_->fetchLogsFrom(localMidnight(14, 0), now); break;
    case kLastMonth: records_.clear(); store_->fetchLogsFrom(localMidnight(0, 1), now); break;
    case kAll: records_.clear(); store_->fetchAllLogs(); break;
    default: break;
  }
  sortRecords("DateTime", true);
  // Running operations on top, newest first.
  std::vector<LogNode> running;
  for (int i = 0; i < kSlots; ++i) {
    if (slotFlags_[static_cast<std::size_t>(i)]) running.push_back(slotRecords_[static_cast<std::size_t>(i)]);
  }
  std::stable_sort(running.begin(), running.end(), [](const LogNode& a, const LogNode& b) {
    return LogManager::sort(a, b, {"DateTime", true, {}}) < 0;
  });
  records_.insert(records_.begin(), running.begin(), running.end());
  sortColumn_ = 1;
  sortDescending_ = true;
  table_->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
  const int index = range_->findData(archive_ ? kArchive : range);
  if (index >= 0) range_->setCurrentIndex(index);
  reloadTable();
}

void LogViewController::sortRecords(const std::string& key, bool descending) {
  LogManager::SortContext context{key, descending, &LogViewController::getOperationName};
  std::stable_sort(records_.begin(), records_.end(),
                   [&context](const LogNode& a, const LogNode& b) { return LogManager::sort(a, b, context) < 0; });
}

void LogViewController::sortByColumn(int column) {
  if (column < 0 || column >= 5) return;
  sortDescending_ = column == sortColumn_ ? !sortDescending_ : false;
  sortColumn_ = column;
  const std::vector<std::size_t> selected = selectedRows();
  std::optional<LogNode> keep;
  if (!selected.empty()) keep = records_[selected.front()];
  // Running operations stay on top, ordered among themselves by the same column.
  std::vector<LogNode> running, rest;
  for (LogNode& n : records_) (isRunningRecord(n) ? running : rest).push_back(std::move(n));
  records_ = std::move(rest);
  sortRecords(kColumns[column], sortDescending_);
  std::swap(records_, running);
  sortRecords(kColumns[column], sortDescending_);
  records_.insert(records_.end(), running.begin(), running.end());
  table_->horizontalHeader()->setSortIndicator(column, sortDescending_ ? Qt::DescendingOrder : Qt::AscendingOrder);
  reloadTable();
  if (keep) {
    const auto it = std::find(records_.begin(), records_.end(), *keep);
    if (it != records_.end()) table_->selectRow(static_cast<int>(it - records_.begin()));
  }
}

void LogViewController::reloadTable() {
  table_->blockSignals(true);
  table_->clearContents();
  table_->setRowCount(static_cast<int>(records_.size()));
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const LogNode& n = records_[i];
    const int row = static_cast<int>(i);
    auto* op = new QTableWidgetItem(QString::fromStdString(getOperationName(integerOf(n.optype()))));
    const std::string icon = getImageForOperation(n.optype());
    if (!icon.empty() && QFile::exists(MonitorIcons::iconFolder() + "/" + QString::fromStdString(icon) + ".svg"))
      op->setIcon(MonitorIcons::imageNamed(QString::fromStdString(icon)));
    table_->setItem(row, 0, op);
    table_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(n.datetime())));
    table_->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(n.duration())));
    table_->setItem(row, 3, new QTableWidgetItem(QString::fromStdString(n.status())));
    table_->setItem(row, 4, new QTableWidgetItem(QString::fromStdString(n.files())));
  }
  table_->blockSignals(false);
  selectionChanged();
}

std::vector<std::size_t> LogViewController::selectedRows() const {
  std::vector<std::size_t> rows;
  for (const QModelIndex& i : table_->selectionModel()->selectedRows()) {
    if (i.row() >= 0 && static_cast<std::size_t>(i.row()) < records_.size()) rows.push_back(static_cast<std::size_t>(i.row()));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

void LogViewController::selectionChanged() {
  const std::vector<std::size_t> rows = selectedRows();
  if (rows.empty()) {
    details_->clear();
    return;
  }
  const LogNode& n = records_[rows.front()];
  details_->manageTabView(n.logfile(), text::endsWith(n.logfile(), "_sync"));
}

void LogViewController::applySelectionToTableViewRow(int row) {
  if (row >= 0 && row < table_->rowCount()) {
    table_->selectRow(row);
    table_->scrollToItem(table_->item(row, 0));
  } else {
    table_->clearSelection();
  }
}

bool LogViewController::isRunningRecord(const LogNode& record) const {
  for (int i = 0; i < kSlots; ++i) {
    const LogNode& running = slotRecords_[static_cast<std::size_t>(i)];
    if (!slotFlags_[static_cast<std::size_t>(i)]) continue;
    if (record == running) return true;
    if (!running.logfile().empty() && record.logfile() == running.logfile()) return true;
  }
  return false;
}

bool LogViewController::deleteRecordAt(std::size_t index) {
  if (index >= records_.size()) return false;
  // The running operation still writes its log: its row stays, and so does the file.
  if (isRunningRecord(records_[index])) return false;
  const LogNode record = records_[index];
  store_->deleteNode(record, record.logname());
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void LogViewController::deleteSelectedItems() {
  const std::vector<std::size_t> rows = selectedRows();
  if (rows.empty()) return;
  asker_("Would you like to delete selected item(s)?", [this, rows] {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) deleteRecordAt(*it);
    table_->clearSelection();
    reloadTable();
    applySelectionToTableViewRow(0);
  });
}

void LogViewController::deleteAllItems() {
  if (records_.empty()) return;
  asker_("Would you like to delete all item(s)?", [this] {
    for (std::size_t i = records_.size(); i-- > 0;) deleteRecordAt(i);
    reloadTable();
  });
}

bool LogViewController::deleteLogFromRemote(const std::string& fileName, const std::string& operation) {
  DisplayLogsFrom(kAll);
  const std::string code = std::to_string(integerOf(LogManager::getOptypeForOperationName(operation)));
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const LogNode& n = records_[i];
    if (isRunningRecord(n)) continue;
    if (std::to_string(integerOf(n.optype())) != code || text::lastPathComponent(n.logfile()) != fileName) continue;
    const bool deleted = deleteRecordAt(i);
    table_->clearSelection();
    reloadTable();
    applySelectionToTableViewRow(0);
    return deleted;
  }
  return false;
}

void LogViewController::receivelogNotification(const platform::Value& d) {
  const std::string status = d["Status"].asString();
  LogNode n;
  n.setLogname(d["logfile"].asString());
  n.setLogfile(d["logFilePath"].asString());
  const bool hasCode = d["OperationCode"].isString() || d["OperationCode"].isInteger();
  const std::string code = d["OperationCode"].isInteger() ? std::to_string(d["OperationCode"].asInt()) : d["OperationCode"].asString();
  n.setOptype(hasCode ? code : LogManager::getOptypeForOperationName(d["opType"].asString()));
  n.setDatetime(d["StartTime"].asString());
  n.setFiles(d["TotalFileCount"].isInteger() ? std::to_string(d["TotalFileCount"].asInt()) : d["TotalFileCount"].asString());
  n.setStatus(status == "Inprogress" ? kInProgress : status);
  n.setDuration("--:--:--");
  const int slot = hasCode ? operationCodeForOp(code) : opCodeForOp(d["opType"].asString());
  const std::size_t s = static_cast<std::size_t>(slot);
  if (n.status() == kInProgress) {
    slotFlags_[s] = true;
    slotRecords_[s] = n;
  } else if (status == "Cleanup") {
    for (std::size_t i : {0u, 1u, 4u, 5u}) slotFlags_[i] = false;
  } else {
    slotFlags_[s] = false;
  }
  const std::string opType = d["opType"].asString();
  isBackupOrRestoreRunning_ = (containsNoCase(opType, "Backup") || containsNoCase(opType, "Restore")) &&
                              containsNoCase(status, "Inprogress");
  if (!archive_) DisplayLogsFrom(logsFrom_);
}

void LogViewController::removeInprogressLog() {
  if (removedCalledOnce_) return;
  inProgressOperations_.clear();
  removedCalledOnce_ = true;
  for (int i = 0; i < kSlots; ++i) {
    if (!slotFlags_[static_cast<std::size_t>(i)]) continue;
    inProgressOperations_.push_back(kSlotNames[i]);
    slotFlags_[static_cast<std::size_t>(i)] = false;
  }
  if (!archive_) DisplayLogsFrom(logsFrom_);
}

int LogViewController::operationCodeForOp(const std::string& code) {
  for (int i = 0; i < kSlots; ++i) {
    if (code == kSlotCodes[i]) return i;
  }
  return 0;
}

int LogViewController::opCodeForOp(const std::string& name) {
  for (int i = 0; i < kSlots; ++i) {
    if (name == kSlotNames[i]) return i;
  }
  return 0;
}

std::string LogViewController::getOperationName(long long type) {
  static const char* kNames[] = {nullptr,     "Backup",     "Backup",        "Restore", "Search",  "Delete",
                                 "Rename",    "Continuous Data Protection", "Archive Cleanup", "Putback",
                                 "Archive Cleanup", "Restore", "Sync",       "Local Backup", "Local Backup",
                                 "Local Restore",   "Local Delete", nullptr, "Delete"};
  if (type >= 1 && type <= 18 && kNames[type]) return kNames[type];
  return HVLocalizedString("ApplicationFullName");
}

std::string LogViewController::rangeNotificationName(int range) {
  switch (range) {
    case kLastWeek: return HVLocalizedString("ShowLastWeekLogs");
    case kLastTwoWeeks: return HVLocalizedString("ShowLastTwoWeeksLogs");
    case kLastMonth: return HVLocalizedString("ShowLastOneMonthLogs");
    case kAll: return HVLocalizedString("ShowLogsFromTheBeginning");
    default: return "";
  }
}

void LogViewController::sortLogs(const std::string& name) {
  for (int r : {kLastWeek, kLastTwoWeeks, kLastMonth, kAll}) {
    if (name.empty() || name != rangeNotificationName(r)) continue;
    logsFrom_ = r;
    const int index = range_->findData(r);
    if (index >= 0) range_->setCurrentIndex(index);
    initializers();
    DisplayLogsFrom(r);
    break;
  }
  QPointer<LogViewController> self(this);
  QTimer::singleShot(500, this, [self] {
    if (self) self->applySelectionToTableViewRow(0);
  });
}

std::string LogViewController::getImageForOperation(const std::string& type) {
  static const char* kIcons[] = {nullptr,          "backup12px",  "schedule12px", "restore12px",  "search12px",
                                 "trash12px",      "rename12px",  "cdp12px",      "archcleanup12px", "putback12px",
                                 "archive12px",    "schedule12px", "Sync12px",    "backup12px",   "schedule12px",
                                 "restore12px",    "trash12px",   "default12px",  "archcleanup12px"};
  const long long t = integerOf(type);
  if (t >= 1 && t <= 18) return kIcons[t];
  return {};
}

void LogViewController::archiveSelectedLog() {
  const std::vector<std::size_t> rows = selectedRows();
  std::vector<LogNode> chosen;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) chosen.push_back(records_[*it]);
  for (int round = 0; round < 100; ++round) {
    const std::string folder = folderChooser_ ? folderChooser_() : std::string();
    if (folder.empty()) return;
    if (::access(folder.c_str(), W_OK) == 0 && platform::fileio::isDirectory(folder)) {
      exportTo(folder, chosen);
      return;
    }
    if (!alert_ || !alert_("Selected folder doesn't have write permission. ", "Unable to write the file(s)")) return;
  }
}

void LogViewController::exportTo(const std::string& folder, const std::vector<LogNode>& records) {
  for (const LogNode& n : records) {
    const std::string& log = n.logfile();
    const std::string name = text::lastPathComponent(log);
    if (name.empty() || !text::isSafePathComponent(name)) continue;
    // Each record is exported by its own kind.
    if (text::endsWith(log, "_sync")) {
      std::string zipName = name;
      for (std::size_t at; (at = zipName.find("_sync")) != std::string::npos;) zipName.erase(at, 5);
      zipName.erase(std::remove(zipName.begin(), zipName.end(), ' '), zipName.end());
      const std::string target = folder + "/sync_" + zipName + ".zip";
      const std::string aside = folder + "/.sync_" + zipName + ".zip.part";
      HVZipFile zip;
      bool ok = zip.CreateZipFile2(aside);
      for (const char* suffix : {".sync-up", ".sync-down", ".rename", ".delete"}) {
        const std::string part = log + suffix;
        if (ok && platform::fileio::exists(part)) ok = zip.addFileToZip(part, name + suffix);
      }
      ok = zip.CloseZipFile2() && ok;
      // Written aside and renamed in whole, so the chosen folder never holds half an archive.
      if (!ok || !platform::safefile::rename(aside, target)) platform::safefile::removeFile(aside);
    }
    if (platform::fileio::exists(log)) platform::safefile::copyFile(log, folder + "/" + name);
  }
}
