// The two read-only reference tables of media management: the Device Support
// Information Table (device types, formats, models, capacities, label formats
// and type-specific pairs) and the External Library Information Table (the
// media-type names of an external library manager's requests), with their
// builders, their release and the readers of this component. The contents
// are written out below in table order. See library/README.md.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "library/mm_int.h"

namespace {

// Format flags of the definitions below.
constexpr int CP = 1;  // records with compression
// The builder turns this flag into both twoSidedA and twoSidedB, so the OPTICAL entry "650MB" ends
// up with 1 and 1.
constexpr int S2 = 2;  // two-sided (both flags)
// Sets twoSidedA and leaves twoSidedB at 0, as for the WORM12 entry "5600MB". A format needs one
// of S1 and S2, since S2 already covers the first flag.
constexpr int S1 = 4;  // the first two-sided flag alone

// One recording format of a device type. InitializeDevSupInfoTable copies it into a DevSupFormat
// and splits the flags into separate fields.
struct FormatDef {
  const char* name;
  // A single bit, so that formats can be combined into masks. It has a meaning only together with
  // the device type: 0x1000000 is "6152XF" for type 3 but "6720H-B" for type 8.
  uint32_t code;
  uint32_t oldCode;
  int flags;
};
// A drive model, known by the leading characters of its product id, with the format masks that it
// can read and write. "06720E" reads 0x00F00000, the four B and E formats of its row, but writes
// just 0x00C00000, the two E formats.
struct ModelDef {
  // Compared as a prefix by MmsDevSupFindModel, which searches from the last model back. An id
  // that extends another one must therefore stand after it, as "06720E" does after "06720".
  const char* productId;
  uint32_t readFormats;
  uint32_t writeFormats;
};
// One row of the device table in source form. The member order matters, because the rows in
// Types() are positional initializers: a member added or moved here shifts the values of every
// row.
struct TypeDef {
  int32_t devType;
  const char* name;
  // The fewest characters that MmsDevSupMatchDevType accepts for this name. It has to be long
  // enough to keep names apart: WORM12 and WORM14 ask for 6, so "WORM1" matches neither.
  int32_t minAbbrev;
  int32_t outputCode;
  uint32_t libKinds;
  uint32_t platforms;
  int32_t idleMounts;
  std::vector<FormatDef> formats;
  std::vector<ModelDef> models;
  // A capacity for the type as a whole, kept beside the pairs. QIC has 99000 here, while many rows
  // have 0.
  uint32_t defaultCapacity;
  // Pairs of a key and a capacity. In most rows the key is a format mask, such as 0x300000 for
  // 6720B and 6720C together, but the 8MM and DTF rows use plain numbers such as 300 or 360. Code
  // that reads the pairs must know which kind its device type has.
  std::vector<DevSupPair> capacities;
  // Keyed by the bit of a single format. A format without a pair, such as 6720B, has no ratio of
  // its own in the table.
  std::vector<DevSupPair> ratios;
  // Here the number comes first and the format bit second, the reverse of most capacity pairs:
  // {322, 0x4000} leads to QIC120. Several numbers may lead to one format, as 322 and 323 do.
  std::vector<DevSupPair> labelFormats;
  std::vector<DevSupPair> ejectPairs;
  // The direction differs by row: 8MM has the format first, {0x100000, 300}, and OPTICAL has it
  // second, {320, 0x1}. A key can also repeat, as 0x2000 does for 8MM with 301 and 369, so the
  // order of the pairs counts.
  std::vector<DevSupPair> typePairs;
  std::vector<DevSupPair> typePairs2;
};

// Gives the definitions that InitializeDevSupInfoTable copies. Row order is kept in the built
// table and decides which entry a search meets first.
const std::vector<TypeDef>& Types() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this first construction happen once even if several threads arrive
  // together.
  static const std::vector<TypeDef> types = {
      {8, "6720", 4, 11, 7, 0x1F, 1,
       {{"6720B", 0x100000, 23, 0}, {"6720C", 0x200000, 24, CP}, {"6720E-B", 0x400000, 70, 0},
        {"6720E-C", 0x800000, 71, CP}, {"6720H-B", 0x1000000, 0, 0}, {"6720H-C", 0x2000000, 0, CP}},
       {{"06720", 0x00300000, 0x00300000}, {"06720E", 0x00F00000, 0x00C00000}, {"06720H", 0x03F00000, 0x03000000}},
       0, {{0x300000, 10000}, {0xC00000, 20000}, {0x3000000, 30000}}, {{0x200000, 2}, {0x800000, 2}, {0x2000000, 2}},
       {}, {}, {}, {}},
      {3, "CARTRIDGE", 4, 1, 7, 0x09, 1,
       {{"6152", 0x80000000, 4, 0}, {"6152XF", 0x1000000, 5, 0}, {"6153B", 0x2000000, 6, 0},
        {"6153C", 0x4000000, 7, CP}},
       {{"06153", 0x87000000, 0x06000000}},
       0, {{0x6000000, 360}, {0x81000000, 180}}, {{0x2, 2}},
       {}, {}, {{0x81000000, 1}, {0x6000000, 2}}, {{0x80000000, 0}, {0x1000000, 0x800000}, {0x6000000, 0x400000}}},
      {16, "6730", 4, 10, 1, 0x1B, 1,
       {{"6730B", 0x40000, 40, 0}, {"6730C", 0x80000, 41, CP}},
       {{"06730", 0x000C0000, 0x000C0000}},
       0, {{0xC0000, 5000}}, {{0x80000, 2}}, {}, {}, {}, {}},
      {19, "ECARTRIDGE", 5, 21, 5, 0x1F, 1,
       {{"18T", 0x80000000, 48, 0}, {"18TC", 0x1000000, 49, 0}, {"36T", 0x2000000, 50, 0},
        {"36TC", 0x4000000, 92, 0}, {"SD3A", 0x800000, 52, 0}, {"SD3AC", 0x400000, 94, 0},
        {"SD3B", 0x200000, 54, 0}, {"SD3BC", 0x100000, 55, 0}, {"SD3C", 0x80000, 56, 0},
        {"SD3CC", 0x40000, 57, 0}, {"9840", 0x1000, 66, 0}, {"9840C", 0x2000, 67, 0},
        {"9940", 0x4000, 0, 0}, {"9940C", 0x8000, 0, 0}, {"9940B", 0x100, 0, 0},
        {"9940BC", 0x200, 0, 0}, {"M8100", 0x10000, 0, 0}, {"M8100C", 0x20000, 0, 0}},
       {},
       0,
       {{0x81000000, 360}, {0x6000000, 720}, {0xC00000, 10000}, {0x300000, 25000}, {0xC0000, 50000},
        {0x3000, 20000}, {0xC000, 60000}, {0x300, 200000}, {0x30000, 10000}},
       {{0x1000000, 4}, {0x4000000, 4}, {0x400000, 4}, {0x100000, 4}, {0x40000, 4}, {0x2000, 4}, {0x8000, 4},
        {0x200, 2}, {0x20000, 3}},
       {}, {}, {{0xC300, 1}}, {}},
      {7, "QIC", 3, 8, 1, 0x1B, 1,
       {{"QIC120", 0x4000, 17, 0}, {"QIC150", 0x8000, 18, 0}, {"QIC525", 0x10000, 19, 0},
        {"QIC1000", 0x20000, 20, 0}, {"QIC2GB", 0x40000, 21, 0}, {"QIC2GBC", 0x80000, 59, 0},
        {"QIC4GB", 0x100000, 60, 0}, {"QIC4GBC", 0x200000, 61, 0}, {"QIC12GB", 0x400000, 62, 0},
        {"QIC12GBC", 0x800000, 63, 0}, {"QIC5010", 0x1000000, 46, 0}, {"QIC5010C", 0x2000000, 47, 0},
        {"QIC20GB", 0x40000000, 0, 0}, {"QIC20GBC", 0x80000000, 0, 0}, {"QIC25GB", 0x4000000, 64, 0},
        {"QIC25GBC", 0x8000000, 65, 0}, {"QIC30GB", 0x1, 0, 0}, {"QIC30GBC", 0x2, 0, 0},
        {"QIC50GB", 0x10000000, 0, 0}, {"QIC50GBC", 0x20000000, 0, 0}},
       {},
       99000,
       {{0x4000, 172}, {0x8000, 207}, {0x10000, 427}, {0x20000, 1100}, {0xC0000, 2000}, {0x300000, 4000},
        {0xC00000, 12000}, {0x3000000, 16000}, {0xC000000, 25000}, {0x30000000, 50000}, {0xC0000000, 20000},
        {0x3, 30000}},
       {{0x80000, 2}, {0x200000, 2}, {0x800000, 2}, {0x2000000, 2}, {0x8000000, 2}, {0x20000000, 2},
        {0x80000000, 2}, {0x2, 2}},
       {{322, 0x4000}, {323, 0x4000}, {328, 0x20000}, {329, 0x20000}, {330, 0x20000}, {332, 0x20000},
        {333, 0x20000}, {336, 0x20000}, {338, 0x20000}, {331, 0x40000}, {340, 0x40000}, {339, 0x40000},
        {342, 0x40000}, {344, 0x100000}, {345, 0x100000}, {346, 0x400000}, {347, 0x400000}, {348, 0x1000000},
        {349, 0x1000000}, {350, 0x1000000}, {351, 0x1000000}, {352, 0x4000000}, {353, 0x4000000},
        {354, 0x10000000}, {355, 0x10000000}, {385, 0x40000000}, {386, 0x1}},
       {{0x0003C000, 0x0003C000}, {0x00010000, 0x00010000}, {0x00030000, 0x00030000}},
       {}, {}},
      {9, "DLT", 3, 12, 5, 0x1F, 1,
       {{"DLT10", 0x1000000, 25, 0}, {"DLT10C", 0x2000000, 26, 0}, {"DLT15", 0x10000000, 36, 0},
        {"DLT15C", 0x20000000, 37, 0}, {"DLT20", 0x4000000, 27, 0}, {"DLT20C", 0x8000000, 28, 0},
        {"DLT35", 0x40000000, 38, 0}, {"DLT35C", 0x80000000, 39, 0}, {"DLT40", 0x100000, 72, 0},
        {"DLT40C", 0x200000, 73, 0}, {"SDLT", 0x400000, 0, 0}, {"SDLTC", 0x800000, 0, 0},
        {"SDLT320", 0x10000, 0, 0}, {"SDLT320C", 0x20000, 0, 0}, {"DLT1", 0x40000, 0, 0},
        {"DLT1C", 0x80000, 0, 0}},
       {},
       0,
       {{0x3000000, 10000}, {0x30000000, 15000}, {0xC000000, 20000}, {0xC0000000, 35000}, {0x300000, 40000},
        {0xC00000, 100000}, {0x30000, 160000}, {0xC0000, 40000}},
       {{0x2000000, 2}, {0x20000000, 2}, {0x8000000, 2}, {0x80000000, 2}, {0x200000, 2}, {0x800000, 2},
        {0x20000, 2}, {0x80000, 2}},
       {{356, 0x1000000}, {357, 0x10000000}, {358, 0x4000000}, {390, 0x400000}},
       {{0x0C0C0000, 0x000C0000}, {0xCCF30000, 0x00C30000}, {0x00C00000, 0x00C00000}, {0xFF300000, 0xFF300000},
        {0xFF000000, 0xFF000000}, {0x3F000000, 0x3F000000}, {0x33000000, 0x33000000}},
       {}, {}},
      {0, "8MM", 3, 3, 1, 0x1F, 1,
       {{"8200", 0x100, 1, 0}, {"8200C", 0x200, 22, 0}, {"8500", 0x400, 2, 0}, {"8500C", 0x800, 3, 0},
        {"8900", 0x1000, 31, 0}, {"M2", 0x2000, 0, 0}, {"M2C", 0x4000, 0, 0}, {"AIT", 0x100000, 42, 0},
        {"AITC", 0x200000, 43, 0}},
       {},
       2300,
       {{300, 600}, {301, 2500}, {302, 618}, {303, 883}, {304, 2350}, {305, 1677}, {306, 1766}, {307, 2339},
        {308, 2300}, {369, 2500}, {370, 40000}, {310, 35000}, {371, 30000}, {372, 12000}, {373, 60000},
        {374, 40000}, {375, 20000}, {396, 50000}, {397, 100000}},
       {{0x800, 2}, {0x4000, 2}, {0x200000, 2}},
       {}, {}, {{0x100000, 300}, {0x2000, 301}, {0x2000, 369}}, {{0x100000, 3}, {0x2000, 2}}},
      {6, "4MM", 3, 9, 1, 0x1F, 1,
       {{"DDS1", 0x1, 12, 0}, {"DDS1C", 0x2, 13, 0}, {"DDS2", 0x4, 14, 0}, {"DDS2C", 0x8, 15, 0},
        {"DDS3", 0x10, 44, 0}, {"DDS3C", 0x20, 45, 0}, {"DDS4", 0x40, 68, 0}, {"DDS4C", 0x80, 69, 0}},
       {},
       0, {{0x3, 2000}, {0xC, 4000}, {0x30, 12000}, {0xC0, 20000}}, {{0x2, 2}, {0x8, 2}, {0x20, 2}, {0x80, 2}},
       {}, {}, {}, {}},
      {4, "OPTICAL", 3, 5, 1, 0x1B, 1,
       {{"650MB", 0x1, 8, S2}, {"1300MB", 0x4, 9, S2}, {"2600MB", 0x40, 35, S2}, {"5200MB", 0x10, 58, S2},
        {"9100MB", 0x800, 0, S2}},
       {},
       0, {{0x855, 2}}, {}, {}, {},
       {{320, 0x1}, {650, 0x4}, {1300, 0x40}, {2600, 0x10}, {4550, 0x800}}, {}},
      {10, "WORM", 4, 13, 1, 0x1B, 1,
       {{"650MB", 0x2, 8, S2}, {"1300MB", 0x8, 9, S2}, {"2600MB", 0x80, 35, S2}, {"5200MB", 0x20, 58, S2},
        {"9100MB", 0x400, 0, S2}},
       {},
       0, {{0x4AA, 2}}, {}, {}, {},
       {{320, 0x2}, {650, 0x8}, {1300, 0x80}, {2600, 0x20}, {4550, 0x400}}, {}},
      {11, "WORM12", 6, 14, 1, 0x1B, 1,
       {{"5600MB", 0x100, 29, S1}, {"12000MB", 0x200, 30, S1}},
       {},
       0, {{0x300, 1}}, {}, {}, {}, {{2800, 0x100}, {6000, 0x200}}, {}},
      {15, "WORM14", 6, 18, 1, 0x1B, 1,
       {{"", 0x1000, 0, S2}, {"10200MB", 0x2000, 33, S2}, {"14800MB", 0x4000, 34, S2}},
       {},
       0, {{0x7000, 2}}, {}, {}, {}, {{3400, 0x1000}, {5100, 0x2000}, {7400, 0x4000}}, {}},
      {13, "GENERICTAPE", 7, 16, 5, 0x1B, 1, {}, {}, 1000, {}, {}, {}, {}, {}, {}},
      {14, "DTF", 3, 17, 1, 0x1B, 1,
       {{"DTF", 0x1, 32, 0}, {"DTFC", 0x2, 0, 0}, {"DTF2", 0x4, 0, 0}, {"DTF2C", 0x8, 0, 0}},
       {},
       0, {{360, 12000}, {359, 42000}, {388, 60000}, {389, 200000}}, {{0x2, 2}, {0x8, 2}},
       {{360, 0x1}, {359, 0x1}, {388, 0x4}, {389, 0x4}}, {}, {}, {}},
      {12, "REMOVABLEFILE", 9, 15, 0, 0x1F, 1, {}, {}, 0, {}, {}, {}, {}, {}, {}},
      {2, "FILE", 4, 4, 7, 0x1D, 0, {}, {}, 0, {}, {}, {}, {}, {}, {}},
      {21, "LTO", 3, 22, 5, 0x1F, 1,
       {{"ULTRIUM", 0x1, 0, 0}, {"ULTRIUMC", 0x2, 0, CP}, {"ULTRIUM2", 0x4, 0, 0}, {"ULTRIUM2C", 0x8, 0, CP}},
       {{"ULT6860-TD1", 0x3, 0x3}, {"ULTRIUM-TD1", 0x3, 0x3}, {"ULT6860-TD2", 0xF, 0xF}, {"ULTRIUM-TD2", 0xF, 0xF}},
       0, {{0x3, 100000}, {0xC, 200000}}, {{0x2, 2}, {0x8, 2}}, {}, {}, {}, {}},
      {23, "NAS", 3, 23, 1, 0x1F, 0, {}, {}, 0, {}, {}, {}, {}, {}, {}},
      {25, "6742", 4, 25, 7, 0x1F, 1,
       {{"6742", 0x1, 0, 0}, {"6742C", 0x2, 0, CP}},
       {{"06742J1A", 0x3, 0x3}},
       0, {{0x3, 300000}}, {{0x2, 3}}, {}, {}, {}, {}},
  };
  // The end row is not among these definitions; the builder appends it, and a new device type
  // needs nothing more than a new row above.
  return types;
}

