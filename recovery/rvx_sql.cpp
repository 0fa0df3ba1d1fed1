// The SQL tables of disaster-recovery planning, declared in the server
// role's catalogue after the device layer's own; their rows come from the
// callbacks of the settings, offsite media, machines and recovery media.
// and the recovery plans kept on target servers.
#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "kernel/out.h"
#include "kernel/sqltab.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"
#include "sql/sql.h"

#define RVX_VIEW_CALLBACKS(view)                                                                          \
  int rvx##view##_Open(void* userData, void* context, void** cursor);                                   \
  int rvx##view##_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,         \
                        int startInclusive);                                                             \
  int rvx##view##_Fetch(void* cursor, void* context, SqlValue** row);                                   \
  void rvx##view##_Close(void* cursor, void* context);

RVX_VIEW_CALLBACKS(RVXSTATUS)
RVX_VIEW_CALLBACKS(RVXPSTGPOOLS)
RVX_VIEW_CALLBACKS(RVXCSTGPOOLS)
RVX_VIEW_CALLBACKS(RVXMACHINE)
RVX_VIEW_CALLBACKS(RVXMACHINENODE)
RVX_VIEW_CALLBACKS(RVXMACHINERECMEDIA)
RVX_VIEW_CALLBACKS(RVXMACHINECHARS)
RVX_VIEW_CALLBACKS(RVXMACHINERECINST)
RVX_VIEW_CALLBACKS(RVXRECOVERYMEDIA)
RVX_VIEW_CALLBACKS(RVXSRPF)
RVX_VIEW_CALLBACKS(RVXTRPF)
RVX_VIEW_CALLBACKS(RVXSTANZA)

namespace {

constexpr int kVarchar = SQL_TYPE_VARCHAR;

const SqlColumnDesc kStatus[] = {
    {"PLANPREFIX", kVarchar, 250, 0, 1, 26565},   {"INSTRPREFIX", kVarchar, 250, 0, 0, 26566},
    {"PLANVPOSTFIX", kVarchar, 1, 0, 1, 26567},   {"NONMOUNTNAME", kVarchar, 255, 0, 1, 26579},
    {"COURIERNAME", kVarchar, 255, 0, 1, 26570},  {"VAULTNAME", kVarchar, 255, 0, 1, 26571},
    {"DBBEXPIREDAYS", SQL_TYPE_INTEGER, 0, 0, 1, 26572}, {"CHECKLABEL", kVarchar, 20, 0, 1, 26574},
    {"FILEPROCESS", kVarchar, 20, 0, 1, 26576},   {"CMDFILENAME", kVarchar, 500, 0, 1, 26578},
    {"RPFEXPIREDAYS", SQL_TYPE_INTEGER, 0, 0, 1, 26580},
};
const SqlColumnDesc kPools[] = {{"STGPOOL_NAME", kVarchar, 31, 0, 0, 23170}};
const SqlColumnDesc kMachine[] = {
    {"MACHINE_NAME", kVarchar, 64, 0, 0, 26500},   {"PRIORITY", SQL_TYPE_SMALLINT, 0, 0, 0, 26501},
    {"BUILDING", kVarchar, 16, 0, 1, 26502},       {"FLOOR", kVarchar, 16, 0, 1, 26503},
    {"ROOM", kVarchar, 16, 0, 1, 26504},           {"ORVA_SERVER", kVarchar, 3, 0, 0, 26505},
    {"DESCRIPTION", kVarchar, 255, 0, 1, 26507},   {"CHARACTERISTICS", kVarchar, 3, 0, 0, 26523},
    {"RECINSTRUCTIONS", kVarchar, 3, 0, 0, 26525},
};
// The key order of the machine definitions: priority, building, floor,
// room, name.
const SqlIndexDesc kMachineIndex[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 0}};
const SqlColumnDesc kMachineNode[] = {{"MACHINE_NAME", kVarchar, 64, 0, 0, 26500},
                                      {"NODE_NAME", kVarchar, 64, 0, 0, 23290}};
const SqlColumnDesc kMachineMedia[] = {{"MACHINE_NAME", kVarchar, 64, 0, 0, 26500},
                                       {"RECMEDIA_NAME", kVarchar, 30, 0, 0, 26513}};
const SqlColumnDesc kMachineChars[] = {{"MACHINE_NAME", kVarchar, 64, 0, 0, 26500},
                                       {"CHARACTERISTICS", kVarchar, 1024, 0, 0, 26509}};
const SqlColumnDesc kMachineInst[] = {{"MACHINE_NAME", kVarchar, 64, 0, 0, 26500},
                                      {"RECINSTRUCTIONS", kVarchar, 1024, 0, 0, 26512}};
