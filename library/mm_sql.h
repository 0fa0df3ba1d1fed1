// mm_sql: the SQL tables of media management (DRIVES, LIBRARIES,
// LIBVOLUMES), declared by the device layer's SQL start-up
// (devadmin/pvr_sql.cpp). The MEDIA table's callbacks are declared here too.
#pragma once

#include "kernel/sqltab.h"

constexpr int MMS_DRIVES_DEGREE = 11;
constexpr int MMS_LIBVOLUMES_DEGREE = 7;
constexpr int MMS_MEDIA_DEGREE = 9;

extern const SqlColumnDesc mmsDRIVES_ColumnVect[MMS_DRIVES_DEGREE];
extern const SqlIndexDesc mmsDRIVES_IndexVect[2];
SQL_TABLE_CALLBACKS(mmsDRIVES)

// LIBRARIES: 14 columns, less 2 without categories, less 1 without the
// media type; the vector is new tracked memory (null after message 132).
int mmsLIBRARIES_Degree();
SqlColumnDesc* mmsLIBRARIES_ColumnVect();
const SqlColumnDesc* mmsLIBRARIES_MasterColumnVect(int index);
extern const SqlIndexDesc mmsLIBRARIES_IndexVect[1];
SQL_TABLE_CALLBACKS(mmsLIBRARIES)

extern const SqlColumnDesc mmsLIBVOLUMES_ColumnVect[MMS_LIBVOLUMES_DEGREE];
extern const SqlIndexDesc mmsLIBVOLUMES_IndexVect[2];
SQL_TABLE_CALLBACKS(mmsLIBVOLUMES)

extern const SqlColumnDesc mmsMEDIA_ColumnVect[MMS_MEDIA_DEGREE];
SQL_TABLE_CALLBACKS(mmsMEDIA)
