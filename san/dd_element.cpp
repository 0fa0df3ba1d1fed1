// Element status inventory: the READ ELEMENT STATUS data of a medium changer
// turned into element counts and the caller's element entries, with the
// per-model resolution cases (descriptor lengths, drive serial offsets) and
// abnormal-state maps. The data come from the device: every page and
// descriptor is read only inside the bytes received. See san/README.md,
// "Device-driver code".
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

// clang-format off
const DdResCase lb_res_unique_table[] = {
    {77, 0, 12, 12, 12, 12, 0, 0, 0, 0},      {78, 0, 52, 52, 52, 62, 52, 10, 6, 1},
    {83, 511, 0, 0, 0, 0, 0, 0, 0, 0},        {85, 511, 0, 0, 0, 0, 0, 0, 0, 0},
    {82, 4512, 0, 0, 0, 0, 0, 0, 0, 0},       {87, 0, 84, 84, 84, 84, 0, 0, 0, 0},
    {92, 0, 52, 90, 52, 62, 52, 10, 0, 0},    {75, 0, 52, 52, 0, 62, 52, 10, 6, 1},
    {76, 0, 18, 18, 0, 18, 0, 0, 0, 0},       {100, 0, 84, 84, 84, 84, 0, 0, 0, 0},
    {124, 0, 6, 56, 56, 91, 76, 10, 6, 1},    {126, 0, 4, 48, 4, 62, 0, 0, 0, 0},
    {127, 0, 4, 48, 4, 62, 0, 0, 0, 0},       {123, 0, 4, 48, 4, 62, 16, 10, 0, 0},
    {125, 0, 6, 56, 56, 91, 76, 10, 6, 1},    {134, 0, 0, 54, 54, 54, 0, 0, 0, 0},
    {135, 0, 60, 60, 60, 88, 52, 32, 0, 0},   {187, 0, 52, 52, 52, 70, 52, 10, 0, 0},
    {186, 0, 60, 60, 60, 70, 52, 10, 0, 0},   {188, 0, 52, 52, 52, 70, 52, 10, 0, 0},
    {153, 0, 60, 60, 0, 70, 60, 10, 0, 0},    {180, 0, 60, 60, 60, 88, 56, 32, 0, 0},
    {177, 0, 60, 60, 60, 88, 56, 32, 0, 0},   {178, 0, 60, 60, 60, 88, 56, 32, 0, 0},
    {179, 0, 60, 60, 60, 88, 56, 32, 0, 0},   {182, 0, 56, 56, 56, 88, 56, 32, 0, 0},
    {181, 0, 56, 56, 56, 88, 56, 32, 0, 0},   {157, 0, 60, 60, 60, 88, 56, 32, 0, 0},
    {159, 0, 60, 60, 60, 88, 52, 10, 0, 0},   {158, 0, 60, 60, 60, 92, 52, 32, 0, 0},
    {160, 0, 60, 60, 60, 88, 52, 32, 0, 0},   {165, 0, 52, 52, 52, 88, 52, 16, 11, 128},
    {154, 0, 52, 52, 52, 62, 52, 10, 11, 128}, {79, 0, 60, 60, 60, 120, 52, 64, 6, 1},
    {80, 0, 60, 60, 60, 120, 52, 64, 6, 1},   {81, 0, 60, 60, 60, 120, 76, 10, 6, 1},
    {88, 0, 60, 60, 60, 90, 52, 20, 0, 0},    {91, 0, 60, 60, 60, 90, 52, 20, 0, 0},
    {109, 0, 52, 52, 52, 63, 52, 10, 11, 128}, {189, 0, 52, 52, 52, 68, 52, 16, 11, 128},
    {156, 0, 52, 52, 52, 63, 52, 10, 0, 0},   {114, 0, 60, 60, 60, 63, 52, 10, 11, 128},
    {102, 0, 60, 60, 60, 66, 52, 10, 6, 1},   {90, 0, 60, 60, 60, 90, 52, 20, 0, 0},
    {175, 0, 60, 60, 60, 90, 52, 10, 0, 0},   {176, 0, 52, 62, 52, 90, 52, 10, 6, 1},
    {115, 0, 52, 52, 52, 63, 52, 10, 6, 1},   {116, 0, 52, 52, 52, 63, 52, 10, 0, 0},
    {162, 0, 88, 88, 88, 88, 0, 0, 0, 0},     {163, 0, 88, 88, 88, 88, 0, 0, 0, 0},
    {207, 0, 60, 60, 60, 60, 0, 0, 0, 0},
};
// clang-format on
const int lb_res_unique_count = sizeof(lb_res_unique_table) / sizeof(lb_res_unique_table[0]);
static_assert(sizeof(lb_res_unique_table) / sizeof(lb_res_unique_table[0]) == 51, "51 resolution cases");