const SqlColumnDesc kRecoveryMedia[] = {
    {"RECMEDIA_NAME", kVarchar, 30, 0, 0, 26513}, {"TYPE", kVarchar, 5, 0, 0, 26521},
    {"LOCATION", kVarchar, 255, 0, 1, 26517},     {"DESCRIPTION", kVarchar, 255, 0, 1, 26518},
    {"PRODUCT", kVarchar, 16, 0, 1, 26519},       {"PRODUCT_INFO", kVarchar, 255, 0, 1, 26520},
    {"VOLUMES", kVarchar, 255, 0, 1, 26514},
};
const SqlIndexDesc kRecoveryMediaIndex[] = {{0, 0}};
const SqlColumnDesc kPlanFiles[] = {
    {"RPF_NAME", kVarchar, 4097, 0, 0, 26545},       {"NODE_NAME", kVarchar, 65, 0, 0, 23290},
    {"DEVCLASS_NAME", kVarchar, 31, 0, 0, 23173},    {"TYPE", kVarchar, 35, 0, 0, 26548},
    {"MGMTCLASS_NAME", kVarchar, 31, 0, 1, 23242},   {"RPF_SIZE", SQL_TYPE_DECIMAL, 9, 0, 0, 26546},
    {"RPF_DELETE", kVarchar, 20, 0, 1, 26542},       {"RPF_DELDATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 26544},
};
const SqlColumnDesc kStanza[] = {{"STANZA_NAME", kVarchar, 256, 0, 0, 26547}};

struct View {
  const char* name;
  int degree;
  const SqlColumnDesc* columns;
  int indexDegree;
  const SqlIndexDesc* index;
  int unique;
  int remarks;
  SqlTableOpen open;
  SqlTableReset reset;
  SqlTableFetch fetch;
  SqlTableClose close;
};

#define RVX_VIEW(view, columns, indexDegree, index, unique, remarks)                                        \
  View {                                                                                                    \
    #view, static_cast<int>(sizeof(columns) / sizeof(columns[0])), columns, indexDegree, index, unique,     \
        remarks, rvx##view##_Open, rvx##view##_Reset, rvx##view##_Fetch, rvx##view##_Close                \
  }

}  // namespace

int RvxInitSQL() {
  // Without a catalogue (the storage agent) there is nothing to declare.
  SqlDatabase* db = admSQLGetDbPointer();
  if (db == nullptr) return 0;
  GcDate date{};
  GcTime time{};
  AdmSQLCatalogueTime(&date, &time);
  int mediaDegree = 0;
  const SqlColumnDesc* media = ormRVXEDIA_Columns(&mediaDegree);
  const View views[] = {
      RVX_VIEW(RVXSTATUS, kStatus, 0, nullptr, 0, 25020),
      RVX_VIEW(RVXPSTGPOOLS, kPools, 0, nullptr, 0, 25021),
      RVX_VIEW(RVXCSTGPOOLS, kPools, 0, nullptr, 0, 25022),
      View{"RVXEDIA", mediaDegree, media, 0, nullptr, 0, 25062, rvxRVXEDIA_Open, rvxRVXEDIA_Reset,
           rvxRVXEDIA_Fetch, rvxRVXEDIA_Close},
      RVX_VIEW(RVXMACHINE, kMachine, 5, kMachineIndex, 1, 25078),
      RVX_VIEW(RVXMACHINENODE, kMachineNode, 0, nullptr, 0, 25079),
      RVX_VIEW(RVXMACHINERECMEDIA, kMachineMedia, 0, nullptr, 0, 25080),
      RVX_VIEW(RVXMACHINECHARS, kMachineChars, 0, nullptr, 0, 25081),
      RVX_VIEW(RVXMACHINERECINST, kMachineInst, 0, nullptr, 0, 25082),
      RVX_VIEW(RVXRECOVERYMEDIA, kRecoveryMedia, 1, kRecoveryMediaIndex, 1, 25083),
      RVX_VIEW(RVXSRPF, kPlanFiles, 0, nullptr, 0, 25163),
      RVX_VIEW(RVXTRPF, kPlanFiles, 0, nullptr, 0, 25164),
      RVX_VIEW(RVXSTANZA, kStanza, 0, nullptr, 0, 25178),
  };
  for (const View& v : views) {
    int rc = sqlDatabase_DeclareBaseTable(db, "ORVA", v.name, v.degree, v.columns, v.indexDegree, v.index, v.unique,
                                          0, v.remarks, date, time, nullptr, v.open, v.reset, v.fetch, v.close);
    if (rc != 0) {
      OUT_DIAG("SQL Error %d initializing table %s.~", rc, v.name);
      return -1;
    }
  }
  return 0;
}
