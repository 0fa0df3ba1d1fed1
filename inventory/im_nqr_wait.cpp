// The no-query restore's wait for a storage agent: the database server adds
// the agent as a sender of a client's no-query restore and holds it until
// the restore reaches a condition. The verb that asks for it and its answer
// are the database-server protocol's (table/smim.cpp).
#include <cstring>

#include "contract/adm.h"
#include "inventory/im.h"
#include "inventory/im_restore.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "contract/sm_desc.h"
#include "table/smbf.h"

namespace {

constexpr int kSenderWaiter = 3;  // resource-waiter kind of a restore's additional sender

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
int WaitOn(SessionDescriptor* s, RestoreCtl* main, int type, bool (*ending)(SessionDescriptor*)) {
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
           (ending == nullptr || !ending(s))) {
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

int imServeNqrWait(SessionDescriptor* agent, PackedDate restoreTs, int conditionType,
                   bool (*ending)(SessionDescriptor*)) {
  RestoreCtl* restore = imFindRestCtlP(restoreTs, 1);
  return restore == nullptr ? tb::NQR_NO_RESTORE : WaitOn(agent, restore, conditionType, ending);
}
