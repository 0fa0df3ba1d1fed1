// The ExtractAttribs service shared by the device types that keep only the
// common class fields (the optical types and NAS).
#include <cstdio>
#include <cstring>

#include "device/pvr_int.h"
#include "kernel/out.h"

namespace pvr {

// Fills a class record from an attribute list, first with defaults if asked for, then with the
// items, so a later item replaces a default or an earlier duplicate. The mask in the record tells
// the caller which fields were set. Unknown or unaccepted items are reported and skipped without
// failing the call.
int ExtractClassAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults,
                        uint32_t defaultMask, uint32_t accepted, const char* prefix) {
  if (r == nullptr) return 21;
  r->attrMask = 0;
  if (defaults != 0) {
    r->format = 0;
    r->mountWait = 60;
    r->mountLimit = PVR_MOUNTLIMIT_DRIVES;
    r->mountRetention = 60;
    std::snprintf(r->prefix, sizeof r->prefix, "%s", prefix != nullptr ? prefix : "");
    r->library[0] = '\0';
    // The caller chooses this mask; devType and estCapacity receive no default here.
    r->attrMask = defaultMask;
  }
  for (int i = 0; items != nullptr && i < count; ++i) {
    const DevClassAttrib& item = items[i];
    if (item.index == PVR_ATTR_NONE) continue;
    // The range is tested before PvrAttrBit is used, because the masks have 32 bits.
    if (item.index < 0 || item.index > 31 || (accepted & PvrAttrBit(item.index)) == 0) {
      OUT_DIAG("Unknown attribute index - %d~", item.index);
      continue;
    }
    switch (item.index) {
      case PVR_ATTR_DEVTYPE: r->devType = AttribInt(item); break;
      case PVR_ATTR_FORMAT: r->format = AttribInt(item); break;
      case PVR_ATTR_MOUNTWAIT: r->mountWait = AttribInt(item); break;
      case PVR_ATTR_MOUNTLIMIT: r->mountLimit = AttribInt(item); break;
      case PVR_ATTR_MOUNTRETENTION: r->mountRetention = AttribInt(item); break;
      case PVR_ATTR_ESTCAPACITY:
        if (item.value != nullptr && item.length == 8) std::memcpy(&r->estCapacity, item.value, 8);
        break;
      case PVR_ATTR_PREFIX: AttribText(r->prefix, sizeof r->prefix, item); break;
      case PVR_ATTR_LIBRARY: AttribText(r->library, sizeof r->library, item); break;
      default:
        OUT_DIAG("Unknown attribute index - %d~", item.index);
        // Continues the loop, so no mask bit is set for the item.
        continue;
    }
    r->attrMask |= PvrAttrBit(item.index);
  }
  return 0;
}

}  // namespace pvr
