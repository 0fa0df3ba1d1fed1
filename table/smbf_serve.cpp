// The database server's retrieve for a storage agent: an ObjRtrv or
// ObjRtrvPartial served as for a client, on the agent's session.
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/smbf.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {
constexpr int kNoTransaction = 2;
constexpr int kNoBitfileSession = 8;
}  // namespace

int SmBfDoRtrv(SessionDescriptor* s, unsigned char* verb) {
  if (s->bfSession == nullptr) {
    void* bf = nullptr;
    int begun = tb::CallUpper(&TbUpperCalls::bfBeginSession, tb::TB_NO_COMPONENT, tb::TB_RETRIEVE_SESSION, &bf);
    if (begun != 0) return kNoBitfileSession;
    s->bfSession = bf;
  }
  int result;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction for session %d.~", static_cast<int>(s->sessNum));
    // The first listed object, when the verb lists one.
    uint32_t length = SmGetVerbLength(verb);
    uint32_t high = 0, low = 0;
    if (length >= static_cast<uint32_t>(tb::RTRV_HEADER_LENGTH + tb::RTRV_ENTRY_LENGTH)) {
      high = GetFour(verb + tb::RTRV_HEADER_LENGTH);
      low = GetFour(verb + tb::RTRV_HEADER_LENGTH + 4);
    }
    unsigned char answer[tb::SERVER_END_OBJ_DATA_LENGTH];
    tb::BuildServerEndObjData(high, low, answer, sizeof answer);
    if (SmSendVerb(s, answer) != 0 || SmFlushVerb(s) != 0) {
      OUT_DIAG(
          "Failure to begin transaction for restore from storage service and and additional failure to contact "
          "client about first failure~");
    }
    result = kNoTransaction;
  } else {
    result = tb::CallUpper(&TbUpperCalls::NdDoObjRtrv, -1, s, txn, verb, 0);
    int ended = tmEnd(txn);
    if (result == 0) result = ended;
    // A failed object was answered with its EndObjData, which ends the
    // agent's relay cleanly and returns the session to its pool: the
    // session goes on. Only a session that is gone (negative) ends it.
    if (result > 0) result = 0;
  }
  tb::CallUpper(&TbUpperCalls::bfEndSession, 0, s->bfSession);
  s->bfSession = nullptr;
  return result;
}
