// Medium information of a tape or optical drive: the recording format, media
// type, capacity, block size and write protection worked out from the MODE
// SENSE (or REQUEST SENSE) data and the device table's density and media-type
// tables, with the corrections each drive family needs. See san/README.md,
// "Device-driver code".
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

struct Pair {
  uint32_t from, to;
};

// Replaces the format by the first pair whose value it has.
template <size_t N>
uint32_t Map(uint32_t format, const Pair (&pairs)[N]) {
  for (const Pair& p : pairs)
    if (p.from == format) return p.to;
  return format;
}

bool In(int model, int low, int high) { return model >= low && model <= high; }

// Format of a density code the table lacks: the group 8 and 15 cases, or
// the row's default format.
uint32_t UnknownDensity(const DdDevRow& row, int model, const uint8_t* m, int32_t blockSize, int32_t capacity) {
  const uint8_t medium = m[1];
  const uint32_t group = row.group;
  auto pick = [&](uint32_t two, uint32_t three) -> uint32_t {
    return medium == 2 ? two : medium == 3 ? three : 0;
  };
  if (group == 15 && model == 56) return 1;
  if (group == 8 && model == 201) {
    switch (blockSize) {
      case 4096: return pick(0x400, 0x800);
      case 512: return capacity == 8766712 ? pick(0x400, 0x800) : pick(0x80, 0x40);
      case 1024: return capacity == 4383356 ? pick(0x400, 0x800) : pick(0x80, 0x40);
      case 2048: return capacity != 1263472 ? pick(0x400, 0x800) : pick(0x20, 0x10);
      default: return 0;
    }
  }
  if (group == 8 && (model == 205 || model == 206)) {
    const DdDensityEntry* e = row.densityTable;
    if (e == nullptr) return 0;
    while (e->code != 0) ++e;
    return e->format;
  }
  if (group == 8 && model == 203) {
    switch (blockSize) {
      case 1024: return pick(0x80, 0x40);
      case 2048: return pick(0x20, 0x10);
      case 4096: return pick(0x400, 0x800);
      default: return 0;
    }
  }
  return row.defaultFormat;
}

// The format of models 59 and 64 (and group 16) when page byte 14 is 1.
uint32_t Ecart5964(uint32_t format) { return format == 0x80000000u ? 0x1000000u : 0x4000000u; }

uint32_t ReadPosition62(const dev_info* device) {
  return (device->readPosition[5] & 0x80) ? 0x1000000u : 0x80000000u;
}

}  // namespace

int dd_convert_media_type(const DdMediaEntry* table, uint8_t code) {
  if (table == nullptr) return -1;
  for (const DdMediaEntry* e = table;; ++e) {
    if (e->code == code || e->mediaType == DD_MEDIA_TABLE_END) return e->mediaType == DD_MEDIA_TABLE_END ? -1 : e->mediaType;
  }
}

