// The no-query-restore wait: the storage agent's request that the database
// server add it as a sender of a client's no-query restore and hold it until
// the restore reaches a condition, the server's serving of that request, and
// the restore information the agent sends its client.
#include <cstring>

#include "contract/adm.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "contract/verb.h"
#include "table/smbf.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

constexpr int kSenderWaiter = 3;  // resource-waiter kind of a restore's additional sender

bool Ending(SessionDescriptor* s) { return tb::SessionEnding(s); }

// The agent named in the verb must be the session's authenticated peer.
bool NamesPeer(SessionDescriptor* s, const tb::NqrWaitFields& f) {
  size_t n = f.nameLength;
  while (n > 0 && f.name[n - 1] == '\0') --n;
  if (n == std::strlen(s->nodeName) && std::memcmp(f.name, s->nodeName, n) == 0) return true;
  OUT_DIAG("NQRWaitCondition: storage agent %.*s named on session %s(%u) of another storage agent.\n",
           static_cast<int>(n), reinterpret_cast<const char*>(f.name), s->nodeName, s->sessNum);
  return false;
}

// The main block's cancel and the builder's result, in that order (0: neither).
int Stopped(RestoreCtl* block) {
  pkAcquireMutex(&block->ctlMutex);
  int code = block->cancelFlag != 0 ? tb::NQR_CANCELLED : block->sourceRc;
  pkReleaseMutex(&block->ctlMutex);
  return code;
}

// A block of the agent's own for the wait, made from the main block's
// request and registered as an additional sink of it: the block, or null
// with the code to answer.
RestoreCtl* Register(SessionDescriptor* s, RestoreCtl* main, int* code) {
  RestoreCtl* sender =
      imInitRestoreObjects(nullptr, s, main->objType, main->subdirMode, main->spaceMgWanted, main->reqOpt1,
                           main->reqOpt2, main->reqOpt3, main->reqWord1, main->reqWord2, nullptr, 0, main->sessNodeId,
                           main->sessOwner, nullptr, static_cast<int32_t>(s->sessNum), main->txnGroupMax, 1, 0,
                           main->reqValue, main, nullptr);
  if (sender == nullptr) {
    *code = tb::NQR_ABORTED;
    return nullptr;
  }
  sender->pitDate = main->pitDate;
  sender->restoreTs = main->restoreTs;
  int rc = imSetRestoreKeyNames(sender, main->nodeNames[0].text, main->nodeNames[0].length, main->fsNames[0].text,
                                main->fsNames[0].length, main->owner, static_cast<int32_t>(std::strlen(main->owner)),
                                main->hlPatterns[0].text, main->hlPatterns[0].length, main->llPatterns[0].text,
                                main->llPatterns[0].length);
  if (rc == 0) rc = imRegisterRestore(sender);
  if (rc != 0) {
    outMsgf(rc == IM_TXN_ABORTED ? 2186 : 530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    imTerminateRestoreObjects(sender, 1);
    *code = rc;
    return nullptr;
  }
  return sender;
}

// The wait itself, on the agent's block: the code to answer.
int WaitOn(SessionDescriptor* s, RestoreCtl* main, int type) {
  if (type != 1 && type != 2) return tb::NQR_BAD_TYPE;
  int code = Stopped(main);
  if (code != 0) return code;
  RestoreCtl* sender = Register(s, main, &code);
  if (sender == nullptr) return code;
  ConditionHandle* condition = type == 1 ? &sender->progressCond : &sender->sourceEndCond;
  pkAcquireMutex(&sender->ctlMutex);
  admResAddServer(kSenderWaiter, condition, &sender->ctlMutex, sender, 0, NQRWaitConditionCB);
  bool wait = sender->sourceActive != 0;
  pkReleaseMutex(&sender->ctlMutex);
  code = Stopped(main);
  if (wait && code == 0) {
    // More of the list (a committed step wakes the block) or the builder's end.
    pkAcquireMutex(&sender->ctlMutex);
    while (sender->cancelFlag == 0 && sender->sourceActive != 0 && (type == 2 || sender->wakeFlag == 0) &&
           !Ending(s)) {
      pkTimedWaitCondition(condition, &sender->ctlMutex, 1000);
      pkReleaseMutex(&sender->ctlMutex);
      bool stopped = Stopped(main) != 0;
      pkAcquireMutex(&sender->ctlMutex);
      if (stopped) break;
    }
    bool aborted = sender->cancelFlag != 0;
    pkReleaseMutex(&sender->ctlMutex);
    code = aborted ? tb::NQR_ABORTED : Stopped(main);
    if (code == 0 && type == 1) {
      pkAcquireMutex(&main->ctlMutex);
      code = main->sinkRc;
      pkReleaseMutex(&main->ctlMutex);
    }
  }
  admResRemove(nullptr, condition);
  imDeRegisterRestore(sender, main, 1);
  imTerminateRestoreObjects(sender, 1);
  return code;
}

}  // namespace

