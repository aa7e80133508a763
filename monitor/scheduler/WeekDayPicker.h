#pragma once
// The week-day picker of the schedule settings: seven tiles, Sunday (0) to Saturday (6), each
// on or off. The tiles exist from construction, so days set before the picker is first shown are
// kept. A click on a tile emits stateDidChange.
//
// Main thread only.

#include <QToolButton>
#include <QWidget>

#include <array>
#include <vector>

class WeekDayPicker : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kAll = 0, kNone = 1, kSome = -1;

  explicit WeekDayPicker(QWidget* parent = nullptr);

  // The chosen days, ascending.
  std::vector<int> selectedDays() const;
  // Adds `days` to the chosen ones (values outside 0..6 are ignored); never removes.
  void setSelectedDays(const std::vector<int>& days);
  // kAll, kNone or kSome.
  int dayState() const;
  // kAll chooses every day, kNone none; other values change nothing.
  void setDayState(int state);
  QToolButton* tile(int day) const { return tiles_.at(static_cast<std::size_t>(day)); }

 signals:
  void stateDidChange();

 private:
  std::array<QToolButton*, 7> tiles_{};
};
