// kvoserv internals: the pieces of the entry point (startup/kvoserv.cpp) that
// its tests call one by one: the lock file, the executable's path, the
// command-line flags, the mode table, the front ends of the utility modes and
// the volume lists. See startup/README.md ("Entry point").
#pragma once

#include <cstdint>

#include "kernel/strutil.h"

namespace kvoserv {

// Sizes of the values the entry point keeps for the whole run.
constexpr int OPTION_PATH_MAX = 4096;    // the option file path, plus a terminator
constexpr int TABLE_NAME_SIZE = 4096;    // the table name buffer, terminator included
constexpr int FRONT_END_TEXT_MAX = 1500; // the command texts the front ends build

constexpr const char LOCK_FILE_NAME[] = "zozuzar.lock";
constexpr const char DEFAULT_OPTION_FILE[] = "kvosta.opt";

// Mode codes of the mode table (code 12 is not used).
enum ModeCode {
  MODE_FORMAT = 0,
  MODE_LOADFORMAT = 1,
  MODE_NORMAL = 2,
  MODE_EXTEND = 3,
  MODE_RESTORE = 4,
  MODE_DUMPDB = 5,
  MODE_UNLOADDB = 6,
  MODE_LOADDB = 7,
  MODE_AUDITDB = 8,
  MODE_DISPLAY = 9,
  MODE_UPGRADEDB = 10,
  MODE_QUIET = 11,
  MODE_SETSTORAGESERVER = 13,
  MODE_RUNFILE = 14,
};

struct ModeRow {
  const char* word;  // the mode word, upper case
  int minimum;       // shortest abbreviation
  int code;          // ModeCode
};

constexpr int MODE_TABLE_ROWS = 14;
extern const ModeRow modeTable[MODE_TABLE_ROWS];

// Upper-cases the word in place and returns the code of the first row it
// abbreviates, or -1.
int FindMode(char* word);

// The first argument that starts the program in the server role.
constexpr const char* SERVER_ROLE_WORD = "-serverrole";
// When argv[1] is the role word, removes it (argc one less, the later words
// moved down, argv[argc] stays null) and returns 1; else 0, nothing changed.
int TakeRoleWord(int* argc, char** argv);
// The modes that work on a local database, and so run in the server role:
// FORMAT, LOADFORMAT, EXTEND, RESTORE, DUMPDB, UNLOADDB, LOADDB, AUDITDB.
bool WorksOnLocalDatabase(int mode);

// The routines the entry point hands control to. They are the mode routines
// of contract/admstart.h and contract/sm.h; a test replaces entries to see what
// a front end passes on.
struct ModeRoutines {
  int (*startServer)(int startType, int upgrade);
  int (*consoleInit)();
  int (*installServer)(slist logVolumes, int logCount, slist dbVolumes, int dbCount, int unused,
                       int loadFormat);
  int (*emergencyExtend)(int logFlag, const char* volumeName, int increment);
  int (*restoreDatabase)(const char* commandText);
  int (*dumpServer)(const char* deviceClass, slist volumes, int scratch, const char* tableName);
  int (*unloadServer)(const char* deviceClass, slist volumes, int scratch, const char* tableName,
                      int consistent);
  int (*loadServer)(const char* deviceClass, slist volumes, const char* tableName);
  int (*auditServer)(int fix, int detail, int area, int logMode, const char* fileName);
  int (*displayVol)(const char* commandText);
  int (*runFile)(const char* fileName, int upgrade);
  int (*setStorageServer)(const char* text, int length);
};

// The live vector; it starts out filled with the real routines.
extern ModeRoutines modeRoutines;
// The vector as the program starts with it (for tests to restore).
ModeRoutines DefaultModeRoutines();

// Lock file: opens (creating with 0664) and locks `name` in the working
// directory and writes the lock text over it. Only a regular file with one
// name is opened, never through a final symbolic link; after the lock the
// path must still name the locked file (else the open and lock start
// again). 0 with the descriptor, or -1 after its message on standard error
// (a lock file this call created or truncated is removed only when this
// process held the lock).
int TakeLockFile(const char* name, int* fd);
// Removes the lock file, then releases the lock and closes it (in this
// order: see kernel/README.md, "Entry point").
void ReleaseLockFile(const char* name, int fd);

// The option file: ZOZUZAR_CONFIG when set, not empty and at most
// OPTION_PATH_MAX characters long, else "kvosta.opt". `buffer` holds
// OPTION_PATH_MAX + 1 characters.
void ChooseOptionFile(char* buffer);

// Finds the executable from the program name (argv[0]). 0 with the full path
// and its directory in two fresh allocations (release with std::free), or -1.
int FindExecPath(const char* programName, char** directory, char** fullPath);

// Walks the flags -o, -F, -k, -t and -T from argv[1]. 0 with `nextIndex` on
// the first word that is not a flag (or argc), or -1 after a complaint on
// standard output. `optionFile` holds OPTION_PATH_MAX + 1 characters and
// `tableName` TABLE_NAME_SIZE.
int ProcessCmdLineOptions(int argc, char** argv, int* nextIndex, char* optionFile, int32_t* fFlag,
                          int32_t* ipcKey, char* tableName);

// Front ends of the utility modes. `index` is the word after the mode word.
// Each returns the mode routine's result, or 1 after a complaint.
int InstallServer(int argc, char** argv, int index, int loadFormat);
int EmergencyExtend(int argc, char** argv, int index);
int RestoreDb(int argc, char** argv, int index);
int DumpServer(int argc, char** argv, int index, const char* tableName, int unload);
int LoadServer(int argc, char** argv, int index, const char* tableName);
int AuditServer(int argc, char** argv, int index);
int DisplayVol(int argc, char** argv, int index);
int RunFile(int argc, char** argv, int index);
int SetStorageServer(int argc, char** argv, int index);

// Appends the volume names of `text` to `list`: the words of the file named
// by a FILE:name text, else the items of a comma-separated list. The list, or
// null after a message (the list passed in is then freed).
slist GetVolumeList(slist list, const char* text, const char* commandName);

}  // namespace kvoserv
