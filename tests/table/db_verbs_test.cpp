// The database-server verbs: each builder against the layout written out
// from the verb tables, each reader on what the builders made and on verbs
// that lie about their lengths, offsets and counts.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "table/tb.h"
#include "table/tb_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace tb;

// An expected verb: zeros with the fields the test puts at their offsets.
class Layout {
 public:
  explicit Layout(size_t length) : bytes_(length, 0) {}
  Layout& Ext(uint32_t code) {
    bytes_[2] = 8;
    bytes_[3] = 0xA5;
    Four(4, code);
    return Four(8, static_cast<uint32_t>(bytes_.size()));
  }
  Layout& Short(uint8_t code) {
    Two(0, static_cast<uint32_t>(bytes_.size()));
    bytes_[2] = code;
    bytes_[3] = 0xA5;
    return *this;
  }
  Layout& One(size_t at, uint8_t value) {
    bytes_.at(at) = value;
    return *this;
  }
  Layout& Two(size_t at, uint32_t value) {
    bytes_.at(at) = static_cast<uint8_t>(value >> 8);
    bytes_.at(at + 1) = static_cast<uint8_t>(value);
    return *this;
  }
  Layout& Four(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.at(at + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
    return *this;
  }
  Layout& Text(size_t at, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) bytes_.at(at + i) = static_cast<uint8_t>(text[i]);
    return *this;
  }
  Layout& Raw(size_t at, const Bytes& raw) {
    for (size_t i = 0; i < raw.size(); ++i) bytes_.at(at + i) = raw[i];
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

const tmidx kIndex{0x11111111, 0x22222222};  // word 0, word 1

Bytes Built(const std::function<int(unsigned char*, int)>& build, int size = 8192) {
  Bytes out(static_cast<size_t>(size));
  int n = build(out.data(), size);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

const unsigned char* U(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

ColumnVector IntColumn(int32_t value) {
  ColumnVector c{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(value);
  return c;
}
ColumnVector StrColumn(const char* text) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.pointer = const_cast<char*>(text);
  c.value = static_cast<uint32_t>(std::strlen(text));
  return c;
}

TEST(DbVerbs, TbOpLayouts) {
  // Fetch next: the name and no rows, 70 plus the name.
  TbOpFields next;
  next.index = kIndex;
  next.handleId = 3;
  next.operation = TB_OP_FETCH_NEXT;
  next.name = U("Nodes");
  next.nameLength = 5;
  next.columns = 48;
  next.keyColumns = 1;
  Bytes got = Built([&](unsigned char* o, int n) { return BuildTbOp(next, o, n); }, TB_TBOP_BUFFER_SIZE);
  Bytes expected = Layout(75)
                       .Ext(0x8000)
                       .Four(13, 0x22222222)
                       .Four(17, 0x11111111)
                       .Four(21, 3)
                       .One(25, 13)
                       .Two(28, 5)
                       .Two(30, 48)
                       .Two(32, 1)
                       .Text(70, "Nodes")
                       .bytes();
  EXPECT_EQ(got, expected);

  // Update of column 3 in a table keyed by columns 0 and 1: columns 2, 4 and
  // 5 travel as network nulls.
  char k[] = "K";
  char x[] = "x";
  char y[] = "y";
  ColumnVector row[6] = {IntColumn(1), StrColumn(k), StrColumn(x), IntColumn(9), StrColumn(y), IntColumn(7)};
  unsigned char rowBytes[256];
  int rowLength = BuildUpdateRow(row, 6, 2, 3, rowBytes, sizeof(rowBytes));
  Bytes expectedRow = {0x03, 0, 0, 0, 1, 0x80, 0, 1, 'K', 0x00, 0x03, 0, 0, 0, 9, 0x00, 0x00};
  ASSERT_EQ(Bytes(rowBytes, rowBytes + (rowLength > 0 ? rowLength : 0)), expectedRow);
  TbOpFields update;
  update.index = kIndex;
  update.handleId = 1;
  update.operation = TB_OP_UPDATE;
  update.name = U("T.X");
  update.nameLength = 3;
  update.columns = 6;
  update.keyColumns = 2;
  update.row1 = rowBytes;
  update.row1Length = static_cast<uint16_t>(rowLength);
  update.count1 = 3;
  got = Built([&](unsigned char* o, int n) { return BuildTbOp(update, o, n); });
  expected = Layout(70 + 3 + 17)
                 .Ext(0x8000)
                 .Four(13, 0x22222222)
                 .Four(17, 0x11111111)
                 .Four(21, 1)
                 .One(25, 6)
                 .Two(28, 3)
                 .Two(30, 6)
                 .Two(32, 2)
                 .Two(36, 3)
                 .Two(38, 17)
                 .Two(40, 3)
                 .Text(70, "T.X")
                 .Raw(73, expectedRow)
                 .bytes();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(BuildUpdateRow(row, 6, 2, 1, rowBytes, sizeof(rowBytes)), -1);  // a key column
  EXPECT_EQ(BuildUpdateRow(row, 6, 2, 6, rowBytes, sizeof(rowBytes)), -1);

  // Read back, and the row decoded with the column count at 30.
  TbOpFields read;
  ASSERT_EQ(ReadTbOp(got.data(), static_cast<int>(got.size()), &read), 0);
  EXPECT_EQ(read.index.word0, kIndex.word0);
  EXPECT_EQ(read.index.word1, kIndex.word1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.name), read.nameLength), "T.X");
  EXPECT_EQ(read.operation, TB_OP_UPDATE);
  EXPECT_EQ(read.count1, 3);
  ColumnVector back[6];
  unsigned char buffer[64];
  ASSERT_EQ(DecodeTbOpRow(read, 1, buffer, sizeof(buffer), back), 1);
  EXPECT_EQ(back[2].type, TB_COL_NULL);
  EXPECT_EQ(back[3].value, 9u);
  EXPECT_EQ(back[5].type, TB_COL_NULL);

  // Search bounds: both rows packed after the name.
  TbOpFields bounds;
  bounds.operation = TB_OP_SEARCH_BOUNDS;
  bounds.name = U("AB");
  bounds.nameLength = 2;
  const unsigned char low[] = {0x05};
  const unsigned char high[] = {0x06, 0x00};
  bounds.row1 = low;
  bounds.row1Length = 1;
  bounds.count1 = 1;
  bounds.flag1 = 1;
  bounds.row2 = high;
  bounds.row2Length = 2;
  bounds.count2 = 2;
  bounds.flag2 = 2;
  got = Built([&](unsigned char* o, int n) { return BuildTbOp(bounds, o, n); });
  expected = Layout(75)
                 .Ext(0x8000)
                 .One(25, 12)
                 .Two(28, 2)
                 .Two(36, 2)
                 .Two(38, 1)
                 .Two(40, 1)
                 .One(42, 1)
                 .Two(43, 3)
                 .Two(45, 2)
                 .Two(47, 2)
                 .One(49, 2)
                 .Text(70, "AB")
                 .Raw(72, {0x05, 0x06, 0x00})
                 .bytes();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(BuildTbOp(bounds, Bytes(74).data(), 74), -1);  // does not fit
}

TEST(DbVerbs, BatchEnvelopeAndAnswer) {
  unsigned char batch[4096];
  ASSERT_EQ(BeginBatch(TB_BATCH_TABLE_OPS, batch, sizeof(batch)), 41);
  std::vector<Bytes> entries;
  for (int i = 0; i < 5; ++i) {
    TbOpFields insert;
    insert.index = kIndex;
    insert.handleId = static_cast<uint32_t>(i + 1);
    insert.operation = TB_OP_INSERT;
    insert.name = U("Tab");
    insert.nameLength = 3;
    const unsigned char row[] = {0x01, static_cast<unsigned char>(i)};
    insert.row1 = row;
    insert.row1Length = 2;
    entries.push_back(Built([&](unsigned char* o, int n) { return BuildTbOp(insert, o, n); }));
    ASSERT_GT(AddBatchEntry(batch, sizeof(batch), entries.back().data(), static_cast<int>(entries.back().size())), 0);
  }
  Bytes header = Layout(41).Ext(0x19000).Two(12, 2).Two(14, 5).Four(8, 41 + 5 * 75).bytes();
  EXPECT_EQ(Bytes(batch, batch + 41), header);
  EXPECT_EQ(Bytes(batch + 41, batch + 41 + 75), entries[0]);

  TbBatchFields request;
  ASSERT_EQ(ReadBatch(batch, 41 + 5 * 75, &request), 0);
  EXPECT_EQ(request.count, 5);
  TbBatchCursor cursor = FirstBatchEntry(request);
  const unsigned char* entry;
  int length;
  int seen = 0;
  while (NextBatchEntry(&cursor, &entry, &length)) {
    EXPECT_EQ(Bytes(entry, entry + length), entries[static_cast<size_t>(seen)]);
    ++seen;
  }
  EXPECT_EQ(seen, 5);

  const int32_t results[5] = {0, 2, 0, 1, 0};
  Bytes answer = Built([&](unsigned char* o, int n) { return BuildBatchAnswer(request, results, o, n); });
  Layout expected(391);
  expected.Ext(0x19000).Two(12, 2).Two(14, 5).Four(18, 2);
  for (int i = 0; i < 5; ++i) {
    Bytes slot(entries[static_cast<size_t>(i)].begin(), entries[static_cast<size_t>(i)].begin() + 70);
    expected.Raw(41 + 70 * static_cast<size_t>(i), slot).Four(41 + 70 * static_cast<size_t>(i) + 50,
                                                              static_cast<uint32_t>(results[i]));
  }
  EXPECT_EQ(answer, expected.bytes());
  TbBatchFields read;
  ASSERT_EQ(ReadBatchAnswer(answer.data(), 391, &read), 0);
  EXPECT_EQ(read.summary, 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(BatchAnswerResult(read, i), results[i]);

  EXPECT_EQ(Built([](unsigned char* o, int n) { return BuildBatchSummary(4, TB_BATCH_INVENTORY, 24, o, n); }),
            Layout(41).Ext(0x19000).Two(12, 2).Two(14, 4).Two(16, 1).Four(18, 24).bytes());
}

struct LayoutCase {
  const char* name;
  Bytes built;
  Bytes expected;
};

TEST(DbVerbs, FixedLayouts) {
  const HiLo64 ids[3] = {{10, 0}, {11, 1}, {0xFFFFFFFF, 2}};
  const unsigned char startTime[7] = {0x07, 0xE6, 12, 27, 1, 2, 3};
  const std::vector<LayoutCase> cases = {
      {"BeginTxn", Built([](unsigned char* o, int n) { return BuildBeginTxn(o, n); }), Layout(4).Short(18).bytes()},
      {"BeginTxnResp", Built([](unsigned char* o, int n) { return BuildBeginTxnResp({kIndex, 18}, o, n); }),
       Layout(40).Ext(0x7600).Four(13, 0x22222222).Four(17, 0x11111111).Four(21, 18).bytes()},
      {"TmEnd", Built([](unsigned char* o, int n) { return BuildTmEnd({kIndex, 1}, o, n); }),
       Layout(38).Ext(0x7700).Four(13, 0x22222222).Four(17, 0x11111111).One(21, 1).bytes()},
      {"EndTxn", Built([](unsigned char* o, int n) { return BuildEndTxn({2, 1}, o, n); }),
       Layout(6).Short(19).One(4, 2).One(5, 1).bytes()},
      {"TmLock without key",
       Built([](unsigned char* o, int n) {
         TmLockFields f;
         f.sessionFlag = 1;
         f.index = kIndex;
         f.type = 17001;
         f.nameSpace = 2;
         f.mode = 6;
         f.wait = 1;
         f.sessionNumber = 42;
         return BuildTmLock(f, o, n);
       }),
       Layout(51)
           .Ext(0x7800)
           .One(12, 1)
           .Four(13, 0x22222222)
           .Four(17, 0x11111111)
           .Four(21, 17001)
           .Four(25, 2)
           .One(33, 6)
           .One(34, 1)
           .Four(35, 42)
           .bytes()},
      {"TmLock with key",
       Built([](unsigned char* o, int n) {
         TmLockFields f;
         f.key = U("NODE1");
         f.keyLength = 5;
         f.mode = 3;
         return BuildTmLock(f, o, n);
       }),
       Layout(56).Ext(0x7800).Two(31, 5).One(33, 3).Text(51, "NODE1").bytes()},
      {"RC", Built([](unsigned char* o, int n) { return BuildRC(4, o, n); }), Layout(33).Ext(0x7500).Four(13, 4).bytes()},
      {"TmUnLock",
       Built([](unsigned char* o, int n) {
         TmUnLockFields f;
         f.index = kIndex;
         f.type = 9;
         f.nameSpace = 8;
         f.key = U("AB");
         f.keyLength = 2;
         return BuildTmUnLock(f, o, n);
       }),
       Layout(51).Ext(0x7900).Four(13, 0x22222222).Four(17, 0x11111111).Four(21, 9).Four(25, 8).Two(31, 2).Text(49, "AB").bytes()},
      {"QueryServerOption TXNGROUPMAX",
       Built([](unsigned char* o, int n) { return BuildQueryServerOption({U("TXNGROUPMAX"), 11}, o, n); }),
       Layout(45).Ext(0x7A00).Two(15, 11).Text(33, "TXNGROUPMAX").bytes()},
      {"QueryServerOptionResp",
       Built([](unsigned char* o, int n) {
         QueryServerOptionRespFields f;
         f.kind = TB_OPTION_STRING;
         f.name = U("X");
         f.nameLength = 1;
         f.value = U("abc");
         f.valueLength = 3;
         f.high = 5;
         f.low = 6;
         f.integer = 7;
         f.yesNo = 1;
         return BuildQueryServerOptionResp(f, o, n);
       }),
       Layout(61)
           .Ext(0x7B00)
           .Two(17, 1)
           .Two(21, 1)
           .Two(23, 1)
           .Two(25, 3)
           .Four(27, 5)
           .Four(31, 6)
           .Four(35, 7)
           .One(39, 1)
           .Text(56, "Xabc")
           .bytes()},
      {"AssignIDRequest", Built([](unsigned char* o, int n) { return BuildAssignIdRequest({1, 32, kIndex}, o, n); }),
       Layout(41).Ext(0x8600).Four(13, 1).Four(17, 32).Four(21, 0x22222222).Four(25, 0x11111111).bytes()},
      {"AssignIDRequestResp with 3 ids",
       Built([&](unsigned char* o, int n) {
         AssignIdRespFields f;
         f.keyType = 0;
         f.count = 3;
         return BuildAssignIdResp(f, ids, o, n);
       }),
       Layout(61)
           .Ext(0x8700)
           .Four(21, 3)
           .Four(37, 10)
           .Four(45, 11)
           .Four(49, 1)
           .Four(53, 0xFFFFFFFF)
           .Four(57, 2)
           .bytes()},
      {"PmLoadDomain",
       Built([](unsigned char* o, int n) { return BuildPmLoadDomain({kIndex, 7, U("STA1"), 4}, o, n); }),
       Layout(50).Ext(0x8100).Four(13, 0x22222222).Four(17, 0x11111111).Four(21, 7).Two(27, 4).Text(45, "STA1").bytes()},
      {"PmLoadDomainResp",
       Built([](unsigned char* o, int n) { return BuildPmLoadDomainResp({kIndex, 7, 99, 0, 10}, o, n); }),
       Layout(68)
           .Ext(0x8200)
           .Four(13, 0x22222222)
           .Four(17, 0x11111111)
           .Four(21, 7)
           .Four(25, 99)
           .One(37, 21)
           .One(38, 10)
           .bytes()},
      {"PmUnLoadDomain",
       Built([](unsigned char* o, int n) { return BuildPmUnLoadDomain({kIndex, 7, 2, U("STA1"), 4}, o, n); }),
       Layout(54).Ext(0x8300).Four(13, 0x22222222).Four(17, 0x11111111).Four(21, 7).One(25, 2).Two(28, 4).Text(49, "STA1").bytes()},
      {"CancelOldSessions",
       Built([&](unsigned char* o, int n) {
         CancelOldSessionsFields f;
         std::memcpy(f.startTime, startTime, 7);
         f.name = U("STA1");
         f.nameLength = 4;
         return BuildCancelOldSessions(f, o, n);
       }),
       Layout(41).Ext(0x9400).One(12, 1).Raw(13, Bytes(startTime, startTime + 7)).Two(22, 4).Text(36, "STA1").bytes()},
      {"StgPoolInfoQry", Built([](unsigned char* o, int n) { return BuildStgPoolInfoQry({12, kIndex}, o, n); }),
       Layout(32).Ext(0x9500).Four(12, 12).Four(16, 0x22222222).Four(20, 0x11111111).bytes()},
      {"StgPoolInfoResp",
       Built([](unsigned char* o, int n) { return BuildStgPoolInfoResp({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, o, n); }),
       Layout(51)
           .Ext(0x9600)
           .Four(16, 1)
           .Four(20, 2)
           .Four(24, 3)
           .Four(28, 4)
           .Four(32, 5)
           .Four(36, 6)
           .Four(40, 7)
           .Two(44, 8)
           .Two(46, 9)
           .bytes()},
      {"StgPoolInfoResp refused",
       Built([](unsigned char* o, int n) { return BuildStgPoolInfoResp({321, 1, 2, 3, 4, 5, 6, 7, 8, 9}, o, n); }),
       Layout(51).Ext(0x9600).Four(12, 321).bytes()},
      {"StgPoolInfoUpd", Built([](unsigned char* o, int n) { return BuildStgPoolInfoUpd({12, 6}, o, n); }),
       Layout(31).Ext(0x9700).Four(12, 12).Four(16, 6).bytes()},
      {"RefreshVolumeHistory", Built([](unsigned char* o, int n) { return BuildRefreshVolumeHistory(o, n); }),
       Layout(26).Ext(0x9800).bytes()},
      {"Ping", Built([](unsigned char* o, int n) { return BuildPing(o, n); }), Layout(4).Short(24).bytes()},
      {"TimeQry", Built([](unsigned char* o, int n) { return BuildTimeQry(o, n); }), Layout(4).Short(182).bytes()},
      {"TimeQryResp",
       Built([](unsigned char* o, int n) {
         return BuildTimeQryResp({PackedDate{126, 12, 27, 1, 2, 3}, PackedDate{126, 12, 26, 23, 2, 3}}, o, n);
       }),
       Layout(18).Short(183).Raw(4, {0, 126, 12, 27, 1, 2, 3}).Raw(11, {0, 126, 12, 26, 23, 2, 3}).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
  EXPECT_EQ(BuildStgPoolInfoUpd({1, 8}, Bytes(64).data(), 64), -1);
}

TEST(DbVerbs, ReadersGiveTheFieldsBack) {
  Bytes v = Built([](unsigned char* o, int n) {
    TmLockFields f;
    f.sessionFlag = 1;
    f.index = kIndex;
    f.type = 5;
    f.nameSpace = 6;
    f.key = U("KEY");
    f.keyLength = 3;
    f.mode = 4;
    f.wait = 1;
    f.sessionNumber = 77;
    return BuildTmLock(f, o, n);
  });
  TmLockFields lock;
  ASSERT_EQ(ReadTmLock(v.data(), static_cast<int>(v.size()), &lock), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lock.key), lock.keyLength), "KEY");
  EXPECT_EQ(lock.sessionNumber, 77u);
  EXPECT_EQ(lock.index.word1, kIndex.word1);
  // The session number is read only with its flag.
  v[12] = 0;
  ASSERT_EQ(ReadTmLock(v.data(), static_cast<int>(v.size()), &lock), 0);
  EXPECT_EQ(lock.sessionNumber, 0u);

  Bytes r = Built([](unsigned char* o, int n) {
    QueryServerOptionRespFields f;
    f.returnCode = TB_OPTION_UNKNOWN;
    f.name = U("OPT");
    f.nameLength = 3;
    f.value = U("value");
    f.valueLength = 5;
    return BuildQueryServerOptionResp(f, o, n);
  });
  QueryServerOptionRespFields option;
  ASSERT_EQ(ReadQueryServerOptionResp(r.data(), static_cast<int>(r.size()), &option), 0);
  EXPECT_EQ(option.returnCode, 802);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(option.value), option.valueLength), "value");

  const HiLo64 ids[2] = {{1, 2}, {3, 4}};
  Bytes a = Built([&](unsigned char* o, int n) {
    AssignIdRespFields f;
    f.returnCode = 0;
    f.keyType = 1;
    f.count = 2;
    return BuildAssignIdResp(f, ids, o, n);
  });
  AssignIdRespFields assigned;
  ASSERT_EQ(ReadAssignIdResp(a.data(), static_cast<int>(a.size()), &assigned), 0);
  EXPECT_EQ(AssignedId(assigned, 1).lo, 3u);
  EXPECT_EQ(AssignedId(assigned, 1).hi, 4u);

  Bytes t = Built([](unsigned char* o, int n) {
    return BuildTimeQryResp({PackedDate{126, 1, 2, 3, 4, 5}, PackedDate{126, 1, 2, 2, 4, 5}}, o, n);
  });
  TimeQryRespFields time;
  ASSERT_EQ(ReadTimeQryResp(t.data(), 18, &time), 0);
  EXPECT_EQ(time.local.year, 126);
  EXPECT_EQ(time.gmt.hour, 2);
}

// Every reader on one valid verb of its kind.
struct ReaderCase {
  const char* name;
  Bytes verb;
  std::function<int(const unsigned char*, int)> read;
  size_t minimum = 0;  // the least length the reader accepts (0: the whole verb)
};

std::vector<ReaderCase> ReaderCases() {
  static TbOpFields tbop;
  static TmLockFields tmlock;
  static TmUnLockFields tmunlock;
  static QueryServerOptionFields option;
  static QueryServerOptionRespFields optionResp;
  static AssignIdRequestFields idRequest;
  static AssignIdRespFields idResp;
  static PmLoadDomainFields load;
  static PmLoadDomainRespFields loadResp;
  static PmUnLoadDomainFields unload;
  static StgPoolInfoQryFields poolQry;
  static StgPoolInfoRespFields poolResp;
  static StgPoolInfoUpdFields poolUpd;
  static CancelOldSessionsFields cancel;
  static BeginTxnRespFields beginResp;
  static TmEndFields tmEnd;
  static EndTxnFields endTxn;
  static TimeQryRespFields timeResp;
  static TbBatchFields batch;
  static int32_t rc;
  const HiLo64 ids[2] = {{1, 2}, {3, 4}};
  TbOpFields op;
  op.operation = TB_OP_FETCH;
  op.name = U("Table.Name");
  op.nameLength = 10;
  const unsigned char row[] = {0x03, 0, 0, 0, 1, 0x80, 0, 2, 'A', 'B'};
  op.row1 = row;
  op.row1Length = sizeof(row);
  op.row2 = row;
  op.row2Length = 5;
  op.columns = 2;
  Bytes tbopVerb = Built([&](unsigned char* o, int n) { return BuildTbOp(op, o, n); });
  Bytes batchVerb(41 + 2 * tbopVerb.size());
  BeginBatch(TB_BATCH_TABLE_OPS, batchVerb.data(), static_cast<int>(batchVerb.size()));
  AddBatchEntry(batchVerb.data(), static_cast<int>(batchVerb.size()), tbopVerb.data(), static_cast<int>(tbopVerb.size()));
  AddBatchEntry(batchVerb.data(), static_cast<int>(batchVerb.size()), tbopVerb.data(), static_cast<int>(tbopVerb.size()));
  TmLockFields lockFields;
  lockFields.key = U("KEYBYTES");
  lockFields.keyLength = 8;
  TmUnLockFields unlockFields;
  unlockFields.key = U("KEY");
  unlockFields.keyLength = 3;
  QueryServerOptionRespFields respFields;
  respFields.name = U("N");
  respFields.nameLength = 1;
  respFields.value = U("VAL");
  respFields.valueLength = 3;
  AssignIdRespFields idFields;
  idFields.count = 2;
  return {
      {"TbOp", tbopVerb, [](const unsigned char* v, int n) { return ReadTbOp(v, n, &tbop); }},
      {"TbBatchOp", batchVerb, [](const unsigned char* v, int n) { return ReadBatch(v, n, &batch); }},
      {"TmLock", Built([&](unsigned char* o, int n) { return BuildTmLock(lockFields, o, n); }),
       [](const unsigned char* v, int n) { return ReadTmLock(v, n, &tmlock); }},
      {"TmUnLock", Built([&](unsigned char* o, int n) { return BuildTmUnLock(unlockFields, o, n); }),
       [](const unsigned char* v, int n) { return ReadTmUnLock(v, n, &tmunlock); }},
      {"QueryServerOption", Built([](unsigned char* o, int n) { return BuildQueryServerOption({U("ABCDEF"), 6}, o, n); }),
       [](const unsigned char* v, int n) { return ReadQueryServerOption(v, n, &option); }},
      {"QueryServerOptionResp", Built([&](unsigned char* o, int n) { return BuildQueryServerOptionResp(respFields, o, n); }),
       [](const unsigned char* v, int n) { return ReadQueryServerOptionResp(v, n, &optionResp); }},
      {"AssignIDRequest", Built([](unsigned char* o, int n) { return BuildAssignIdRequest({0, 2, kIndex}, o, n); }),
       [](const unsigned char* v, int n) { return ReadAssignIdRequest(v, n, &idRequest); }},
      {"AssignIDRequestResp", Built([&](unsigned char* o, int n) { return BuildAssignIdResp(idFields, ids, o, n); }),
       [](const unsigned char* v, int n) { return ReadAssignIdResp(v, n, &idResp); }},
      {"PmLoadDomain", Built([](unsigned char* o, int n) { return BuildPmLoadDomain({kIndex, 1, U("SERVER"), 6}, o, n); }),
       [](const unsigned char* v, int n) { return ReadPmLoadDomain(v, n, &load); }},
      {"PmLoadDomainResp", Built([](unsigned char* o, int n) { return BuildPmLoadDomainResp({kIndex, 1, 2, 0, 10}, o, n); }),
       [](const unsigned char* v, int n) { return ReadPmLoadDomainResp(v, n, &loadResp); }, 39},
      {"PmUnLoadDomain",
       Built([](unsigned char* o, int n) { return BuildPmUnLoadDomain({kIndex, 1, 1, U("SERVER"), 6}, o, n); }),
       [](const unsigned char* v, int n) { return ReadPmUnLoadDomain(v, n, &unload); }},
      {"StgPoolInfoQry", Built([](unsigned char* o, int n) { return BuildStgPoolInfoQry({3, kIndex}, o, n); }),
       [](const unsigned char* v, int n) { return ReadStgPoolInfoQry(v, n, &poolQry); }},
      {"StgPoolInfoResp", Built([](unsigned char* o, int n) { return BuildStgPoolInfoResp({0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, o, n); }),
       [](const unsigned char* v, int n) { return ReadStgPoolInfoResp(v, n, &poolResp); }},
      {"StgPoolInfoUpd", Built([](unsigned char* o, int n) { return BuildStgPoolInfoUpd({3, 7}, o, n); }),
       [](const unsigned char* v, int n) { return ReadStgPoolInfoUpd(v, n, &poolUpd); }},
      {"CancelOldSessions", Built([](unsigned char* o, int n) {
         CancelOldSessionsFields f;
         f.name = U("SERVER");
         f.nameLength = 6;
         return BuildCancelOldSessions(f, o, n);
       }),
       [](const unsigned char* v, int n) { return ReadCancelOldSessions(v, n, &cancel); }},
      {"BeginTxnResp", Built([](unsigned char* o, int n) { return BuildBeginTxnResp({kIndex, 0}, o, n); }),
       [](const unsigned char* v, int n) { return ReadBeginTxnResp(v, n, &beginResp); }},
      {"TmEnd", Built([](unsigned char* o, int n) { return BuildTmEnd({kIndex, 0}, o, n); }),
       [](const unsigned char* v, int n) { return ReadTmEnd(v, n, &tmEnd); }},
      {"RC", Built([](unsigned char* o, int n) { return BuildRC(0, o, n); }),
       [](const unsigned char* v, int n) { return ReadRC(v, n, &rc); }},
      {"RefreshVolumeHistory", Built([](unsigned char* o, int n) { return BuildRefreshVolumeHistory(o, n); }),
       [](const unsigned char* v, int n) { return ReadRefreshVolumeHistory(v, n); }},
      {"BeginTxn", Built([](unsigned char* o, int n) { return BuildBeginTxn(o, n); }),
       [](const unsigned char* v, int n) { return ReadBeginTxn(v, n); }},
      {"EndTxn", Built([](unsigned char* o, int n) { return BuildEndTxn({1, 0}, o, n); }),
       [](const unsigned char* v, int n) { return ReadEndTxn(v, n, &endTxn); }},
      {"Ping", Built([](unsigned char* o, int n) { return BuildPing(o, n); }),
       [](const unsigned char* v, int n) { return ReadPing(v, n); }},
      {"TimeQry", Built([](unsigned char* o, int n) { return BuildTimeQry(o, n); }),
       [](const unsigned char* v, int n) { return ReadTimeQry(v, n); }},
      {"TimeQryResp", Built([](unsigned char* o, int n) { return BuildTimeQryResp({}, o, n); }),
       [](const unsigned char* v, int n) { return ReadTimeQryResp(v, n, &timeResp); }},
  };
}

// Puts `length` into the header of `verb` (short or extended form).
void DeclareLength(Bytes& verb, uint32_t length) {
  if (verb.size() >= 12 && verb[2] == 8) {
    for (int i = 0; i < 4; ++i) verb[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
  } else if (verb.size() >= 2) {
    verb[0] = static_cast<uint8_t>(length >> 8);
    verb[1] = static_cast<uint8_t>(length);
  }
}

TEST(DbVerbs, ReadersRefuseLengthsTheVerbDoesNotHave) {
  for (const auto& c : ReaderCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.verb.empty());
    ASSERT_EQ(c.read(c.verb.data(), static_cast<int>(c.verb.size())), 0);
    // The declared length is not the length received.
    Bytes v = c.verb;
    DeclareLength(v, static_cast<uint32_t>(v.size() + 1));
    EXPECT_EQ(c.read(v.data(), static_cast<int>(v.size())), TB_VERB_BAD_LENGTH);
    // Cut short at every length, with a header that agrees: refused, and
    // never read beyond the bytes given (a copy of exactly that size).
    size_t minimum = c.minimum != 0 ? c.minimum : c.verb.size();
    for (size_t cut = 0; cut < c.verb.size(); ++cut) {
      Bytes part(c.verb.begin(), c.verb.begin() + static_cast<long>(cut));
      DeclareLength(part, static_cast<uint32_t>(cut));
      std::vector<unsigned char> exact(part);
      int result = c.read(exact.empty() ? nullptr : exact.data(), static_cast<int>(cut));
      if (cut < minimum) {
        EXPECT_NE(result, 0) << "cut " << cut;
      }
    }
    // Another code.
    v = c.verb;
    if (v[2] == 8) v[6] ^= 0x01;
    else v[2] ^= 0x02;
    EXPECT_EQ(c.read(v.data(), static_cast<int>(v.size())), TB_VERB_WRONG_CODE);
    // No magic byte.
    v = c.verb;
    v[3] = 0;
    EXPECT_EQ(c.read(v.data(), static_cast<int>(v.size())), TB_VERB_BAD_HEADER);
  }
}

TEST(DbVerbs, ReadersRefuseFieldsOutsideTheVerb) {
  auto cases = ReaderCases();
  auto find = [&](const std::string& name) -> const ReaderCase& {
    for (const auto& c : cases)
      if (name == c.name) return c;
    return cases.front();
  };
  struct Patch {
    const char* verb;
    const char* what;
    size_t at;
    Bytes bytes;
  };
  const std::vector<Patch> patches = {
      {"TbOp", "name length past the end", 28, {0x10, 0x00}},
      {"TbOp", "first row offset past the end", 36, {0x00, 0x20}},
      {"TbOp", "second row length past the end", 45, {0x00, 0x30}},
      {"TbOp", "operation 0", 25, {0}},
      {"TbOp", "operation 15", 25, {15}},
      {"TbBatchOp", "count one more than the entries", 14, {0x00, 0x03}},
      {"TbBatchOp", "count one less (bytes left over)", 14, {0x00, 0x01}},
      {"TbBatchOp", "format 1", 12, {0x00, 0x01}},
      {"TbBatchOp", "type 2", 16, {0x00, 0x02}},
      {"TbBatchOp", "odd count of an inventory batch", 14, {0x00, 0x01, 0x00, 0x01}},
      {"TbBatchOp", "entry length past the batch", 41 + 8, {0x00, 0x01, 0x00, 0x00}},
      {"TbBatchOp", "entry length below its header", 41 + 8, {0x00, 0x00, 0x00, 0x05}},
      {"TbBatchOp", "entry without its header", 41 + 2, {0x00}},
      {"TmLock", "key length past the end", 31, {0x00, 0x09}},
      {"TmLock", "key offset past the end", 29, {0xFF, 0xFF}},
      {"TmUnLock", "key length past the end", 31, {0x01, 0x00}},
      {"QueryServerOption", "name length past the end", 15, {0x00, 0x08}},
      {"QueryServerOptionResp", "value past the end", 25, {0x00, 0x05}},
      {"QueryServerOptionResp", "name offset past the end", 19, {0x00, 0x06}},
      {"AssignIDRequestResp", "more ids than bytes", 21, {0x00, 0x00, 0x00, 0x03}},
      {"AssignIDRequestResp", "a count that wraps", 21, {0x20, 0x00, 0x00, 0x02}},
      {"PmLoadDomain", "name past the end", 27, {0x00, 0x07}},
      {"PmUnLoadDomain", "name past the end", 28, {0x00, 0x08}},
      {"CancelOldSessions", "name past the end", 22, {0x00, 0x08}},
      {"StgPoolInfoUpd", "action 8", 16, {0x00, 0x00, 0x00, 0x08}},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(std::string(p.verb) + ": " + p.what);
    const ReaderCase& c = find(p.verb);
    ASSERT_STREQ(c.name, p.verb);
    Bytes v = c.verb;
    for (size_t i = 0; i < p.bytes.size(); ++i) v.at(p.at + i) = p.bytes[i];
    EXPECT_EQ(c.read(v.data(), static_cast<int>(v.size())), TB_VERB_BAD_FIELD);
  }
}

TEST(DbVerbs, BatchLimits) {
  Bytes entry = Built([](unsigned char* o, int n) { return BuildPing(o, n); });
  unsigned char small[60];
  ASSERT_EQ(BeginBatch(TB_BATCH_TABLE_OPS, small, sizeof(small)), 41);
  // A short verb is no batch entry; an entry that does not fit leaves the
  // batch as it was.
  EXPECT_EQ(AddBatchEntry(small, sizeof(small), entry.data(), static_cast<int>(entry.size())), -1);
  Bytes big = Built([](unsigned char* o, int n) { return BuildRefreshVolumeHistory(o, n); });
  EXPECT_EQ(AddBatchEntry(small, sizeof(small), big.data(), 26), -1);
  EXPECT_EQ(Bytes(small, small + 41), Layout(41).Ext(0x19000).Two(12, 2).bytes());
  // A TbOp that would pass the 4,100-byte buffer of the client.
  TbOpFields op;
  Bytes row(4100 - 70 + 1, 0);
  op.row1 = row.data();
  op.row1Length = static_cast<uint16_t>(row.size());
  EXPECT_EQ(BuildTbOp(op, Bytes(TB_TBOP_BUFFER_SIZE).data(), TB_TBOP_BUFFER_SIZE), -1);
}

}  // namespace