namespace {

// clang-format off
const DdAsMapEntry lb_BDT_ThinStor_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x07, 1}, {0x83, 0x09, 64}};
const DdAsMapEntry lb_pioneer_as_map[] = {{0x3A, 0x00, 4}};
const DdAsMapEntry lb_EXB_10e_as_map[] = {{0x90, 0x02, 4}, {0x90, 0x03, 1}};
const DdAsMapEntry lb_EXB_10i_as_map[] = {{0x90, 0x02, 4}, {0x90, 0x03, 1}};
const DdAsMapEntry lb_EXB_120_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x02, 4}, {0x83, 0x03, 3},
                                          {0x83, 0x04, 8}, {0x83, 0x05, 16}, {0x83, 0x06, 32}};
const DdAsMapEntry lb_LS_380L_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x03, 3}, {0x83, 0x04, 128}};
const DdAsMapEntry lb_EXB_60_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x02, 4}, {0x83, 0x03, 3},
                                         {0x83, 0x04, 8}, {0x83, 0x05, 16}, {0x83, 0x06, 32}, {0x83, 0x07, 1}};
const DdAsMapEntry lb_EXB_210_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x02, 4}, {0x83, 0x03, 3},
                                          {0x83, 0x04, 8}, {0x83, 0x07, 1},  {0x83, 0x08, 64}, {0x83, 0x09, 64},
                                          {0x83, 0x0A, 64}};
const DdAsMapEntry lb_EXB_430_as_map[] = {{0x30, 0x03, 0x200}, {0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x02, 4},
                                          {0x83, 0x03, 3},     {0x83, 0x04, 8}, {0x83, 0x07, 1},  {0x83, 0x09, 64}};
const DdAsMapEntry lb_EXB_440_480_as_map[] = {{0x83, 0x00, 2},  {0x83, 0x01, 64},    {0x83, 0x02, 4},
                                              {0x83, 0x03, 3},  {0x83, 0x04, 8},     {0x83, 0x08, 64},
                                              {0x83, 0x09, 64}, {0x83, 0x0A, 0x100}, {0x83, 0x0B, 0x100}};
const DdAsMapEntry lb_EMASS_AML_S_as_map[] = {{0x83, 0x00, 2},  {0x83, 0x01, 64},    {0x83, 0x02, 4},
                                              {0x83, 0x03, 3},  {0x83, 0x04, 8},     {0x83, 0x05, 16},
                                              {0x83, 0x08, 64}, {0x83, 0x09, 64},    {0x83, 0x0A, 0x100},
                                              {0x42, 0x00, 0x4000}, {0x30, 0x00, 0x800000}};
const DdAsMapEntry lb_qualstar_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x02, 4}, {0x83, 0x03, 3},
                                           {0x83, 0x04, 8}, {0x83, 0x07, 1},  {0x83, 0x09, 64}};
const DdAsMapEntry lb_6730_as_map[] = {{0x3B, 0x11, 4}, {0x11, 0x00, 64},     {0x80, 0x02, 0x800},
                                       {0x81, 0x00, 3}, {0x82, 0x00, 0x1000}, {0x83, 0x00, 64}};
const DdAsMapEntry lb_6735_as_map[] = {{0x30, 0x03, 0x200}, {0x11, 0x00, 64}, {0x81, 0x00, 3},
                                       {0x82, 0x00, 0x1000}, {0x83, 0x00, 64}};
