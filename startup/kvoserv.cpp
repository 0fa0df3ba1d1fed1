// The entry point: the lock file, the command line, the mode table, the
// kernel start in its fixed order, the front ends of the utility modes and
// the take-down. `kvoservMain` is the body of `main` (startup/main.cpp); the
// pieces its tests call are declared in startup/kvoserv_int.h. The mode
// routines it hands control to are in contract/admstart.h. See startup/README.md
// ("Entry point").
#include "startup/kvoserv_int.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "contract/adm.h"
#include "database/bd.h"
#include "database/db.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"

// The stop-signal watcher (defined near the end): started once the threads
// are set up, stopped when the run ends.
void KvoservStartStopWatch();
void KvoservStopStopWatch();

namespace kvoserv {

const ModeRow modeTable[MODE_TABLE_ROWS] = {
    {"FORMAT", 6, MODE_FORMAT},
    {"LOADFORMAT", 10, MODE_LOADFORMAT},
    {"NORMAL", 6, MODE_NORMAL},
    {"EXTEND", 6, MODE_EXTEND},
    {"RESTORE", 7, MODE_RESTORE},
    {"DUMPDB", 6, MODE_DUMPDB},
    {"UNLOADDB", 8, MODE_UNLOADDB},
    {"LOADDB", 6, MODE_LOADDB},
    {"AUDITDB", 7, MODE_AUDITDB},
    {"DISPLAY", 4, MODE_DISPLAY},
    {"UPGRADEDB", 9, MODE_UPGRADEDB},
    {"QUIET", 5, MODE_QUIET},
    {"SETSTORAGESERVER", 16, MODE_SETSTORAGESERVER},
    {"RUNFILE", 7, MODE_RUNFILE},
};

ModeRoutines DefaultModeRoutines() {
  return ModeRoutines{
      .startServer = admStartServer,
      .consoleInit = pkConsoleInit,
      .installServer = admInstallServer,
      .emergencyExtend = admEmergencyExtend,
      .restoreDatabase = admRestoreDatabase,
      .dumpServer = admDumpServer,
      .unloadServer = admUnloadServer,
      .loadServer = admLoadServer,
      .auditServer = admAuditServer,
      .displayVol = admDisplayVol,
      .runFile = admRunFile,
      .setStorageServer = admSetStorageServer,
  };
}

ModeRoutines modeRoutines = DefaultModeRoutines();

namespace {

// A positive decimal number that fits a 32-bit integer: every character a
// digit, value 1 or more.
bool ParsePositive(const char* text, int* value) {
  if (text == nullptr || !IsNumericStr(text)) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < 1 || parsed > INT32_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// A signed decimal number that fits a 32-bit integer.
bool ParseDecimal(const char* text, int32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Appends `before`, `word` and `after` to `text` when the result stays within
// FRONT_END_TEXT_MAX characters; false, leaving the text, when it would not.
bool AppendWord(std::string* text, const char* before, const char* word, const char* after) {
  size_t added = std::strlen(before) + std::strlen(word) + std::strlen(after);
  if (text->size() + added > static_cast<size_t>(FRONT_END_TEXT_MAX)) return false;
  text->append(before).append(word).append(after);
  return true;
}

// The command text of RESTORE and DISPLAY: from the mode word on, every word
// that does not begin with '-', each preceded by one blank. False when it is
// longer than the front ends' texts.
bool BuildCommandText(int argc, char** argv, int modeIndex, std::string* text) {
  text->clear();
  for (int i = modeIndex; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    if (!AppendWord(text, " ", argv[i], "")) return false;
  }
  return true;
}

void FreeList(slist list) {
  if (list != nullptr) PK_FREE(list);
}

int CountList(slist list) {
  int count = 0;
  if (list != nullptr) {
    while (list[count] != nullptr) ++count;
  }
  return count;
}

// Appends one volume name; on failure the list is freed and null returned.
slist AppendVolume(slist list, const char* name) {
  slist grown = AddString(name, list);
  if (grown == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Volume List", static_cast<int>(std::strlen(name) + 1));
    FreeList(list);
  }
  return grown;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A device class name of the front ends: letters and digits only (the name
// set of IsAlphaNumericStr also takes "_.-+&").
bool IsLettersAndDigits(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return false;
  }
  return true;
}

// More than any volume list file holds.
constexpr long kVolumeFileMaxBytes = 16L * 1024 * 1024;

// The volume names of a list file: every blank-separated word of every line.
// A file that names no volume is reported (2476): the list is then null,
// like that of a file that cannot be opened, and says why.
slist ReadVolumeFile(slist list, const char* fileName, const char* commandName) {
  int result = PS_FILE_OK;
  FILE* file = psFdopenRegular(fileName, O_RDONLY, "r", &result);
  if (file == nullptr) {
    if (result == PS_FILE_NOT_REGULAR) outMsgf(7834, fileName);
    outMsgf(2475, commandName, fileName);
    FreeList(list);
    return nullptr;
  }
  int before = CountList(list);
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    // A bound on the whole read, should the file grow while it is read.
    if (std::ftell(file) > kVolumeFileMaxBytes) {
      outMsgf(7835, fileName, static_cast<int>(kVolumeFileMaxBytes));
      std::free(line);
      std::fclose(file);
      FreeList(list);
      return nullptr;
    }
    while (length > 0 && IsBlank(line[length - 1])) line[--length] = '\0';
    char* cursor = line;
    for (;;) {
      while (*cursor != '\0' && IsBlank(*cursor)) ++cursor;
      if (*cursor == '\0') break;
      char* word = cursor;
      while (*cursor != '\0' && !IsBlank(*cursor)) ++cursor;
      char saved = *cursor;
      *cursor = '\0';
      list = AppendVolume(list, word);
      *cursor = saved;
      if (list == nullptr) {
        std::free(line);
        std::fclose(file);
        return nullptr;
      }
    }
  }
  std::free(line);
  std::fclose(file);
  if (CountList(list) == before) {
    outMsgf(2476, commandName, fileName);
    FreeList(list);
    return nullptr;
  }
  return list;
}

// The text names a list file when the part before its first ':' is FILE in
// any case; `name` then points after the ':'.
bool IsFileList(const char* text, const char** name) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr || colon - text != 4 || strncasecmp(text, "FILE", 4) != 0) return false;
  *name = colon + 1;
  return true;
}

}  // namespace

bool WorksOnLocalDatabase(int mode) {
  switch (mode) {
    case MODE_FORMAT:
    case MODE_LOADFORMAT:
    case MODE_EXTEND:
    case MODE_RESTORE:
    case MODE_DUMPDB:
    case MODE_UNLOADDB:
    case MODE_LOADDB:
    case MODE_AUDITDB:
      return true;
    default:
      return false;
  }
}

int TakeRoleWord(int* argc, char** argv) {
  if (*argc < 2 || argv[1] == nullptr || std::strcmp(argv[1], SERVER_ROLE_WORD) != 0) return 0;
  for (int i = 1; i < *argc; ++i) argv[i] = argv[i + 1];
  *argc -= 1;
  return 1;
}

int FindMode(char* word) {
  StrUpper(word);
  for (const ModeRow& row : modeTable) {
    if (Abbrev(word, row.word, row.minimum)) return row.code;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Lock file
// ---------------------------------------------------------------------------

namespace {

// How often the lock is taken again when the file at the path was replaced
// between the open and the lock (another instance released it).
constexpr int kLockAttempts = 1000;

void LockRefused(const char* name, const char* reason) {
  std::fprintf(stderr, "Unable to create lockfile %s in this directory! - %s\n", name, reason);
}

// The lock text, written over the file only once the lock is ours and the
// file is the one at the path.
int WriteLockText(const char* name, int lockFd) {
  // The file is emptied only now that it is ours, so that the text of an
  // earlier, longer lock text leaves nothing behind, while a running
  // instance's text is never touched.
  time_t now = pkNow();
  struct tm local;
  char started[64] = "";
  if (pkLocalTime(&now, &local) != nullptr) asctime_r(&local, started);
  char text[160];
  int length = std::snprintf(text, sizeof text, "zozuzar process ID %d started %s", static_cast<int>(getpid()), started);
  if (length < 0 || length >= static_cast<int>(sizeof text)) length = static_cast<int>(std::strlen(text));
  errno = 0;
  if (ftruncate(lockFd, 0) != 0 || pwrite(lockFd, text, static_cast<size_t>(length), 0) != length) {
    int error = errno != 0 ? errno : EIO;  // a short write sets no error number
    std::fprintf(stderr, "Cannot write to lockfile %s - %s\n", name, std::strerror(error));
    return -1;
  }
  return 0;
}

}  // namespace

int TakeLockFile(const char* name, int* fd) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Only a regular file is opened; a final symbolic link is not followed,
    // so a link's target is never opened, truncated or written.
    int lockFd = -1;
    int rc = psOpenRegular(name, O_RDWR | O_CREAT | O_SYNC, 0664, &lockFd);
    if (rc != PS_FILE_OK) {
      LockRefused(name, psFileResultText(rc, errno));
      return -1;
    }
    struct stat opened;
    if (fstat(lockFd, &opened) != 0) {
      LockRefused(name, std::strerror(errno));
      close(lockFd);
      return -1;
    }
    // A second name of the file (a hard link) would make the lock text land
    // in a file that is not only the lock file.
    if (opened.st_nlink > 1) {
      LockRefused(name, "the file has more than one name");
      close(lockFd);
      return -1;
    }
    if (lockf(lockFd, F_TLOCK, 0) != 0) {
      std::fprintf(stderr, "BQX7804I Unable to lock %s in this directory - %s\n", name, std::strerror(errno));
      close(lockFd);
      return -1;
    }
    // The instance that held the lock removes the file before it unlocks
    // it: when the path no longer names the file locked here, that file is
    // an old one and the lock proves nothing. Start again on the new file.
    struct stat atPath;
    if (lstat(name, &atPath) != 0 || atPath.st_dev != opened.st_dev || atPath.st_ino != opened.st_ino) {
      close(lockFd);
      continue;
    }
    if (WriteLockText(name, lockFd) != 0) {
      unlink(name);
      lockf(lockFd, F_ULOCK, 0);
      close(lockFd);
      return -1;
    }
    *fd = lockFd;
    return 0;
  }
  std::fprintf(stderr, "BQX7804I Unable to lock %s in this directory - %s\n", name, std::strerror(EAGAIN));
  return -1;
}

void ReleaseLockFile(const char* name, int fd) {
  // Order: remove, then unlock, then close. Removed while still locked, so
  // that no other instance can lock this file and keep it as its own: one
  // that opened it before the removal gets the lock only after it, finds
  // that the path no longer names the file it locked, and starts again.
  unlink(name);
  lseek(fd, 0, SEEK_SET);
  lockf(fd, F_ULOCK, 0);
  close(fd);
}

// ---------------------------------------------------------------------------
// Option file, executable path, flags
// ---------------------------------------------------------------------------

void ChooseOptionFile(char* buffer) {
  const char* value = std::getenv("ZOZUZAR_CONFIG");
  if (value != nullptr && value[0] != '\0' && std::strlen(value) <= static_cast<size_t>(OPTION_PATH_MAX)) {
    std::strcpy(buffer, value);
  } else {
    std::strcpy(buffer, DEFAULT_OPTION_FILE);
  }
}

int FindExecPath(const char* programName, char** directory, char** fullPath) {
  *directory = nullptr;
  *fullPath = nullptr;
  if (programName == nullptr || programName[0] == '\0') return -1;

  std::string base;
  std::string name;
  if (std::strchr(programName, '/') != nullptr) {
    if (programName[0] == '/') {
      name = programName + 1;  // an empty base: the full path is the name itself
    } else {
      char cwd[4097];
      if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
      base = cwd;
      name = programName;
    }
  } else {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return -1;
    std::string entries = path;
    bool found = false;
    size_t at = 0;
    while (at <= entries.size() && !found) {
      size_t colon = entries.find(':', at);
      if (colon == std::string::npos) colon = entries.size();
      std::string entry = entries.substr(at, colon - at);
      at = colon + 1;
      if (entry.empty()) continue;  // runs of ':' are skipped
      while (!entry.empty() && entry.back() == '/') entry.pop_back();
      std::string candidate = entry + "/" + programName;
      struct stat info;
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        base = entry;
        found = true;
      }
    }
    if (!found) return -1;
    name = programName;
  }

