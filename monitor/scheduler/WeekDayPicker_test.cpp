#include "monitor/scheduler/WeekDayPicker.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

TEST(WeekDayPicker, DaysSetBeforeItIsShownAreKeptAndOnlyAdded) {
  WeekDayPicker picker;  // never shown
  EXPECT_EQ(picker.dayState(), WeekDayPicker::kNone);
  picker.setSelectedDays({5});
  picker.setSelectedDays({1, 3, 9, -1});
  EXPECT_EQ(picker.selectedDays(), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(picker.dayState(), WeekDayPicker::kSome);
  picker.setDayState(WeekDayPicker::kAll);
  EXPECT_EQ(picker.dayState(), WeekDayPicker::kAll);
  picker.setDayState(WeekDayPicker::kSome);  // not a state one can set
  EXPECT_EQ(picker.dayState(), WeekDayPicker::kAll);
  picker.setDayState(WeekDayPicker::kNone);
  EXPECT_TRUE(picker.selectedDays().empty());
}

TEST(WeekDayPicker, ClicksAnswerTheDaysAscendingAndTellTheDelegate) {
  WeekDayPicker picker;
  picker.show();
  QSignalSpy changes(&picker, &WeekDayPicker::stateDidChange);
  picker.tile(6)->click();
  picker.tile(1)->click();
  EXPECT_EQ(picker.selectedDays(), (std::vector<int>{1, 6}));
  EXPECT_EQ(changes.count(), 2);
  picker.tile(6)->click();
  EXPECT_EQ(picker.selectedDays(), (std::vector<int>{1}));
}

}  // namespace
