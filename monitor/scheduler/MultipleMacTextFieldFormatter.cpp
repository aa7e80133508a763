#include "monitor/scheduler/MultipleMacTextFieldFormatter.h"

QValidator::State MultipleMacTextFieldFormatter::validate(QString& input, int&) const {
  // Characters as the user sees them: a pair of UTF-16 halves counts once.
  const qsizetype characters = input.toUcs4().size();
  return characters <= kMaxCharacters ? Acceptable : Invalid;
}
