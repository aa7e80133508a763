#pragma once
// Light or dark look of the desktop: the desktop portal's "color-scheme" setting
// (org.freedesktop.appearance) on the session bus where a portal answers with a preference;
// otherwise the application palette (a dark window colour means a dark desktop).
//
// Main thread only.

#include <QObject>

#include <optional>

class QDBusConnection;
class QDBusVariant;
class QPalette;

class DesktopAppearance {
 public:
  enum class Scheme { NoPreference = 0, Dark = 1, Light = 2 };

  // The portal's answer on `bus`; none when no portal answers (no bus, no service, an error).
  static std::optional<Scheme> portalColorScheme(const QDBusConnection& bus);
  // The portal's numeric value as a scheme (unknown numbers mean no preference).
  static Scheme schemeFromPortalValue(unsigned value);
  static bool paletteIsDark(const QPalette& palette);
  // The portal on the session bus, else the application palette.
  static bool isDark();
};

// Tells when the look changes: the portal's SettingChanged signal for the colour scheme, and the
// application palette changing.
class DesktopAppearanceWatcher : public QObject {
  Q_OBJECT

 public:
  explicit DesktopAppearanceWatcher(QObject* parent = nullptr);
  // The same on another bus (tests use a private one).
  DesktopAppearanceWatcher(const QDBusConnection& bus, QObject* parent);
  bool isDark() const { return mDark; }

 signals:
  void darkChanged(bool dark);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void update(bool dark);

  bool mDark = false;
  std::optional<bool> mPortalDark;  // the portal's last preference, when it gave one
};
