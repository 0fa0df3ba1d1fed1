// Declarations shared by the files that write the local recovery plan:
// the plan record, the framing of its stanzas, the lists that fill them,
// the scripts and the file names. See recovery/README.md ("The recovery
// plan").
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "recovery/rvx.h"

struct admCmdDesc;
struct asSdStream;
struct OutputStream;
struct tmTxnDesc;

// Codes of the plan's writers, lists and file-name services.
enum RvxPrCode {
  RVXPR_OK = 0,
  RVXPR_FS_FAILED = -1,   // a file-system call failed; a diagnostic was issued
  RVXPR_BAD_LIST = 4,
  RVXPR_LOCKED = 5,
  RVXPR_INTERNAL = 7,
  RVXPR_NOTHING = 12,
  RVXPR_NO_MEMORY = 30,
  RVXPR_NOT_FOUND = 50,
  RVXPR_OPEN_FAILED = 51,
  RVXPR_WRITE_FAILED = 52,
  RVXPR_ERROR = 53,
  RVXPR_CANCELLED = 58,
  RVXPR_NAME_TOO_LONG = 59,
  RVXPR_NOT_QUALIFIED = 60,
  RVXPR_EXISTS = 61,
  RVXPR_REPL_TOO_LONG = 62,
  RVXPR_INELIGIBLE = 64,
};

constexpr int RVXPR_NAME_SIZE = 4354;      // file names: 4353 characters
constexpr int RVXPR_OPT_NAME_SIZE = 4364;  // the option-file buffer
constexpr int RVXPR_DIR_SIZE = 4099;       // the program directory with its "/"
constexpr int RVXPR_LINE_SIZE = 1551;      // one line of a stanza
constexpr int RVXPR_STANZAS = 29;

// The media waits of a plan stream, under the record's (or the query's)
// mutex: outstanding waits, when the first began, and per wait kind a flag
// and a name.
enum RvxWaitKind { RVXW_MP_IN, RVXW_MP_OUT, RVXW_MOUNT_IN, RVXW_MOUNT_OUT, RVXW_VOL_IN, RVXW_VOL_OUT,
                   RVXW_NAME_IN, RVXW_NAME_OUT, RVXW_KINDS };
struct RvxMediaWaits {
  int32_t count;
  int64_t startMs;
  int32_t flag[RVXW_KINDS];
  char name[RVXW_KINDS][256];
};

// The plan record of one PREPARE process.
struct rvxPrParms {
  MutexHandle mutex;
  char* commandText;
  uint32_t commandLength;
  char* commandName;
  char* planPrefix;   // null: none given
  char* instrPrefix;
  slist copyPools;    // names or patterns, null: none
  slist primPools;
  char volPostfix;    // 0: none
  int32_t source;     // 0 database backups, 1 database snapshots
  OutputStream* stream;
  void* platformParms;
  int32_t keepLocal;
  int32_t readBack;
  char serverName[65];
  char* platform;
  int32_t version, release, level, sublevel;
  char devClass[31];  // a SERVER class; empty for a local plan
  char targetServer[65];
  HiLo64 maxCapacity;
  int32_t outStreamOpen;
  HiLo64 planSize;
  int32_t stanzaCount;  // -1 before the first stanza
  char* stanzaName;     // 256 bytes
  int32_t planComplete;
  int32_t cancelled;
  int32_t processNumber;
  // The plan on a target server (recovery/rvx_target.cpp).
  slist volNames;        // given to the output stream: the plan object name
  slist volsWritten;     // returned by the stream
  void* bfSession;
  asSdStream* sdStream;
  char* ioBuffer;        // 32769 bytes while a stream is open
  RvxMediaWaits waits;
};

// The record (tracked, cleared) for a command, or null after message 132.
rvxPrParms* rvxPrCreateRecord(admCmdDesc* command);
void rvxPrFreeRecord(rvxPrParms* parms);
// The cached settings for what the command left unset: 0, or 30.
int rvxPrGetSetValues(rvxPrParms* parms);
// 0 set; 1 a PREPARE runs already (14 where the component is absent).
int rvxPrSetPrepareRunning();
void rvxPrResetPrepareRunning();
int RvxPrProcessCancelled(rvxPrParms* parms);
// A non-empty name starts the next stanza; an empty one marks the plan
// complete.
void RvxPrUpdateProcessInfo(rvxPrParms* parms, const char* stanzaName);
void RvxPrSetOutStreamOpen(rvxPrParms* parms);
// The process table's callbacks.
int rvxPrQuery(int32_t number, void* parms, char* status);
int rvxPrCancel(int32_t number, void* parms, const char* canceller);

