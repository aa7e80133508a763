#pragma once
// A two-button alert pane in its own window that never blocks the event loop: the answer arrives
// later as true for the default button, false for the alternate button or a close. Titled with
// the application's full name; it deletes itself when answered. The buttons are named
// "defaultButton" and "alternateButton" so that a test can press them.
//
// Main thread only.

#include <functional>
#include <string>

class QMessageBox;

QMessageBox* askChoice(const std::string& message, const std::string& defaultTitle, const std::string& alternateTitle,
                       std::function<void(bool chosenDefault)> answered);
