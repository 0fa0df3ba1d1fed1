// The optical-information repair as sequential storage asks for it: the
// volumes of an optical or WORM class, each with its attribute bytes, are
// examined in their library by the SCSI library type (ScsiFixOpticalInfo of
// library/scsi_repair.cpp), and a volume whose medium calls for another
// format gets attribute bytes of the current form with that format.
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/odsk.h"
#include "device/pvr.h"
#include "kernel/pk.h"
#include "library/scsi_int.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"

int ScsiFixOpticalInfo(OutputStream* out, const char* className, asOpticalVolEntry* list) {
  int32_t classId = 0, devType = DEVTYPE_OPTICAL, twoSided = 0;
  char library[32] = "", prefix[16] = "", server[80] = "";
  if (className != nullptr)
    pvrGetDevClassAttribs(className, &classId, &devType, library, prefix, server, &twoSided);
  std::vector<ScsiOpticalFixEntry> entries;
  std::vector<asOpticalVolEntry*> volumes;
  for (asOpticalVolEntry* e = list; e != nullptr; e = e->next) {
    e->inLibrary = e->modified = 0;
    ScsiOpticalFixEntry f{};
    const size_t n = strnlen(e->volName, sizeof f.volume - 1);
    std::memcpy(f.volume, e->volName, n);
    // The recorded format, from attributes in the current form.
    unsigned char attr[AS_VOLATTR_SIZE] = {};
    int length = e->volAttrLen > 0 && e->volAttrLen <= AS_VOLATTR_SIZE ? e->volAttrLen : 0;
    std::memcpy(attr, e->volAttr, static_cast<size_t>(length));
    if (length > 0 && ODskConvVolAttr(devType, attr, &length) == 0) f.format = GetFour(attr + 4);
    entries.push_back(f);
    volumes.push_back(e);
  }
  ScsiFixOpticalInfo(out, className, entries.empty() ? nullptr : entries.data(), static_cast<int>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    asOpticalVolEntry* e = volumes[i];
    e->inLibrary = entries[i].found != 0 ? 1 : 0;
    if (entries[i].found == 0 || entries[i].changed == 0) continue;
    unsigned char attr[AS_VOLATTR_SIZE] = {};
    int length = e->volAttrLen > 0 && e->volAttrLen <= AS_VOLATTR_SIZE ? e->volAttrLen : 0;
    std::memcpy(attr, e->volAttr, static_cast<size_t>(length));
    const uint32_t buffer = length > 0 && ODskConvVolAttr(devType, attr, &length) == 0 ? GetFour(attr + 8) : 0;
    odsk::WriteAttributes(reinterpret_cast<char*>(e->volAttr), &e->volAttrLen, entries[i].format,
                          buffer != 0 ? buffer : odsk::kDefaultBuffer);
    e->modified = 1;
  }
  return 0;
}
