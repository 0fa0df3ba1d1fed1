// The sink side of a no-query restore on a server-role catalogue in a
// temporary directory: which versions the selection takes, the sending pass
// over a list written into "Restore.Objects" (its skips, batches, resume
// inside an aggregate and the checkpoint at commit), and the volume lists.
// The test places bitfiles on volumes through the sequential store's rows
// and takes the sends through the session's hook.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "inventory/im_restore.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_restsel.h"
#include "inventory/im_restsink.h"
#include "kernel/opt.h"
#include "node/nd.h"
#include "contract/sm_desc.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/inventory/backup_seed.h"
#include "tests/inventory/volume_seed.h"

namespace {

using imtest::kNode;

constexpr int32_t kFs = 1;
const PackedDate kTs{126, 12, 2, 9, 0, 0};

// One backup version written straight into the catalogue.
struct Row {
  uint32_t id;
  int state;  // 1 active, 2 inactive
  int type;
  std::string hl, ll;
  PackedDate ins;
  PackedDate deact{};  // inactive versions
  int groupType = -1;  // -1 null
  uint32_t groupId = 0;
  uint64_t size = 10;
};

PackedDate At(int day, int hour = 12, int sec = 0) {
  return PackedDate{126, 11, static_cast<uint8_t>(day), static_cast<uint8_t>(hour), 0, static_cast<uint8_t>(sec)};
}

// What the session was handed.
struct Sent {
  int kind;
  uint32_t id;
  uint8_t type;
  int32_t volId;
};
std::mutex gSentMutex;
std::vector<Sent> gSent;
std::map<uint32_t, int> gRetries;  // id -> answers of 13 still to give
std::vector<int> gQueueAtSend;     // the queue's length at each first offer

int RecordSend(SessionDescriptor* s, objectDescriptor* d, int retry) {
  std::lock_guard<std::mutex> g(gSentMutex);
  auto* ctl = static_cast<RestoreCtl*>(s->restoreCtl);
  if (retry == 0) gQueueAtSend.push_back(ctl->sendQueueCount);
  auto it = gRetries.find(d->objId.lo);
  if (d->kind == IM_DESC_OBJECT && it != gRetries.end() && it->second > 0) {
    --it->second;
    return 13;
  }
  gSent.push_back(Sent{d->kind, d->objId.lo, d->objType, d->volId});
  return 0;
}

// The bitfiles on each volume in position order, and the aggregates.
struct Placed {
  uint64_t bitfile;
  int32_t position;
  int32_t segment = 0;
  int32_t fs = kFs;
};
using Volumes = std::map<int32_t, std::vector<Placed>>;
using Aggregates = std::map<uint64_t, std::vector<uint64_t>>;

class RestoreSink : public imtest::BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    if (HasFatalFailure()) return;
    Catalogue(5, 5, 1);
    gSent.clear();
    gRetries.clear();
    gQueueAtSend.clear();
    ndSetNoQueryRestoreSendHook(RecordSend);
    session_ = SessionDescriptor{};
    session_.sessNum = 7;
  }
  void TearDown() override {
    for (RestoreCtl* b : blocks_) imTerminateRestoreObjects(b, 1);
    ndSetNoQueryRestoreSendHook(nullptr);
    BackupCatalogue::TearDown();
  }

  // A block of node 5's file space /fs1 asking for `hl` `ll` (text patterns).
  RestoreCtl* Block(const char* hl, const char* ll, PackedDate pit = DATE_NONE, int objType = 0, int subdir = 0,
                    char delim = '/') {
    unsigned char pitBytes[6];
    DateToBytes(pit, pitBytes);
    RestoreCtl* b = imInitRestoreObjects(nullptr, &session_, objType, subdir, 0, 0, 0, 0, 0, 0, nullptr, 0, kNode,
                                         "owner", pitBytes, 7, 256, 0, 0, 0, nullptr, nullptr);
    EXPECT_NE(b, nullptr);
    if (b == nullptr) return nullptr;
    std::string h = bkseed::Enc(hl), l = bkseed::Enc(ll);
    EXPECT_EQ(imSetRestoreKeyNames(b, "NODE5", 5, "/fs1", 4, "owner", 5, h.c_str(), static_cast<int32_t>(h.size()),
                                   l.c_str(), static_cast<int32_t>(l.size())),
              0);
    b->nodeId = kNode;
    b->fsId = kFs;
    b->dirDelim = delim;
    b->restoreTs = kTs;
    session_.restoreCtl = b;
    blocks_.push_back(b);
    return b;
  }

  static void Seed(const std::vector<Row>& rows) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle *ids = nullptr, *bk = nullptr, *groups = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
      ASSERT_EQ(tbOpen(t, "Backup.Objects", &bk), 0);
      ASSERT_EQ(tbOpen(t, "Backup.Groups", &groups), 0);
      for (const Row& v : rows) {
        ColumnVector row[19]{};
        row[0] = tbInt64Column(0, v.id);
        im::Int16(row[1], 1);
        row[2] = tbInt32Column(kNode);
        row[3] = tbInt32Column(kFs);
        im::Int8(row[4], static_cast<uint8_t>(v.type));
        row[5] = tbStringColumn(v.hl.c_str());
        row[6] = tbStringColumn(v.ll.c_str());
        row[7] = tbInt32Column(imtest::kCg);
        im::Int64(row[8], v.size);
        ASSERT_EQ(tbInsert(ids, row), 0);
        ColumnVector b[19]{};
        unsigned char ins[6], deact[6];
        b[0] = tbInt32Column(kNode);
        b[1] = tbInt32Column(kFs);
        im::Int8(b[2], static_cast<uint8_t>(v.state));
        im::Int8(b[3], static_cast<uint8_t>(v.type));
        b[4] = tbStringColumn(v.hl.c_str());
        b[5] = tbStringColumn(v.ll.c_str());
        b[6] = tbInt32Column(imtest::kCg);
        b[7] = tbInt64Column(0, v.id);
        im::Date(b[8], ins, v.ins);
        if (v.state == 2) im::Date(b[9], deact, v.deact);
        b[10] = tbStringColumn("info");
        b[11] = tbStringColumn("owner");
        b[12] = tbInt32Column(imtest::kMc);
        if (v.groupType >= 0) im::Int8(b[16], static_cast<uint8_t>(v.groupType));
        if (v.groupId != 0) b[17] = tbInt64Column(0, v.groupId);
        ASSERT_EQ(tbInsert(bk, b), 0);
        if (v.groupId != 0) {
          ColumnVector g[4] = {tbInt32Column(kNode), tbInt32Column(kFs), tbInt64Column(0, v.groupId),
                               tbInt64Column(0, v.id)};
          ASSERT_EQ(tbInsert(groups, g), 0);
        }
      }
    }));
  }

  // The bitfiles' rows in the sequential store, and the aggregates'
  // member rows.
  static void Place(const Volumes& volumes, const Aggregates& aggregates = {}) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(volseed::Tables(t), 0);
      for (const auto& [vol, placed] : volumes)
        for (const Placed& p : placed) {
          ASSERT_EQ(volseed::Bitfile(t, p.bitfile, kNode, p.fs, p.segment + 1), 0) << p.bitfile;
          ASSERT_EQ(volseed::Segment(t, p.bitfile, p.segment, vol, p.position), 0) << p.bitfile;
        }
      for (const auto& [aggregate, members] : aggregates) ASSERT_EQ(volseed::Members(t, aggregate, members), 0);
    }));
  }

  // The list: rows (seqNum, volId, volOffset, origObjId, processed,
  // lanFreePath, rowObjId) and, with `end`, the end row.
  struct ListRow {
    int32_t seq, vol, offset = 0;
    uint32_t orig = 0;
    int processed = 0, lanFree = 1;
    uint32_t rowObj = 0;
  };
  static void List(const std::vector<ListRow>& rows, bool end = true) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
      std::vector<ListRow> all = rows;
      if (end) all.push_back(ListRow{IM_REST_END_SEQ, 0, 0, 0, 0, 0, 0});
      for (const ListRow& r : all) {
        ColumnVector row[11]{};
        unsigned char ts[6];
        im::Date(row[0], ts, kTs);
        row[1] = tbInt32Column(r.seq);
        row[2] = tbInt32Column(r.vol);
        row[3] = tbInt32Column(r.offset);
        im::Int64(row[4], r.rowObj);
        im::Int64(row[5], r.orig);
        im::Int8(row[6], static_cast<uint8_t>(r.processed));
        im::Int8(row[7], static_cast<uint8_t>(r.lanFree));
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    }));
  }
  // processed of each list row by seqNum.
  static std::map<int32_t, int> Processed() {
    std::map<int32_t, int> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[11];
      unsigned char buffer[256];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
        out[tbIntColumn(row[1], 0)] = tbIntColumn(row[6], 0);
    });
    return out;
  }
  // The ids handed to the session (objects only), in order.
  static std::vector<uint32_t> SentIds() {
    std::vector<uint32_t> ids;
    for (const Sent& s : gSent)
      if (s.kind == IM_DESC_OBJECT) ids.push_back(s.id);
    return ids;
  }
  // Offers every seeded version by itself: the ids the selection queued.
  std::vector<uint32_t> Selected(RestoreCtl* b, const std::vector<Row>& rows) {
    std::vector<uint32_t> out;
    InTransaction([&](tmTxnDesc* t) {
      for (const Row& r : rows) {
        int rc = ProcessObject(t, b, r.id, 0, 3, 0, 1);
        EXPECT_TRUE(rc == 0 || rc == 8) << r.id << " " << rc;
      }
    });
    for (objectDescriptor* d = b->sendQueue; d != nullptr; d = d->next) out.push_back(d->objId.lo);
    return out;
  }

  SessionDescriptor session_{};
  std::vector<RestoreCtl*> blocks_;
};

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