const DdAsMapEntry lb_6720_as_map[] = {{0x3B, 0x11, 4}};
const DdAsMapEntry lb_HMZ_6931_as_map[] = {{0x11, 0x00, 64}, {0x04, 0x86, 4},     {0x04, 0x90, 64},
                                           {0x40, 0x87, 64}, {0x80, 0x00, 0x800}, {0x80, 0x02, 0x800},
                                           {0x81, 0x00, 3},  {0x82, 0x00, 8},     {0x83, 0x00, 64}};
const DdAsMapEntry lb_acl_452_as_map[] = {{0x80, 0x02, 4}, {0x80, 0x22, 1}, {0x30, 0x03, 0x200}, {0x5A, 0x01, 0x400}};
const DdAsMapEntry lb_atl_3000_as_map[] = {{0x80, 0x22, 1}, {0x30, 0x03, 0x200}, {0x80, 0x01, 0x2000},
                                           {0x8D, 0xF3, 0x4000}, {0x5A, 0x01, 0x400}};
const DdAsMapEntry lb_overland_as_map[] = {{0x83, 0x01, 64}, {0x83, 0x02, 4}, {0x83, 0x04, 0x1000},
                                           {0x83, 0x09, 64}, {0x83, 0x10, 0x100}};
const DdAsMapEntry lb_MagFile_as_map[] = {{0x83, 0x02, 4}, {0x83, 0x04, 0x1000}, {0x83, 0x10, 0x100}, {0x83, 0x11, 1}};
const DdAsMapEntry lb_spectra_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 2}, {0x83, 0x02, 2}, {0x83, 0x03, 1},
                                          {0x84, 0x00, 1}, {0x84, 0x01, 1}, {0x84, 0x02, 1}, {0x84, 0x03, 1},
                                          {0x84, 0x08, 1}, {0x84, 0x18, 1}};
const DdAsMapEntry lb_spectra_10000_as_map[] = {{0x13, 0x00, 2}, {0x83, 0x01, 2}, {0x83, 0x02, 2}, {0x83, 0x03, 1},
                                                {0x83, 0x11, 1}, {0x83, 0x12, 1}, {0x83, 0x13, 1}, {0x84, 0x00, 1},
                                                {0x84, 0x01, 1}, {0x84, 0x02, 1}, {0x84, 0x03, 1}, {0x84, 0x08, 1},
                                                {0x84, 0x18, 1}};
const DdAsMapEntry lb_spectra_2000_as_map[] = {{0x83, 0x00, 2}, {0x83, 0x01, 64}, {0x83, 0x11, 0x8000}};
const DdAsMapEntry lb_hp_dlt_as_map[] = {
    {0x0B, 0x00, 0x10000},  {0x0B, 0x01, 0x10000},  {0x22, 0x80, 0x4000},   {0x22, 0x81, 0x20000},
    {0x22, 0x82, 0x1000},   {0x30, 0x07, 0x40000},  {0x3A, 0x00, 0x80000},  {0x3A, 0x01, 0x80000},
    {0x3A, 0x02, 0x80000},  {0x3A, 0x80, 0x80000},  {0x3B, 0x11, 0x100000}, {0x3B, 0x12, 0x100000},
    {0x3B, 0x13, 0x100000}, {0x3B, 0x14, 0x100000}, {0x3B, 0x15, 0x100000}, {0x3F, 0x00, 0x200000},
    {0x53, 0x02, 0x400000}};
// clang-format on

struct NamedMap {
  const char* name;
  const DdAsMapEntry* entries;
  int count;
};