// One media-type name with the formats that such a volume can be read and written in. Reading
// often covers more: "6720E" has 0x00F00000 for reading and 0x00C00000 for writing.
struct MediaDef {
  const char* name;
  uint32_t readFormats;
  uint32_t writeFormats;
};
// The media types of one device type, in the order in which MmsExtLibDevTypeList puts them into
// its answer.
struct ExtTypeDef {
  int32_t devType;
  std::vector<MediaDef> media;
};

// Source rows of the external library table, built once like those of Types(). The device types 2
// (FILE) and 23 (NAS) have no row here, so MmsExtLibDevTypeList reports them as unsupported.
const std::vector<ExtTypeDef>& ExtTypes() {
  static const std::vector<ExtTypeDef> types = {
      {8, {{"6720H", 0x03F00000, 0x03000000}, {"6720E", 0x00F00000, 0x00C00000}, {"6720", 0x00300000, 0x00300000}}},
      {3, {{"6153E", 0x87000000, 0x06000000}, {"6152XF", 0x81000000, 0x81000000}, {"6152", 0x80000000, 0x80000000}}},
      {16, {{"6730", 0x000C0000, 0x000C0000}}},
      {19,
       {{"STK_9490", 0x87000000, 0x06000000}, {"STK_9940B", 0x0000C300, 0x00000300},
        {"STK_9940", 0x0000C000, 0x0000C000}, {"STK_9840", 0x00003000, 0x00003000},
        {"STK_SD3", 0x00FC0000, 0x00FC0000}, {"M8100", 0x00030000, 0x00030000}}},
      {7,
       {{"QIC_50GBC", 0x3FC00003, 0x3C000003}, {"QIC_30GBC", 0xCFF00003, 0xCC000003},
        {"QIC_25GBC", 0x0FFC0000, 0x0F000000}, {"QIC_20GBC", 0xC3F00000, 0xC3C00000},
        {"QIC_5010C", 0x03FFC000, 0x033FC000}, {"QIC_12GBC", 0x00FC0000, 0x00C00000},
        {"HMZ_QIC4GBC", 0x003F4000, 0x003F4000}, {"QIC_HMZ1000", 0x0003C000, 0x0003C000},
        {"QIC_525", 0x00010000, 0x00010000}}},
      {9,
       {{"DLT1", 0x0C0C0000, 0x0000C000}, {"SDLT320", 0xCCF30000, 0x00C30000}, {"SDLT", 0xCCF00000, 0x00C00000},
        {"DLT_8000", 0xFF300000, 0xFF300000}, {"DLT_7000", 0xFF000000, 0xFF000000},
        {"DLT_4000", 0x3F000000, 0x3F000000}, {"DLT_2000", 0x33000000, 0x33000000}}},
      {0,
       {{"8MM_M2", 0x00007000, 0x00006000}, {"8MM_8900", 0x00001D00, 0x00001000},
        {"8MM_8205", 0x00000300, 0x00000300}, {"8MM_8500C", 0x00000D00, 0x00000D00},
        {"8MM_8500", 0x00000500, 0x00000500}, {"8MM_ELIANT", 0x00000D00, 0x00000C00},
        {"8MM_8200", 0x00000100, 0x00000100}, {"8MM_AIT", 0x00100000, 0x00100000},
        {"8MM_AITC", 0x00300000, 0x00300000}}},
      {6,
       {{"4MM_DDS4C", 0xFF, 0xFF}, {"4MM_HP_DDS4C", 0xFF, 0xFC}, {"4MM_DDS4", 0x55, 0x55},
        {"4MM_HP_DDS4", 0x55, 0x54}, {"4MM_DDS3C", 0x3F, 0x3F}, {"4MM_DDS3", 0x15, 0x15},
        {"4MM_DDS2C", 0x0F, 0x0F}, {"4MM_DDS2", 0x05, 0x05}, {"4MM_DDS1C", 0x03, 0x03}, {"4MM_DDS1", 0x01, 0x01}}},
      {4,
       {{"OPT_RW_9100MB", 0xCFF, 0xCFC}, {"OPT_RW_5200MB", 0xFF, 0xF0}, {"OPT_RW_2600MB", 0xCF, 0xCC},
        {"OPT_RW_1300MB", 0x0F, 0x0F}, {"OPT_RW_650MB", 0x03, 0x03}}},
      {10,
       {{"OPT_WORM_9100MB", 0xCFF, 0xCFC}, {"OPT_WORM_5200MB", 0xFF, 0xF0}, {"OPT_WORM_2600MB", 0xCF, 0xCC},
        {"OPT_WORM_1300MB", 0x0F, 0x0F}, {"OPT_WORM_650MB", 0x03, 0x03}}},
      {11, {{"OPT_WORM12_12000MB", 0x300, 0x200}, {"OPT_WORM12_5600MB", 0x100, 0x100}}},
      {15, {{"OPT_WORM14_14800MB", 0x7000, 0x6000}}},
      {13, {{"GENERICTAPE", 0, 0}}},
      {14, {{"DTF2", 0x0F, 0x0C}, {"DTF", 0x03, 0x03}}},
      {12, {{"REMOVABLEFILE", 0, 0}}},
      {21, {{"LTO_ULTRIUM2", 0x0F, 0x0F}, {"LTO_ULTRIUM", 0x03, 0x03}}},
      {25, {{"6742", 0x03, 0x03}}},
  };
  return types;
}

