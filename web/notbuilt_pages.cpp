// Stand-ins for the pages built from the interface definitions (group, class,
// object, task and operation pages) until those definitions are built: a
// group reads as empty, the other pages as not found.
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "web/ht_int.h"

namespace ht {

ZOZ_NOT_BUILT void HtGroupPage(OutputStream* stream, HtContext* context) {
  HtHeader(stream, 21000, context->name, nullptr, "ORVASERV.GIF", 0, context->frames, nullptr, context->imageBase);
  Put(stream, HtEscape(Msg(20021).c_str()));
  outPrintf(stream, "~");
  HtTrailer(stream, context, nullptr);
}

ZOZ_NOT_BUILT void HtDefinitionPage(OutputStream* stream, HtContext* /*context*/) { HtDocumentNotFound(stream); }

}  // namespace ht