TEST_F(RestoreSink, SelectionByPointInTimeTypesAndDirectories) {
  // /d/a: active since day 5, an inactive version deactivated on day 5 at
  // 12:00:00 exactly and one deactivated a second later; a directory /d b;
  // an image; an image base; an image volume extent; an excluded group.
  std::vector<Row> rows = {
      {1, 1, 2, "/d/", "a", At(5)},
      {2, 2, 2, "/d/", "x", At(1), At(5)},
      {3, 2, 2, "/d/", "y", At(1), At(5, 12, 1)},
      {4, 1, 1, "/d/", "sub", At(1)},
      {5, 1, 5, "/d/", "img", At(1)},
      {6, 1, 11, "/d/", "ib", At(1)},
      {7, 1, 13, "/d/", "ve", At(1)},
      {8, 1, 2, "/d/", "g", At(1), {}, 255},
      {9, 1, 1, "/d/sub/deeper/", "dir", At(1)},
      {10, 1, 2, "/e/", "a", At(1)},
  };
  Seed(rows);
  struct Case {
    const char* what;
    const char* hl;
    const char* ll;
    PackedDate pit;
    int objType, subdir;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"active only without a date", "/d/", "*", DATE_NONE, 0, 0, {1, 4}},
      // At day 5 12:00:00 version 1 (inserted then) counts; 2 was
      // deactivated exactly then (not restored), 3 a second later.
      {"point in time", "/d/", "*", At(5), 0, 0, {1, 3, 4}},
      {"before the insert", "/d/", "*", At(4), 0, 0, {2, 3, 4}},
      {"files only", "/d/", "*", DATE_NONE, 2, 0, {1}},
      {"directories only", "/d/", "*", DATE_NONE, 1, 0, {4}},
      {"images", "/d/", "*", DATE_NONE, 5, 0, {1, 4, 5}},
      {"a name pattern", "/d/", "a", DATE_NONE, 0, 0, {1}},
      // A directory on the way down to the pattern is taken in mode 2.
      {"all subdirectories", "/d/sub/deeper/", "*", DATE_NONE, 0, 2, {4, 9}},
      {"no subdirectory mode", "/d/sub/deeper/", "*", DATE_NONE, 0, 0, {9}},
  };
  for (const Case& c : cases) {
    RestoreCtl* b = Block(c.hl, c.ll, c.pit, c.objType, c.subdir);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Selected(b, rows), c.want) << c.what;
  }
}

