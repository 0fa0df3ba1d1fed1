// Restartable restores shown and ended: QUERY RESTORE and CANCEL RESTORE,
// a client's query and cancel of its own restores, the RESTORES SQL table,
// and the cancel flag by which a running restore is told to stop. Every one
// of them reads "Restore.Sessions".
#include "inventory/im_restqry.h"

#include <cctype>
#include <cstring>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_restore.h"
#include "inventory/im_restore_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm.h"
#include "sql/sql.h"

using namespace im;

namespace {

constexpr int kMsgActive = 23436;
constexpr int kMsgRestartable = 23557;
constexpr int kNodeNameMax = 64;
constexpr int kAuthRefused = 15;

enum class Format { Standard, Detailed, Gui };

// One row of "Restore.Sessions" with its texts.
struct SessRow {
  ColumnVector col[RS_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};

std::string TextOf(const ColumnVector& c) {
  return c.type == TB_COL_STRING && c.pointer != nullptr ? std::string(static_cast<const char*>(c.pointer), c.value)
                                                         : std::string();
}

// Active while the builder runs, a session sends or a session still owns
// the row (a number of 0 or more); restartable otherwise.
bool IsActive(const SessRow& r) {
  return tbIntColumn(r.col[RS_SOURCE_ACTIVE], 0) == 1 || tbIntColumn(r.col[RS_SINK_COUNT], 0) > 0 ||
         tbIntColumn(r.col[RS_SESS_NUM], -1) >= 0;
}

int32_t ElapsedMinutes(const SessRow& r) {
  PackedDate now;
  LocalDate(&now);
  int64_t seconds = SecondsBetween(GetDate(r.col[RS_RESTORE_TS]), now);
  return seconds < 0 ? 0 : static_cast<int32_t>(seconds / 60);
}

// A stored text for display: a text that ends with the Unicode tag is
// converted, the first match-any code shown as "*".
std::string Displayed(const std::string& stored, bool pattern) {
  std::string text = stored;
  if (psHasUnicodeTag(stored.data(), static_cast<int>(stored.size()))) {
    char converted[IM_FS_NAME_MAX * 4 + 1];
    int n = 0;
    if (psConvertStr(stored.data(), static_cast<int>(stored.size()) - UNICODE_TAG_LENGTH, PS_CP_UTF8, converted,
                     sizeof converted, &n, PS_CP_LOCAL) == PS_OK ||
        n > 0)
      text.assign(converted, static_cast<size_t>(n));
  }
  if (pattern) {
    size_t at = text.find(static_cast<char>(WILDCARD_MATCH_ANY));
    if (at != std::string::npos) text[at] = '*';
  }
  return text;
}

std::string FileSpec(const SessRow& r) {
  return Displayed(TextOf(r.col[RS_HL_PATTERN]), true) + Displayed(TextOf(r.col[RS_LL_PATTERN]), true);
}

std::string StateText(const SessRow& r) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, IsActive(r) ? kMsgActive : kMsgRestartable);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Upper(const char* word) {
  std::string s = word != nullptr ? word : "";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Opens "Restore.Sessions" and bounds a scan of every row: 0, or the
// message's number (101 or 105).
int ScanAll(tmTxnDesc* txn, TableHandle** h) {
  int rc = tbOpen(txn, kRestoreSessions, h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    return 101;
  }
  if (tbSearchBounds(*h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
    return 105;
  }
  return 0;
}

// The next row of a scan: 0, 1 at the end, -1 after message 106.
int NextRow(TableHandle* h, ColumnVector* col, unsigned char* buffer, int size) {
  std::memset(col, 0, sizeof(ColumnVector) * RS_COLUMNS);
  int rc = tbFetchNext(h, col, buffer, size);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 1;
  outMsgf(106, __FILE__, __LINE__, rc, kRestoreSessions);
  return -1;
}
int NextRow(TableHandle* h, SessRow* r) { return NextRow(h, r->col, r->buffer, sizeof r->buffer); }

// Deletes the restore of the row and its list: 0, or the deletion's code.
int DeleteRestore(const SessRow& r) {
  std::string owner = TextOf(r.col[RS_OWNER]), hl = TextOf(r.col[RS_HL_PATTERN]), ll = TextOf(r.col[RS_LL_PATTERN]);
  std::string sessOwner = TextOf(r.col[RS_SESS_OWNER]);
  int rc = DelRestoreObjects(tbIntColumn(r.col[RS_NODE_ID], 0), tbIntColumn(r.col[RS_FS_ID], 0), owner.c_str(),
                             static_cast<int32_t>(owner.size()), hl.c_str(), static_cast<int32_t>(hl.size()),
                             ll.c_str(), static_cast<int32_t>(ll.size()), tbIntColumn(r.col[RS_SESS_NODE_ID], 0),
                             sessOwner.c_str(), static_cast<int32_t>(sessOwner.size()), GetDate(r.col[RS_RESTORE_TS]));
  if (rc != 0) OUT_DIAG("Error %d deleting restore objects.~", rc);
  return rc;
}

// A restore that runs in this process is told to stop: its main block's
// cancel flag, and every session of it woken (one waiting for more of the
// list sees the cancel at once instead of at the builder's next step).
void CancelRunning(PackedDate ts) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(&a->restMutex);
  RestoreCtl* main = imFindRestCtlP(ts, 0);
  for (RestoreCtl* b = main; b != nullptr; b = b->nextAdditional) {
    pkAcquireMutex(&b->ctlMutex);
    if (b == main) b->cancelFlag = 1;
    b->wakeFlag = 1;
    pkSignalCondition(&b->progressCond);
    pkReleaseMutex(&b->ctlMutex);
  }
  pkReleaseMutex(&a->restMutex);
}

// Ends a command's own transaction: a command return code.
int CommitCommand(tmTxnDesc* txn) {
  char text[TM_TSN_TEXT_SIZE + 8];
  int rc = tmEnd(txn);
  if (rc == 0) return RC_OK;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tmPrtTid(txn, text));
    return RC_NOTXN;
  }
  outMsgf(107, __FILE__, __LINE__, tmPrtTid(txn, text));
  return RC_ERROR;
}

