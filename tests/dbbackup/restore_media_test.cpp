// What a restore reads from outside is checked before it is used: the
// records of a backup stream (magic, sequence, length, type and count, the
// page slots against the length, the entry lengths against the record, a
// DbData record in the range without a page in it) and the recovery log's
// volume-list and series records (stream count, names inside the record,
// the LSN slots). Each bad input gets the format code, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbbackup/ic.h"
#include "dbbackup/ic_copy.h"
#include "dbbackup/ic_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Put16(Bytes* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<unsigned char>(v);
  (*b)[at + 1] = static_cast<unsigned char>(v >> 8);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

class RestoreMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    ASSERT_EQ(PkThreadInit(nullptr), 0);
    ASSERT_EQ(outInit("AMENG", 3000), 0);
  }
};

// One record of a backup stream: the 276-byte header and its data.
struct Record {
  int type;
  std::vector<uint32_t> slots;  // pages (DbData) or entry lengths
  uint32_t length;              // 0: what the slots need
  uint32_t count = 0xFFFFFFFF;  // 0xFFFFFFFF: the number of slots
  uint32_t magic = 0x44424943u;
  // 2: a checked record, its check value after its data (wrong with
  // `badCheck`).
  uint32_t version = 1;
  bool badCheck = false;
};

void Append(Bytes* stream, const Record& r, uint32_t seq) {
  Bytes h(276, 0);
  Put32(&h, 0, r.magic);
  Put16(&h, 4, r.version);
  h[7] = static_cast<unsigned char>(r.type);
  uint32_t need = 0;
  for (uint32_t s : r.slots) need += r.type == 2 ? 4096 : s + 8;
  uint32_t length = r.length != 0 ? r.length : need;
  Put32(&h, 8, length);
  Put32(&h, 12, seq);
  Put32(&h, 16, r.count != 0xFFFFFFFF ? r.count : static_cast<uint32_t>(r.slots.size()));
  for (size_t i = 0; i < r.slots.size() && i < 128; ++i) {
    if (r.type == 2) {
      if (i < 64) Put32(&h, 20 + 4 * i, r.slots[i]);
    } else {
      Put16(&h, 20 + 2 * i, r.slots[i]);
    }
  }
  stream->insert(stream->end(), h.begin(), h.end());
  Bytes body(length, 0x5A);
  stream->insert(stream->end(), body.begin(), body.end());
  if (r.version == 2) {
    Bytes whole = h;
    whole.insert(whole.end(), body.begin(), body.end());
    Bytes check(4, 0);
    Put32(&check, 0, ic::StreamCheck(whole.data(), static_cast<int>(whole.size())) ^ (r.badCheck ? 1u : 0u));
    stream->insert(stream->end(), check.begin(), check.end());
  }
}

Record Checked(Record r, bool bad = false) {
  r.version = 2;
  r.badCheck = bad;
  return r;
}

const Record kHeaderRec{1, {64}, 0};
const Record kDbEnd{3, {16}, 0};
const Record kRedoEnd{5, {16}, 0};
const Record kTrailer{7, {16}, 0};

TEST_F(RestoreMedia, BackupStreamRecordsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    int expected;
    int32_t read;
    uint32_t first = 0;
    uint32_t last = 4095;
    bool cut = false;       // the last record ends early
    bool skipSeq = false;   // the second record's sequence number jumps
  };
  const Case cases[] = {
      {"Whole", {kHeaderRec, {2, {5, 6}, 0}, kDbEnd, {4, {100, 40}, 0}, kRedoEnd, kTrailer}, 0, 7},
      {"CutShort", {kHeaderRec, {2, {5}, 0}}, 30, 1, 0, 4095, true},
      {"BadMagic", {kHeaderRec, {2, {5}, 0, 0xFFFFFFFF, 0x12345678u}}, 6, 1},
      {"OutOfSequence", {kHeaderRec, {2, {5}, 0}}, 6, 1, 0, 4095, false, true},
      {"PagesBeyondSlots", {kHeaderRec, {2, {5}, 65 * 4096, 65}}, 6, 1},
      {"PagesBeyondLength", {kHeaderRec, {2, {5, 6}, 4096}}, 6, 1},
      {"EntriesBeyondSlots", {kHeaderRec, {4, {8}, 4096, 129}}, 6, 1},
      {"EntriesBeyondLength", {kHeaderRec, {4, {100, 100}, 150}}, 6, 1},
      {"LengthBeyondBuffer", {kHeaderRec, {4, {8}, 262145}}, 6, 1},
      {"UnknownType", {kHeaderRec, {9, {8}, 0}}, 6, 1},
      // Pages 1 and 9 around the range 3 to 5: passed over, nothing written.
      {"OverlapWithoutPage", {kHeaderRec, {2, {1, 9}, 0}, kDbEnd, kRedoEnd, kTrailer}, 0, 4, 3, 5},
      // Records that carry their check value: read whole, or refused (30)
      // at the one whose bytes do not match it.
      {"CheckedWhole",
       {Checked(kHeaderRec), Checked({2, {5, 6}, 0}), Checked(kDbEnd), Checked({4, {100, 40}, 0}), Checked(kRedoEnd),
        Checked(kTrailer)},
       0,
       7},
      {"CheckedDamaged", {Checked(kHeaderRec), Checked({2, {5, 6}, 0}, true), Checked(kDbEnd)}, 30, 1},
  };
  for (const Case& c : cases) {
    Bytes stream;
    uint32_t seq = 1;
    for (const Record& r : c.records) Append(&stream, r, c.skipSeq && seq == 2 ? 7 : seq), ++seq;
    if (c.cut) stream.resize(stream.size() - 100);
    int32_t records = 0;
    EXPECT_EQ(ic::IcParseStreamForTest(stream.data(), stream.size(), c.first, c.last, &records), c.expected)
        << c.name;
    EXPECT_EQ(records, c.read) << c.name;
  }
}