// Copies a name into a fixed field, which must have room for at least 20 bytes. Shorter names are
// padded with zeros and longer ones cut to 19 characters.
void CopyName(char* target, const char* source) {
  std::strncpy(target, source, 19);
  // strncpy writes no terminator when the source fills all 19 characters, so it is set here.
  target[19] = '\0';
}

// A tracked array of `count` elements, zeroed; null for a count of 0 (and on
// failure, which `*failed` records).
template <typename T>
T* AllocArray(size_t count, bool* failed) {
  // After a first failure the remaining calls of a builder return null at once. A builder can thus
  // finish the row it is in without a test after each call, and look at the flag later.
  if (count == 0 || *failed) return nullptr;
  auto* p = static_cast<T*>(PK_ALLOC(sizeof(T) * count));
  if (p == nullptr) {
    *failed = true;
    return nullptr;
  }
  // The zeros are what makes a half-built table releasable: a pointer that was not reached yet is
  // null, and the release functions skip it. T must be a plain type for which zero bytes are a
  // valid state.
  std::memset(static_cast<void*>(p), 0, sizeof(T) * count);
  return p;
}

// Returns a separately allocated copy that the table owns. An empty list gives null without
// setting `*failed`, so the count stored beside the pointer tells how many pairs may be read.
DevSupPair* CopyPairs(const std::vector<DevSupPair>& pairs, bool* failed) {
  DevSupPair* p = AllocArray<DevSupPair>(pairs.size(), failed);
  if (p != nullptr) std::memcpy(p, pairs.data(), sizeof(DevSupPair) * pairs.size());
  return p;
}

