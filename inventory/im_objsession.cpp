// Object sessions: the request of a client that restores from a backup set
// or queries its file spaces (who asks, which set, which object types and
// names), and the test of each object read from the set against it. See
// README.md ("Object sessions").
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dbbackup/ic.h"
#include "identity/ident.h"
#include "inventory/im_int.h"
#include "inventory/im_objset.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm_desc.h"
#include "inventory/im_objsession.h"

namespace {

constexpr const char* kSessionName = "Inventory Object Session Descriptor";
// The room of a text kept at its own length (only a negative length fails).
constexpr int kAnyLength = INT32_MAX;

// Lengths are compared before bytes are read, and two texts of length 0 are equal whatever their
// pointers, so a null text equals an empty one.
bool Equal(const char* a, int32_t aLength, const char* b, int32_t bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, static_cast<size_t>(aLength)) == 0);
}

// A text of `length` bytes that fits `room` bytes (`terminated`: with a
// terminator); otherwise a diagnostic naming `what`.
bool Fits(const char* text, int32_t length, int room, bool terminated, const char* what) {
  // A null text passes with length 0. With room 65 and a terminator 64 bytes fit; with room 64 and
  // no terminator 64 fit too.
  if (length >= 0 && (length == 0 || text != nullptr) && length <= room - (terminated ? 1 : 0)) return true;
  OUT_DIAG("The %s of an object session (%d bytes) does not fit its %d bytes.\n", what, static_cast<int>(length),
           room - (terminated ? 1 : 0));
  return false;
}

// The pattern of a filter entry (null and 0 while it is unset).
const char* FilterText(const ObjSession* os, const ObjFilterRef& ref, int32_t* length) {
  *length = 0;
  // An index of -1, or one past lastFilterIndex, gives null, which imObjectQualifies takes as no
  // pattern.
  if (os->filterStrings == nullptr || ref.index < 0 || ref.index > os->lastFilterIndex) return nullptr;
  *length = ref.length;
  return os->filterStrings[ref.index];
}

// The high-level pattern of "<delimiter><match-any><Unicode tag>": for a file
// space whose name carries no tag, the names were stored without it.
bool IsTaggedMatchAnyDir(const char* pattern, int32_t length, char delimiter) {
  return pattern != nullptr && length == 2 + UNICODE_TAG_LENGTH && pattern[0] == delimiter &&
         pattern[1] == WILDCARD_MATCH_ANY && psHasUnicodeTag(pattern, length);
}

}  // namespace

