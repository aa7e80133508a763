/*
 * Shows the session logs of one folder in a table and opens or deletes the selected ones.
 * `listSessionLogs` reads the disk into sorted records, and `reloadSessionLogs` keeps them in
 * `records_` and draws one row for each, in the same order. That shared order is the central rule:
 * row n of the table stands for `records_[n]`, and both opening and deleting find the file path
 * through it. Whatever adds, removes or sorts rows must therefore change the records in the same
 * way.
 */
#include "monitor/logs/SessionLogListWindow.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <memory>

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"

namespace {

// A blank in a strptime format matches any run of white space, even none, so both "
// 03-07-2026-14-05-09" and "03-07-2026-14-05-09" parse. Without seconds in the text the first
// format fails and the second gives second 0.
std::optional<platform::Date> parseStart(const std::string& text) {
  for (const char* format : {" %m-%d-%Y-%H-%M-%S", " %m-%d-%Y-%H-%M"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // The whole text must be used up. This is what turns away companions such as
    // "12-30-2026-08-00-05_info", where parsing stops at "_info".
    if (!end || *end != '\0') continue;
    // The name holds local time without saying whether daylight saving applied. -1 lets mktime
    // work that out; the 0 left by the initialiser would claim standard time and shift summer logs
    // by an hour.
    tm.tm_isdst = -1;
    return platform::Date{static_cast<double>(std::mktime(&tm))};
  }
  return std::nullopt;
}

}  // namespace

SessionLogListWindow::SessionLogListWindow(std::string folder, std::function<bool(const std::string&)> open,
                                           std::function<void(const std::string&)> showInViewer, QWidget* parent)
    : QWidget(parent), folder_(std::move(folder)), open_(std::move(open)), showInViewer_(std::move(showInViewer)) {
  setObjectName("sessionLogWindow");
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName") + " Session Logs"));
  auto* layout = new QVBoxLayout(this);
  table_ = new KeyDownInTableView(0, 2, this);
  table_->setObjectName("sessionLogTableView");
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Without editing, a double click is free to open the log and the shown text cannot drift from
  // the record.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->hide();
  // With this policy Qt builds the context menu from the actions added to the table itself, so
  // `view` and `remove` need no menu of their own.
  table_->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* view = new QAction("View", table_);
  auto* remove = new QAction("Delete", table_);
  table_->addAction(view);
  table_->addAction(remove);
  connect(view, &QAction::triggered, this, &SessionLogListWindow::openSelectedSessionLogs);
  connect(remove, &QAction::triggered, this, &SessionLogListWindow::deleteSelectedSessionLogs);
  connect(table_, &QAbstractItemView::doubleClicked, this, [this] { openSelectedSessionLogs(); });
  // The table reports a delete request through this hook, which leads to the same method as the
  // menu's "Delete".
  table_->deleteItemFromTableView = [this](KeyDownInTableView&) { deleteSelectedSessionLogs(); };
  layout->addWidget(table_);
  resize(560, 320);
}

// Splits at the first blank only. "Backup 03-07-2026-14-05-09" gives "Backup" and a start time;
// "Backup old 03-07-2026-14-05" gives "Backup" and no start, since " old 03-07-2026-14-05" is no
// date. A name without a blank is the description as a whole.
SessionLogListWindow::Record SessionLogListWindow::recordFor(const std::string& folder, const std::string& name) {
  Record r;
  r.filePath = folder + "/" + name;
  const std::size_t blank = name.find(' ');
  r.description = name.substr(0, blank);
  if (blank != std::string::npos) r.startTime = parseStart(name.substr(blank));
  return r;
}

std::vector<SessionLogListWindow::Record> SessionLogListWindow::listSessionLogs(const std::string& folder) {
  std::vector<Record> records;
  // Returns an empty list when the folder cannot be opened, so a missing logs folder shows as an
  // empty table. Dropping names that begin with "." also drops "." and "..", which would otherwise
  // be entered as folders below.
  const auto names = [](const std::string& path) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return out;
    while (dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (!name.empty() && name[0] != '.') out.push_back(std::move(name));
    }
    return out;
  };
  for (const std::string& name : names(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder does not count as a folder and is not
    // entered.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      records.push_back(recordFor(folder, name));
      continue;
    }
    if (name == "LOGXML") continue;
    for (const std::string& log : names(path)) {
      // The log itself is named by its start; the files beside it carry a suffix.
      const std::optional<platform::Date> start = parseStart(log[0] == ' ' ? log : " " + log);
      struct stat ls {};
      if (!start || ::lstat((path + "/" + log).c_str(), &ls) != 0 || !S_ISREG(ls.st_mode)) continue;
      records.push_back(Record{path + "/" + log, name, start});
    }
  }
  // Newest first; names without a date go last, by name.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    // Two equal start times fall through to the path comparison, as do two missing ones, so the
    // order does not depend on how the folder happens to be read.
    if (a.startTime && b.startTime && a.startTime->secondsSince1970 != b.startTime->secondsSince1970)
      return a.startTime->secondsSince1970 > b.startTime->secondsSince1970;
    if (a.startTime.has_value() != b.startTime.has_value()) return a.startTime.has_value();
    return a.filePath < b.filePath;
  });
  return records;
}

void SessionLogListWindow::reloadSessionLogs() {
  // `clear` empties the cells and the headers but keeps the row count, so the rows are dropped
  // separately and the header labels set again on each reload.
  table_->clear();
  table_->setRowCount(0);
  table_->setHorizontalHeaderLabels({"Description", "Start time"});
  records_ = listSessionLogs(folder_);
  for (const Record& r : records_) {
    QString when;
    if (r.startTime) {
      const std::time_t t = static_cast<std::time_t>(r.startTime->secondsSince1970);
      char text[64];
      std::tm tm{};
      ::localtime_r(&t, &tm);
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
      when = text;
    }
    // The display decodes the name; the record keeps its bytes.
    const int row = table_->rowCount();
    table_->insertRow(row);
    table_->setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(r.description.data(), static_cast<qsizetype>(r.description.size()))));
    table_->setItem(row, 1, new QTableWidgetItem(when));
  }
}

void SessionLogListWindow::viewLog() {
  reloadSessionLogs();
  show();
  raise();
  activateWindow();
  if (!records_.empty()) table_->selectRow(0);
}

// Sorted upwards because the selection model promises no order. Deletion depends on this: it walks
// the result backwards.
std::vector<int> SessionLogListWindow::selectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : table_->selectionModel()->selectedRows()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void SessionLogListWindow::openSelectedSessionLogs() {
  for (int row : selectedRows()) {
    if (row < 0 || static_cast<std::size_t>(row) >= records_.size()) continue;
    const std::string& path = records_[static_cast<std::size_t>(row)].filePath;
    // The viewer gets the file when there is no opener or when the opener answers false. `path`
    // refers into `records_`, so neither callback may reload or change the list while it runs.
    if (!(open_ && open_(path)) && showInViewer_) showInViewer_(path);
  }
}

void SessionLogListWindow::deleteSelectedSessionLogs() {
  const std::vector<int> rows = selectedRows();
  // Goes from the last row to the first so that a removal does not shift the rows still to come.
  // With rows 1 and 3 selected, removing 1 first would make row 3 stand for what had been row 4.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const std::size_t row = static_cast<std::size_t>(*it);
    if (row >= records_.size()) continue;
    // A file that could not be removed keeps both its record and its row, so the table still shows
    // it and later rows still match their records.
    if (platform::fileio::removeFile(records_[row].filePath)) {
      records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(row));
      table_->removeRow(*it);
    }
  }
}
