// Stand-ins for the keyword parsers, updates and deletion of libraries and
// drives until they are built: the parsers take no keyword (the attributes
// stay empty) and every change answers that the library type has no such
// operation (150).
#include <cstring>

#include "kernel/notbuilt.h"
#include "library/mm.h"
#include "library/mms_cmd.h"

ZOZ_NOT_BUILT int MmsParseLib(admCmdDesc*, MmsLibAttribs* attribs) {
  if (attribs != nullptr) std::memset(attribs, 0, sizeof *attribs);
  return 0;
}
ZOZ_NOT_BUILT int MmsParseDrive(admCmdDesc*, MmsDriveAttrs* attribs) {
  if (attribs != nullptr) std::memset(attribs, 0, sizeof *attribs);
  return 0;
}
ZOZ_NOT_BUILT int MmsUpdateLib(tmTxnDesc*, const char*, const char*, const MmsLibAttribs*, int* badAttribute,
                               int* libTypeOut) {
  if (badAttribute != nullptr) *badAttribute = 0;
  if (libTypeOut != nullptr) *libTypeOut = 0;
  return MMS_RC_NOT_SUPPORTED;
}
ZOZ_NOT_BUILT int MmsDeleteLib(tmTxnDesc*, const char*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int MmsUpdateDrive(admCmdDesc*, tmTxnDesc*, const char*, const char*, const char*, const MmsDriveAttrs*,
                                 int* badAttribute, int* libTypeOut) {
  if (badAttribute != nullptr) *badAttribute = 0;
  if (libTypeOut != nullptr) *libTypeOut = 0;
  return MMS_RC_NOT_SUPPORTED;
}