TEST_F(RestoreSink, DeltaBasesAreTakenWhileAMemberNeedsThem) {
  // Base 20 (group type 1, no group id) with an active member 21; base 30
  // whose only member 31 is inactive since day 6; base 40, inactive, whose
  // member 41 was inserted on day 9.
  std::vector<Row> rows = {
      {20, 1, 2, "/b/", "base", At(1), {}, 1, 0},     {21, 1, 9, "/b/", "delta", At(2), {}, 1, 20},
      {30, 1, 2, "/c/", "base", At(1), {}, 1, 0},     {31, 2, 9, "/c/", "delta", At(2), At(6), 1, 30},
      {40, 2, 2, "/f/", "base", At(1), At(3), 1, 0}, {41, 1, 9, "/f/", "delta", At(9), {}, 1, 40},
  };
  Seed(rows);
  struct Case {
    const char* hl;
    PackedDate pit;
    std::vector<uint32_t> want;
    uint8_t firstType;
  };
  const Case cases[] = {
      {"/b/", DATE_NONE, {20, 21}, IM_DESC_DELTA_BASE},
      // Its member inactive: without a date the base stands alone (active).
      {"/c/", DATE_NONE, {30}, 2},
      {"/c/", At(5), {30, 31}, IM_DESC_DELTA_BASE},
      // Member inserted after the date: an ordinary, inactive object, not
      // restored at day 4 (deactivated on day 3) but at day 2.
      {"/f/", At(4), {}, 0},
      {"/f/", At(2), {40}, 2},
  };
  for (const Case& c : cases) {
    RestoreCtl* b = Block(c.hl, "*", c.pit);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Selected(b, rows), c.want) << c.hl;
    if (!c.want.empty()) {
      ASSERT_NE(b->sendQueue, nullptr);
      EXPECT_EQ(b->sendQueue->objType, c.firstType) << c.hl;
      EXPECT_EQ(b->sendQueue->grouped, c.firstType == IM_DESC_DELTA_BASE ? 1 : 0);
    }
  }
}