// Lets the release functions pass in pointers that may be null, either because the list was empty
// or because the build stopped before reaching them.
void FreeIf(void* p) {
  if (p != nullptr) PK_FREE(p);
}

// Types 20 and 22 share the LTO row, which is stored under 21. Both table searches map the wanted
// type first, because neither table has a row for 20 or 22.
int MapLto(int devType) { return devType == 20 || devType == 22 ? 21 : devType; }

// Picks the table for a reader: the one passed in, or else the table in the globals. The result is
// null if there are no globals or no table is set, and the callers have to test for that.
const DevSupInfoTable* DevSupTable(const DevSupInfoTable* table) {
  if (table != nullptr) return table;
  MmsGlobals* g = MmsGetGlobals();
  return g != nullptr ? g->devSupInfoTable : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device Support Information Table
// ---------------------------------------------------------------------------

void MmsFreeDevSupInfoTable(DevSupInfoTable* table) {
  if (table == nullptr) return;
  // The loop has no condition because the end row owns records too. They are released first, and
  // the test for DEVSUP_END follows at the bottom.
  for (DevSupInfoTable* e = table;; ++e) {
    FreeIf(e->formats);
    // The two lists hang off the capacity record, so they have to go before the record itself.
    if (e->capacity != nullptr) {
      FreeIf(e->capacity->capacities);
      FreeIf(e->capacity->ratios);
      PK_FREE(e->capacity);
    }
    if (e->labelFormats != nullptr) {
      FreeIf(e->labelFormats->pairs);
      PK_FREE(e->labelFormats);
    }
    FreeIf(e->models);
    FreeIf(e->ejectPairs);
    FreeIf(e->typePairs);
    FreeIf(e->typePairs2);
    if (e->devType == DEVSUP_END) break;
  }
  PK_FREE(table);
}

// Builds the table in two passes: first the plain values and the end row, then whatever needs
// further allocations. On success the caller owns the table and releases it with
// MmsFreeDevSupInfoTable; on failure `*tablePointer` is null and all partial work has been
// released.
int InitializeDevSupInfoTable(DevSupInfoTable** tablePointer) {
  const std::vector<TypeDef>& types = Types();
  // One more than the definitions, for the end row.
  const size_t entries = types.size() + 1;
  bool failed = false;
  auto* table = AllocArray<DevSupInfoTable>(entries, &failed);
  if (table != nullptr) {
    for (size_t i = 0; i < types.size(); ++i) {
      const TypeDef& d = types[i];
      DevSupInfoTable& e = table[i];
      e.devType = d.devType;
      CopyName(e.name, d.name);
      e.outputCode = d.outputCode;
      e.minAbbrev = d.minAbbrev;
      e.libKinds = d.libKinds;
      e.platforms = d.platforms;
      e.idleMounts = d.idleMounts;
      // The counts are set before the arrays exist. They can't be seen without their arrays,
      // because a table whose second pass fails is released and not handed out.
      e.formatCount = static_cast<int32_t>(d.formats.size());
      e.modelCount = static_cast<int32_t>(d.models.size());
      e.ejectPairCount = static_cast<int32_t>(d.ejectPairs.size());
      e.typePairCount = static_cast<int32_t>(d.typePairs.size());
      e.typePair2Count = static_cast<int32_t>(d.typePairs2.size());
    }
    // Has to be written before the second pass, as a failure there calls the release function,
    // which runs until it meets this mark. Leaving the entry zeroed would not do: 0 is the device
    // type of the 8MM row.
    table[types.size()].devType = DEVSUP_END;
    // The arrays and records, entry by entry.
    for (size_t i = 0; i < types.size() && !failed; ++i) {
      const TypeDef& d = types[i];
      DevSupInfoTable& e = table[i];
      e.formats = AllocArray<DevSupFormat>(d.formats.size(), &failed);
      // The null test covers both a type without formats, such as NAS, and a failed allocation.
      for (size_t k = 0; e.formats != nullptr && k < d.formats.size(); ++k) {
        DevSupFormat& f = e.formats[k];
        f.code = d.formats[k].code;
        f.oldCode = d.formats[k].oldCode;
        CopyName(f.name, d.formats[k].name);
        // S2 or S1 sets the first flag and S2 alone the second: "1300MB" gives 1 and 1, "12000MB"
        // gives 1 and 0.
        f.twoSidedA = (d.formats[k].flags & (S2 | S1)) != 0 ? 1 : 0;
        f.twoSidedB = (d.formats[k].flags & S2) != 0 ? 1 : 0;
        // Taken from the definition and not from the name: "6720C" carries CP, while "DLT10C" does
        // not and gets 0.
        f.compression = (d.formats[k].flags & CP) != 0 ? 1 : 0;
      }
      // Made for every row, even for one like FILE without capacities, where it holds zero counts
      // and null lists.
      e.capacity = AllocArray<DevSupCapacity>(1, &failed);
      if (e.capacity != nullptr) {
        e.capacity->defaultCapacity = d.defaultCapacity;
        e.capacity->capacityCount = static_cast<int32_t>(d.capacities.size());
        e.capacity->ratioCount = static_cast<int32_t>(d.ratios.size());
        e.capacity->capacities = CopyPairs(d.capacities, &failed);
        e.capacity->ratios = CopyPairs(d.ratios, &failed);
      }
      // Also made when the type has no label formats; its count is then 0 and its list null.
      e.labelFormats = AllocArray<DevSupLabelFormats>(1, &failed);
      if (e.labelFormats != nullptr) {
        e.labelFormats->count = static_cast<int32_t>(d.labelFormats.size());
        e.labelFormats->pairs = CopyPairs(d.labelFormats, &failed);
      }
      e.models = AllocArray<DevSupModel>(d.models.size(), &failed);
      for (size_t k = 0; e.models != nullptr && k < d.models.size(); ++k) {
        e.models[k].readFormats = d.models[k].readFormats;
        e.models[k].writeFormats = d.models[k].writeFormats;
        CopyName(e.models[k].productId, d.models[k].productId);
      }
      e.ejectPairs = CopyPairs(d.ejectPairs, &failed);
      e.typePairs = CopyPairs(d.typePairs, &failed);
      e.typePairs2 = CopyPairs(d.typePairs2, &failed);
    }
    // The end row gets empty records as well, so its capacity and labelFormats are not null in a
    // finished table. If the loop above failed, both calls just return null.
    table[types.size()].capacity = AllocArray<DevSupCapacity>(1, &failed);
    table[types.size()].labelFormats = AllocArray<DevSupLabelFormats>(1, &failed);
  }
  if (failed) {
    // The table may be null here, when the very first allocation failed, and the release function
    // accepts that.
    MmsFreeDevSupInfoTable(table);
    *tablePointer = nullptr;
    OUT_DIAG("Insufficient memory to initialize Device Support Information Table.~");
    return MMS_RC_NO_MEMORY_INIT;
  }
  *tablePointer = table;
  return 0;
}

// Swaps the table in the globals and returns the one that was there, so that the caller can put it
// back. Neither table is released here. A null result can mean that no table was set or that there
// are no globals.
DevSupInfoTable* MmsSetDevSupInfoTableForTest(DevSupInfoTable* table) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return nullptr;
  DevSupInfoTable* before = g->devSupInfoTable;
  g->devSupInfoTable = table;
  return before;
}

