// The reclamation audit's analysis of one bitfile over the server role's
// local catalogue: rows of aggregates, their members and their copies as
// reclamation leaves them or as a fault leaves them, each with the finding
// and the suspects (DEFINITE or POSSIBLE) it must give, sizes on both
// sides of 4 GiB; and the global audit state in "BFGAKEY".
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/bf_reclaim_int.h"
#include "invmaint/im_maint.h"
#include "tests/bitfile/bf_server_fixture.h"

namespace {

using af::Get64;
using af::I64;
using namespace bf;

constexpr uint64_t kGiB4 = uint64_t{1} << 32;

struct Member {
  uint64_t id, offset, length;
};
struct CopyShape {
  int32_t format;
  int64_t sizeDelta;      // added to the framed size of the aggregate
  int32_t segments;       // rows in AF.Segments (their lengths add up to the size)
  int64_t segmentDelta;   // added to the last segment's length
};

struct Case {
  const char* name;
  uint64_t aggrId;
  uint64_t physSize;
  std::vector<Member> members;
  CopyShape copy;
  int lastOnly = 1;
  uint64_t highest = ~uint64_t{0} >> 1;
  uint8_t safe = 0;
  int result, kind;
  std::map<uint64_t, int> suspects;  // object id -> category
};

class ReclaimAnalysis : public bfserver::BfServerFixture {
 protected:
  static void Put(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    row.resize(16);  // the columns not given are empty
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  }

  void Seed(const Case& c) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      uint64_t logical = 0;
      for (const Member& m : c.members) {
        logical += m.length;
        Put(t, kBfAggregated, {tbInt32Column(0), I64(m.id), I64(c.aggrId), I64(m.offset), I64(m.length)});
        Put(t, kBfSuper, {tbInt32Column(0), I64(c.aggrId), I64(m.id)});
        std::string ll = "/f" + std::to_string(m.id);
        Put(t, "Object.Ids", {I64(m.id), tbInt16Column(1), tbInt32Column(5), tbInt32Column(1), tbInt8Column(2),
                              tbStringColumn("/d"), tbBytesColumn(ll.data(), ll.size()), tbInt32Column(1),
                              I64(m.length), tbInt16Column(0)});
      }
      Put(t, kBfAggrAttributes, {tbInt32Column(0), I64(c.aggrId), I64(c.physSize), I64(logical),
                                 tbInt32Column(static_cast<int32_t>(c.members.size()))});
      int32_t frame = 0;
      GetFrameSize(c.copy.format, &frame, c.aggrId, __FILE__, __LINE__);
      const uint64_t size = FramedSize(c.physSize, frame) + static_cast<uint64_t>(c.copy.sizeDelta);
      unsigned char date[6] = {126, 1, 2, 3, 4, 5};
      Put(t, kAfBitfiles, {tbInt32Column(0), I64(c.aggrId), tbInt32Column(bfserver::kFilePool), tbInt32Column(1),
                           tbInt32Column(1), tbInt16Column(c.copy.format), I64(size),
                           tbInt32Column(c.copy.segments), tbBytesColumn(date, 6)});
      uint64_t left = size;
      for (int32_t s = 0; s < c.copy.segments; ++s) {
        uint64_t length = s + 1 < c.copy.segments ? left / 2 : left + static_cast<uint64_t>(c.copy.segmentDelta);
        left -= s + 1 < c.copy.segments ? length : left;
        Put(t, kAfSegments, {tbInt32Column(bfserver::kFilePool), tbInt32Column(0), I64(c.aggrId), tbInt32Column(s),
                             tbInt32Column(1), tbInt32Column(s), tbInt32Column(0), I64(length)});
      }
    }));
  }

  // The analysis table's rows: object id -> category.
  std::map<uint64_t, int> Suspects() {
    std::map<uint64_t, int> out;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Reclamation.Analysis", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      for (;;) {
        ColumnVector row[11]{};
        unsigned char buffer[TB_ROW_BUFFER_SIZE];
        if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
        out[Get64(row[7])] = tbIntColumn(row[0], -1);
      }
    }));
    return out;
  }
};