#define ZOZ_MAP(m) {#m, m, static_cast<int>(sizeof(m) / sizeof(m[0]))}
const NamedMap kMaps[] = {
    ZOZ_MAP(lb_BDT_ThinStor_as_map), ZOZ_MAP(lb_pioneer_as_map),      ZOZ_MAP(lb_EXB_10e_as_map),
    ZOZ_MAP(lb_EXB_10i_as_map),      ZOZ_MAP(lb_EXB_120_as_map),      ZOZ_MAP(lb_LS_380L_as_map),
    ZOZ_MAP(lb_EXB_60_as_map),       ZOZ_MAP(lb_EXB_210_as_map),      ZOZ_MAP(lb_EXB_430_as_map),
    ZOZ_MAP(lb_EXB_440_480_as_map),  ZOZ_MAP(lb_EMASS_AML_S_as_map),  ZOZ_MAP(lb_qualstar_as_map),
    ZOZ_MAP(lb_6730_as_map),         ZOZ_MAP(lb_6735_as_map),         ZOZ_MAP(lb_6720_as_map),
    ZOZ_MAP(lb_HMZ_6931_as_map),     ZOZ_MAP(lb_acl_452_as_map),      ZOZ_MAP(lb_atl_3000_as_map),
    ZOZ_MAP(lb_overland_as_map),     ZOZ_MAP(lb_MagFile_as_map),      ZOZ_MAP(lb_spectra_as_map),
    ZOZ_MAP(lb_spectra_10000_as_map), ZOZ_MAP(lb_spectra_2000_as_map), ZOZ_MAP(lb_hp_dlt_as_map),
};
#undef ZOZ_MAP

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr int kDescriptorUsed = 60;

// The first 60 bytes of a descriptor (fewer when it is shorter; the rest 0).
struct Descriptor {
  uint8_t b[kDescriptorUsed] = {};
  Descriptor(const uint8_t* p, int32_t length) {
    std::memcpy(b, p, static_cast<size_t>(length < kDescriptorUsed ? length : kDescriptorUsed));
  }
};

int BadData(dev_info* device, const char* why, const uint8_t* data, int32_t dataLength) {
  DD_DETAIL("ds_lb_return_user_inventory_info: %s", 1, DD_TP(why));
  int32_t shown = dataLength < 2000 ? dataLength : 2000;
  for (int32_t i = 0; i + 3 < shown; i += 4)
    DD_DETAIL("%02x %02x %02x %02x", 4, DD_TA(data[i]), DD_TA(data[i + 1]), DD_TA(data[i + 2]), DD_TA(data[i + 3]));
  device->lastIoStatus.status = DD_EINVAL;
  device->lastIoStatus.compcode = DD_CC_BAD_DATA;
  return DD_EINVAL;
}

// A tag is good when it does not begin with a blank or 0 and every
// character up to the first blank or 0 lies between 23h and 7Dh.
bool GoodTag(const uint8_t* tag, int room) {
  if (room <= 0 || tag[0] == ' ' || tag[0] == 0) return false;
  for (int i = 0; i < room && i < 36; ++i) {
    if (tag[i] == ' ' || tag[i] == 0) break;
    if (tag[i] < 0x23 || tag[i] > 0x7D) return false;
  }
  return true;
}

struct Common {
  uint16_t address;
  uint32_t state;
  uint8_t access, full, sourceValid, invert, tagValid;
  uint16_t source;
  int32_t tagLength;
  char tag[36];
};

Common CommonFields(const dev_info* device, const Descriptor& d, bool tags, uint8_t type) {
  Common c{};
  const DdDevRow* row = dd::DevRow(device);
  c.address = Be16(d.b);
  c.state = ds_lb_set_abnormal_state(device, d.b);
  c.access = (d.b[2] & 0x08) ? 1 : 0;
  c.full = (d.b[2] & 0x01) ? 1 : 0;
  c.sourceValid = (d.b[9] & 0x80) ? 1 : 0;
  if (c.sourceValid) {
    c.source = Be16(d.b + 10);
    c.invert = (d.b[9] & 0x40) ? 1 : 0;
  }
  std::memset(c.tag, ' ', sizeof(c.tag));
  const bool noTag = device->model == 94 && type == 3;
  if (tags && !noTag && c.state != 64 && c.state != 2 && GoodTag(d.b + 12, kDescriptorUsed - 12)) {
    int length = row ? static_cast<int>(row->volumeTagLength) : 0;
    int from = 12;
    if (device->model == 137 || device->model == 138) {
      --length;
      from = 13;
    }
    if (length > 36) length = 36;
    if (length > kDescriptorUsed - from) length = kDescriptorUsed - from;
    if (length < 0) length = 0;
    c.tagValid = 1;
    c.tagLength = row ? static_cast<int32_t>(row->volumeTagLength) : 0;
    std::memcpy(c.tag, d.b + from, static_cast<size_t>(length));
  }
  return c;
}

