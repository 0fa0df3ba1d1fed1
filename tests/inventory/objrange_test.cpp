// SET OBJECTRANGE through its handler with a command descriptor, over
// objects inserted at known dates, imported ones among them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_views.h"
#include "tests/command/authority_rows.h"
#include "tests/table/local_db_fixture.h"
#include "tests/inventory/im_local_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Checks how SET OBJECTRANGE turns a span of dates into a range of object ids, low included and
// high one past the last. Rows are written with chosen ids and dates, a command descriptor already
// split into tokens is passed to the handler in a transaction, and the stored range is read back.
// That range stays in place until the next command that succeeds, so the order of the checks
// matters: the refusals at the end are tested against the result of the last accepted case.
class ObjRange : public imtest::StartedInventoryFixture {
 protected:
  void SetUp() override {
    StartedInventoryFixture::SetUp();
    if (HasFatalFailure()) return;
    // The console administrator with system authority.
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
  }

  // Backup version `id` inserted at `date`; `hdrSize` 0 marks an import.
  static void AddBackup(tmTxnDesc* t, uint32_t id, PackedDate date, int16_t hdrSize) {
    // Each object gets a row in both tables under the same id; `hdrSize` goes only into Object.Ids
    // and the date only into Backup.Objects.
    TableHandle* ids = nullptr;
    TableHandle* bk = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &bk), 0);
    std::string ll = "/f" + std::to_string(id);
    ColumnVector row[19]{};
    row[0] = localdb::Int64(0, id);
    im::Int16(row[1], 1);
    row[2] = Int32(5);
    row[3] = Int32(2);
    im::Int8(row[4], 2);
    row[5] = Str("/d");
    row[6] = Str(ll.c_str());
    row[7] = Int32(1);
    im::Int16(row[9], hdrSize);
    ASSERT_EQ(tbInsert(ids, row), 0);
    ColumnVector b[19]{};
    unsigned char bytes[6];
    b[0] = Int32(5);
    b[1] = Int32(2);
    im::Int8(b[2], 1);
    im::Int8(b[3], 2);
    b[4] = Str("/d");
    b[5] = Str(ll.c_str());
    b[6] = Int32(1);
    b[7] = localdb::Int64(0, id);
    im::Date(b[8], bytes, date);
    ASSERT_EQ(tbInsert(bk, b), 0);
  }

  // Runs SET OBJECTRANGE with keyword=value pairs.
  static int Run(const std::vector<std::pair<std::string, std::string>>& keywords) {
    auto cmd = std::make_unique<admCmdDesc>();
    std::strcpy(cmd->adminName, "SERVER_CONSOLE");
    std::strcpy(cmd->commandName, "SET OBJECTRANGE");
    std::vector<std::string> words = {"SET", "OBJECTRANGE"}, values = {"", ""};
    for (auto& k : keywords) {
      words.push_back(k.first);
      values.push_back(k.second);
    }
    // The pointers are taken only after both vectors are complete, since a push_back could move
    // the strings. The two command words have no value, so {COLOUR, red} gives three tokens with
    // the values null, null and red.
    for (size_t i = 0; i < words.size(); ++i) {
      cmd->tokens[i] = words[i].data();
      cmd->values[i] = i < 2 ? nullptr : values[i].data();
    }
    cmd->tokenCount = static_cast<int32_t>(words.size());
    cmd->positionalCount = 2;
    cmd->firstKeyword = 2;
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      cmd->transaction = t;
      rc = imSetObjectRange(cmd.get());
    });
    return rc;
  }
  static bool Range(uint64_t* low, uint64_t* high, PackedDate* begin, PackedDate* end) {
    return imGetObjectRange(low, high, begin, end) == 0;
  }
};

TEST_F(ObjRange, AnEmptyCatalogueEndsWithAnError) { EXPECT_EQ(Run({}), RC_ERROR); }

TEST_F(ObjRange, DatesBecomeIdsOverImportedObjects) {
  // Ids 100..129 every ten minutes from 08:00, 130..160 imported, 161..170
  // in the afternoon.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (uint32_t i = 0; i < 30; ++i) {
      // Id 112 falls at 480 + 120 = 600 minutes, or 10:00, id 124 at 12:00 and the last, 129, at
      // 12:50.
      int minutes = 8 * 60 + 10 * static_cast<int>(i);
      AddBackup(t, 100 + i, PackedDate{126, 12, 1, static_cast<uint8_t>(minutes / 60),
                                       static_cast<uint8_t>(minutes % 60), 0}, 40);
    }
    // The imported ids are dated 1 January 2000 although they lie between ids of December 2026, so
    // dates do not rise with ids here and the search by date must not be led astray by them.
    for (uint32_t id = 130; id <= 160; ++id) AddBackup(t, id, PackedDate{100, 1, 1, 0, 0, 0}, 0);
    for (uint32_t id = 161; id <= 170; ++id)
      AddBackup(t, id, PackedDate{126, 12, 1, 15, static_cast<uint8_t>(id - 161), 0}, 40);
  }));
  uint64_t low = 0, high = 0;
  PackedDate begin{}, end{};
  EXPECT_FALSE(Range(&low, &high, &begin, &end)) << "no range before the command";

  struct Case {
    std::vector<std::pair<std::string, std::string>> keywords;
    uint64_t low, highMin, highMax;
    // A time without seconds reaches to the end of its minute: 12:00 ends at second 59 and still
    // takes in id 124, while 10:00:00 ends at second 0.
    uint8_t endSec;
  } cases[] = {
      // The defaults: from 30 September 1999 to the end of today.
      {{}, 100, 171, 171, 59},
      {{{"BEGINDATE", "12/01/2026"}, {"BEGINTIME", "10:00"}, {"ENDDATE", "12/01/2026"}, {"ENDTIME", "12:00"}},
       112, 125, 126, 59},
      {{{"BEGIND", "12/01/2026"}, {"BEGINT", "10:00"}, {"ENDD", "12/01/2026"}, {"ENDT", "10:00:00"}}, 112, 113, 113, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keywords.empty() ? "defaults" : c.keywords.back().second);
    ASSERT_EQ(Run(c.keywords), RC_OK);
    ASSERT_TRUE(Range(&low, &high, &begin, &end));
    EXPECT_EQ(low, c.low);
    EXPECT_GE(high, c.highMin);
    EXPECT_LE(high, c.highMax);
    EXPECT_EQ(end.sec, c.endSec);
  }
  EXPECT_EQ(begin.hour, 10);

  // Refusals change nothing.
  EXPECT_EQ(Run({{"BEGINDATE", "12/02/2026"}, {"ENDDATE", "12/01/2026"}}), RC_SYNTAX);
  EXPECT_EQ(Run({{"BEGINDATE", "13/45/2026"}}), RC_SYNTAX);
  EXPECT_EQ(Run({{"COLOUR", "red"}}), RC_SYNTAX);
  // BEG begins both BEGINDATE and BEGINTIME and is refused, while BEGIND and BEGINT above are
  // accepted.
  EXPECT_EQ(Run({{"BEG", "12/01/2026"}}), RC_SYNTAX);
  ASSERT_TRUE(Range(&low, &high, &begin, &end));
  EXPECT_EQ(low, 112u);
  EXPECT_EQ(high, 113u);
}

}  // namespace
