// Declarations shared by the files of the offsite movement of recovery
// media: the descriptor of a move process, a query or a scan of the
// RVXEDIA view, its settings copy, the series records of the database
// backups, eligibility and the process callbacks. See recovery/README.md.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "recovery/rvx.h"

struct OutputStream;
struct admCmdDesc;

// The newest series met of one kind of database backup (the volume history
// is read newest first).
struct OrmSeriesExpiry {
  int32_t lastSeries;  // -9999 before the first
  PackedDate date;     // of that series' newest volume
  int32_t firstSeries;
  int32_t eligible;    // may come back from the vault
};

// The parameters of one MOVE RVXEDIA process.
struct OrmMoveParms {
  char command[14];
  char volPattern[4097];  // encoded
  char poolPattern[31];
  char admin[65];
  char whereLocation[256];
  char toLocation[256];
  char cmdTemplate[256];
  char cmdFileName[4356];
  int32_t cmdFileGiven;  // CMDFILENAME was given (an empty one: to the output)
  PackedDate beginDate;
  PackedDate endDate;
  int32_t source;  // 1 database backups, 2 snapshots, other none
  int32_t fullName;
  int32_t whereState;  // 0 any, else a state code
  int32_t toState;     // 0 none
  int32_t append;
  int32_t wait;
  OutputStream* stream;  // the waiting administrator's, else null
};

// The record a handler hands over with the parameters.
struct OrmMoveOptions {
  int32_t maxLineLen;
  int32_t remove;
  int32_t checkoutA;
  int32_t checkoutB;
};

struct OrmDescriptor {
  MutexHandle mutex;
  // The settings, copied when the descriptor is built.
  std::vector<std::string> copyPools;
  std::string notMountName, courierName, vaultName, cmdFileSetting;
  int32_t dbBkExpDays;
  int32_t checkLabel;
  int32_t fileProcess;
  OrmMoveParms* parms;
  OrmMoveOptions* options;
  PvrDevLibDesc* devLib;
  PvrExtLibEntry* extBatches;
  CommandFileDescriptor* cmdFile;
  int32_t query;
  int32_t source;
  int32_t processNumber;
  int32_t cancel;
  int32_t checkoutInProgress;
  int32_t multiCheckout;
  std::string checkoutVolume, checkoutLibrary;
  int32_t checkoutCount;
  int32_t processed;
  int32_t eligible;
  int32_t finalRc;
  OrmSeriesExpiry backups;
  OrmSeriesExpiry snapshots;
};

// A new descriptor with the settings copied, or null after message 132.
OrmDescriptor* OrmInitDescriptor();
void OrmFreeDescriptor(OrmDescriptor* d);
// The database backup expiration days of the settings.
int32_t ormGetDBbkupExpDays();

// 0 when the copy-storage-pool list is empty or a pattern of it matches.
int OrmChkCopyStgPool(const OrmDescriptor* d, const char* poolName);
void ChkDbBackupExpElig(const icvhQueryDesc* entry, OrmSeriesExpiry* series);
void ProcDbBvolInVAULT(const icvhQueryDesc* entry, PackedDate today, int32_t days, OrmSeriesExpiry* series,
                       int* state);
int OrmGetCurDBBvolState(tmTxnDesc* transaction, const icvhQueryDesc* entry, OrmDescriptor* d, int* state,
                         PackedDate* date);
// Eligibility: a code, with *notEligible set when the volume is passed over.
int OrmChkEligibleVolume(tmTxnDesc* transaction, const VolumeQuery* volume, const char* poolPattern,
                         PackedDate begin, PackedDate end, int stateFilter, PackedDate* date, OrmDescriptor* d,
                         int* notEligible, int* state, const char* locationPattern);
int OrmChkEligibleVolHist(tmTxnDesc* transaction, const icvhQueryDesc* entry, const char* volPattern,
                          PackedDate begin, PackedDate end, int stateFilter, PackedDate* date, OrmDescriptor* d,
                          int* notEligible, int* nameMatched, int* state, const char* locationPattern);
// The volume-history queries: every backup up to today, newest first, and
// the entries of one date key.
int ormOpenQueryVolHistAllBackup(tmTxnDesc* transaction, icvhQueryDesc* query, int lock);
int ormOpenQueryVolHistSpecificBackup(tmTxnDesc* transaction, icvhQueryDesc* query, int lock, int32_t dateKey,
                                      int32_t type);

// The move process's callbacks.
int ormQueryMoveProcess(int32_t number, void* descriptor, char* text);
int ormCancelMoveProcess(int32_t number, void* descriptor, const char* administrator);
int ormQueryMoveProcessCounts(int32_t number, void* descriptor, int32_t* count);

// Starts MOVE RVXEDIA (the descriptor's parameters and options filled):
// 0, 4 waited and failed, 5 no memory, 19 no thread.
int ormMoveRVXedia(admCmdDesc* command, OrmDescriptor* d);
// QUERY RVXEDIA: 0, 12 nothing shown, 30, 71, or the first failure.
int ormQueryRVXedia(tmTxnDesc* transaction, OutputStream* output, OrmDescriptor* d, int format);

// The transition of a state: the target and the default location, or 0
// when the move is not allowed.
int DetermineToStateToLoc(const OrmDescriptor* d, int current, int toState, std::string* location);