int NQRWaitConditionCB(admResourceObject* waiter) {
  auto* sender = static_cast<RestoreCtl*>(waiter != nullptr ? waiter->registrantData : nullptr);
  if (sender == nullptr) return 1;
  pkAcquireMutex(&sender->ctlMutex);
  sender->cancelFlag = 1;
  sender->wakeFlag = 1;
  pkSignalCondition(&sender->progressCond);
  pkSignalCondition(&sender->sourceEndCond);
  pkReleaseMutex(&sender->ctlMutex);
  return 0;
}

int SmDoNQRWaitCondition(SessionDescriptor* s, unsigned char* verb) {
  tb::NqrWaitFields f;
  int code;
  if (tb::ReadNqrWait(verb, static_cast<int>(SmGetVerbLength(verb)), &f) != 0) {
    OUT_DIAG("NQRWaitCondition of %u bytes refused on session %s(%u).\n", SmGetVerbLength(verb), s->nodeName,
             s->sessNum);
    code = tb::NQR_BAD_TYPE;
  } else if (!NamesPeer(s, f)) {
    code = tb::NQR_BAD_TYPE;
  } else if (f.conditionType != 1 && f.conditionType != 2) {
    code = tb::NQR_BAD_TYPE;
  } else {
    RestoreCtl* restore = imFindRestCtlP(f.timestamp, 1);
    code = restore == nullptr ? tb::NQR_NO_RESTORE : WaitOn(s, restore, f.conditionType);
  }
  TRACE(TR_NQR, "SmDoNQRWaitCondition: type %u for %s answers %d.\n", f.conditionType, s->nodeName, code);
  unsigned char answer[tb::NQR_WAIT_RESP_LENGTH];
  tb::BuildNqrWaitResp(code, answer, sizeof answer);
  if (SmSendVerb(s, answer) != 0 || SmFlushVerb(s) != 0) {
    outMsgf(3606, "NQRWaitConditionResp", -1);
    return -1;
  }
  return 0;
}

int smNQRWaitConditionCode(int conditionType, PackedDate timestamp) {
  if (timestamp.year == 0) pkDelayThread(tb::NQR_UNSET_WAIT_MS);
  SessionDescriptor* db = SmTbAcquireSession();
  if (db == nullptr) {
    TRACE(TR_NQR, "smNQRWaitCondition: no database-server session.\n");
    return tb::NQR_NO_SESSION;
  }
  char name[ADM_SRV_NAME_SIZE] = {};
  admGetServerName(name);
  tb::NqrWaitFields f;
  f.conditionType = static_cast<uint16_t>(conditionType);
  f.sessNum = static_cast<uint16_t>(db->sessNum);
  f.timestamp = timestamp;
  f.name = reinterpret_cast<const unsigned char*>(name);
  f.nameLength = static_cast<uint16_t>(std::strlen(name));
  unsigned char verb[tb::NQR_WAIT_LENGTH];
  tb::BuildNqrWait(f, verb, sizeof verb);
  int rc = SmSendVerb(db, verb);
  if (rc == 0) rc = SmFlushVerb(db);
  if (rc != 0) {
    outMsgf(3606, "NQRWaitCondition", rc);
    SmTbAbortSession(db);
    return rc;
  }
  admResAddSess(static_cast<int32_t>(db->sessNum), nullptr, nullptr, db);
  unsigned char* answer = SmRecvVerb(db);
  admResRemoveSess(static_cast<int32_t>(db->sessNum));
  if (answer == nullptr) {
    outMsgf(3602);
    SmTbAbortSession(db);
    return tb::NQR_NO_ANSWER;
  }
  int32_t code = 0;
  if (tb::ReadNqrWaitResp(answer, static_cast<int>(SmGetVerbLength(answer)), &code) != 0) {
    outMsgf(3608, static_cast<int>(SmGetVerbCode(answer)));
    SmTbAbortSession(db);
    return tb::NQR_BAD_TYPE;
  }
  SmTbReleaseSession(db);
  return code;
}

int smNQRWaitCondition(int conditionType, PackedDate timestamp) {
  int code = smNQRWaitConditionCode(conditionType, timestamp);
  return code == tb::NQR_NO_RESTORE ? 0 : code;
}

int smSendRestoreObjectInfo(SessionDescriptor* client, PackedDate timestamp, uint16_t lanFree, uint16_t lanOnly) {
  unsigned char verb[tb::RESTORE_OBJECT_INFO_LENGTH];
  if (tb::BuildRestoreObjectInfo(timestamp, lanFree, lanOnly, verb, sizeof verb) < 0) return -1;
  int rc = SmSendVerb(client, verb);
  return rc == 0 ? SmFlushVerb(client) : rc;
}
