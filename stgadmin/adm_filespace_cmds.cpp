// DELETE FILESPACE, RENAME FILESPACE and QUERY FILESPACE: the file spaces of
// client nodes named by their name in the server's code page, by their
// Unicode name or by their file space id. DELETE checks the request and
// starts the file-space deletion process (invmaint/im_fsdel.cpp); RENAME
// renames one file space in the command's transaction; QUERY lists them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm_srvdef.h"
#include "stgadmin/adm_fs_int.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"

using namespace stg;

namespace {

constexpr int kNodeMax = 64;
constexpr int kFsMax = 1024;
constexpr int kRecordSize = 2260;  // the deletion record's size in its messages

// The node name (upper-cased) and a file space name or pattern of the
// positional tokens: RC_OK, or RC_SYNTAX after 2143 or 2153.
int CheckNode(admCmdDesc* command, char* node) {
  Upper(node);
  if (std::strlen(node) > static_cast<size_t>(kNodeMax)) {
    Say(command, 2143, node);
    return RC_SYNTAX;
  }
  return RC_OK;
}
int CheckFsName(admCmdDesc* command, const char* name, bool mayBeEmpty = true) {
  size_t n = std::strlen(name);
  if (n > static_cast<size_t>(kFsMax) || (!mayBeEmpty && n == 0)) {
    Say(command, 2153, name);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// A file space as the queries return it.
struct Space {
  int32_t fsId;
  std::string name;  // stored form
  ImFsInfo info;
};

// The node's file spaces that the pattern (none: every one) selects:
// 0, or the inventory's code.
int ListSpaces(tmTxnDesc* txn, int32_t nodeId, const std::string* pattern, std::vector<Space>* spaces) {
  void* q = nullptr;
  int rc = imOpenFsQuery(txn, nodeId, pattern != nullptr ? pattern->data() : nullptr,
                         pattern != nullptr ? static_cast<int32_t>(pattern->size()) : 0, &q);
  if (rc != 0) return rc;
  auto* info = static_cast<ImFsInfo*>(PK_ALLOC(sizeof(ImFsInfo)));
  if (info == nullptr) {
    imCloseFsQuery(q);
    return IM_NO_MEMORY;
  }
  while ((rc = imGetNextFs(q, info)) == 0) {
    Space s{info->fsId, std::string(info->name, static_cast<size_t>(info->nameLength)), *info};
    spaces->push_back(s);
  }
  PK_FREE(info);
  imCloseFsQuery(q);
  return rc == 1 ? 0 : rc;
}

bool CodeTypeTakes(int codeType, const std::string& stored) {
  if (codeType == kCodeUnicode) return FsTagged(stored);
  if (codeType == kCodeNonUnicode) return !FsTagged(stored);
  return true;
}

// Keyword `i` upper-cased, its value as typed and upper-cased: RC_OK, or
// RC_SYNTAX after 2020 for a keyword without a value.
int KeywordValue(admCmdDesc* command, int i, std::string* keyword, std::string* value, std::string* upper) {
  *keyword = Upper(std::string(command->tokens[i] != nullptr ? command->tokens[i] : ""));
  if (command->values[i] == nullptr) return BadParameter(command, keyword->c_str());
  *value = command->values[i];
  *upper = Upper(*value);
  return RC_OK;
}

// What a DELETE FILESPACE asks: the node, the file space as typed, shown
// and searched, and the keywords' choices.
struct DeleteFsRequest {
  char* node;
  std::string typed, display, pattern;
  bool wildcard = false;
  std::string owner;
  bool typeGiven = false, dataGiven = false;
  int backup = 0, archive = 0, spaceMg = 0, server = 0, files = 0, images = 0;
  bool wait = false;
  int32_t delPct = 100;
  int nameType = kNameServer, codeType = kCodeBoth;
  int32_t fsId = 0;
  bool hasPattern = true;
};

// One keyword of the command and its value.
int TakeDeleteFsKeyword(admCmdDesc* command, const std::string& keyword, const std::string& value,
                        const std::string& v, DeleteFsRequest& q) {
  const char* k = keyword.c_str();
  if (Is(k, "OWNER", 3)) {
    if (value.size() > 64) return BadParameter(command, value.c_str());
    q.owner = value;
  } else if (Is(k, "TYPE", 1)) {
    if (!q.typeGiven) q.backup = q.archive = q.spaceMg = q.server = 0;
    q.typeGiven = true;
    if (Is(v.c_str(), "ANY", 3)) q.backup = q.archive = 1;
    else if (Is(v.c_str(), "BACKUP", 1)) q.backup = 1;
    else if (Is(v.c_str(), "ARCHIVE", 2)) q.archive = 1;
    else if (Is(v.c_str(), "SPACEMANAGED", 2)) q.spaceMg = 1;
    else if (Is(v.c_str(), "SERVER", 3)) q.server = 1;
    else return BadParameter(command, v.c_str());
  } else if (Is(k, "DATA", 2)) {
    if (!q.dataGiven) q.files = q.images = 0;
    q.dataGiven = true;
    if (Is(v.c_str(), "ANY", 3)) q.files = q.images = 1;
    else if (Is(v.c_str(), "FILES", 2)) q.files = 1;
    else if (Is(v.c_str(), "IMAGES", 2)) q.images = 1;
    else return BadParameter(command, v.c_str());
  } else if (Is(k, "FOREGROUND", 2) || Is(k, "WAIT", 1)) {
    if (Is(v.c_str(), "YES", 1)) {
      if (std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) {
        Say(command, 2043);
        return RC_SYNTAX;
      }
      q.wait = true;
    } else if (Is(v.c_str(), "NO", 1)) {
      q.wait = false;
    } else {
      return BadParameter(command, v.c_str());
    }
  } else if (Is(k, "DELPCT", 6)) {
    if (!Digits(v.c_str(), &q.delPct) || q.delPct < 1 || q.delPct > 100) return BadParameter(command, v.c_str());
  } else if (Is(k, "NAMETYPE", 5)) {
    if (q.wildcard) return BadParameter(command, k);
    if (!ParseNameType(v.c_str(), &q.nameType)) return BadParameter(command, v.c_str());
  } else if (Is(k, "CODETYPE", 5)) {
    if (!q.wildcard) return BadParameter(command, k);
    if (!ParseCodeType(v.c_str(), &q.codeType)) return BadParameter(command, v.c_str());
  } else {
    return BadParameter(command, k);
  }
  return RC_OK;
}

// The keywords, their defaults, and the pattern in the form the name type
// asks.
int ParseDeleteFs(admCmdDesc* command, DeleteFsRequest& q) {
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword, value, v;
    if (int rc = KeywordValue(command, i, &keyword, &value, &v); rc != RC_OK) return rc;
    if (int rc = TakeDeleteFsKeyword(command, keyword, value, v, q); rc != RC_OK) return rc;
  }
  if (!q.typeGiven) q.backup = q.archive = 1;
  if (!q.dataGiven) q.files = q.images = 1;
  if (q.files == 0 && q.backup == 0) {
    Say(command, 829);
    return RC_SYNTAX;
  }
  if (q.nameType == kNameUnicode) {
    std::string tagged;
    if (!ToTaggedUtf8(q.pattern, &tagged)) {
      outMsgf(2018, command->commandName, "NAMETYPE", q.typed.c_str());
      return RC_ERROR;
    }
    q.pattern = tagged;
  } else if (q.nameType == kNameFsid) {
    if (!ParseFsId(q.typed.c_str(), &q.fsId)) return BadParameter(command, q.typed.c_str());
  }
  if (q.wildcard && q.codeType != kCodeNonUnicode)
    q.pattern.append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  return RC_OK;
}

// The file spaces the request selects, counted in a short transaction of
// the command's own so that no inventory lock of the count is held while
// the deletion runs; the one selected named in the display.
int CountSelected(admCmdDesc* command, int32_t nodeId, DeleteFsRequest& q) {
  std::vector<Space> spaces;
  tmTxnDesc* count = nullptr;
  if (tmBegin(&count) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  int rc = ListSpaces(count, nodeId, q.hasPattern ? &q.pattern : nullptr, &spaces);
  tmEnd(count);
  if (rc != 0) {
    OUT_DIAG("Error opening IM filespace query.\n");
    Say(command, 2032);
    return RC_ERROR;
  }
  uint32_t matched = 0;
  int32_t matchedId = 0;
  for (const Space& s : spaces) {
    if (!CodeTypeTakes(q.codeType, s.name)) continue;
    if (q.nameType == kNameFsid && s.fsId != q.fsId) continue;
    ++matched;
    matchedId = s.fsId;
    TRACE(TR_IMFS, "at count (%u), fetched node(%d) fs(%d:%*.*s)\n", matched, nodeId, s.fsId,
          static_cast<int>(s.name.size()), static_cast<int>(s.name.size()), s.name.c_str());
  }
  if (matched == 0) {
    Say(command, 852, q.node);
    return RC_NOTFOUND;
  }
  if (matched == 1) {
    char id[32];
    std::snprintf(id, sizeof id, " (fsId=%d)", static_cast<int>(q.nameType == kNameFsid ? q.fsId : matchedId));
    q.display += id;
  }
  return RC_OK;
}

// The deletion's record, filled from the request.
imFSDeletionParms* DeletionParms(admCmdDesc* command, int32_t nodeId, const DeleteFsRequest& q) {
  imFSDeletionParms* p = imAllocFSDeletionParms();
  if (p == nullptr) return nullptr;
  p->nodeId = nodeId;
  std::snprintf(p->nodeName, sizeof p->nodeName, "%s", q.node);
  size_t n = q.pattern.size() < sizeof p->fsName - 1 ? q.pattern.size() : sizeof p->fsName - 1;
  if (q.hasPattern) std::memcpy(p->fsName, q.pattern.data(), n);
  p->fsNameLength = q.hasPattern ? static_cast<int32_t>(n) : 0;
  std::snprintf(p->displayName, sizeof p->displayName, "%.1043s", q.display.c_str());
  std::snprintf(p->owner, sizeof p->owner, "%s", q.owner.c_str());
  p->codeType = q.codeType;
  p->delBackup = q.backup;
  p->delArchive = q.archive;
  p->delSpaceMg = q.spaceMg;
  p->files = q.files;
  p->images = q.images;
  p->report = q.wait ? command->outputStream : nullptr;
  p->delPct = q.delPct;
  p->seed = static_cast<int32_t>(pkNow());
  p->fsId = q.nameType == kNameFsid ? q.fsId : 0;
  p->waiter = q.wait ? 1 : 0;
  return p;
}

// The deletion's process and thread; with WAIT=YES its end awaited.
int RunDeletion(admCmdDesc* command, imFSDeletionParms* p, const DeleteFsRequest& q) {
  OutputStream* out = command->outputStream;
  if (procBeginProcess(command->commandName, p, imQueryFSDeletion, imCancelFSDeletion, imQueryFSDeletionCounts,
                       &p->processId, command->commandName, p->report) != 0) {
    if (p->report != nullptr) outRptf(p->report, 132, __FILE__, __LINE__, "BEGIN PROCESS", kRecordSize);
    else outMsgf(132, __FILE__, __LINE__, "BEGIN PROCESS", kRecordSize);
    imFreeFSDeletionParms(p);
    return RC_NOMEMORY;
  }
  // The record is the thread's once it runs: what the command still needs
  // is copied first.
  const int32_t process = p->processId;
  int thread = 0;
  if (pkBeginNamedThread(imFSDeletionThread, p, nullptr, &thread, "imFSDeletionThread") != 0) {
    if (p->report != nullptr) outRptf(p->report, 850, command->commandName, command->commandName);
    else outMsgf(850, command->commandName, command->commandName);
    procEndProcess(process, 0);
    imFreeFSDeletionParms(p);
    return RC_ERROR;
  }
  // The issuer learns the process number whichever way the command waits.
  outTextf(out, 800, command->commandName, q.display.c_str(), q.node, static_cast<int>(process));
  if (!q.wait) {
    pkDetachThread(thread);
    return RC_OK;
  }
  pkJoinThread(thread);
  const int result = p->result;
  imFreeFSDeletionParms(p);
  return result == 0 ? RC_OK : RC_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// DELETE FILESPACE
// ---------------------------------------------------------------------------

int AdmDeleteFilespace(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (int rc = Positionals(command, 4, 4); rc != RC_OK) return rc;
  DeleteFsRequest q;
  q.node = command->tokens[2];
  int rc = CheckNode(command, q.node);
  if (rc == RC_OK) rc = CheckFsName(command, command->tokens[3]);
  if (rc != RC_OK) return rc;
  q.typed = command->tokens[3];
  q.display = q.typed;
  q.pattern = Encoded(q.typed);
  q.wildcard = IsMatchAny(q.pattern);
  if ((rc = ParseDeleteFs(command, q)) != RC_OK) return rc;

  CommandTxn txn(command);
  if (int rc = txn.Ready(command); rc != RC_OK) return rc;
  NodeFacts facts;
  rc = LockNodeFacts(command, txn.get(), q.node, &facts);
  if (rc != RC_OK) return rc;
  if (facts.isServer) {
    if (!q.server) {
      outMsgf(849, command->commandName, q.node);
      return RC_SYNTAX;
    }
    q.archive = 1;
  }
  rc = Authority(command, admAuthPolicy(txn.get(), command->adminName, facts.attributes.domainName));
  if (rc != RC_OK) return rc;
  if (q.nameType == kNameFsid) {
    char name[IM_FS_NAME_MAX + 1] = {};
    if (imGetFsName(txn.get(), facts.nodeId, q.fsId, name) != 0) return BadParameter(command, q.typed.c_str());
    q.pattern = name;
    q.display = FsShown(q.pattern);
    q.hasPattern = !q.pattern.empty();
  }
  TRACE(TR_IMFS,
        "Starting query for node(%d:%s) fs(%s) back(%x) arch(%x) space(%x) server(%x) files(%x) image(%x) "
        "nameType(%x) codeType(%x)\n",
        facts.nodeId, q.node, q.display.c_str(), q.backup, q.archive, q.spaceMg, q.server, q.files, q.images,
        q.nameType, q.codeType);
  if ((rc = CountSelected(command, facts.nodeId, q)) != RC_OK) return rc;
  if (command->prompt != 0) {
    outPromptf(out, 2238, command->commandName, q.display.c_str(), q.node);
    return RC_PROMPTED;
  }
  imFSDeletionParms* p = DeletionParms(command, facts.nodeId, q);
  if (p == nullptr) {
    Say(command, 2032);
    return RC_NOMEMORY;
  }
  return RunDeletion(command, p, q);
}

// ---------------------------------------------------------------------------
// RENAME FILESPACE
// ---------------------------------------------------------------------------

namespace {

constexpr int kNewHex = 3;

// The id of the node's file space stored exactly as `name`, or 0.
int ExactSpace(tmTxnDesc* txn, int32_t nodeId, const std::string& name, int32_t* fsId, bool* found) {
  std::vector<Space> spaces;
  *found = false;
  int rc = ListSpaces(txn, nodeId, nullptr, &spaces);
  if (rc != 0) return rc;
  for (const Space& s : spaces) {
    if (s.name == name) {
      *fsId = s.fsId;
      *found = true;
    }
  }
  return 0;
}

}  // namespace

int AdmRenameFilespace(admCmdDesc* command) {
  if (int rc = Positionals(command, 5, 5); rc != RC_OK) return rc;
  if (command->tokenCount > 7) {
    Say(command, 2023, command->tokens[command->tokenCount - 1]);
    return RC_SYNTAX;
  }
  char* node = command->tokens[2];
  int rc = CheckNode(command, node);
  if (rc == RC_OK) rc = CheckFsName(command, command->tokens[3]);
  if (rc == RC_OK) rc = CheckFsName(command, command->tokens[4], false);
  if (rc != RC_OK) return rc;
  const std::string oldTyped = command->tokens[3];
  const std::string newTyped = command->tokens[4];
  int nameType = kNameServer;
  int newType = -1;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword, value, v;
    if (int rc = KeywordValue(command, i, &keyword, &value, &v); rc != RC_OK) return rc;
    const char* k = keyword.c_str();
    if (Is(k, "NAMETYPE", 5)) {
      if (!ParseNameType(v.c_str(), &nameType)) return BadParameter(command, v.c_str());
    } else if (Is(k, "NEWNAMETYPE", 8)) {
      if (Is(v.c_str(), "SERVER", 6)) newType = kNameServer;
      else if (Is(v.c_str(), "UNICODE", 3)) newType = kNameUnicode;
      else if (Is(v.c_str(), "HEXADECIMAL", 3)) newType = kNewHex;
      else return BadParameter(command, v.c_str());
    } else {
      return BadParameter(command, k);
    }
  }
  if (newType < 0 && nameType != kNameFsid) newType = nameType;
  if (admOpenNodeUseCount(node) > 0) {
    Say(command, 2150, node);
    return RC_INUSE;
  }
  CommandTxn txn(command);
  if (int rc = txn.Ready(command); rc != RC_OK) return rc;
  NodeFacts facts;
  rc = LockNodeFacts(command, txn.get(), node, &facts);
  if (rc != RC_OK) return rc;
  rc = Authority(command, admAuthPolicy(txn.get(), command->adminName, facts.attributes.domainName));
  if (rc != RC_OK) return rc;

  std::string oldName = oldTyped;
  std::string oldShown = oldTyped;
  if (nameType == kNameUnicode) {
    if (!ToTaggedUtf8(oldTyped, &oldName)) {
      Say(command, 2032);
      return RC_ERROR;
    }
  } else if (nameType == kNameFsid) {
    int32_t id = 0;
    if (!ParseFsId(oldTyped.c_str(), &id)) return BadParameter(command, oldTyped.c_str());
    char name[IM_FS_NAME_MAX + 1] = {};
    if (imGetFsName(txn.get(), facts.nodeId, id, name) != 0) {
      Say(command, 852, node);
      return RC_NOTFOUND;
    }
    oldName = name;
    oldShown = FsShown(oldName);
    if (FsTagged(oldName) && oldShown.empty()) {
      Say(command, 2032);
      return RC_ERROR;
    }
    if (newType < 0) newType = FsTagged(oldName) ? kNameUnicode : kNameServer;
  }
  int32_t fsId = 0;
  bool found = false;
  if (ExactSpace(txn.get(), facts.nodeId, oldName, &fsId, &found) != 0) {
    OUT_DIAG("Error opening IM filespace query.\n");
    Say(command, 2032);
    return RC_ERROR;
  }
  if (!found) {
    Say(command, 852, node);
    return RC_NOTFOUND;
  }
  std::string newName = newTyped;
  if (newType == kNameUnicode) {
    if (!ToTaggedUtf8(newTyped, &newName)) {
      Say(command, 2032);
      return RC_ERROR;
    }
  } else if (newType == kNewHex) {
    if (!IsHexStr(newTyped.c_str()) || newTyped.size() % 2 != 0) return BadParameter(command, newTyped.c_str());
    std::vector<unsigned char> bytes(newTyped.size() / 2 + 9);
    int count = static_cast<int>(bytes.size());
    ::ConvertFromHex(newTyped.c_str(), bytes.data(), &count);
    newName.assign(reinterpret_cast<const char*>(bytes.data()), newTyped.size() / 2);
    newName.append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  }
  int32_t otherId = 0;
  bool exists = false;
  if (ExactSpace(txn.get(), facts.nodeId, newName, &otherId, &exists) != 0) {
    OUT_DIAG("Error opening IM filespace query.\n");
    Say(command, 2032);
    return RC_ERROR;
  }
  if (exists) {
    outTextf(command->outputStream, 823, command->commandName, oldTyped.c_str(), newTyped.c_str(), node);
    return RC_EXISTS;
  }
  if (command->prompt != 0) return RC_PROMPTED;
  rc = imUpdateFsName(txn.get(), facts.nodeId, fsId, newName.data(), static_cast<int32_t>(newName.size()));
  switch (rc) {
    case 0:
      outTextf(command->outputStream, 822, command->commandName, oldShown.c_str(), static_cast<int>(fsId),
               newTyped.c_str(), node);
      return RC_OK;
    case IM_FS_NOT_DEFINED:
      txn.Fail();
      Say(command, 852, node);
      return RC_NOTFOUND;
    case IM_LOG_FULL:
      txn.Fail();
      Say(command, 2027);
      return RC_NOLOG;
    case IM_DB_FULL:
      txn.Fail();
      Say(command, 2028);
      return RC_NODB;
    case IM_UNICODE_MISMATCH:
      txn.Fail();
      Say(command, 1717);
      return ADM_RC_UNICODE_RENAME;
    default:
      txn.Fail();
      Say(command, 2032);
      return RC_ERROR;
  }
}

// ---------------------------------------------------------------------------
// QUERY FILESPACE
// ---------------------------------------------------------------------------

namespace {

struct FsColumn {
  int width, alignment, heading, id;
};
const FsColumn kStandard[] = {{15, 0, 23290, 700}, {11, 0, 23131, 200}, {4, 1, 25264, 209},
                              {8, 0, 23291, 701},  {8, 0, 23132, 201},  {5, 2, 25267, 1245},
                              {8, 1, 23182, 418},  {5, 1, 23000, 1}};
const FsColumn kDetailed[] = {{15, 0, 23290, 700}, {11, 0, 23131, 200}, {11, 0, 25266, 1246}, {10, 2, 25264, 209},
                              {8, 0, 23291, 701},  {8, 0, 23132, 201},  {5, 2, 25267, 1245},  {8, 1, 23182, 418},
                              {5, 1, 23000, 1},    {10, 2, 23133, 202}, {4, 1, 23134, 203},   {10, 2, 23135, 204},
                              {4, 1, 23136, 205},  {10, 2, 23357, 210}, {4, 1, 23358, 211}};

void DateValue(OutputStream* out, int column, const PackedDate& d) {
  if (d.year == DATE_NONE_YEAR) {
    outTabSkip(out, column);
    return;
  }
  outTabDateTime(out, column, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}
void DaysValue(OutputStream* out, int column, const PackedDate& d, const PackedDate& now) {
  if (d.year == DATE_NONE_YEAR) {
    outTabSkip(out, column);
    return;
  }
  int32_t days = SubDate(now, d);
  if (days == 0) outTabText(out, column, 23406);
  else outTabInt(out, column, days);
}

void WriteFsValue(OutputStream* out, int column, int id, const std::string& node, const NodeAttributes& attrs,
                  const Space& s, const PackedDate& now) {
  const double capacity = static_cast<double>(s.info.capacity) / 1048576.0;
  const double pct = s.info.capacity == 0
                         ? 0.0
                         : static_cast<double>(s.info.occupancy) / static_cast<double>(s.info.capacity) * 100.0;
  const bool unicode = FsTagged(s.name);
  const bool nas = attrs.nodeKind == 4;
  switch (id) {
    case 700: outTabString(out, column, node.c_str(), static_cast<int>(node.size())); break;
    case 200: {
      std::string shown = FsShown(s.name);
      outTabString(out, column, shown.c_str(), static_cast<int>(shown.size()));
      break;
    }
    case 1246: {
      if (!unicode) {
        outTabSkip(out, column);
        break;
      }
      std::string hex = FsHex(s.name);
      outTabString(out, column, hex.c_str(), static_cast<int>(hex.size()));
      break;
    }
    case 209: {
      std::string text = std::to_string(s.fsId);
      outTabString(out, column, text.c_str(), static_cast<int>(text.size()));
      break;
    }
    case 701:
      if (attrs.platformName[0] == '\0') outTabText(out, column, 23400);
      else outTabString(out, column, attrs.platformName, static_cast<int>(std::strlen(attrs.platformName)));
      break;
    case 201: outTabString(out, column, s.info.type, static_cast<int>(std::strlen(s.info.type))); break;
    case 1245: outTabText(out, column, unicode ? 23401 : 23402); break;
    case 418: outTabFloat(out, column, capacity, 1); break;
    case 1: outTabFloat(out, column, pct, 1); break;
    case 202: DateValue(out, column, s.info.backupStart); break;
    case 203: DaysValue(out, column, s.info.backupStart, now); break;
    case 204: DateValue(out, column, s.info.backupEnd); break;
    case 205: DaysValue(out, column, s.info.backupEnd, now); break;
    case 210:
      if (nas) DateValue(out, column, s.info.imageBackup);
      else outTabSkip(out, column);
      break;
    case 211:
      if (nas) DaysValue(out, column, s.info.imageBackup, now);
      else outTabSkip(out, column);
      break;
    default: outTabSkip(out, column); break;
  }
}

}  // namespace

int AdmQueryFilespace(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (command->positionalCount > 4) {
    Say(command, 2023, command->tokens[4]);
    return RC_SYNTAX;
  }
  std::string nodePattern = "*";
  if (command->positionalCount >= 3) {
    char* node = command->tokens[2];
    int rc = CheckNode(command, node);
    if (rc != RC_OK) return rc;
    nodePattern = node;
  }
  bool hasFs = command->positionalCount >= 4;
  std::string typed;
  std::string pattern;
  if (hasFs) {
    int rc = CheckFsName(command, command->tokens[3]);
    if (rc != RC_OK) return rc;
    typed = command->tokens[3];
    pattern = Encoded(typed);
  }
  const bool wildcard = hasFs && IsMatchAny(pattern);
  int format = 0;
  int nameType = kNameServer, codeType = kCodeBoth;
  bool codeGiven = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword, value, v;
    if (int rc = KeywordValue(command, i, &keyword, &value, &v); rc != RC_OK) return rc;
    const char* k = keyword.c_str();
    if (Is(k, "FORMAT", 1)) {
      if (Is(v.c_str(), "STANDARD", 1)) format = 0;
      else if (Is(v.c_str(), "DETAILED", 1)) format = 1;
      else return BadParameter(command, v.c_str());
    } else if (int rc = FsTypeKeyword(command, k, v, hasFs && !wildcard, !hasFs || wildcard, &nameType, &codeType,
                                      &codeGiven);
               rc != RC_OK) {
      return rc;
    }
  }
  int32_t fsId = 0;
  if (int rc = FinishFsPattern(command, "QUERY FILESPACE", typed, nameType, codeType, codeGiven, &hasFs, &pattern,
                               &fsId);
      rc != RC_OK)
    return rc;

  CommandTxn txn(command);
  if (int rc = txn.Ready(command); rc != RC_OK) return rc;
  std::vector<std::string> nodes;
  if (MatchedNodes(txn.get(), nodePattern.c_str(), &nodes) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  PackedDate now{};
  LocalDate(&now);
  const FsColumn* columns = format == 0 ? kStandard : kDetailed;
  const int count = format == 0 ? 8 : 15;
  int shown = 0;
  for (const std::string& node : nodes) {
    int32_t nodeId = 0;
    NodeAttributes attrs{};
    if (admGetNodeIdForNodeName(txn.get(), node.c_str(), &nodeId) != 0 ||
        admGetNodeAttrs(txn.get(), node.c_str(), &attrs) != 0)
      continue;
    std::vector<Space> spaces;
    int rc = ListSpaces(txn.get(), nodeId, hasFs && nameType != kNameFsid ? &pattern : nullptr, &spaces);
    if (rc != 0) {
      if (shown > 0) outEndTable(out);
      OUT_DIAG("Error opening IM filespace query.\n");
      Say(command, 2032);
      return RC_ERROR;
    }
    for (const Space& s : spaces) {
      if (nameType == kNameFsid && s.fsId != fsId) continue;
      if (codeType == kCodeUnicode && s.info.codePage != kUnicodeCodePage) continue;
      if (codeType == kCodeNonUnicode && s.info.codePage == kUnicodeCodePage) continue;
      if (shown++ == 0) {
        outBeginTable(out, count);
        for (int c = 0; c < count; ++c) outTabColumn(out, columns[c].width, columns[c].alignment, columns[c].heading);
      }
      for (int c = 0; c < count; ++c) WriteFsValue(out, columns[c].id, columns[c].id, node, attrs, s, now);
    }
  }
  return EndQueryTable(command, out, shown);
}