int BeginCommand(tmTxnDesc** txn) {
  if (tmBeginNamed(__FILE__, __LINE__, txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return RC_ERROR;
  }
  return RC_OK;
}

// A command's own transaction with a scan of every row, under the session
// lock (xLock) when `locked`: a command return code.
int BeginScan(tmTxnDesc** txn, TableHandle** h, bool locked) {
  int rc = BeginCommand(txn);
  if (rc != RC_OK) return rc;
  if ((locked && LockSession(*txn, xLock) != 0) || ScanAll(*txn, h) != 0) {
    tmAbort(*txn);
    return RC_ERROR;
  }
  return RC_OK;
}

// The request of QUERY RESTORE.
struct QueryRequest {
  std::string nodePattern;  // encoded; empty for every node
  bool hasFs = false;
  std::string fsName;  // as stored (Unicode form for NAMETYPE=UNICODE)
  bool byFsId = false;
  int32_t fsId = 0;
  Format format = Format::Standard;
};

int ParseQuery(admCmdDesc* command, QueryRequest* q) {
  OutputStream* out = command->outputStream;
  int positional = command->positionalCount - 2;
  if (positional > 2) {
    return adm::ExtraArgument(command, command->tokens[4]);
  }
  if (positional >= 1) {
    std::string node = Upper(command->tokens[2]);
    if (node.size() > static_cast<size_t>(kNodeNameMax)) {
      outTextf(out, 2143, command->commandName, command->tokens[2]);
      return RC_SYNTAX;
    }
    EncodePattern(node.data(), static_cast<int>(node.size()));
    q->nodePattern = node;
  }
  if (positional >= 2) {
    q->hasFs = true;
    q->fsName = command->tokens[3];
    if (q->fsName.size() > static_cast<size_t>(IM_FS_NAME_MAX)) {
      outTextf(out, 2153, command->commandName, command->tokens[3]);
      return RC_SYNTAX;
    }
  }
  enum { kServer, kUnicode, kFsid } nameType = kServer;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string word = Upper(command->tokens[i]);
    const char* raw = command->values[i];
    std::string value = Upper(raw);
    if (raw == nullptr || value.empty()) {
      return adm::InvalidArgument(command, command->tokens[i]);
    }
    if (Abbrev(word.c_str(), "FORMAT", 1)) {
      if (Abbrev(value.c_str(), "DETAILED", 1)) q->format = Format::Detailed;
      else if (Abbrev(value.c_str(), "GUI", 1)) q->format = Format::Gui;
      else if (Abbrev(value.c_str(), "STANDARD", 1)) q->format = Format::Standard;
      else {
        return adm::InvalidArgument(command, raw);
      }
    } else if (Abbrev(word.c_str(), "NAMETYPE", 5) && q->hasFs) {
      if (Abbrev(value.c_str(), "SERVER", 6)) nameType = kServer;
      else if (Abbrev(value.c_str(), "UNICODE", 3)) nameType = kUnicode;
      else if (Abbrev(value.c_str(), "FSID", 4)) nameType = kFsid;
      else {
        return adm::InvalidArgument(command, raw);
      }
    } else {
      return adm::InvalidArgument(command, command->tokens[i]);
    }
  }
  if (nameType == kUnicode) {
    char converted[IM_FS_NAME_MAX + UNICODE_TAG_LENGTH + 1];
    int n = 0;
    if (psConvertStr(q->fsName.data(), static_cast<int>(q->fsName.size()), PS_CP_LOCAL, converted,
                     static_cast<int>(sizeof converted) - UNICODE_TAG_LENGTH, &n, PS_CP_UTF8) != PS_OK ||
        n < 0) {
      outTextf(out, 2018, "QUERY RESTORE", "NAMETYPE", q->fsName.c_str());
      return RC_ERROR;
    }
    q->fsName.assign(converted, static_cast<size_t>(n));
    q->fsName.append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  } else if (nameType == kFsid) {
    if (!IsNumericStr(q->fsName.c_str()) || q->fsName.size() > 10) {
      return adm::InvalidArgument(command, q->fsName.c_str());
    }
    q->byFsId = true;
    q->fsId = static_cast<int32_t>(std::strtol(q->fsName.c_str(), nullptr, 10));
  }
  return RC_OK;
}