  std::string full = base + "/" + name;
  std::string dir = full.substr(0, full.rfind('/'));
  *fullPath = strdup(full.c_str());
  *directory = strdup(dir.c_str());
  if (*fullPath == nullptr || *directory == nullptr) {
    std::free(*fullPath);
    std::free(*directory);
    *fullPath = nullptr;
    *directory = nullptr;
    return -1;
  }
  return 0;
}

int ProcessCmdLineOptions(int argc, char** argv, int* nextIndex, char* optionFile, int32_t* fFlag,
                          int32_t* ipcKey, char* tableName) {
  int i = 1;
  int result = 0;
  while (i < argc && result == 0) {
    const char* word = argv[i];
    if (std::strcmp(word, "-o") == 0) {
      if (i + 1 >= argc) {
        std::printf("Missing options file name for -o flag.\n");
        result = -1;
      } else if (std::strlen(argv[i + 1]) > static_cast<size_t>(OPTION_PATH_MAX)) {
        std::printf("Options file name for -o flag is longer than %d characters.\n", OPTION_PATH_MAX);
        result = -1;
      } else {
        std::strcpy(optionFile, argv[i + 1]);
      }
      i += 2;
    } else if (std::strcmp(word, "-F") == 0) {
      *fFlag = 1;
      i += 1;
    } else if (std::strcmp(word, "-k") == 0) {
      int32_t key = 0;
      if (i + 1 >= argc) {
        std::printf("Missing IPC base key number for -k flag.\n");
        result = -1;
      } else if (!ParseDecimal(argv[i + 1], &key) || key <= 0) {
        std::printf("Invalid IPC key number for -k flag.\n");
        result = -1;
      } else {
        *ipcKey = key;
      }
      i += 2;
    } else if (std::strcmp(word, "-t") == 0 || std::strcmp(word, "-T") == 0) {
      if (i + 1 >= argc) {
        std::printf("Missing table name for -t flag.\n");
        result = -1;
      } else if (std::strlen(argv[i + 1]) >= static_cast<size_t>(TABLE_NAME_SIZE)) {
        std::printf("Table name for -t flag is longer than %d characters.\n", TABLE_NAME_SIZE - 1);
        result = -1;
      } else {
        std::strcpy(tableName, argv[i + 1]);
      }
      i += 2;
    } else {
      break;
    }
  }
  *nextIndex = i < argc ? i : argc;
  return result;
}

