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