// The stanza name of message 9500 + (table) into `buffer` (256 bytes): 0,
// or 53 for a number outside 0 to 28.
int psRvxPrGetStanzaName(int stanza, char* buffer);
// The script suffix (message 6803).
void psRvxPrGetStanzaExtension(int stanza, char* buffer);
// The display name: the name with the script or macro suffix.
int RvxPrGetDisplayName(int stanza, char* buffer);
// 0 text, 1 script, 2 macro.
int RvxPrStanzaKind(int stanza);

// Writes `text` to the plan: 0, or 52 when the file takes it only in part
// (the size then unchanged).
int rvxPrWriteText(const char* text, FILE* file, rvxPrParms* parms);
// A message's text, each newline of the default language a line feed.
int RvxPrWriteConverted(const char* text, FILE* file, rvxPrParms* parms);
template <typename... Inserts>
int RvxPrWriteMsg(FILE* file, rvxPrParms* parms, int number, Inserts... inserts) {
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, number, inserts...);
  return RvxPrWriteConverted(text, file, parms);
}
// The begin line with its empty line; the end line (after an empty line when
// `leadingEmpty`) and the separator.
int RvxPrBeginStanza(FILE* file, rvxPrParms* parms, const char* display);
int RvxPrEndStanza(FILE* file, rvxPrParms* parms, const char* display, int leadingEmpty);
void rvxPrTrEndOfStanza(int result, const char* stanzaName, HiLo64 size);
// The first VOLUMEHISTORY and DEVCONFIG files (each RVXPR_NAME_SIZE).
void rvxPrGetVhistDconfFNames(char* volHist, char* devConf);
void rvxPrCreateRepName(char* buffer, const char* volName, char postfix);
// A test's seam: the `n`th write from now (1 the next) fails; 0 none.
void RvxPrFailWriteForTest(int n);

// ---------------------------------------------------------------------------
// File names, program look-up, disk types (recovery/rvx_plan_names.cpp)
// ---------------------------------------------------------------------------

int psRvxPrGenRecPlanFileName(const PackedDate* date, const char* fqPrefix, char* name, const char* command);
// 61 when the file (or a link of that name) exists, 0 when not, -1.
int psRvxPrValidFileName(const char* fileName);
int psRvxPrGetServerPgmInfo(char* name, char* directory, int nameSize, int dirSize, const char* command);
int BuildFMTFullFn(const char* directory, char* buffer, int size, const char* command);
// The administrative client the scripts run: `directory` (the program's)
// joined to tests/support/zozadmin when it is there, else "zozadmin" (the
// search path) after message 9579. 0, or RVXPR_FS_FAILED.
int BuildAdminClientFn(const char* directory, char* buffer, int size, const char* command);
// *type 0 regular file, 1 character device: 0; 50 missing; 53 another
// type; -1.
int GetDiskType(const char* fileName, int* type);
int psRvxPrCmpFnames(const char* a, const char* b);
int psRvxPrVerifyPlFileSize(HiLo64 read, HiLo64 planSize);
int psRvxPrValidReplName(const char* replName, const char* volName, const char* stanza, const char* command);
// The text of `value` as one shell word: single-quoted, each quote as '\''.
std::string RvxPrShellQuote(const char* value);
// 1 when a name cannot stand in a script line (a line feed or carriage
// return in it).
int RvxPrUnscriptable(const char* name);
// A value of a macro command: as it stands when it is one plain word, else
// in quotes with each quote doubled, so that the command reads it back whole.
std::string RvxPrMacroWord(const char* value);
// The stanza file of `stanza` (the fully qualified plan prefix joined to the
// stanza's name) into `out` (RVXPR_NAME_SIZE bytes): 0, or 53 or 59.
int RvxPrStanzaFile(const char* fqPrefix, int stanza, char* out, const char* command);