// ---------------------------------------------------------------------------
// Volume lists
// ---------------------------------------------------------------------------

slist GetVolumeList(slist list, const char* text, const char* commandName) {
  const char* fileName = nullptr;
  if (IsFileList(text, &fileName)) return ReadVolumeFile(list, fileName, commandName);

  std::string copy = text;
  std::string item(copy.size() + 1, '\0');
  char* cursor = copy.data();
  while (GetListItem(&cursor, item.data()) != nullptr) {
    list = AppendVolume(list, item.c_str());
    if (list == nullptr) return nullptr;
  }
  return list;
}

// ---------------------------------------------------------------------------
// Front ends
// ---------------------------------------------------------------------------

namespace {

// One volume list of FORMAT: a FILE:name word, or `count` words. The index
// moves past the words taken. 0, or 1 after a complaint.
// The complaint of FORMAT and LOADFORMAT about missing words, with the
// syntax they expect: the volume files are not created here, so it says
// that they must exist and how large they must be.
void MissingFormatArguments(int loadFormat) {
  const char* mode = loadFormat != 0 ? "LOADFORMAT" : "FORMAT";
  std::printf("Missing format arguments.\n");
  std::printf("Syntax: %s log_volume_count log_volume... db_volume_count db_volume...\n", mode);
  std::printf("  Either list may be given as FILE:name, a file that names one volume a line.\n");
  std::printf("  Each volume file must exist: a log volume of at least 9 MB, a database volume of at least 5 MB.\n");
}

int TakeInstallVolumes(int argc, char** argv, int* index, int count, const char* commandName,
                       const char* kind, bool exactRest, int loadFormat, slist* list) {
  const char* fileName = nullptr;
  if (*index < argc && IsFileList(argv[*index], &fileName)) {
    *list = GetVolumeList(nullptr, argv[*index], commandName);
    if (*list == nullptr) return 1;
    *index += 1;
    int found = CountList(*list);
    if (found != count) {
      std::printf("INSTALL: %d %s volume(s) expected; %d volume(s) found\n", count, kind, found);
      return 1;
    }
    return 0;
  }
  int remaining = argc - *index;
  if (remaining < count) {
    MissingFormatArguments(loadFormat);
    return 1;
  }
  if (exactRest && remaining > count) {
    std::printf("INSTALL: %d %s volume(s) expected; %d volume(s) found\n", count, kind, remaining);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    *list = AppendVolume(*list, argv[*index + i]);
    if (*list == nullptr) return 1;
  }
  *index += count;
  return 0;
}

int CheckMinSize(slist list, int logFlag) {
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
    int rc = psLessMinSize(list[i], logFlag);
    // A link chain that cannot be resolved is the one answer of the size
    // check without a message of its own.
    if (rc < 0) outMsgf(7833, list[i]);
    if (rc != 0) return 1;
  }
  return 0;
}

}  // namespace