// Finds the row of a device type, with 20 and 22 leading to the LTO row. The result points into
// the table and is valid for as long as the table is. It is null for an unknown type or when there
// is no table.
const DevSupInfoTable* MmsDevSupFindEntry(int devType, const DevSupInfoTable* table) {
  const DevSupInfoTable* e = DevSupTable(table);
  if (e == nullptr) return nullptr;
  int wanted = MapLto(devType);
  for (; e->devType != DEVSUP_END; ++e) {
    if (e->devType == wanted) return e;
  }
  return nullptr;
}

// Turns a device type name, possibly shortened and in any letter case, into its number. "cart"
// gives 3, while "car" is below the minimum of 4 and matches nothing. Returns 1 on a match;
// otherwise 0, with `*devType` left as it was.
int MmsDevSupMatchDevType(const char* value, int* devType, const DevSupInfoTable* table) {
  const DevSupInfoTable* e = DevSupTable(table);
  if (e == nullptr || value == nullptr) return 0;
  const size_t length = std::strlen(value);
  for (; e->devType != DEVSUP_END; ++e) {
    const size_t nameLength = std::strlen(e->name);
    // The upper limit matters as much as the lower one, since the comparison below stops after
    // `length` characters. With both limits kept, it tests that the whole value is a prefix of the
    // name.
    if (length < static_cast<size_t>(e->minAbbrev) || length > nameLength) continue;
    if (strncasecmp(value, e->name, length) == 0) {
      if (devType != nullptr) *devType = e->devType;
      return 1;
    }
  }
  return 0;
}