// An element entry cleared and given the descriptor's common part.
template <typename Entry>
void CommonEntry(const Common& c, Entry* e) {
  std::memset(e, 0, sizeof(*e));
  e->address = c.address;
  e->state = c.state;
  e->access = c.access;
  e->full = c.full;
  e->sourceValid = c.sourceValid;
  e->source = c.source;
  e->invert = c.invert;
  e->tagValid = c.tagValid;
  e->tagLength = c.tagLength;
  std::memcpy(e->tag, c.tag, sizeof(e->tag));
}

void SlotEntry(const Common& c, DdSlotEntry* e) { CommonEntry(c, e); }

void DriveEntry(const Common& c, const Descriptor& d, DdDriveEntry* e) {
  CommonEntry(c, e);
  e->notThisBus = (d.b[6] & 0x80) ? 1 : 0;
  e->idValid = (d.b[6] & 0x20) ? 1 : 0;
  e->lunValid = (d.b[6] & 0x10) ? 1 : 0;
  if (e->idValid) e->scsiId = d.b[7];
  if (e->lunValid) e->lun = d.b[6] & 0x07;
}

// The caller's arrays of an inventory, and where each type goes on.
struct Arrays {
  int32_t count[5] = {};        // by element type
  void* entries[5] = {};
  int32_t written[5] = {};      // entries of each type written so far
};

size_t EntrySize(int type) { return type == 4 ? sizeof(DdDriveEntry) : sizeof(DdSlotEntry); }

// Writes one page's entries of `type` into the caller's array: at most the
// caller's count, the rest of the caller's entries zero.
void WritePage(dev_info* device, int type, const uint8_t* descriptors, int32_t length, int32_t reported, bool tags,
               Arrays* arrays, uint16_t* lowestIe) {
  auto* base = static_cast<uint8_t*>(arrays->entries[type]);
  const int32_t room = arrays->count[type] - arrays->written[type];
  if (base == nullptr || room <= 0) return;
  const int32_t n = reported < room ? reported : room;
  uint8_t* at = base + static_cast<size_t>(arrays->written[type]) * EntrySize(type);
  for (int32_t i = 0; i < n; ++i) {
    Descriptor d(descriptors + static_cast<size_t>(i) * static_cast<size_t>(length), length);
    Common c = CommonFields(device, d, tags, static_cast<uint8_t>(type));
    uint8_t* entry = at + static_cast<size_t>(i) * EntrySize(type);
    if (type == 4) {
      DriveEntry(c, d, reinterpret_cast<DdDriveEntry*>(entry));
    } else if (type == 3) {
      auto* e = reinterpret_cast<DdIeEntry*>(entry);
      CommonEntry(c, e);
      e->importEnabled = (d.b[2] & 0x20) ? 1 : 0;
      e->exportEnabled = (d.b[2] & 0x10) ? 1 : 0;
      if (device->model == 89 && c.address == 64) e->access = e->importEnabled;
      if (device->model == 89 && c.address == 65) e->access = e->exportEnabled;
      e->ieBit = (d.b[2] & 0x02) ? 1 : 0;
      if (lowestIe != nullptr && (*lowestIe == 0xFFFF || c.address < *lowestIe)) *lowestIe = c.address;
    } else {
      auto* e = reinterpret_cast<DdSlotEntry*>(entry);
      SlotEntry(c, e);
      if (type == 2 && e->tagValid && e->tagLength > 2 && e->full && e->access && std::memcmp(e->tag, "CLN", 3) == 0)
        e->state = DD_ELEMENT_CLEANING;
    }
  }
  arrays->written[type] += n;
  // Entries asked for but not reported are zeros, for every type.
  const int32_t rest = arrays->count[type] - arrays->written[type];
  if (rest > 0)
    std::memset(base + static_cast<size_t>(arrays->written[type]) * EntrySize(type), 0,
                static_cast<size_t>(rest) * EntrySize(type));
}

int32_t CaseLength(const DdResCase& c, int type) {
  switch (type) {
    case 1: return c.transportLength;
    case 2: return c.slotLength;
    case 3: return c.ieLength;
    case 4: return c.driveLength;
    default: return 0;
  }
}

}  // namespace

