#include "monitor/scheduler/WeekDayPicker.h"

#include <QHBoxLayout>

WeekDayPicker::WeekDayPicker(QWidget* parent) : QWidget(parent) {
  static const char* const kNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  // A chosen day stands out as the selected-day image did.
  setStyleSheet("QToolButton { border: 1px solid #a0a0a0; border-radius: 3px; padding: 3px; background: #f4f4f4; }"
                "QToolButton:checked { background: #0071bc; color: white; border-color: #00497a; }"
                // Disabled tiles stay readable: dark text on a light tile, a chosen one marked by
                // its blue frame and tint.
                "QToolButton:disabled { color: #6d6d6d; background: #ececec; border-color: #c4c4c4; }"
                "QToolButton:checked:disabled { color: #1f3f5c; background: #d3e4f2; border-color: #7fa7c9; }");
  for (int day = 0; day < 7; ++day) {
    auto* t = new QToolButton(this);
    t->setText(tr(kNames[day]));
    t->setCheckable(true);
    t->setObjectName(QStringLiteral("day%1").arg(day));
    t->setMinimumWidth(38);
    connect(t, &QToolButton::clicked, this, &WeekDayPicker::stateDidChange);
    row->addWidget(t);
    tiles_[static_cast<std::size_t>(day)] = t;
  }
}

std::vector<int> WeekDayPicker::selectedDays() const {
  std::vector<int> days;
  for (int day = 0; day < 7; ++day)
    if (tiles_[static_cast<std::size_t>(day)]->isChecked()) days.push_back(day);
  return days;
}

void WeekDayPicker::setSelectedDays(const std::vector<int>& days) {
  for (int day : days)
    if (day >= 0 && day < 7) tiles_[static_cast<std::size_t>(day)]->setChecked(true);
}

int WeekDayPicker::dayState() const {
  const std::size_t n = selectedDays().size();
  if (n == 7) return kAll;
  if (n == 0) return kNone;
  return kSome;
}

void WeekDayPicker::setDayState(int state) {
  if (state != kAll && state != kNone) return;
  for (QToolButton* t : tiles_) t->setChecked(state == kAll);
}
