// CONVERT ARCHIVE: the command that converts a node's archive copies to the
// description index as a background process, the handler of its undo, and
// the processes' query and cancel callbacks.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im_archive.h"
#include "inventory/im_convert.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "inventory/im_delete.h"

using namespace im;

namespace {

// The command code of a run's result.
int IMtoADM(int rc) {
  switch (rc) {
    case 0: return RC_OK;
    case IM_FS_NOT_DEFINED:
    case IM_NOT_FOUND: return RC_NOTFOUND;
    case IM_NO_MEMORY: return RC_NOMEMORY;
    case IM_LOG_FULL: return RC_NOLOG;
    case IM_DB_FULL: return RC_NODB;
    case IM_LOCK_REFUSED: return RC_NOLOCK;
    case IM_TXN_ABORTED:
    case 24: return RC_NOTXN;
    default: return RC_ERROR;
  }
}

// A keyword or value abbreviated to at least `minimum` letters of `word`.
bool KeywordIs(const char* given, const char* word, size_t minimum) {
  size_t n = std::strlen(given);
  return n >= minimum && n <= std::strlen(word) && strncasecmp(given, word, n) == 0;
}

struct Started {
  ArchRec* rec;
  bool waited;
  bool undo;
};

int CommandThread(void* argument) {
  auto* s = static_cast<Started*>(argument);
  ArchRec* r = s->rec;
  int rc = s->undo ? DoDelConvert(r) : DoConvert(r);
  procEndProcess(r->procNum, rc == 0 ? 1 : 0);
  bool waited = s->waited;
  FreeArchRec(r);
  delete s;
  return waited ? IMtoADM(rc) : 0;
}

int StartRun(ArchRec* r, const char* name, bool wait, bool undo);

// -1 when the authority check answered 0, else the command's code after
// its message.
int Authorised(admCmdDesc* cmd, int rc) {
  return rc == 0 ? -1 : AuthorityAnswer(rc, cmd->commandName, cmd->adminName);
}

// The tokens begin with the command's two words; the node follows them.
constexpr int kNodeToken = 2;

// The one node the command names (`words` counts the tokens given, the
// command's words included): -1 with its upper-cased name, attributes and
// id, or the command's code after its message.
int NamedNode(admCmdDesc* cmd, int words, char* node, NodeAttributes* attrs, int32_t* nodeId) {
  const char* name = cmd->commandName;
  if (cmd->positionalCount <= kNodeToken) {
    outMsgf(2022, name);
    return RC_SYNTAX;
  }
  if (words > kNodeToken + 1) {
    outMsgf(2023, name, cmd->tokens[kNodeToken + 1]);
    return RC_SYNTAX;
  }
  std::snprintf(node, 65, "%s", cmd->tokens[kNodeToken]);
  for (char* p = node; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  int rc = admGetNodeAttrs(cmd->transaction, node, attrs);
  if (rc == 0) rc = admGetNodeIdForNodeName(cmd->transaction, node, nodeId);
  if (rc == 0) return -1;
  outMsgf(rc == ADM_NODE_NOT_REGISTERED ? 2143 : 2020, name, node);
  return rc == ADM_NODE_NOT_REGISTERED ? RC_NOTFOUND : RC_ERROR;
}

}  // namespace

int imQueryConvertArch(int32_t /*number*/, void* rec, char* status) {
  FillQryBuf(static_cast<ArchRec*>(rec), 0, status, PROC_STATUS_SIZE);
  return 0;
}

int imQueryDelConvertProc(int32_t /*number*/, void* rec, char* status) {
  FillQryBuf(static_cast<ArchRec*>(rec), 1, status, PROC_STATUS_SIZE);
  return 0;
}

int imCancelConvertArch(int32_t /*number*/, void* rec, const char* /*administrator*/) {
  auto* r = static_cast<ArchRec*>(rec);
  std::lock_guard<std::mutex> hold(r->recMutex);
  r->cancel.store(1);
  return 0;
}

int imCancelDelConvertProc(int32_t number, void* rec, const char* administrator) {
  return imCancelConvertArch(number, rec, administrator);
}

int imConvertArchiveCmd(admCmdDesc* cmd) {
  const char* name = cmd->commandName;
  char node[65];
  NodeAttributes attrs{};
  int32_t nodeId = 0;
  int rc = NamedNode(cmd, cmd->positionalCount, node, &attrs, &nodeId);
  if (rc >= 0) return rc;
  if ((rc = Authorised(cmd, admAuthPolicy(cmd->transaction, cmd->adminName, attrs.domainName))) >= 0) return rc;
  bool wait = false, reorg = false, objIdForm = false;
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    const char* key = cmd->tokens[i];
    const char* value = cmd->values[i];
    if (KeywordIs(key, "WAIT", 1)) {
      if (value == nullptr || *value == '\0') {
        outMsgf(2020, name, key);
        return RC_SYNTAX;
      }
      if (KeywordIs(value, "YES", 1)) wait = true;
      else if (KeywordIs(value, "NO", 1)) wait = false;
      else {
        outMsgf(2020, name, value);
        return RC_SYNTAX;
      }
    } else if (KeywordIs(key, "REORG", 5)) {
      if (value == nullptr || *value == '\0') {
        outMsgf(2020, name, key);
        return RC_SYNTAX;
      }
      if (KeywordIs(value, "YES", 1)) reorg = true;
      else if (KeywordIs(value, "NO", 1)) reorg = false;
      else if (KeywordIs(value, "IMAB", 4)) objIdForm = true;
      else {
        outMsgf(2020, name, value);
        return RC_SYNTAX;
      }
    } else {
      outMsgf(2020, name, key);
      return RC_SYNTAX;
    }
  }
  if (wait && std::strcmp(cmd->adminName, "SERVER_CONSOLE") == 0) {
    outMsgf(2043, name);
    return RC_SYNTAX;
  }
  if (attrs.serverType != 0) {
    outMsgf(2020, name, node);
    return RC_SYNTAX;
  }
  int converted = 0;
  if ((rc = ImIsArchConverted(cmd->transaction, nodeId, 0, nullptr, &converted)) != 0) return IMtoADM(rc);
  bool reorged = NodeIsReorged(cmd->transaction, nodeId) != 0;
  if (!(objIdForm || !converted || (!reorged && reorg))) {
    outMsgf(910, node);
    return RC_SYNTAX;
  }
  PackedDate now{};
  LocalDate(&now);
  ArchRec* r = AllocArchRec(wait ? cmd->outputStream : nullptr, now, node, nodeId, 1, reorg ? 1 : 0);
  if (r == nullptr) {
    outMsgf(2032, name);
    return RC_NOMEMORY;
  }
  r->useObjIdForm = objIdForm ? 1 : 0;
  return StartRun(r, name, wait, false);
}

