// Internals of the B-tree tables shared by their files.
#pragma once

#include <cstdint>

#include "database/buf.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/tbtree.h"

namespace tbtree {

// The latch mode of an exclusive latch on a node of the tree.
inline int XMode(const void* node) {
  return (TbNodeAttr(node) & TB_NODEATTR_TEMP) != 0 ? BUF_LATCH_TEMP_EXCLUSIVE : BUF_LATCH_EXCLUSIVE;
}
inline bool IsTemp(const void* node) { return (TbNodeAttr(node) & TB_NODEATTR_TEMP) != 0; }

// 1 while restart recovery runs.
inline bool InRecovery() {
  DbVars* dbv = DbAnchor();
  return dbv != nullptr && dbv->inRecovery != 0;
}

// Records of an Internal body inserted at first, first + 1, ... (redo and
// the physical undo); the body is checked against its length and the node's
// room first.
void LoadRecords(const unsigned char* lengths, int bodyLength, void* node, int first, int count);

}  // namespace tbtree
