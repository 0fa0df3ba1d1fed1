// Stand-in for the table utilities' column match until it is built: no table
// can be scanned, so the call answers as for a table that is not available.
#include "kernel/notbuilt.h"
#include "table/tb.h"

ZOZ_NOT_BUILT int tuMatchStrCol(tmTxnDesc*, const char*, const char*, int, slist* list) {
  if (list != nullptr) *list = nullptr;
  return TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int tuMatchUniStrCol(tmTxnDesc*, const char*, const char*, int, slist* list) {
  if (list != nullptr) *list = nullptr;
  return TB_NOT_AVAILABLE;
}