// A rebuilt aggregate (id above its first member's) with 4096-byte frames:
// 200 whole frames certainly lost its end, 10 only may have; a copy whose
// recorded size or segments disagree makes every member DEFINITE whatever
// its frames. Above 4 GiB the same rules hold on the whole 64-bit sizes:
// 4 GiB + 10 frames is DEFINITE (its low word alone would say POSSIBLE),
// and the member past 4 GiB at the cut end is the suspect.
TEST_F(ReclaimAnalysis, CategoriesOfRebuiltAndMisSizedAggregates) {
  const CopyShape good{4, 0, 2, 0};
  const std::vector<Case> cases = {
      {"200 frames", 1000, 200 * 4096, {{900, 0, 409600}, {901, 409600, 409600}}, good, 1, ~0ull >> 1, 0,
       RA_DEFINITE, RA_KIND_RECON, {{901, RA_CAT_DEFINITE}}},
      {"10 frames, every suspect", 1100, 10 * 4096, {{1050, 0, 20000}, {1051, 20000, 20960}}, good, 0, ~0ull >> 1, 0,
       RA_POSSIBLE, RA_KIND_RECON, {{1051, RA_CAT_POSSIBLE}}},
      {"10 frames, last only", 1200, 10 * 4096, {{1150, 0, 20000}, {1151, 20000, 20960}}, good, 1, ~0ull >> 1, 0,
       RA_NOTHING, RA_KIND_NONE, {}},
      {"not rebuilt", 1300, 200 * 4096, {{1300, 0, 409600}, {1301, 409600, 409600}}, good, 1, ~0ull >> 1, 0,
       RA_NOTHING, RA_KIND_NONE, {}},
      {"above the highest id", 1400, 200 * 4096, {{1350, 0, 409600}, {1351, 409600, 409600}}, good, 1, 1399, 0,
       RA_NOTHING, RA_KIND_NONE, {}},
      {"reconstruction safe", 1500, 200 * 4096, {{1450, 0, 409600}, {1451, 409600, 409600}}, good, 1, ~0ull >> 1, 1,
       RA_NOTHING, RA_KIND_NONE, {}},
      {"segments a byte short", 1600, 5000, {{1600, 0, 2000}, {1601, 2000, 3000}}, {4, 0, 2, -1}, 1, ~0ull >> 1, 0,
       RA_DEFINITE, RA_KIND_SEGMENTS, {{1600, RA_CAT_DEFINITE}, {1601, RA_CAT_DEFINITE}}},
      {"no segments", 1700, 5000, {{1700, 0, 2000}, {1701, 2000, 3000}}, {4, 0, 0, 0}, 1, ~0ull >> 1, 0,
       RA_DEFINITE, RA_KIND_SEGMENTS, {{1700, RA_CAT_DEFINITE}, {1701, RA_CAT_DEFINITE}}},
      {"recorded size off the frame rule", 1800, 5000, {{1800, 0, 2000}, {1801, 2000, 3000}}, {9, 32, 1, 0}, 1,
       ~0ull >> 1, 0, RA_DEFINITE, RA_KIND_SEGMENTS, {{1800, RA_CAT_DEFINITE}, {1801, RA_CAT_DEFINITE}}},
      {"just below 4 GiB", 1900, kGiB4 - 10 * 4096, {{1850, 0, kGiB4 / 2}, {1851, kGiB4 / 2, kGiB4 / 2 - 40960}},
       good, 0, ~0ull >> 1, 0, RA_DEFINITE, RA_KIND_RECON, {{1851, RA_CAT_DEFINITE}}},
      {"4 GiB and 10 frames", 2000, kGiB4 + 10 * 4096, {{1950, 0, kGiB4}, {1951, kGiB4, 40960}}, good, 0,
       ~0ull >> 1, 0, RA_DEFINITE, RA_KIND_RECON, {{1951, RA_CAT_DEFINITE}}},
      {"4 GiB copy a byte short", 2100, kGiB4 + 5000, {{2100, 0, kGiB4}, {2101, kGiB4, 5000}}, {4, 0, 2, -1}, 1,
       ~0ull >> 1, 0, RA_DEFINITE, RA_KIND_SEGMENTS, {{2100, RA_CAT_DEFINITE}, {2101, RA_CAT_DEFINITE}}},
      {"4 GiB copy sound", 2200, kGiB4 + 5000, {{2200, 0, kGiB4}, {2201, kGiB4, 5000}}, good, 1, ~0ull >> 1, 0,
       RA_NOTHING, RA_KIND_NONE, {}},
  };
  int cancel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Seed(c));
    ASSERT_EQ(imPrepareReclaimTables(1, &cancel), 0);
    AudRclmCtl* ctl = AllocAudRclmCtl(1);
    ASSERT_NE(ctl, nullptr);
    ctl->lastOnly = c.lastOnly;
    ctl->highestAggrId = c.highest;
    ctl->lowestAggrId = 1;
    ctl->reconSafe = c.safe;
    ASSERT_EQ(OpenAnalysisTables(ctl), 0);
    int32_t frame = 0;
    int result = -1, kind = -1;
    uint64_t phys = 0;
    ASSERT_EQ(AnalyzeBitfile(ctl, 0, c.aggrId, &frame, &result, &kind, &phys), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(kind, c.kind);
    if (result != RA_NOTHING && !(result == RA_POSSIBLE && ctl->lastOnly)) {
      EXPECT_EQ(kind == RA_KIND_RECON ? InsertReconSuspects(ctl, 0, c.aggrId, phys, frame, 0)
                                      : InsertSegmentSuspects(ctl, 0, c.aggrId, 0),
                0);
    }
    uint32_t definite = 0, possible = 0;
    for (const auto& s : c.suspects) (s.second == RA_CAT_DEFINITE ? definite : possible)++;
    EXPECT_EQ(ctl->definite, definite);
    EXPECT_EQ(ctl->possible, possible);
    DestroyAudRclmCtl(ctl);
    EXPECT_EQ(Suspects(), c.suspects);
  }
}

