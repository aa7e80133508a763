#pragma once
// The proxy settings file (key "ProxySetting"): one dictionary with "ProxyEnable" (0 none; 1 or 2
// a proxy is set), "ProxyAddress", "ProxyPort" (decimal text), "ProxyAuthEnable" (1: user name and
// password needed), "ProxyUserName" and "ProxyPassword" (stored with encryptedString). A missing
// file, an empty dictionary and "ProxyEnable" 0 all mean no proxy.
//
// ProxyController reads it and builds the transfer engine's proxy option. (The proxy settings
// window belongs to the monitor.)

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Keys of the proxy settings file.
inline constexpr const char* kProxyEnableKey = "ProxyEnable";
inline constexpr const char* kProxyAddressKey = "ProxyAddress";
inline constexpr const char* kProxyPortKey = "ProxyPort";
inline constexpr const char* kProxyAuthEnableKey = "ProxyAuthEnable";
inline constexpr const char* kProxyUserNameKey = "ProxyUserName";
inline constexpr const char* kProxyPasswordKey = "ProxyPassword";

class ProxyData {
 public:
  // Each read gives the empty text while the field is unset.
  std::string userName() const { return mUserName.value_or(""); }
  std::string password() const { return mPassword.value_or(""); }  // unscrambled
  std::string ipaddress() const { return mIpaddress.value_or(""); }
  std::string port() const { return mPort.value_or(""); }
  void setUserName(std::string v) { mUserName = std::move(v); }
  void setPassword(std::string v) { mPassword = std::move(v); }
  void setIpaddress(std::string v) { mIpaddress = std::move(v); }
  void setPort(std::string v) { mPort = std::move(v); }
  void clearProxyData();

 private:
  std::optional<std::string> mUserName;
  std::optional<std::string> mPassword;
  std::optional<std::string> mIpaddress;
  std::optional<std::string> mPort;
};

class ProxyController {
 public:
  // Keeps the path and fills its ProxyData from the file.
  static ProxyController initWithProxyDetailsFilePath(const std::string& path);
  // Keeps the path only.
  static ProxyController initWithProxySettingFilePath(const std::string& path);

  // The dictionary read afresh from the kept path; nothing when the file is missing.
  std::optional<platform::Value> ProxySetting() const;
  ProxyData& proxyData() { return mProxyData; }
  const ProxyData& proxyData() const { return mProxyData; }
  void setUserName(std::string v) { mProxyData.setUserName(std::move(v)); }
  void setPassword(std::string v) { mProxyData.setPassword(std::move(v)); }
  void setIpaddress(std::string v) { mProxyData.setIpaddress(std::move(v)); }
  void setPort(std::string v) { mProxyData.setPort(std::move(v)); }
  const std::string& settingFilePath() const { return mSettingFilePath; }

  // The engine's option: "--proxy=" (no proxy), "--proxy=:@<address>:<port>" (no user name) or
  // "--proxy=<user>:<password>@<address>:<port>". It carries the password: log it only through
  // maskedProxyArgument.
  std::string proxyArgument() const;
  // The same option with the password replaced by "****" (for trace lines).
  static std::string maskedProxyArgument(std::string_view argument);

  static std::string applicationName();  // the key table's "ApplicationName"
  static bool isNuberoApplication();     // the application name is "Nubero"

 private:
  explicit ProxyController(std::string path) : mSettingFilePath(std::move(path)) {}

  std::string mSettingFilePath;
  ProxyData mProxyData;
};
