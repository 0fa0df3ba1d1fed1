// MOVE DATA, QUERY CONTENT and the CONTENTS view: the files stored on a
// storage pool volume, moved to other volumes or listed one row per
// logical file (stgadmin/README.md, "Volume contents").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_copyctl.h"
#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "sql/sql.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// Pool strategy codes as ssGetPoolInfo and the volume query return them. The bitfile layer has its
// own pair, BF_STRATEGY_DISK and BF_STRATEGY_SEQUENTIAL, so these values are translated before
// they go into a bfContentsQuery and must not be passed there directly.
constexpr int kSequential = 30;
constexpr int kDisk = 10;
// Return code of bfResolveSuperBitfile for a bitfile that holds just one logical file. It is a
// normal answer, not a failure: the callers then treat the bitfile id itself as the single file
// id.
constexpr int kNotAggregate = 1;

// A pool's strategy and data format, tested for a move.
int MovablePool(admCmdDesc* command, const char* pool, bool reconstruct) {
  // Each refusal has already been reported with its own message when this returns, so a caller
  // only passes the code on. AdmMoveData runs it on the source pool first and on the target only
  // when that is a different pool.
  int32_t id = 0, strategy = 0, format = 0;
  int rc = ssGetPoolInfo(command->transaction, pool, &id, &strategy, &format);
  if (rc == SS_LOCK_REFUSED) {
    Say(command, 2033);
    return RC_NOLOCK;
  }
  if (rc == SS_POOL_NOT_FOUND || rc == 1) {
    Say(command, 2380, pool);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  // Reconstruction is accepted only for sequential pools. Because both pools go through this test,
  // RECONSTRUCT=YES with a sequential source and a disk target is refused as well.
  if (reconstruct && strategy != kSequential) {
    Say(command, 1718);
    return RC_SYNTAX;
  }
  if (format != 0 && format != 2) {
    Say(command, 2539, pool);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The flag is written only when the value is recognised; on a false return it keeps its default.
// Callers pass the value through Upper, which folds it in place, so the text they then hand to
// BadParameter is the upper-case one.
bool YesNo(const char* value, bool* flag) {
  if (Is(value, "YES", 1)) *flag = true;
  else if (Is(value, "NO", 1)) *flag = false;
  else return false;
  return true;
}

// A message reported to the waiting stream or, without one, the console.
void Report(OutputStream* wait, admCmdDesc* command, int number, const char* insert = nullptr) {
  if (insert != nullptr) outRptf(wait, number, command->commandName, insert);
  else outRptf(wait, number, command->commandName);
}

}  // namespace

// ---------------------------------------------------------------------------
// MOVE DATA
// ---------------------------------------------------------------------------

int AdmMoveData(admCmdDesc* command) {
  char volume[SS_QUERY_VOL_NAME_SIZE] = "";
  char pool[32] = "";
  int rc = PoolVolumeOperand(command, volume, pool);
  if (rc != RC_OK) return rc;
  if (optRestoreHold()) {
    outMsgf(29054, command->commandName);
    return RC_ERROR;
  }
  std::string target;
  bool reconstruct = false, wait = false;
  // The pool named by STGPOOL is only checked for its form here. Whether it exists is found out by
  // MovablePool, after the authority check and the confirmation prompt.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "STGPOOL", 3)) {
      target = Upper(std::string(value));
      if (!ValidName(target.c_str())) {
        Say(command, 2340, target.c_str());
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "RECONSTRUCT", 6)) {
      if (!YesNo(Upper(value), &reconstruct)) return BadParameter(command, value);
    } else if (Is(keyword, "FOREGROUND", 2) || Is(keyword, "WAIT", 1)) {
      if (!YesNo(Upper(value), &wait)) return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  // Waiting is refused for the server console by comparing the administrator name. The test stands
  // after the loop because WAIT may come at any place among the keywords.
  if (wait && std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) {
    Say(command, 2043);
    return RC_SYNTAX;
  }
  // Naming the volume's own pool as the target counts as naming none: for a volume in POOLA,
  // STGPOOL=POOLA leaves this false, so the second authority check, the second pool test and the
  // two-pool prompt are all skipped.
  const bool otherPool = !target.empty() && target != pool;
  if (otherPool && (rc = Authority(command, AuthStorage(command, target.c_str()))) != RC_OK) return rc;
  // With a prompt pending the command ends here, after syntax and authority but before any pool is
  // looked up or data moved. The confirmed command runs through all the checks above again.
  if (command->prompt != 0) {
    if (otherPool) outTextf(command->outputStream, 2233, volume, target.c_str());
    else outTextf(command->outputStream, 2232, volume);
    return RC_PROMPTED;
  }
  if ((rc = MovablePool(command, pool, reconstruct)) != RC_OK) return rc;
  if (otherPool && (rc = MovablePool(command, target.c_str(), reconstruct)) != RC_OK) return rc;
  // Filled in only now because otherPool and the prompt depend on whether a target was given. From
  // here on target is never empty, so bfMoveData and the messages below can use it directly.
  if (target.empty()) target = pool;
  // A null stream stands for a move that nobody waits for. Report and the cancel message use the
  // same pointer, so their text follows the waiting administrator or goes to the console.
  OutputStream* stream = wait ? command->outputStream : nullptr;
  int32_t number = 0;
  // Filled by bfMoveData for the results that concern a volume other than the one being moved; the
  // cases that print it instead of volume depend on that.
  char second[SS_QUERY_VOL_NAME_SIZE] = "";
  rc = bfMoveData(command->transaction, volume, target.c_str(), command->scheduleName, reconstruct ? 1 : 0, &number,
                  second, stream);
  int code = RC_OK;
  // Refusals common to the volume commands are handled first and set their own return code. The
  // switch sees only what VolumeRefusal did not claim, so a result added there would never reach a
  // case below.
  if (VolumeRefusal(command, rc, volume, &code)) return code;
  switch (rc) {
    case 0:
      // A process number is announced only when one was given out, and not to the server console.
      // A number of 0 leaves the command without output but still successful.
      if (number != 0 && std::strcmp(command->adminName, "SERVER_CONSOLE") != 0)
        outTextf(command->outputStream, 2110, command->commandName, static_cast<int>(number));
      return RC_OK;
    // A cancelled move is reported and still counts as success, so a script that tests the return
    // code does not see a cancel as an error.
    case BF_CANCELLED: outRptf(stream, 1143, volume); return RC_OK;
    case BF_NO_POOL: Say(command, 2380, target.c_str()); return RC_NOTFOUND;
    case 44: Say(command, 2403, volume); return RC_ISREFERENCED;
    case 46: outTextf(command->outputStream, 2209, volume); return RC_NOTFOUND;
    case 47: Say(command, 2410, volume); return RC_NOTAVAILABLE;
    case 48: Say(command, 2411, second); return RC_NOTAVAILABLE;
    case 56: Say(command, 2424, volume); return RC_NOTAVAILABLE;
    case 57: Say(command, 2425, volume); return RC_NOTAVAILABLE;
    case 58: Say(command, 2456, second); return RC_NOTAVAILABLE;
    case 59: Say(command, 2455, second); return RC_NOTAVAILABLE;
    case BF_LOCK_REFUSED: Report(stream, command, 2033); return RC_NOLOCK;
    case BF_NO_MEMORY: Say(command, 2026); return RC_NOMEMORY;
    case BF_NO_THREAD: Say(command, 2025); return RC_NOTHREAD;
    case 85: Report(stream, command, 2027); return RC_NOLOG;
    case 86: Report(stream, command, 2028); return RC_NODB;
    case 90: outTextf(command->outputStream, 2118, volume, target.c_str()); return RC_INVDEST;
    case 112: Say(command, 1718); return RC_SYNTAX;
    default: Say(command, 2032); return RC_ERROR;
  }
}

// ---------------------------------------------------------------------------
// MOVE NODEDATA
// ---------------------------------------------------------------------------

namespace {

// Splits at commas and drops empty items, so "A,,B," gives A and B, and an empty text gives an
// empty list. Blanks are kept as part of an item, and duplicates stay in the list.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  // The bound is inclusive because a trailing comma leaves from equal to the size. substr accepts
  // that position and returns an empty item, which is dropped, and the missing comma then ends the
  // loop. For "A," from goes 0, 2 and the loop breaks.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// Releases a whole chain, a null one included. The next pointer is read before the entry is freed,
// since the entry may not be touched afterwards.
void FreeNodeList(bfMoveNodeEntry* n) {
  while (n != nullptr) {
    bfMoveNodeEntry* next = n->next;
    PK_FREE(n);
    n = next;
  }
}

}  // namespace

// MOVE NODEDATA node[,node...] FROMSTGPOOL=pool [TOSTGPOOL=pool]
// [FILESPACE=name[,name...]] [MAXPROCESS=n] [RECONSTRUCT=NO|YES]
// [WAIT=NO|YES]: the data of the nodes (of their named file spaces) moves
// out of the volumes of a sequential pool into the target pool (the pool
// itself when none is named).
int AdmMoveNodeData(admCmdDesc* command) {
  if (int rc = Positionals(command, 3, 3); rc != RC_OK) return rc;
  // Node names are folded to upper case before the split. The names given with FILESPACE are split
  // as typed, because the case of a file space name is significant in the lookup.
  std::vector<std::string> nodes = CommaList(Upper(std::string(command->tokens[2])));
  std::vector<std::string> spaces;
  std::string from, to;
  int32_t processes = 1;
  bool reconstruct = false, wait = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "FROMSTGPOOL", 5)) {
      from = Upper(std::string(value));
    } else if (Is(keyword, "TOSTGPOOL", 3)) {
      to = Upper(std::string(value));
    } else if (Is(keyword, "FILESPACE", 2)) {
      spaces = CommaList(value);
    } else if (Is(keyword, "MAXPROCESS", 4)) {
      // The range matters further down: processes is the number of times bfMoveNodeData is called,
      // so at least one call is always made and at most 999.
      if (!Digits(value, &processes) || processes < 1 || processes > 999) return BadParameter(command, value);
    } else if (Is(keyword, "RECONSTRUCT", 6)) {
      if (!YesNo(Upper(value), &reconstruct)) return BadParameter(command, value);
    } else if (Is(keyword, "WAIT", 1)) {
      if (!YesNo(Upper(value), &wait)) return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  if (nodes.empty()) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (from.empty()) return BadParameter(command, "FROMSTGPOOL");
  // An empty TOSTGPOOL is left alone here, as it is replaced by the source pool later. An empty
  // FROMSTGPOOL has been refused just above.
  for (const std::string* pool : {&from, &to})
    if (!pool->empty() && !ValidName(pool->c_str())) {
      Say(command, 2340, pool->c_str());
      return RC_SYNTAX;
    }
  // This limit guards the fsIds array of each list entry. The fill loop below adds at most one id
  // per name and has no bound check of its own, so the test must stay ahead of it.
  if (spaces.size() > static_cast<size_t>(BF_MOVE_NODE_FS_MAX)) return BadParameter(command, "FILESPACE");
  if (wait && std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) {
    Say(command, 2043);
    return RC_SYNTAX;
  }
  if (to.empty()) to = from;
  // Authority is needed for the source pool and, when it differs, for the target too. Both are
  // checked before the pools are looked up, so a caller without authority does not learn whether a
  // pool exists.
  int rc = Authority(command, AuthStorage(command, from.c_str()));
  if (rc == RC_OK && to != from) rc = Authority(command, AuthStorage(command, to.c_str()));
  if (rc != RC_OK) return rc;
  int32_t fromId = 0, toId = 0, strategy = 0, toStrategy = 0, format = 0;
  // The first pass looks up the source pool, the second the target, and each puts id and strategy
  // in its own variables. If both names are the same the pool is simply read twice.
  for (int k = 0; k < 2; ++k) {
    const std::string& pool = k == 0 ? from : to;
    rc = ssGetPoolInfo(command->transaction, pool.c_str(), k == 0 ? &fromId : &toId, k == 0 ? &strategy : &toStrategy,
                       &format);
    if (rc == SS_POOL_NOT_FOUND || rc == 1) {
      Say(command, 2380, pool.c_str());
      return RC_NOTFOUND;
    }
    // A refused lock keeps its code so that CommonResult can name it; any other failure is folded
    // into -1, the general error.
    if (rc != 0) return CommonResult(command, rc == SS_LOCK_REFUSED ? rc : -1);
  }
  // Data can be taken only out of a sequential pool, and neither pool may have a negative id. The
  // target's strategy plays no part in this test.
  if (strategy != kSequential || fromId < 0 || toId < 0) {
    outTextf(command->outputStream, 2118, from.c_str(), to.c_str());
    return RC_INVDEST;
  }
  bfMoveNodeEntry* list = nullptr;
  // Builds one entry per node. Every error return inside the loop frees the entries linked so far,
  // so a failure at the third node releases the first two before its message is issued.
  for (const std::string& name : nodes) {
    int32_t nodeId = 0;
    if (admGetNodeIdForNodeName(command->transaction, name.c_str(), &nodeId) != 0) {
      FreeNodeList(list);
      outTextf(command->outputStream, 2146, command->commandName, name.c_str());
      return RC_NOTFOUND;
    }
    auto* e = static_cast<bfMoveNodeEntry*>(PK_ALLOC(sizeof(bfMoveNodeEntry)));
    if (e == nullptr) {
      FreeNodeList(list);
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    // Clearing the entry sets fsCount to 0, which the loop below uses as the index of the next
    // free slot in fsIds.
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->nodeId = nodeId;
    e->allFs = spaces.empty() ? 1 : 0;
    // A file space is looked up per node, because ids belong to a node. A name that one node does
    // not have is skipped silently, so with FILESPACE=/a,/b a node that owns only /b gets an entry
    // with fsCount 1.
    for (const std::string& fs : spaces) {
      int32_t fsId = 0;
      if (imGetFsId(command->transaction, nodeId, fs.c_str(), static_cast<int32_t>(fs.size()), &fsId) == 0)
        e->fsIds[e->fsCount++] = fsId;
    }
    // New entries go to the front, so nodes A,B,C end up linked as C, B, A. The entry is linked
    // before the check below so that FreeNodeList releases it together with the others.
    e->next = list;
    list = e;
    // If none of the named file spaces exists on this node the whole command is refused, even when
    // other nodes do have them. No data has been moved at this point.
    if (e->allFs == 0 && e->fsCount == 0) {
      FreeNodeList(list);
      Say(command, 2034);
      return RC_NOTFOUND;
    }
  }
  // The waiter lives on this stack frame and its address is handed to the copy control. Once the
  // move has begun with WAIT=YES, the function may return only after bfWaitCopyDone.
  bfCopyWait waiter;
  if (wait) bfInitCopyWait(&waiter);
  bfCopyCtl* c = nullptr;
  rc = bfBeginMoveNodeData(strategy, fromId, toId, from.c_str(), to.c_str(), processes, reconstruct ? 1 : 0, list,
                           command->commandName, wait ? command->outputStream : nullptr, &c, wait ? &waiter : nullptr);
  if (rc != 0) {
    if (wait) bfDestroyCopyWait(&waiter);
    switch (rc) {
      case 31: Say(command, 1265, from.c_str()); return RC_INUSE;
      case BF_MOVE_NODE_RUNNING: Say(command, 2405, from.c_str()); return RC_INUSE;
      case BF_LOCK_REFUSED: Say(command, 2033); return RC_NOLOCK;
      case BF_NO_MEMORY:
      case 18: Say(command, 2026); return RC_NOMEMORY;
      case BF_NO_THREAD: Say(command, 2025); return RC_NOTHREAD;
      default: Say(command, 2032); return RC_ERROR;
    }
  }
  // One call per requested process, all working on the same control block. Each call that yields a
  // number is announced separately, so MAXPROCESS=3 can print up to three lines.
  for (int32_t i = 0; i < processes; ++i) {
    int32_t number = 0;
    bfMoveNodeData(c, &number);
    if (number != 0 && std::strcmp(command->adminName, "SERVER_CONSOLE") != 0)
      outTextf(command->outputStream, 2110, command->commandName, static_cast<int>(number));
  }
  if (!wait) return RC_OK;
  int failed = bfWaitCopyDone(&waiter);
  bfDestroyCopyWait(&waiter);
  return failed != 0 ? RC_ERROR : RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY CONTENT and the CONTENTS rows
// ---------------------------------------------------------------------------

namespace {

// kAny is 0, so a filter that is left untouched lets everything through. The yes and no values are
// distinct from it because "not asked" and "asked for no" lead to different results.
enum Tri { kAny = 0, kYes = 1, kNo = 2 };

// The collected QUERY CONTENT operands. ReadContentKeywords fills and validates them, after which
// they are only read. Bitfile-level fields are used by BitfilePasses, file-level ones by
// FirstFilePasses, and count, fromEnd and format steer the listing itself.
struct ContentFilter {
  std::string node;                 // encoded pattern, empty: any
  std::string fs;                   // encoded pattern, empty: any
  bool fsGiven = false;
  int32_t count = 0;                // 0: no limit
  bool fromEnd = false;
  int32_t typeMask = 0;             // 0: any; else 1 backup, 2 archive, 4 space-managed
  int damaged = kAny;
  int copied = kAny;
  int nameType = 0;                 // 0 SERVER, 1 UNICODE, 2 FSID
  int codeType = 0;                 // 0 BOTH, 1 UNICODE, 2 NONUNICODE
  int format = 0;                   // 0 STANDARD, 1 DETAILED, 2 GUI
  int32_t fsIdWanted = -1;
};

// One logical file of a listed bitfile.
struct ContentRow {
  std::string node, type, fs, file, fsHex, fileHex;
  int32_t copyType = 0;
  int32_t fsId = 0;
  int32_t position = 0, files = 1;
  bool aggregated = false;
  uint64_t size = 0;
  int32_t segment = 0, segments = 0;
  bool sequential = true;
  bool cached = false;
};

// The length is tested first because the tag sits at the end of the name: a name shorter than the
// tag cannot carry it and must not be handed to psHasUnicodeTag.
bool EndsWithTag(const std::string& name) {
  return name.size() >= static_cast<size_t>(UNICODE_TAG_LENGTH) &&
         psHasUnicodeTag(name.c_str(), static_cast<int>(name.size()));
}

std::string Hex(const std::string& text) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes of 0x80 and above shift to an index from 8 to 15.
  // With a signed char they would give a negative index. Byte 0xC3, for example, becomes "C3".
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The display form of a name that carries the Unicode tag: converted to the
// local code page without the tag.
std::string Display(const std::string& name, std::string* hex) {
  // The hex form stays empty for an untagged name, and the callers rely on that: an empty hex text
  // becomes NULL in the CONTENTS view.
  hex->clear();
  if (!EndsWithTag(name)) return name;
  std::string bare = name.substr(0, name.size() - UNICODE_TAG_LENGTH);
  *hex = Hex(bare);
  char local[2048] = "";
  int got = 0;
  // If the conversion fails, the tagless UTF-8 bytes are returned instead, so the row is still
  // listed. The hex form was set beforehand and is therefore available in either case.
  if (psConvertStr(bare.c_str(), static_cast<int>(bare.size()), PS_CP_UTF8, local, sizeof local - 1, &got, PS_CP_LOCAL) == PS_OK && got >= 0) {
    local[got < static_cast<int>(sizeof local) ? got : static_cast<int>(sizeof local) - 1] = '\0';
    return local;
  }
  return bare;
}

std::string TypeText(int32_t copyType) {
  switch (copyType) {
    case 1: return MessageText(23449);
    case 2: return MessageText(23451);
    case 4: return MessageText(23457);
    default: return MessageText(23400);
  }
}

// Resolves one logical file: 0, 8 (no longer known), or another code.
int ResolveFile(tmTxnDesc* t, uint64_t objId, ContentRow* r, std::string* rawFs) {
  // A single block holds the four output buffers one behind the other: node, file space, object
  // name and a further text. The pointers below are offsets into it, so a changed size must be
  // changed in both places, and only node may be freed.
  auto* node = static_cast<char*>(PK_ALLOC(65 + IM_FS_NAME_MAX + 1 + IM_OBJ_NAME_SIZE + 2001));
  if (node == nullptr) return 83;
  char* fs = node + 65;
  char* obj = fs + IM_FS_NAME_MAX + 1;
  char* text = obj + IM_OBJ_NAME_SIZE;
  node[0] = fs[0] = obj[0] = text[0] = '\0';
  int copyType = 0;
  int32_t fsId = 0;
  int rc = imResolveObject(t, objId, &copyType, node, fs, obj, text, 1, &fsId);
  // The row and rawFs are written only on success. rawFs keeps the stored name with its tag, which
  // the filters need, while the row gets the display form.
  if (rc == 0) {
    r->node = node;
    r->copyType = copyType;
    r->type = TypeText(copyType);
    *rawFs = fs;
    r->fs = Display(fs, &r->fsHex);
    r->file = Display(obj, &r->fileHex);
    r->fsId = fsId;
  }
  PK_FREE(node);
  return rc;
}

// Whether a bitfile's first file passes the node, file-space, type and
// code-type filters.
bool FirstFilePasses(tmTxnDesc* t, const ContentFilter& f, const ContentRow& r, const std::string& rawFs) {
  // An empty pattern means that no filter was given. The stored file space name is matched rather
  // than the display form, since converting it could change the characters and drops the tag.
  if (!f.node.empty() &&
      Match(r.node.c_str(), static_cast<int>(r.node.size()), f.node.c_str(), static_cast<int>(f.node.size())) == 0)
    return false;
  std::string pattern = f.fs;
  // A file space id has meaning only within a node, so the wanted id is turned into a name again
  // for each bitfile's node. The names are then compared exactly, so wildcard characters in a file
  // space name have no effect here. A node without that id does not pass.
  if (f.nameType == 2) {
    int32_t nodeId = 0;
    if (admGetNodeIdForNodeName(t, r.node.c_str(), &nodeId) != 0) return false;
    char name[IM_FS_NAME_MAX + 1] = "";
    if (imGetFsName(t, nodeId, f.fsIdWanted, name) != 0) return false;
    pattern = name;
    if (rawFs != pattern) return false;
  } else if (!pattern.empty() &&
             Match(rawFs.c_str(), static_cast<int>(rawFs.size()), pattern.c_str(),
                   static_cast<int>(pattern.size())) == 0) {
    return false;
  }
  // The mask holds a single type, so equality is enough. With TYPE=ARCHIVE the mask is 2 and only
  // files of copy type 2 pass.
  if (f.typeMask != 0 && f.typeMask != r.copyType) return false;
  if (f.codeType == 1 && !EndsWithTag(rawFs)) return false;
  if (f.codeType == 2 && EndsWithTag(rawFs)) return false;
  return true;
}

// The bitfile-level filters of the contents query's flags.
bool BitfilePasses(const ContentFilter& f, const bfContentsQuery& q) {
  // A damaged cached copy is passed over whatever filters were given, even with DAMAGED=YES.
  // Cached copies are also left out as soon as COPIED is YES or NO, before hasCopies is looked at.
  if (f.damaged == kYes && q.damaged == 0) return false;
  if (f.damaged == kNo && q.damaged != 0) return false;
  if (q.cached != 0 && q.damaged != 0) return false;
  if (f.copied != kAny && q.cached != 0) return false;
  if (f.copied == kYes && q.hasCopies == 0) return false;
  if (f.copied == kNo && q.hasCopies != 0) return false;
  return true;
}

// The rows of one bitfile into `emit` (called per row, returning false to
// stop): 0, or a code that ends the listing. With `only` (ids in ascending
// order) only those logical files are listed.
template <typename Emit>
int BitfileRows(tmTxnDesc* t, const ContentFilter& f, const bfContentsQuery& q, int32_t strategy, Emit emit,
                bool* stop, const std::vector<uint64_t>* only) {
  uint64_t* list = nullptr;
  int32_t count = 0;
  // Stands in as a list of one when the bitfile is not an aggregate. It is a local variable, so
  // the release at the end compares the list with its address and frees only what
  // bfResolveSuperBitfile allocated.
  uint64_t self = q.bitfileId;
  bool aggregated = true;
  int rc = bfResolveSuperBitfile(t, q.serverId, q.bitfileId, &list, &count);
  if (rc == kNotAggregate || (rc == 0 && count == 0)) {
    if (list != nullptr) PK_FREE(list);
    list = &self;
    count = 1;
    aggregated = false;
  } else if (rc != 0) {
    return rc;
  }
  int result = 0;
  bool first = true;
  for (int32_t k = 0; k < count && !*stop; ++k) {
    // From the end, the files are visited backwards but keep their own position. With count 5 the
    // first pass gives i = 4, which is shown as 5/5, and the last gives i = 0, shown as 1/5.
    const int32_t i = f.fromEnd ? count - 1 - k : k;
    ContentRow r;
    std::string rawFs;
    rc = ResolveFile(t, list[i], &r, &rawFs);
    // A file that is no longer known is skipped without using up the filter test below, which then
    // falls to the next file that does resolve.
    if (rc == 8) continue;
    if (rc != 0) {
      result = rc;
      break;
    }
    // The filters are tested once, on the first file that resolves, and decide for the entire
    // bitfile: a mismatch ends the loop with no rows and result 0, and the caller goes on to the
    // next bitfile. The test runs before the damaged-file selection, so a file that is not listed
    // can still decide.
    if (first) {
      first = false;
      if (!FirstFilePasses(t, f, r, rawFs)) break;
    }
    // binary_search needs the ids in ascending order; with an unsorted vector files could be left
    // out silently.
    if (only != nullptr && !std::binary_search(only->begin(), only->end(), list[i])) continue;
    r.aggregated = aggregated;
    r.position = i + 1;
    r.files = count;
    // The size is that of the whole bitfile, so every file of an aggregate shows the same number
    // and adding up the rows counts it repeatedly.
    r.size = q.size;
    r.sequential = strategy == kSequential;
    r.segment = q.segment + 1;
    r.segments = q.numSegments;
    r.cached = q.cached != 0;
    if (!emit(r)) *stop = true;
  }
  if (list != &self) PK_FREE(list);
  return result;
}

// Returns 0 when the value is recognised and -1 otherwise, leaving out unchanged in that case.
int TriValue(const char* value, int* out) {
  if (Is(value, "YES", 1)) *out = kYes;
  else if (Is(value, "NO", 1)) *out = kNo;
  else if (Is(value, "ANY", 3)) *out = kAny;
  else return -1;
  return 0;
}

// Sizes from 1048576 bytes on are given in megabytes with two decimals, smaller ones as a plain
// byte count. 1572864 gives "1.50" with the flag set, 1048575 gives "1048575" without it, and the
// caller adds the unit according to the flag.
std::string SizeText(uint64_t size, bool* megabytes) {
  char text[64];
  *megabytes = size >= 1048576ULL;
  if (*megabytes) std::snprintf(text, sizeof text, "%.2f", static_cast<double>(size) / 1048576.0);
  else std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(size));
  return text;
}

std::string Fraction(int32_t a, int32_t b) { return std::to_string(a) + "/" + std::to_string(b); }

// One output column. The id selects the value in Value, and forms tells which formats show the
// column; bit n belongs to format n, so (forms >> format) & 1 is the test.
struct OutColumn {
  int width, alignment, heading, id;
  int forms;  // bit 0 standard, 1 detailed, 2 gui
};
const OutColumn kStandard[] = {{15, 0, 23290, 700, 1}, {4, 0, 23380, 536, 1},  {10, 0, 23131, 200, 1},
                               {4, 1, 25264, 209, 1},  {38, 0, 23375, 960, 1}};
// Shared by the detailed and GUI formats. A forms value of 6 sets bits 1 and 2 and puts the column
// in both, 4 only in the GUI form. This gives 11 columns for DETAILED and 13 for GUI.
const OutColumn kDetailed[] = {
    {30, 0, 23290, 700, 6}, {4, 0, 23380, 536, 6},  {4, 0, 23381, 537, 4},   {11, 0, 23131, 200, 6},
    {11, 0, 25266, 1246, 6}, {4, 1, 25264, 209, 6}, {60, 0, 23375, 960, 6},  {60, 0, 25268, 1248, 6},
    {10, 1, 23374, 965, 6}, {12, 1, 23376, 961, 6}, {10, 1, 23377, 962, 6},  {3, 2, 23378, 963, 6},
    {3, 2, 23379, 964, 4}};

// Writes exactly one table cell for each call, with an empty text for an unknown id, so that the
// cells of a row stay in step with the columns declared by emit.
void Value(OutputStream* out, const ContentRow& r, int id, int format) {
  auto text = [&](const std::string& s) { outTabString(out, id, s.c_str(), static_cast<int>(s.size())); };
  switch (id) {
    case 700: text(r.node); break;
    case 536: text(r.type); break;
    case 537: outTabInt(out, id, r.copyType == 1 ? 41 : r.copyType == 2 ? 40 : r.copyType == 4 ? 42 : -9999); break;
    case 200: text(r.fs); break;
    // The hex names appear only in the detailed format. The GUI form has the same column and gets
    // an empty text, which keeps its cell count right.
    case 1246: text(format == 1 ? r.fsHex : std::string()); break;
    case 209: text(std::to_string(r.fsId)); break;
    case 960: text(r.file); break;
    case 1248: text(format == 1 ? r.fileHex : std::string()); break;
    case 965: text(r.aggregated ? Fraction(r.position, r.files) : MessageText(23402)); break;
    // A size in megabytes consists of two strings, number and unit. The aggregate calls around
    // them make the table treat the pair as one cell.
    case 961: {
      bool mb = false;
      std::string size = SizeText(r.size, &mb);
      if (mb) {
        outTabBeginAggr(out);
        text(size);
        std::string unit = MessageText(23553);
        outTabString(out, id, unit.c_str(), static_cast<int>(unit.size()));
        outTabEndAggr(out);
      } else {
        text(size);
      }
      break;
    }
    case 962: text(r.sequential ? Fraction(r.segment, r.segments) : std::string()); break;
    case 963: text(MessageText(r.cached ? 23401 : 23402)); break;
    case 964: outTabInt(out, id, r.cached ? 1 : 0); break;
    default: text(""); break;
  }
}

int ReadContentKeywords(admCmdDesc* command, ContentFilter* f) {
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "FORMAT", 1)) {
      Upper(value);
      if (Is(value, "STANDARD", 1)) f->format = 0;
      else if (Is(value, "DETAILED", 1)) f->format = 1;
      else if (Is(value, "GUI", 1)) f->format = 2;
      else return BadParameter(command, value);
    } else if (Is(keyword, "NODE", 1)) {
      f->node = Upper(std::string(value));
      if (f->node.size() > 64) {
        Say(command, 2143, f->node.c_str());
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "FILESPACE", 2)) {
      f->fs = value;
      f->fsGiven = true;
      if (f->fs.size() > static_cast<size_t>(IM_FS_NAME_MAX)) {
        Say(command, 2153, value);
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "COUNT", 3)) {
      // A leading minus asks for files from the end: COUNT=-5 gives fromEnd and 5, and a bare
      // minus means the last file. Zero is refused because a count of 0 stands for no limit. A
      // repeated COUNT replaces both the direction and the number.
      const char* digits = value;
      f->fromEnd = value[0] == '-';
      if (f->fromEnd) ++digits;
      if (f->fromEnd && *digits == '\0') {
        f->count = 1;
        continue;
      }
      int32_t n = 0;
      if (!Digits(digits, &n) || n <= 0) return BadParameter(command, value);
      f->count = n;
    } else if (Is(keyword, "TYPE", 1)) {
      Upper(value);
      if (Is(value, "ANY", 3)) f->typeMask = 0;
      else if (Is(value, "BACKUP", 1)) f->typeMask = 1;
      else if (Is(value, "ARCHIVE", 1)) f->typeMask = 2;
      else if (Is(value, "SPACEMANAGED", 2)) f->typeMask = 4;
      else return BadParameter(command, value);
    } else if (Is(keyword, "DAMAGED", 2)) {
      if (TriValue(Upper(value), &f->damaged) != 0) return BadParameter(command, value);
    } else if (Is(keyword, "COPIED", 3)) {
      if (TriValue(Upper(value), &f->copied) != 0) return BadParameter(command, value);
    } else if (Is(keyword, "NAMETYPE", 5)) {
      Upper(value);
      if (Is(value, "SERVER", 6)) f->nameType = 0;
      else if (Is(value, "UNICODE", 3)) f->nameType = 1;
      else if (Is(value, "FSID", 4)) f->nameType = 2;
      else return BadParameter(command, value);
    } else if (Is(keyword, "CODETYPE", 5)) {
      Upper(value);
      if (Is(value, "BOTH", 4)) f->codeType = 0;
      else if (Is(value, "UNICODE", 3)) f->codeType = 1;
      else if (Is(value, "NONUNICODE", 6)) f->codeType = 2;
      else return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  // The combinations.
  const bool fsNamed = f->fsGiven && f->fs != "*";
  // NAMETYPE needs a file space other than "*", while CODETYPE refuses one, so the two can never
  // be in effect together. CODETYPE without FILESPACE is treated as FILESPACE=*.
  if (f->nameType != 0 && !fsNamed) return BadParameter(command, "NAMETYPE");
  if (f->codeType != 0 && fsNamed) return BadParameter(command, "CODETYPE");
  if (f->codeType != 0 && !f->fsGiven) {
    f->fs = "*";
    f->fsGiven = true;
  }
  // The name is converted or read as a number while it is still the text as typed. This must
  // happen before the pattern is encoded further down, since encoding rewrites the characters in
  // place.
  if (f->nameType == 1) {
    char utf8[IM_FS_NAME_MAX + 2] = "";
    int got = 0;
    if (psConvertStr(f->fs.c_str(), static_cast<int>(f->fs.size()), PS_CP_LOCAL, utf8, IM_FS_NAME_MAX + 1, &got, PS_CP_UTF8) != PS_OK) {
      outMsgf(2018, "QUERY CONTENT", "NAMETYPE", f->fs.c_str());
      return RC_ERROR;
    }
    f->fs.assign(utf8, static_cast<size_t>(got > 0 ? got : 0));
  } else if (f->nameType == 2) {
    if (!Digits(f->fs.c_str(), &f->fsIdWanted)) return BadParameter(command, f->fs.c_str());
  }
  auto encode = [](std::string* s) {
    if (!s->empty()) EncodePattern(s->data(), static_cast<int>(s->size()));
  };
  encode(&f->node);
  // Determined before the encoding, after which the text can no longer be compared with "*".
  const bool everySpace = f->fsGiven && f->fs == "*";
  // With NAMETYPE=FSID the text is only the digits of an id. FirstFilePasses replaces it with the
  // name found for that id, so it is not a pattern and is not encoded.
  if (f->nameType != 2) encode(&f->fs);
  if (everySpace && f->codeType != 2)
    f->fs.append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  return RC_OK;
}

}  // namespace

int AdmQueryContents(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int rc = VolumeToken(command);
  if (rc != RC_OK) return rc;
  char volume[SS_QUERY_VOL_NAME_SIZE] = "";
  if ((rc = ResolveVolume(command, command->tokens[2], volume)) != RC_OK) return rc;
  ContentFilter f;
  if ((rc = ReadContentKeywords(command, &f)) != RC_OK) return rc;
  tmTxnDesc* t = command->transaction;
  auto* vq = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (vq == nullptr) return CommonResult(command, SS_MEMORY);
  std::memset(static_cast<void*>(vq), 0, sizeof *vq);
  vq->volPattern = volume;
  rc = ssOpenQueryVolume(t, vq);
  if (rc != 0) {
    PK_FREE(vq);
    return CommonResult(command, rc == SS_LOCK_REFUSED ? rc : -1);
  }
  bool found = false;
  int32_t volId = 0, poolId = 0, strategy = 0;
  // The volume name is used as a query pattern, so each result is compared exactly and the loop
  // stops at the match. The needed fields are copied out because the query block is freed before
  // they are used.
  while ((rc = ssGetNextVolume(vq)) == 0)
    if (std::strcmp(vq->volName, volume) == 0) {
      found = true;
      volId = vq->volId;
      poolId = vq->poolId;
      strategy = vq->strategy;
      break;
    }
  ssCloseQueryVolume(vq);
  PK_FREE(vq);
  if (!found) {
    // rc still holds the result of the last ssGetNextVolume call. It separates a failed search,
    // which is an error, from one that came to its end without the volume.
    if (rc != 0 && rc != SS_END_OF_QUERY) return CommonResult(command, -1);
    Say(command, 2401, volume);
    return RC_NOTFOUND;
  }
  // Volumes in a pool with a negative id do not accept the COPIED filter. This can be tested only
  // now, since the pool is not known while the keywords are being read.
  if (f.copied != kAny && poolId < 0) {
    Say(command, 2042);
    return RC_SYNTAX;
  }
  bfContentsQuery q{};
  q.volId = volId;
  q.strategy = strategy == kDisk ? BF_STRATEGY_DISK : BF_STRATEGY_SEQUENTIAL;
  q.direction = f.fromEnd ? 1 : 0;
  // The condition reads as (damaged filter given or disk volume) ? 1 : 0. Disk volumes are checked
  // without DAMAGED too, because BitfilePasses looks at the damaged state of cached copies in
  // every query.
  q.damagedCheck = f.damaged != kAny || strategy == kDisk ? 1 : 0;
  q.copiesCheck = f.copied != kAny ? 1 : 0;
  rc = bfOpenQueryContents(t, &q);
  if (rc != 0) return CommonResult(command, rc == BF_LOCK_REFUSED ? SS_LOCK_REFUSED : -1);
  int shown = 0, passed = 0;
  bool stop = false;
  // BitfileRows takes this by value, but the captures are references, so shown counts across all
  // bitfiles. The table is begun with the first row; a query without rows therefore never opens
  // one.
  auto emit = [&](const ContentRow& r) {
    if (shown == 0) {
      int n = 0;
      if (f.format == 0) n = 5;
      else for (const OutColumn& c : kDetailed) n += (c.forms >> f.format) & 1;
      // The column count given here must equal the number of outTabColumn calls that follow, which
      // is why the count and the loop use the same test on forms.
      outBeginTable(out, n);
      if (f.format == 0) {
        for (const OutColumn& c : kStandard) outTabColumn(out, c.width, c.alignment, c.heading);
      } else {
        for (const OutColumn& c : kDetailed)
          if ((c.forms >> f.format) & 1) outTabColumn(out, c.width, c.alignment, c.heading);
      }
    }
    ++shown;
    if (f.format == 0) {
      for (const OutColumn& c : kStandard) Value(out, r, c.id, f.format);
    } else {
      for (const OutColumn& c : kDetailed)
        if ((c.forms >> f.format) & 1) Value(out, r, c.id, f.format);
    }
    // The limit counts listed files, not bitfiles. With COUNT=3 the third row returns false, which
    // stops BitfileRows even in the middle of an aggregate and then ends the outer loop through
    // stop.
    return f.count == 0 || shown < f.count;
  };
  int result = RC_OK;
  while (!stop) {
    rc = bfGetNextContents(&q);
    if (rc == BF_CONTENTS_END) break;
    if (rc != 0) {
      result = rc == BF_LOCK_REFUSED ? RC_NOLOCK : RC_ERROR;
      break;
    }
    if (!BitfilePasses(f, q)) {
      ++passed;
      continue;
    }
    // Of a damaged copy whose damaged files an audit recorded, DAMAGED=YES
    // lists those files alone; without a record every file is listed.
    std::vector<uint64_t> damagedFiles;
    if (f.damaged == kYes && q.damaged != 0) {
      uint64_t* ids = nullptr;
      int32_t n = 0;
      rc = bfGetDamagedFiles(t, q.serverId, q.bitfileId, poolId, q.strategy, &ids, &n);
      if (rc != 0) {
        result = RC_ERROR;
        break;
      }
      // The ids are copied into the vector so that the block can be freed at once. When n is 0 the
      // vector stays empty and a null pointer goes to BitfileRows, which then lists every file.
      damagedFiles.assign(ids, ids + n);
      if (ids != nullptr) PK_FREE(ids);
    }
    rc = BitfileRows(t, f, q, strategy, emit, &stop, damagedFiles.empty() ? nullptr : &damagedFiles);
    if (rc != 0) {
      result = RC_ERROR;
      break;
    }
  }
  bfCloseQueryContents(&q);
  TRACE(58, "QUERY CONTENT: %d files listed, %d bitfiles passed over.\n", shown, passed);
  // An error can come after rows were already written. The open table is ended first, so that the
  // message does not land inside it; with no rows there is no table to end.
  if (result != RC_OK) {
    if (shown > 0) outEndTable(out);
    Say(command, result == RC_NOLOCK ? 2033 : 2032);
    return result;
  }
  return EndQueryTable(command, out, shown);
}

// ---------------------------------------------------------------------------
// The CONTENTS view
// ---------------------------------------------------------------------------

namespace {

// Cursor of the view, kept between fetches. It nests three levels: the volumes, the bitfiles of
// the current volume and the logical files of the current bitfile. filesOwned tells whether files
// was allocated or points to self inside this structure.
struct contentQueryDesc {
  VolumeQuery volumes;
  bfContentsQuery contents;
  int32_t contentsOpen;
  uint64_t* files;
  int32_t filesOwned;
  int32_t fileCount;
  int32_t nextFile;
  uint64_t self;
  int32_t aggregated;
  int32_t strategy;
  int32_t done;  // no volume qualifies
  char nodeName[65];
  char fsName[IM_FS_NAME_MAX + 1];
};

// Only an owned list is freed, since files may point to self. With both fileCount and nextFile at
// 0, the next fetch sees the list as used up and reads another bitfile.
void FreeFiles(contentQueryDesc* c) {
  if (c->filesOwned != 0 && c->files != nullptr) PK_FREE(c->files);
  c->files = nullptr;
  c->filesOwned = 0;
  c->fileCount = 0;
  c->nextFile = 0;
}

// Can be called in any state of the cursor, also when no contents query is open or it was called
// before, because it clears what it releases.
void CloseContents(contentQueryDesc* c) {
  if (c->contentsOpen != 0) bfCloseQueryContents(&c->contents);
  c->contentsOpen = 0;
  FreeFiles(c);
}

// Works on the volume that the volume query currently stands on, so a successful ssGetNextVolume
// must come first. contentsOpen is set only after the open succeeded, which keeps CloseContents
// from closing a query that never started.
int OpenContents(contentQueryDesc* c, tmTxnDesc* t) {
  std::memset(static_cast<void*>(&c->contents), 0, sizeof c->contents);
  c->strategy = c->volumes.strategy;
  c->contents.volId = c->volumes.volId;
  c->contents.strategy = c->strategy == kDisk ? BF_STRATEGY_DISK : BF_STRATEGY_SEQUENTIAL;
  int rc = bfOpenQueryContents(t, &c->contents);
  if (rc == BF_LOCK_REFUSED) {
    OUT_DIAG("Lock Conflict in the CONTENTS iterator.~");
    return SQL_TABLE_FAILURE;
  }
  if (rc != 0) {
    OUT_DIAG("Unnexpected RC (%d) from bfOpenQueryContents.~", rc);
    return SQL_TABLE_FAILURE;
  }
  c->contentsOpen = 1;
  return 0;
}

int OpenVolumeQuery(contentQueryDesc* c, tmTxnDesc* t) {
  std::memset(static_cast<void*>(&c->volumes), 0, sizeof c->volumes);
  return ssOpenQueryVolume(t, &c->volumes);
}

}  // namespace

// The order is fixed by AdmCONTENTS_Fetch, which fills v by position. The value before the heading
// number is 1 for SEGMENT and the two hex names, the same columns that Fetch may set to NULL.
const SqlColumnDesc AdmCONTENTS_ColumnVect[ADM_CONTENTS_DEGREE] = {
    {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4097, 0, 0, 23181},     {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"TYPE", SQL_TYPE_VARCHAR, 20, 0, 0, 23380},              {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23131},
    {"FILE_NAME", SQL_TYPE_VARCHAR, 1538, 0, 0, 23375},       {"AGGREGATED", SQL_TYPE_VARCHAR, 20, 0, 0, 23374},
    {"FILE_SIZE", SQL_TYPE_DECIMAL, 18, 0, 0, 23376},         {"SEGMENT", SQL_TYPE_VARCHAR, 20, 0, 1, 23377},
    {"CACHED", SQL_TYPE_VARCHAR, 20, 0, 0, 23378},            {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
    {"FILESPACE_HEXNAME", SQL_TYPE_VARCHAR, 64, 0, 1, 25266}, {"FILE_HEXNAME", SQL_TYPE_VARCHAR, 1538, 0, 1, 25268},
};
const SqlIndexDesc AdmCONTENTS_IndexVect[1] = {{0, 0}};

// The cursor is handed out only when the volume query is open; otherwise the caller is left with a
// null pointer and nothing to close. No volume is read yet, as that is done by Reset or the first
// Fetch.
int AdmCONTENTS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<contentQueryDesc*>(PK_ALLOC(sizeof(contentQueryDesc)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "contentQueryDesc", static_cast<int>(sizeof(contentQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  if (OpenVolumeQuery(c, static_cast<tmTxnDesc*>(context)) != 0) {
    OUT_DIAG("Error opening ss query for CONTENTS table.~");
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

int AdmCONTENTS_Reset(void* cursor, void* context, SqlValue** start, int prefixCount, int inclusive) {
  auto* c = static_cast<contentQueryDesc*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmCONTENTS_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  auto* t = static_cast<tmTxnDesc*>(context);
  // Both queries are closed before the new one is opened, because OpenVolumeQuery clears the
  // volume query block and would wipe the state needed to close the old one. done is cleared for
  // the same reason of starting afresh.
  CloseContents(c);
  ssCloseQueryVolume(&c->volumes);
  c->done = 0;
  if (OpenVolumeQuery(c, t) != 0) {
    OUT_DIAG("Error opening ss query for CONTENTS table.~");
    return SQL_TABLE_FAILURE;
  }
  // Without a start value the cursor is left before the first volume with no contents open, and
  // Fetch moves on to that volume by itself.
  if (prefixCount <= 0 || start == nullptr || start[0] == nullptr) return 0;
  // A negative value asks for no rows at all. A positive one accepts volumes from the start value
  // on, and 0 only those after it: with volumes V1, V2, V3 and start value V2, the scan begins at
  // V2 or at V3.
  if (inclusive < 0) {
    c->done = 1;
    return 0;
  }
  // A restriction value that is not a character value compares as an
  // empty text.
  std::string bound;
  AdmSQLStartKeyText(start, prefixCount, &bound);
  for (;;) {
    int rc = ssGetNextVolume(&c->volumes);
    if (rc == SS_END_OF_QUERY) {
      c->done = 1;
      return 0;
    }
    if (rc != 0) {
      OUT_DIAG("Error opening ss query for CONTENTS table.~");
      return SQL_TABLE_FAILURE;
    }
    int cmp = CompareNstr(c->volumes.volName, static_cast<int>(std::strlen(c->volumes.volName)), bound.c_str(),
                          static_cast<int>(bound.size()));
    if (inclusive > 0 ? cmp >= 0 : cmp > 0) break;
  }
  // The loop stopped on a qualifying volume, so its contents are opened right here. If that were
  // left to Fetch, it would call ssGetNextVolume first and lose this volume. Later volumes are not
  // compared again, which relies on the query returning them in ascending name order.
  return OpenContents(c, t);
}

int AdmCONTENTS_Fetch(void* cursor, void* context, SqlValue** v) {
  auto* c = static_cast<contentQueryDesc*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmCONTENTS_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  if (c->done != 0) return SQL_NO_MORE_ROWS;
  auto* t = static_cast<tmTxnDesc*>(context);
  // Each pass makes sure that a volume is open and a file is waiting, then tries to build one row.
  // Empty volumes and files that do not resolve lead to another pass, so a return of 0 always
  // comes with a filled row.
  for (;;) {
    if (c->contentsOpen == 0) {
      int rc = ssGetNextVolume(&c->volumes);
      if (rc == SS_END_OF_QUERY) return SQL_NO_MORE_ROWS;
      if (rc != 0) return SQL_TABLE_FAILURE;
      if ((rc = OpenContents(c, t)) != 0) return rc;
    }
    if (c->nextFile >= c->fileCount) {
      FreeFiles(c);
      int rc = bfGetNextContents(&c->contents);
      // The end of a volume's contents is not the end of the view. Clearing contentsOpen makes the
      // next pass go on to the following volume.
      if (rc == BF_CONTENTS_END) {
        c->contentsOpen = 0;
        continue;
      }
      if (rc != 0) {
        c->contentsOpen = 0;
        if (rc == BF_LOCK_REFUSED) OUT_DIAG("Lock Conflict in the CONTENTS iterator.~");
        return SQL_TABLE_FAILURE;
      }
      uint64_t* list = nullptr;
      int32_t count = 0;
      rc = bfResolveSuperBitfile(t, c->contents.serverId, c->contents.bitfileId, &list, &count);
      if (rc == kNotAggregate || (rc == 0 && count == 0)) {
        if (list != nullptr) PK_FREE(list);
        // The id is kept in the cursor and not in a local variable because files points to it and
        // must still be valid after this call returns. filesOwned stays 0 from FreeFiles, so it is
        // never freed.
        c->self = c->contents.bitfileId;
        c->files = &c->self;
        c->fileCount = 1;
        c->aggregated = 0;
      } else if (rc != 0) {
        return SQL_TABLE_FAILURE;
      } else {
        c->files = list;
        c->filesOwned = 1;
        c->fileCount = count;
        c->aggregated = 1;
      }
      c->nextFile = 0;
    }
    // The index is advanced before the file is resolved, so a file that is left out is not tried
    // again. Its position is still counted: if the second of three files is missing, the rows show
    // 1/3 and 3/3.
    const int32_t i = c->nextFile++;
    ContentRow r;
    std::string rawFs;
    int rc = ResolveFile(t, c->files[i], &r, &rawFs);
    if (rc != 0) continue;  // a file that cannot be resolved is left out
    std::snprintf(c->nodeName, sizeof c->nodeName, "%s", r.node.c_str());
    std::snprintf(c->fsName, sizeof c->fsName, "%s", rawFs.c_str());
    SqlText(v[0], c->volumes.volName);
    SqlText(v[1], r.node);
    SqlText(v[2], r.type);
    SqlText(v[3], r.fs);
    SqlText(v[4], r.file);
    SqlText(v[5], c->aggregated != 0 ? Fraction(i + 1, c->fileCount) : MessageText(23402));
    if (v[6] != nullptr) sqlValue_FromDouble(v[6], static_cast<double>(c->contents.size));
    // Segments are numbered from 0 in the query and from 1 in the row, so the first of two shows
    // as 1/2. Volumes that are not sequential have no segment and give NULL.
    if (c->strategy == kSequential) SqlText(v[7], Fraction(c->contents.segment + 1, c->contents.numSegments));
    else SqlNull(v[7]);
    SqlText(v[8], MessageText(c->contents.cached != 0 ? 23401 : 23402));
    if (v[9] != nullptr) v[9]->vector->SetInteger(v[9], r.fsId);
    if (!r.fsHex.empty()) SqlText(v[10], r.fsHex); else SqlNull(v[10]);
    if (!r.fileHex.empty()) SqlText(v[11], r.fileHex); else SqlNull(v[11]);
    return 0;
  }
}

// Accepts a null cursor, as left by a failed open. The contents query and the file list are
// released before the volume query, and the cursor block itself last because it contains both.
void AdmCONTENTS_Close(void* cursor, void*) {
  auto* c = static_cast<contentQueryDesc*>(cursor);
  if (c == nullptr) return;
  CloseContents(c);
  ssCloseQueryVolume(&c->volumes);
  PK_FREE(c);
}
