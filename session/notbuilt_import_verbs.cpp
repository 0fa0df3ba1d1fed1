// Stand-in for the import verbs of another server's export on an
// administrative session, until import is built: such a verb is refused as
// out of sequence, as on any other administrative session.
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "session/sm.h"
#include "session/verb.h"

ZOZ_NOT_BUILT int DoExportImportVerbs(SessionDescriptor* session, int32_t*, unsigned char* verb, void**, void**,
                                      SmPrintedMsg**) {
  outMsgf(444, static_cast<int>(session->sessNum), session->nodeName, session->address,
          SmVerbType(SmGetVerbCode(verb)));
  if (SmAnchor* smv = smGetAnchor()) {
    pkAcquireMutex(&smv->mutex);
    SmAbortSession(session, SESS_TERM_PROTOCOL_ERROR);
    pkReleaseMutex(&smv->mutex);
  }
  return -1;
}
