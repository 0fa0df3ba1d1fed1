// Device models: the product identification of an INQUIRY answer gives the
// model number, and the device table holds one row per model.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "san/dd.h"

namespace {

// Checks how dd_dev_model_stoe turns an INQUIRY answer into a model number, and that the tables
// behind the lookup agree with one another. Inquiry builds the answer: device type in byte 0,
// product text from byte 16 over a blank-filled field of 20 bytes, zeros elsewhere. The copy stops
// at 40 bytes because 16 + 40 fills the 56-byte answer. dd_set_index then leads from a model
// number to its row in dd_dev_table, whose fields are compared with fixed values.
std::array<uint8_t, 56> Inquiry(uint8_t type, const std::string& product) {
  std::array<uint8_t, 56> d{};
  d[0] = type;
  std::memset(d.data() + 16, ' ', 20);
  std::memcpy(d.data() + 16, product.data(), std::min<size_t>(product.size(), 40));
  return d;
}

TEST(DdModel, ProductIdentificationGivesTheModel) {
  // Several products are prefixes of others, so the longer match has to win: "SLR60" gives 45
  // while "SLR6" gives 41, and "Scalar 1000" gives 102 while "Scalar 100" gives 79. The device
  // type picks the table first, which is why "Ultrium 2" with type 3 gives -1.
  struct Case {
    uint8_t type;
    const char* product;
    int model;
  } cases[] = {
      {1, "Ultrium 2", 58},
      {1, "Ultrium 1", 57},
      {1, "EXB-85058HE-0000", 27},
      {1, "EXB-8505", 26},
      {1, "Python 06241-XXX", 18},
      {1, "Python 2", 5},
      {1, "SLR60", 45},
      {1, "SLR6", 41},
      {1, "06720E", 72},
      {1, "06720", 71},
      {1, "ULTRIUM-TD3", 56},
      {1, "ULTRIUM-TD1", -1},
      {1, "ULTRIUM-TD2", -1},
      {1, "NOTHING KNOWN", -1},
      {8, "L200", 182},
      {8, "L20", 182},
      {8, "Scalar 1000", 102},
      {8, "Scalar 100", 79},
      {8, "Scalar 24", 81},
      {8, "FTA102", 115},
      {8, "FTA", 109},
      {8, "FastStor 2", 75},
      {8, "FastStor DLT", 78},
      {8, "MULTI-5", 163},
      {8, "MULTI-3E", 147},
      {8, "MULTI", 162},
      {0x28, "Scalar 24", -1},  // a peripheral qualifier: no table
      {7, "LD 6100", 198},
      {4, "SMO-F561", 206},
      {3, "Ultrium 2", -1},
  };
  for (const Case& c : cases) {
    auto d = Inquiry(c.type, c.product);
    EXPECT_EQ(dd_dev_model_stoe(d.data()), c.model) << c.product;
  }
  EXPECT_EQ(dd_dev_model_stoe(nullptr), -1);
}

// Some products need a byte beyond the 20-byte product field to tell two models apart. Byte 36 is
// the first one after that field: a blank there makes "EXB-8200" model 22, an 'X' makes it 28. For
// "4280" it is the last byte, 55, where 02h turns model 60 into 61.
TEST(DdModel, SequentialFallBacks) {
  auto d = Inquiry(1, "EXB-8200");
  d[36] = ' ';
  EXPECT_EQ(dd_dev_model_stoe(d.data()), 22);
  d[36] = 'X';
  EXPECT_EQ(dd_dev_model_stoe(d.data()), 28);
  auto q = Inquiry(1, "4280");
  EXPECT_EQ(dd_dev_model_stoe(q.data()), 60);
  q[55] = 0x02;
  EXPECT_EQ(dd_dev_model_stoe(q.data()), 61);
}

TEST(DdModel, TablesHaveTheirSizesAndEveryTapeRowItsFormats) {
  EXPECT_EQ(dd_dev_model_stoe_tape_count, 100);
  EXPECT_EQ(dd_dev_model_stoe_library_count, 285);
  EXPECT_EQ(dd_dev_model_stoe_optical_count, 22);
  std::set<int> models;
  // Model numbers that must have no row in the device table.
  const std::set<int> none = {19, 20, 21, 33, 39, 40, 84, 108, 117, 119, 120, 121, 128, 130};
  for (const DdDevRow& row : dd_dev_table) {
    // insert reports false in second when the number is already in the set, so a repeated model
    // fails here by name.
    EXPECT_TRUE(models.insert(row.model).second) << "model twice: " << row.model;
    EXPECT_EQ(none.count(row.model), 0u) << row.model;
    EXPECT_GT(row.senseLength, 0) << row.model;
    if (row.group == DD_GROUP_CHANGER) {
      EXPECT_EQ(row.modeSenseLength, 0) << row.model;
      EXPECT_EQ(row.densityTable, nullptr) << row.model;
    } else {
      EXPECT_NE(row.densityTable, nullptr) << row.model;
      EXPECT_NE(row.mediaTypeTable, nullptr) << row.model;
      // Each bit of formatsB must also be set in formatsA; with A = Fh, a B of 10h would leave 10h
      // and fail.
      EXPECT_EQ(row.formatsB & ~row.formatsA, 0u) << row.model;
    }
  }
  EXPECT_EQ(models.size(), 193u);
  // Every model a product row gives has a row, but for the three without.
  auto check = [&](const DdModelRow* rows, int count) {
    for (int i = 0; i < count; ++i) {
      // The stored compare length must equal the length of the prefix; when a prefix is edited,
      // its length has to change with it.
      EXPECT_EQ(static_cast<int>(std::strlen(rows[i].prefix)), rows[i].compareLength) << rows[i].prefix;
      // Products do map to models 39, 40 and 84, but these are among the numbers without a row, so
      // the index lookup is skipped for them.
      if (rows[i].model == 39 || rows[i].model == 40 || rows[i].model == 84) continue;
      EXPECT_GE(dd_set_index(rows[i].model), 0) << rows[i].prefix;
    }
  };
  check(dd_dev_model_stoe_tape_table, dd_dev_model_stoe_tape_count);
  check(dd_dev_model_stoe_library_table, dd_dev_model_stoe_library_count);
  check(dd_dev_model_stoe_optical_table, dd_dev_model_stoe_optical_count);
}

TEST(DdModel, RowsByTheirFields) {
  const DdDevRow& ultrium = dd_dev_table[dd_set_index(58)];
  EXPECT_EQ(ultrium.group, 15u);
  // Four format bits, 1, 2, 4 and 8; a format such as 100000h lies outside them.
  EXPECT_EQ(ultrium.formatsA, 0xFu);
  EXPECT_EQ(ultrium.densityTable, mt_format_hp_ultrium_density_table);
  EXPECT_EQ(ultrium.mediaTypeTable, mt_hp_ultrium_media_table);
  EXPECT_EQ(ultrium.modeSelectByte1, 0x10);
  EXPECT_EQ(ultrium.timeouts[DD_TO_ERASE], 18000u);
  EXPECT_EQ(ultrium.timeouts[DD_TO_SCAN], 0u);
  const DdDevRow& stk = dd_dev_table[dd_set_index(65)];
  EXPECT_EQ(stk.locateBits, 4);
  EXPECT_EQ(stk.readPositionBits, 1);
  const DdDevRow& qic = dd_dev_table[dd_set_index(36)];
  EXPECT_EQ(qic.retensionFlag, 1);
  EXPECT_EQ(qic.modeSenseByte1a, 0x10);
  const DdDevRow& optical = dd_dev_table[dd_set_index(199)];
  EXPECT_EQ(optical.modeSelectByte1, 0x11);
  EXPECT_EQ(optical.reserveType, 3);
  EXPECT_EQ(optical.timeouts[DD_TO_SCAN], 1800u);
  const DdDevRow& changer = dd_dev_table[dd_set_index(100)];
  EXPECT_EQ(changer.slotCount, 2480u);
  EXPECT_EQ(changer.robotInvert, 1u);
  EXPECT_EQ(changer.countByModeSense, 1u);
  EXPECT_EQ(changer.timeouts[DD_TO_MOVE], 200u);
  const DdDevRow& ls = dd_dev_table[dd_set_index(152)];
  EXPECT_STREQ(ls.asMap, "lb_LS_380L_as_map");
  EXPECT_EQ(ls.asMapEntries, 4);
  EXPECT_EQ(ls.ieMethod, 24u);
  const DdDevRow& formats = dd_dev_table[dd_set_index(201)];
  EXPECT_EQ(formats.formatUnitBits, 0x10);
  EXPECT_EQ(formats.formatParamByte, 0xA0);
}

TEST(DdModel, DensityAndMediaTablesEndWithTheirMarks) {
  int n = 0;
  // A density table ends only where code and format are both 0. Testing the code alone would stop
  // too early at an entry that has code 0 and a real format.
  for (const DdDensityEntry* e = mt_format_dlt_density_table; e->code != 0 || e->format != 0; ++e) ++n;
  EXPECT_EQ(n, 18);
  n = 0;
  for (const DdMediaEntry* e = mt_qic_tandberg_mlr1_media_table; e->mediaType != DD_MEDIA_TABLE_END; ++e) ++n;
  EXPECT_EQ(n, 35);
  EXPECT_EQ(mt_dlt_media_table[0].mediaType, -1);
  // A density code 0 inside a table pairs a format with no code of its own.
  EXPECT_EQ(mt_format_6720_density_table[0].code, 0);
  EXPECT_EQ(mt_format_6720_density_table[0].format, 0x100000u);
}

}  // namespace
