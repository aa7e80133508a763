#pragma once
// The session-log list: a table of the session logs of the account's logs folder (names beginning
// with "." are left out). The runs keep their logs one folder a kind ("Backup", "Restore", ...), each
// named by its start (" %m-%d-%Y-%H-%M-%S" or " %m-%d-%Y-%H-%M", the blank optional) beside files
// of the same stem ("_info", ".summary", ...); a log there is listed with the folder's name as
// its description. A file directly in the folder is listed by its own name: the description
// before the first blank, the start time after it. The view-logs records ("LOGXML") are no session
// logs. Newest first. Selected files can be opened (through the opener the owner gives) or deleted.
// File names are kept as the folder gives them (bytes).
//
// Main thread only.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/ui/CustomControls.h"
#include "platform/Value.h"

class SessionLogListWindow : public QWidget {
  Q_OBJECT

 public:
  struct Record {
    std::string filePath;     // "Filepath": folder "/" name
    std::string description;  // "Description"
    std::optional<platform::Date> startTime;  // "StartTime"
  };

  // `open` hands a file to the desktop and answers whether it opened it; a file it could not
  // open goes to `showInViewer`, the monitor's own text viewer.
  SessionLogListWindow(std::string folder, std::function<bool(const std::string& path)> open,
                       std::function<void(const std::string& path)> showInViewer, QWidget* parent = nullptr);

  // Lists the folder again.
  void reloadSessionLogs();
  // viewLog: lists the folder, shows the window, selects the first row.
  void viewLog();
  void openSelectedSessionLogs();
  void deleteSelectedSessionLogs();
  const std::vector<Record>& sessionLogArray() const { return records_; }
  KeyDownInTableView* table() const { return table_; }

  static Record recordFor(const std::string& folder, const std::string& name);
  // The session logs below `folder`, as the list shows them.
  static std::vector<Record> listSessionLogs(const std::string& folder);

 private:
  std::vector<int> selectedRows() const;

  std::string folder_;
  std::function<bool(const std::string&)> open_;
  std::function<void(const std::string&)> showInViewer_;
  std::vector<Record> records_;
  KeyDownInTableView* table_;
};
