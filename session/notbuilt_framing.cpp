// Stand-ins for the session utilities that the verb transport calls, until
// they are built (verb validation is in session/verb_validate.cpp).
//
// SmAbortSession sets the first termination reason and aborts the
// connection; the central scheduler it would tell about a scheduler session is
// not started in the storage agent.
#include "kernel/notbuilt.h"
#include "session/sm.h"
#include "session/verb.h"

ZOZ_NOT_BUILT int SmAbortSession(SessionDescriptor* session, int reason) {
  if (session->termReason != SESS_TERM_NONE) return 0;
  session->termReason = reason;
  void* handle = session->comm.handle;
  if (handle != nullptr) {
    session->comm.handle = nullptr;
    if (session->comm.Abort != nullptr) session->comm.Abort(handle);
  }
  return 0;
}
