#pragma once
// Which account of this computer holds each service user: root's own record, a 0600 file of
// root's in the daemon's state folder (the key table's "ServiceUserHoldersPath"), which no
// account can write. An account comes to hold a service user when it signs in as it with login
// details of its own in its own home that name it, while no other account holds it; it keeps it
// across daemon restarts and gives it up only by its own sign-out, or by signing in as another
// service user (an account holds one at a time, as its desktop application does).
//
// Every road that acts for an account on a service user's files asks here: the local link's peer
// check (a sign-in or a request naming a service user another account holds is refused), the
// hand-over of the account's settings files, and both schedule runners (a job runs only for the
// account whose store holds it when that account may act for the service user it names).
//
// An install an older build ran has no record: there, for the sign-in roads (the peer check, the
// hand-over, the sign-out), the account a service user's settings file was handed to at its
// sign-in counts as the holder until an account's sign-in records one.
//
// The record is read once per key table and then kept in memory: the daemon is its only writer.
// Safe for concurrent use from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

class ServiceUserHolders {
 public:
  // The one the daemon uses, at the key table's path.
  static ServiceUserHolders& shared();

  // The account holding `serviceUser` (recorded, else the one its settings file was handed to);
  // none when no account holds it.
  std::optional<std::string> holderOf(const std::string& serviceUser);
  // Another account than `account` holds `serviceUser`.
  bool heldByAnother(const std::string& serviceUser, const std::string& account);
  // `account` signs in as `serviceUser`: when no other account holds it and the account's own
  // login details name it, the account holds it from now on (and no longer the one it held
  // before). True when the account holds it afterwards.
  bool claim(const std::string& serviceUser, const std::string& account);
  // The account's sign-out: it no longer holds `serviceUser` (nothing when it did not).
  void release(const std::string& serviceUser, const std::string& account);

  // Another account than `account` holds `serviceUser` by root's record (the schedule runners'
  // question: an older install's settings file counts for the sign-in roads only).
  bool recordedForAnother(const std::string& serviceUser, const std::string& account);
  // Root may act for `account` on `serviceUser`'s files in a scheduled job: the account holds it
  // by root's record, or no account does and the account's own login details name it.
  bool actsFor(const std::string& account, const std::string& serviceUser);

  // The login details in `account`'s home (its last sign-in's, or those of that service user)
  // name `serviceUser`; only files of the account's own (or root's) that nobody else may write
  // are read, through the safe-file layer.
  static bool ownLoginDetailsName(const std::string& account, const std::string& serviceUser);

 private:
  // A holder by name (recorded) or by the uid its settings file was handed to (no record).
  struct Holder {
    std::string name;
    std::optional<uid_t> uid;
    bool is(const std::string& account) const;
  };
  std::optional<Holder> holder(const std::string& serviceUser, bool olderInstall = true);
  // The record of the current key table; under mutex_.
  std::map<std::string, std::string>& loaded();
  bool save(const std::map<std::string, std::string>& holders);

  std::mutex mutex_;
  bool read_ = false;
  std::uint64_t keyTable_ = 0;
  std::string path_;
  std::map<std::string, std::string> holders_;  // service user -> account
};