namespace {

// The log volumes and the database volumes of FORMAT and LOADFORMAT: the
// complaint about a bad count, the names TakeInstallVolumes gives them, and
// CheckMinSize's flag of the log's volumes.
struct VolumeGroup {
  const char* badCount;
  const char* command;
  const char* kind;
  bool database;
  int logFlag;
};
constexpr VolumeGroup kLogGroup{"Invalid log volume count for install mode.\n", "INSTALL LOG", "log", false, 1};
constexpr VolumeGroup kDbGroup{"Invalid database volume count for install mode.\n", "INSTALL DATABASE", "db", true, 0};

// One group's count at argv[*index] and its volumes after it: 0, or 1 after
// the complaint.
int TakeVolumeGroup(int argc, char** argv, int* index, int loadFormat, const VolumeGroup& group, int* count,
                    slist* volumes) {
  if (!ParsePositive(argv[*index], count)) {
    std::printf("%s", group.badCount);
    return 1;
  }
  *index += 1;
  if (TakeInstallVolumes(argc, argv, index, *count, group.command, group.kind, group.database, loadFormat, volumes) !=
      0)
    return 1;
  return CheckMinSize(*volumes, group.logFlag) != 0 ? 1 : 0;
}

// The words of FORMAT and LOADFORMAT, checked in order; the lists are the
// caller's to free.
int InstallWithLists(int argc, char** argv, int index, int loadFormat, slist* logVolumes, slist* dbVolumes) {
  if (argc - index < 4) {
    MissingFormatArguments(loadFormat);
    return 1;
  }
  int logCount = 0;
  if (TakeVolumeGroup(argc, argv, &index, loadFormat, kLogGroup, &logCount, logVolumes) != 0) return 1;
  int dbCount = 0;
  if (index >= argc) {
    MissingFormatArguments(loadFormat);
    return 1;
  }
  if (TakeVolumeGroup(argc, argv, &index, loadFormat, kDbGroup, &dbCount, dbVolumes) != 0) return 1;
  return modeRoutines.installServer(*logVolumes, logCount, *dbVolumes, dbCount, 0, loadFormat);
}

}  // namespace

int InstallServer(int argc, char** argv, int index, int loadFormat) {
  slist logVolumes = nullptr;
  slist dbVolumes = nullptr;
  int result = InstallWithLists(argc, argv, index, loadFormat, &logVolumes, &dbVolumes);
  FreeList(logVolumes);
  FreeList(dbVolumes);
  return result;
}

int EmergencyExtend(int argc, char** argv, int index) {
  if (argc - index < 3) {
    std::printf("Missing extend arguments.\n");
    return 1;
  }
  char* target = argv[index];
  StrUpper(target);
  int logFlag;
  if (std::strcmp(target, "LOG") == 0) {
    logFlag = 1;
  } else if (std::strcmp(target, "DB") == 0) {
    logFlag = 0;
  } else {
    std::printf("Invalid extend target - %s.\n", target);
    return 1;
  }
  int increment = 0;
  if (!ParsePositive(argv[index + 2], &increment)) {
    std::printf("Invalid extend increment.\n");
    return 1;
  }
  return modeRoutines.emergencyExtend(logFlag, argv[index + 1], increment);
}

namespace {

// The front end of a mode given its parameters as one command text: false
// after the complaint (named for `mode`) when there are none.
bool HasParameters(const char* mode, int argc, int index) {
  if (argc - index >= 1) return true;
  std::printf("%s: One or more parameters are missing.\n", mode);
  return false;
}

// The command text of the words from argv[index - 1] on: false after the
// complaint (named for `mode`) when it is too long.
bool ModeCommandText(const char* mode, int argc, char** argv, int index, std::string* text) {
  if (BuildCommandText(argc, argv, index - 1, text)) return true;
  std::printf("%s: The parameters are longer than %d characters.\n", mode, FRONT_END_TEXT_MAX);
  return false;
}

}  // namespace

int RestoreDb(int argc, char** argv, int index) {
  if (!HasParameters("RESTORE", argc, index)) return 1;
  StrUpper(argv[index]);
  if (std::strcmp(argv[index], "DB") != 0) {
    std::printf("RESTORE: Invalid argument - %s\n", argv[index]);
    return 1;
  }
  std::string text;
  if (!ModeCommandText("RESTORE", argc, argv, index, &text)) return 1;
  return modeRoutines.restoreDatabase(text.c_str());
}

int DisplayVol(int argc, char** argv, int index) {
  if (!HasParameters("DISPLAY", argc, index)) return 1;
  std::string text;
  if (!ModeCommandText("DISPLAY", argc, argv, index, &text)) return 1;
  return modeRoutines.displayVol(text.c_str());
}

