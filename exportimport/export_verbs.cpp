// XIPrepParms on an administrator session: the preparation of an export or
// an import. An import's preparation (its command name begins with
// "IMPORT") is answered 0 at once: the session now serves the import's
// verbs. An export's selection lists are built by smPrepExportLists.
#include <cstdint>
#include <cstring>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "kernel/pk.h"

namespace {
constexpr uint32_t kPrepParmsFixed = 37;
}  // namespace

int SmPrepExport(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  // Only a command name that lies inside the verb is read; every other
  // verb is the export's to take apart.
  uint32_t length = GetTwo(verb);
  if (length >= kPrepParmsFixed) {
    uint32_t offset = GetTwo(verb + 18), nameLength = GetTwo(verb + 20);
    const char* name = reinterpret_cast<const char*>(verb + kPrepParmsFixed + offset);
    if (kPrepParmsFixed + offset + nameLength <= length && nameLength >= 6 && std::memcmp(name, "IMPORT", 6) == 0)
      return 0;
  }
  return smPrepExportLists(session, transaction, verb);
}
