/*
 * Shows a non-modal alert pane with two custom button titles and turns its numeric result into a
 * bool for the caller.
 */
#include "monitor/ui/MonitorChoice.h"

#include <QPushButton>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/AlertPaneWindowController.h"

AlertPaneWindowController* askChoice(const std::string& message, const std::string& defaultTitle,
                                     const std::string& alternateTitle, std::function<void(bool chosenDefault)> answered) {
  AlertPaneWindowController* pane = AlertPaneWindowController::showNonModal(
      message, HVLocalizedString("ApplicationFullName"), defaultTitle, alternateTitle,
      [answered = std::move(answered)](int result) {
        // Any result other than kDefault counts as false. Calling an empty std::function would
        // throw, so a caller may pass none.
        if (answered) answered(result == AlertPaneWindowController::kDefault);
      });
  pane->setObjectName("monitorChoice");
  pane->mOkButton->setObjectName("defaultButton");
  pane->mCancelButton->setObjectName("alternateButton");
  return pane;
}