namespace {

enum KeywordMode { KW_DUMP, KW_UNLOAD, KW_LOAD };

// A YES or NO value (upper-cased in place, abbreviations allowed) of the
// parameter `name` into *flag: true, or false after the complaint.
bool YesNoValue(const char* command, const char* name, char* value, int* flag) {
  StrUpper(value);
  if (Abbrev(value, "YES", 1)) {
    *flag = 1;
    return true;
  }
  if (Abbrev(value, "NO", 1)) {
    *flag = 0;
    return true;
  }
  std::printf("%s: Invalid value for %s parameter - %s.\n", command, name, value);
  return false;
}

// The keyword words of DUMPDB, UNLOADDB and LOADDB.
int KeywordFrontEnd(int argc, char** argv, int index, const char* tableName, KeywordMode mode) {
  const char* command = mode == KW_DUMP ? "DUMPDB" : mode == KW_UNLOAD ? "UNLOADDB" : "LOADDB";
  if (argc - index < 1) {
    std::printf("%s: One or more parameters are missing.\n", command);
    return 1;
  }
  std::string text;
  for (int i = index; i < argc; ++i) {
    if (!AppendWord(&text, i > index ? " " : "", argv[i], "")) {
      std::printf("%s: The parameters are longer than %d characters.\n", command, FRONT_END_TEXT_MAX);
      return 1;
    }
  }

  char buffer[ADM_TOKEN_BUFFER_SIZE];
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  int32_t count = 0;
  int parsed = admParseCommand(text.c_str(), static_cast<int32_t>(text.size()), buffer, tokens, values, &count,
                               static_cast<int32_t>(sizeof buffer));
  if (parsed == ADM_PARSE_MISSING_VALUE) {
    std::printf("%s: Missing value for keyword parameter - %s.\n", command, StrUpper(tokens[count - 1]));
    return 1;
  }
  if (parsed == ADM_PARSE_TOO_MANY_TOKENS) {
    std::printf("%s: Too many parameters specified.\n", command);
    return 1;
  }
  if (parsed != 0) {
    std::printf("%s: Missing closing quote character.\n", command);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(tokens[i], "=") == 0) {
      std::printf("%s: Keyword parameter character (=) may not be surrounded by blanks.\n", command);
      return 1;
    }
    if (tokens[i][0] == '=') {
      std::printf("%s: Illegal use of keyword parameter character (=) - %s.\n", command, tokens[i]);
      return 1;
    }
  }

  const char* deviceClass = nullptr;
  slist volumes = nullptr;
  int scratch = 1;
  int consistent = 1;
  int result = 1;
  bool complained = false;
  for (int i = 0; i < count && !complained; ++i) {
    char* keyword = StrUpper(tokens[i]);
    char* value = values[i];
    complained = true;
    if (value == nullptr) {
      std::printf("%s:Invalid parameter - %s.\n", command, keyword);
    } else if (Abbrev(keyword, "DEVCLASS", 3)) {
      StrUpper(value);
      size_t length = std::strlen(value);
      if (length < 1 || length > 30 || !IsLettersAndDigits(value)) {
        std::printf("%s: Invalid device class name - %s.\n", command, value);
      } else if (std::strcmp(value, "DISK") == 0) {
        std::printf("%s: Device class DISK cannot be specified for this command", command);
      } else {
        deviceClass = value;
        complained = false;
      }
    } else if (Abbrev(keyword, "VOLUMENAMES", 3)) {
      volumes = GetVolumeList(volumes, value, command);
      complained = volumes == nullptr;
    } else if (mode != KW_LOAD && Abbrev(keyword, "SCRATCH", 1)) {
      if (YesNoValue(command, "SCRATCH", value, &scratch)) complained = false;
    } else if (mode == KW_UNLOAD && Abbrev(keyword, "CONSISTENT", 1)) {
      if (YesNoValue(command, "CONSISTENT", value, &consistent)) complained = false;
    } else {
      std::printf("%s: Invalid parameter - %s.\n", command, keyword);
    }
  }
  if (complained) {
    // the complaint is out
  } else if (deviceClass == nullptr) {
    std::printf("%s: The DEVCLASS parameter must be specified.\n ", command);
  } else if (mode != KW_LOAD && scratch == 0 && volumes == nullptr) {
    std::printf("%s: The VOLUMENAMES parameter must be specified when SCRATCH=NO is specified.\n", command);
  } else if (mode == KW_DUMP) {
    result = modeRoutines.dumpServer(deviceClass, volumes, scratch, tableName);
  } else if (mode == KW_UNLOAD) {
    result = modeRoutines.unloadServer(deviceClass, volumes, scratch, tableName, consistent);
  } else {
    result = modeRoutines.loadServer(deviceClass, volumes, tableName);
  }
  FreeList(volumes);
  return result;
}

}  // namespace

int DumpServer(int argc, char** argv, int index, const char* tableName, int unload) {
  return KeywordFrontEnd(argc, argv, index, tableName, unload ? KW_UNLOAD : KW_DUMP);
}

int LoadServer(int argc, char** argv, int index, const char* tableName) {
  return KeywordFrontEnd(argc, argv, index, tableName, KW_LOAD);
}