TEST_F(RestoreSink, TheDescriptorCarriesTheRowAndAnAccessTest) {
  Seed({{50, 1, 2, "/d/", "file", At(2), {}, -1, 0, 4096}, {51, 2, 2, "/d/", "old", At(1), At(3)}});
  RestoreCtl* b = Block("/d/", "*", At(2));
  ASSERT_NE(b, nullptr);
  std::vector<uint32_t> ids = Selected(b, {{50, 1, 2, "", "", {}}, {51, 2, 2, "", "", {}}});
  ASSERT_EQ(ids, (std::vector<uint32_t>{50, 51}));
  const objectDescriptor* d = b->sendQueue;
  const char* data = reinterpret_cast<const char*>(d->data);
  EXPECT_EQ(std::string(data + d->hlOffset, d->hlLen), "/d/");
  EXPECT_EQ(std::string(data + d->llOffset, d->llLen), "file");
  EXPECT_EQ(std::string(data + d->ownerOffset, d->ownerLen), "owner");
  EXPECT_EQ(std::string(data + d->objInfoOffset, d->objInfoLen), "info");
  EXPECT_EQ(d->objSize.lo, 4096u);
  EXPECT_EQ(d->dataLen, 3u + 4 + 12 + 4 + 5);
  // An active version has the latest date as deactivation date.
  EXPECT_EQ(std::string(data + d->deactDateOffset, 6), std::string(6, '\xFF'));
  EXPECT_EQ(b->batchBytes.lo, 4096u + 10);
  // The session's own node may read it; another node needs a rule.
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(imTestRetrieve(t, d, kNode, "NODE5", 5, "owner", 5, nullptr), 0);
    EXPECT_EQ(imTestRetrieve(t, d, kNode, "NODE5", 5, nullptr, 0, nullptr), 0);
    EXPECT_NE(imTestRetrieve(t, d, kNode, "NODE5", 5, "other", 5, nullptr), 0);
    EXPECT_NE(imTestRetrieve(t, d, 6, "NODE6", 5, nullptr, 0, nullptr), 0);
  });
}

