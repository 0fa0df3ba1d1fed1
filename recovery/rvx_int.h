// Declarations shared by the files of disaster-recovery planning: the table
// layouts, the locks, the ids, the look-ups and the pending settings of a
// transaction. See recovery/README.md.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/tm.h"
#include "recovery/rvx.h"
#include "table/tb.h"

namespace rvx {

// Tables and their column counts.
inline constexpr const char* kAttributes = "RVX.Attributes";
inline constexpr const char* kMachDef = "RVX.Machine.Definition";
inline constexpr const char* kMachName = "RVX.MachName.MachId";
inline constexpr const char* kMachNode = "RVX.Mach.Node";
inline constexpr const char* kRecovMedia = "RVX.Recov.Media";
inline constexpr const char* kRmMach = "RVX.Rm.Mach.Association";
inline constexpr const char* kMachChar = "RVX.Mach.Char";
inline constexpr const char* kRecInst = "RVX.Rec.Inst";
constexpr int kAttrColumns = 7;
constexpr int kMachDefColumns = 14;
constexpr int kMachNameColumns = 4;
constexpr int kPairColumns = 4;  // "RVX.Mach.Node", "RVX.Rm.Mach.Association"
constexpr int kMediaColumns = 13;
constexpr int kLineColumns = 5;  // "RVX.Mach.Char", "RVX.Rec.Inst"

// Columns (from 0) of "RVX.Machine.Definition".
enum MachCol { mdPriority = 0, mdBuilding, mdFloor, mdRoom, mdName, mdId, mdServer, mdDesc, mdRecInst, mdChars };
// Columns of "RVX.Recov.Media".
enum MediaCol { rmName = 0, rmId, rmType, rmVolumes, rmLocation, rmDesc, rmProduct, rmProductInfo, rmFlag };

// The attribute rows.
inline constexpr const char* kHwmMachId = "RVX.HWM.MACH.ID";
inline constexpr const char* kHwmMediaId = "RVX.HWM.RECOV.MEDIA.ID";
inline constexpr const char* kPlanPrefix = "RVX.PLNPFX";
inline constexpr const char* kInstrPrefix = "RVX.INSTRPFX";
inline constexpr const char* kVolPostfix = "RVX.REPVPFX";
inline constexpr const char* kPrimPools = "RVX.PSTGP";
inline constexpr const char* kCopyPools = "RVX.CSTGP";
inline constexpr const char* kNotMount = "RVX.NOTMOUNT";
inline constexpr const char* kCourier = "RVX.COURIER";
inline constexpr const char* kVault = "RVX.VAULT";
inline constexpr const char* kDbBkExpDays = "RVX.DBBEXPD";
inline constexpr const char* kCheckLabel = "RVX.CHKLABL";
inline constexpr const char* kFileProcess = "RVX.FILPROC";
inline constexpr const char* kCmdFile = "RVX.CMDFILE";
inline constexpr const char* kRpfExpDays = "RVX.RPFEXPD";

// Codes of the operations.
enum Code {
  kOk = 0,
  kNoLog = 1,
  kNoDb = 2,
  kMachExists = 3,
  kMediaExists = 4,
  kLocked = 5,
  kIdAborted = 6,
  kFailed = 7,
  kNoMachine = 8,
  kNothing = 12,
  kNoMedia = 13,
  kNotAvailable = 14,
  kNoMachMatched = 15,
  kNoAssocAdded = 16,
  kNoNodeMatched = 17,
  kServerTaken = 18,
  kBootNeedsVolumes = 19,
  kCheckOnly = 20,
  kBootVolumesKept = 21,
  kNoChars = 25,
  kNoRecInst = 26,
  kCharsDeleted = 27,
  kRecInstDeleted = 28,
  kNoMemory = 30,
};

// Lock types (name space 0).
constexpr uint32_t kLockGlobalAttr = 73000;
constexpr uint32_t kLockUniverse = 73001;
constexpr uint32_t kLockMachine = 73003;
constexpr uint32_t kLockRecovMedia = 73004;
constexpr uint32_t kLockHwmMachId = 73005;
constexpr uint32_t kLockHwmMediaId = 73006;

// Each 0 granted, -1 refused.
int RvxLockGlobalAttr(tmTxnDesc* transaction, int mode);
int RvxLockUniverse(tmTxnDesc* transaction, int mode);
int RvxLockMachine(tmTxnDesc* transaction, const char* name, int mode);
int RvxLockRecovMedia(tmTxnDesc* transaction, const char* name, int mode);
int RvxLockHWMMachId(tmTxnDesc* transaction, int mode);
int RvxLockHWMRecovMediaId(tmTxnDesc* transaction, int mode);

// Ids handed out in blocks of 8: 0, 1, 2, 6, 7 (14 without the record).
int RvxAssignMachId(int32_t* id);
int RvxAssignRecovMediaId(int32_t* id);
// The id transaction's hook for tests: called once the transaction is
// begun (a test may make it fail); null restores none.
using IdTxnHook = void (*)(tmTxnDesc* transaction);
void SetIdTxnHookForTest(IdTxnHook hook);

// Table helpers: the open with message 101 (7 on failure); the mapping of
// a failed insert, update or delete: 4 to 2, 5 to 1, others the message
// (102, 103 or 104) and 7.
int OpenTable(tmTxnDesc* transaction, const char* name, TableHandle** handle, const char* file, int line);
int ChangeFailed(int tableCode, int message, const char* name, const char* file, int line);
// A scan of the rows whose first `keys` key columns equal `key` (0: all):
// 0, or 7 after message 105.
int BoundScan(TableHandle* handle, ColumnVector* key, int keys, const char* name, const char* file, int line);
#define RVX_OPEN(t, n, h) rvx::OpenTable((t), (n), (h), __FILE__, __LINE__)
#define RVX_CHANGE_FAILED(rc, m, n) rvx::ChangeFailed((rc), (m), (n), __FILE__, __LINE__)
#define RVX_BOUND(h, k, c, n) rvx::BoundScan((h), (k), (c), (n), __FILE__, __LINE__)
// The next row of a scan, its `columns` cleared first: 1 a row, 0 the end,
// -1 after message 106.
int NextRow(TableHandle* handle, ColumnVector* row, int columns, char* buffer, size_t size, const char* name,
            const char* file, int line);
#define RVX_NEXT(h, r, c, b, n) rvx::NextRow((h), (r), (c), (b), sizeof(b), (n), __FILE__, __LINE__)
// An insert or a delete with the mapping of a failure: 0, 2, 1 or 7.
int InsertRow(TableHandle* handle, ColumnVector* row, const char* name);
int DeleteRow(TableHandle* handle, ColumnVector* row, const char* name);
// The columns of a row array.
template <size_t N>
constexpr int kColumnsOf(const ColumnVector (&)[N]) {
  return static_cast<int>(N);
}
// Clears `n` columns of a row.
void Clear(ColumnVector* row, int n);
// A string column's text (empty for any other column).
std::string Text(const ColumnVector& c);

// Look-ups.
int rvxGetMachId(tmTxnDesc* transaction, const char* name, int32_t* id);  // 0, 8, 7
int RvxGetMachNameForId(tmTxnDesc* transaction, int32_t id, char* name);  // 0, 7 (65 bytes)
int RvxGetRecovMediaId(tmTxnDesc* transaction, const char* name, int32_t* id);  // 0, 13, 7
int RvxRecovMediaNameForId(tmTxnDesc* transaction, int32_t id, char* name);     // 0, 7 (31 bytes)
// The ids of the machines whose names match the comma-separated list (the
// list is upper-cased and encoded in place), in name order: 0 or 7. The
// array is tracked memory, freed by the caller.
int RvxMatchMachines(tmTxnDesc* transaction, char* list, int32_t** ids, int32_t* count);
int RvxGetAssociatedNodes(tmTxnDesc* transaction, slist* list, int32_t* count, const ColumnVector* machRow);
int RvxGetAssociatedRecovMedia(tmTxnDesc* transaction, slist* list, int32_t* count, const ColumnVector* machRow);
int RvxGetAssociatedMachines(tmTxnDesc* transaction, slist* list, int32_t* count, const ColumnVector* mediaRow);
int RvxCmpStrPtrs(const void* a, const void* b);
int RvxDelMachChars(tmTxnDesc* transaction, const char* name, int32_t id);       // 0, 25, 1, 7
int RvxDelMachRecovInsts(tmTxnDesc* transaction, const char* name, int32_t id);  // 0, 26, 1, 7
int RvxMachCharExist(tmTxnDesc* transaction, int32_t id);                        // 1, 0, 7
int RvxMachRecovInstExist(tmTxnDesc* transaction, int32_t id);

// The pending settings of one transaction (participant 8).
struct rvxTxnData {
  int32_t planPrefixChanged;
  char planPrefix[251];
  int32_t instrPrefixChanged;
  char instrPrefix[251];
  int32_t volPostfixChanged;
  char volPostfix[2];
  int32_t primPoolsChanged;
  slist primPools;
  int32_t copyPoolsChanged;
  slist copyPools;
  int32_t notMountChanged;
  char notMountName[256];
  int32_t courierChanged;
  char courierName[256];
  int32_t vaultChanged;
  char vaultName[256];
  int32_t dbBkExpDaysChanged;
  int32_t dbBkExpDays;
  int32_t checkLabelChanged;
  int16_t checkLabel;
  int32_t fileProcessChanged;
  int16_t fileProcess;
  int32_t cmdFileChanged;
  char cmdFileName[4356];
  int32_t rpfExpDaysChanged;
  int32_t rpfExpDays;
};
rvxTxnData* RvxParticipate(tmTxnDesc* transaction);

// A text column or a null column for an absent or empty text.
ColumnVector TextOrNull(const char* text);
// A list built anew from `list` (null for an empty one); null when memory ran out.
slist CopyList(slist list, bool* failed);

// Frees the component record (tests).
void DropVarsForTest();

}  // namespace rvx