// Finds the model whose product id is a prefix of the given one, with letter case respected. The
// result points into the table.
const DevSupModel* MmsDevSupFindModel(int devType, const char* productId, const DevSupInfoTable* table) {
  const DevSupInfoTable* e = MmsDevSupFindEntry(devType, table);
  if (e == nullptr || productId == nullptr) return nullptr;
  // Backwards, so that the more specific id wins. "06720E1A" fails on "06720H" and then matches
  // "06720E"; from the front it would already have matched "06720".
  for (int k = e->modelCount - 1; k >= 0; --k) {
    const DevSupModel& m = e->models[k];
    if (std::strncmp(productId, m.productId, std::strlen(m.productId)) == 0) return &m;
  }
  return nullptr;
}

// Writes the names of the formats contained in the mask, separated by commas, last table entry
// first: type 8 with mask 0x300000 gives "6720C,6720B". An unknown type leaves an empty string.
void MmsDevSupFormatList(int devType, uint32_t mask, char* buffer, size_t bufferLength,
                         const DevSupInfoTable* table) {
  // A length of 0 must be turned away here, because bufferLength - 1 further down would wrap round
  // to a huge value.
  if (buffer == nullptr || bufferLength == 0) return;
  buffer[0] = '\0';
  const DevSupInfoTable* e = MmsDevSupFindEntry(devType, table);
  if (e == nullptr) {
    TRACE(TR_MMSBASE, "Could not find entry for %d in the Device Support Table.\n", devType);
    return;
  }
  std::string list;
  for (int k = e->formatCount - 1; k >= 0; --k) {
    const DevSupFormat& f = e->formats[k];
    // Entries without a name are left out, such as the first WORM14 format, which would otherwise
    // leave an empty place between commas.
    if ((f.code & mask) != f.code || f.name[0] == '\0') continue;
    if (!list.empty()) list += ",";
    list += f.name;
  }
  // A list that is too long is cut to fit, possibly inside a name: with 8 bytes the example above
  // becomes "6720C,6".
  size_t n = list.size() < bufferLength - 1 ? list.size() : bufferLength - 1;
  std::memcpy(buffer, list.data(), n);
  buffer[n] = '\0';
}