const DdAsMapEntry* ds_lb_find_as_map(const char* name, int* entries) {
  if (name == nullptr) return nullptr;
  for (const NamedMap& m : kMaps) {
    if (std::strcmp(m.name, name) == 0) {
      if (entries) *entries = m.count;
      return m.entries;
    }
  }
  return nullptr;
}

void ds_lb_find_res_case(dev_info* device) {
  for (int i = 0; i < lb_res_unique_count; ++i) {
    const DdResCase& c = lb_res_unique_table[i];
    if (c.model == device->model || c.model == 207) {
      device->lb.current_res_case = c;
      device->lb.current_res_case.model = device->model;
      break;
    }
  }
  device->lb.res_case_set = 1;
}

uint32_t ds_lb_set_abnormal_state(const dev_info* device, const uint8_t* descriptor) {
  if (!(descriptor[2] & 0x04)) return 0;
  uint32_t state = DD_ELEMENT_EXCEPT;
  const DdDevRow* row = dd::DevRow(device);
  if (row == nullptr || row->asMap == nullptr) return state;
  int count = 0;
  const DdAsMapEntry* map = ds_lb_find_as_map(row->asMap, &count);
  if (map == nullptr) return state;
  if (row->asMapEntries < count) count = row->asMapEntries;
  for (int i = 0; i < count; ++i)
    if (map[i].asc == descriptor[4] && map[i].ascq == descriptor[5]) return map[i].state;
  return state;
}

int ds_lb_return_user_inventory_info(uint32_t code, dev_info* device, const uint8_t* data, int32_t dataLength,
                                     void* record) {
  const DdDevRow* row = dd::DevRow(device);
  auto* counts = code == ORVA_LBIOC_RETURN_ELEMENT_COUNT ? static_cast<DdElementCountRecord*>(record) : nullptr;
  auto* inventory = code == ORVA_LBIOC_LIBRARY_INVENTORY_WIDE ? static_cast<DdInventoryRecordWide*>(record) : nullptr;
  auto* range = code == ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE ? static_cast<DdRangeRecordWide*>(record) : nullptr;
  if (counts != nullptr) std::memset(counts, 0, sizeof(*counts));
  if (row != nullptr && (row->maxElements > 65535 ||
                         row->maxElements < row->slotCount + row->driveCount + row->ieCount + row->transportCount))
    DD_DETAIL("ds_lb_return_user_inventory_info: model %d maximum elements %d", 2, DD_TA(device->model),
              DD_TA(row->maxElements));
  if (data == nullptr || dataLength < 8) return BadData(device, "no header", data, dataLength < 0 ? 0 : dataLength);
  const int64_t byteCount = dd::Be24(data + 5);
  if (byteCount == 0) return BadData(device, "byte count 0", data, dataLength);

  Arrays arrays;
  if (inventory != nullptr) {
    arrays.count[4] = inventory->drives;
    arrays.entries[4] = inventory->driveEntries;
    arrays.count[2] = inventory->slots;
    arrays.entries[2] = inventory->slotEntries;
    arrays.count[3] = inventory->ieports;
    arrays.entries[3] = inventory->ieEntries;
    arrays.count[1] = inventory->transports;
    arrays.entries[1] = inventory->transportEntries;
  } else if (range != nullptr && range->elementType >= 1 && range->elementType <= 4) {
    arrays.count[range->elementType] = range->count;
    arrays.entries[range->elementType] = range->entries;
  }
  int32_t totals[5] = {};
  uint16_t lowestIe = 0xFFFF;
  bool iePage = false;
  int64_t at = 8;
  for (int pages = 0; pages < 4 && at < byteCount + 8; ++pages) {
    if (at + 8 > dataLength) return BadData(device, "pointer invalid", data, dataLength);
    const uint8_t* page = data + at;
    const int type = page[0];
    const bool tags = (page[1] & 0x80) != 0;
    const int32_t length = Be16(page + 2);
    const int64_t pageBytes = dd::Be24(page + 5);
    if (type < 1 || type > 4) {
      DD_DETAIL("Invalid library element type=0x%x", 1, DD_TA(type));
      return BadData(device, "element type", data, dataLength);
    }
    if (length == 0) return BadData(device, "descriptor length 0", data, dataLength);
    if (at + 8 + pageBytes > dataLength) return BadData(device, "pointer invalid", data, dataLength);
    const int32_t reported = static_cast<int32_t>(pageBytes / length);
    const int32_t expected = CaseLength(device->lb.current_res_case, type);
    if (expected != 0 && expected < length) return BadData(device, "descriptor length", data, dataLength);
    totals[type] += reported;
    if (totals[type] > dd::RowCount(row, type)) {
      DD_DETAIL("HW data error! n_elements %d > %d", 2, DD_TA(totals[type]), DD_TA(dd::RowCount(row, type)));
      return BadData(device, "count", data, dataLength);
    }
    const uint8_t* descriptors = page + 8;
    if (counts != nullptr) {
      switch (type) {
        case 1: counts->transports = reported; break;
        case 2: counts->slots = reported; break;
        case 3:
          counts->ieports = reported;
          device->lb.ieCount = reported;
          break;
        case 4: counts->drives = reported; break;
      }
    } else if (inventory != nullptr) {
      if (type == 3) {
        iePage = true;
        WritePage(device, type, descriptors, length, reported, tags, &arrays, &lowestIe);
      } else {
        WritePage(device, type, descriptors, length, reported, tags, &arrays, nullptr);
      }
    } else if (range != nullptr) {
      if (type != range->elementType) return BadData(device, "range page type", data, dataLength);
      WritePage(device, type, descriptors, length, reported, tags, &arrays, nullptr);
      break;
    }
    at += 8 + pageBytes;
  }
  if (inventory != nullptr && iePage) {
    if (lowestIe == 0xFFFF) return BadData(device, "eeport_data_bad", data, dataLength);
    device->lb.first_ee_address = lowestIe;
  }
  return 0;
}

