/*
 * Shows a non-modal Yes/No pane and runs the callback only for the default button.
 */
#include "monitor/ui/MonitorQuestion.h"

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/AlertPaneWindowController.h"

AlertPaneWindowController* askYesNo(const std::string& question, std::function<void()> onYes) {
  AlertPaneWindowController* pane = AlertPaneWindowController::showNonModal(
      question, HVLocalizedString("ApplicationFullName"), std::string("Yes"), std::string("No"),
      [onYes = std::move(onYes)](int result) {
        // An empty `onYes` is allowed; the pane then merely closes without effect.
        if (result == AlertPaneWindowController::kDefault && onYes) onYes();
      });
  pane->setObjectName("monitorQuestion");
  return pane;
}
