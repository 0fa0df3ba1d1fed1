// Stand-ins for the buffer pool until it is built: no pool exists, so every
// call that would start or use one fails or has nothing to do.
#include <cstring>

#include "database/buf.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

// Answers page and pool calls without touching a page: setters do nothing, getters give zero or an
// empty name, and bufInit and bufLatch fail with -1 and a null pointer. No state is kept between
// calls, so an Lsn given to DbPageSetPageLsn is not seen by DbPageGetPageLsn.
const int bufTemperatureTable[17] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};

ZOZ_NOT_BUILT Lsn DbPageGetPageLsn(const void*) { return Lsn{0, 0}; }
ZOZ_NOT_BUILT void DbPageSetPageLsn(void*, Lsn) {}
ZOZ_NOT_BUILT int DbPageGetObjType(const void*) { return 0; }
ZOZ_NOT_BUILT void DbPageSetObjType(void*, int) {}
ZOZ_NOT_BUILT int DbPageGetPageType(const void*) { return 0; }
ZOZ_NOT_BUILT void DbPageSetPageType(void*, int) {}
ZOZ_NOT_BUILT void DbPageGetObjName(const void*, char name[DB_PAGE_OBJNAME_SIZE]) { name[0] = '\0'; }
ZOZ_NOT_BUILT void DbPageSetObjName(void*, const char*) {}

ZOZ_NOT_BUILT int bufInit(uint32_t, int) { return -1; }
ZOZ_NOT_BUILT void* bufLatch(uint32_t, int) { return nullptr; }
ZOZ_NOT_BUILT void bufUnlatch(uint32_t, int) {}
ZOZ_NOT_BUILT void bufDelete(uint32_t, uint32_t) {}
ZOZ_NOT_BUILT int bufStopUpdates() { return -1; }
// Agrees with bufStopUpdates, which fails: updates cannot be stopped, so they stay allowed.
ZOZ_NOT_BUILT int bufUpdatesAllowed() { return 1; }
ZOZ_NOT_BUILT void bufReStartUpdates() {}
ZOZ_NOT_BUILT void bufSetNoLogMode() {}
ZOZ_NOT_BUILT void bufSetLogingMode() {}
ZOZ_NOT_BUILT void bufSetNormalMode() {}
ZOZ_NOT_BUILT void bufTruncate(uint32_t) {}
ZOZ_NOT_BUILT void bufRequestPreFetch(int, const uint32_t*) {}
ZOZ_NOT_BUILT void bufAddDirtyPage(uint32_t, Lsn) {}
// The Lsn argument is not written, so a caller may read it only after a nonzero result.
ZOZ_NOT_BUILT int bufTestDirtyPage(uint32_t, Lsn*) { return 0; }
ZOZ_NOT_BUILT void bufUpdateDirtyPage(uint32_t, Lsn) {}
ZOZ_NOT_BUILT void bufLoadDirtyPage(const void*, uint32_t) {}
ZOZ_NOT_BUILT void bufScrubDirtyPages() {}
ZOZ_NOT_BUILT void bufCheckpoint() {}
ZOZ_NOT_BUILT void bufHardFlush() {}
ZOZ_NOT_BUILT void bufFullFlush(Lsn) {}
// No page is dirty here, so none holds the minimum back and the log's head is the answer.
ZOZ_NOT_BUILT Lsn bufMinDirtyLsn() { return logHeadLsn(); }
// The four outputs are written without a null test, so each needs a valid address.
ZOZ_NOT_BUILT void bufGetStats(uint32_t* frames, uint32_t* requests, double* hit, double* wait) {
  *frames = 0;
  *requests = 0;
  *hit = 0;
  *wait = 0;
}
ZOZ_NOT_BUILT void bufResetStats() {}
ZOZ_NOT_BUILT void bufShowStats(OutputStream*) {}
ZOZ_NOT_BUILT void bufShowVars(OutputStream*) {}
ZOZ_NOT_BUILT void bufShowClean(OutputStream*) {}
ZOZ_NOT_BUILT void bufShowDirty(OutputStream*) {}
// Returns the caller's own buffer, which needs room for at least the terminator.
ZOZ_NOT_BUILT char* bufFmtLogRecord(const void*, char* text) {
  text[0] = '\0';
  return text;
}
ZOZ_NOT_BUILT void bufAdjustBufPoolSize() {}
ZOZ_NOT_BUILT int bufChangeEmptyList(long) { return 3; }