// ---------------------------------------------------------------------------
// The sending pass
// ---------------------------------------------------------------------------

TEST_F(RestoreSink, PassSkipsWhatIsNotItsAndCheckpointsFinishedVolumes) {
  std::vector<Row> rows;
  for (uint32_t id = 100; id < 106; ++id) rows.push_back({id, 1, 2, "/d/", "f" + std::to_string(id), At(1)});
  Seed(rows);
  Place({{3, {{100, 10}, {101, 20}, {102, 30, 1}, {999, 35, 0, 2}}},
         {4, {{103, 5}}},
         {5, {{104, 5}}},
         {6, {{105, 5}}}});
  // Row 2 (volume 4) is done, row 3 (volume 5) has no LAN-free path, row 4
  // is an object outside a sequential volume, row 5 volume 6.
  List({{1, 3}, {2, 4, 0, 0, 1}, {3, 5, 0, 0, 0, 0}, {4, 0, 0, 104, 0, 0, 104}, {5, 6}});
  RestoreCtl* b = Block("/d/", "*");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(im::RestoreObjects(b), 0);
  // The second segment of 102 and the other file space's bitfile are left.
  EXPECT_EQ(SentIds(), (std::vector<uint32_t>{100, 101, 105}));
  std::map<int32_t, int> done = Processed();
  EXPECT_EQ(done[1], 1);
  EXPECT_EQ(done[2], 1);
  EXPECT_EQ(done[3], 0);
  EXPECT_EQ(done[4], 0);
  EXPECT_EQ(done[5], 1);
  EXPECT_EQ(b->sentCount, 0);
  EXPECT_EQ(b->sentList, nullptr);
  // A second pass over the checkpointed list reads no volume again.
  gSent.clear();
  EXPECT_EQ(im::RestoreObjects(b), 0);
  EXPECT_TRUE(SentIds().empty());
}