void BeginQueryTable(OutputStream* out, Format format) {
  int columns = format == Format::Standard ? 6 : format == Format::Detailed ? 7 : 8;
  outBeginTable(out, columns);
  outTabColumn(out, 6, 1, 23270);
  outTabColumn(out, 11, 0, 23287);
  if (format == Format::Gui) outTabColumn(out, 7, 0, 23288);
  outTabColumn(out, 5, 1, 23329);
  outTabColumn(out, 25, 0, 23290);
  outTabColumn(out, 11, 0, 23131);
  outTabColumn(out, 10, 1, 25264);
  if (format != Format::Standard) outTabColumn(out, 40, 0, 23356);
}

void Tab(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.data(), static_cast<int>(text.size()));
}

}  // namespace

int IsIntStr(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  if (*text == '-') ++text;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// QUERY RESTORE
// ---------------------------------------------------------------------------

int imQueryRestore(admCmdDesc* command) {
  QueryRequest q;
  int rc = ParseQuery(command, &q);
  if (rc != RC_OK) return rc;
  OutputStream* out = command->outputStream;
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  if ((rc = BeginScan(&txn, &h, false)) != RC_OK) return rc;
  int shown = 0;
  auto* r = new (std::nothrow) SessRow();
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Restore.Sessions row", static_cast<int>(sizeof(SessRow)));
    tmAbort(txn);
    return RC_ERROR;
  }
  std::unique_ptr<SessRow> owned(r);
  while ((rc = NextRow(h, r)) == 0) {
    int32_t nodeId = tbIntColumn(r->col[RS_NODE_ID], 0), fsId = tbIntColumn(r->col[RS_FS_ID], 0);
    char node[kNodeNameMax + 1] = {};
    if (admNodeNameForId(txn, nodeId, node) != 0) {
      OUT_DIAG("Could not resolve Node Name for Id: %d.~", nodeId);
      tmAbort(txn);
      return RC_ERROR;
    }
    if (!q.nodePattern.empty() && !Match(node, static_cast<int>(std::strlen(node)), q.nodePattern.data(),
                                         static_cast<int>(q.nodePattern.size())))
      continue;
    char fs[IM_FS_NAME_MAX + UNICODE_TAG_LENGTH + 1] = {};
    if (imGetFsName(txn, nodeId, fsId, fs) != 0) {
      OUT_DIAG("Could not resolve FS Name for Node %d, Id: %d.~", nodeId, fsId);
      tmAbort(txn);
      return RC_ERROR;
    }
    if (q.hasFs && (q.byFsId ? fsId != q.fsId : q.fsName != fs)) continue;
    if (shown++ == 0) BeginQueryTable(out, q.format);
    int c = 0;
    outTabInt(out, c++, tbIntColumn(r->col[RS_SESS_NUM], 0));
    Tab(out, c++, StateText(*r));
    if (q.format == Format::Gui) outTabInt(out, c++, IsActive(*r) ? 0 : 1);
    outTabInt(out, c++, ElapsedMinutes(*r));
    Tab(out, c++, node);
    Tab(out, c++, Displayed(fs, false));
    Tab(out, c++, std::to_string(fsId));
    if (q.format != Format::Standard) Tab(out, c++, FileSpec(*r));
  }
  if (rc < 0) {
    tmAbort(txn);
    return RC_ERROR;
  }
  if (shown == 0) {
    outTextf(out, 2034, command->commandName);
    tmAbort(txn);
    return RC_NOTFOUND;
  }
  outEndTable(out);
  return CommitCommand(txn);
}

