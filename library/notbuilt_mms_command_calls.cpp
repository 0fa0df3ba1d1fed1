// Stand-ins for what the media commands call of neighbours not built yet:
// MOVE MEDIA is not available (189; the media calls say
// so with 2037 first).
#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/mm.h"
#include "library/mms_cmd.h"

namespace {
constexpr int kNotAvailable = 189;
}

ZOZ_NOT_BUILT int MmsMoveMedia(tmTxnDesc*, OutputStream* output, const char* command, const char*, const char*,
                               const char*, int, int, const MmsMediaStatus*, int, int, const char*, const char*,
                               const char*, int, int, int, int, int) {
  if (output != nullptr) outTextf(output, 2037, command != nullptr ? command : "");
  return kNotAvailable;
}