TEST_F(RestoreSink, BatchesOf64OrTheByteLimitAndOneRetry) {
  std::vector<Row> rows;
  for (uint32_t id = 200; id < 330; ++id) rows.push_back({id, 1, 2, "/d/", "f" + std::to_string(id), At(1)});
  // One large object above the limit starts a batch alone.
  rows.push_back({400, 1, 2, "/d/", "large", At(1), {}, -1, 0, 3u * 1048576});
  Seed(rows);
  std::vector<Placed> on3;
  int32_t pos = 1;
  for (uint32_t id = 200; id < 330; ++id) on3.push_back({id, pos++});
  Place({{3, on3}, {4, {{400, 1}}}});
  List({{1, 3}, {2, 4}});
  ServerOptions own{};
  void* saved = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  if (saved != nullptr) std::memcpy(&own, saved, sizeof own);
  own.moveSizeThresh = 2;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &own);
  // 210 cannot be sent twice over: reported once, the pass goes on; 211
  // goes on the second offer.
  gRetries[210] = 2;
  gRetries[211] = 1;
  RestoreCtl* b = Block("/d/", "*");
  ASSERT_NE(b, nullptr);
  std::string out = dbtest::ConsoleDuring([&] { EXPECT_EQ(im::RestoreObjects(b), 0); });
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved);
  std::vector<uint32_t> ids = SentIds();
  EXPECT_EQ(ids.size(), 130u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 210u), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 211u), 1);
  EXPECT_NE(out.find("BQX0836W"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX0836W", out.find("BQX0836W") + 1), std::string::npos) << out;
  // The first batch went at 64 descriptors: the queue held 64 at the first
  // send; the large object went alone with its volume's marker after it.
  ASSERT_FALSE(gQueueAtSend.empty());
  EXPECT_EQ(gQueueAtSend.front(), 64);
  ASSERT_GE(gSent.size(), 2u);
  EXPECT_EQ(gSent[gSent.size() - 2].id, 400u);
  std::map<int32_t, int> done = Processed();
  EXPECT_EQ(done[1], 1);
  EXPECT_EQ(done[2], 1);
}

TEST_F(RestoreSink, ARestartInsideAnAggregateSendsTheMembersAfterTheLastSent) {
  std::vector<Row> rows;
  for (uint32_t id = 500; id < 506; ++id) rows.push_back({id, 1, 2, "/d/", "m" + std::to_string(id), At(1)});
  Seed(rows);
  // Aggregate 900 at position 40 holds 500..503; 505 is alone at 60; 504
  // at 20 lies before the resume point.
  Place({{3, {{504, 20}, {900, 40}, {505, 60}}}}, {{900, {500, 501, 502, 503}}});
  // Interrupted after the third member (502) of the aggregate at 40.
  List({{1, 3, 40, 502}});
  RestoreCtl* b = Block("/d/", "*");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(im::RestoreObjects(b), 0);
  EXPECT_EQ(SentIds(), (std::vector<uint32_t>{503, 505}));
  // A row whose aggregate at the offset was finished skips it whole.
  gSent.clear();
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
    ColumnVector row[11]{};
    unsigned char ts[6];
    im::Date(row[0], ts, kTs);
    row[1] = tbInt32Column(1);
    row[2] = tbInt32Column(3);
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  }));
  List({{1, 3, 40, 0}}, false);
  EXPECT_EQ(im::RestoreObjects(b), 0);
  EXPECT_EQ(SentIds(), (std::vector<uint32_t>{505}));
}

TEST_F(RestoreSink, ACancelledPassEndsAtOnceAndAFailedSendFailsIt) {
  Seed({{600, 1, 2, "/d/", "a", At(1)}});
  Place({{3, {{600, 1}}}});
  List({{1, 3}});
  RestoreCtl* b = Block("/d/", "*");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(imCancelRestore(b), 0);
  EXPECT_EQ(im::RestoreObjects(b), 0);
  EXPECT_TRUE(gSent.empty());
  b->cancelFlag = 0;
  // The session cannot send at all: the pass fails and nothing is
  // checkpointed, so a later pass reads the volume again.
  ndSetNoQueryRestoreSendHook(nullptr);
  EXPECT_EQ(im::RestoreObjects(b), 19);
  EXPECT_EQ(Processed()[1], 0);
}

TEST(VolumeList, FindsAddsAndFreesAcrossBuckets) {
  bfVolList list{};
  ASSERT_EQ(bfVolListInit(&list), 0);
  // 1, 257 and -255 share a bucket.
  for (int32_t vol : {1, 257, -255, 2}) {
    auto* e = static_cast<bfVolElement*>(PK_ALLOC(sizeof(bfVolElement)));
    *e = bfVolElement{};
    e->volId = vol;
    e->volOffset = vol * 10;
    ASSERT_EQ(bfVolListAdd(e, &list), 0);
  }
  for (int32_t vol : {1, 257, -255, 2}) {
    bfVolElement* e = bfFindElement(vol, &list, 0);
    ASSERT_NE(e, nullptr) << vol;
    EXPECT_EQ(e->volOffset, vol * 10);
  }
  EXPECT_EQ(bfFindElement(513, &list, 0), nullptr);
  EXPECT_EQ(list.count, 4);
  bfDestroyVolList(&list);
  EXPECT_EQ(bfFindElement(1, &list, 0), nullptr);
  EXPECT_EQ(bfVolListAdd(nullptr, &list), 87);
  bfDestroyVolList(&list);
}

}  // namespace
