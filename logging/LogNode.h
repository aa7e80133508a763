#pragma once
// One record of a view-logs day file: fifteen text fields named like the record's elements. A
// new node has every field empty.

#include <optional>
#include <string>

class LogNode {
 public:
  // The name of an operation type code ("optype"): 1 "Backup" ... 16 "Local Delete"; none for
  // any other code.
  static std::optional<std::string> getOpName(long long code);

  // The field of an element name already in lower case; nullptr for a name that is not a field.
  std::string* fieldNamed(const std::string& lowerName);

  const std::string& datetime() const { return datetime_; }
  void setDatetime(std::string v) { datetime_ = std::move(v); }
  const std::string& uname() const { return uname_; }
  void setUname(std::string v) { uname_ = std::move(v); }
  const std::string& files() const { return files_; }
  void setFiles(std::string v) { files_ = std::move(v); }
  const std::string& filesinsync() const { return filesinsync_; }
  void setFilesinsync(std::string v) { filesinsync_ = std::move(v); }
  const std::string& status() const { return status_; }
  void setStatus(std::string v) { status_ = std::move(v); }
  const std::string& duration() const { return duration_; }
  void setDuration(std::string v) { duration_ = std::move(v); }
  const std::string& optype() const { return optype_; }
  void setOptype(std::string v) { optype_ = std::move(v); }
  const std::string& content() const { return content_; }
  void setContent(std::string v) { content_ = std::move(v); }
  const std::string& lpath() const { return lpath_; }
  void setLpath(std::string v) { lpath_ = std::move(v); }
  const std::string& logfile() const { return logfile_; }
  void setLogfile(std::string v) { logfile_ = std::move(v); }
  const std::string& logname() const { return logname_; }
  void setLogname(std::string v) { logname_ = std::move(v); }
  const std::string& alert() const { return alert_; }
  void setAlert(std::string v) { alert_ = std::move(v); }
  const std::string& size() const { return size_; }
  void setSize(std::string v) { size_ = std::move(v); }
  const std::string& backedupfiles() const { return backedupfiles_; }
  void setBackedupfiles(std::string v) { backedupfiles_ = std::move(v); }
  const std::string& mpc() const { return mpc_; }
  void setMpc(std::string v) { mpc_ = std::move(v); }

  bool operator==(const LogNode&) const = default;

 private:
  std::string datetime_, uname_, files_, filesinsync_, status_, duration_, optype_, content_, lpath_, logfile_,
      logname_, alert_, size_, backedupfiles_, mpc_;
};