// ---------------------------------------------------------------------------
// External Library Information Table
// ---------------------------------------------------------------------------

void MmsFreeExtLibInfoTable(ExtLibInfoTable* table) {
  if (table == nullptr) return;
  for (ExtLibInfoTable* e = table;; ++e) {
    FreeIf(e->mediaTypes);
    if (e->devType == DEVSUP_END) break;
  }
  PK_FREE(table);
}

// Works in the same two passes as InitializeDevSupInfoTable and hands over ownership in the same
// way: the caller gets a complete table or null with MMS_RC_NO_MEMORY_INIT.
int InitializeExtLibInfoTable(ExtLibInfoTable** tablePointer) {
  const std::vector<ExtTypeDef>& types = ExtTypes();
  bool failed = false;
  auto* table = AllocArray<ExtLibInfoTable>(types.size() + 1, &failed);
  if (table != nullptr) {
    for (size_t i = 0; i < types.size(); ++i) {
      table[i].devType = types[i].devType;
      table[i].count = static_cast<int32_t>(types[i].media.size());
    }
    // Set before the media lists are allocated, since MmsFreeExtLibInfoTable needs it to find the
    // end if one of them fails.
    table[types.size()].devType = DEVSUP_END;
    for (size_t i = 0; i < types.size() && !failed; ++i) {
      table[i].mediaTypes = AllocArray<ExtLibMediaType>(types[i].media.size(), &failed);
      for (size_t k = 0; table[i].mediaTypes != nullptr && k < types[i].media.size(); ++k) {
        ExtLibMediaType& m = table[i].mediaTypes[k];
        m.readFormats = types[i].media[k].readFormats;
        m.writeFormats = types[i].media[k].writeFormats;
        CopyName(m.name, types[i].media[k].name);
      }
    }
  }
  if (failed) {
    MmsFreeExtLibInfoTable(table);
    *tablePointer = nullptr;
    OUT_DIAG("Insufficient memory to initialize External Library Manager Information Table.~");
    return MMS_RC_NO_MEMORY_INIT;
  }
  *tablePointer = table;
  return 0;
}

