// BACKUP DB: the checks of the command's device class, volume names,
// buffer and wait choices, and the start of the database backup process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// Turns the keywords of BACKUP DB and of the backup volume display into calls of the backup layer.
// Both entry points read the keywords in the order given, collect volume names in a list owned by
// a ListHolder, and resolve those names only after the loop, because that needs the device class.
// AdmBackupDb then starts a backup thread and either detaches it or waits for its result.
// AdmDisplayDbBackupVol asks for one volume at a time and writes a table row for each one it can
// read.
constexpr int kMaxVolumeName = 4096;
constexpr int kDefaultBuffer = 262144;

// A required keyword not given: 2355 and RC_SYNTAX.
int Missing(admCmdDesc* command, const char* keyword) {
  Say(command, 2355, keyword);
  return RC_SYNTAX;
}

// A volume name of the device class resolved to its full name: true, or
// false after 2346.
bool Resolve(admCmdDesc* command, int32_t classId, const std::string& devClass, const char* name, char* full) {
  // Here nonzero means success, the reverse of the ss and tm calls.
  if (pvrResolveVolName(classId, name, full) != 0) return true;
  Say(command, 2346, name, devClass.c_str());
  return false;
}

// Appends one volume name; RC_OK, or RC_SYNTAX after 2345 for a long one.
int AddVolume(admCmdDesc* command, const char* name, slist* list) {
  int rc = AppendVolumeName(command, name, list);
  if (rc == RC_NOMEMORY) outMsgf(132, __FILE__, __LINE__, "Volume List", static_cast<int>(std::strlen(name) + 1));
  return rc;
}

int ParseVolumeList(admCmdDesc* command, const char* value, slist* list) {
  std::string text = value;
  // No item can be longer than the whole value, so this size holds whichever item comes out. The
  // parser works on a copy because it needs writable text and the value is const.
  std::vector<char> item(text.size() + 1);
  char* cursor = text.data();
  while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
    if (item[0] == '\0') continue;
    int rc = AddVolume(command, item.data(), list);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

}  // namespace

int GetFileList(const char* fileName, slist* list, admCmdDesc* command) {
  FILE* f = std::fopen(fileName, "r");
  if (f == nullptr) f = std::fopen(fileName, "rb");
  if (f == nullptr) {
    Say(command, 2475, fileName);
    return RC_OK;
  }
  // Both buffers are larger than the 4096 limit, so a name of 4097 characters still arrives in one
  // piece and gets 2345 instead of being cut to a valid length. A token cannot outgrow its line,
  // which is at most 4105 characters.
  std::vector<char> line(4106);
  std::vector<char> token(4106);
  int result = RC_OK;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
    char* cursor = line.data();
    if (GetQuotedToken(&cursor, token.data()) == nullptr || token[0] == '\0' || token[0] == '*') continue;
    if (std::strlen(token.data()) > static_cast<size_t>(kMaxVolumeName)) {
      Say(command, 2345, token.data());
      continue;
    }
    slist grown = AddString(token.data(), *list);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Volume List", static_cast<int>(std::strlen(token.data()) + 1));
      result = RC_NOMEMORY;
      break;
    }
    *list = grown;
  }
  std::fclose(f);
  return result;
}