// ---------------------------------------------------------------------------
// Lists (recovery/rvx_plan_lists.cpp)
// ---------------------------------------------------------------------------

struct dbBackVolEntry {
  dbBackVolEntry* next;
  char devClass[31];
  char location[256];
  char* volName;
};
struct dbBackVolList {
  dbBackVolEntry* first;
  int32_t series;
  int32_t source;
  PackedDate date;
};
struct dbLogVolEntry {
  dbLogVolEntry* next;
  uint32_t available;
  char* volName;
};
struct dbLogVolList {
  dbLogVolEntry* first;
  uint32_t count;
};
struct volEntry {
  volEntry* next;
  double capacity;
  int32_t scratch;
  int32_t empty;
  char location[256];
  char* volName;
};
struct stgPoolEntry {
  stgPoolEntry* next;
  char poolName[31];
  char devClass[31];
  int32_t isServer;
  int32_t classId;
  int32_t typeAsText;
  int32_t typeMessage;
  char devType[41];
  int32_t maxScratch;
  int32_t recovery;
  volEntry* onsite;
  volEntry* offsite;
  volEntry* remote;
};
struct stgPoolList {
  stgPoolEntry* first;
  int32_t kind;  // 1 primary, 0 copy
};
struct nameEntry {
  nameEntry* next;
  char* name;
};
struct reqVolEntry {
  reqVolEntry* next;
  char poolName[31];
  char devClass[31];
  nameEntry* volumes;
};
struct spReqVolEntry {
  spReqVolEntry* next;
  char location[256];
  reqVolEntry* pools;
};
struct machEntry {
  machEntry* next;
  int32_t machId;
  char name[65];
  char building[17];
  char floor[17];
  char room[17];
  int16_t priority;
  int32_t server;
  char description[256];
  slist nodes;
  slist recovMedia;
  int32_t recInst;
  int32_t chars;
};
// A recovery media of the plan's list: its record, kept in name order.
struct recMediaEntry : rvxRecMediaDef {
  recMediaEntry* next;
};

int RvxPrAddEntryToDbBackVolList(dbBackVolList* head, const char* volName, const char* devClass,
                                 const char* location);
int RvxPrAddEntryToDbLogVolList(const char* volName, uint32_t available, dbLogVolList* head);
int RvxPrAddEntryToStgPoolList(stgPoolList* head, const char* poolName, const char* devClass, int32_t maxScratch,
                               stgPoolEntry** added);
int RvxPrAddEntryToVolList(const char* volName, const char* location, double capacity, int32_t scratch,
                           int32_t empty, volEntry** list);
int AddEntryToSPReqVolList(const char* location, const char* poolName, const char* devClass, const char* volName,
                           spReqVolEntry** list);
int AddNameEntry(const char* name, nameEntry** list);
int RvxPrAddEntryToMachList(const rvxMdQueryDesc* machine, machEntry** list);
int RvxPrAddEntryToRecMediaList(const rvxRecMediaDef* media, recMediaEntry** list);
void RvxPrFreeDbBList(dbBackVolList* head);
void RvxPrFreeDbLogVolList(dbLogVolList* head);
void RvxPrFreeStgPoolList(stgPoolList* head);
void RvxPrFreeSpReqVolList(spReqVolEntry** list);
void RvxPrFreeDevClassList(nameEntry** list);
void RvxPrFreeMachList(machEntry** list);
void RvxPrFreeRecMediaList(recMediaEntry** list);

int RvxPrCreateDBBackVolList(tmTxnDesc* transaction, dbBackVolList* head, nameEntry** devClasses,
                             rvxPrParms* parms);
int RvxPrCreateDbLogVolList(tmTxnDesc* transaction, dbLogVolList* db, dbLogVolList* log, rvxPrParms* parms);
int RvxPrCreateStgPoolList(tmTxnDesc* transaction, stgPoolList* head, rvxPrParms* parms, int kind);
int RvxPrCreateReqStgPoolList(const stgPoolList* copy, spReqVolEntry** required, nameEntry** devClasses);
int RvxPrCreateMachDefList(tmTxnDesc* transaction, machEntry** list, const char* pattern, int selector,
                           rvxPrParms* parms);
