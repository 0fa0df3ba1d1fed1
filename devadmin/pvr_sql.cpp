// The SQL tables of devices and libraries: MEDIA, DRIVES, LIBRARIES,
// LIBVOLUMES and DEVCLASSES, declared after the administrative tables of
// the server role (the storage agent declares none), then the
// disaster-recovery tables. The rows are filled by their owners' callbacks
// (library/mm_sql.h, device/pvr.h). See devadmin/README.md ("SQL tables").
#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "device/pvr.h"
#include "devadmin/devadmin.h"
#include "device/pvr_calls.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "library/mm_sql.h"
#include "sql/sql.h"
#include "contract/admstart.h"

namespace {

// The declaration of one table, kept in a replaceable vector so that a test
// can make one fail.
int Declare(SqlDatabase* db, const char* table, int degree, const SqlColumnDesc* columns, int indexDegree,
            const SqlIndexDesc* index, int unique, uint32_t estSize, int remarks, GcDate date, GcTime time,
            SqlTableOpen open, SqlTableReset reset, SqlTableFetch fetch, SqlTableClose close) {
  return sqlDatabase_DeclareBaseTable(db, "ORVA", table, degree, columns, indexDegree, index, unique, estSize,
                                      remarks, date, time, nullptr, open, reset, fetch, close);
}

pvr::SqlDeclareFunc gDeclare = Declare;

}  // namespace

pvr::SqlDeclareFunc pvr::SetSqlDeclareForTest(SqlDeclareFunc function) {
  SqlDeclareFunc before = gDeclare;
  gDeclare = function != nullptr ? function : Declare;
  return before;
}

int PvrInitSQL() {
  SqlDatabase* db = admSQLGetDbPointer();
  GcDate date{};
  GcTime time{};
  AdmSQLCatalogueTime(&date, &time);
  static const SqlIndexDesc kDevClassIndex[1] = {{0, 0}};
  int rc = gDeclare(db, "MEDIA", MMS_MEDIA_DEGREE, mmsMEDIA_ColumnVect, 0, nullptr, 0, 1, 25061, date, time,
                    mmsMEDIA_Open, mmsMEDIA_Reset, mmsMEDIA_Fetch, mmsMEDIA_Close);
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing table %s.~", rc, "MEDIA");
    return -1;
  }
  rc = gDeclare(db, "DRIVES", MMS_DRIVES_DEGREE, mmsDRIVES_ColumnVect, 2, mmsDRIVES_IndexVect, 1, 0, 25087, date,
                time, mmsDRIVES_Open, mmsDRIVES_Reset, mmsDRIVES_Fetch, mmsDRIVES_Close);
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing table %s.~", rc, "DRIVES");
    return -1;
  }
  // The engine copies the columns it is given: the built vectors go after
  // their declaration.
  SqlColumnDesc* libraries = mmsLIBRARIES_ColumnVect();
  rc = libraries == nullptr ? -200
                            : gDeclare(db, "LIBRARIES", mmsLIBRARIES_Degree(), libraries, 1, mmsLIBRARIES_IndexVect, 1,
                                       0, 25088, date, time, mmsLIBRARIES_Open, mmsLIBRARIES_Reset,
                                       mmsLIBRARIES_Fetch, mmsLIBRARIES_Close);
  if (libraries != nullptr) PK_FREE(libraries);
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing table %s.~", rc, "LIBRARIES");
    return -1;
  }
  rc = gDeclare(db, "LIBVOLUMES", MMS_LIBVOLUMES_DEGREE, mmsLIBVOLUMES_ColumnVect, 2, mmsLIBVOLUMES_IndexVect, 1, 1,
                25089, date, time, mmsLIBVOLUMES_Open, mmsLIBVOLUMES_Reset, mmsLIBVOLUMES_Fetch,
                mmsLIBVOLUMES_Close);
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing table %s.~", rc, "LIBVOLUMES");
    return -1;
  }
  SqlColumnDesc* classes = pvrDEVCLASSES_ColumnVect();
  rc = classes == nullptr ? -200
                          : gDeclare(db, "DEVCLASSES", pvrDEVCLASSES_Degree(), classes, 1, kDevClassIndex, 1, 0,
                                     25090, date, time, pvrDEVCLASSES_Open, pvrDEVCLASSES_Reset,
                                     pvrDEVCLASSES_Fetch, pvrDEVCLASSES_Close);
  if (classes != nullptr) PK_FREE(classes);
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing table %s.~", rc, "DEVCLASSES");
    return -1;
  }
  rc = PvrRecoveryInitSQL();
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing RVX tables.~", rc);
    return -1;
  }
  return 0;
}
