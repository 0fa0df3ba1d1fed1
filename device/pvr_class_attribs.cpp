// Class and volume attribute services shared by device types: the
// ValidateAttribs and ExtractAttribs rules of the types that keep only the
// common class fields, the store of attribute items by a type's table of
// places, the check of a storage-pool volume's attributes, and the I/O
// buffer of a tape volume engine.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "device/pvr_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace pvr {

// Checks the items in order and stops at the first bad one, with its index in badIndex: 42 for an
// index that is out of range or refused, 41 for a format the device type does not have, 40 for a
// missing library. On 0 badIndex is not written.
int ValidateClassAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex,
                         uint32_t refused) {
  if (items == nullptr || count == nullptr || badIndex == nullptr) return 21;
  bool library = false;
  for (int i = 0; i < *count; ++i) {
    const int index = items[i].index;
    // The range is tested first, so PvrAttrBit is not asked for the bit of a negative or too large
    // index.
    if (index > PVR_ATTR_LIBRARY || index < 0 || (refused & PvrAttrBit(index)) != 0) {
      *badIndex = index;
      return 42;
    }
    if (index == PVR_ATTR_FORMAT) {
      const uint32_t format = static_cast<uint32_t>(AttribInt(items[i]));
      if (format != 0 && PvrDensityFormatMatch(devType, format) == 0) {
        *badIndex = index;
        return 41;
      }
    }
    if (index == PVR_ATTR_LIBRARY) library = true;
  }
  // Only a new class must name its library; an update may leave it out because the class already
  // exists.
  if (!library && existing == nullptr) {
    *badIndex = PVR_ATTR_LIBRARY;
    return 40;
  }
  return 0;
}

int CheckVolAttribs(int empty, int use, const char* attr, const int* attrLen, const char* ending) {
  // Empty volumes and other uses pass unchecked, even with a null attr.
  if (empty != 0 || (use != MPUSE_BITFILE && use != MPUSE_BITFILE_NBH)) return 0;
  const int length = attrLen != nullptr ? *attrLen : 0;
  const int version = attr != nullptr && length >= 4 ? static_cast<int>(GetFour(attr)) : 0;
  if (length == PVR_VOLATTR_SIZE && version == 5) return 0;
  OUT_DIAG("Bad volume attributes: ver=%d, len=%d.%s", version, length, ending);
  return 21;
}

int CheckVolAttribsBlock(int empty, int use, const char* attr, const int* attrLen, uint32_t floor,
                         uint32_t ceiling) {
  if (int rc = CheckVolAttribs(empty, use, attr, attrLen, "~"); rc != 0) return rc;
  // The call above also answers 0 for volumes it does not check, whose attr may be null. Behind
  // this test the record is known to be version 5 and of full length, so offset 8 can be read.
  if (empty != 0 || (use != MPUSE_BITFILE && use != MPUSE_BITFILE_NBH)) return 0;
  const uint32_t block = GetFour(attr + 8);
  // The floor itself is refused and the ceiling is allowed: with 0 and 262144, a block size of 0
  // fails and 262144 passes.
  if (block > floor && block <= ceiling) return 0;
  OUT_DIAG("Bad volume attributes: ver=%d, len=%d.~", 5, *attrLen);
  return 21;
}

// The caller owns the zeroed buffer. Its own file and line are passed in so that message 132 names
// the place that asked for the memory.
uint8_t* AllocIoBuffer(uint32_t size, const char* file, int line) {
  auto* b = static_cast<uint8_t*>(PK_ALLOC(size));
  if (b == nullptr) {
    outMsgf(132, file, line, "I/O Buffer", static_cast<int>(size));
    return nullptr;
  }
  std::memset(b, 0, size);
  return b;
}

const AttribPlace kCommonAttribPlaces[8] = {
    kDevTypePlace,
    {PVR_ATTR_FORMAT, AttribStore::Int, offsetof(DevClassAttrRecord, format), 0},
    kMountWaitPlace,
    kMountLimitPlace,
    kMountRetentionPlace,
    {PVR_ATTR_ESTCAPACITY, AttribStore::Eight, offsetof(DevClassAttrRecord, estCapacity), 0},
    kPrefixPlace,
    kLibraryPlace,
};

// Each item's place gives the offset and the way to store it, so the record is written as bytes.
// Unknown indexes are reported and skipped without stopping the rest.
void StoreClassAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, const AttribPlace* places,
                       size_t placeCount, const char* ending) {
  auto* base = reinterpret_cast<unsigned char*>(r);
  for (int i = 0; items != nullptr && i < count; ++i) {
    const DevClassAttrib& item = items[i];
    if (item.index == PVR_ATTR_NONE) continue;
    const AttribPlace* place = nullptr;
    for (size_t k = 0; k < placeCount && place == nullptr; ++k)
      if (places[k].index == item.index) place = &places[k];
    if (place == nullptr) {
      OUT_DIAG("Unknown attribute index - %d%s", item.index, ending);
      continue;
    }
    unsigned char* field = base + place->offset;
    const bool eightBytes = item.value != nullptr && item.length == 8;
    switch (place->store) {
      // This continues the loop over the items, so a skipped attribute gets no bit in attrMask.
      case AttribStore::Skip: continue;
      case AttribStore::Int: {
        const int32_t v = AttribInt(item);
        std::memcpy(field, &v, sizeof v);
        break;
      }
      case AttribStore::Text: AttribText(reinterpret_cast<char*>(field), place->size, item); break;
      case AttribStore::Eight:
        // A value that is not eight bytes long leaves the field as it was, where EightOrZero
        // writes zeros.
        if (eightBytes) std::memcpy(field, item.value, 8);
        break;
      case AttribStore::EightOrZero: {
        HiLo64 v{};
        if (eightBytes) std::memcpy(&v, item.value, 8);
        std::memcpy(field, &v, sizeof v);
        break;
      }
    }
    r->attrMask |= PvrAttrBit(item.index);
  }
}

int ExtractClassAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults,
                        uint32_t defaultMask, uint32_t accepted, const char* prefix) {
  if (r == nullptr) return 21;
  // The mask starts empty or as defaultMask, and stored items add their bits. Without defaults,
  // fields that no item names keep their old contents, so readers must go by the mask.
  r->attrMask = 0;
  if (defaults != 0) {
    r->format = 0;
    r->mountWait = 60;
    r->mountLimit = PVR_MOUNTLIMIT_DRIVES;
    r->mountRetention = 60;
    std::snprintf(r->prefix, sizeof r->prefix, "%s", prefix != nullptr ? prefix : "");
    r->library[0] = '\0';
    r->attrMask = defaultMask;
  }
  for (int i = 0; items != nullptr && i < count; ++i) {
    const DevClassAttrib& item = items[i];
    if (item.index == PVR_ATTR_NONE) continue;
    // The range test comes before the bit test because the mask has 32 bits, 0 to 31.
    if (item.index < 0 || item.index > 31 || (accepted & PvrAttrBit(item.index)) == 0) {
      OUT_DIAG("Unknown attribute index - %d~", item.index);
      continue;
    }
    StoreClassAttribs(&item, 1, r, kCommonAttribPlaces, "~");
  }
  return 0;
}

}  // namespace pvr
