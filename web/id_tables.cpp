// The nine interface-definition tables: their creation at install, their
// widening at the server role's start, and the component record (anchor
// slot 26) with the quiet flag of the definition commands.
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

struct TableShape {
  const char* name;
  int columns;
  int keys;
};

const TableShape kShapes[] = {
    {ID_ATTRIBUTES, 6, 1},   {ID_GROUPS, 7, 1},       {ID_GROUP_MEMBERS, 8, 2},
    {ID_CLASSES, 19, 1},     {ID_CLASS_CONTENTS, 7, 3}, {ID_CLASS_OPS, 11, 2},
    {ID_CLASS_OP_PARMS, 14, 3}, {ID_TASKS, 10, 1},    {ID_TASK_MEMBERS, 8, 2},
};
constexpr int kShapeCount = sizeof(kShapes) / sizeof(kShapes[0]);
constexpr int kWidened = 7;  // the tables of the first level, checked for width

int Create(tmTxnDesc* transaction, const TableShape& shape) {
  int rc = tbCreate(transaction, shape.name, shape.columns, shape.keys, 0);
  if (rc != TB_OK) {
    outMsgf(100, __FILE__, __LINE__, rc, shape.name);
    return -1;
  }
  return 0;
}

}  // namespace

int idInstall(tmTxnDesc* transaction) {
  for (const TableShape& shape : kShapes)
    if (Create(transaction, shape) != 0) return -1;
  return 0;
}

int CheckTableSizes(tmTxnDesc* transaction) {
  for (int i = 0; i < kWidened; ++i) {
    TableHandle* handle = nullptr;
    int rc = tbOpen(transaction, kShapes[i].name, &handle);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, kShapes[i].name);
      return -1;
    }
    int columns = 0, keys = 0, partitions = 0;
    if (tbGetAttr(handle, &columns, &keys, &partitions) != TB_OK) return -1;
    if (columns < kShapes[i].columns && tbExtend(handle, kShapes[i].columns - columns) != TB_OK) return -1;
  }
  for (int i = kWidened; i < kShapeCount; ++i) {
    TableHandle* handle = nullptr;
    if (tbOpen(transaction, kShapes[i].name, &handle) == TB_OK) continue;
    if (Create(transaction, kShapes[i]) != 0) return -1;
  }
  return 0;
}

idVarsRecord* idGetVars() { return static_cast<idVarsRecord*>(pkGetAnchor(ANCHOR_INTERFACE)); }

int idInit() {
  idVarsRecord* vars = idGetVars();
  if (vars == nullptr) {
    vars = static_cast<idVarsRecord*>(PK_ALLOC(sizeof(idVarsRecord)));
    if (vars == nullptr) {
      OUT_DIAG("Insufficient memory to initialize ID component.~");
      return -1;
    }
    std::memset(vars, 0, sizeof *vars);
    pkCreateMutex(&vars->mutex);
    pkSetAnchor(ANCHOR_INTERFACE, vars);
  }
  vars->quiet = 0;
  if (vars->profileTables != nullptr) PK_FREE(vars->profileTables);
  vars->profileTables = nullptr;

  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Unable to begin ID init read transaction.\n");
    return -1;
  }
  TableHandle* classes = nullptr;
  if (tbOpen(txn, ID_CLASSES, &classes) != TB_OK && idInstall(txn) != 0) {
    tmAbort(txn);
    return -1;
  }
  if (CheckTableSizes(txn) != 0) {
    OUT_DIAG("An interface driver table definition has changed and tables could not be extended.~");
    tmAbort(txn);
    return -1;
  }
  slist profiles = nullptr;
  int rc = IdExecSQL(txn, "SELECT TABNAME FROM COLUMNS WHERE COLNAME='PROFILE'", &profiles);
  if (rc != 0) {
    OUT_DIAG("Error %d from sql in idInit.~", rc);
    if (profiles != nullptr) PK_FREE(profiles);
    tmAbort(txn);
    return -1;
  }
  if (tmEnd(txn) != 0) {
    OUT_DIAG("Error committing transaction.~");
    if (profiles != nullptr) PK_FREE(profiles);
    return -1;
  }
  vars->profileTables = profiles;
  return 0;
}

int idIsQuiet() {
  idVarsRecord* vars = idGetVars();
  return vars != nullptr && vars->quiet != 0 ? 1 : 0;
}