int AuditServer(int argc, char** argv, int index) {
  if (argc - index >= 5) {
    std::printf("DBAUDIT: too many parameters specified.\n");
    return 1;
  }
  struct AuditWord {
    const char* word;
    int* target;
    int value;
  };
  int fix = 0;
  int detail = 0;
  int area = 0;
  int logMode = 0;
  const AuditWord words[] = {
      {"FIX=Y", &fix, 1},          {"FIX=YE", &fix, 1},         {"FIX=YES", &fix, 1},
      {"FIX=N", &fix, 0},          {"FIX=NO", &fix, 0},         {"LOGMODE=NORMAL", &logMode, 1},
      {"LOGMODE=ROLLFORWARD", &logMode, 2},                     {"DETAIL=Y", &detail, 1},
      {"DETAIL=YE", &detail, 1},   {"DETAIL=YES", &detail, 1},  {"DETAIL=N", &detail, 0},
      {"DETAIL=NO", &detail, 0},   {"ALL", &area, 0},           {"ADMIN", &area, 1},
      {"INVENTORY", &area, 2},     {"STORAGE", &area, 3},       {"DISKSTORAGE", &area, 4},
      {"ARCHSTORAGE", &area, 5},   {"RVX", &area, 6},           {"ARCHD", &area, 7},
  };
  char* fileName = nullptr;
  for (int i = index; i < argc; ++i) {
    char* word = argv[i];
    if (strncasecmp(word, "FILE=", 5) == 0 && word[5] != '\0') {
      // The file name keeps the case in which it was typed.
      size_t length = std::strlen(word + 5);
      char* copy = static_cast<char*>(PK_ALLOC(length + 1));
      if (copy == nullptr) {
        std::fprintf(stderr, "BQX0000E Insufficient memory to initialize auditdb service.\n");
        if (fileName != nullptr) PK_FREE(fileName);
        return 1;
      }
      std::memcpy(copy, word + 5, length + 1);
      if (fileName != nullptr) PK_FREE(fileName);
      fileName = copy;
      StrUpper(word);
      continue;
    }
    StrUpper(word);
    bool known = false;
    for (const AuditWord& candidate : words) {
      if (std::strcmp(word, candidate.word) == 0) {
        *candidate.target = candidate.value;
        known = true;
        break;
      }
    }
    if (!known) {
      std::printf("DBAUDIT: invalid parameters specified.\n");
      if (fileName != nullptr) PK_FREE(fileName);
      return 1;
    }
  }
  int result = modeRoutines.auditServer(fix, detail, area, logMode, fileName);
  if (fileName != nullptr) PK_FREE(fileName);
  return result;
}

int RunFile(int argc, char** argv, int index) {
  if (argc != 3 || index != 2) {
    std::fprintf(stderr, "RUNFILE SYNTAX:  %s runfile <filename>\n", argv[0]);
    std::fprintf(stderr, "         where:  <filename> is the name of the file that\n");
    std::fprintf(stderr, "                    contains server commands.\n");
    return 1;
  }
  return modeRoutines.runFile(argv[index], 0);
}

int SetStorageServer(int argc, char** argv, int index) {
  if (argc - index < 1) {
    outPrintf(nullptr, "SETSTORAGESERVER: One or more parameters are missing.~");
    return 1;
  }
  std::string text;
  // The text holds the passwords: it is wiped on every path.
  auto wiped = [&text](int result) {
    if (!text.empty()) pkWipe(text.data(), text.size());
    return result;
  };
  if (argc - index == 1 && std::strcmp(argv[index], "-") == 0) {
    // "-": the words are read from standard input (blanks and line ends
    // separate them), so that the passwords need not be on the command
    // line, where every user of the machine can read them.
    std::string word;
    char chunk[512];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
      word.append(chunk, n);
      if (word.size() > static_cast<size_t>(FRONT_END_TEXT_MAX) * 2) break;
    }
    for (char& c : word)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    size_t at = 0;
    bool tooLong = false;
    while (at < word.size()) {
      size_t start = word.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      size_t end = word.find(' ', start);
      if (end == std::string::npos) end = word.size();
      std::string one = word.substr(start, end - start);
      if (!AppendWord(&text, "", one.c_str(), " ")) tooLong = true;
      pkWipe(one.data(), one.size());
      if (tooLong) break;
      at = end;
    }
    if (!word.empty()) pkWipe(word.data(), word.size());
    pkWipe(chunk, sizeof chunk);
    if (tooLong) {
      outPrintf(nullptr, "SETSTORAGESERVER: The parameters are longer than %d characters.~", FRONT_END_TEXT_MAX);
      return wiped(1);
    }
    if (text.empty()) {
      outPrintf(nullptr, "SETSTORAGESERVER: One or more parameters are missing.~");
      return 1;
    }
    return wiped(modeRoutines.setStorageServer(text.c_str(), static_cast<int>(text.size())));
  }
  for (int i = index; i < argc; ++i) {
    if (!AppendWord(&text, "", argv[i], " ")) {
      outPrintf(nullptr, "SETSTORAGESERVER: The parameters are longer than %d characters.~", FRONT_END_TEXT_MAX);
      return wiped(1);
    }
  }
  return wiped(modeRoutines.setStorageServer(text.c_str(), static_cast<int>(text.size())));
}


// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

