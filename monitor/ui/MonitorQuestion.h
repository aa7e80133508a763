#pragma once
// A yes/no question in the monitor's alert pane that never blocks the event loop: the answer
// arrives later, "Yes" (the default button) runs `onYes`, "No" or a newer alert runs nothing. The
// window is titled with the application's full name and deletes itself when answered.
//
// Main thread only.

#include <functional>
#include <string>

class AlertPaneWindowController;

AlertPaneWindowController* askYesNo(const std::string& question, std::function<void()> onYes);