// Builds the session in one zeroed block that holds the fixed part and both request texts. The
// texts are copied, so the caller's need not outlive the call. No set and no filter is bound yet:
// imInitObjectSet and imAddObjFilter do that afterwards.
int imInitObjSession(void* request, int32_t kind, SessionDescriptor* session, int32_t sessNum, int32_t nodeId,
                     const char* nodeName, int32_t nodeNameLen, const char* owner, int32_t ownerLen,
                     const char* reqNodeName, int32_t reqNodeNameLen, const char* ownerPattern, int32_t ownerPatternLen,
                     uint8_t objType, int32_t subdirMode, ObjSession** out) {
  if (out == nullptr) return IM_INTERNAL;
  *out = nullptr;
  // Type 5 becomes 255, so imObjectQualifies has a single value to test for any type.
  if (objType == 5) objType = 255;
  if (objType != 1 && objType != 2 && objType != 8 && objType != 255) return 25;
  // Node name and owner go into fixed arrays and must fit them; the other two get room in the
  // block by their own length. These checks come before the size is summed, which a negative
  // length would spoil.
  if (!Fits(nodeName, nodeNameLen, IM_OBJSESS_NAME_SIZE, false, "node name") ||
      !Fits(owner, ownerLen, IM_OBJSESS_NAME_SIZE, false, "owner") ||
      !Fits(reqNodeName, reqNodeNameLen, kAnyLength, false, "request's node text") ||
      !Fits(ownerPattern, ownerPatternLen, kAnyLength, false, "owner pattern"))
    return IM_INTERNAL;
  // The fixed part, then each text of the request with a terminator.
  size_t size = sizeof(ObjSession) + static_cast<size_t>(reqNodeNameLen) + static_cast<size_t>(ownerPatternLen) + 2;
  auto* os = static_cast<ObjSession*>(PK_ALLOC(size));
  if (os == nullptr) {
    outMsgf(132, __FILE__, __LINE__, kSessionName, static_cast<int>(size));
    return IM_NO_MEMORY;
  }
  // Later code relies on these zeros: they terminate the two texts behind the fixed part, leave
  // filterStrings and setVols null for imEndObjSession, and keep setType 0, the mark of a session
  // without a set.
  std::memset(static_cast<void*>(os), 0, size);
  os->osRequest = request;
  os->osKind = kind;
  os->osSession = session;
  os->osSessNum = sessNum;
  os->osNodeId = nodeId;
  if (nodeNameLen > 0) std::memcpy(os->osNodeName, nodeName, static_cast<size_t>(nodeNameLen));
  os->osNodeNameLen = nodeNameLen;
  if (ownerLen > 0) std::memcpy(os->osOwner, owner, static_cast<size_t>(ownerLen));
  os->osOwnerLen = ownerLen;
  char* text = reinterpret_cast<char*>(os + 1);
  os->reqNodeName = text;
  if (reqNodeNameLen > 0) std::memcpy(text, reqNodeName, static_cast<size_t>(reqNodeNameLen));
  os->reqNodeNameLen = reqNodeNameLen;
  // With a request's node text of 10 bytes, bytes 0 to 9 hold it, byte 10 stays zero and the owner
  // pattern starts at byte 11.
  os->ownerPattern = text + reqNodeNameLen + 1;
  if (ownerPatternLen > 0) std::memcpy(os->ownerPattern, ownerPattern, static_cast<size_t>(ownerPatternLen));
  os->ownerPatternLen = ownerPatternLen;
  os->osObjType = objType;
  os->osSubdirMode = subdirMode;
  // Index -1 makes FilterText return null, so imObjectQualifies selects nothing until
  // imAddObjFilter has stored three patterns.
  os->fsFilter = os->hlFilter = os->llFilter = ObjFilterRef{-1, 0};
  os->lastFilterIndex = -1;
  TRACE(TR_OBJSET, "Inventory object session descriptor allocated %p.\n", static_cast<void*>(os));
  *out = os;
  return 0;
}