// The frame rule by itself: the framed size of a copy and the categories
// of whole-frame aggregates, 64-bit above 4 GiB.
TEST_F(ReclaimAnalysis, FrameRule) {
  const struct {
    uint64_t phys;
    int32_t frame;
    uint64_t framed;
    int definite;
  } cases[] = {
      {200 * 4096, 4096, 200 * 4096 + 32 * (202 + 1), 1},
      {10 * 4096, 4096, 10 * 4096 + 32 * (11 + 1), 0},
      {4064, 4096, 4064 + 32 * 2, 0},
      {0, 262144, 32, 0},
      {kGiB4 + 10 * 4096, 4096, kGiB4 + 10 * 4096 + 32 * ((kGiB4 + 10 * 4096 + 4063) / 4064 + 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phys);
    EXPECT_EQ(FramedSize(c.phys, c.frame), c.framed);
    EXPECT_EQ(isAggrDefinite(c.phys, c.frame), c.definite);
  }
  int32_t frame = 0;
  for (auto [format, size] : std::vector<std::pair<int32_t, int32_t>>{
           {4, 4096}, {5, 16384}, {6, 32768}, {7, 65536}, {9, 262144}, {3, 4096}}) {
    GetFrameSize(format, &frame, 1, __FILE__, __LINE__);
    EXPECT_EQ(frame, size) << format;
  }
}

// "BFGAKEY": flags and restart points written through bfSetBFV reach the
// anchor and the row; the highest aggregate id is written only once; an
// audit counts as run once a start date is stored; a suspect whose object
// is gone is not inserted.
TEST_F(ReclaimAnalysis, GlobalAuditState) {
  int ran = -1;
  ASSERT_EQ(bfHasAuditRun(&ran), 0);
  EXPECT_EQ(ran, 0);
  const uint8_t zero = 0, one = 1;
  const uint64_t highest = 5000, other = 7000, restart = 42;
  ASSERT_EQ(bfSetBFV(&zero, &highest, &restart, nullptr, nullptr, &one, &zero), 0);
  ASSERT_EQ(bfSetBFV(nullptr, &other, nullptr, nullptr, nullptr, nullptr, &one), 0);
  uint8_t safe = 9, needed = 9, extended = 9;
  ASSERT_EQ(bfLoadAuditState(&safe, &needed, &extended), 0);
  EXPECT_EQ(std::vector<int>({safe, needed, extended}), std::vector<int>({0, 1, 1}));
  EXPECT_EQ(BfAnchor()->reconstructionSafe, 0);
  EXPECT_EQ(BfAnchor()->auditReclaimNeeded, 1);
  EXPECT_EQ(BfAnchor()->extendedAuditNeeded, 1);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kBfAttributes, &h), 0);
    ColumnVector row[9]{};
    row[0] = tbStringColumn("BFGAKEY");
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    EXPECT_EQ(Get64(row[2]), highest);
    EXPECT_EQ(Get64(row[3]), restart);
  }));
  ASSERT_EQ(bfHasAuditRun(&ran), 0);
  EXPECT_EQ(ran, 0);
  PackedDate date{126, 6, 7, 8, 9, 10};
  ASSERT_EQ(bfSetBFV(nullptr, nullptr, nullptr, nullptr, &date, nullptr, nullptr), 0);
  ASSERT_EQ(bfHasAuditRun(&ran), 0);
  EXPECT_EQ(ran, 1);
  int cancel = 0;
  ASSERT_EQ(imPrepareReclaimTables(0, &cancel), 0);
  EXPECT_EQ(imInsertReclaimSuspect(12345, 0, RA_CAT_DEFINITE, 0), 8);
  EXPECT_TRUE(Suspects().empty());
}

}  // namespace
