#pragma once
// A two-button question in the monitor's alert pane that never blocks the event loop: the answer
// arrives later as true for the default button, false for the alternate button or when a newer
// alert replaces it. Titled with the application's full name; it deletes itself when answered.
// The window is named "monitorChoice", its buttons "defaultButton" and "alternateButton", so that
// a test can press them.
//
// Main thread only.

#include <functional>
#include <string>

class AlertPaneWindowController;

AlertPaneWindowController* askChoice(const std::string& message, const std::string& defaultTitle,
                                     const std::string& alternateTitle, std::function<void(bool chosenDefault)> answered);