// Resolves the set in three reads: node name to node id, node id and set name to object id and
// date, and those to the volume list. Once the arguments are accepted, setType is 0 until the last
// step, so after a failed look-up imObjSetQualifies matches no set.
int imInitObjectSet(void* /*request*/, ObjSession* os, const char* setNodeName, int32_t setNodeNameLen,
                    const char* setName, int32_t setNameLen, uint8_t setType) {
  if (os == nullptr) return IM_INTERNAL;
  if (setType != 7) return 25;
  if (!Fits(setNodeName, setNodeNameLen, IM_OBJSESS_SET_NODE_SIZE, true, "backup set's node name") ||
      !Fits(setName, setNameLen, IM_OBJSESS_SET_NAME_SIZE, true, "backup set name"))
    return IM_INTERNAL;
  // The session names a set only once it is bound whole.
  os->setType = 0;
  if (setNodeNameLen > 0) std::memcpy(os->setNodeNameCopy, setNodeName, static_cast<size_t>(setNodeNameLen));
  os->setNodeNameCopy[setNodeNameLen] = '\0';
  if (setNameLen > 0) std::memcpy(os->setNameCopy, setName, static_cast<size_t>(setNameLen));
  os->setNameCopy[setNameLen] = '\0';
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Error beginning transaction for backup set %s of node %s.\n", os->setNameCopy, os->setNodeNameCopy);
    return IM_NO_MEMORY;
  }
  int32_t nodeId = 0;
  int rc = admGetNodeIdForNodeName(txn, os->setNodeNameCopy, &nodeId);
  if (rc != 0) {
    if (rc != ADM_NODE_NOT_REGISTERED) OUT_DIAG("error %d occurred getting nodeId for %s\n", rc, os->setNodeNameCopy);
    tmAbort(txn);
    return rc == 1 ? 4 : IM_INTERNAL;
  }
  uint64_t objId = 0;
  PackedDate date{};
  uint8_t flag = 0;
  // The set's rows are stored under object type 6, whereas the session and its callers name the
  // set by type 7.
  rc = imGetObjectSetAttrs(txn, nodeId, IM_BACKUPSET_FS_ID, 6, os->setNameCopy, setNameLen, &objId, &date, &flag);
  if (rc != 0) {
    tmAbort(txn);
    return rc == IM_NOT_FOUND ? IM_NOT_FOUND : IM_INTERNAL;
  }
  slist volumes = nullptr;
  char deviceClass[31] = {};
  // The object id travels as two words, the high one first: 0x0000000100000002 is passed as 1 and
  // 2.
  rc = icGetObjectSetVols(txn, date, static_cast<uint32_t>(objId >> 32), static_cast<uint32_t>(objId), &volumes,
                          deviceClass);
  tmAbort(txn);
  if (rc != 0) {
    OUT_DIAG("Error %d getting the volumes of backup set %s of node %s.\n", rc, os->setNameCopy, os->setNodeNameCopy);
    if (volumes != nullptr) PK_FREE(volumes);
    return IM_INTERNAL;
  }
  int count = 0;
  while (volumes != nullptr && volumes[count] != nullptr) ++count;
  // The old list is freed once the new one has been read and nothing below can fail. From here the
  // session owns the new list, and imEndObjSession frees it.
  if (os->setVols != nullptr) PK_FREE(os->setVols);
  os->setVols = volumes;
  // The count is held in one byte: 300 volumes are counted as 255, while setVols keeps its 300
  // entries up to the closing null.
  os->setVolCount = static_cast<uint8_t>(count < 255 ? count : 255);
  os->setNodeId = nodeId;
  os->setNodeName = os->setNodeNameCopy;
  os->setNodeNameLen = setNodeNameLen;
  os->setName = os->setNameCopy;
  os->setNameLen = setNameLen;
  os->setFsId = IM_BACKUPSET_FS_ID;
  os->setDate = date;
  os->setObjId = HiLo64{static_cast<uint32_t>(objId), static_cast<uint32_t>(objId >> 32)};
  os->setFlag = flag;
  std::memcpy(os->setDevClass, deviceClass, sizeof os->setDevClass);
  os->setDevClass[sizeof os->setDevClass - 1] = '\0';
  os->setType = setType;
  return 0;
}

// Checks the three patterns before storing one, then appends them to filterStrings and points the
// references at the new entries. A second call appends three more: the first filter uses entries 0
// to 2, the second 3 to 5. The older texts stay in the list but are no longer consulted.
int imAddObjFilter(ObjSession* os, const char* fsPattern, int32_t fsLength, const char* hlPattern, int32_t hlLength,
                   const char* llPattern, int32_t llLength) {
  if (os == nullptr) return IM_INTERNAL;
  struct Part {
    const char* pattern;
    int32_t length;
    ObjFilterRef* ref;
    const char* what;
  } parts[3] = {{fsPattern, fsLength, &os->fsFilter, "file space pattern"},
                {hlPattern, hlLength, &os->hlFilter, "high-level pattern"},
                {llPattern, llLength, &os->llFilter, "low-level pattern"}};
  // The list keeps terminated texts: a pattern with a zero byte would be
  // stored shorter than its length says.
  for (const Part& p : parts) {
    if (!Fits(p.pattern, p.length, kAnyLength, false, p.what)) return IM_INTERNAL;
    if (p.length > 0 && std::memchr(p.pattern, 0, static_cast<size_t>(p.length)) != nullptr) {
      OUT_DIAG("The %s of an object session holds a zero byte.\n", p.what);
      return IM_INTERNAL;
    }
  }
  for (int i = 0; i < 3; ++i) {
    const Part& p = parts[i];
    auto* copy = static_cast<char*>(PK_ALLOC(static_cast<size_t>(p.length) + 1));
    slist grown = nullptr;
    if (copy != nullptr) {
      if (p.length > 0) std::memcpy(copy, p.pattern, static_cast<size_t>(p.length));
      copy[p.length] = '\0';
      grown = AddString(copy, os->filterStrings);
      PK_FREE(copy);
    }
    if (grown == nullptr) {
      // The pairs not appended are unset: no object qualifies by half a
      // filter, nor by the patterns of the one before.
      for (int j = i; j < 3; ++j) *parts[j].ref = ObjFilterRef{-1, 0};
      return IM_NO_MEMORY;
    }
    os->filterStrings = grown;
    os->lastFilterIndex++;
    *p.ref = ObjFilterRef{os->lastFilterIndex, p.length};
  }
  return 0;
}

