#include "monitor/tray/DesktopAppearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QPalette>

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// Read answers a variant that may hold another variant (older portals nest one level).
std::optional<unsigned> unwrap(QVariant v) {
  for (int depth = 0; depth < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const unsigned value = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace

DesktopAppearance::Scheme DesktopAppearance::schemeFromPortalValue(unsigned value) {
  switch (value) {
    case 1: return Scheme::Dark;
    case 2: return Scheme::Light;
    default: return Scheme::NoPreference;
  }
}

std::optional<DesktopAppearance::Scheme> DesktopAppearance::portalColorScheme(const QDBusConnection& bus) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // A short wait: the answer only picks an icon variant, and a missing portal must not stall start-up.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const std::optional<unsigned> value = unwrap(reply.arguments().first());
  if (!value) return std::nullopt;
  return schemeFromPortalValue(*value);
}

bool DesktopAppearance::paletteIsDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128;
}

bool DesktopAppearance::isDark() {
  const std::optional<Scheme> portal = portalColorScheme(QDBusConnection::sessionBus());
  if (portal && *portal != Scheme::NoPreference) return *portal == Scheme::Dark;
  return paletteIsDark(QApplication::palette());
}

using Scheme = DesktopAppearance::Scheme;

DesktopAppearanceWatcher::DesktopAppearanceWatcher(QObject* parent) : DesktopAppearanceWatcher(QDBusConnection::sessionBus(), parent) {}

DesktopAppearanceWatcher::DesktopAppearanceWatcher(const QDBusConnection& busIn, QObject* parent) : QObject(parent) {
  QDBusConnection bus = busIn;
  const std::optional<Scheme> portal = DesktopAppearance::portalColorScheme(bus);
  if (portal && *portal != Scheme::NoPreference) mPortalDark = *portal == Scheme::Dark;
  mDark = mPortalDark.value_or(DesktopAppearance::paletteIsDark(QApplication::palette()));
  bus.connect(kService, kPath, kInterface, "SettingChanged", this, SLOT(settingChanged(QString, QString, QDBusVariant)));
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool DesktopAppearanceWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange && !mPortalDark)
    update(DesktopAppearance::paletteIsDark(QApplication::palette()));
  return QObject::eventFilter(watched, event);
}

void DesktopAppearanceWatcher::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group != "org.freedesktop.appearance" || key != "color-scheme") return;
  const std::optional<unsigned> number = unwrap(value.variant());
  if (!number) return;
  const Scheme scheme = DesktopAppearance::schemeFromPortalValue(*number);
  if (scheme == Scheme::NoPreference) {
    mPortalDark.reset();
    update(DesktopAppearance::paletteIsDark(QApplication::palette()));
    return;
  }
  mPortalDark = scheme == Scheme::Dark;
  update(*mPortalDark);
}

void DesktopAppearanceWatcher::update(bool dark) {
  if (dark == mDark) return;
  mDark = dark;
  emit darkChanged(dark);
}
