// The no-query-restore wait: the storage agent's request that the database
// server add it as a sender of a client's no-query restore and hold it until
// the restore reaches a condition, the server's serving of that request, and
// the restore information the agent sends its client.
#include <cstring>

#include "command/adm.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/tr.h"
#include "session/sm.h"
#include "session/verb.h"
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

// The wait itself: the code to answer.
int WaitOn(SessionDescriptor* s, imRestCtl* restore, int type) {
  if (type != 1 && type != 2) return tb::NQR_BAD_TYPE;
  int code = 0;
  imRestCtl* sender = nullptr;
  bool registered = false;
  pkAcquireMutex(&restore->mutex);
  if (restore->cancelled != 0) code = tb::NQR_CANCELLED;
  else if (restore->failCode != 0) code = restore->failCode;
  if (code == 0) {
    int noMemory = 0;
    sender = imInitRestoreObjects(restore, &noMemory);
    if (sender == nullptr) {
      code = noMemory != 0 ? tb::NQR_ABORTED : tb::NQR_NO_RESTORE;
    } else {
      int rc = imSetRestoreKeyNames(sender, restore);
      if (rc > 16) {
        if (rc == 21) outMsgf(2186, static_cast<int>(s->sessNum), s->nodeName, s->platform);
        else outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
        code = rc;
      } else if (rc >= 1 && rc <= 14) {
        outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
        code = rc;
      } else if (rc != 0) {
        code = rc;
      }
    }
  }
  pkReleaseMutex(&restore->mutex);
  if (code == 0) {
    code = imRegisterRestore(restore, sender);
    registered = code == 0;
  }
  if (code == 0) {
    int i = type - 1;
    pkAcquireMutex(&sender->mutex);
    admResAddServer(kSenderWaiter, &sender->condition[i], &sender->mutex, sender, 0, NQRWaitConditionCB);
    pkReleaseMutex(&sender->mutex);
    pkAcquireMutex(&restore->mutex);
    bool wait = restore->waiting != 0;
    if (!wait) code = 0;
    else if (restore->cancelled != 0) code = tb::NQR_CANCELLED;
    else if (restore->failCode != 0) code = restore->failCode;
    pkReleaseMutex(&restore->mutex);
    if (wait && code == 0) {
      pkAcquireMutex(&sender->mutex);
      while (sender->condWaiting[i] != 0 && !Ending(s)) {
        pkTimedWaitCondition(&sender->condition[i], &sender->mutex, 1000);
      }
      code = sender->condEndCode[i];
      pkReleaseMutex(&sender->mutex);
    }
    admResRemove(nullptr, &sender->condition[i]);
    if (code == 0) {
      pkAcquireMutex(&restore->mutex);
      if (restore->cancelled != 0) code = tb::NQR_CANCELLED;
      else if (restore->failCode != 0) code = restore->failCode;
      else if (type == 1) code = restore->endingCode;
      pkReleaseMutex(&restore->mutex);
    }
  }
  if (registered) imDeRegisterRestore(restore, sender);
  if (sender != nullptr) imTerminateRestoreObjects(sender);
  return code;
}

}  // namespace

int NQRWaitConditionCB(admResourceObject* waiter) {
  auto* sender = static_cast<imRestCtl*>(waiter != nullptr ? waiter->registrantData : nullptr);
  if (sender == nullptr) return 1;
  pkAcquireMutex(&sender->mutex);
  for (int i = 0; i < 2; ++i) {
    sender->condEndCode[i] = tb::NQR_ABORTED;
    sender->condWaiting[i] = 0;
    pkSignalCondition(&sender->condition[i]);
  }
  pkReleaseMutex(&sender->mutex);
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
    imRestCtl* restore = imFindRestCtlP(f.timestamp);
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

int smNQRWaitCondition(int conditionType, PackedDate timestamp) {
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
  return code == tb::NQR_NO_RESTORE ? 0 : code;
}

int smSendRestoreObjectInfo(SessionDescriptor* client, PackedDate timestamp, uint16_t lanFree, uint16_t lanOnly) {
  unsigned char verb[tb::RESTORE_OBJECT_INFO_LENGTH];
  if (tb::BuildRestoreObjectInfo(timestamp, lanFree, lanOnly, verb, sizeof verb) < 0) return -1;
  int rc = SmSendVerb(client, verb);
  return rc == 0 ? SmFlushVerb(client) : rc;
}
