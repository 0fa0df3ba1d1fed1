// The storage agent's retrieve through the database server: the decision per
// object, the retrieve verb, and the relay of the server's answer to the
// client by the RedirectData thread; the restart of a restore's bitfile
// session. See table/README.md, "Retrieves through the database server".
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "table/smbf.h"
#include "table/tb.h"
#include "table/tb_int.h"

// One relayed retrieve. `mutex` stands for the client session's send mutex:
// the receiving thread and the relay thread send to the client only under it.
struct RedirectRec {
  SessionDescriptor* dbSession;
  SessionDescriptor* client;
  unsigned char* staging;     // the data verb waiting to be sent, copied here
  uint32_t stagingSize;
  uint32_t sent;              // data verbs sent to the client
  MutexHandle mutex;
  ConditionHandle dataReady;
  ConditionHandle dataSent;
  int32_t stop;
  int32_t ready;
  int32_t extended;
};

namespace {

void Text(int number, char* out) {
  out[0] = '\0';
  outFmtMsgf(out, number);
}

void ClientFailure(int textNumber, int rc) {
  char text[OUT_MAX_MESSAGE + 1];
  Text(textNumber, text);
  outMsgf(3607, text, rc);
}

// A retrieve that lost its client: the failure reported with its text,
// and the retrieve's result.
int ClientLost(int textNumber) {
  ClientFailure(textNumber, -1);
  return tb::RTRV_CLIENT_FAILURE;
}

int Forward(SessionDescriptor* to, unsigned char* verb, bool flush) {
  if (SmSendVerb(to, verb) != 0) return -1;
  return flush ? SmFlushVerb(to) : 0;
}

// Hands a data verb to the relay and waits until it was sent. False when
// the verb cannot be relayed (bad length) or the relay stopped.
bool Relay(RedirectRec* r, const unsigned char* verb, uint32_t code, uint32_t* received) {
  uint32_t length = SmGetVerbLength(verb);
  uint32_t header = SmIsExtendedVerb(verb) != 0 ? SM_EXT_VERB_HEADER_LENGTH : SM_VERB_HEADER_LENGTH;
  if (length < header || length > r->stagingSize) {
    OUT_DIAG("smObjRtrv: data verb %u of %u bytes refused for the relay.\n", code, length);
    return false;
  }
  pkAcquireMutex(&r->mutex);
  if (r->stop != 0) {
    pkReleaseMutex(&r->mutex);
    return false;
  }
  std::memcpy(r->staging, verb, length);
  r->extended = code == VERB_ExtendedData ? 1 : 0;
  r->ready = 1;
  ++*received;
  pkSignalCondition(&r->dataReady);
  while (r->sent < *received && r->stop == 0) pkWaitCondition(&r->dataSent, &r->mutex);
  bool ok = r->stop == 0;
  pkReleaseMutex(&r->mutex);
  return ok;
}

void WaitAllSent(RedirectRec* r, uint32_t received) {
  pkAcquireMutex(&r->mutex);
  while (r->sent < received && r->stop == 0) pkWaitCondition(&r->dataSent, &r->mutex);
  pkReleaseMutex(&r->mutex);
}

RedirectRec* NewRelay(SessionDescriptor* client, SessionDescriptor* db) {
  auto* r = static_cast<RedirectRec*>(PK_ALLOC(sizeof(RedirectRec)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "RedirectRec", static_cast<int>(sizeof(RedirectRec)));
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  r->staging = static_cast<unsigned char*>(PK_ALLOC(tb::REDIRECT_STAGING_SIZE));
  if (r->staging == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Verb Staging Buffer", static_cast<int>(tb::REDIRECT_STAGING_SIZE));
    PK_FREE(r);
    return nullptr;
  }
  r->stagingSize = tb::REDIRECT_STAGING_SIZE;
  r->client = client;
  r->dbSession = db;
  pkCreateMutex(&r->mutex);
  pkCreateCondition(&r->dataReady);
  pkCreateCondition(&r->dataSent);
  return r;
}

void FreeRelay(RedirectRec* r) {
  pkDestroyCondition(&r->dataReady);
  pkDestroyCondition(&r->dataSent);
  pkDestroyMutex(&r->mutex);
  PK_FREE(r->staging);
  PK_FREE(r);
}

}  // namespace

SmRemoteMemo::~SmRemoteMemo() { tb::CallUpper(&TbUpperCalls::bfEndRtrvOrderTxn, &txn); }

int smCheckRemoteBitfile(SessionDescriptor* client, void* bfSession, uint32_t objIdLow, uint32_t objIdHigh) {
  return smCheckRemoteBitfileMemo(client, bfSession, objIdLow, objIdHigh, nullptr);
}

int smCheckRemoteBitfileMemo(SessionDescriptor* /*client*/, void* bfSession, uint32_t objIdLow, uint32_t objIdHigh,
                             SmRemoteMemo* memo) {
  int32_t volume = 0;
  int found = memo != nullptr ? tb::CallUpper(&TbUpperCalls::bfGetRtrvOrderKept, tb::TB_NO_COMPONENT, bfSession,
                                              objIdHigh, objIdLow, memo->order, &memo->txn, &volume)
                              : tb::CallUpper(&TbUpperCalls::bfGetRtrvOrder, tb::TB_NO_COMPONENT, bfSession,
                                              objIdHigh, objIdLow, &volume);
  if (found != 0) {
    TRACE(TR_BFREMOTE, "Failure getting rtrv order for %u %u.\n", objIdHigh, objIdLow);
    return 1;
  }
  if (memo != nullptr)
    for (int i = 0; i < memo->count; ++i)
      if (memo->volume[i] == volume) return memo->remote[i];
  int32_t pool = 0;
  if (tb::CallUpper(&TbUpperCalls::ssGetVolPoolId, tb::TB_NO_COMPONENT, volume, &pool) != 0) {
    TRACE(TR_BFREMOTE, "Failure getting poolId for %d for %u %u.\n", volume, objIdHigh, objIdLow);
    return 1;
  }
  char name[ADM_SRV_NAME_SIZE] = {};
  admGetServerName(name);
  int hasPath = 0;
  if (tb::CallUpper(&TbUpperCalls::ssLANFreePathtoPool, tb::TB_NO_COMPONENT, name, pool, &hasPath) != 0) return 1;
  int remote = hasPath == 0 ? 1 : 0;
  if (remote != 0) TRACE(TR_BFREMOTE, "Returning REMOTE %s.\n", "TRUE");
  // Only an answer found is kept: a failure asks again for the next object.
  if (memo != nullptr && memo->count < SmRemoteMemo::kVolumes) {
    memo->volume[memo->count] = volume;
    memo->remote[memo->count] = remote;
    ++memo->count;
  }
  return remote;
}

int smAddRedirectfile(SessionDescriptor* client, uint32_t objIdHigh, uint32_t objIdLow, HiLo64 offset,
                      HiLo64 length, const unsigned char* clientVerb, unsigned char* verb, int verbSize) {
  bool partial = client != nullptr && client->sendPartialData != 0;
  int entry = partial ? tb::RTRV_PARTIAL_ENTRY_LENGTH : tb::RTRV_ENTRY_LENGTH;
  if (verbSize < tb::RTRV_HEADER_LENGTH) return 1;
  uint32_t total = GetTwo(verb);
  if (total < static_cast<uint32_t>(tb::RTRV_HEADER_LENGTH)) total = tb::RTRV_HEADER_LENGTH;
  if (total + entry > static_cast<uint32_t>(verbSize) || total + entry > 0xFFFF) return 1;
  unsigned char* at = verb + total;
  SetFour(at, objIdHigh);
  SetFour(at + 4, objIdLow);
  if (partial) {
    SetFour(at + 8, offset.hi);
    SetFour(at + 12, offset.lo);
    SetFour(at + 16, length.hi);
    SetFour(at + 20, length.lo);
  }
  total += entry;
  SetTwo(verb, total);
  verb[2] = partial ? VERB_ObjRtrvPartial : VERB_ObjRtrv;
  verb[3] = SM_VERB_MAGIC;
  verb[4] = clientVerb != nullptr ? clientVerb[4] : 0;
  verb[5] = clientVerb != nullptr ? clientVerb[5] : 0;
  SetTwo(verb + 6, 0);
  SetTwo(verb + 8, total - tb::RTRV_HEADER_LENGTH);
  return 0;
}

int RedirectData(void* argument) {
  auto* r = static_cast<RedirectRec*>(argument);
  pkAcquireMutex(&r->mutex);
  for (;;) {
    while (r->ready == 0 && r->stop == 0) pkWaitCondition(&r->dataReady, &r->mutex);
    if (r->ready != 0) {
      int rc;
      if (r->extended != 0) {
        uint32_t length = GetFour(r->staging + 8);
        rc = SmSendData(r->client, r->staging + SM_EXT_VERB_HEADER_LENGTH, length - SM_EXT_VERB_HEADER_LENGTH);
        if (rc != 0) {
          ClientFailure(25241, rc);
          r->stop = 1;
        }
      } else {
        rc = SmSendVerb(r->client, r->staging);
        if (rc != 0) {
          ClientFailure(25242, rc);
          r->stop = 1;
        }
      }
      ++r->sent;
      r->ready = 0;
      pkSignalCondition(&r->dataSent);
      continue;
    }
    break;  // stop set and nothing waiting
  }
  pkReleaseMutex(&r->mutex);
  return 0;
}

void TerminateRedirect(RedirectRec* r, uint32_t received, int threadNumber) {
  pkAcquireMutex(&r->mutex);
  while (r->sent < received && r->stop == 0) pkWaitCondition(&r->dataSent, &r->mutex);
  r->stop = 1;
  pkSignalCondition(&r->dataReady);
  pkReleaseMutex(&r->mutex);
  pkJoinThread(threadNumber);
  // Data verbs were copied into the relay's own buffer: each session kept
  // its receive buffer throughout.
  FreeRelay(r);
}

int smObjRtrv(SessionDescriptor* client, unsigned char* verb) {
  SessionDescriptor* db = SmTbAcquireSession();
  if (db == nullptr) return tb::RTRV_NO_SESSION;
  int rc = SmSendVerb(db, verb);
  if (rc == 0) rc = SmFlushVerb(db);
  if (rc != 0) {
    char text[OUT_MAX_MESSAGE + 1];
    Text(25243, text);
    outMsgf(3606, text, rc);
    SmTbAbortSession(db);
    return tb::RTRV_SERVER_FAILURE;
  }
  RedirectRec* r = NewRelay(client, db);
  if (r == nullptr) {
    SmTbAbortSession(db);
    return tb::RTRV_NO_RELAY;
  }
  int thread = 0;
  rc = pkBeginNamedThread(RedirectData, r, nullptr, &thread, "RedirectData");
  if (rc != 0) {
    outMsgf(3609, rc);
    FreeRelay(r);
    SmTbAbortSession(db);
    return tb::RTRV_NO_RELAY;
  }

  int result = tb::RTRV_OK;
  int serverStatus = 0;
  bool done = false;   // the retrieve ended
  bool clean = false;  // ... with its stream read to the end
  uint32_t received = 0;
  while (!done) {
    unsigned char* in = SmRecvVerb(db);
    if (in == nullptr) {
      outMsgf(3602);
      result = tb::RTRV_SERVER_FAILURE;
      break;
    }
    uint32_t code = SmGetVerbCode(in);
    switch (code) {
      case VERB_Data:
      case VERB_PartialObjData:
      case VERB_ExtendedData:
        if (!Relay(r, in, code, &received)) {
          result = tb::RTRV_SERVER_FAILURE;
          done = true;
        }
        break;
      case VERB_Confirm: {
        WaitAllSent(r, received);
        if (Forward(client, in, true) != 0) {
          result = ClientLost(25236);
          done = true;
          break;
        }
        unsigned char* answer = SmRecvVerb(client);
        if (answer == nullptr) {
          result = ClientLost(25237);
          done = true;
          break;
        }
        if (SmGetVerbCode(answer) != VERB_ConfirmResp || Forward(db, answer, true) != 0) {
          if (SmGetVerbCode(answer) == VERB_ConfirmResp) ClientFailure(25238, -1);
          result = tb::RTRV_SERVER_FAILURE;
          done = true;
        }
        break;
      }
      case VERB_EndTxn: {
        WaitAllSent(r, received);
        done = true;
        if (Forward(client, in, true) != 0) {
          result = ClientLost(25239);
          break;
        }
        unsigned char* answer = SmRecvVerb(client);
        if (answer == nullptr) {
          result = ClientLost(25240);
          break;
        }
        if (SmGetVerbCode(answer) == VERB_EndTxn && Forward(db, answer, true) == 0) {
          clean = true;
        } else {
          result = tb::RTRV_CLIENT_ENDTXN;
        }
        break;
      }
      case VERB_BeginObjData:
      case VERB_BackInsNormEnhanced:
        WaitAllSent(r, received);
        if (Forward(client, in, false) != 0) {
          result = ClientLost(25234);
          done = true;
        }
        break;
      case VERB_EndObjData:
        WaitAllSent(r, received);
        done = true;
        // The server's status of the object (byte 12): a failure there is
        // the object's, whatever the relay did.
        if (SmGetVerbLength(in) > 12) serverStatus = in[12];
        if (Forward(client, in, true) != 0) {
          result = ClientLost(25235);
        } else {
          clean = true;
        }
        break;
      default: {
        // The object's header, as it was stored: any verb that carries the
        // object's names (BackInsNorm from a client of an earlier level as
        // well as BackInsNormEnhanced) goes on to the client like that one.
        if (smIsSelfDescribingVerb(static_cast<int>(code)) != 0) {
          WaitAllSent(r, received);
          if (Forward(client, in, false) != 0) {
            result = ClientLost(25234);
            done = true;
          }
          break;
        }
        outMsgf(3608, static_cast<int>(code));
        WaitAllSent(r, received);
        int sent = Forward(client, in, true);
        if (sent != 0) OUT_DIAG("unable to send unknown verb %d to client rc=%d~", static_cast<int>(code), sent);
        // The stream broke the protocol: the retrieve did not succeed.
        result = tb::RTRV_SERVER_FAILURE;
        done = true;
        break;
      }
    }
  }
  TerminateRedirect(r, received, thread);
  // A session whose retrieve stream was not read to its end is never pooled.
  if (clean && result == tb::RTRV_OK) SmTbReleaseSession(db);
  else SmTbAbortSession(db);
  return result == tb::RTRV_OK ? serverStatus : result;
}

int smBfRestartSession(SessionDescriptor* s, HiLo64 aggregateSize, int keepMountPoint) {
  if (s->bfSession != nullptr) {
    tb::CallUpper(&TbUpperCalls::bfEndSession, 0, s->bfSession);
    s->bfSession = nullptr;
  }
  void* bf = nullptr;
  int rc = tb::CallUpper(&TbUpperCalls::bfBeginSession, tb::TB_NO_COMPONENT, tb::TB_RETRIEVE_SESSION, &bf);
  if (rc != 0) return rc;
  s->bfSession = bf;
  tb::CallUpper(&TbUpperCalls::bfSetAggregateSize, tb::TB_NO_COMPONENT, bf, aggregateSize);
  tb::CallUpper(&TbUpperCalls::bfSetKeepMP, tb::TB_NO_COMPONENT, bf, keepMountPoint);
  tb::CallUpper(&TbUpperCalls::bfRegisterEventFunc, tb::TB_NO_COMPONENT, bf, SmMediaEvent, s);
  return 0;
}