int AdmBackupDb(admCmdDesc* command) {
  int rc = Authority(command, AuthStorage(command, nullptr));
  if (rc != RC_OK) return rc;
  if (int rc = Positionals(command, 2, 2); rc != RC_OK) return rc;
  // What holds when no keyword says otherwise: an incremental backup, scratch volumes allowed,
  // double buffering, no waiting.
  int full = 0, snapshot = 0, scratch = 1, wait = 0, doubleBuffer = 1;
  int32_t bufferSize = kDefaultBuffer;
  std::string devClass;
  int32_t classId = 0;
  ListHolder held;
  slist& names = held.list;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "TYPE", 1)) {
      Upper(value);
      if (Is(value, "FULL", 1)) {
        full = 1;
        snapshot = 0;
      } else if (Is(value, "DBSNAPSHOT", 3)) {
        // A snapshot is also a full backup. Each branch sets both flags, so a repeated TYPE leaves
        // nothing of the earlier one.
        full = 1;
        snapshot = 1;
      } else if (Is(value, "INCREMENTAL", 1)) {
        full = 0;
        snapshot = 0;
      } else {
        return BadParameter(command, value);
      }
    } else if (Is(keyword, "DEVCLASS", 3)) {
      rc = CheckClassName(command, value);
      if (rc != RC_OK) return rc;
      if (pvrTestNasDevType(value) != 0) {
        Say(command, 2537, value);
        return RC_SYNTAX;
      }
      rc = LookUpClass(command, value, &classId);
      if (rc != RC_OK) return rc;
      devClass = value;
    } else if (Is(keyword, "VOLUMENAMES", 3)) {
      std::string prefix = Upper(std::string(value).substr(0, 5));
      // The file name starts after the first colon, so FILE:/tmp/vols and :/tmp/vols both read
      // /tmp/vols. The test guarantees that strchr finds one. value itself is not folded, which
      // keeps the case of the path.
      if (prefix == "FILE:" || value[0] == ':') {
        const char* file = std::strchr(value, ':') + 1;
        rc = GetFileList(file, &names, command);
      } else {
        rc = ParseVolumeList(command, value, &names);
      }
      if (rc != RC_OK) return rc;
    } else if (Is(keyword, "SCRATCH", 1)) {
      Upper(value);
      if (Is(value, "YES", 1)) scratch = 1;
      else if (Is(value, "NO", 1)) scratch = 0;
      else return BadParameter(command, value);
    } else if (Is(keyword, "BUFSIZE", 4)) {
      int32_t size = 0;
      // Both limits are accepted: 4096 and 262144 pass, 4095 and 262145 do not. The default equals
      // the upper limit.
      if (!Digits(value, &size) || size < 4096 || size > 262144) return BadParameter(command, value);
      bufferSize = size;
    } else if (Is(keyword, "BUFMODE", 4)) {
      Upper(value);
      if (Is(value, "DOUBLE", 1)) doubleBuffer = 1;
      else if (Is(value, "SINGLE", 1)) doubleBuffer = 0;
      else return BadParameter(command, value);
    } else if (Is(keyword, "WAIT", 1) || Is(keyword, "FOREGROUND", 5)) {
      Upper(value);
      if (Is(value, "NO", 1)) {
        wait = 0;
      } else if (Is(value, "YES", 1)) {
        if (std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) {
          Say(command, 2043);
          return RC_SYNTAX;
        }
        wait = 1;
      } else {
        return BadParameter(command, value);
      }
    } else {
      return BadParameter(command, keyword);
    }
  }
  // DEVCLASS may follow VOLUMENAMES, so its absence shows only after the loop; classId is valid
  // from here on.
  if (devClass.empty()) return Missing(command, "DEVCLASS");
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    char full[PVR_FULL_NAME_SIZE];
    if (!Resolve(command, classId, devClass, names[i], full)) return RC_SYNTAX;
    if (std::strcmp(full, names[i]) != 0) {
      slist replaced = nullptr;
      // The list is rebuilt to change a single entry. With names A and B, and B resolving to /v/B,
      // the copy holds A and /v/B, the old list is freed and i goes on in the new one, whose
      // positions are the same.
      for (int j = 0; names[j] != nullptr; ++j) {
        slist grown = AddString(j == i ? full : names[j], replaced);
        if (grown == nullptr) {
          // The partial copy is freed by hand because the holder knows only names, which still
          // points to the old list.
          if (replaced != nullptr) PK_FREE(replaced);
          Say(command, 2026);
          return RC_NOMEMORY;
        }
        replaced = grown;
      }
      PK_FREE(names);
      names = replaced;
    }
  }
  // Without scratch volumes the backup has nowhere to go unless a volume was named; a file that
  // yields no names counts as none.
  if (scratch == 0 && (names == nullptr || names[0] == nullptr)) {
    Say(command, 2474);
    return RC_SYNTAX;
  }
  if (command->prompt != 0) return RC_PROMPTED;
  int32_t process = 0;
  int thread = 0;
  IcBackupRequest request;
  request.full = full;
  request.snapshot = snapshot;
  request.scratch = scratch;
  request.doubleBuffer = doubleBuffer;
  request.bufferSize = bufferSize;
  request.deviceClass = devClass.c_str();
  request.issuerName = command->scheduleName[0] != '\0' ? command->scheduleName : nullptr;
  request.volumes = names;
  // A background backup gets no stream, because this function returns while it may still be
  // running.
  request.outputStream = wait != 0 ? command->outputStream : nullptr;
  rc = icStartBackup(request, &process, &thread);
  switch (rc) {
    case IC_BACKUP_STARTED: break;
    case IC_BACKUP_NO_MEMORY: Say(command, 2026); return RC_NOMEMORY;
    case IC_BACKUP_NO_THREAD: Say(command, 2025); return RC_NOTHREAD;
    case IC_BACKUP_FULL_REQUIRED: Say(command, 2361); return 18;
    case IC_BACKUP_OP_IN_PROGRESS: Say(command, 2433); return RC_INUSE;
    case IC_BACKUP_LOG_MOVED: Say(command, 2362); return RC_ISREFERENCED;
    default: Say(command, 2032); return RC_ERROR;
  }
  // snapshot is tested first because a snapshot has full set as well and would otherwise be
  // announced with 2280.
  outTextf(command->outputStream, snapshot != 0 ? 2287 : full != 0 ? 2280 : 2281, process);
  if (wait == 0) {
    pkDetachThread(thread);
    return RC_OK;
  }
  // Reached only when waiting. The thread is either detached above or joined here, and its exit
  // value becomes the command's code; a value not listed gives RC_ERROR.
  uint32_t result = pkJoinThread(thread);
  switch (result) {
    case 0: return RC_OK;
    case 1: return RC_NODB;
    case 2: return RC_NOLOG;
    case 3: return RC_NOMEMORY;
    case 12: return RC_NOTXN;
    case 31: return RC_IOERROR;
    case 33:
    case 34:
    case 37: return RC_NOTAVAILABLE;
    case 35: return RC_INUSE;
    case 40: return RC_NOSTORAGE;
    default: return RC_ERROR;
  }
}