int RvxPrCreateRecMediaList(tmTxnDesc* transaction, recMediaEntry** list, const machEntry* machines,
                            rvxPrParms* parms);

int RvxPrQDevClass(tmTxnDesc* transaction, const char* className, FILE* file, rvxPrParms* parms);
int RvxPrQDbLog(tmTxnDesc* transaction, FILE* file, int kind, rvxPrParms* parms);
int RvxPrSaveVolHistInPlanFile(tmTxnDesc* transaction, const char* fileName, rvxPrParms* parms);
int RvxPrSaveDevConfInPlanFile(tmTxnDesc* transaction, const char* fileName, rvxPrParms* parms);
int RvxPrQMachCharsOrInstrs(tmTxnDesc* transaction, FILE* file, const machEntry* machine, int kind,
                            rvxPrParms* parms);
int rvxPrGetDevSERVERInfo(tmTxnDesc* transaction, void* unused, rvxPrParms* parms);

// ---------------------------------------------------------------------------
// Scripts (recovery/rvx_plan_scripts.cpp)
// ---------------------------------------------------------------------------

int psRvxPrRecScrDisasterMode(const PackedDate* backupDate, const char* fqPrefix, FILE* file, char* optFile,
                              char* volHist, char* devConf, const char* pgmName, const char* pgmDir,
                              rvxPrParms* parms);
int psRvxPrRecScrNormalMode(const char* fqPrefix, FILE* file, const char* pgmDir, rvxPrParms* parms);
int psRvxPrLogDbVolsCreate(const dbLogVolList* db, const dbLogVolList* log, FILE* file, const char* pgmDir,
                           const char* fqPrefix, rvxPrParms* parms);
int psRvxPrInstallLogAndDb(const dbLogVolList* db, const dbLogVolList* log, FILE* file, const char* pgmName,
                           const char* pgmDir, const char* fqPrefix, rvxPrParms* parms);
int psRvxPrPriVolsReplCreate(const stgPoolList* primary, FILE* file, const char* display, rvxPrParms* parms,
                             const char* pgmDir, char postfix);

// ---------------------------------------------------------------------------
// Stanzas (recovery/rvx_plan_stanzas.cpp)
// ---------------------------------------------------------------------------

// What the plan's stanzas share while it is written.
struct RvxPrPlan {
  rvxPrParms* parms;
  FILE* file;
  char fileName[RVXPR_NAME_SIZE + 8];  // the name the file is written under
  const char* planName;            // the name it takes once complete
  PackedDate date;                 // the plan's date and time
  const char* fqPlanPrefix;
  const char* fqInstrPrefix;
  const char* pgmName;
  const char* pgmDir;
  char* optFile;   // RVXPR_OPT_NAME_SIZE
  char* volHist;   // RVXPR_NAME_SIZE
  char* devConf;
  FILE* instr[5];  // stanzas 3 to 7
  int32_t listed[RVXPR_STANZAS];
  PackedDate backupDate;
  int32_t backupSeries;
};

