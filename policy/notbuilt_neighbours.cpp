// Stand-ins for what the policy commands ask of enterprise configuration
// and the central scheduler until those parts are built. This server is
// neither a configuration manager nor a managed server: every change may go
// on, no domain belongs to a profile. The client schedules of a domain are
// deleted only when there are none to delete.
#include "kernel/notbuilt.h"
#include "kernel/tm.h"
#include "policy/pm_int.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "server/cc.h"
#include "storage/ss.h"

ZOZ_NOT_BUILT int ccChangeObject(tmTxnDesc*, const char*, int, int, int* inProfile) {
  if (inProfile != nullptr) *inProfile = 0;
  return 0;
}

ZOZ_NOT_BUILT int ccGetObjectProfile(tmTxnDesc*, int, const char*, slist* profiles) {
  if (profiles != nullptr) *profiles = nullptr;
  return 0;
}

// 0 when the domain has no client schedule (or no scheduler table exists);
// 14 (not available) when it has one, which this build cannot delete.
ZOZ_NOT_BUILT int csDeleteDomain(tmTxnDesc* transaction, const char* domain, int, slist*) {
  TableHandle* table = nullptr;
  if (tbOpen(transaction, cs::kSchedulesTable, &table) != TB_OK) return 0;
  ColumnVector row[20] = {};
  pm::TextCol(row[0], domain);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbAbbrev(table, row, 1, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 0;
  return 14;
}

// No client schedule to send while no scheduler table exists; a domain with
// a client schedule cannot be sent (14, not available) until the scheduler
// sends its own.
ZOZ_NOT_BUILT int csSendScheduleObjects(const char* domain, SessionDescriptor*) {
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK) return 3;
  TableHandle* table = nullptr;
  int rc = 0;
  if (tbOpen(transaction, cs::kSchedulesTable, &table) == TB_OK) {
    ColumnVector row[20] = {};
    pm::TextCol(row[0], domain);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbAbbrev(table, row, 1, buffer, sizeof buffer) != TB_NOT_FOUND) rc = 14;
  }
  tmAbort(transaction);
  return rc;
}

// No storage pool is defined in this build: every name is unknown.
ZOZ_NOT_BUILT int ssGetPoolId(tmTxnDesc*, const char*, int32_t* id) {
  if (id != nullptr) *id = 0;
  return 321;
}

ZOZ_NOT_BUILT int ssMatchPools(tmTxnDesc*, const char*, char*** pools) {
  if (pools != nullptr) *pools = nullptr;
  return 321;
}
