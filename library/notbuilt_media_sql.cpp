// Stand-ins for the fetch of the SQL table MEDIA until the media commands
// are built: the table answers that it is not available.
#include "command/adm_sql.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/mm_sql.h"

namespace {
constexpr int kMsgTableNotAvailable = 2488;
}

ZOZ_NOT_BUILT int mmsMEDIA_Open(void*, void*, void** cursor) {
  *cursor = nullptr;
  OutputStream* stream = admSQLCurrentStream();
  if (stream != nullptr) outTextf(stream, kMsgTableNotAvailable, "MEDIA");
  else outMsgf(kMsgTableNotAvailable, "MEDIA");
  return SQL_TABLE_FAILURE;
}
ZOZ_NOT_BUILT int mmsMEDIA_Reset(void*, void*, SqlValue**, int, int) { return SQL_TABLE_FAILURE; }
ZOZ_NOT_BUILT int mmsMEDIA_Fetch(void*, void*, SqlValue**) { return SQL_TABLE_FAILURE; }
ZOZ_NOT_BUILT void mmsMEDIA_Close(void*, void*) {}