// A volume-list record: the 24-byte head, the class name and the entries.
struct Volume {
  std::string name;
  uint32_t stream;
  uint32_t first;
  uint32_t last;
  uint32_t nameLength = 0xFFFF;  // 0xFFFF: the name's
};
Bytes VolumeRecord(const std::string& cls, uint32_t streams, const std::vector<Volume>& volumes,
                   uint32_t classLength = 0xFFFFFFFF) {
  Bytes r(24, 0);
  r[0] = 13;
  Put32(&r, 4, 1);
  Put32(&r, 12, classLength != 0xFFFFFFFF ? classLength : static_cast<uint32_t>(cls.size()));
  Put32(&r, 16, streams);
  Put32(&r, 20, static_cast<uint32_t>(volumes.size()));
  r.insert(r.end(), cls.begin(), cls.end());
  for (const Volume& v : volumes) {
    Bytes e(12, 0);
    Put16(&e, 0, v.nameLength != 0xFFFF ? v.nameLength : static_cast<uint32_t>(v.name.size()));
    Put16(&e, 2, v.stream);
    Put32(&e, 4, v.first);
    Put32(&e, 8, v.last);
    r.insert(r.end(), e.begin(), e.end());
    r.insert(r.end(), v.name.begin(), v.name.end());
  }
  Put32(&r, 8, static_cast<uint32_t>(r.size() - 24));
  return r;
}

Bytes ListRecord(uint32_t items, size_t lsnBytes) {
  Bytes r(24, 0);
  r[0] = 13;
  r[1] = 2;
  Put32(&r, 12, 3);
  Put32(&r, 16, 1);
  Put32(&r, 20, items);
  const std::string cls = "CLS";
  r.insert(r.end(), cls.begin(), cls.end());
  r.resize(r.size() + lsnBytes, 1);
  return r;
}

Bytes SeriesRecord(uint32_t backups, uint32_t incremental, size_t length = 288) {
  Bytes r(length, 0);
  r[0] = 12;
  Put32(&r, 8, 3);
  Put32(&r, 12, incremental);
  Put32(&r, 16, backups);
  return r;
}

TEST_F(RestoreMedia, LogVolumeListRecordsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    Bytes record;
    int expected;
    int32_t volumes;
  };
  const Case cases[] = {
      {"TwoVolumes", VolumeRecord("DBB", 1, {{"/v/1.dbb", 1, 0, 4095}, {"/v/2.dbb", 1, 0, 4095}}), 0, 2},
      {"StreamOutsideRange", VolumeRecord("DBB", 2, {{"/v/1.dbb", 1, 0, 2047}, {"/v/2.dbb", 2, 5000, 6000}}), 0, 1},
      {"SeventeenStreams", VolumeRecord("DBB", 17, {{"/v/1.dbb", 1, 0, 4095}}), 6, 0},
      {"NoStream", VolumeRecord("DBB", 0, {{"/v/1.dbb", 1, 0, 4095}}), 6, 0},
      {"ClassBeyondRecord", VolumeRecord("DBB", 1, {}, 500), 6, 0},
      {"NameBeyondRecord", VolumeRecord("DBB", 1, {{"/v/1.dbb", 1, 0, 4095, 900}}), 6, 0},
      {"EmptyName", VolumeRecord("DBB", 1, {{"", 1, 0, 4095}}), 6, 0},
      {"StreamBeyondCount", VolumeRecord("DBB", 1, {{"/v/1.dbb", 2, 0, 4095}}), 6, 0},
      {"ListSlotsBeyondRecord", ListRecord(5, 16), 6, 0},
      {"ListOfTwo", ListRecord(2, 16), 0, 0},
      {"SeriesOfThree", SeriesRecord(3, 2), 0, 0},
      {"SeriesOfThirtyFour", SeriesRecord(34, 33), 6, 0},
      {"SeriesCountsDisagree", SeriesRecord(3, 5), 6, 0},
      {"SeriesCut", SeriesRecord(3, 2, 200), 6, 0},
  };
  for (const Case& c : cases) {
    int32_t volumes = -1;
    EXPECT_EQ(ic::IcParseVolumeListForTest(c.record.data(), c.record.size(), 0, 4095, &volumes), c.expected)
        << c.name;
    EXPECT_EQ(volumes, c.volumes) << c.name;
  }
}

}  // namespace
