/*
 * Checks the validator's limit of 64 characters twice: by calling validate directly on both sides
 * of it, and by typing into a line edit that has the validator installed.
 */
#include "monitor/scheduler/MultipleMacTextFieldFormatter.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

namespace {

TEST(MultipleMacTextFieldFormatter, AComputerFolderNameIsTakenUpToSixtyFourCharacters) {
  const MultipleMacTextFieldFormatter f;
  struct Case {
    const char* what;
    QString text;
    QValidator::State state;
  };
  const QString pair = QString::fromUtf8("\xF0\x9F\x92\xBB");  // one character, two UTF-16 halves
  // 64 pairs are 128 UTF-16 units, so a limit taken from QString::size() would refuse a name that
  // is allowed.
  const std::vector<Case> cases = {
      {"empty", QString(), QValidator::Acceptable},
      {"64", QString(64, QChar('m')), QValidator::Acceptable},
      {"65", QString(65, QChar('m')), QValidator::Invalid},
      {"64 characters of two halves each", pair.repeated(64), QValidator::Acceptable},
      {"65 of them", pair.repeated(65), QValidator::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString text = c.text;
    int pos = 0;
    EXPECT_EQ(f.validate(text, pos), c.state);
    EXPECT_EQ(text, c.text);  // the text stands as given
  }
  // Typed into its field, the 65th character is refused.
  QLineEdit field;
  // The field is the validator's parent and deletes it.
  field.setValidator(new MultipleMacTextFieldFormatter(&field));
  // Of the 70 keys the first 64 are taken and the last six change nothing.
  QTest::keyClicks(&field, QString(70, QChar('a')));
  EXPECT_EQ(field.text(), QString(64, QChar('a')));
}

}  // namespace