// ===========================================================================
// Command handlers' shared steps (recovery/rvx_commands.cpp)
// ===========================================================================

struct admCmdDesc;
struct OutputStream;

namespace rvx {

// System authority: RC_OK, or RC_NOAUTH after 2035 / RC_ERROR after 2032.
int NeedSystem(admCmdDesc* command);
// One keyword of a command: its word, shortest abbreviation, and the value
// found (null when not given).
struct Keyword {
  const char* word;
  int minimum;
  const char* value;
};
// Checks that exactly `positional` tokens (verb and object included) come
// before the keywords (2022 too few, 2023 too many) and matches every
// keyword (2020 for an unknown one or one without a value; the last
// occurrence counts): RC_OK or RC_SYNTAX.
int ParseKeywords(admCmdDesc* command, int positional, Keyword* keywords, int count);
// YES (1) or NO (0) by abbreviation of at least one character; -1 else.
int YesNo(const char* value);
// A value that holds a control character gives 6779 with the keyword:
// false.
bool PlainValue(admCmdDesc* command, const char* keyword, const char* value);
// A value longer than `limit` characters gives 6603: false.
bool ShortEnough(admCmdDesc* command, const char* keyword, const char* value, size_t limit);
// The message and CommandRC code of an operation's code that every
// operation shares (1, 2, 5, 7, 30, 14, and anything else): the code.
int CommonFailure(admCmdDesc* command, int code);
// Appends `value` to `line` in macro quotes: every quote doubled.
void AppendQuoted(std::string* line, const char* value);
// 1 when `value` holds a control character (a macro cannot carry it).
bool HasControl(const char* value);
// A query's text value, skipped when absent or empty; a list value as an
// aggregate of its texts, skipped when empty.
void TextValue(OutputStream* stream, int id, const char* text);
void ListValue(OutputStream* stream, int id, slist list);

}  // namespace rvx
