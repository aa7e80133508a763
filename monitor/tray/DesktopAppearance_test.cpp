#include "monitor/tray/DesktopAppearance.h"

#include <gtest/gtest.h>

#include <atomic>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

namespace {

QVariant wrapped(unsigned value, int depth) {
  QVariant v = QVariant::fromValue(value);
  for (int i = 0; i < depth; ++i) v = QVariant::fromValue(QDBusVariant(v));
  return v;
}

// A desktop portal's settings interface on a private session bus (a real dbus-daemon).
class FakePortal : public QDBusVirtualObject {
 public:
  std::atomic<unsigned> value{0};  // what Read returns, wrapped `depth` times in a variant
  std::atomic<int> depth{1};
  std::atomic<bool> text{false};  // answer a text instead
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.portal.Settings" || message.member() != "Read") return false;
    const QList<QVariant> args = message.arguments();
    if (args.size() != 2 || args[0].toString() != "org.freedesktop.appearance" || args[1].toString() != "color-scheme") {
      connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
      return true;
    }
    connection.send(message.createReply(text ? QVariant::fromValue(QDBusVariant(QStringLiteral("dark"))) : wrapped(value, depth)));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

class AppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.setProgram("dbus-daemon");
    bus.setArguments({"--session", "--nofork", "--print-address=1"});
    bus.start();
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    address = QString::fromUtf8(bus.readLine()).trimmed();
    portalBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "portal"));
    clientBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "client"));
    ASSERT_TRUE(portalBus->isConnected());
    ASSERT_TRUE(clientBus->isConnected());
  }
  void TearDown() override {
    portalThread.quit();
    portalThread.wait();
    portalBus.reset();
    clientBus.reset();
    QDBusConnection::disconnectFromBus("portal");
    QDBusConnection::disconnectFromBus("client");
    bus.kill();
    bus.waitForFinished();
  }
  // The portal answers on a thread of its own, as a portal in another process would while the
  // caller waits.
  void servePortal() {
    portal.moveToThread(&portalThread);
    portalThread.start();
    ASSERT_TRUE(portalBus->registerVirtualObject("/org/freedesktop/portal/desktop", &portal));
    ASSERT_TRUE(portalBus->registerService("org.freedesktop.portal.Desktop"));
  }

  QProcess bus;
  QString address;
  std::unique_ptr<QDBusConnection> portalBus, clientBus;
  QThread portalThread;
  FakePortal portal;
};

TEST_F(AppearanceTest, ThePortalsColourSchemeIsReadInEitherWrapping) {
  EXPECT_FALSE(DesktopAppearance::portalColorScheme(*clientBus).has_value()) << "no portal on the bus";
  servePortal();
  struct Case {
    unsigned value;
    int depth;
    DesktopAppearance::Scheme scheme;
  } cases[] = {
      {1, 1, DesktopAppearance::Scheme::Dark},  {2, 1, DesktopAppearance::Scheme::Light},
      {1, 2, DesktopAppearance::Scheme::Dark},  {0, 2, DesktopAppearance::Scheme::NoPreference},
      {7, 1, DesktopAppearance::Scheme::NoPreference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    portal.value = c.value;
    portal.depth = c.depth;
    EXPECT_EQ(DesktopAppearance::portalColorScheme(*clientBus), c.scheme);
  }
  portal.text = true;
  EXPECT_FALSE(DesktopAppearance::portalColorScheme(*clientBus).has_value()) << "not a number";
}

TEST_F(AppearanceTest, TheWatcherFollowsThePortalsChangesAndFallsBackToThePalette) {
  servePortal();
  portal.value = 1;
  DesktopAppearanceWatcher watcher(*clientBus, nullptr);
  EXPECT_TRUE(watcher.isDark());
  QSignalSpy changes(&watcher, &DesktopAppearanceWatcher::darkChanged);
  auto announce = [&](unsigned value) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme") << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(portalBus->send(signal));
  };
  announce(2);
  ASSERT_TRUE(changes.wait(10000));
  EXPECT_FALSE(changes.last().at(0).toBool());
  EXPECT_FALSE(watcher.isDark());

  // No preference: the palette decides.
  const bool paletteDark = DesktopAppearance::paletteIsDark(QGuiApplication::palette());
  announce(0);
  QElapsedTimer waited;
  waited.start();
  while (watcher.isDark() != paletteDark && waited.elapsed() < 10000) changes.wait(100);
  EXPECT_EQ(watcher.isDark(), paletteDark);

  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  EXPECT_TRUE(DesktopAppearance::paletteIsDark(dark));
  QPalette light;
  light.setColor(QPalette::Window, QColor(240, 240, 240));
  EXPECT_FALSE(DesktopAppearance::paletteIsDark(light));
}

}  // namespace
