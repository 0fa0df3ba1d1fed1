// The contents of a volume: until the disk and sequential stores place
// data, no volume holds a bitfile the layer knows (a test may install hooks
// that place bitfiles on volumes).
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

namespace {
constexpr int kNotAvailable = 2;
BfContentsHook gContents = nullptr;
BfMembersHook gMembers = nullptr;

void Fill(bfContentsQuery* q, const BfContentsEntry& e) {
  q->serverId = e.serverId;
  q->bitfileId = e.bitfileId;
  q->nodeId = e.nodeId;
  q->fsId = e.fsId;
  q->segment = e.segment;
  q->position = e.position;
}
}  // namespace

void bfSetContentsHooks(BfContentsHook contents, BfMembersHook members) {
  gContents = contents;
  gMembers = members;
}

ZOZ_NOT_BUILT int bfOpenQueryContents(tmTxnDesc* /*transaction*/, bfContentsQuery* query) {
  if (query == nullptr) return BF_CONTENTS_FAILED;
  if (query->strategy != BF_STRATEGY_DISK && query->strategy != BF_STRATEGY_SEQUENTIAL) return BF_CONTENTS_FAILED;
  query->cursor = 0;
  return gContents != nullptr ? 0 : kNotAvailable;
}

ZOZ_NOT_BUILT int bfGetNextContents(bfContentsQuery* query) {
  if (gContents == nullptr) return BF_CONTENTS_END;
  BfContentsEntry e{};
  int rc = gContents(query->volId, query->cursor, &e);
  if (rc != 0) return rc;
  ++query->cursor;
  Fill(query, e);
  return 0;
}

ZOZ_NOT_BUILT int bfResetNextContents(bfContentsQuery* query, int32_t position) {
  if (gContents == nullptr || query->strategy != BF_STRATEGY_SEQUENTIAL) {
    outMsgf(105, __FILE__, __LINE__, "volume contents");
    return BF_CONTENTS_FAILED;
  }
  for (int32_t i = 0;; ++i) {
    BfContentsEntry e{};
    int rc = gContents(query->volId, i, &e);
    if (rc != 0 || e.position >= position) {
      query->cursor = i;
      return 0;
    }
  }
}

namespace bf {
// The members hook a test installed (bfResolveSuperBitfile answers through
// it while it is set), or null.
BfMembersHook MembersHook() { return gMembers; }
}  // namespace bf