int AdmDisplayDbBackupVol(admCmdDesc* command) {
  if (command->positionalCount > 2) {
    Say(command, 2023, command->tokens[2]);
    return RC_SYNTAX;
  }
  std::string devClass;
  int kind = 4;
  ListHolder held;
  slist& names = held.list;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "DEVCLASS", 3)) {
      int rc = CheckClassName(command, value);
      if (rc != RC_OK) return rc;
      devClass = value;
    } else if (Is(keyword, "VOLUMENAMES", 3)) {
      int rc = ParseVolumeList(command, value, &names);
      if (rc != RC_OK) return rc;
    } else if (Is(keyword, "SOURCE", 1)) {
      Upper(value);
      if (Is(value, "DBBACKUP", 3)) kind = 4;
      else if (Is(value, "DBSNAPSHOT", 3)) kind = 3;
      else return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  if (devClass.empty()) return Missing(command, "DEVCLASS");
  int32_t classId = 0;
  int rc = LookUpClass(command, devClass.c_str(), &classId);
  if (rc != RC_OK) return rc;
  std::vector<std::string> volumes;
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    char full[PVR_FULL_NAME_SIZE];
    if (!Resolve(command, classId, devClass, names[i], full)) return RC_SYNTAX;
    volumes.push_back(full);
  }
  if (volumes.empty()) {
    // Names may be left out only if the class supports input scratch; otherwise 2474 is given
    // before the backup layer is asked.
    int input = 0;
    if (pvrClassSupportsInputScratch(classId, &input) != 0) {
      OUT_DIAG("Internal Server Error detected in Physical Volume Repository routines.~");
      return RC_ERROR;
    }
    if (input == 0) {
      Say(command, 2474);
      return RC_SYNTAX;
    }
  }
  OutputStream* out = command->outputStream;
  bool begun = false;
  int result = RC_OK;
  // Without names the condition stays true, and the single pass made with an empty name ends in a
  // break; otherwise there is one pass per volume.
  for (size_t i = 0; volumes.empty() || i < volumes.size(); ++i) {
    char name[4097];
    std::snprintf(name, sizeof(name), "%s", volumes.empty() ? "" : volumes[i].c_str());
    int type = kind;
    int32_t series = 0, operation = 0, sequence = 0, read = 0;
    PackedDate date{};
    rc = icDisplayDbBackupVol(devClass.c_str(), name, &type, &series, &operation, &sequence, &read, &date);
    if (rc == 12) {
      result = 12;
      break;
    }
    // These codes concern one volume: it gets message 4444 and the next is tried, with result
    // unchanged. The failures around them end the loop.
    if (rc == 30 || rc == 34 || rc == 35 || rc == 36 || rc == 37 || rc == 39) {
      outTextf(out, 4444, "ZOZUZAR DISPLAY DBBACKUPVOLUME", name);
      if (volumes.empty()) break;
      continue;
    }
    if (rc == 3) {
      Say(command, 2026);
      result = RC_NOMEMORY;
      break;
    }
    if (rc != 0) {
      Say(command, 2032);
      result = RC_ERROR;
      break;
    }
    if (!begun) {
      begun = true;
      BeginVolHistTable(out, 7);
    }
    outTabDateTime(out, 970, 1900 + date.year, date.mon, date.day, date.hour, date.min, date.sec);
    const char* typeName = type == 3 ? "DBSNAPSHOT" : type == 1 ? "BACKUPFULL" : "BACKUPINCR";
    outTabString(out, 971, typeName, static_cast<int>(std::strlen(typeName)));
    outTabInt(out, 975, series);
    outTabInt(out, 976, operation);
    outTabInt(out, 972, sequence);
    outTabString(out, 973, devClass.c_str(), static_cast<int>(devClass.size()));
    outTabString(out, 974, name, static_cast<int>(std::strlen(name)));
    if (volumes.empty()) break;
  }
  // Failures leave the loop by break, so rows already written still get their table ended before
  // the code is returned.
  if (begun) outEndTable(out);
  return result;
}