// Lists the media types that can take a format, separated by commas. Type 21 with format 0x3 gives
// "LTO_ULTRIUM2,LTO_ULTRIUM", with 0xC just "LTO_ULTRIUM2". Returns 1 with the list in the buffer;
// otherwise 0 with an empty buffer, if there is one.
int MmsExtLibDevTypeList(int devType, uint32_t format, int use, char* buffer, size_t bufferLength,
                         const ExtLibInfoTable* table) {
  if (buffer != nullptr && bufferLength > 0) buffer[0] = '\0';
  if (table == nullptr) {
    MmsGlobals* g = MmsGetGlobals();
    table = g != nullptr ? g->extLibInfoTable : nullptr;
  }
  int wanted = MapLto(devType);
  const ExtLibInfoTable* e = table;
  while (e != nullptr && e->devType != DEVSUP_END && e->devType != wanted) ++e;
  if (e == nullptr || e->devType == DEVSUP_END) {
    // Also reached when there is no table at all. The message shows the type as the caller passed
    // it, before the LTO mapping.
    OUT_DIAG("Unsupported device class %d.\n", devType);
    return 0;
  }
  std::string list;
  for (int k = 0; k < e->count; ++k) {
    const ExtLibMediaType& m = e->mediaTypes[k];
    // All bits of the format have to be present, not just some. A format of 0 passes for every
    // media type, and it is the one value that matches GENERICTAPE and REMOVABLEFILE, whose masks
    // are 0.
    if ((m.readFormats & format) != format) continue;
    // With use 1 the volume must be writable in the format as well; other values ask for reading
    // alone. Type 8 with 0x300000 lists "6720H,6720E,6720" for reading but just "6720" for use 1.
    if (use == 1 && (m.writeFormats & format) != format) continue;
    list += m.name;
    list += ",";
  }
  if (!list.empty()) list.pop_back();
  if (list.empty()) {
    OUT_DIAG("Unsupported density format %.8X.\n", format);
    return 0;
  }
  // The terminator needs a byte too: "LTO_ULTRIUM" has 11 characters and takes a buffer of 12.
  // Unlike MmsDevSupFormatList, a list that does not fit is refused and not cut, and no message is
  // written.
  if (buffer == nullptr || list.size() >= bufferLength) return 0;
  std::memcpy(buffer, list.c_str(), list.size() + 1);
  return 1;
}