int imObjSetQualifies(ObjSession* os, const char* setNodeName, int32_t setNodeNameLen, const char* setName,
                      int32_t setNameLen, uint8_t setType) {
  // Type 0 is a session without a set; without this test two empty names with type 0 would match
  // it.
  if (os == nullptr || os->setType == 0) return 0;
  return Equal(setNodeName, setNodeNameLen, os->setNodeNameCopy, os->setNodeNameLen) &&
                 Equal(setName, setNameLen, os->setNameCopy, os->setNameLen) && setType == os->setType
             ? 1
             : 0;
}

// The order of the tests decides the answer: node and owner come first and give 23, so an object
// of another node is reported as such even if its type or names would exclude it too.
int imObjectQualifies(ObjSession* os, const char* nodeName, int32_t nodeNameLen, const char* owner, int32_t ownerLen,
                      const char* fsName, int32_t fsNameLen, char delimiter, uint8_t objType, const char* hlName,
                      int32_t hlNameLen, const char* llName, int32_t llNameLen) {
  if (os == nullptr) return IM_NOT_FOUND;
  if (!Equal(nodeName, nodeNameLen, os->osNodeName, os->osNodeNameLen)) return 23;
  if (os->osOwnerLen != 0 && !Equal(owner, ownerLen, os->osOwner, os->osOwnerLen)) return 23;
  if (os->osObjType != 255 && objType != os->osObjType) return IM_NOT_FOUND;
  int32_t fsLength = 0, hlLength = 0, llLength = 0;
  const char* fsPattern = FilterText(os, os->fsFilter, &fsLength);
  const char* hlPattern = FilterText(os, os->hlFilter, &hlLength);
  const char* llPattern = FilterText(os, os->llFilter, &llLength);
  if (fsPattern == nullptr || hlPattern == nullptr || llPattern == nullptr) return IM_NOT_FOUND;
  // The owner faces two tests: the exact one above, which an empty session owner skips, and this
  // pattern, which applies in both cases.
  if (!Match(fsName, fsNameLen, fsPattern, fsLength) || !Match(owner, ownerLen, os->ownerPattern, os->ownerPatternLen))
    return IM_NOT_FOUND;
  // A length of 2 leaves the delimiter and the match-any character and drops the tag. The local
  // length changes, the stored filter does not.
  if (IsTaggedMatchAnyDir(hlPattern, hlLength, delimiter) && !psHasUnicodeTag(fsName, fsNameLen)) hlLength = 2;
  // The low-level pattern plays no part here: a directory on the path is selected by the
  // high-level pattern alone. A miss falls through to the ordinary match at the end.
  if (objType == 2 && os->osSubdirMode == 2 &&
      MatchPath(hlName, hlNameLen, llName, llNameLen, hlPattern, hlLength, delimiter))
    return 0;
  if (objType == 2 && os->osSubdirMode == 1 && MatchTopDir(hlName, hlNameLen, llName, llNameLen, hlPattern, hlLength))
    return 0;
  return Match(hlName, hlNameLen, hlPattern, hlLength) && Match(llName, llNameLen, llPattern, llLength) ? 0
                                                                                                        : IM_NOT_FOUND;
}

// The lists are freed before the block, which holds the pointers to them. Request texts and set
// names lie inside the block and go with it.
void imEndObjSession(ObjSession** os) {
  if (os == nullptr || *os == nullptr) return;
  if ((*os)->filterStrings != nullptr) PK_FREE((*os)->filterStrings);
  if ((*os)->setVols != nullptr) PK_FREE((*os)->setVols);
  PK_FREE(*os);
  *os = nullptr;
}
