// Stand-ins for the SQL table DEVCLASSES until the device layer's fetch of
// device classes is built: one column, and the table answers that it is not
// available.
#include "command/adm_sql.h"
#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "sql/sql.h"

namespace {
constexpr int kMsgTableNotAvailable = 2488;
}

ZOZ_NOT_BUILT int pvrDEVCLASSES_Degree() { return 1; }
ZOZ_NOT_BUILT SqlColumnDesc* pvrDEVCLASSES_ColumnVect() {
  auto* vect = static_cast<SqlColumnDesc*>(PK_ALLOC(sizeof(SqlColumnDesc)));
  if (vect == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "DEVCLASSES Vector", static_cast<int>(sizeof(SqlColumnDesc)));
    return nullptr;
  }
  *vect = SqlColumnDesc{"NOT_AVAILABLE", SQL_TYPE_VARCHAR, 1, 0, 1, 0};
  return vect;
}
ZOZ_NOT_BUILT int pvrDEVCLASSES_Open(void*, void*, void** cursor) {
  *cursor = nullptr;
  OutputStream* stream = admSQLCurrentStream();
  if (stream != nullptr) outTextf(stream, kMsgTableNotAvailable, "DEVCLASSES");
  else outMsgf(kMsgTableNotAvailable, "DEVCLASSES");
  return SQL_TABLE_FAILURE;
}
ZOZ_NOT_BUILT int pvrDEVCLASSES_Reset(void*, void*, SqlValue**, int, int) { return SQL_TABLE_FAILURE; }
ZOZ_NOT_BUILT int pvrDEVCLASSES_Fetch(void*, void*, SqlValue**) { return SQL_TABLE_FAILURE; }
ZOZ_NOT_BUILT void pvrDEVCLASSES_Close(void*, void*) {}
