// Declarations shared by the interface-definition files of web/ (id_*.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "table/tb.h"
#include "web/id.h"

constexpr const char* ID_ATTRIBUTES = "Interface.Attributes";
constexpr const char* ID_GROUPS = "Interface.Groups";
constexpr const char* ID_GROUP_MEMBERS = "Interface.GroupMembers";
constexpr const char* ID_CLASSES = "Interface.Classes";
constexpr const char* ID_CLASS_CONTENTS = "Interface.ClassContents";
constexpr const char* ID_CLASS_OPS = "Interface.ClassOps";
constexpr const char* ID_CLASS_OP_PARMS = "Interface.ClassOpParms";
constexpr const char* ID_TASKS = "Interface.Tasks";
constexpr const char* ID_TASK_MEMBERS = "Interface.TaskMembers";

constexpr int ID_DEFAULT_TITLE = 23400;  // no title given
constexpr int ID_NAME_MAX = 30;
constexpr int ID_TEXT_MAX = 256;
constexpr int ID_LIST_MAX = 1949;
constexpr int ID_SQL_SIZE = 2000;

#include "table/tb_row.h"

// Every row of a definition table in key order: 0, or 2 after message 101 or
// 105 (web/id_queries.cpp).
int IdScanRows(tmTxnDesc* transaction, const char* table, std::vector<tb::CopiedRow>* rows);

// The row of a class in Interface.Classes: 0, 4 absent, 2 failure
// (web/id_queries.cpp).
int IdClassRow(tmTxnDesc* transaction, const char* name, tb::CopiedRow* row);
// The parameter rows of an operation in sequence: 0 or 2.
int IdOpParmRows(tmTxnDesc* transaction, const char* className, const char* operation,
                 std::vector<tb::CopiedRow>* rows);

// Columns of an Interface.Classes row.
enum IdClassColumn {
  ID_CLS_NAME = 0,
  ID_CLS_COMPLEX = 1,
  ID_CLS_TITLE = 2,
  ID_CLS_TABLE = 3,
  ID_CLS_KEYS = 4,
  ID_CLS_PARENTS = 5,
  ID_CLS_PARENT_COLUMNS = 6,
  ID_CLS_ATTRIBUTES = 7,
  ID_CLS_WHERE = 8,
  ID_CLS_TEXTLINES = 14,
  ID_CLS_DESCRIPTIONS = 15,
  ID_CLS_LINK = 18,
};