// ---------------------------------------------------------------------------
// CANCEL RESTORE
// ---------------------------------------------------------------------------

int imCancelRestoreCmd(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int rc = admAuthOperator(command);
  if (rc != 0) {
    if (rc == kAuthRefused) {
      outTextf(out, 2035, command->commandName, command->adminName);
      return RC_NOAUTH;
    }
    outTextf(out, 2032, command->commandName);
    return RC_ERROR;
  }
  int positional = command->positionalCount - 2;
  if (positional < 1 && command->firstKeyword >= command->tokenCount) {
    return adm::MissingArgument(command);
  }
  if (positional > 1) {
    return adm::ExtraArgument(command, command->tokens[3]);
  }
  if (command->firstKeyword < command->tokenCount) {
    return adm::InvalidArgument(command, command->tokens[command->firstKeyword]);
  }
  std::string word = Upper(command->tokens[2]);
  bool all = Abbrev(word.c_str(), "ALL", 2) != 0;
  int32_t number = 0;
  if (!all) {
    errno = 0;
    long value = IsIntStr(word.c_str()) ? std::strtol(word.c_str(), nullptr, 10) : 0;
    if (value == 0 || errno != 0 || value > INT32_MAX || value < INT32_MIN) {
      return adm::InvalidArgument(command, command->tokens[2]);
    }
    number = static_cast<int32_t>(value);
  }
  // The restores that run here stop first, so that none of them holds the
  // list while it is deleted. The chain's mutex comes before the session
  // lock, so they are found in a read of their own.
  std::vector<PackedDate> running;
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  if ((rc = BeginScan(&txn, &h, false)) != RC_OK) return rc;
  auto r = std::make_unique<SessRow>();
  while (NextRow(h, r.get()) == 0) {
    if (all || tbIntColumn(r->col[RS_SESS_NUM], 0) == number) running.push_back(GetDate(r->col[RS_RESTORE_TS]));
  }
  tmAbort(txn);
  for (PackedDate ts : running) CancelRunning(ts);
  if ((rc = BeginScan(&txn, &h, true)) != RC_OK) return rc;
  int cancelled = 0;
  while ((rc = NextRow(h, r.get())) == 0) {
    int32_t sessNum = tbIntColumn(r->col[RS_SESS_NUM], 0);
    if (!all && sessNum != number) continue;
    if (sessNum > 0) smCancelSessionNum(command, sessNum);
    if (DeleteRestore(*r) != 0) continue;
    outTextf(out, 493, sessNum);
    ++cancelled;
  }
  if (rc < 0) {
    tmAbort(txn);
    return RC_ERROR;
  }
  rc = CommitCommand(txn);
  if (rc != RC_OK) return rc;
  if (cancelled == 0) {
    outTextf(out, 491);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// A client's cancel and query
// ---------------------------------------------------------------------------

namespace {

// The sessions of this process that send the restore of `ts` for the node
// `nodeId`: its main block's and those that joined it. Read before the
// restore session lock is asked for (the chain's mutex comes first).
std::vector<int32_t> SessionsSendingHere(PackedDate ts, int32_t nodeId) {
  std::vector<int32_t> numbers;
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return numbers;
  pkAcquireMutex(&a->restMutex);
  for (RestoreCtl* b = imFindRestCtlP(ts, 0); b != nullptr; b = b->nextAdditional)
    if (b->sessNum > 0 && b->sessNodeId == nodeId) numbers.push_back(b->sessNum);
  pkReleaseMutex(&a->restMutex);
  return numbers;
}

}  // namespace

int imCancelRestoreVerb(tmTxnDesc* txn, int32_t sessNum, PackedDate restoreTs, int32_t nodeId, const char* owner,
                        int32_t ownerLength) {
  // A restore whose row names no running session (its first session has
  // ended) may still be sent by sessions of this process: in the storage
  // agent, those that read the volumes left to it.
  std::vector<int32_t> here = sessNum <= 0 ? SessionsSendingHere(restoreTs, nodeId) : std::vector<int32_t>{};
  if (LockSession(txn, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (ScanAll(txn, &h) != 0) return IM_INTERNAL;
  auto r = std::make_unique<SessRow>();
  for (;;) {
    int rc = NextRow(h, r.get());
    if (rc != 0) return rc > 0 ? IM_NOT_FOUND : IM_INTERNAL;
    if (tbIntColumn(r->col[RS_SESS_NUM], 0) == sessNum) break;
  }
  // Only the requester's own restore: its node, and its owner when given.
  if (tbIntColumn(r->col[RS_SESS_NODE_ID], 0) != nodeId) return IM_NOT_FOUND;
  if (owner != nullptr && ownerLength > 0 && TextOf(r->col[RS_SESS_OWNER]) != std::string(owner, ownerLength))
    return IM_NOT_FOUND;
  if (CmpDate(GetDate(r->col[RS_RESTORE_TS]), restoreTs) != 0) return IM_NOT_FOUND;
  // A positive number is the session that runs the restore, and sessions are
  // numbered by the process that holds them: in the storage agent the rows
  // are the database server's, so the number is not one of the agent's own
  // sessions (an agent session with that number must not be cancelled). The
  // agent cannot cancel that session, which answers as a session that could
  // not be cancelled; the row stays.
  if (sessNum > 0 && (!pkIsServerRole() || smCancelRestoreSess(txn, sessNum) != 0)) return IM_NOT_FOUND;
  // Those sessions are cancelled as the session a running row names is:
  // each stops at the next buffer of the object it is sending, not after
  // the object.
  for (int32_t number : here) smCancelRestoreSess(txn, number);
  DeleteRestore(*r);
  outMsgf(493, sessNum);
  return 0;
}

int imOpenRestoreQuery(tmTxnDesc* txn, RestoreQuery* q) {
  q->transaction = txn;
  q->table = nullptr;
  return ScanAll(txn, &q->table) == 0 ? 0 : IM_INTERNAL;
}

int imGetNextRestore(RestoreQuery* q) {
  for (;;) {
    if (NextRow(q->table, q->row, q->rowBuffer, sizeof q->rowBuffer) != 0) return 1;
    const ColumnVector* c = q->row;
    if (tbIntColumn(c[RS_SESS_NODE_ID], 0) != q->nodeId) continue;
    const char* sessOwner = c[RS_SESS_OWNER].type == TB_COL_STRING && c[RS_SESS_OWNER].pointer != nullptr
                                ? static_cast<const char*>(c[RS_SESS_OWNER].pointer)
                                : "";
    int sessOwnerLength = c[RS_SESS_OWNER].type == TB_COL_STRING ? static_cast<int>(c[RS_SESS_OWNER].value) : 0;
    if (q->ownerPattern != nullptr && q->ownerPatternLength > 0 &&
        !Match(sessOwner, sessOwnerLength, q->ownerPattern, q->ownerPatternLength))
      continue;
    auto text = [](const ColumnVector& v, const char** p, int32_t* n) {
      bool set = v.type == TB_COL_STRING && v.pointer != nullptr;
      *p = set ? static_cast<const char*>(v.pointer) : "";
      *n = set ? static_cast<int32_t>(v.value) : 0;
    };
    q->rowNodeId = tbIntColumn(c[RS_NODE_ID], 0);
    q->fsId = tbIntColumn(c[RS_FS_ID], 0);
    q->objType = tbIntColumn(c[RS_OBJ_TYPE], 0);
    text(c[RS_HL_PATTERN], &q->hlPattern, &q->hlLength);
    text(c[RS_LL_PATTERN], &q->llPattern, &q->llLength);
    text(c[RS_OWNER], &q->owner, &q->ownerLength);
    q->sessNum = tbIntColumn(c[RS_SESS_NUM], 0);
    q->restoreTs = GetDate(c[RS_RESTORE_TS]);
    q->pitDate = GetDate(c[RS_PIT_DATE]);
    q->spaceMgWanted = tbIntColumn(c[RS_SPACEMG_WANTED], 0);
    q->reqOpt1 = tbIntColumn(c[RS_REQ_OPT1], 0);
    q->reqOpt2 = tbIntColumn(c[RS_REQ_OPT2], 0);
    q->reqOpt3 = tbIntColumn(c[RS_REQ_OPT3], 0);
    q->subdirMode = tbIntColumn(c[RS_SUBDIR_MODE], 0);
    q->reqWord1 = tbIntColumn(c[RS_REQ_WORD1], 0);
    q->reqWord2 = tbIntColumn(c[RS_REQ_WORD2], 0);
    const char* options = nullptr;
    text(c[RS_CLIENT_OPTIONS], &options, &q->clientOptionsLength);
    q->clientOptions = reinterpret_cast<const unsigned char*>(options);
    return 0;
  }
}

int imCloseRestoreQuery(RestoreQuery* /*query*/) { return 0; }

// ---------------------------------------------------------------------------
// The cancel flag
// ---------------------------------------------------------------------------

int imCancelRestore(void* restoreCtl) {
  auto* b = static_cast<RestoreCtl*>(restoreCtl);
  if (b == nullptr) return 0;
  pkAcquireMutex(&b->ctlMutex);
  b->cancelFlag = 1;
  if (b->sourceActive != 0) {
    // A sink waiting for more of the list wakes up.
    b->wakeFlag = 1;
    pkSignalCondition(&b->progressCond);
  }
  pkReleaseMutex(&b->ctlMutex);
  return 0;
}

// ---------------------------------------------------------------------------
// RESTORES
// ---------------------------------------------------------------------------

const SqlColumnDesc imRESTORES_ColumnVect[IM_RESTORES_DEGREE] = {
    {"SESSION", SQL_TYPE_INTEGER, 0, 0, 0, 23270},
    {"RESTORE_STATE", SQL_TYPE_VARCHAR, 40, 0, 0, 23287},
    {"RESTORE_MINUTES", SQL_TYPE_INTEGER, 0, 0, 0, 23329},
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 1024, 0, 0, 23131},
    {"FILESPEC", SQL_TYPE_VARCHAR, 1024, 0, 0, 23356},
    {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
};

namespace {

struct RestoresCursor {
  tmTxnDesc* t;
  TableHandle* scan;
  SessRow row;
};

void SetText(SqlValue* v, const std::string& text, size_t width) {
  if (v == nullptr) return;
  size_t n = text.size() < width ? text.size() : width;
  v->vector->FromChar(v, text.data(), static_cast<int>(n));
}
void SetInt(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetInteger(v, n);
}

}  // namespace

int imRESTORES_Open(void* /*userData*/, void* context, void** cursor) {
  *cursor = nullptr;
  auto* t = static_cast<tmTxnDesc*>(context);
  if (t == nullptr) return SQL_TABLE_FAILURE;
  auto* c = new (std::nothrow) RestoresCursor();
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "RESTORES", static_cast<int>(sizeof(RestoresCursor)));
    return SQL_TABLE_FAILURE;
  }
  c->t = t;
  int rc = tbOpenScan(t, kRestoreSessions, &c->scan);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    delete c;
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

int imRESTORES_Reset(void* cursor, void* /*context*/, SqlValue** /*startKey*/, int /*count*/, int /*inclusive*/) {
  auto* c = static_cast<RestoresCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (tbSearchBounds(c->scan, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int imRESTORES_Fetch(void* cursor, void* /*context*/, SqlValue** row) {
  auto* c = static_cast<RestoresCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  SessRow& r = c->row;
  int rc = NextRow(c->scan, &r);
  if (rc != 0) return rc > 0 ? SQL_NO_MORE_ROWS : SQL_TABLE_FAILURE;
  int32_t nodeId = tbIntColumn(r.col[RS_NODE_ID], 0), fsId = tbIntColumn(r.col[RS_FS_ID], 0);
  SetInt(row[0], tbIntColumn(r.col[RS_SESS_NUM], 0));
  if (row[1] != nullptr) SetText(row[1], StateText(r), 40);
  SetInt(row[2], ElapsedMinutes(r));
  if (row[3] != nullptr) {
    char node[kNodeNameMax + 1] = {};
    if (admNodeNameForId(c->t, nodeId, node) != 0) {
      OUT_DIAG("Could not resolve Node Name for Id: %d.~", nodeId);
      return SQL_TABLE_FAILURE;
    }
    SetText(row[3], node, kNodeNameMax);
  }
  if (row[4] != nullptr) {
    char fs[IM_FS_NAME_MAX + UNICODE_TAG_LENGTH + 1] = {};
    if (imGetFsName(c->t, nodeId, fsId, fs) != 0) {
      OUT_DIAG("Could not resolve Filespace name for Node  Id: %d filespace %d.~", nodeId, fsId);
      return SQL_TABLE_FAILURE;
    }
    SetText(row[4], Displayed(fs, false), IM_FS_NAME_MAX);
  }
  if (row[5] != nullptr) SetText(row[5], FileSpec(r), 1024);
  SetInt(row[6], fsId);
  return 0;
}

void imRESTORES_Close(void* cursor, void* /*context*/) {
  auto* c = static_cast<RestoresCursor*>(cursor);
  if (c == nullptr) return;
  if (c->scan != nullptr) tbCloseScan(c->t, c->scan);
  delete c;
}
