// The record-action table: for each action code of a database update or
// compensation record, its name and the redo and undo handlers of the
// component that owns the action. Restart recovery and the undo of
// transactions reach the handlers through it. The rows of components not in
// this build are empty. See database/README.md ("Database log records").
#include "database/bv.h"
#include "database/db_int.h"
#include "database/tbtree.h"
#include "database/icbits.h"

namespace {

const DbActionEntry kActions[DB_ACTION_COUNT] = {
    {"Dummy", nullptr, nullptr},
    {"AllocPage", DbRedoAllocPage, DbUndoAllocPage},
    {"DeallocPage", DbRedoDeallocPage, nullptr},
    {"InitPage", DbRedoInitPage, DbUndoInitPage},
    {"ResetPage", DbRedoResetPage, DbUndoResetPage},
    {"SetIcb", icRedoSetBit, nullptr},
    {"SetIcbRange", icRedoSetBitRange, icUndoSetBitRange},
    {"UpdIcHdrPage", icRedoUpdHdrPage, icUndoUpdHdrPage},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {"ExtInsert", TbRedoExternal, TbUndoExternal},
    {"IntInsert", TbRedoInternal, TbUndoInternal},
    {"ExtDelete", TbRedoExternal, TbUndoExternal},
    {"IntDelete", TbRedoInternal, TbUndoInternal},
    {"PartInsert", TbRedoPartitionKey, TbUndoPartitionKey},
    {"PartDelete", TbRedoPartitionKey, TbUndoPartitionKey},
    {"UpdLevel", TbRedoLevelUpdate, TbUndoLevelUpdate},
    {"UpdLeftSib", TbRedoSibUpdate, TbUndoSibUpdate},
    {"UpdRightSib", TbRedoSibUpdate, TbUndoSibUpdate},
    {"Rsvd0019", TbRedoExtendCols, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {"SetRange", bvRedoRange, bvUndoRange},
    {"ResetRange", bvRedoRange, bvUndoRange},
};

}  // namespace

const DbActionEntry* DbActionRow(int action) {
  if (action < 0 || action >= DB_ACTION_COUNT || kActions[action].name == nullptr) return nullptr;
  return &kActions[action];
}
