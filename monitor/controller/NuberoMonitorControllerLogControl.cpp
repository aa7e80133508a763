// The test control's requests on the log viewer: its column titles and every cell, a row opened in
// the details pane, and a row exported to a folder given in place of the folder chooser.
#include <QHeaderView>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>

#include <cstdlib>
#include <memory>
#include <utility>

#include "monitor/logs/LogDetailsPane.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/controller/NuberoMonitorController.h"

using platform::Value;

Value NuberoMonitorController::logViewerControl(const std::vector<std::string>& words) {
  LogViewController* viewer = logViewer_.get();
  if (!viewer || words.size() < 2) return Value::dictionary({{"error", "no log viewer"}});
  QTableWidget* table = viewer->mTableView();
  if (words[1] == "columns") {
    Value titles = Value::array(), cells = Value::array();
    for (int c = 0; c < table->columnCount(); ++c)
      titles.push_back(table->horizontalHeaderItem(c) ? table->horizontalHeaderItem(c)->text().toStdString() : "");
    for (int r = 0; r < table->rowCount(); ++r) {
      Value row = Value::array();
      for (int c = 0; c < table->columnCount(); ++c)
        row.push_back(table->item(r, c) ? table->item(r, c)->text().toStdString() : std::string());
      cells.push_back(row);
    }
    return Value::dictionary({{"titles", titles}, {"cells", cells}});
  }
  const int row = words.size() >= 3 ? std::atoi(words[2].c_str()) : -1;
  if (row < 0 || row >= table->rowCount()) return Value::dictionary({{"error", "no such row"}});
  viewer->applySelectionToTableViewRow(row);
  if (words[1] == "open" && words.size() == 3) {
    LogDetailsPane* pane = viewer->detailsPane();
    return Value::dictionary({{"summary", pane->mSummaryView()->toPlainText().toStdString()},
                              {"detail", pane->mDetailView()->toPlainText().toStdString()}});
  }
  if (words[1] == "export" && words.size() == 4) {
    // The chooser answers the given folder once, then cancels (a refused folder asks again).
    auto given = std::make_shared<std::string>(words[3]);
    viewer->setFolderChooser([given] { return std::exchange(*given, std::string()); });
    viewer->setAlert([](const std::string&, const std::string&) { return true; });
    viewer->archiveSelectedLog();
    return Value::dictionary({{"exported", true}});
  }
  return Value::dictionary({{"error", "unknown request"}});
}