namespace {

// Values kept for the whole run.
char optionFilePath[OPTION_PATH_MAX + 1];
char dumpTableName[TABLE_NAME_SIZE];

// What has come up, so that the take-down undoes exactly that.
struct KernelState {
  bool monitors = false;
  bool threads = false;
};

// The output service, first in "en_US", then in AMENG when that language is
// not available. 0, or 1 after the message.
int StartOutput() {
  const char* language = "en_US";
  for (;;) {
    int rc = outInit(language, 3000);
    if (rc == 0) return 0;
    if (rc == 1) {
      std::fprintf(stderr, "Insufficient memory to initialize output service.\n");
      return 1;
    }
    if (rc == 2) {
      std::fprintf(stderr, "Unable to open language %s for message formatting.\n", language);
      if (std::strcmp(language, "AMENG") == 0) return 1;
      language = "AMENG";
      continue;
    }
    std::fprintf(stderr, "Internal error (%d) initializing output service for language %s.\n", rc, language);
    return 1;
  }
}

void SetLanguage(ServerOptions* options, const char* language) {
  std::snprintf(options->language, sizeof options->language, "%s", language);
}

// The message language of the LANGUAGE option, falling back to "en_US" and
// then to AMENG.
void SetMessageLanguage(ServerOptions* options) {
  const int dateFormat = options->dateFormat;
  const int timeFormat = options->timeFormat;
  const int numberFormat = options->numberFormat;
  if (options->unicodeEnabled && std::strcmp(options->language, "AMENG") != 0) {
    if (psInitLocale(LC_ALL, options->language) != 0) {
      std::fprintf(stderr, "BQX0000W Failure opening locale %s(%d).\n", options->language, LC_ALL);
      SetLanguage(options, "en_US");
      psInitLocale(LC_ALL, "en_US");
    }
  }
  if (outSetDefaultLanguage("en_US", dateFormat, timeFormat, numberFormat) != 0) {
    std::fprintf(stderr, "BQX0000W Unable to open default locale message catalog, %s.\n", "en_US");
  }
  if (outSetDefaultLanguage(options->language, dateFormat, timeFormat, numberFormat) != 0) {
    if (std::strcmp(options->language, "AMENG") != 0) outMsgf(915, options->language);
    SetLanguage(options, "en_US");
    if (outSetDefaultLanguage("en_US", dateFormat, timeFormat, numberFormat) != 0) {
      outSetDefaultLanguage("AMENG", dateFormat, timeFormat, numberFormat);
      SetLanguage(options, "AMENG");
    }
  }
}

// Everything between taking and releasing the lock file.
int Run(int argc, char** argv, KernelState* state) {
  const char* programName = argc > 0 && argv[0] != nullptr ? argv[0] : "zozuzar";

  std::string execPath;
  char* execDirectory = nullptr;
  char* execFull = nullptr;
  if (FindExecPath(programName, &execDirectory, &execFull) == 0) {
    execPath = execFull;
  } else {
    pkShowMsg(9999, 'D', 1, "Unable to locate executable file %s.\n", programName);
    execPath = programName;
  }
  std::free(execDirectory);
  std::free(execFull);

  ChooseOptionFile(optionFilePath);
  std::strcpy(dumpTableName, "*");

  int nextIndex = argc;
  int32_t fFlag = 0;
  int32_t ipcKey = 0;
  if (ProcessCmdLineOptions(argc, argv, &nextIndex, optionFilePath, &fFlag, &ipcKey, dumpTableName) != 0) return 1;

  char defaultMode[] = "normal";
  char* modeWord = nextIndex < argc ? argv[nextIndex] : defaultMode;
  int index = nextIndex < argc ? nextIndex + 1 : argc;
  int mode = FindMode(modeWord);
  if (mode < 0) {
    std::fprintf(stderr, "Invalid server operating mode specified - %s.\n", modeWord);
    return -1;
  }
  // The modes that work on a local database run in the server role, fixed
  // here before any component starts.
  if (WorksOnLocalDatabase(mode)) pkSetServerRole(1);

  // Kernel start, in this order.
  if (PkShmInit() != 0) return -1;
  if (PkMonInit() != 0) {
    pkShowMsg(9999, 'D', 1, "Unable to initialize kernel synchronization functions.\n");
    return -1;
  }
  state->monitors = true;
  if (StartOutput() != 0) return 1;
  TrInitMem();

  ServerOptions* serverOptions = static_cast<ServerOptions*>(PK_ALLOC(sizeof(ServerOptions)));
  PlatformOptions* platformOptions = static_cast<PlatformOptions*>(PK_ALLOC(sizeof(PlatformOptions)));
  if (serverOptions == nullptr || platformOptions == nullptr) {
    std::fprintf(stderr, "Insufficient memory for server options processing.\n");
    if (serverOptions != nullptr) PK_FREE(serverOptions);
    if (platformOptions != nullptr) PK_FREE(platformOptions);
    return -1;
  }
  std::memset(static_cast<void*>(serverOptions), 0, sizeof(ServerOptions));
  std::memset(static_cast<void*>(platformOptions), 0, sizeof(PlatformOptions));
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, serverOptions);
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platformOptions);
  pkCreateMutex(&serverOptions->mutex);

  PsActivateConsoleOutput();
  if (mode == MODE_QUIET) PsInactivateConsoleOutput();

  outMsgf(997, "Linux/i386");
  outMsgf(998, KVOVERS, KVOREL, KVOLEV, KVOSUBLEV);
  PrintBanners(nullptr);
  // The server role has its own two lines; the agent's say what it is.
  outMsgf(pkIsServerRole() != 0 ? 8004 : 8000);
  outMsgf(pkIsServerRole() != 0 ? 8005 : 8001);
  outMsgf(8002);
  outMsgf(8003);
  outMsgf(7800, KVOGENTM, KVOGENDT);
  outMsgf(7801, static_cast<int>(getpid()));

  ReadOptions(optionFilePath, serverOptions);
  std::snprintf(platformOptions->optionFilePath, sizeof platformOptions->optionFilePath, "%s", optionFilePath);
  std::snprintf(platformOptions->executablePath, sizeof platformOptions->executablePath, "%s", execPath.c_str());

  SetMessageLanguage(serverOptions);

  if (PkThreadInit(execPath.c_str()) != 0) return -1;
  state->threads = true;
  KvoservStartStopWatch();
  TrInitThrd();
  if (bdInit() != 0) return -1;

  switch (mode) {
    case MODE_FORMAT:
    case MODE_LOADFORMAT: {
      int result = InstallServer(argc, argv, index, mode == MODE_LOADFORMAT ? 1 : 0);
      // The new database leaves with its pages written and a checkpoint.
      dbHalt();
      return result;
    }
    case MODE_NORMAL:
      if (modeRoutines.consoleInit() != 0) return 1;
      return modeRoutines.startServer(NormalStart, 0);
    case MODE_EXTEND:
      return EmergencyExtend(argc, argv, index);
    case MODE_RESTORE:
      return RestoreDb(argc, argv, index);
    case MODE_DUMPDB:
      return DumpServer(argc, argv, index, dumpTableName, 0);
    case MODE_UNLOADDB:
      return DumpServer(argc, argv, index, dumpTableName, 1);
    case MODE_LOADDB:
      return LoadServer(argc, argv, index, dumpTableName);
    case MODE_AUDITDB:
      return AuditServer(argc, argv, index);
    case MODE_DISPLAY:
      return DisplayVol(argc, argv, index);
    case MODE_UPGRADEDB:
      if (modeRoutines.consoleInit() != 0) return 1;
      return modeRoutines.startServer(NormalStart, 1);
    case MODE_QUIET:
      if (modeRoutines.consoleInit() != 0) return 1;
      return modeRoutines.startServer(NoConsoleStart, 0);
    case MODE_SETSTORAGESERVER:
      return SetStorageServer(argc, argv, index);
    case MODE_RUNFILE:
      return RunFile(argc, argv, index);
  }
  return -1;
}

}  // namespace

}  // namespace kvoserv

