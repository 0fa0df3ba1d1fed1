// The engine's operation vectors (database/dbvec.h) and the answers of
// their empty slots. See database/README.md ("Layering").
#include "database/dbvec.h"
#include "database/dbvec_int.h"
#include "kernel/op_vector.h"

namespace {

// Keeps one installable vector of function pointers per component the engine calls upward, and
// supplies the answer for a slot left empty. The dbSet functions put a vector in force, and the
// getters in namespace db hand engine code a copy whose empty slots are filled from the matching
// constant. Callers can therefore call through a slot without testing it for null.
int QueryNotOpen(tmTxnDesc*, ssLvmQueryDesc*) { return 1; }
int QueryEnd(ssLvmQueryDesc*) { return SS_QUERY_END; }
int QueryClosed(ssLvmQueryDesc*) { return 0; }
// The output value is left unwritten, so a caller may use it only after checking the return code.
int NoExtendDb(tmTxnDesc*, int, int32_t*) { return -1; }
int NoExtendLog(tmTxnDesc*, int, int32_t*, OutputStream*) { return -1; }
int NoCopy(tmTxnDesc*, const char*, const char*, int, char*, int32_t*) { return -1; }
int NoQueryDb(tmTxnDesc*, SsQueryDb*) { return -1; }
// The entries are positional and must follow the member order of DbStorageVector. Several slots
// share a signature, so two swapped entries would still compile.
constexpr DbStorageVector kNoStorage = {QueryNotOpen, QueryEnd,    QueryClosed, QueryNotOpen, QueryEnd, QueryClosed,
                                        NoExtendDb,   NoExtendLog, NoCopy,      NoCopy,       NoQueryDb};

int NoTable(tmTxnDesc*, const char*, TableHandle**) { return TB_NOT_AVAILABLE; }
int NoBounds(TableHandle*, ColumnVector*, int, int, ColumnVector*, int, int) { return TB_NOT_AVAILABLE; }
int NoRow(TableHandle*, ColumnVector*, void*, int) { return TB_NOT_FOUND; }
void NoBackend() {}
// Zero means no agent transaction was found, and the Tsn is not touched.
int NoAgentTxn(tmTxnDesc*, char*, Tsn*) { return 0; }
int NoAgentAbort(const char*, uint32_t, uint32_t) { return DB_STA_NO_ENTRY; }
constexpr DbTableVector kNoTables = {NoTable, NoBounds, NoRow, NoBackend, NoAgentTxn, NoAgentAbort};

int NoSessionReport(SmContextReport*, OutputStream*, int, int) { return -1; }
int NoSessionCancel(int32_t, OutputStream*, int) { return 21; }
constexpr DbSessionVector kNoSessions = {NoSessionReport, NoSessionCancel};

constexpr int kDefineNotAvailable = 14;
int NoDefine(FormatVolumeRequest*) { return kDefineNotAvailable; }
constexpr DbVolumeAdminVector kNoVolumeAdmin = {NoDefine, NoDefine, NoDefine};

int NoInstallRecord() { return -1; }
constexpr DbInstallVector kNoInstall = {NoInstallRecord};

int NoBackupRunning() { return 0; }
void NoTriggerAgent() {}
constexpr DbBackupVector kNoBackup = {NoBackupRunning, NoTriggerAgent};

// constinit forces initialization at compile time, so a setter or getter run from another source's
// static initializer finds the vector ready.
constinit pk::OpVector<DbStorageVector> storageVector;
constinit pk::OpVector<DbTableVector> tableVector;
constinit pk::OpVector<DbSessionVector> sessionVector;
constinit pk::OpVector<DbVolumeAdminVector> volumeAdminVector;
constinit pk::OpVector<DbInstallVector> installVector;
constinit pk::OpVector<DbBackupVector> backupVector;

}  // namespace

DbStorageVector dbSetStorageVector(const DbStorageVector* vector) { return storageVector.Set(vector); }
DbTableVector dbSetTableVector(const DbTableVector* vector) { return tableVector.Set(vector); }
DbSessionVector dbSetSessionVector(const DbSessionVector* vector) { return sessionVector.Set(vector); }
DbVolumeAdminVector dbSetVolumeAdminVector(const DbVolumeAdminVector* vector) {
  return volumeAdminVector.Set(vector);
}
DbInstallVector dbSetInstallVector(const DbInstallVector* vector) { return installVector.Set(vector); }
DbBackupVector dbSetBackupVector(const DbBackupVector* vector) { return backupVector.Set(vector); }

namespace db {

// The result is a copy: a vector kept by the caller does not follow a later dbSetStorageVector.
DbStorageVector Storage() { return storageVector.GetFilled(kNoStorage); }
DbTableVector Tables() { return tableVector.GetFilled(kNoTables); }
DbSessionVector Sessions() { return sessionVector.GetFilled(kNoSessions); }
DbVolumeAdminVector VolumeAdmin() { return volumeAdminVector.GetFilled(kNoVolumeAdmin); }
DbInstallVector Install() { return installVector.GetFilled(kNoInstall); }
DbBackupVector Backup() { return backupVector.GetFilled(kNoBackup); }

}  // namespace db