int imDelArchConversion(admCmdDesc* cmd) {
  const char* name = cmd->commandName;
  int rc = Authorised(cmd, admAuthSystem(cmd));
  if (rc >= 0) return rc;
  char node[65];
  NodeAttributes attrs{};
  int32_t nodeId = 0;
  if ((rc = NamedNode(cmd, cmd->tokenCount, node, &attrs, &nodeId)) >= 0) return rc;
  if (attrs.serverType != 0) {
    outMsgf(2020, name, node);
    return RC_SYNTAX;
  }
  PackedDate now{};
  LocalDate(&now);
  ArchRec* r = AllocArchRec(nullptr, now, node, nodeId, 1, 1);
  if (r == nullptr) {
    outMsgf(2032, name);
    return RC_NOMEMORY;
  }
  return StartRun(r, name, false, true);
}

namespace {

// Registers the run as a process and starts its thread, waited for or
// detached: a CommandRC code.
int StartRun(ArchRec* r, const char* name, bool wait, bool undo) {
  if (procBeginProcess(name, r, undo ? imQueryDelConvertProc : imQueryConvertArch,
                       undo ? imCancelDelConvertProc : imCancelConvertArch, nullptr, &r->procNum, name, nullptr) != 0) {
    outMsgf(132, __FILE__, __LINE__, "BEGIN PROCESS", 0);
    outMsgf(2032, name);
    FreeArchRec(r);
    return RC_NOMEMORY;
  }
  auto* s = new (std::nothrow) Started{r, wait, undo};
  int thread = 0;
  if (s == nullptr || pkBeginNamedThread(CommandThread, s, nullptr, &thread, "ConvertThread") != 0) {
    outMsgf(2025, name);
    outMsgf(2032, name);
    procEndProcess(r->procNum, 0);
    FreeArchRec(r);
    delete s;
    return undo ? RC_NOTHREAD : RC_ERROR;
  }
  // The record is the thread's now: it frees it at its end.
  int32_t process = r->procNum;
  if (wait) {
    TRACE(TR_ARCHUTIL, "%s: waiting for join of process %d\n", name, process);
    return static_cast<int>(pkJoinThread(thread));
  }
  TRACE(TR_ARCHUTIL, "%s: detached thread for process %d\n", name, process);
  pkDetachThread(thread);
  return RC_OK;
}

}  // namespace
