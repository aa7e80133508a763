#pragma once
// The session-log list: a table of the session-log files of one folder (names beginning with "."
// are left out), each with its description (the name before the first blank) and start time (the
// rest, " %m-%d-%Y-%H-%M-%S" or " %m-%d-%Y-%H-%M"). Selected files can be opened (through the
// opener the owner gives) or deleted. File names are kept as the folder gives them (bytes).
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

  SessionLogListWindow(std::string folder, std::function<void(const std::string& path)> open, QWidget* parent = nullptr);

  // Lists the folder again.
  void reloadSessionLogs();
  // viewLog: lists the folder, shows the window, selects the first row.
  void viewLog();
  void openSelectedSessionLogs();
  void deleteSelectedSessionLogs();
  const std::vector<Record>& sessionLogArray() const { return records_; }
  KeyDownInTableView* table() const { return table_; }

  static Record recordFor(const std::string& folder, const std::string& name);

 private:
  std::vector<int> selectedRows() const;

  std::string folder_;
  std::function<void(const std::string&)> open_;
  std::vector<Record> records_;
  KeyDownInTableView* table_;
};
