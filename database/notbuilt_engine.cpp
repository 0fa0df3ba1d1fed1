// Stand-ins for the parts of the database engine that the transactions and
// the page allocation call and that are not in this build: log compression,
// the object directory and the formatting of log records for the trace.
#include <cstdio>

#include "database/db_int.h"
#include "kernel/notbuilt.h"

// Without log compression no log space can be reclaimed: a full log stays
// full until transactions end.
ZOZ_NOT_BUILT int ReclaimLogSpace() { return -1; }

// The record's header fields only, until restart recovery's formatter is
// built.
ZOZ_NOT_BUILT char* DbFmtLogRecord(const unsigned char* record, int length, char* text) {
  if (length < DB_LOGREC_HDR_SIZE) {
    std::snprintf(text, 256, "Type=%d, Len=%d", length > 0 ? record[0] : -1, length);
    return text;
  }
  std::snprintf(text, 256, "Type=%d, Flags=%02X, Action=%d, Page=%d, Count=%u, Len=%d", DbRecType(record),
                DbRecFlags(record), DbRecAction(record), DbRecPage(record), DbRecCount(record), length);
  return text;
}