int PlanFileDesc(RvxPrPlan* plan);
int OpenServRecInstrFiles(RvxPrPlan* plan);
void CloseServRecInstrFiles(RvxPrPlan* plan);
int PlanTableOfContents(RvxPrPlan* plan, const machEntry* machine);
int ServerRequirements(tmTxnDesc* transaction, RvxPrPlan* plan);
int ServRecInstrs(RvxPrPlan* plan, int stanza);
int RecVolRequired(tmTxnDesc* transaction, RvxPrPlan* plan, const stgPoolList* copy, nameEntry** devClasses);
int RecDevRequired(tmTxnDesc* transaction, RvxPrPlan* plan, const nameEntry* devClasses);
int RecScrDisasterMode(RvxPrPlan* plan);
int RecScrNormalMode(RvxPrPlan* plan);
int LogDbVolsCreate(RvxPrPlan* plan, const dbLogVolList* db, const dbLogVolList* log);
int LogOrDbVolumes(RvxPrPlan* plan, const dbLogVolList* list, int kind);  // 1 log, 0 database
int LogDbVolsInstall(RvxPrPlan* plan, const dbLogVolList* db, const dbLogVolList* log);
int CpyStgPoolVolsAvail(RvxPrPlan* plan, const stgPoolList* copy);
int CpyStgPoolVolsDestroyed(RvxPrPlan* plan, const stgPoolList* copy);
int PrimaryVolsDestroyed(RvxPrPlan* plan, const stgPoolList* primary);
int PrimaryVolsReplCreate(RvxPrPlan* plan, const stgPoolList* primary);
int PrimaryVolsRepl(RvxPrPlan* plan, const stgPoolList* primary);
int StgPoolsRest(RvxPrPlan* plan, const stgPoolList* primary);
int VolHistFile(tmTxnDesc* transaction, RvxPrPlan* plan);
int DevConfFile(tmTxnDesc* transaction, RvxPrPlan* plan);
int ZozUzarOpt(RvxPrPlan* plan);
int MachGeneralInfo(RvxPrPlan* plan, const machEntry* machine);
int MachCharsOrRecInstrs(tmTxnDesc* transaction, RvxPrPlan* plan, const machEntry* machine, int kind);
int MachRecMediaReq(RvxPrPlan* plan, const machEntry* machine, const recMediaEntry* media);

// ---------------------------------------------------------------------------
// The process (recovery/rvx_prepare.cpp)
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The plan on a target server (recovery/rvx_target.cpp)
// ---------------------------------------------------------------------------

// Codes of the store beyond RvxPrCode.
enum RvxPrTargetCode {
  RVXPR_OUTPUT_ERROR = 91,
  RVXPR_NO_CLASS = 92,
  RVXPR_NO_MOUNT_POINT = 93,
  RVXPR_INTERRUPTED = 94,
  RVXPR_VOLUME_IN_USE = 95,
  RVXPR_MEDIA_UNAVAILABLE = 97,
  RVXPR_NO_SPACE = 100,
  RVXPR_LOCAL_OPEN = 102,
  RVXPR_LOCAL_READ = 103,
  RVXPR_VOLHIST = 104,
};
constexpr int RVXPR_HEADER_SIZE = 255;
constexpr int RVXPR_PIECE = 32768;

// The 255-byte plan header: "RPFID", "1", the size in decimal, the
// platform name.
void RvxPrBuildHeader(unsigned char* header, HiLo64 planSize, const char* platform);
// The plan header checked: 0 with the size and platform (16 bytes); 7 with
// a diagnostic for another eye-catcher, a size field that is not a
// NUL-ended decimal of at most 20 digits, or one that overflows 64 bits.
int RvxPrParseHeader(const unsigned char* header, int length, uint64_t* size, char* platform);
// The plan object name: the target server, ".", "YYYYMMDD.HHMMSS".
std::string RvxPrPlanObjectName(const char* targetServer, const PackedDate& date);

int RvxPrStoreRPFInVirtualVol(rvxPrParms* parms, const PackedDate& date, const char* localFile, int32_t series);
void rvxPrProcessRPFError(int code, rvxPrParms* parms, const char* localFile);
int RestRPFFromVirtualVol(rvxPrParms* parms, const char* fileName);
int RvxPrOpenOutputStream(rvxPrParms* parms);
int RvxPrWriteOutputStream(rvxPrParms* parms, const char* data, int length);
int RvxPrCloseOutputStream(rvxPrParms* parms, int abort, slist* volumes);
int RvxPrOpenInputStream(rvxPrParms* parms, uint64_t* planSize);
int RvxPrReadInputData(rvxPrParms* parms, char* buffer, int length);
void RvxPrCloseInputStream(rvxPrParms* parms);
void rvxPrSdMediaEvent(void* parms, int type, void* data);
void RvxPrCancelMediaWaits(rvxPrParms* parms);
// The bookkeeping of one media event in `w` (under the caller's mutex);
// `what` names the operation in the diagnostics.
void RvxMediaEventUpdate(RvxMediaWaits* w, int type, const void* data, const char* what);

// The PREPARE thread; the record is its own from then on.
void rvxPrCreatePlanFile(rvxPrParms* parms);
