#pragma once
// Shared by the DataBaseController*.cpp files only: the schema statements and trace helpers.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"
#include "platform/Trace.h"

namespace bsdb {

// The schema. Names are compared exactly (BINARY collation): on a case-sensitive file system two
// names that differ only in case are two files.
inline constexpr const char* kCreateHvfolderDedup =
    "CREATE table if not exists hvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null,"
    "FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE char(50),"
    "MPC_NAME char(1024),UNIQUE(NAME))";
inline constexpr const char* kCreateHvfolderMachine =
    "CREATE table if not exists hvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null,"
    "FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE char(50),"
    "MPC_NAME char(1024), UNIQUE(NAME,MPC_NAME))";
inline constexpr const char* kCreateHvfolderIndex = "CREATE index hvfolder_indx ON hvfolder (NAME)";
inline constexpr const char* kCreateHvfile =
    "CREATE table if not exists hvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,BKSET_LMD "
    "char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE char(80),THUMB "
    "integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,SEEK_ID char(50),FULLPATHSEEK_ID "
    "char(50),LINK_CONSIDERED integer DEFAULT 0,CDP_CONSIDERED integer DEFAULT 0,foreign key (DIRID) references "
    "hvfolder (DIRID),UNIQUE(dirid, name, bkset_name))";
inline constexpr const char* kCreateHvfileIndex = "CREATE index hvfile_indx ON hvfile (NAME)";
inline constexpr const char* kCreateHvchecksum =
    "CREATE table if not exists hvchecksum (HASH_VALUE char(80) primary key, BACKUP_STATUS integer DEFAULT "
    "1,FULLPATHSEEK_ID char(50),DIR_NAME char(50),FILE_NAME char(50),VERSION integer DEFAULT 0)";
inline constexpr const char* kCreateHvfileCleanup =
    "CREATE table if not exists hvfile_cleanup (FILEID integer primary key autoincrement, DIRID integer not null, "
    "NAME char(1024) not null,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,BKSET_LMD "
    "char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE char(80),THUMB "
    "integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,SEEK_ID char(50),FULLPATHSEEK_ID "
    "char(50),foreign key (DIRID) references hvfolder (DIRID),UNIQUE(dirid, name, bkset_name))";
inline constexpr const char* kCreateCdpTemp =
    "CREATE table if not exists cdp_temp (FILE_PATH char(1024) primary key, FILE_LMD char(256), FILE_SIZE __int64, "
    "BKSET_NAME char(50), THUMB integer DEFAULT 0, UPDATED_NAME char(256), UPDATE_TYPE integer )";

// SQLite result codes the traces single out.
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline bool isBusyLockedOrCantOpen(int code) { return code == kBusy || code == kLocked || code == kCantOpen; }

inline void dedupTrace(const std::string& message, bool flush = true) {
  platform::trace(platform::TraceKind::Dedup, message, flush);
}
inline void interactiveTrace(const std::string& message) {
  platform::trace(platform::TraceKind::Interactive, message, true);
}
inline std::string fmt(std::string_view format, const std::vector<std::string>& args) {
  return platform::text::format(format, args);
}

}  // namespace bsdb