namespace {

// A signal that ends the program during start-up, before the thread package
// holds the signals for the shutdown wait, still removes the lock file: the
// handler removes it when this process holds it and ends the process by the
// signal's own default action.
const int kStartSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t gLockHeld = 0;
struct sigaction gSavedActions[3];

void StartSignalHandler(int signal) {
  if (gLockHeld != 0) unlink(kvoserv::LOCK_FILE_NAME);
  gLockHeld = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);  // delivered when the handler returns
}

void BlockStartSignals(sigset_t* saved) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStartSignals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, saved);
}

void InstallStartHandlers() {
  for (size_t i = 0; i < sizeof kStartSignals / sizeof kStartSignals[0]; ++i) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = StartSignalHandler;
    sigfillset(&action.sa_mask);
    sigaction(kStartSignals[i], &action, &gSavedActions[i]);
  }
}

void RestoreStartHandlers() {
  for (size_t i = 0; i < sizeof kStartSignals / sizeof kStartSignals[0]; ++i)
    sigaction(kStartSignals[i], &gSavedActions[i], nullptr);
}

}  // namespace

// The stop-signal watcher. Once the thread package runs, every thread holds
// SIGTERM and SIGINT blocked and only the master's shutdown wait takes them;
// until the server reaches that wait (a start-up that waits for its peer,
// a utility mode), a stop signal would stay pending for ever. The watcher
// takes them: while the server runs it hands them to the master's shutdown
// wait, before (and after) it removes the lock file and ends the process by
// the signal.
namespace {

pthread_t gMaster{};
std::atomic<int> gWatchNumber{-1};
std::atomic<int> gWatchReady{0};
std::atomic<int> gWatchStop{0};
pthread_t gWatchThread{};

int StopSignalWatchThread(void*) {
  gWatchThread = pthread_self();
  gWatchReady.store(1);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);  // the watcher's own stop
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return 0;
    if (signal == SIGUSR1 || gWatchStop.load() != 0) return 0;
    if (admServerIsRunning() != 0) {
      pthread_kill(gMaster, signal);
      continue;
    }
    if (gLockHeld != 0) unlink(kvoserv::LOCK_FILE_NAME);
    gLockHeld = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    return 0;
  }
}

}  // namespace

void KvoservStartStopWatch() {
  gMaster = pthread_self();
  gWatchStop.store(0);
  gWatchReady.store(0);
  int number = -1;
  if (pkBeginNamedThread(StopSignalWatchThread, nullptr, nullptr, &number, "StopSignalWatchThread") != 0) return;
  gWatchNumber.store(number);
}

void KvoservStopStopWatch() {
  int number = gWatchNumber.exchange(-1);
  if (number < 0) return;
  gWatchStop.store(1);
  while (gWatchReady.load() == 0) pkYieldThread();
  pthread_kill(gWatchThread, SIGUSR1);
  pkJoinThread(number);
}

int kvoservMain(int argc, char** argv) {
  using namespace kvoserv;
  // The role first: nothing of the program has looked at the command line
  // or started yet.
  if (TakeRoleWord(&argc, argv) != 0) pkSetServerRole(1);
  psInitLocale(LC_ALL, "en_US");
  // The signals wait while the lock is taken, so that the handler sees
  // either no lock or the whole lock.
  sigset_t savedMask;
  BlockStartSignals(&savedMask);
  InstallStartHandlers();
  int lockFd = -1;
  if (TakeLockFile(LOCK_FILE_NAME, &lockFd) != 0) {
    RestoreStartHandlers();
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    return -1;
  }
  gLockHeld = 1;
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  KernelState state;
  int result = Run(argc, argv, &state);
  KvoservStopStopWatch();

  if (state.threads) PkThreadTerm();
  if (state.monitors) PkMonTerm();
  PkShmTerm();
  sigset_t endMask;
  BlockStartSignals(&endMask);
  gLockHeld = 0;
  ReleaseLockFile(LOCK_FILE_NAME, lockFd);
  RestoreStartHandlers();
  pthread_sigmask(SIG_SETMASK, &endMask, nullptr);
  return result;
}

// The take-down ends the server's threads wherever they are, so one may have
// died holding the lock of standard output or of the C library's list of
// streams, on which exit() and fflush(nullptr) would wait for ever. Standard
// output and error are unbuffered for the whole run (every other file the
// server writes is flushed as it is written); they are flushed here only
// when their locks are free, and the process ends without the library's
// exit processing.
[[noreturn]] void kvoservExit(int code) {
  for (FILE* stream : {stdout, stderr}) {
    if (ftrylockfile(stream) == 0) {
      fflush_unlocked(stream);
      funlockfile(stream);
    }
  }
  _exit(code & 0xFF);
}