int ds_lb_set_Xdrive_inventory_info(const uint8_t* descriptors, int32_t length, int32_t reported, bool tags,
                                    int32_t count, DdXDriveEntry* entries, dev_info* device) {
  const DdDevRow* row = dd::DevRow(device);
  const DdResCase& rc = device->lb.current_res_case;
  int32_t offset = rc.serialOffset;
  if (!tags && row != nullptr) offset -= static_cast<int32_t>(row->volumeTagLength);
  const int32_t n = reported < count ? reported : count;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* p = descriptors + static_cast<size_t>(i) * static_cast<size_t>(length);
    Descriptor d(p, length);
    Common c = CommonFields(device, d, tags, 4);
    DdXDriveEntry& e = entries[i];
    std::memset(&e, 0, sizeof(e));
    DriveEntry(c, d, &e.drive);
    bool good = false;
    char serial[37] = {};
    const bool look = (rc.serialOffset != 0 && offset >= 0 && length >= offset + rc.serialLength) || device->model == 125;
    if (look) {
      if (device->model == 125) {
        int32_t n125 = length > 51 ? p[51] - 24 : 0;
        if (n125 > rc.serialLength) n125 = rc.serialLength;
        if (n125 > 36) n125 = 36;
        if (n125 > 0 && offset >= 0 && offset + n125 <= length) {
          std::memcpy(serial, p + offset, static_cast<size_t>(n125));
          good = true;
        }
      } else {
        const int32_t n2 = rc.serialLength < 36 ? rc.serialLength : 36;
        good = n2 > 0;
        for (int32_t k = 0; k < n2 && good; ++k) {
          uint8_t ch = p[offset + k];
          if (ch == 0 && k > 0) ch = '*';
          if (ch < 0x20 || ch > 0x7E) good = false;
          serial[k] = static_cast<char>(ch);
        }
      }
    }
    if (good) {
      std::memcpy(e.serial, serial, 36);
      e.serialValid = 1;
    } else {
      DD_DETAIL("ds_lb_set_Xdrive_inventory_info: invalid drive serial found", 0);
      std::memcpy(e.serial, "NONE", 5);
    }
  }
  for (int32_t i = n; i < count; ++i) std::memset(&entries[i], 0, sizeof(entries[i]));
  return 0;
}