int dd_get_media_info(dev_info* device, DdMediumInfoRecord* record) {
  const DdDevRow* rowp = dd::DevRow(device);
  if (dd::Issue(device, DD_TEST_UNIT_READY, nullptr) != 0) {
    device->lastIoStatus.compcode = DD_CC_NOT_READY;
    return DD_EBUSY;
  }
  if (rowp == nullptr) {
    device->lastIoStatus.status = DD_EINVAL;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    return DD_EINVAL;
  }
  const DdDevRow& row = *rowp;
  const int model = row.model;
  int rc;
  if (model != 54 && model != 55) {
    rc = dd::Issue(device, DD_MODE_SENSE, nullptr);
    if (rc == 0 && In(model, 62, 68)) rc = dd::Issue(device, DD_READ_POSITION, nullptr);
  } else {
    rc = dd::Issue(device, DD_REQUEST_SENSE, nullptr);
  }
  if (rc != 0) return rc;
  const uint8_t* m = device->modeData;
  const uint32_t group = row.group;
  record->compcode = 0;
  record->group = group;

  uint8_t code;
  if (group == 11) code = device->lastIoStatus.sense[20];
  else if (group == 14 || group == 15) code = m[4];
  else if (group == 4) code = (model == 51 || model == 52) ? m[1] : m[4];
  else if (group == 1) code = (model == 34 || model == 35) ? m[4] : m[1];
  else code = m[1];
  int mediaType = dd_convert_media_type(row.mediaTypeTable, code);
  if (group == 4 && (model == 51 || model == 52) && mediaType == 356 && m[1] == 0x84) mediaType = 357;
  record->mediaType = static_cast<uint32_t>(mediaType);

  int32_t capacity = static_cast<int32_t>(dd::Be24(m + 5));
  const int32_t blockSize = static_cast<int32_t>(dd::Be24(m + 9));
  if (group == 10) capacity = static_cast<int32_t>(dd::Be32(device->capacityData) + 1);
  record->capacity = capacity;
  record->blockSize = blockSize;
  record->writeProtected = (m[2] & 0x80) ? 1 : 0;

  uint32_t format = 0;
  bool found = false;
  for (const DdDensityEntry* e = row.densityTable; e != nullptr && e->code != 0; ++e) {
    if (e->code == m[4]) {
      found = true;
      if (model == 45 && m[4] == 0x34) format = 1;
      else if (model == 44 && m[4] == 0x34) format = 0x40000000u;
      else format = e->format;
      break;
    }
  }
  if (!found) format = UnknownDensity(row, model, m, blockSize, capacity);

  const bool compressed = (m[14] & 0x80) != 0;
  const uint8_t algorithm = m[19];
  const bool byte14 = m[26] == 1;
  uint8_t mediaFlag = 0;
  switch (group) {
    case 1:
      if (model == 32 && compressed && algorithm == 4 && format == 0x2000) format = 0x4000;
      if ((model == 34 || model == 35) && compressed && algorithm == 3 && format == 0x100000) format = 0x200000;
      break;
    case 2:
      if (compressed && algorithm == 0x20) {
        static const Pair p[] = {{1, 2}, {4, 8}, {16, 32}, {64, 128}};
        format = Map(format, p);
      }
      break;
    case 3:
      if (In(model, 41, 46) && compressed && algorithm == 3) {
        static const Pair p[] = {{1, 2},
                                 {0x40000, 0x80000},
                                 {0x100000, 0x200000},
                                 {0x400000, 0x800000},
                                 {0x1000000, 0x2000000},
                                 {0x4000000, 0x8000000},
                                 {0x10000000, 0x20000000},
                                 {0x40000000, 0x80000000u}};
        format = Map(format, p);
      }
      break;
    case 4:
      if (format == 0x1000000 && m[1] == 0x84) format = 0x10000000;
      if (byte14) {
        static const Pair p[] = {{0x10000, 0x20000},       {0x400000, 0x800000},     {0x1000000, 0x2000000},
                                 {0x4000000, 0x8000000},   {0x10000000, 0x20000000}, {0x40000000, 0x80000000u}};
        format = Map(format, p);
      }
      break;
    case 5:
    case 14:
      if ((model == 59 || model == 64) && byte14) format = Ecart5964(format);
      else if (model == 60 && byte14) format = 0x1000000;
      else if (model == 62) format = ReadPosition62(device);
      else if (model == 63) {
        const bool b6 = (device->readPosition[5] & 0x40) != 0, b7 = (device->readPosition[5] & 0x80) != 0;
        format = b6 ? (b7 ? 0x4000000u : 0x2000000u) : (b7 ? 0x1000000u : 0x80000000u);
      } else if (model == 65 && byte14) format = 0x2000;
      else if (model == 66 && byte14) format = 0x8000;
      else if (model == 67 && byte14) format = 0x200;
      else if (model == 68 && byte14) format = format == 0x200000 ? 0x100000 : format == 0x800000 ? 0x400000 : 0x40000;
      else if (model == 74 && byte14) format = 0x20000;
      break;
    case 7:
      mediaFlag = format == 0x20 ? 1 : 0;
      break;
    case 8:
      if ((model == 205 || model == 206) && format == 0x40) {
        const uint8_t b = m[79];
        if (b == 0x26 || b == 0x2D || b == 0x18) format = 0x10;
        else if (b == 0x10) format = 0x800;
      }
      mediaFlag = (format == 2 || format == 8 || format == 0x80 || format == 0x20 || format == 0x400 || m[1] == 2) ? 1 : 0;
      break;
    case 9:
      mediaFlag = (format == 0x100 || format == 0x200) ? 1 : 0;
      break;
    case 10:
      format = capacity > 7000000 ? 0x4000u : capacity <= 3999999 ? 0x1000u : 0x2000u;
      mediaFlag = 1;
      break;
    case 11:
      if ((model == 54 || model == 55) && compressed && algorithm == 3) {
        static const Pair p[] = {{1, 2}, {4, 8}};
        format = Map(format, p);
      }
      break;
    case 12:
      if ((model == 69 || model == 70) && byte14) format = 0x80000;
      break;
    case 13:
      if (byte14) {
        if (model == 71) format = 0x200000;
        else if (model == 72) format = 0x800000;
        else if (model == 73) format = 0x2000000;
      }
      break;
    case 15:
      if (In(model, 56, 58) && compressed && algorithm == 1) {
        static const Pair p[] = {{1, 2}, {4, 8}};
        format = Map(format, p);
      }
      break;
    case 16:
      if (byte14) format = Ecart5964(format);
      break;
    case 17:
      if (byte14) format = 0x1000000;
      break;
    case 19:
      format = ReadPosition62(device);
      break;
    default:
      break;
  }
  record->format = format;
  record->mediaFlag = mediaFlag;
  return 0;
}
