#pragma once
// The percentage bar of the monitor (the quota bar): a rounded bar filled from the left, green
// below 99 %, red from 99 %, with the percentage drawn in its middle.

#include <QProgressBar>
#include <QString>

#include <cstdint>

class QObject;

class NBLevelIndicator : public QProgressBar {
  Q_OBJECT

 public:
  explicit NBLevelIndicator(QWidget* parent = nullptr);

  // A negative value is ignored; above 100 becomes 100. Sets the label ("42 %") and redraws.
  void setPercentage(long long percent);
  // The stored value, except that 0 reads as 1 (an empty bar still shows a sliver).
  std::uint64_t percentage() const { return mPercent == 0 ? 1 : mPercent; }
  const QString& percentString() const { return mPercentStr; }

 public slots:
  // Control action: the integer value of the sender's "text" property.
  void takeIntValueFrom(QObject* sender);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::uint64_t mPercent = 0;
  QString mPercentStr;
};
