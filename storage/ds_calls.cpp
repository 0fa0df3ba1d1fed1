// The entries through which the storage services reach disk storage
// (storage/ss_int.h, SsNeighbourVector), where their arguments differ from
// disk storage's own calls.
#include <cstring>

#include "kernel/tm.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"

namespace ds {

// Adapts calls from the storage services to disk storage's own signatures by reordering arguments,
// repacking results or supplying a transaction. Control passes straight through to the Ds
// function, whose return code comes back unless ending a transaction opened here fails.
int DeleteVolCall(tmTxnDesc* transaction, int32_t volId, const char* name) {
  return DsDeleteVol(transaction, name, volId);
}

void EndVolumeCall(int kind, const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome) {
  // A kind other than these three falls through and nothing is called.
  if (kind == SS_ACT_DEFINE_VOL) DsEndDefineVol(name, volId, poolId, access, outcome);
  else if (kind == SS_ACT_DELETE_VOL) DsEndDeleteVol(name, volId, poolId, outcome);
  else if (kind == SS_ACT_UPDATE_VOL_ACCESS) DsEndUpdateVolAccess(volId, access, outcome);
}

int GetVolStatusCall(tmTxnDesc* transaction, int32_t volId, SsVolStatus* status) {
  SsVolStatus s{};
  int32_t notOnline = 1, access = 0;
  int rc = DsGetVolStatus(transaction, volId, &s.capacity, &s.pctUsed, &notOnline, &access);
  s.access = access;
  s.value = notOnline;
  // The copy is made even when rc reports a failure, so callers must test rc before using the
  // fields.
  if (status != nullptr) *status = s;
  return rc;
}

int VaryOnCall(int32_t volId, OutputStream* stream) {
  if (int rc = NotStarted("DsVaryOnDisk"); rc != 0) return rc;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return DS_INTERNAL;
  int rc = DsVaryOnDisk(t, volId, stream);
  // An earlier failure from DsVaryOnDisk is kept; a failed end is reported only when the vary
  // itself succeeded.
  if (tmEnd(t) != 0 && rc == 0) rc = DS_INTERNAL;
  return rc;
}

}  // namespace ds
