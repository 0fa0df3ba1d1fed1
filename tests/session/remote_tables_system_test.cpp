// Catalogue rows through the database server: the storage agent's table
// calls (this process, or a child in the agent role) against the program
// started in the server role on a database of its own (a LOG and a database
// volume in a directory, the local tables on the engine's B-trees), over
// loopback. Raw-verb agents send the malformed requests. The rows go to
// tables of the server's catalogue that nothing of the server reads while it
// serves: Triggers (15 columns, an integer key here), Server.Information (a
// text key) and Restore.Objects, whose changes are never queued.
// The suite's server keeps what each case committed, so each case keeps to
// Triggers keys of its own: 1-9, 20-31, 100-500, 700-701, 3000-4999,
// 6000-6799, 9097-9302, 9599-9641, 9700-9750, 9800-9803, 20000-23999, 25000-25003,
// 26000-26011, 27000-27999, 28000-29399, 32000-33999 and 50000-50598.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "kernel/date.h"
#include "table/tb_keys.h"
#include "verb/vb.h"
#include "tests/road/counting_relay.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/stopped.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace dbservertest;
using localdb::Int32;
using localdb::Str;
using localdb::Text;

constexpr const char* kRows = "Triggers";               // 15 columns, 1 key column
constexpr int kRowColumns = 15;
constexpr const char* kNeverQueued = "Restore.Objects";  // 11 columns, 3 key columns
constexpr int kNeverQueuedColumns = 11;
constexpr const char* kNames = "Server.Information";     // a text key, 8 columns
constexpr int kNamesColumns = 8;

// A client's inventory verb in the extended form (BackInsEnhanced, 16 bytes).
const unsigned char kClientVerb[16] = {0, 0, 8, 0xA5, 0, 0, 0, 0xC6, 0, 0, 0, 16, 1, 2, 3, 4};

// A row of `columns` columns: the given ones first, nulls after.
std::vector<ColumnVector> Row(int columns, std::vector<ColumnVector> given) {
  given.resize(static_cast<size_t>(columns));
  return given;
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

class RemoteTables : public RealServerFixture {
 protected:
  // Bytes sent on every pool session so far.
  static uint64_t Sent() { return zoztest::PoolBytesSent(); }

  // Inserts (id, text, number) through `h`.
  static int Insert(TableHandle* h, int id, const char* text, int number) {
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(id), Str(text), Int32(number)});
    return tbInsert(h, row.data());
  }
  // Fetches row `id`: the table call's code, with its text column.
  static int Fetch(TableHandle* h, int id, std::string* text = nullptr, int* number = nullptr) {
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(id)});
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetch(h, row.data(), buffer, sizeof buffer);
    if (rc == 0 && text != nullptr) *text = Text(row[1]);
    if (rc == 0 && number != nullptr) *number = tbIntColumn(row[2], -1);
    return rc;
  }
  // The next row of the scan `scan` (FetchNext for a `direction` above 0,
  // else FetchPrev) into a buffer of `size` bytes: its id, with its number
  // column in *number, or minus the code.
  static int Step(TableHandle* scan, int direction, int* number, int size = TB_ROW_BUFFER_SIZE) {
    std::vector<ColumnVector> row = Row(kRowColumns, {});
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = direction > 0 ? tbFetchNext(scan, row.data(), buffer, size) : tbFetchPrev(scan, row.data(), buffer, size);
    if (rc != 0) return -rc;
    *number = tbIntColumn(row[2], -1);
    return tbIntColumn(row[0], -1);
  }
  // Rows first, first + 2, ... below `end` with `text` (their ids in *ids)
  // committed, then a new transaction *t with a scan handle and a plain
  // handle of the table: false when a step failed.
  static bool Rows(int first, int end, const char* text, std::vector<int>* ids, tmTxnDesc** t, TableHandle** scan,
                   TableHandle** h) {
    if (tmBegin(t) != 0 || tbOpen(*t, kRows, h) != 0) return false;
    for (int id = first; id < end; id += 2) {
      if (Insert(*h, id, text, id) != 0) return false;
      ids->push_back(id);
    }
    return tmEnd(*t) == 0 && tmBegin(t) == 0 && tbOpenScan(*t, kRows, scan) == 0 && tbOpen(*t, kRows, h) == 0;
  }
  // Pool sessions given out (not back in the pool).
  static int BusyPoolSessions() {
    SmAnchor* smv = smGetAnchor();
    pkAcquireMutex(&smv->tbPoolMutex);
    int n = 0;
    for (SessionDescriptor* s = smv->tbSessFirst; s != nullptr; s = s->nextTbSess) n += s->dbTxnInUse != 0 ? 1 : 0;
    pkReleaseMutex(&smv->tbPoolMutex);
    return n;
  }
  // Breaks the connection of the pool session given out (the scan's, when
  // its requests are in flight), if there is one: how many were given out.
  static int LoseTheSessionInUse() {
    SmAnchor* smv = smGetAnchor();
    int inUse = 0;
    pkAcquireMutex(&smv->mutex);
    pkAcquireMutex(&smv->tbPoolMutex);
    SessionDescriptor* lost = nullptr;
    for (SessionDescriptor* s = smv->tbSessFirst; s != nullptr; s = s->nextTbSess)
      if (s->dbTxnInUse != 0) lost = s, ++inUse;
    pkReleaseMutex(&smv->tbPoolMutex);
    if (lost != nullptr) AbortCommSess(lost);
    pkReleaseMutex(&smv->mutex);
    return inUse;
  }
  // Whether row `id` exists, in a transaction of its own.
  int Exists(int id) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return -1;
    TableHandle* h = nullptr;
    int rc = tbOpen(t, kRows, &h);
    if (rc == 0) rc = Fetch(h, id);
    tmAbort(t);
    return rc;
  }

  // An inventory entry of the transaction (operation 7) into `entry`
  // (TB_INVOP_MAX bytes): its length, or -1.
  static int InventoryEntry(const tmidx& index, unsigned char* entry) {
    tb::InvOpEntryFields inv;
    inv.operation = 7;
    inv.index = index;
    return tb::BuildInvOpEntry(inv, entry, tb::TB_INVOP_MAX);
  }

  // Starts the server again on the volumes of the one killed.
  void RestartServer() {
    smHaltTbSessPool();
    SmTbCheckSessionPool();
    StartServer();
  }
};

TEST_F(RemoteTables, QueuedChangesTravelBeforeTheNextCallAndCommitOrAbortWithTheTransaction) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console() << ServerConsole();
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
  int columns = 0, keys = 0;
  EXPECT_EQ(tbGetAttr(h, &columns, &keys, nullptr), 0);
  EXPECT_EQ(columns, kRowColumns);
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(tbGetAttr(h, nullptr, nullptr, nullptr), 0);

  // Inserts wait in the queue: nothing is sent until the fetch.
  uint64_t before = Sent();
  EXPECT_EQ(Insert(h, 1, "one", 10), 0);
  EXPECT_EQ(Insert(h, 2, "two", 20), 0);
  EXPECT_EQ(Insert(h, 3, "three", 30), 0);
  EXPECT_EQ(Sent(), before);
  std::string text;
  EXPECT_EQ(Fetch(h, 2, &text), 0) << Console();
  EXPECT_EQ(text, "two");
  EXPECT_GT(Sent(), before);

  // An update sends the key and the changed column; the caller's vector
  // stays as it was, and the other columns keep their stored values.
  std::vector<ColumnVector> changeRow = Row(kRowColumns, {Int32(2), Str("ignored"), Int32(22)});
  ColumnVector* change = changeRow.data();
  EXPECT_EQ(tbUpdate(h, change, 2), 0);
  EXPECT_EQ(Text(change[1]), "ignored");
  int number = 0;
  EXPECT_EQ(Fetch(h, 2, &text, &number), 0);
  EXPECT_EQ(text, "two");
  EXPECT_EQ(number, 22);

  // A delete that asks for the row is sent at once and gives it back.
  std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(3)});
  char buffer[TB_ROW_BUFFER_SIZE];
  before = Sent();
  EXPECT_EQ(tbDelete(h, gone.data(), buffer, sizeof buffer), 0);
  EXPECT_GT(Sent(), before);
  EXPECT_EQ(Text(gone[1]), "three");
  // A change of a table that is never queued is sent at once too.
  TableHandle* vol = nullptr;
  ASSERT_EQ(tbOpen(t, kNeverQueued, &vol), 0) << ServerConsole();
  EXPECT_EQ(vol->queueFlag, 0u);
  std::vector<ColumnVector> volRow = Row(kNeverQueuedColumns, {Int32(7), Str("VOL7"), Int32(1)});
  before = Sent();
  EXPECT_EQ(tbInsert(vol, volRow.data()), 0);
  EXPECT_GT(Sent(), before);
  // A text key travels to the server and back with the row it names.
  TableHandle* names = nullptr;
  ASSERT_EQ(tbOpen(t, kNames, &names), 0);
  std::vector<ColumnVector> named = Row(kNamesColumns, {Str("ALPHA"), Int32(1)});
  EXPECT_EQ(tbInsert(names, named.data()), 0);
  std::vector<ColumnVector> byName = Row(kNamesColumns, {Str("ALPHA")});
  EXPECT_EQ(tbFetch(names, byName.data(), buffer, sizeof buffer), 0);
  EXPECT_EQ(Text(byName[0]), "ALPHA");
  EXPECT_EQ(tbIntColumn(byName[1], -1), 1);
  // A 30-character name is refused with no verb sent; 29 reaches the server.
  before = Sent();
  TableHandle* none = nullptr;
  EXPECT_EQ(tbOpen(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", &none), TB_BAD_NAME);
  EXPECT_EQ(Sent(), before);
  EXPECT_NE(tbOpen(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZ123", &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tmEnd(t), 0) << Console() << ServerConsole();

  // A new transaction sees the committed rows, in a scan both ways (over
  // this case's keys, 1 to 9: the suite's other cases use others).
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpenScan(t, kRows, &h), 0);
  ColumnVector first[1] = {Int32(1)}, last[1] = {Int32(9)};
  EXPECT_EQ(tbSearchBounds(h, first, 1, 0, last, 1, 0), 0);
  std::vector<int> ids;
  std::vector<ColumnVector> row = Row(kRowColumns, {});
  while (tbFetchNext(h, row.data(), buffer, sizeof buffer) == 0) ids.push_back(tbIntColumn(row[0], -1));
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(tbSearchBounds(h, first, 1, 0, last, 1, 0), 0);
  ASSERT_EQ(tbFetchPrev(h, row.data(), buffer, sizeof buffer), 0);
  EXPECT_EQ(tbIntColumn(row[0], -1), 2);
  std::vector<ColumnVector> low = Row(kRowColumns, {Int32(2)});
  ASSERT_EQ(tbCeil(h, low.data(), 1, buffer, sizeof buffer), 0);
  EXPECT_EQ(tbIntColumn(low[0], -1), 2);
  // A fetch with no buffer only asks whether the row is there.
  std::vector<ColumnVector> probe = Row(kRowColumns, {Int32(1), Int32(99)});
  EXPECT_EQ(tbFetch(h, probe.data(), nullptr, 0), 0);
  EXPECT_EQ(tbIntColumn(probe[1], -1), 99);
  EXPECT_EQ(tbCloseScan(t, h), 0);
  // The handle number is valid only in the transaction that opened it.
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0);
  // (The handle itself is lent to the other transaction for the call: a
  // copy would lack the remote client's part of the handle's block.)
  const uint32_t own0 = h->tmidx0, own1 = h->tmidx1;
  tmidx index = tmGetTmidx(other);
  h->tmidx0 = index.word0;
  h->tmidx1 = index.word1;
  EXPECT_EQ(Fetch(h, 1), TB_NOT_AVAILABLE);
  h->tmidx0 = own0;
  h->tmidx1 = own1;
  tmAbort(other);
  tmAbort(t);

  // An aborted transaction leaves nothing, though its insert was sent.
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  EXPECT_EQ(Insert(h, 4, "four", 40), 0);
  EXPECT_EQ(Fetch(h, 4), 0);
  tmAbort(t);
  EXPECT_EQ(Exists(4), TB_NOT_FOUND);
  EXPECT_EQ(Exists(1), 0);

  // A queued insert that fails on the server: that transaction's next call
  // answers 7 and its commit fails; nothing of it stays.
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  EXPECT_EQ(Insert(h, 5, "five", 50), 0);
  EXPECT_EQ(Insert(h, 1, "dup", 0), 0);
  EXPECT_EQ(Insert(h, 6, "six", 60), 0);
  EXPECT_EQ(Fetch(h, 5), TB_NO_SESSION);
  EXPECT_NE(tmEnd(t), 0);
  EXPECT_EQ(Exists(5), TB_NOT_FOUND);
  EXPECT_EQ(Exists(6), TB_NOT_FOUND);
}

// The queue travels on the same session as the call it goes before, in one
// round trip: a queued change that fails is still answered by that call (7;
// 15 for an inventory batch), whatever the call, and the transaction never
// commits.
TEST_F(RemoteTables, AFailedQueuedChangeIsAnsweredByWhicheverCallTakesTheQueueAlong) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console() << ServerConsole();
  ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
  ASSERT_EQ(Insert(h, 700, "taken", 0), 0);
  ASSERT_EQ(tmEnd(t), 0) << Console() << ServerConsole();

  struct Case {
    const char* call;
    int expected;
    int (*run)(tmTxnDesc* t, TableHandle* h);
  };
  const Case cases[] = {
      {"a fetch", TB_NO_SESSION, [](tmTxnDesc*, TableHandle* h) { return Fetch(h, 701); }},
      {"an open", TB_NO_SESSION,
       [](tmTxnDesc* t, TableHandle*) {
         TableHandle* other = nullptr;
         return tbOpen(t, kNames, &other);
       }},
      {"a scan's read-ahead", TB_NO_SESSION,
       [](tmTxnDesc* t, TableHandle*) {
         TableHandle* scan = nullptr;
         int rc = tbOpenScan(t, kRows, &scan);  // an open scan leaves the queue as it is
         if (rc != 0) return -rc;
         std::vector<ColumnVector> row = Row(kRowColumns, {});
         char buffer[TB_ROW_BUFFER_SIZE];
         return tbFetchNext(scan, row.data(), buffer, sizeof buffer);
       }},
      {"an inventory batch", 15,
       [](tmTxnDesc* t, TableHandle*) {
         tmidx index = tmGetTmidx(t);
         SessionDescriptor client{};
         unsigned char entry[tb::TB_INVOP_MAX];
         if (InventoryEntry(index, entry) <= 0 || smQueueInBatch(kClientVerb, &client) != 0 ||
             smQueueInBatch(entry, &client) != 0)
           return -1;
         int rc = smFlushSessQueue(&client, index.word0, index.word1);
         smDestroySessQueue(&client);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(tmBegin(&t), 0) << Console();
    ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
    EXPECT_EQ(Insert(h, 701, "mine", 1), 0);
    EXPECT_EQ(Insert(h, 700, "duplicate", 2), 0);  // queued: refused by the server
    EXPECT_EQ(c.run(t, h), c.expected) << Console();
    EXPECT_NE(tmEnd(t), 0);
    EXPECT_EQ(Exists(701), TB_NOT_FOUND) << "nothing of the transaction stays";
    EXPECT_EQ(Exists(700), 0) << "the pool's sessions answer in step";
  }
}

// A raw agent's transaction: begun, with the table opened (handle 1).
struct RawTxn {
  tmidx index{};
  uint32_t handle = 0;
};

class RawAgent : public RemoteTables {
 protected:
  void SetUp() override {
    RemoteTables::SetUp();
    if (HasFatalFailure()) return;
    bool ready = false;
    peer_ = SignOnRaw(5, 1, 8, &ready);
    ASSERT_TRUE(ready) << ServerConsole();
  }

  std::optional<zoztest::Verb> Ask(const Bytes& verb) {
    if (!peer_->Send(verb)) return std::nullopt;
    return peer_->Receive();
  }
  RawTxn Begin() {
    RawTxn t;
    auto begun = Ask(Build([](unsigned char* o, int n) { return tb::BuildBeginTxn(o, n); }));
    EXPECT_TRUE(begun);
    tb::BeginTxnRespFields bt{};
    if (begun) {
      EXPECT_EQ(tb::ReadBeginTxnResp(begun->bytes.data(), static_cast<int>(begun->bytes.size()), &bt), 0);
    }
    t.index = bt.index;
    tb::TbOpFields open;
    open.index = t.index;
    open.operation = tb::TB_OP_OPEN;
    open.name = reinterpret_cast<const unsigned char*>(kRows);
    open.nameLength = static_cast<uint16_t>(std::strlen(kRows));
    tb::TbOpFields answer = Op(open);
    EXPECT_EQ(answer.returnCode, 0);
    t.handle = answer.handleId;
    return t;
  }
  // A TbOp and its answer, read.
  tb::TbOpFields Op(const tb::TbOpFields& f) {
    tb::TbOpFields a;
    a.returnCode = -1;
    auto answer = Ask(Build([&](unsigned char* o, int n) { return tb::BuildTbOp(f, o, n); }));
    if (answer) {
      EXPECT_EQ(tb::ReadTbOp(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a), 0);
    }
    return a;
  }
  // A fetch of row `id` through the transaction's handle (or `handle`).
  static Bytes FetchRequest(const RawTxn& x, int id, uint32_t handle = 0) {
    ColumnVector key[1] = {Int32(id)};
    unsigned char k[16];
    tb::TbOpFields f;
    f.index = x.index;
    f.handleId = handle != 0 ? handle : x.handle;
    f.operation = tb::TB_OP_FETCH;
    f.columns = kRowColumns;
    f.keyColumns = 1;
    f.row1 = k;
    f.row1Length = static_cast<uint16_t>(tbNetEncodeCols(key, 1, k, sizeof k));
    return Build([&](unsigned char* o, int n) { return tb::BuildTbOp(f, o, n); });
  }
  // An integer key's network form into `out` (16 bytes): its length.
  static uint16_t EncodeKey(int id, unsigned char* out) {
    ColumnVector key[1] = {Int32(id)};
    return static_cast<uint16_t>(tbNetEncodeCols(key, 1, out, 16));
  }
  // Bounds from row `low` to row `high` on the transaction's handle.
  static Bytes BoundsRequest(const RawTxn& x, int low, int high) {
    unsigned char lowKey[16], highKey[16];
    tb::TbOpFields f;
    f.index = x.index;
    f.handleId = x.handle;
    f.columns = kRowColumns;
    f.keyColumns = 1;
    f.operation = tb::TB_OP_SEARCH_BOUNDS;
    f.row1 = lowKey;
    f.row1Length = EncodeKey(low, lowKey);
    f.count1 = 1;
    f.row2 = highKey;
    f.row2Length = EncodeKey(high, highKey);
    f.count2 = 1;
    return Build([&](unsigned char* o, int n) { return tb::BuildTbOp(f, o, n); });
  }
  // A FetchNext or FetchPrev (`operation`) of `rows` rows (0: one row, as
  // before there were several) on the transaction's handle, resuming after
  // row `after` when it is above 0.
  static Bytes ScanRequest(const RawTxn& x, uint8_t operation, uint8_t rows, int after = 0) {
    unsigned char resumeKey[16];
    tb::TbOpFields q;
    q.index = x.index;
    q.handleId = x.handle;
    q.columns = kRowColumns;
    q.keyColumns = 1;
    q.operation = operation;
    q.flag1 = rows;
    if (after > 0) {
      q.row1 = resumeKey;
      q.row1Length = EncodeKey(after, resumeKey);
      q.flag2 = tb::TB_FETCH_RESUME;
    }
    return Build([&](unsigned char* o, int n) { return tb::BuildTbOp(q, o, n); });
  }
  // The ids of the rows after the fields of an answer of several rows (-1
  // for a row that does not read); none for another verb.
  static std::vector<int> IdsOf(const std::optional<zoztest::Verb>& answer) {
    std::vector<int> ids;
    tb::TbOpFields a;
    if (!answer || tb::ReadTbOp(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a) != 0) return ids;
    const unsigned char* rows = nullptr;
    int total = tb::TbFetchRows(answer->bytes.data(), static_cast<int>(answer->bytes.size()), a, &rows);
    for (int at = 0; at + 2 <= total;) {
      int length = static_cast<int>(GetTwo(rows + at));
      ColumnVector row[kRowColumns] = {};
      char text[TB_ROW_BUFFER_SIZE];
      if (tbNetDecodeCols(rows + at + 2, length, kRowColumns, text, sizeof text, row) < 0) return {-1};
      ids.push_back(tbIntColumn(row[0], -1));
      at += 2 + length;
    }
    return ids;
  }
  // An exclusive lock of `key` (type 7, name space 1) for the transaction,
  // waiting for it or not.
  static Bytes LockRequest(const tmidx& index, const char* key, int wait = 0) {
    tb::TmLockFields f{};
    f.index = index;
    f.type = 7;
    f.nameSpace = 1;
    f.key = reinterpret_cast<const unsigned char*>(key);
    f.keyLength = static_cast<uint16_t>(std::strlen(key));
    f.mode = xLock;
    f.wait = static_cast<uint8_t>(wait);
    return Build([&](unsigned char* o, int n) { return tb::BuildTmLock(f, o, n); });
  }
  // The code of a TbOp's answer (-1 for none).
  static int32_t TbOpCode(const std::optional<zoztest::Verb>& v) {
    tb::TbOpFields a;
    if (!v || tb::ReadTbOp(v->bytes.data(), static_cast<int>(v->bytes.size()), &a) != 0) return -1;
    return a.returnCode;
  }
  // The code of an RC answer (-1 for none).
  static int32_t Code(const std::optional<zoztest::Verb>& v) {
    int32_t rc = -1;
    if (v) tb::ReadRC(v->bytes.data(), static_cast<int>(v->bytes.size()), &rc);
    return rc;
  }
  // A transaction begun on another session of the agent: its index.
  static tmidx BeginOn(zoztest::VerbClient& peer) {
    tb::BeginTxnRespFields begun{};
    if (!peer.Send(Build([](unsigned char* o, int n) { return tb::BuildBeginTxn(o, n); }))) return begun.index;
    auto answer = peer.Receive();
    if (answer) tb::ReadBeginTxnResp(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &begun);
    return begun.index;
  }
  // An insert entry of (id, text, 0) for the transaction.
  static Bytes InsertEntry(const RawTxn& t, int id, const char* text) {
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(id), Str(text), Int32(0)});
    unsigned char encoded[256];
    int n = tbNetEncodeCols(row.data(), kRowColumns, encoded, sizeof encoded);
    tb::TbOpFields f;
    f.index = t.index;
    f.handleId = t.handle;
    f.operation = tb::TB_OP_INSERT;
    f.name = reinterpret_cast<const unsigned char*>(kRows);
    f.nameLength = static_cast<uint16_t>(std::strlen(kRows));
    f.columns = kRowColumns;
    f.keyColumns = 1;
    f.row1 = encoded;
    f.row1Length = static_cast<uint16_t>(n);
    return Build([&](unsigned char* o, int size) { return tb::BuildTbOp(f, o, size); });
  }
  static Bytes Batch(int type, const std::vector<Bytes>& entries) {
    Bytes out(1 << 16, 0);
    int n = tb::BeginBatch(type, out.data(), static_cast<int>(out.size()));
    for (const Bytes& e : entries)
      n = tb::AddBatchEntry(out.data(), static_cast<int>(out.size()), e.data(), static_cast<int>(e.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // The committed outcome of TmEnd: 1 committed, 2 aborted.
  int End(const RawTxn& t, bool abort) {
    tb::TmEndFields f;
    f.index = t.index;
    f.abort = abort ? 1 : 0;
    auto ended = Ask(Build([&](unsigned char* o, int n) { return tb::BuildTmEnd(f, o, n); }));
    tb::EndTxnFields e{};
    if (!ended || tb::ReadEndTxn(ended->bytes.data(), static_cast<int>(ended->bytes.size()), &e) != 0) return -1;
    return e.outcome;
  }

  std::unique_ptr<zoztest::VerbClient> peer_;
};

TEST_F(RawAgent, ABatchAnswersEverySlotAndAFailedEntryFailsItsCommit) {
  RawTxn seed = Begin();
  ASSERT_NE(seed.handle, 0u) << ServerConsole();
  auto answer = Ask(Batch(0, {InsertEntry(seed, 11, "eleven")}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(End(seed, false), 1);

  // Three inserts, the second a duplicate: slots 0, 1, 0, summary 1, and
  // the transaction is marked to abort.
  RawTxn t = Begin();
  answer = Ask(Batch(0, {InsertEntry(t, 12, "twelve"), InsertEntry(t, 11, "dup"), InsertEntry(t, 13, "x")}));
  ASSERT_TRUE(answer);
  tb::TbBatchFields a;
  ASSERT_EQ(tb::ReadBatchAnswer(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a), 0);
  ASSERT_EQ(a.count, 3);
  EXPECT_EQ(a.summary, TB_DUPLICATE);
  EXPECT_EQ(tb::BatchAnswerResult(a, 0), 0);
  EXPECT_EQ(tb::BatchAnswerResult(a, 1), TB_DUPLICATE);
  EXPECT_EQ(tb::BatchAnswerResult(a, 2), 0);
  EXPECT_EQ(answer->bytes.size(), 41u + 3 * 70);
  EXPECT_EQ(End(t, false), 2);
  EXPECT_EQ(Exists(12), TB_NOT_FOUND);
  EXPECT_EQ(Exists(11), 0);

  // A batch that stops at an index the server does not hold: the entries
  // run keep their codes, the others 16, summary 16; the transaction whose
  // entry did not run cannot commit.
  t = Begin();
  RawTxn unknown = t;
  unknown.index.word0 += 1000;
  answer = Ask(Batch(0, {InsertEntry(t, 14, "a"), InsertEntry(unknown, 15, "b"), InsertEntry(t, 16, "c")}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(tb::ReadBatchAnswer(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a), 0);
  EXPECT_EQ(a.summary, TB_NOT_AVAILABLE);
  EXPECT_EQ(tb::BatchAnswerResult(a, 0), 0);
  EXPECT_EQ(tb::BatchAnswerResult(a, 1), TB_NOT_AVAILABLE);
  EXPECT_EQ(tb::BatchAnswerResult(a, 2), TB_NOT_AVAILABLE);
  EXPECT_EQ(End(t, false), 2);
  EXPECT_EQ(Exists(14), TB_NOT_FOUND);

  // Inventory batches that are malformed get summary 1: an odd count, a
  // mixed-up map, an unknown type. The session goes on serving.
  Bytes ping = ShortVerb(0x18, {});
  Bytes client(kClientVerb, kClientVerb + sizeof kClientVerb);
  tb::InvOpEntryFields inv;
  inv.operation = 7;
  Bytes entry = Build([&](unsigned char* o, int n) { return tb::BuildInvOpEntry(inv, o, n); });
  Bytes odd(41, 0);
  ASSERT_EQ(tb::BuildBatchSummary(3, 1, 0, odd.data(), 41), 41);
  for (const Bytes& bad : {odd, Batch(1, {entry, client}), Batch(1, {client, client}), Batch(5, {})}) {
    answer = Ask(bad);
    ASSERT_TRUE(answer) << ServerConsole();
    ASSERT_EQ(answer->code(), static_cast<uint32_t>(VERB_TbBatchOp));
    EXPECT_EQ(GetFour(answer->bytes.data() + 18), 1u);
  }
  // A well-formed one whose inventory call is not available: never 0, and
  // the transaction cannot commit.
  t = Begin();
  inv.index = t.index;
  entry = Build([&](unsigned char* o, int n) { return tb::BuildInvOpEntry(inv, o, n); });
  answer = Ask(Batch(1, {client, entry}));
  ASSERT_TRUE(answer);
  EXPECT_NE(GetFour(answer->bytes.data() + 18), 0u);
  EXPECT_EQ(End(t, false), 2);
  ASSERT_TRUE(Ask(ping));
  // An operation outside the table (a space-managed change never travels)
  // fails its pair with summary 1 and names the operation.
  t = Begin();
  inv.index = t.index;
  inv.operation = 16;
  entry = Build([&](unsigned char* o, int n) { return tb::BuildInvOpEntry(inv, o, n); });
  answer = Ask(Batch(1, {client, entry}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetFour(answer->bytes.data() + 18), 1u);
  EXPECT_NE(ServerConsole().find("Unsupported operation type 16."), std::string::npos) << ServerConsole();
  EXPECT_EQ(End(t, false), 2);
  inv.operation = 7;

  // Single operations: a name over 29 characters gives 6, a handle number
  // not opened gives 16, a row that does not decode gives 16; the session
  // goes on.
  t = Begin();
  tb::TbOpFields f;
  f.index = t.index;
  f.operation = tb::TB_OP_OPEN;
  f.name = reinterpret_cast<const unsigned char*>("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
  f.nameLength = 30;
  EXPECT_EQ(Op(f).returnCode, TB_BAD_NAME);
  f = tb::TbOpFields{};
  f.index = t.index;
  f.handleId = 9;
  f.operation = tb::TB_OP_FETCH_NEXT;
  EXPECT_EQ(Op(f).returnCode, TB_NOT_AVAILABLE);
  unsigned char garbage[3] = {0x80, 0x00, 0x09};
  f.handleId = t.handle;
  f.operation = tb::TB_OP_INSERT;
  f.columns = kRowColumns;
  f.keyColumns = 1;
  f.row1 = garbage;
  f.row1Length = 3;
  EXPECT_EQ(Op(f).returnCode, TB_NOT_AVAILABLE);
  f.operation = tb::TB_OP_FETCH;
  f.row1 = nullptr;
  f.row1Length = 0;
  EXPECT_EQ(Op(f).returnCode, TB_NOT_AVAILABLE);
  // A fetch that finds nothing answers with the request and code 2.
  ColumnVector key[1] = {Int32(999)};
  unsigned char k[16];
  f.row1 = k;
  f.row1Length = static_cast<uint16_t>(tbNetEncodeCols(key, 1, k, sizeof k));
  EXPECT_EQ(Op(f).returnCode, TB_NOT_FOUND);
  EXPECT_EQ(End(t, true), 2);
}

TEST_F(RawAgent, AFetchAsksForOneRowOrSeveralAndResumesAfterAKey) {
  RawTxn seed = Begin();
  ASSERT_NE(seed.handle, 0u) << ServerConsole();
  std::vector<Bytes> inserts;
  for (int id = 200; id < 220; ++id) inserts.push_back(InsertEntry(seed, id, "row"));
  ASSERT_TRUE(Ask(Batch(0, inserts)));
  ASSERT_EQ(End(seed, false), 1);

  RawTxn t = Begin();
  ASSERT_EQ(TbOpCode(Ask(BoundsRequest(t, 200, 219))), 0) << ServerConsole();
  std::optional<zoztest::Verb> answer;  // of the last fetch
  auto fetch = [&](uint8_t operation, uint8_t rows, int after) {
    tb::TbOpFields a;
    a.returnCode = -1;
    answer = Ask(ScanRequest(t, operation, rows, after));
    if (answer) {
      EXPECT_EQ(tb::ReadTbOp(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a), 0);
    }
    return a;
  };

  // The single-row request as before: one row, no count.
  tb::TbOpFields a = fetch(tb::TB_OP_FETCH_NEXT, 0, 0);
  ASSERT_EQ(a.returnCode, 0) << ServerConsole();
  EXPECT_EQ(a.count1, 0);
  ColumnVector row[kRowColumns] = {};
  char text[TB_ROW_BUFFER_SIZE];
  ASSERT_GE(tb::DecodeTbOpRow(a, 1, text, sizeof text, row), 0);
  EXPECT_EQ(tbIntColumn(row[0], -1), 200);
  // Five rows asked, five given, the scan going on; then the rest with the
  // end met after them; then the end alone, answered as a single fetch.
  a = fetch(tb::TB_OP_FETCH_NEXT, 5, 0);
  ASSERT_EQ(a.returnCode, 0);
  EXPECT_EQ(a.flag1, 5);
  EXPECT_EQ(a.count1, 5);
  EXPECT_EQ(a.count2, 0);
  EXPECT_EQ(IdsOf(answer), (std::vector<int>{201, 202, 203, 204, 205}));
  a = fetch(tb::TB_OP_FETCH_NEXT, 255, 0);
  ASSERT_EQ(a.returnCode, 0);
  EXPECT_EQ(a.count1, 14);
  EXPECT_EQ(a.count2, TB_NOT_FOUND);
  EXPECT_EQ(IdsOf(answer).back(), 219);
  a = fetch(tb::TB_OP_FETCH_NEXT, 5, 0);
  EXPECT_EQ(a.returnCode, TB_NOT_FOUND);
  EXPECT_EQ(IdsOf(answer), std::vector<int>{});
  // A resume places the scan as if its key's row had just been returned,
  // either way, for one row or several.
  a = fetch(tb::TB_OP_FETCH_PREV, 3, 210);
  ASSERT_EQ(a.returnCode, 0);
  EXPECT_EQ(IdsOf(answer), (std::vector<int>{209, 208, 207}));
  a = fetch(tb::TB_OP_FETCH_NEXT, 0, 215);
  ASSERT_EQ(a.returnCode, 0);
  ASSERT_GE(tb::DecodeTbOpRow(a, 1, text, sizeof text, row), 0);
  EXPECT_EQ(tbIntColumn(row[0], -1), 216);
  // A resume key that does not decode is refused with 16.
  tb::TbOpFields bad;
  bad.index = t.index;
  bad.handleId = t.handle;
  bad.columns = kRowColumns;
  bad.keyColumns = 1;
  bad.operation = tb::TB_OP_FETCH_NEXT;
  unsigned char garbage[3] = {0x80, 0x00, 0x09};
  bad.row1 = garbage;
  bad.row1Length = 3;
  bad.flag1 = 4;
  bad.flag2 = tb::TB_FETCH_RESUME;
  EXPECT_EQ(Op(bad).returnCode, TB_NOT_AVAILABLE);
  EXPECT_EQ(End(t, true), 2);
}

// The rows of a read-ahead answer, byte for byte: every kind of column the
// network form has (integers of each width at their limits, texts short,
// empty and long, nulls between and after the columns given), written by
// hand from the form (a type byte, then the value big-endian; a text's
// length in two bytes), so that a change of the form or of the answer's
// layout fails here. The agent in this process then reads the same rows
// back through its scan, one call at a time and several in one call.
TEST_F(RawAgent, ARowAnswerCarriesEachRowInTheNetworkFormByteForByte) {
  auto int8 = [](uint8_t v) {
    ColumnVector c{};
    c.type = TB_COL_INT8;
    c.value = v;
    return c;
  };
  auto int16 = [](int16_t v) {
    ColumnVector c{};
    c.type = TB_COL_INT16;
    c.value = static_cast<uint32_t>(static_cast<int32_t>(v));
    return c;
  };
  const std::string longText(140, 'L'), longerText(1000, 'z');
  const ColumnVector null{};
  std::vector<std::vector<ColumnVector>> rows = {
      Row(kRowColumns, {Int32(25000), Str("alpha"), Int32(-7), int8(0), int8(200), int16(-300),
                        localdb::Int64(1, 0x23456789), localdb::Int64(0, 5), null, Str(longText.c_str())}),
      Row(kRowColumns, {Int32(25001), Str(""), Int32(0x7FFFFFFF), Int32(INT32_MIN), int16(32767), int16(0),
                        localdb::Int64(0x80000000u, 1), int8(1)}),
      Row(kRowColumns, {Int32(25002)}),
      Row(kRowColumns, {Int32(25003), Str(longerText.c_str()), Int32(65536), localdb::Int64(0, 0), int16(-32768),
                        null, null, null, null, null, null, null, null, null, Str("end")}),
  };
  {
    tmTxnDesc* t = nullptr;
    TableHandle* h = nullptr;
    ASSERT_EQ(tmBegin(&t), 0) << Console();
    ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
    for (auto& row : rows) ASSERT_EQ(tbInsert(h, row.data()), 0) << ServerConsole();
    ASSERT_EQ(tmEnd(t), 0) << ServerConsole();
  }

  // The rows as the form writes them, each after its two-byte length.
  Bytes expected;
  Bytes row;
  auto be = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) row.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto text = [&](const std::string& t) {
    row.push_back(0x80);
    be(t.size(), 2);
    row.insert(row.end(), t.begin(), t.end());
  };
  auto nulls = [&](int n) { row.insert(row.end(), static_cast<size_t>(n), 0x00); };
  auto done = [&] {
    expected.push_back(static_cast<uint8_t>(row.size() >> 8));
    expected.push_back(static_cast<uint8_t>(row.size()));
    expected.insert(expected.end(), row.begin(), row.end());
    row.clear();
  };
  row.push_back(3), be(25000, 4), text("alpha"), row.push_back(3), be(0xFFFFFFF9u, 4);
  row.push_back(1), row.push_back(0x00), row.push_back(1), row.push_back(0xC8), row.push_back(2), be(0xFED4, 2);
  row.push_back(4), be(0x0000000123456789ull, 8), row.push_back(4), be(5, 8), nulls(1), text(longText), nulls(5);
  done();
  row.push_back(3), be(25001, 4), text(""), row.push_back(3), be(0x7FFFFFFF, 4), row.push_back(3), be(0x80000000u, 4);
  row.push_back(2), be(0x7FFF, 2), row.push_back(2), be(0, 2), row.push_back(4), be(0x8000000000000001ull, 8);
  row.push_back(1), row.push_back(0x01), nulls(7);
  done();
  row.push_back(3), be(25002, 4), nulls(14);
  done();
  row.push_back(3), be(25003, 4), text(longerText), row.push_back(3), be(65536, 4), row.push_back(4), be(0, 8);
  row.push_back(2), be(0x8000, 2), nulls(9), text("end");
  done();

  RawTxn t = Begin();
  ASSERT_NE(t.handle, 0u) << ServerConsole();
  ASSERT_EQ(TbOpCode(Ask(BoundsRequest(t, 25000, 25003))), 0) << ServerConsole();
  ColumnVector low[1] = {Int32(25000)}, high[1] = {Int32(25003)};
  auto answer = Ask(ScanRequest(t, tb::TB_OP_FETCH_NEXT, 255));
  ASSERT_TRUE(answer) << ServerConsole();
  const Bytes& got = answer->bytes;
  // The fixed part: the extended header (TbOp, its whole length), the
  // request's index, handle, operation and counts, then 4 rows asked for
  // 255, the end (2) met after them, and code 0; no name, no row field.
  ASSERT_EQ(got.size(), 70 + expected.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0, 0, 8, 0xA5}));
  EXPECT_EQ(GetFour(got.data() + 4), static_cast<uint32_t>(VERB_TbOp));
  EXPECT_EQ(GetFour(got.data() + 8), static_cast<uint32_t>(got.size()));
  EXPECT_EQ(GetFour(got.data() + 21), t.handle);
  EXPECT_EQ(got[25], tb::TB_OP_FETCH_NEXT);
  Bytes fixed(got.begin() + 26, got.begin() + 70);
  Bytes fixedExpected(44, 0);
  fixedExpected[30 - 26 + 1] = kRowColumns;  // columns
  fixedExpected[32 - 26 + 1] = 1;            // key columns
  fixedExpected[40 - 26 + 1] = 4;            // rows
  fixedExpected[42 - 26] = 255;              // asked for
  fixedExpected[47 - 26 + 1] = TB_NOT_FOUND;  // met after them
  EXPECT_EQ(fixed, fixedExpected);
  EXPECT_EQ(Bytes(got.begin() + 70, got.end()), expected);

  // A fetch by key answers each row with the same bytes in its row field,
  // after the table's name when the request names it; a request of more
  // columns than the table's gets nulls for them, and a key that is not
  // there its request back with code 2. An abbreviation, a floor and a
  // ceiling answer the row they find in the same way, their key count given
  // back. The table holds the rows of the program's other tests too: the
  // keys that find nothing lie beyond all of theirs.
  std::vector<Bytes> each;
  for (size_t at = 0; at < expected.size();) {
    size_t n = static_cast<size_t>(expected[at]) << 8 | expected[at + 1];
    each.emplace_back(expected.begin() + static_cast<long>(at + 2), expected.begin() + static_cast<long>(at + 2 + n));
    at += 2 + n;
  }
  ASSERT_EQ(each.size(), rows.size());
  struct KeyedCase {
    uint8_t operation;
    int key;
    bool named;
    int columns;
    int found;  // the row's key, or 0 for none
  } keyed[] = {{tb::TB_OP_FETCH, 25000, false, kRowColumns, 25000},
               {tb::TB_OP_FETCH, 25001, true, kRowColumns, 25001},
               {tb::TB_OP_FETCH, 25002, true, kRowColumns, 25002},
               {tb::TB_OP_FETCH, 25003, false, kRowColumns, 25003},
               {tb::TB_OP_FETCH, 25003, true, kRowColumns + 2, 25003},
               {tb::TB_OP_FETCH, 25009, true, kRowColumns, 0},
               {tb::TB_OP_ABBREV, 25001, false, kRowColumns, 25001},
               {tb::TB_OP_ABBREV, 25003, true, kRowColumns, 25003},
               {tb::TB_OP_ABBREV, 25009, true, kRowColumns, 0},
               {tb::TB_OP_CEIL, 24000, true, kRowColumns, 25000},
               {tb::TB_OP_CEIL, 25002, false, kRowColumns + 2, 25002},
               {tb::TB_OP_CEIL, 2000000000, false, kRowColumns, 0},
               {tb::TB_OP_FLOOR, 26000, true, kRowColumns, 25003},
               {tb::TB_OP_FLOOR, 25001, false, kRowColumns, 25001},
               {tb::TB_OP_FLOOR, -2000000000, false, kRowColumns, 0}};
  for (const KeyedCase& c : keyed) {
    SCOPED_TRACE(std::to_string(c.operation) + " " + std::to_string(c.key));
    const bool prefix = c.operation != tb::TB_OP_FETCH;
    ColumnVector key[1] = {Int32(c.key)};
    unsigned char keyBytes[16];
    tb::TbOpFields k;
    k.index = t.index;
    k.handleId = t.handle;
    k.operation = c.operation;
    if (c.named) {
      k.name = reinterpret_cast<const unsigned char*>(kRows);
      k.nameLength = static_cast<uint16_t>(std::strlen(kRows));
    }
    k.columns = static_cast<uint16_t>(c.columns);
    k.keyColumns = 1;
    k.count1 = prefix ? 1 : 0;
    k.row1 = keyBytes;
    k.row1Length = static_cast<uint16_t>(tbNetEncodeCols(key, 1, keyBytes, sizeof keyBytes));
    auto answer = Ask(Build([&](unsigned char* o, int n) { return tb::BuildTbOp(k, o, n); }));
    ASSERT_TRUE(answer) << ServerConsole();
    tb::TbOpFields a;
    ASSERT_EQ(tb::ReadTbOp(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a), 0);
    EXPECT_EQ(a.returnCode, c.found != 0 ? 0 : TB_NOT_FOUND);
    if (prefix) {
      EXPECT_EQ(a.operation, c.operation);
      EXPECT_EQ(a.count1, 1);
    }
    EXPECT_EQ(a.nameLength, k.nameLength);
    EXPECT_EQ(a.columns, c.columns);
    Bytes field(a.row1, a.row1 + a.row1Length);
    if (c.found == 0) {
      EXPECT_EQ(field, Bytes(keyBytes, keyBytes + k.row1Length));  // the request's key
      continue;
    }
    Bytes want = each[static_cast<size_t>(c.found - 25000)];
    want.insert(want.end(), static_cast<size_t>(c.columns - kRowColumns), 0x00);
    EXPECT_EQ(field, want);
    EXPECT_EQ(answer->bytes.size(), 70u + k.nameLength + want.size());
  }
  EXPECT_EQ(End(t, true), 2);

  // The agent reads them back as they were written, by single calls and
  // by one call of several rows (held rows checked and decoded as they are
  // taken).
  auto same = [&](const ColumnVector* back, const std::vector<ColumnVector>& sent, const std::string& where) {
    for (int i = 0; i < kRowColumns; ++i) {
      const ColumnVector& a = back[i];
      const ColumnVector& b = sent[static_cast<size_t>(i)];
      EXPECT_EQ(a.type, b.type) << where << " column " << i;
      if (a.type == TB_COL_STRING) {
        EXPECT_EQ(Text(a), Text(b)) << where << " column " << i;
      } else if (a.type == TB_COL_INT64) {
        EXPECT_TRUE(a.high == b.high && a.value == b.value) << where << " column " << i;
      } else if (a.type != TB_COL_NULL) {
        EXPECT_EQ(a.value, b.value) << where << " column " << i;
      }
    }
  };
  tmTxnDesc* txn = nullptr;
  TableHandle* scan = nullptr;
  ASSERT_EQ(tmBegin(&txn), 0);
  ASSERT_EQ(tbOpenScan(txn, kRows, &scan), 0) << ServerConsole();
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<ColumnVector> back = Row(kRowColumns, {});
    char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetchNext(scan, back.data(), buffer, sizeof buffer), 0) << i << ServerConsole();
    same(back.data(), rows[i], "single " + std::to_string(i));
  }
  std::vector<ColumnVector> end = Row(kRowColumns, {});
  char endBuffer[TB_ROW_BUFFER_SIZE];
  EXPECT_EQ(tbFetchNext(scan, end.data(), endBuffer, sizeof endBuffer), TB_NOT_FOUND);
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  std::vector<ColumnVector> many(static_cast<size_t>(kRowColumns) * rows.size());
  std::vector<TbRowRest> rests(rows.size());
  std::vector<std::vector<unsigned char>> texts;  // each call's, kept while its rows are compared
  size_t read = 0;
  while (read < rows.size()) {
    int count = 0;
    texts.emplace_back(4 * TB_ROW_BUFFER_SIZE);
    int rc = tbFetchRowsInTwo(scan, 1, many.data() + read * kRowColumns, kRowColumns, ~0ull, 0,
                              static_cast<int>(rows.size() - read), texts.back().data(),
                              static_cast<int>(texts.back().size()), rests.data() + read, &count);
    ASSERT_EQ(rc, 0) << read << ServerConsole();
    ASSERT_GT(count, 0);
    read += static_cast<size_t>(count);
  }
  for (size_t i = 0; i < rows.size(); ++i)
    same(many.data() + i * kRowColumns, rows[i], "several " + std::to_string(i));
  EXPECT_EQ(tmEnd(txn), 0);
}

// Rows too wide for 255 of them in one read-ahead answer, each of 1,022
// bytes in the network form, so that 32 of them with their lengths fill the
// answer's area to its last byte: every answer but the last holds exactly
// 32, each row byte for byte as the rows written, and the next request goes
// on with the row after the last one sent, so that every row comes once,
// in order, across the answers' ends.
// Requests that come together in one segment are answered each as it is
// answered alone, byte for byte and in order, whatever fails among them:
// the server keeps a transaction's use from one request to the next on it,
// and the commit at a run's end still ends the transaction and frees its
// locks.
TEST_F(RawAgent, RequestsThatComeTogetherAreAnsweredEachAsAlone) {
  RawTxn seed = Begin();
  ASSERT_NE(seed.handle, 0u) << ServerConsole();
  std::vector<Bytes> inserts;
  for (int id = 26000; id < 26010; ++id) inserts.push_back(InsertEntry(seed, id, "together"));
  ASSERT_TRUE(Ask(Batch(0, inserts)));
  ASSERT_EQ(End(seed, false), 1);

  RawTxn t = Begin(), u = Begin();
  ASSERT_NE(t.handle, 0u) << ServerConsole();
  ASSERT_NE(u.handle, 0u) << ServerConsole();
  RawTxn gone = t;
  gone.index.word0 += 1000;
  auto fetch = [](const RawTxn& x, int id, uint32_t handle = 0) { return FetchRequest(x, id, handle); };
  unsigned char garbage[3] = {0x80, 0x00, 0x09};
  tb::TbOpFields bad;
  bad.index = t.index;
  bad.handleId = t.handle;
  bad.operation = tb::TB_OP_FETCH;
  bad.columns = kRowColumns;
  bad.keyColumns = 1;
  bad.row1 = garbage;
  bad.row1Length = 3;
  Bytes undecodable = Build([&](unsigned char* o, int n) { return tb::BuildTbOp(bad, o, n); });
  tb::TbOpFields attr;
  attr.index = t.index;
  attr.handleId = t.handle;
  attr.operation = tb::TB_OP_GET_ATTR;
  Bytes attributes = Build([&](unsigned char* o, int n) { return tb::BuildTbOp(attr, o, n); });
  const char* lockKey = "TOGETHER";
  auto lock = [&](const RawTxn& x, int wait) { return LockRequest(x.index, lockKey, wait); };
  tb::TmUnLockFields unlockFields{};
  unlockFields.index = t.index;
  unlockFields.type = 7;
  unlockFields.nameSpace = 1;
  unlockFields.key = reinterpret_cast<const unsigned char*>(lockKey);
  unlockFields.keyLength = static_cast<uint16_t>(std::strlen(lockKey));
  Bytes unlock = Build([&](unsigned char* o, int n) { return tb::BuildTmUnLock(unlockFields, o, n); });
  Bytes ping = ShortVerb(0x18, {});

  struct Run {
    const char* what;
    std::vector<Bytes> requests;
  };
  const std::vector<Run> runs = {
      {"fetches on one transaction", {fetch(t, 26000), fetch(t, 26001), fetch(t, 26002), fetch(t, 26003)}},
      {"a key not there in the middle", {fetch(t, 26003), fetch(t, 27000), fetch(t, 26004)}},
      {"a handle not opened in the middle", {fetch(t, 26005), fetch(t, 26005, 77), fetch(t, 26006)}},
      {"a transaction not known in the middle", {fetch(t, 26007), fetch(gone, 26007), fetch(t, 26008)}},
      {"a key that does not decode in the middle", {fetch(t, 26001), undecodable, fetch(t, 26002)}},
      {"two transactions in turns", {fetch(t, 26000), fetch(u, 26001), fetch(t, 26002), fetch(u, 26003)}},
      {"a lock, a ping and an unlock among fetches",
       {fetch(t, 26004), lock(t, 1), fetch(t, 26005), ping, unlock, fetch(t, 26006)}},
      {"an attribute request first and last", {attributes, fetch(t, 26009), attributes}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    std::vector<Bytes> alone;
    for (const Bytes& request : run.requests) {
      auto answer = Ask(request);
      ASSERT_TRUE(answer) << ServerConsole();
      alone.push_back(answer->bytes);
    }
    Bytes together;
    for (const Bytes& request : run.requests) together.insert(together.end(), request.begin(), request.end());
    ASSERT_TRUE(peer_->SendRaw(together.data(), together.size()));
    for (size_t i = 0; i < run.requests.size(); ++i) {
      auto answer = peer_->Receive();
      ASSERT_TRUE(answer) << "answer " << i << "\n" << ServerConsole();
      EXPECT_EQ(answer->bytes, alone[i]) << "answer " << i;
    }
  }

  // The lock held, a fetch, the commit and the next begin together: the
  // commit ends the transaction, whose lock the other then takes at once.
  ASSERT_TRUE(Ask(lock(t, 1)));
  auto busy = Ask(lock(u, 0));
  ASSERT_TRUE(busy);
  int32_t code = -1;
  ASSERT_EQ(tb::ReadRC(busy->bytes.data(), static_cast<int>(busy->bytes.size()), &code), 0);
  EXPECT_EQ(code, TM_LOCK_BUSY);
  tb::TmEndFields endFields;
  endFields.index = t.index;
  Bytes together = fetch(t, 26000);
  Bytes end = Build([&](unsigned char* o, int n) { return tb::BuildTmEnd(endFields, o, n); });
  Bytes begin = Build([](unsigned char* o, int n) { return tb::BuildBeginTxn(o, n); });
  together.insert(together.end(), end.begin(), end.end());
  together.insert(together.end(), begin.begin(), begin.end());
  ASSERT_TRUE(peer_->SendRaw(together.data(), together.size()));
  auto fetched = peer_->Receive();
  auto ended = peer_->Receive();
  auto begun = peer_->Receive();
  ASSERT_TRUE(fetched && ended && begun) << ServerConsole();
  tb::TbOpFields row;
  ASSERT_EQ(tb::ReadTbOp(fetched->bytes.data(), static_cast<int>(fetched->bytes.size()), &row), 0);
  EXPECT_EQ(row.returnCode, 0);
  tb::EndTxnFields e{};
  ASSERT_EQ(tb::ReadEndTxn(ended->bytes.data(), static_cast<int>(ended->bytes.size()), &e), 0);
  EXPECT_EQ(e.outcome, 1);
  tb::BeginTxnRespFields next{};
  ASSERT_EQ(tb::ReadBeginTxnResp(begun->bytes.data(), static_cast<int>(begun->bytes.size()), &next), 0);
  auto granted = Ask(lock(u, 0));
  ASSERT_TRUE(granted);
  ASSERT_EQ(tb::ReadRC(granted->bytes.data(), static_cast<int>(granted->bytes.size()), &code), 0);
  EXPECT_EQ(code, 0) << ServerConsole();
  // The ended transaction is known no more; the new one serves.
  auto stale = Ask(fetch(t, 26001));
  ASSERT_TRUE(stale);
  tb::TbOpFields f;
  ASSERT_EQ(tb::ReadTbOp(stale->bytes.data(), static_cast<int>(stale->bytes.size()), &f), 0);
  EXPECT_EQ(f.returnCode, TB_NOT_AVAILABLE);
  RawTxn after;
  after.index = next.index;
  EXPECT_EQ(End(after, false), 1);
  EXPECT_EQ(End(u, false), 1);
}

// A request whose header came with the one before it but whose body comes
// later is read with its transaction's use still held. The agent's restart
// announced on another session meanwhile resets the cache: the transaction
// in use is marked must-abort, and the request finds it aborted, its lock
// freed, as when the use was given back before the read.
TEST_F(RawAgent, AResetWhileARunsNextRequestIsStillArrivingAbortsItsTransaction) {
  RawTxn seed = Begin();
  ASSERT_NE(seed.handle, 0u) << ServerConsole();
  ASSERT_TRUE(Ask(Batch(0, {InsertEntry(seed, 26010, "first"), InsertEntry(seed, 26011, "second")})));
  ASSERT_EQ(End(seed, false), 1);

  RawTxn t = Begin();
  ASSERT_NE(t.handle, 0u) << ServerConsole();
  ASSERT_EQ(Code(Ask(LockRequest(t.index, "RESET"))), 0) << ServerConsole();

  // The first fetch whole and the second's header in one write.
  Bytes first = FetchRequest(t, 26010), second = FetchRequest(t, 26011);
  Bytes head = first;
  head.insert(head.end(), second.begin(), second.begin() + 4);
  ASSERT_TRUE(peer_->SendRaw(head.data(), head.size()));
  auto answered = peer_->Receive();
  ASSERT_TRUE(answered) << ServerConsole();
  tb::TbOpFields a;
  ASSERT_EQ(tb::ReadTbOp(answered->bytes.data(), static_cast<int>(answered->bytes.size()), &a), 0);
  EXPECT_EQ(a.returnCode, 0);

  // The agent's restart, announced on a new session of it with a start
  // long past (the first of 2020, noon): no session of it is older, and
  // every transaction it has is older than the server's reset.
  bool ready = false;
  auto restarted = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready) << ServerConsole();
  tb::CancelOldSessionsFields cf{};
  const PackedDate longPast{120, 1, 1, 12, 0, 0};
  SmConvertToNetDate(longPast, cf.startTime);
  cf.name = reinterpret_cast<const unsigned char*>(kAgentB);
  cf.nameLength = static_cast<uint16_t>(std::strlen(kAgentB));
  ASSERT_TRUE(restarted->Send(Build([&](unsigned char* o, int n) { return tb::BuildCancelOldSessions(cf, o, n); })));
  ASSERT_TRUE(restarted->Send(ShortVerb(0x18, {})));  // Ping: the reset was done before it
  ASSERT_TRUE(restarted->Receive()) << ServerConsole();

  // The rest of the second fetch: its transaction is gone.
  ASSERT_TRUE(peer_->SendRaw(second.data() + 4, second.size() - 4));
  answered = peer_->Receive();
  ASSERT_TRUE(answered) << ServerConsole();
  ASSERT_EQ(tb::ReadTbOp(answered->bytes.data(), static_cast<int>(answered->bytes.size()), &a), 0);
  EXPECT_EQ(a.returnCode, TB_NOT_AVAILABLE) << ServerConsole();
  // Its lock went with it, and both sessions serve on.
  RawTxn next = Begin();
  EXPECT_EQ(Code(Ask(LockRequest(next.index, "RESET"))), 0) << ServerConsole();
  EXPECT_EQ(End(next, false), 1);
  ASSERT_TRUE(restarted->Send(ShortVerb(0x18, {})));
  EXPECT_TRUE(restarted->Receive());
}

// The agent gives up a session whose requests are still waiting at the
// server (its connection ended) and reads on from where its caller is, on
// another session, in the same transaction. Here the given-up session's
// fetch waits behind a lock of another of its transactions that a third
// transaction holds, while the scan is read on another session; once the
// lock is free, that fetch is not served (the scan would skip its rows),
// and the scan goes on where it was.
TEST_F(RawAgent, ARequestOfASessionItsAgentGaveUpDoesNotMoveTheScanItReadsOnElsewhere) {
  constexpr int kFirst = 27000, kRowsSeeded = 40;
  RawTxn seed = Begin();
  ASSERT_NE(seed.handle, 0u) << ServerConsole();
  std::vector<Bytes> inserts;
  for (int id = kFirst; id < kFirst + kRowsSeeded; ++id) inserts.push_back(InsertEntry(seed, id, "row"));
  ASSERT_TRUE(Ask(Batch(0, inserts)));
  ASSERT_EQ(End(seed, false), 1);

  RawTxn t = Begin();
  ASSERT_EQ(TbOpCode(Ask(BoundsRequest(t, kFirst, kFirst + kRowsSeeded - 1))), 0) << ServerConsole();
  const Bytes fetch = ScanRequest(t, tb::TB_OP_FETCH_NEXT, 8);
  // The lock held by a transaction of a session of its own.
  bool ready = false;
  auto holder = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready) << ServerConsole();
  const tmidx held = BeginOn(*holder);
  ASSERT_TRUE(holder->Send(LockRequest(held, "GIVEN.UP")));
  ASSERT_EQ(Code(holder->Receive()), 0) << ServerConsole();

  // The session given up: its request for the lock waits, the fetch behind
  // it, and the agent ends its side of the connection.
  RawTxn w = Begin();
  auto lost = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready) << ServerConsole();
  Bytes both = LockRequest(w.index, "GIVEN.UP", 1);
  both.insert(both.end(), fetch.begin(), fetch.end());
  ASSERT_TRUE(lost->Send(both));
  lost->ShutdownWrite();

  // The scan read on this session meanwhile: its first eight rows.
  std::vector<int> want(8);
  for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = kFirst + i;
  EXPECT_EQ(IdsOf(Ask(fetch)), want) << ServerConsole();

  // The lock freed: the given-up session's thread goes on to its fetch and
  // then to the end of its connection. What came on it holds no rows.
  ASSERT_TRUE(holder->Send(Build([&](unsigned char* o, int n) {
    tb::TmEndFields f;
    f.index = held;
    return tb::BuildTmEnd(f, o, n);
  })));
  ASSERT_TRUE(holder->Receive()) << ServerConsole();
  for (std::optional<zoztest::Verb> v; (v = lost->Receive());)
    EXPECT_NE(v->code(), static_cast<uint32_t>(VERB_TbOp)) << "rows " << ::testing::PrintToString(IdsOf(v));

  // The scan goes on after the eighth row, in the same transaction.
  for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = kFirst + 8 + i;
  EXPECT_EQ(IdsOf(Ask(fetch)), want) << ServerConsole();
  EXPECT_EQ(End(t, true), 2);
  End(w, true);
}

TEST_F(RawAgent, WideRowsFillAnAnswerToItsAreasLastByteAndTheNextGoesOnAfterThem) {
  constexpr int kFirst = 30000, kCount = 100;
  const std::string text(997, 'w');  // 5 + 3 + 997 + 5 + 12 nulls = 1,022 bytes
  std::vector<std::vector<ColumnVector>> rows;
  for (int i = 0; i < kCount; ++i) rows.push_back(Row(kRowColumns, {Int32(kFirst + i), Str(text.c_str()), Int32(i)}));
  {
    tmTxnDesc* t = nullptr;
    TableHandle* h = nullptr;
    ASSERT_EQ(tmBegin(&t), 0) << Console();
    ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
    for (auto& row : rows) ASSERT_EQ(tbInsert(h, row.data()), 0) << ServerConsole();
    ASSERT_EQ(tmEnd(t), 0) << ServerConsole();
  }
  std::vector<Bytes> expected;
  for (auto& row : rows) {
    Bytes net(TB_ROW_BUFFER_SIZE + 64);
    int n = tbNetEncodeCols(row.data(), kRowColumns, net.data(), static_cast<int>(net.size()));
    ASSERT_EQ(n, 1022);
    net.resize(static_cast<size_t>(n));
    expected.push_back(net);
  }
  ASSERT_EQ(32 * (2 + 1022), tb::TB_FETCH_AREA);

  RawTxn t = Begin();
  ASSERT_NE(t.handle, 0u) << ServerConsole();
  ASSERT_EQ(TbOpCode(Ask(BoundsRequest(t, kFirst, kFirst + kCount - 1))), 0) << ServerConsole();
  size_t given = 0;
  std::vector<int> counts;
  for (int trip = 0; trip < kCount && given < rows.size(); ++trip) {
    auto answer = Ask(ScanRequest(t, tb::TB_OP_FETCH_NEXT, 255));
    ASSERT_TRUE(answer) << ServerConsole();
    tb::TbOpFields a;
    ASSERT_EQ(tb::ReadTbOp(answer->bytes.data(), static_cast<int>(answer->bytes.size()), &a), 0);
    ASSERT_EQ(a.returnCode, 0) << ServerConsole();
    const unsigned char* area = nullptr;
    int total = tb::TbFetchRows(answer->bytes.data(), static_cast<int>(answer->bytes.size()), a, &area);
    ASSERT_GT(total, 0);
    int at = 0, count = 0;
    while (at < total) {
      int length = static_cast<int>(GetTwo(area + at));
      ASSERT_LT(given, expected.size());
      ASSERT_LE(at + 2 + length, total);
      EXPECT_EQ(Bytes(area + at + 2, area + at + 2 + length), expected[given]) << "row " << given;
      at += 2 + length;
      ++given;
      ++count;
    }
    EXPECT_EQ(count, a.count1);
    counts.push_back(count);
    EXPECT_EQ(a.count2, given < rows.size() ? 0 : TB_NOT_FOUND) << "after row " << given;
  }
  EXPECT_EQ(given, rows.size());
  EXPECT_EQ(counts, (std::vector<int>{32, 32, 32, 4}));
  EXPECT_EQ(End(t, true), 2);
}

TEST_F(RemoteTables, TheInventoryBatchIsRefusedUnbalancedAndNeverSucceedsWhileItsCallsAreMissing) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  tmidx index = tmGetTmidx(t);
  SessionDescriptor client{};
  unsigned char entry[tb::TB_INVOP_MAX];
  ASSERT_GT(InventoryEntry(index, entry), 0);
  unsigned char batchVerb[41];
  ASSERT_EQ(tb::BeginBatch(1, batchVerb, 41), 41);
  EXPECT_EQ(smQueueInBatch(batchVerb, &client), 18);
  EXPECT_EQ(smQueueInBatch(kClientVerb, &client), 0);
  EXPECT_EQ(smQueueInBatch(kClientVerb, &client), 0);
  EXPECT_EQ(smQueueInBatch(entry, &client), 0);
  uint64_t before = Sent();
  EXPECT_EQ(smFlushSessQueue(&client, index.word0, index.word1), 15);
  EXPECT_EQ(Sent(), before);
  EXPECT_EQ(smQueueInBatch(entry, &client), 0);
  int summary = smFlushSessQueue(&client, index.word0, index.word1);
  EXPECT_NE(summary, 0);
  EXPECT_NE(summary, 15);
  smDestroySessQueue(&client);
  EXPECT_EQ(client.invBatch, nullptr);
  EXPECT_NE(tmEnd(t), 0);
}

// ---------------------------------------------------------------------------
// Scans that read ahead
// ---------------------------------------------------------------------------

TEST_F(RemoteTables, AScanReadsManyRowsATripYetSeesItsOwnChangesTurnsRoundAndEnds) {
  // Rows 100, 102, ... 498 with 300-character texts: more than one answer's
  // area of rows.
  const std::string pad(300, 'p');
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(100, 500, pad.c_str(), &all, &t, &scan, &h)) << Console() << ServerConsole();
  ColumnVector low[1] = {Int32(100)}, high[1] = {Int32(599)};
  int number = 0;
  // The next row's id (its number column in `number`), or minus the code.
  auto step = [&](int direction, int size = TB_ROW_BUFFER_SIZE) { return Step(scan, direction, &number, size); };
  auto change = [&](int id, int value) {
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(id), Str("x"), Int32(value)});
    return tbUpdate(h, row.data(), 2);
  };

  // Every row in order, both ways, in far fewer requests than rows (a
  // request of one row is 78 bytes).
  for (int direction : {1, -1}) {
    ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
    uint64_t before = Sent();
    std::vector<int> ids;
    int id = 0;
    while ((id = step(direction)) > 0) ids.push_back(id);
    EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
    std::vector<int> expected = all;
    if (direction < 0) expected.assign(all.rbegin(), all.rend());
    EXPECT_EQ(ids, expected) << direction;
    EXPECT_LT(Sent() - before, all.size() * 78 / 10) << direction;
  }
  // After the end a row inserted behind it is found, then the end again.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  while (step(1) > 0) {
  }
  ASSERT_EQ(Insert(h, 500, "late", 500), 0);
  EXPECT_EQ(step(1), 500);
  EXPECT_EQ(step(1), -TB_NOT_FOUND);

  // Changes of the transaction ahead of the scan, while rows are held
  // (after 20 rows the scan has read up to 146): a row deleted is not
  // returned, one inserted is, one updated comes with its new value.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(step(1), 100 + 2 * i);
  std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(142)});
  EXPECT_EQ(tbDelete(h, gone.data(), nullptr, 0), 0);
  EXPECT_EQ(Insert(h, 141, "new", 141), 0);
  EXPECT_EQ(change(144, 7777), 0);
  EXPECT_EQ(step(1), 140);
  EXPECT_EQ(step(1), 141);
  EXPECT_EQ(step(1), 144);
  EXPECT_EQ(number, 7777);
  EXPECT_EQ(step(1), 146);  // with 148, 150 and 152 held
  // Turning round gives the row before the last one returned, and back.
  EXPECT_EQ(step(-1), 144);
  EXPECT_EQ(step(-1), 141);
  EXPECT_EQ(step(-1), 140);
  EXPECT_EQ(step(1), 141);
  EXPECT_EQ(step(1), 144);
  EXPECT_EQ(step(1), 146);
  EXPECT_EQ(step(1), 148);
  // A change behind the scan does not make it repeat a row.
  EXPECT_EQ(change(146, 1), 0);
  EXPECT_EQ(step(1), 150);
  // A row the caller's buffer cannot take answers 17; the scan goes on.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(step(1), 152 + 2 * i);
  EXPECT_EQ(step(1, 40), -TB_COMM_FAILURE);
  EXPECT_EQ(step(1), 174);
  // A fetch by key leaves the scan where it was.
  EXPECT_EQ(Fetch(scan, 300), 0);
  EXPECT_EQ(step(1), 176);
  EXPECT_EQ(tbCloseScan(t, scan), 0);
  tmAbort(t);
}

TEST_F(RemoteTables, ALongScanAsksAheadYetSeesChangesTurnsRoundAndEndsWithItsTransaction) {
  // 1,000 short rows 3000, 3002, ... 4998 (past the other tests' rows):
  // answers of up to 255 rows, the next asked for while the caller takes the
  // rows of one.
  constexpr int kBase = 3000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 2000, "r", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(9999)};
  int number = 0;
  auto step = [&](int direction) { return Step(scan, direction, &number); };
  auto rest = [&](int direction) {
    std::vector<int> ids;
    int id = 0;
    while ((id = step(direction)) >= 0) ids.push_back(id);
    EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
    return ids;
  };
  auto from = [&](int first, int direction) {
    std::vector<int> ids;
    for (int id : all)
      if (direction > 0 ? id >= first : id <= first) ids.push_back(id);
    if (direction < 0) std::reverse(ids.begin(), ids.end());
    return ids;
  };

  // Both ways whole, in few requests.
  for (int direction : {1, -1}) {
    ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
    uint64_t before = Sent();
    EXPECT_EQ(rest(direction), from(direction > 0 ? kBase : kBase + 1998, direction)) << direction;
    EXPECT_LT(Sent() - before, 20u * 100u) << direction;
  }

  // Changes of the transaction ahead of the scan while the next rows are
  // asked for (after 300 rows): seen, as with one row a request.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(step(1), kBase + 2 * i);
  std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(kBase + 900)});
  EXPECT_EQ(tbDelete(h, gone.data(), nullptr, 0), 0);
  EXPECT_EQ(Insert(h, kBase + 901, "new", 901), 0);
  std::vector<ColumnVector> changed = Row(kRowColumns, {Int32(kBase + 1200), Str("x"), Int32(7777)});
  EXPECT_EQ(tbUpdate(h, changed.data(), 2), 0);
  std::vector<int> expected = from(kBase + 600, 1);
  expected.erase(std::find(expected.begin(), expected.end(), kBase + 900));
  expected.insert(std::find(expected.begin(), expected.end(), kBase + 902), kBase + 901);
  std::vector<int> ids;
  int id = 0;
  while ((id = step(1)) >= 0) {
    ids.push_back(id);
    if (id == kBase + 1200) {
      EXPECT_EQ(number, 7777);
    }
  }
  EXPECT_EQ(ids, expected);
  all = expected;
  for (int i = 0; i < 300; ++i) all.insert(all.begin() + i, kBase + 2 * i);

  // Turning round, a fetch by key and new bounds while the next rows are
  // asked for.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(step(1), all[static_cast<size_t>(i)]);
  EXPECT_EQ(step(-1), all[298]);
  EXPECT_EQ(step(-1), all[297]);
  EXPECT_EQ(step(1), all[298]);
  for (int i = 299; i < 600; ++i) ASSERT_EQ(step(1), all[static_cast<size_t>(i)]);
  EXPECT_EQ(Fetch(scan, kBase + 1500), 0);
  EXPECT_EQ(step(1), all[600]);
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  EXPECT_EQ(rest(1), all);

  // New bounds on a scan that read before ask for its first rows with them,
  // in its last direction: a change, a fetch by key, the other direction or
  // bounds again before the first row is taken still give the scan from its
  // bounds.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  EXPECT_EQ(Insert(h, kBase + 1, "early", 1), 0);
  EXPECT_EQ(step(1), kBase);
  EXPECT_EQ(step(1), kBase + 1);
  std::vector<ColumnVector> early = Row(kRowColumns, {Int32(kBase + 1)});
  EXPECT_EQ(tbDelete(h, early.data(), nullptr, 0), 0);
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  EXPECT_EQ(Fetch(scan, kBase + 1500), 0);
  EXPECT_EQ(step(1), all[0]);
  EXPECT_EQ(step(1), all[1]);
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  EXPECT_EQ(step(-1), all.back());
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  std::vector<int> backward(all.rbegin(), all.rend());
  EXPECT_EQ(rest(-1), backward);
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  EXPECT_EQ(rest(1), all);
  ColumnVector narrowLow[1] = {Int32(kBase + 10)}, narrowHigh[1] = {Int32(kBase + 13)};
  ASSERT_EQ(tbSearchBounds(scan, narrowLow, 1, 0, narrowHigh, 1, 0), 0);
  EXPECT_EQ(rest(1), (std::vector<int>{kBase + 10, kBase + 12}));

  // A fresh handle told the direction of its scan asks for its first rows
  // with its first bounds: read that way, the other way first, or after a
  // change of the transaction, the scan gives the rows from its bounds; a
  // scan with no row in its bounds ends at once.
  for (int told : {1, -1}) {
    for (int first : {told, -told}) {
      for (bool change : {false, true}) {
        SCOPED_TRACE(std::to_string(told) + " " + std::to_string(first) + (change ? " changed" : ""));
        TableHandle* fresh = nullptr;
        ASSERT_EQ(tbOpenScan(t, kRows, &fresh), 0) << Console();
        tbScanDirection(fresh, told);
        ASSERT_EQ(tbSearchBounds(fresh, low, 1, 0, high, 1, 0), 0) << Console();
        std::vector<int> want = all;
        if (change) {
          EXPECT_EQ(Insert(h, kBase + 3, "early", 3), 0);
          want.insert(want.begin() + 2, kBase + 3);
        }
        if (first < 0) std::reverse(want.begin(), want.end());
        std::vector<int> got;
        int id = 0;
        while ((id = Step(fresh, first, &number)) >= 0) got.push_back(id);
        EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
        EXPECT_EQ(got, want);
        if (change) {
          std::vector<ColumnVector> key = Row(kRowColumns, {Int32(kBase + 3)});
          EXPECT_EQ(tbDelete(h, key.data(), nullptr, 0), 0);
        }
        EXPECT_EQ(tbCloseScan(t, fresh), 0);
      }
    }
  }
  {
    TableHandle* fresh = nullptr;
    ASSERT_EQ(tbOpenScan(t, kRows, &fresh), 0) << Console();
    tbScanDirection(fresh, 1);
    ColumnVector noneLow[1] = {Int32(kBase + 1)}, noneHigh[1] = {Int32(kBase + 1)};
    ASSERT_EQ(tbSearchBounds(fresh, noneLow, 1, 0, noneHigh, 1, 0), 0) << Console();
    EXPECT_EQ(Step(fresh, 1, &number), -TB_NOT_FOUND) << Console();
    EXPECT_EQ(tbCloseScan(t, fresh), 0);
  }

  // The transaction ends while the next rows are asked for: every session
  // goes back to the pool, and the next transaction reads as ever.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(step(1), all[static_cast<size_t>(i)]);
  EXPECT_EQ(tmEnd(t), 0) << Console() << ServerConsole();
  EXPECT_EQ(BusyPoolSessions(), 0);
  EXPECT_EQ(Exists(kBase + 1500), 0);
  EXPECT_EQ(Exists(kBase + 900), TB_NOT_FOUND);
}

TEST_F(RemoteTables, TwoRequestsAskedAheadGiveTheRowsOfOneAtATimeWhateverComesBetween) {
  // 2,000 rows 20000, 20002, ... 23998. From the answer of 8 rows on (8
  // rows into the scan) two requests are asked ahead on the scan's session,
  // then one more each time an answer is taken. Between two rows, at places
  // where none, one or two answers were taken, a change of the transaction
  // ahead of the scan, a turn round, a fetch by key on the scan's handle,
  // new bounds, the scan's close, the transaction's end, or the session
  // lost: the rows are those one row a request gives, and every session
  // goes back to the pool.
  constexpr int kBase = 20000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 4000, "w", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ASSERT_EQ(tmEnd(t), 0);
  ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 9999)};
  // The rows of the scan to its end (an error as minus its code, once).
  auto rest = [this](TableHandle* on, std::vector<int>* got) {
    int number = 0, id = 0, errors = 0;
    while ((id = Step(on, 1, &number)) >= 0 || (id != -TB_NOT_FOUND && ++errors == 1)) got->push_back(id);
    EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
  };
  enum What { kChange, kTurn, kFetch, kBounds, kClose, kEnd, kLost };
  const char* names[] = {"change", "turn", "fetch", "bounds", "close", "end", "lost"};
  for (What what : {kChange, kTurn, kFetch, kBounds, kClose, kEnd, kLost}) {
    for (int at : {8, 9, 40, 41, 100, 168, 169, 500}) {
      SCOPED_TRACE(std::string(names[what]) + " after " + std::to_string(at));
      ASSERT_EQ(tmBegin(&t), 0);
      ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0) << Console();
      ASSERT_EQ(tbOpen(t, kRows, &h), 0);
      ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
      std::vector<int> got, want(all.begin(), all.begin() + at);
      int number = 0;
      for (int i = 0; i < at; ++i) got.push_back(Step(scan, 1, &number));
      switch (what) {
        case kChange: {
          // Ahead of the scan: in the answers asked ahead, and past them.
          std::vector<int> rows = all;
          for (int id : {kBase + 2 * at + 61, kBase + 2 * at + 701, kBase + 3501}) {
            EXPECT_EQ(Insert(h, id, "new", id), 0);
            rows.insert(std::lower_bound(rows.begin(), rows.end(), id), id);
          }
          std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(kBase + 2 * at + 300)});
          EXPECT_EQ(tbDelete(h, gone.data(), nullptr, 0), 0);
          rows.erase(std::find(rows.begin(), rows.end(), kBase + 2 * at + 300));
          want.insert(want.end(), std::upper_bound(rows.begin(), rows.end(), want.back()), rows.end());
          rest(scan, &got);
          break;
        }
        case kTurn:
          got.push_back(Step(scan, -1, &number));
          got.push_back(Step(scan, -1, &number));
          want.push_back(all[static_cast<size_t>(at - 2)]);
          want.push_back(all[static_cast<size_t>(at - 3)]);
          want.insert(want.end(), all.begin() + at - 2, all.end());
          rest(scan, &got);
          break;
        case kFetch:
          EXPECT_EQ(Fetch(scan, kBase + 1500), 0);
          want.insert(want.end(), all.begin() + at, all.end());
          rest(scan, &got);
          break;
        case kBounds:
          ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
          want.insert(want.end(), all.begin(), all.end());
          rest(scan, &got);
          break;
        case kClose:
        case kEnd:
          if (what == kClose) {
            EXPECT_EQ(tbCloseScan(t, scan), 0);
          } else {
            EXPECT_EQ(tmEnd(t), 0) << Console() << ServerConsole();
            EXPECT_EQ(BusyPoolSessions(), 0);
            ASSERT_EQ(tmBegin(&t), 0);
          }
          ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0) << Console();
          ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
          want.insert(want.end(), all.begin(), all.end());
          rest(scan, &got);
          break;
        case kLost: {
          // The connection of the scan's session (the one pool session in
          // use) goes: the rows held still serve, the answer in flight
          // fails the call, and the next resumes after the last row given.
          const int aborted = LoseTheSessionInUse();
          EXPECT_EQ(aborted, 1);
          rest(scan, &got);
          auto failed = std::find(got.begin(), got.end(), -TB_COMM_FAILURE);
          EXPECT_NE(failed, got.end());
          if (failed != got.end()) got.erase(failed);
          want.insert(want.end(), all.begin() + at, all.end());
          break;
        }
      }
      EXPECT_EQ(got, want) << Console() << ServerConsole();
      tmAbort(t);
      EXPECT_EQ(BusyPoolSessions(), 0);
    }
  }
  EXPECT_EQ(Exists(kBase + 2 * 40 + 61), TB_NOT_FOUND);
}

// A scan told that it reads the whole range of its bounds
// (tbScanWholeRange) sends the requests for its first rows with its bounds
// and keeps more of them in flight: whatever comes between two rows (a
// change of the transaction ahead of the scan, the same bounds again, the
// scan's close, the transaction's end, the session lost), its rows are
// those of the same calls without it, and of one row a request: ranges of
// 0, 1, 8, 40, 1,000 and 1,200 rows (four full answers, then eight
// requests in flight for the fifth), both ways, at places where none, one
// or several of its answers were taken. Every session goes back to the pool.
TEST_F(RemoteTables, AScanToldItReadsItsWholeRangeGivesTheRowsOfTheCallsWithoutIt) {
  constexpr int kBase = 44000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 2400, "whole", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ASSERT_EQ(tmEnd(t), 0);
  enum What { kPlain, kChange, kBounds, kClose, kEnd, kLost };
  const char* names[] = {"plain", "change", "bounds", "close", "end", "lost"};
  // The rest of the scan to its end (an error as minus its code, once).
  auto rest = [this](TableHandle* on, int direction, std::vector<int>* got) {
    int number = 0, id = 0, errors = 0;
    while ((id = Step(on, direction, &number)) >= 0 || (id != -TB_NOT_FOUND && ++errors == 1)) got->push_back(id);
    EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
  };
  for (int rows : {0, 1, 8, 40, 1000, 1200}) {
    // A range of no row lies between two rows.
    const int lowId = rows == 0 ? kBase + 1 : kBase, highId = rows == 0 ? kBase + 1 : kBase + 2 * rows - 1;
    ColumnVector low[1] = {Int32(lowId)}, high[1] = {Int32(highId)};
    for (int direction : {1, -1}) {
      std::vector<int> range(all.begin(), all.begin() + rows);
      if (direction < 0) std::reverse(range.begin(), range.end());
      for (What what : {kPlain, kChange, kBounds, kClose, kEnd, kLost}) {
        for (int at : {0, 1, 8, 40, 168, 255, 500, 765, 1020, 1100}) {
          if (at > 0 && at >= rows) continue;
          SCOPED_TRACE(std::string(names[what]) + " after " + std::to_string(at) + " of " + std::to_string(rows) +
                       ", direction " + std::to_string(direction));
          // The rows expected: the `at` first, then the rest as the case
          // leaves it.
          std::vector<int> want(range.begin(), range.begin() + at), after = range;
          // Ahead of the scan, in its range and in answers asked ahead: two
          // rows inserted, one deleted.
          std::vector<int> inserted, deleted;
          if (what == kChange) {
            for (int k : {at + 3, at + 150})
              if (k < rows) inserted.push_back(range[static_cast<size_t>(k)] + direction);
            if (at + 60 < rows) deleted.push_back(range[static_cast<size_t>(at + 60)]);
            for (int id : inserted) after.insert(std::find(after.begin(), after.end(), id - direction) + 1, id);
            for (int id : deleted) after.erase(std::find(after.begin(), after.end(), id));
          }
          if (what == kBounds || what == kClose || what == kEnd)
            want.insert(want.end(), range.begin(), range.end());
          else
            want.insert(want.end(), at == 0 ? after.begin() : std::find(after.begin(), after.end(), want.back()) + 1,
                        after.end());
          std::vector<int> gotOf[2];
          uint64_t boundsSent[2] = {};
          for (bool whole : {false, true}) {
            SCOPED_TRACE(whole ? "whole" : "not told");
            std::vector<int>& got = gotOf[whole ? 1 : 0];
            auto open = [&] {
              ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0) << Console();
              tbScanDirection(scan, direction);
              if (whole) tbScanWholeRange(scan);
              ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0) << Console();
            };
            ASSERT_EQ(tmBegin(&t), 0);
            ASSERT_EQ(tbOpen(t, kRows, &h), 0);
            uint64_t before = Sent();
            open();
            // The first bounds of a scan of whole ranges carry three
            // requests for its first rows; without it only the first.
            boundsSent[whole ? 1 : 0] = Sent() - before;
            int number = 0;
            for (int i = 0; i < at; ++i) got.push_back(Step(scan, direction, &number));
            switch (what) {
              case kPlain: break;
              case kChange:
                for (int id : inserted) EXPECT_EQ(Insert(h, id, "new", id), 0);
                for (int id : deleted) {
                  std::vector<ColumnVector> key = Row(kRowColumns, {Int32(id)});
                  EXPECT_EQ(tbDelete(h, key.data(), nullptr, 0), 0);
                }
                break;
              case kBounds: ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0); break;
              case kClose:
                EXPECT_EQ(tbCloseScan(t, scan), 0);
                open();
                break;
              case kEnd:
                EXPECT_EQ(tmEnd(t), 0) << Console() << ServerConsole();
                EXPECT_EQ(BusyPoolSessions(), 0);
                ASSERT_EQ(tmBegin(&t), 0);
                open();
                break;
              case kLost: {
                // The connection of the scan's session (the one pool session
                // in use, if its requests are in flight) goes: the call that
                // needs an answer of it fails once, and the scan resumes
                // after the last row given.
                const int inUse = LoseTheSessionInUse();
                EXPECT_LE(inUse, 1);
                break;
              }
            }
            if (what != kLost) {
              rest(scan, direction, &got);
              EXPECT_EQ(got, want) << Console() << ServerConsole();
            } else {
              // Every row to the end, the failure of the lost answer once:
              // the database server keeps the transaction when a session
              // breaks while it serves requests sent ahead (the answers lost
              // only read rows).
              int number = 0, id = 0, failures = 0;
              while ((id = Step(scan, direction, &number)) >= 0 || (id == -TB_COMM_FAILURE && ++failures == 1))
                if (id >= 0) got.push_back(id);
              EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
              EXPECT_EQ(got, want) << Console() << ServerConsole();
            }
            tmAbort(t);
            EXPECT_EQ(BusyPoolSessions(), 0);
          }
          EXPECT_EQ(gotOf[1], gotOf[0]);
          const uint64_t fetchBytes = boundsSent[1] > boundsSent[0] ? (boundsSent[1] - boundsSent[0]) / 2 : 0;
          EXPECT_GT(fetchBytes, 0u);
          EXPECT_EQ(boundsSent[1], boundsSent[0] + 2 * fetchBytes);
        }
      }
    }
  }
  EXPECT_EQ(Exists(kBase + 7), TB_NOT_FOUND);
}

// A request of a scan sent and waited for alone (not ahead), whose answer
// is lost after the database server read it: the server may have served
// it, so the next request places the scan after the last row given. The
// server is held (SIGSTOP) while the request waits, the session is lost,
// and the server is let go and ends that session before the scan goes on:
// the rows are those of the scan without the loss, less none.
TEST_F(RemoteTables, ARequestWaitedForAloneWhoseAnswerIsLostIsAskedAgainAfterTheLastRowGiven) {
  constexpr int kBase = 160000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 400, "alone", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 399)};
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0) << Console();
  int number = 0;
  std::vector<int> got;
  for (int i = 0; i < 10; ++i) got.push_back(Step(scan, 1, &number));
  // Turned round: the rows read ahead are dropped, and the next requests
  // (one row, then four) go alone, each answered before the next.
  got.push_back(Step(scan, -1, &number));
  const int pid = Server().process()->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(zoztest::WaitStopped(pid, 20000));
  int lostRc = 0;
  const uint64_t sentBefore = Sent();
  std::thread asking([&] { lostRc = Step(scan, -1, &number); });
  // Once the request is in the server's socket, its session goes.
  EXPECT_TRUE(Poll([&] { return Sent() > sentBefore; })) << Console();
  const int severed = ServerCount(479);
  EXPECT_EQ(LoseTheSessionInUse(), 1);
  asking.join();
  EXPECT_EQ(lostRc, -TB_COMM_FAILURE) << Console();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(Poll([&] { return ServerCount(479) > severed; })) << ServerConsole();
  int id = 0;
  while ((id = Step(scan, -1, &number)) >= 0) got.push_back(id);
  EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
  std::vector<int> want(all.begin(), all.begin() + 10);
  for (int i = 8; i >= 0; --i) want.push_back(all[static_cast<size_t>(i)]);
  EXPECT_EQ(got, want) << Console() << ServerConsole();
  tmAbort(t);
  EXPECT_EQ(BusyPoolSessions(), 0);
}

// A scan of whole ranges keeps four requests in flight, two more sent each
// time two remain, until four of its answers came full (255 rows): its
// range is then a long one, and it keeps eight, four more sent each time
// four remain. Counted by the fetches it sent (the bytes its session sent
// over one fetch's), after each answer taken, over 3,000 rows both ways:
// after the first answer two more (5 sent), after the third two (7), after
// the fourth five (12: eight in flight), after the eighth four (16), and
// the rows are the range's. A range of 1,000 rows (four answers, the last
// not full) never keeps more than four: 7 sent in all.
TEST_F(RemoteTables, AScanOfWholeRangesKeepsEightRequestsInFlightOnceItsRangeIsLong) {
  constexpr int kBase = 100000, kLong = 3000, kAnswer = 255;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 2 * kLong, "long", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ASSERT_EQ(tmEnd(t), 0);
  struct Case {
    int rows;
    // The fetches sent in all (three with the bounds) once k answers were
    // taken, from k = 1.
    std::vector<int> sent;
  };
  const Case cases[] = {{kLong, {5, 5, 7, 12, 12, 12, 12, 16}}, {1000, {5, 5, 7, 7}}};
  for (const Case& c : cases) {
    for (int direction : {1, -1}) {
      SCOPED_TRACE(std::to_string(c.rows) + " rows, direction " + std::to_string(direction));
      std::vector<int> range(all.begin(), all.begin() + c.rows);
      if (direction < 0) std::reverse(range.begin(), range.end());
      ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 2 * c.rows - 1)};
      ASSERT_EQ(tmBegin(&t), 0);
      ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0) << Console();
      tbScanDirection(scan, direction);
      tbScanWholeRange(scan);
      ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0) << Console();
      const uint64_t afterBounds = Sent();
      std::vector<int> got;
      std::vector<uint64_t> bytes;  // sent since the bounds, as the first row of each answer was taken
      int number = 0, id = 0;
      while ((id = Step(scan, direction, &number)) >= 0) {
        got.push_back(id);
        if (got.size() % kAnswer == 1) bytes.push_back(Sent() - afterBounds);
      }
      EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
      EXPECT_EQ(got, range);
      // bytes[k]: k + 1 answers taken; the first sent two more fetches.
      ASSERT_GE(bytes.size(), c.sent.size());
      ASSERT_GT(bytes[0], 0u);
      const uint64_t fetch = bytes[0] / 2;
      for (size_t k = 0; k < c.sent.size(); ++k) {
        EXPECT_EQ(bytes[k] % fetch, 0u) << "after " << k + 1 << " answers";
        EXPECT_EQ(3 + bytes[k] / fetch, static_cast<uint64_t>(c.sent[k])) << "after " << k + 1 << " answers";
      }
      tmAbort(t);
      EXPECT_EQ(BusyPoolSessions(), 0);
    }
  }
}

// The bounds a scan takes next, named before its rows end (tbNextBounds):
// they go with the request for their first rows as soon as the answer of
// the current bounds' last rows comes, so that the call that sets them sends
// nothing, and what the server received over both scans is what it receives
// without them. Whatever comes between that answer and the call (a change
// of the transaction, the rows held taken again after a change, a fetch
// past the end, a fetch by key, other bounds, the transaction's end), the
// rows are those of the calls alone, and every session goes back to the
// pool. Bounds A of 300 rows (its end in its fifth answer, with a request
// still in flight behind it) or of 5 (its end in its first), then B.
TEST_F(RemoteTables, TheNextBoundsGoAheadOfTheirCallAndGiveTheRowsTheCallsAloneGive) {
  constexpr int kBase = 27000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 1000, "n", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ASSERT_EQ(tmEnd(t), 0);
  auto ids = [&](int from, int to, int direction) {
    std::vector<int> v;
    for (int id : all)
      if (id >= from && id <= to) v.push_back(id);
    if (direction < 0) std::reverse(v.begin(), v.end());
    return v;
  };
  auto rest = [this](TableHandle* on, int direction, std::vector<int>* got) {
    int number = 0, id = 0, errors = 0;
    while ((id = Step(on, direction, &number)) >= 0 || (id != -TB_NOT_FOUND && ++errors == 1)) got->push_back(id);
    EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
  };
  ColumnVector bLow[1] = {Int32(kBase + 600)}, bHigh[1] = {Int32(kBase + 999)};
  ColumnVector cLow[1] = {Int32(kBase + 10)}, cHigh[1] = {Int32(kBase + 14)};
  enum What { kPlain, kUnnamed, kChange, kChangeSent, kChangeHeld, kPastEnd, kFetch, kOther, kEnd, kLost };
  const char* names[] = {"plain", "unnamed", "change", "change sent", "change held", "past end",
                         "fetch", "other",   "end",    "lost"};
  uint64_t sentUnnamed[2][2] = {}, sentNamed[2][2] = {};
  for (int direction : {1, -1}) {
    for (int aRows : {300, 5}) {
      for (What what : {kUnnamed, kPlain, kChange, kChangeSent, kChangeHeld, kPastEnd, kFetch, kOther, kEnd, kLost}) {
        SCOPED_TRACE(std::string(names[what]) + ", " + std::to_string(aRows) + " rows, direction " +
                     std::to_string(direction));
        ColumnVector aLow[1] = {Int32(kBase)}, aHigh[1] = {Int32(kBase + 2 * aRows - 1)};
        ASSERT_EQ(tmBegin(&t), 0);
        ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0) << Console();
        ASSERT_EQ(tbOpen(t, kRows, &h), 0);
        tbScanDirection(scan, direction);
        uint64_t start = Sent();
        ASSERT_EQ(tbSearchBounds(scan, aLow, 1, 0, aHigh, 1, 0), 0);
        if (what != kUnnamed) tbNextBounds(scan, bLow, 1, 0, bHigh, 1, 0);
        std::vector<int> got, want = ids(kBase, kBase + 2 * aRows - 1, direction);
        int number = 0;
        // All of A but its last two rows: the answer of its end has come.
        for (size_t i = 0; i + 2 < want.size(); ++i) got.push_back(Step(scan, direction, &number));
        bool setB = true;
        if (what == kChangeHeld) {
          // Between the last two rows held: they are read again.
          int between = (want[want.size() - 2] + want[want.size() - 1]) / 2;
          EXPECT_EQ(Insert(h, between, "new", between), 0);
          want.insert(want.end() - 1, between);
        }
        rest(scan, direction, &got);
        switch (what) {
          case kChange:
          case kChangeSent:
            // Into B, after its first rows were asked for.
            EXPECT_EQ(Insert(h, kBase + 601, "new", 601), 0);
            if (what == kChangeSent) {
              tmidx index = tmGetTmidx(t);
              EXPECT_EQ(smFlushOpQueueImmediate(index.word0, index.word1), 0);
            }
            break;
          case kPastEnd:
            got.push_back(Step(scan, direction, &number));
            want.push_back(-TB_NOT_FOUND);
            break;
          case kFetch:
            EXPECT_EQ(Fetch(scan, kBase + 2), 0);
            break;
          case kOther:
            setB = false;
            ASSERT_EQ(tbSearchBounds(scan, cLow, 1, 0, cHigh, 1, 0), 0);
            rest(scan, direction, &got);
            for (int id : ids(kBase + 10, kBase + 14, direction)) want.push_back(id);
            break;
          case kEnd:
            setB = false;
            EXPECT_EQ(tmEnd(t), 0) << Console() << ServerConsole();
            EXPECT_EQ(BusyPoolSessions(), 0);
            ASSERT_EQ(tmBegin(&t), 0);
            break;
          case kLost: {
            // The connection of the session the bounds went on (the one
            // pool session in use) goes: they go again with the call.
            const int inUse = LoseTheSessionInUse();
            EXPECT_EQ(inUse, 1);
            break;
          }
          default: break;
        }
        if (setB) {
          uint64_t before = Sent();
          ASSERT_EQ(tbSearchBounds(scan, bLow, 1, 0, bHigh, 1, 0), 0);
          // Taken as they came (after a change sent since, the first rows
          // asked behind them are not used: the bounds go again with the
          // next request); a change queued since goes with the call, as it
          // goes before any bounds (its answer is theirs), and any other
          // call on the handle between took their answers and left them
          // to be sent with the call.
          if (what == kPlain || what == kChangeSent) EXPECT_EQ(Sent() - before, 0u) << "not sent ahead";
          else EXPECT_GT(Sent() - before, 0u);
          rest(scan, direction, &got);
          std::vector<int> b = ids(kBase + 600, kBase + 999, direction);
          if (what == kChange || what == kChangeSent) {
            b.push_back(kBase + 601);
            std::sort(b.begin(), b.end());
            if (direction < 0) std::reverse(b.begin(), b.end());
          }
          want.insert(want.end(), b.begin(), b.end());
        }
        if (what == kUnnamed || what == kPlain)
          (what == kUnnamed ? sentUnnamed : sentNamed)[direction > 0][aRows == 5] = Sent() - start;
        EXPECT_EQ(got, want) << Console() << ServerConsole();
        tmAbort(t);
        EXPECT_EQ(BusyPoolSessions(), 0);
      }
      // The same requests, named or not.
      EXPECT_EQ(sentNamed[direction > 0][aRows == 5], sentUnnamed[direction > 0][aRows == 5]);
      EXPECT_GT(sentNamed[direction > 0][aRows == 5], 0u);
    }
  }
  EXPECT_EQ(Exists(kBase + 601), TB_NOT_FOUND);
}

// A transaction that says it ends once its scan's range is read: its
// commit goes behind the last answer (the caller's tmEnd sends nothing)
// where nothing of it was changed since the offer; what the caller does in
// it before then (halfway through 1,000 rows) gives what it gives without
// the offer, and what it asks after then fails without being sent.
TEST_F(RemoteTables, AnEndOfferedBehindAScansLastRowsGivesWhatTheEndAloneGives) {
  constexpr int kBase = 32000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 2000, "e", &all, &t, &scan, &h)) << Console() << ServerConsole();
  ASSERT_EQ(tmEnd(t), 0);
  enum What { kAlone, kOffered, kReadFirst, kNamedNext, kFetchBefore, kChangeBefore, kChangeBeforeAborted,
              kSentChangeAborted, kWithdrawn, kAbortAfter, kFetchAfter, kChangeAfter };
  struct Case {
    What what;
    const char* name;
    bool early;  // the caller's end sends nothing
  };
  const Case cases[] = {
      {kAlone, "no offer", false},
      {kOffered, "offered", true},
      {kReadFirst, "offered once read", true},
      {kNamedNext, "next bounds named", true},
      {kFetchBefore, "a fetch before the end", true},
      {kChangeBefore, "a change before the end", false},
      {kChangeBeforeAborted, "a change before the end, aborted", false},
      {kSentChangeAborted, "a change sent at once before the end, aborted", false},
      {kWithdrawn, "withdrawn", false},
      {kAbortAfter, "aborted after the end", true},
      {kFetchAfter, "a fetch after the end", true},
      {kChangeAfter, "a change after the end", true},
  };
  ColumnVector nextLow[1] = {Int32(kBase + 1900)}, nextHigh[1] = {Int32(kBase + 1999)};
  int fresh = kBase + 2001;  // rows the cases insert, outside the ranges read
  for (int rows : {5, 1000}) {
    for (const Case& k : cases) {
      // Five rows come with the bounds' answer: the end goes with them, so
      // a call after the first row comes after it.
      const bool midway = k.what == kFetchBefore || k.what == kChangeBefore || k.what == kChangeBeforeAborted ||
                          k.what == kSentChangeAborted || k.what == kWithdrawn;
      if (midway && rows < 100) continue;
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(rows) + " rows");
      ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 2 * rows - 1)};
      ASSERT_EQ(tmBegin(&t), 0);
      ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0) << Console();
      ASSERT_EQ(tbOpen(t, kRows, &h), 0);
      tbScanDirection(scan, 1);
      ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
      if (k.what != kAlone && k.what != kReadFirst) tbEndOnceRead(scan, 1);
      if (k.what == kNamedNext) tbNextBounds(scan, nextLow, 1, 0, nextHigh, 1, 0);
      std::vector<int> got, want(all.begin(), all.begin() + rows);
      int number = 0, id = 0;
      for (int i = 0; i < rows / 2; ++i) got.push_back(Step(scan, 1, &number));
      const int inserted = fresh;
      fresh += 2;
      if (k.what == kFetchBefore) {
        EXPECT_EQ(Fetch(h, kBase + 2), 0);
      }
      if (k.what == kChangeBefore || k.what == kChangeBeforeAborted) {
        EXPECT_EQ(Insert(h, inserted, "new", 1), 0);
      }
      if (k.what == kSentChangeAborted) {
        // A table whose changes are never queued: it goes now, and the
        // abort, not a commit, ends the transaction.
        TableHandle* direct = nullptr;
        ASSERT_EQ(tbOpen(t, kNeverQueued, &direct), 0);
        std::vector<ColumnVector> row = Row(kNeverQueuedColumns, {Int32(inserted), Str("E"), Int32(1)});
        EXPECT_EQ(tbInsert(direct, row.data()), 0);
      }
      if (k.what == kWithdrawn) tbEndOnceRead(scan, 0);
      while ((id = Step(scan, 1, &number)) >= 0) got.push_back(id);
      EXPECT_EQ(id, -TB_NOT_FOUND) << Console() << ServerConsole();
      if (k.what == kNamedNext) {
        ASSERT_EQ(tbSearchBounds(scan, nextLow, 1, 0, nextHigh, 1, 0), 0);
        while ((id = Step(scan, 1, &number)) >= 0) got.push_back(id);
        EXPECT_EQ(id, -TB_NOT_FOUND);
        for (int v : all)
          if (v >= kBase + 1900) want.push_back(v);
      }
      if (k.what == kReadFirst) tbEndOnceRead(scan, 2);
      // After the end went: nothing more is asked of the server in the
      // transaction, each call fails with its code.
      const uint64_t asked = Sent();
      if (k.what == kFetchAfter) {
        EXPECT_NE(Fetch(h, kBase + 2), 0);
      }
      if (k.what == kChangeAfter) {
        EXPECT_NE(Insert(h, inserted, "new", 1), 0);
      }
      EXPECT_EQ(Sent(), asked) << "asked of the server after its end";
      EXPECT_EQ(got, want);
      const uint64_t before = Sent();
      if (k.what == kChangeBeforeAborted || k.what == kAbortAfter) tmAbort(t);
      else EXPECT_EQ(tmEnd(t), 0) << Console() << ServerConsole();
      EXPECT_EQ(Sent() == before, k.early);
      EXPECT_EQ(BusyPoolSessions(), 0);
      EXPECT_EQ(Exists(inserted), k.what == kChangeBefore ? 0 : TB_NOT_FOUND);

    }
  }
}

// A column as a call gave it: its type and value, or its text.
std::string Shown(const ColumnVector& c) {
  if (c.type == TB_COL_STRING) return "s" + Text(c);
  return std::to_string(c.type) + ":" + std::to_string(c.high) + ":" + std::to_string(c.value);
}

TEST_F(RemoteTables, SeveralRowsACallAreTheRowsOfOneAtATimeDecodedInTwoSteps) {
  // 400 rows 6000, 6002, ... 6798 with texts of 0 to 299 bytes, read one a
  // call, then several a call (their columns asked for in two steps, into
  // buffers that hold a few rows or less than one), both ways.
  constexpr int kBase = 6000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
  for (int id = kBase; id < kBase + 800; id += 2)
    ASSERT_EQ(Insert(h, id, std::string(static_cast<size_t>(id * 7 % 300), static_cast<char>('a' + id % 26)).c_str(),
                     id % 3 == 0 ? -id : id),
              0);
  ASSERT_EQ(tmEnd(t), 0);
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 999)};
  auto shown = [](const ColumnVector* row) {
    std::vector<std::string> columns;
    for (int c = 0; c < kRowColumns; ++c) columns.push_back(Shown(row[c]));
    return columns;
  };
  for (int direction : {1, -1}) {
    SCOPED_TRACE(direction);
    std::vector<std::vector<std::string>> one;
    ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
    for (;;) {
      std::vector<ColumnVector> row = Row(kRowColumns, {});
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = direction > 0 ? tbFetchNext(scan, row.data(), buffer, sizeof buffer)
                             : tbFetchPrev(scan, row.data(), buffer, sizeof buffer);
      if (rc != 0) {
        ASSERT_EQ(rc, TB_NOT_FOUND);
        break;
      }
      one.push_back(shown(row.data()));
    }
    ASSERT_EQ(one.size(), 400u);
    // Every row again, several a call.
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::vector<std::vector<std::string>> many;
    ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
    int most = 0;  // rows of one call
    for (;;) {
      int maxRows = 1 + static_cast<int>(next() % 40);
      // 310 bytes hold the longest text, not the row as it travelled.
      int size = std::vector<int>{TB_ROW_BUFFER_SIZE, 4 * 1952, 310, 700}[next() % 4];
      uint64_t wanted = next() & ((1u << kRowColumns) - 1);
      // A call of every few asks for nothing at once: its rows are checked
      // as far as their keys, the rest by the decode of the rest.
      if (next() % 4 == 0) wanted = 0;
      std::vector<ColumnVector> rows(static_cast<size_t>(maxRows * kRowColumns));
      std::vector<TbRowRest> rests(static_cast<size_t>(maxRows));
      std::vector<unsigned char> buffer(static_cast<size_t>(size));
      int count = 0;
      int rc = tbFetchRowsInTwo(scan, direction, rows.data(), kRowColumns, wanted, ~wanted, maxRows, buffer.data(),
                                size, rests.data(), &count);
      if (rc != 0) {
        ASSERT_EQ(rc, TB_NOT_FOUND);
        EXPECT_EQ(count, 0);
        break;
      }
      ASSERT_GE(count, 1);
      ASSERT_LE(count, maxRows);
      most = std::max(most, count);
      for (int r = 0; r < count; ++r) {
        ColumnVector* row = rows.data() + r * kRowColumns;
        const TbRowRest* rest = &rests[static_cast<size_t>(r)];
        // The columns left for later came decoded in the pass that checked
        // the row (unless none was wanted at once), and the decode of the
        // rest leaves them so.
        ASSERT_LT(many.size(), one.size());
        if (wanted != 0 || rest->key == nullptr) {
          EXPECT_EQ(shown(row), one[many.size()]);
        }
        ASSERT_EQ(tbDecodeRest(rest, ~wanted, row, nullptr, 0), 0);
        EXPECT_EQ(shown(row), one[many.size()]);
        // The stored key, where the row came as it travelled, is its id's.
        int length = 0;
        const unsigned char* key = tbRestKey(rest, 1, &length);
        if (rest->key != nullptr) {
          ASSERT_NE(key, nullptr);
          ColumnVector id = Int32(tbIntColumn(row[0], -1));
          unsigned char expected[16];
          int n = tbNetEncodeCols(&id, 1, expected, sizeof expected);
          EXPECT_EQ(std::vector<unsigned char>(key, key + length), std::vector<unsigned char>(expected, expected + n));
        }
        many.push_back(shown(row));
      }
    }
    EXPECT_EQ(many, one);
    EXPECT_GT(most, 1);
  }
  // A change of the transaction between two calls: the rows held are not
  // used, and the next call sees it.
  ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
  std::vector<ColumnVector> rows(static_cast<size_t>(8 * kRowColumns));
  std::vector<TbRowRest> rests(8);
  std::vector<unsigned char> buffer(4 * 1952);
  int count = 0;
  ASSERT_EQ(tbFetchRowsInTwo(scan, 1, rows.data(), kRowColumns, ~0ull, 0, 8, buffer.data(),
                             static_cast<int>(buffer.size()), rests.data(), &count),
            0);
  int last = tbIntColumn(rows[static_cast<size_t>((count - 1) * kRowColumns)], -1);
  EXPECT_EQ(Insert(h, last + 1, "new", 0), 0);
  ASSERT_EQ(tbFetchRowsInTwo(scan, 1, rows.data(), kRowColumns, ~0ull, 0, 8, buffer.data(),
                             static_cast<int>(buffer.size()), rests.data(), &count),
            0);
  EXPECT_EQ(tbIntColumn(rows[0], -1), last + 1);
  EXPECT_EQ(Text(rows[1]), "new");
  tmAbort(t);
}

// Rows of several shapes (texts of 0 to 900 bytes, null and negative
// numbers) read several a call in place, both ways, in calls of several
// sizes and with new bounds between two calls: every row of a call is not
// copied into the call's buffer (its texts and stored key lie in the
// handle's copy of the answer), and the rows of the call before are still
// whole when a call took the next answer, or the bounds' first rows.
TEST_F(RemoteTables, RowsReadInPlaceStayWholeWhileTheNextCallsRowsAreRead) {
  constexpr int kBase = 28000, kCount = 700;
  const int kTextLengths[] = {0, 1, 15, 16, 17, 255, 256, 900};
  auto text = [&](int id) {
    size_t length = static_cast<size_t>(kTextLengths[(id / 2) % 8]);
    std::string t(length, 'a');
    for (size_t i = 0; i < length; ++i) t[i] = static_cast<char>('a' + (id + static_cast<int>(i) * 7) % 26);
    return t;
  };
  auto number = [](int id) { return id % 10 == 0 ? std::string("null") : std::to_string(id % 3 == 0 ? -id : id); };
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0) << ServerConsole();
  for (int id = kBase; id < kBase + 2 * kCount; id += 2) {
    std::string tx = text(id);
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(id), Str(tx.c_str())});
    if (number(id) != "null") row[2] = Int32(std::stoi(number(id)));
    ASSERT_EQ(tbInsert(h, row.data()), 0) << id;
  }
  ASSERT_EQ(tmEnd(t), 0);
  // What a row read shows of its id, text and number, its rest decoded and
  // its stored key checked; "copied" when its texts lie in `buffer`.
  auto shown = [](ColumnVector* row, const TbRowRest* rest, const std::vector<unsigned char>& buffer) {
    if (tbDecodeRest(rest, ~0ull, row, nullptr, 0) != 0) return std::string("bad rest");
    std::string s = std::to_string(tbIntColumn(row[0], -1)) + "/" + Text(row[1]) + "/" +
                    (row[2].type == TB_COL_NULL ? std::string("null") : std::to_string(tbIntColumn(row[2], 0)));
    const unsigned char* begin = buffer.data();
    const unsigned char* end = begin + buffer.size();
    auto inside = [&](const void* p) {
      return p != nullptr && static_cast<const unsigned char*>(p) >= begin && static_cast<const unsigned char*>(p) < end;
    };
    if (inside(rest->key) || inside(row[1].pointer)) s += " copied";
    int length = 0;
    const unsigned char* key = tbRestKey(rest, 1, &length);
    ColumnVector id = Int32(tbIntColumn(row[0], -1));
    unsigned char expected[16];
    int n = tbNetEncodeCols(&id, 1, expected, sizeof expected);
    if (key == nullptr || std::vector<unsigned char>(key, key + length) != std::vector<unsigned char>(expected, expected + n))
      s += " wrong key";
    return s;
  };
  auto expected = [&](int id) { return std::to_string(id) + "/" + text(id) + "/" + number(id); };
  struct Call {
    std::vector<ColumnVector> rows;
    std::vector<TbRowRest> rests;
    std::vector<unsigned char> buffer;
    std::vector<int> ids;
  };
  const int kMaxRows[] = {1, 5, 32, 7, 255, 40};
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0);
  for (int direction : {1, -1}) {
    SCOPED_TRACE(direction);
    ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 2 * kCount)};
    ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
    int next = direction > 0 ? kBase : kBase + 2 * (kCount - 1);
    int calls = 0, rebounds = 0;
    Call before, now;
    for (;; ++calls) {
      int maxRows = kMaxRows[calls % 6];
      now.rows.assign(static_cast<size_t>(maxRows * kRowColumns), ColumnVector{});
      now.rests.assign(static_cast<size_t>(maxRows), TbRowRest{});
      now.buffer.assign(TB_ROW_BUFFER_SIZE, 0);
      now.ids.clear();
      int count = 0;
      int rc = tbFetchRowsInPlace(scan, direction, now.rows.data(), kRowColumns, 1, ~1ull, maxRows, now.buffer.data(),
                                  static_cast<int>(now.buffer.size()), now.rests.data(), &count);
      if (rc == TB_NOT_FOUND) break;
      ASSERT_EQ(rc, 0) << calls << ServerConsole();
      ASSERT_GE(count, 1);
      for (int r = 0; r < count; ++r) {
        ASSERT_EQ(shown(now.rows.data() + r * kRowColumns, &now.rests[static_cast<size_t>(r)], now.buffer),
                  expected(next))
            << "call " << calls << " row " << r;
        now.ids.push_back(next);
        next += 2 * direction;
      }
      // The call before's rows, as it gave them.
      for (size_t r = 0; r < before.ids.size(); ++r)
        ASSERT_EQ(shown(before.rows.data() + r * kRowColumns, &before.rests[r], before.buffer),
                  expected(before.ids[r]))
            << "call " << calls - 1 << " row " << r << " after the next call";
      std::swap(before, now);
      if (calls % 9 == 8) {
        // New bounds from the row after the last one read, with their first
        // rows held: the last call's rows stay whole through them and the
        // next call.
        ColumnVector from[1] = {Int32(next)};
        ASSERT_EQ(direction > 0 ? tbSearchBounds(scan, from, 1, 0, high, 1, 0)
                                : tbSearchBounds(scan, low, 1, 0, from, 1, 0),
                  0);
        ++rebounds;
      }
    }
    EXPECT_EQ(next, direction > 0 ? kBase + 2 * kCount : kBase - 2);
    EXPECT_GT(rebounds, 2);
  }
  tmAbort(t);
}

// ---------------------------------------------------------------------------
// Kills
// ---------------------------------------------------------------------------

// The agent killed between a flush and its commit: a child in the agent
// role inserts, flushes, reports and waits to be killed.
class AgentChild : public dbclienttest::ClientFixture {};

TEST_F(AgentChild, DISABLED_InsertAndWait) {
  const char* port = std::getenv("ZOZTEST_DB_PORT");
  if (port == nullptr) GTEST_SKIP();
  UseRealClient(kDbServer);
  tbSetBackendVector(nullptr);
  tb::SmDbClientTablesInit();
  smSetServExchangeVector(nullptr);
  ccInitServExchanges();
  OutboundFixture::Define(kDbServer, std::atoi(port));
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  for (int id = 20; id < 23; ++id) {
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(id), Str("killed"), Int32(id)});
    ASSERT_EQ(tbInsert(h, row.data()), 0);
  }
  std::vector<ColumnVector> probe = Row(kRowColumns, {Int32(21)});
  ASSERT_EQ(tbFetch(h, probe.data(), nullptr, 0), 0);  // the flush
  std::printf("FLUSHED\n");
  std::fflush(stdout);
  pkDelayThread(120000);
  _exit(0);
}

TEST_F(RemoteTables, AKilledAgentsRowsGoWithItsRestartAndAKilledServerKeepsOnlyWhatWasCommitted) {
  zoztest::TempDir agentDir;
  zoztest::ProcOptions po;
  po.dir = agentDir.path();
  po.program = zoztest::SelfPath();
  po.setEnv["ZOZTEST_DB_PORT"] = std::to_string(port());
  po.setEnv["TMPDIR"] = agentDir.path();  // the killed child's scratch folders go with this one
  po.timeoutMs = 60000;
  zoztest::Process agent({"--gtest_filter=AgentChild.DISABLED_InsertAndWait", "--gtest_also_run_disabled_tests"},
                         po);
  ASSERT_TRUE(agent.waitForOutput("FLUSHED", 30000)) << agent.out() << agent.err();
  kill(agent.pid(), SIGKILL);
  agent.wait(10000);
  // The agent's restart announcement ends what its earlier run began.
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  PackedDate later{};
  LocalDate(&later);
  later = IncrDate(later, 1);
  DateToBytes(later, options->startTime);
  ASSERT_EQ(smCancelOldSess(), 0) << Console();
  // The announcement has no answer: the server aborts while this agent goes on.
  for (int id = 20; id < 23; ++id)
    EXPECT_TRUE(Poll([&] { return Exists(id) == TB_NOT_FOUND; }, 20000)) << id << ServerConsole();

  // A commit that returned 0 survives the server's kill; a transaction
  // flushed but not committed does not.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ASSERT_EQ(Insert(h, 30, "kept", 30), 0);
  ASSERT_EQ(tmEnd(t), 0);
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ASSERT_EQ(Insert(h, 31, "lost", 31), 0);
  ASSERT_EQ(Fetch(h, 31), 0);
  Server().Kill();
  tmAbort(t);
  RestartServer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Exists(30), 0) << Console() << ServerConsole();
  EXPECT_EQ(Exists(31), TB_NOT_FOUND);
}

}  // namespace

namespace {

// What a fetch answered: its code, and for a row found its columns shown.
std::string FetchShown(int rc, const ColumnVector* row, int columns) {
  std::string s = std::to_string(rc);
  if (rc != 0) return s;
  for (int c = 0; c < columns; ++c)
    s += "|" + std::to_string(row[c].type) + ":" +
         (row[c].type == TB_COL_STRING ? Text(row[c]) : std::to_string(tbIntColumn(row[c], -1)));
  return s;
}

// The Triggers rows of `ids` fetched together through `h`: the call's
// code, with the rows in *rows (their texts in *texts) and their codes.
int FetchIds(TableHandle* h, const std::vector<int>& ids, std::vector<ColumnVector>* rows, std::vector<char>* texts,
             std::vector<int>* codes) {
  rows->clear();
  for (int id : ids) {
    std::vector<ColumnVector> r = Row(kRowColumns, {Int32(id)});
    rows->insert(rows->end(), r.begin(), r.end());
  }
  texts->assign(ids.size() * TB_ROW_BUFFER_SIZE, 0);
  codes->assign(ids.size(), -1);
  return tbFetchKeys(h, rows->data(), kRowColumns, static_cast<int>(ids.size()), texts->data(), TB_ROW_BUFFER_SIZE,
                     codes->data());
}

}  // namespace

TEST_F(RemoteTables, FetchesOfSeveralKeysAnswerEachKeyAsItsOwnFetchDoes) {
  // Triggers rows 9100, 9102, ... 9298 (past the other cases' rows: the
  // suite's server keeps what each case committed) with texts of 1 to 900
  // characters, and Server.Information rows under names of 1 to 200
  // characters.
  constexpr int kBase = 9000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *names = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ASSERT_EQ(tbOpen(t, kNames, &names), 0);
  for (int id = kBase + 100; id < kBase + 300; id += 2)
    ASSERT_EQ(Insert(h, id, std::string(1 + (id * 37) % 900, static_cast<char>('a' + id % 26)).c_str(), id), 0);
  std::vector<std::string> keys;
  for (int n : {1, 2, 7, 30, 64, 120, 200}) keys.push_back(std::string(static_cast<size_t>(n), 'K') + "N");
  for (size_t i = 0; i < keys.size(); i += 2) {
    std::vector<ColumnVector> row = Row(kNamesColumns, {Str(keys[i].c_str()), Int32(static_cast<int>(i))});
    ASSERT_EQ(tbInsert(names, row.data()), 0);
  }
  ASSERT_EQ(tmEnd(t), 0) << Console() << ServerConsole();

  // The keys in the order asked: found and missing mixed, one repeated.
  std::vector<int> ids;
  for (int id = kBase + 97; id < kBase + 303; id += 3) ids.push_back(id);
  ids.push_back(kBase + 100);
  ids.push_back(kBase + 100);
  // Each key's fetch alone and all at once give the same answers: in a
  // fresh transaction, then after changes of that transaction (queued ones
  // among them), which the fetches must see.
  auto compare = [&](tmTxnDesc* txn, const char* when) {
    TableHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(tbOpen(txn, kRows, &a), 0);
    ASSERT_EQ(tbOpen(txn, kNames, &b), 0);
    std::vector<ColumnVector> rows;
    std::vector<char> texts;
    std::vector<int> codes;
    ASSERT_EQ(FetchIds(a, ids, &rows, &texts, &codes), 0);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<ColumnVector> one = Row(kRowColumns, {Int32(ids[i])});
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = tbFetch(a, one.data(), buffer, sizeof buffer);
      EXPECT_EQ(FetchShown(codes[i], &rows[i * kRowColumns], 3), FetchShown(rc, one.data(), 3))
          << when << " id " << ids[i] << Console() << ServerConsole();
    }
    // Text keys of several sizes, with more keys than one trip takes.
    std::vector<std::string> asked;
    for (int round = 0; round < 6; ++round) asked.insert(asked.end(), keys.begin(), keys.end());
    std::vector<ColumnVector> named;
    for (const std::string& k : asked) {
      std::vector<ColumnVector> r = Row(kNamesColumns, {Str(k.c_str())});
      named.insert(named.end(), r.begin(), r.end());
    }
    std::vector<char> nameTexts(asked.size() * TB_ROW_BUFFER_SIZE);
    std::vector<int> nameCodes(asked.size(), -1);
    ASSERT_EQ(tbFetchKeys(b, named.data(), kNamesColumns, static_cast<int>(asked.size()), nameTexts.data(),
                          TB_ROW_BUFFER_SIZE, nameCodes.data()),
              0);
    for (size_t i = 0; i < asked.size(); ++i) {
      std::vector<ColumnVector> one = Row(kNamesColumns, {Str(asked[i].c_str())});
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = tbFetch(b, one.data(), buffer, sizeof buffer);
      EXPECT_EQ(FetchShown(nameCodes[i], &named[i * kNamesColumns], 2), FetchShown(rc, one.data(), 2))
          << when << " name of " << asked[i].size();
    }
  };
  ASSERT_EQ(tmBegin(&t), 0);
  compare(t, "fresh");
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(kBase + 106)});
  ASSERT_EQ(tbDelete(h, gone.data(), nullptr, 0), 0);
  ASSERT_EQ(Insert(h, kBase + 103, "new", kBase + 103), 0);
  std::vector<ColumnVector> changed = Row(kRowColumns, {Int32(kBase + 112), Str("x"), Int32(7777)});
  ASSERT_EQ(tbUpdate(h, changed.data(), 2), 0);
  compare(t, "after changes");
  {
    // The changes are seen by the keys fetched together.
    std::vector<ColumnVector> rows;
    std::vector<char> texts;
    std::vector<int> codes;
    ASSERT_EQ(FetchIds(h, {kBase + 103, kBase + 106, kBase + 112}, &rows, &texts, &codes), 0);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(Text(rows[1]), "new");
    EXPECT_EQ(codes[1], TB_NOT_FOUND);
    EXPECT_EQ(codes[2], 0);
    EXPECT_EQ(tbIntColumn(rows[2 * kRowColumns + 2], -1), 7777);
  }
  tmAbort(t);

  // A server gone: every key fails as its own fetch fails.
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  KillServer();
  std::vector<ColumnVector> rows;
  std::vector<char> texts;
  std::vector<int> codes;
  ASSERT_EQ(FetchIds(h, {kBase + 100, kBase + 101, kBase + 102}, &rows, &texts, &codes), 0);
  int alone = Fetch(h, kBase + 100);
  EXPECT_NE(alone, 0);
  for (int c : codes) EXPECT_TRUE(c == TB_COMM_FAILURE || c == TB_NO_SESSION) << c;
  tmAbort(t);
}

// A scan's close with the keyed fetches of two tables behind it, and several
// opens together: each answer is the one its own call gives, with the queue
// of the transaction empty (one trip) or not (call after call, the queued
// changes seen); a missing table fails its own open and leaves those after
// it unopened; a server gone fails every key.
TEST_F(RemoteTables, AScansCloseWithTheKeyFetchesOfTwoTablesAndOpensTogetherAnswerAsEachAlone) {
  constexpr int kBase = 9600;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *names = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ASSERT_EQ(tbOpen(t, kNames, &names), 0);
  for (int id = kBase; id < kBase + 40; id += 2) ASSERT_EQ(Insert(h, id, "row", id), 0);
  const std::vector<std::string> keys = {"CLOSEFETCH1", "CLOSEFETCH22", "CLOSEFETCH333"};
  for (size_t i = 0; i < keys.size(); i += 2) {
    std::vector<ColumnVector> row = Row(kNamesColumns, {Str(keys[i].c_str()), Int32(static_cast<int>(i))});
    ASSERT_EQ(tbInsert(names, row.data()), 0);
  }
  ASSERT_EQ(tmEnd(t), 0) << Console() << ServerConsole();

  std::vector<int> ids;
  for (int id = kBase - 1; id < kBase + 42; id += 3) ids.push_back(id);
  // The close of a scan of `scan` (or no close at all), then the ids' rows
  // through `a` and the names through `b`, each compared with its own fetch.
  auto compareOne = [&](tmTxnDesc* txn, TableHandle* scan, bool closes, TableHandle* a, TableHandle* b,
                        const std::string& when) {
    ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 10)};
    ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
    int number = 0;
    ASSERT_EQ(Step(scan, 1, &number), kBase) << when;
    std::vector<ColumnVector> rows, named;
    for (int id : ids) {
      std::vector<ColumnVector> r = Row(kRowColumns, {Int32(id)});
      rows.insert(rows.end(), r.begin(), r.end());
    }
    for (const std::string& k : keys) {
      std::vector<ColumnVector> r = Row(kNamesColumns, {Str(k.c_str())});
      named.insert(named.end(), r.begin(), r.end());
    }
    std::vector<char> texts(ids.size() * TB_ROW_BUFFER_SIZE), nameTexts(keys.size() * TB_ROW_BUFFER_SIZE);
    std::vector<int> codes(ids.size(), -1), nameCodes(keys.size(), -1);
    const TbKeyFetches sets[2] = {
        {a, rows.data(), kRowColumns, static_cast<int>(ids.size()), texts.data(), TB_ROW_BUFFER_SIZE, codes.data()},
        {b, named.data(), kNamesColumns, static_cast<int>(keys.size()), nameTexts.data(), TB_ROW_BUFFER_SIZE,
         nameCodes.data()}};
    ASSERT_EQ(tbCloseAndFetchKeys(txn, closes ? scan : nullptr, sets, 2), 0);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<ColumnVector> one = Row(kRowColumns, {Int32(ids[i])});
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = tbFetch(a, one.data(), buffer, sizeof buffer);
      EXPECT_EQ(FetchShown(codes[i], &rows[i * kRowColumns], 3), FetchShown(rc, one.data(), 3))
          << when << " id " << ids[i] << Console() << ServerConsole();
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<ColumnVector> one = Row(kNamesColumns, {Str(keys[i].c_str())});
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = tbFetch(b, one.data(), buffer, sizeof buffer);
      EXPECT_EQ(FetchShown(nameCodes[i], &named[i * kNamesColumns], 2), FetchShown(rc, one.data(), 2))
          << when << " " << keys[i];
    }
    // The handle closed scans again from new bounds; one not closed goes
    // on after its row.
    if (closes) {
      ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
      EXPECT_EQ(Step(scan, 1, &number), kBase) << when;
    } else {
      EXPECT_GT(Step(scan, 1, &number), kBase) << when;
    }
  };
  auto compare = [&](tmTxnDesc* txn, TableHandle* scan, TableHandle* a, TableHandle* b, const char* when) {
    compareOne(txn, scan, true, a, b, when);
    compareOne(txn, scan, false, a, b, std::string(when) + ", no close");
  };
  // Opened together: a handle each, usable; a table that is not there
  // fails at its place and the one after it is not the caller's.
  ASSERT_EQ(tmBegin(&t), 0);
  {
    const char* const tables[4] = {kRows, kNames, "No.Such.Table", kRows};
    TableHandle* opened[4] = {};
    int codes[4] = {-1, -1, -1, -1};
    ASSERT_EQ(tbOpenMany(t, tables, 4, opened, codes), 0);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(codes[2], TB_NO_TABLE);
    EXPECT_EQ(codes[3], TB_NOT_AVAILABLE);
    EXPECT_EQ(opened[3], nullptr);
    ASSERT_TRUE(opened[0] != nullptr && opened[1] != nullptr);
    EXPECT_EQ(Fetch(opened[0], kBase + 2), 0);
    const char* const two[2] = {kRows, kNames};
    TableHandle* more[2] = {};
    int moreCodes[2] = {-1, -1};
    ASSERT_EQ(tbOpenMany(t, two, 2, more, moreCodes), 0);
    ASSERT_EQ(moreCodes[0], 0);
    ASSERT_EQ(moreCodes[1], 0);
    compare(t, opened[0], more[0], more[1], "fresh");
    // A change queued in the transaction: the opens, the close and the
    // fetches go call after call, behind the queue, and see it.
    ASSERT_EQ(Insert(opened[0], kBase + 1, "queued", kBase + 1), 0);
    ASSERT_EQ(tbOpenMany(t, two, 2, more, moreCodes), 0);
    ASSERT_EQ(moreCodes[0], 0);
    ASSERT_EQ(moreCodes[1], 0);
    compare(t, opened[0], more[0], more[1], "after a queued change");
    EXPECT_EQ(Fetch(more[0], kBase + 1), 0);
  }
  tmAbort(t);

  // A server gone: every key fails as its own fetch fails.
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ASSERT_EQ(tbOpen(t, kNames, &names), 0);
  ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 10)};
  ASSERT_EQ(tbSearchBounds(h, low, 1, 0, high, 1, 0), 0);
  KillServer();
  std::vector<ColumnVector> rows;
  for (int id : {kBase, kBase + 2}) {
    std::vector<ColumnVector> r = Row(kRowColumns, {Int32(id)});
    rows.insert(rows.end(), r.begin(), r.end());
  }
  std::vector<char> texts(2 * TB_ROW_BUFFER_SIZE);
  std::vector<int> codes(2, -1);
  const TbKeyFetches set = {h, rows.data(), kRowColumns, 2, texts.data(), TB_ROW_BUFFER_SIZE, codes.data()};
  ASSERT_EQ(tbCloseAndFetchKeys(t, h, &set, 1), 0);
  for (int c : codes) EXPECT_TRUE(c == TB_COMM_FAILURE || c == TB_NO_SESSION) << c;
  tmAbort(t);
}

// Unlocks offered behind a scan's close and the keyed fetches of two tables
// go behind the last request of the last set, whether the close and the
// fetches travel together or call after call (a change queued first): the
// second set is read under the locks too.
TEST_F(RemoteTables, UnlocksOfferedBehindACloseAndTwoSetsOfKeysGoBehindTheLastSet) {
  constexpr int kBase = 9700;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *names = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  for (int id = kBase; id < kBase + 20; ++id) ASSERT_EQ(Insert(h, id, "row", id), 0);
  ASSERT_EQ(tmEnd(t), 0) << Console() << ServerConsole();

  // Every pool session from here goes through the relay.
  roadtest::CountingRelay relay;
  ASSERT_TRUE(relay.Start(Server().port()));
  smHaltTbSessPool();
  OutboundFixture::Define(kDbServer, relay.port());
  constexpr uint32_t kLockType = 77;
  const TmLockAsk locks[2] = {{kLockType, 0, "RIDER1", 6, sLock}, {kLockType, 0, "RIDER2", 6, sLock}};
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a change queued first" : "nothing queued");
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(tbOpen(t, kRows, &h), 0);
    ASSERT_EQ(tbOpen(t, kNames, &names), 0);
    int refused = -1;
    ASSERT_EQ(tmLockInOrder(t, locks, 2, 1, &refused), 0);
    ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 5)};
    ASSERT_EQ(tbSearchBounds(h, low, 1, 0, high, 1, 0), 0);
    int number = 0;
    ASSERT_EQ(Step(h, 1, &number), kBase);
    if (queued) {
      ASSERT_EQ(Insert(h, kBase + 50, "queued", 1), 0);
    }
    std::vector<ColumnVector> rows, named;
    for (int id : {kBase + 1, kBase + 7, kBase + 50}) {
      std::vector<ColumnVector> r = Row(kRowColumns, {Int32(id)});
      rows.insert(rows.end(), r.begin(), r.end());
    }
    std::vector<ColumnVector> r = Row(kNamesColumns, {Str("NO.SUCH.NAME")});
    named.insert(named.end(), r.begin(), r.end());
    std::vector<char> texts(3 * TB_ROW_BUFFER_SIZE), nameTexts(TB_ROW_BUFFER_SIZE);
    std::vector<int> codes(3, -1), nameCodes(1, -1);
    const TbKeyFetches sets[2] = {
        {h, rows.data(), kRowColumns, 3, texts.data(), TB_ROW_BUFFER_SIZE, codes.data()},
        {names, named.data(), kNamesColumns, 1, nameTexts.data(), TB_ROW_BUFFER_SIZE, nameCodes.data()}};
    const long first = relay.Trips();
    tbUnlockBehindNextKeys(t, locks, 2);
    ASSERT_EQ(tbCloseAndFetchKeys(t, h, sets, 2), 0);
    ASSERT_EQ(tbUnlocksRode(), 1);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(codes[2], queued ? 0 : TB_NOT_FOUND);
    EXPECT_EQ(nameCodes[0], TB_NOT_FOUND);
    // The last two verbs sent are the unlocks, and the fetch of the second
    // set comes before them.
    std::vector<uint32_t> sent;
    for (const std::vector<uint32_t>& trip : relay.TripVerbs(first)) sent.insert(sent.end(), trip.begin(), trip.end());
    ASSERT_GE(sent.size(), 7u);
    EXPECT_EQ(sent[sent.size() - 1], static_cast<uint32_t>(VERB_TmUnLock));
    EXPECT_EQ(sent[sent.size() - 2], static_cast<uint32_t>(VERB_TmUnLock));
    EXPECT_EQ(sent[sent.size() - 3], static_cast<uint32_t>(VERB_TbOp));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), static_cast<uint32_t>(VERB_TmUnLock)), 2);
    // The locks are gone: another transaction takes them at once.
    tmTxnDesc* other = nullptr;
    ASSERT_EQ(tmBegin(&other), 0);
    const TmLockAsk exclusive[2] = {{kLockType, 0, "RIDER1", 6, xLock}, {kLockType, 0, "RIDER2", 6, xLock}};
    EXPECT_EQ(tmLockInOrder(other, exclusive, 2, 0, &refused), 0);
    tmAbort(other);
    tmAbort(t);
  }
  smHaltTbSessPool();
  OutboundFixture::Define(kDbServer, Server().port());
}

// A fetch with opens behind it: the fetch's code and row are those of the
// fetch alone; where it answers 0 the opens are those of tbOpenMany (a
// missing table fails at its place, none after it is the caller's), where it
// does not no handle is the caller's; with a change queued in the
// transaction (call after call) the fetch sees it; a server gone fails the
// fetch and gives no handle.
TEST_F(RemoteTables, AFetchWithOpensBehindItAnswersAsTheFetchAndTheOpensAlone) {
  constexpr int kBase = 9800;
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  ASSERT_EQ(Insert(h, kBase, "fetched", kBase + 5), 0);
  ASSERT_EQ(tmEnd(t), 0) << Console() << ServerConsole();

  struct Case {
    const char* what;
    int id;
    bool queued;  // a change queued in the transaction first
    std::vector<const char*> tables;
    int fetchCode;
    std::vector<int> openCodes;
  };
  const Case cases[] = {
      {"found", kBase, false, {kRows, kNames}, 0, {0, 0}},
      {"found, a table missing", kBase, false, {kNames, "No.Such.Table", kRows}, 0,
       {0, TB_NO_TABLE, TB_NOT_AVAILABLE}},
      {"missing", kBase + 1, false, {kRows, kNames}, TB_NOT_FOUND, {TB_NOT_AVAILABLE, TB_NOT_AVAILABLE}},
      {"found behind a queued change", kBase + 2, true, {kRows}, 0, {0}},
      {"missing behind a queued change", kBase + 3, true, {kNames, kRows}, TB_NOT_FOUND,
       {TB_NOT_AVAILABLE, TB_NOT_AVAILABLE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(tbOpen(t, kRows, &h), 0);
    if (c.queued) {
      ASSERT_EQ(Insert(h, kBase + 2, "queued", kBase + 7), 0);
    }
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(c.id)});
    char buffer[TB_ROW_BUFFER_SIZE];
    const int n = static_cast<int>(c.tables.size());
    std::vector<TableHandle*> opened(static_cast<size_t>(n), nullptr);
    std::vector<int> codes(static_cast<size_t>(n), -1);
    ASSERT_EQ(tbFetchAndOpenMany(t, h, row.data(), buffer, sizeof buffer, c.tables.data(), n, opened.data(),
                                 codes.data()),
              c.fetchCode)
        << Console() << ServerConsole();
    EXPECT_EQ(codes, c.openCodes);
    std::string text;
    int number = 0;
    EXPECT_EQ(Fetch(h, c.id, &text, &number), c.fetchCode);
    if (c.fetchCode == 0) {
      EXPECT_EQ(Text(row[1]), text);
      EXPECT_EQ(tbIntColumn(row[2], -1), number);
      EXPECT_EQ(number, c.id == kBase ? kBase + 5 : kBase + 7);
    }
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(c.tables[static_cast<size_t>(i)]);
      EXPECT_EQ(opened[static_cast<size_t>(i)] != nullptr, c.openCodes[static_cast<size_t>(i)] == 0);
      // A handle given is usable: the row through it is the row.
      if (opened[static_cast<size_t>(i)] != nullptr && std::string(c.tables[static_cast<size_t>(i)]) == kRows) {
        EXPECT_EQ(Fetch(opened[static_cast<size_t>(i)], kBase), 0);
      }
    }
    tmAbort(t);
  }
  // Bad counts: nothing fetched or opened.
  {
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(tbOpen(t, kRows, &h), 0);
    std::vector<ColumnVector> row = Row(kRowColumns, {Int32(kBase)});
    char buffer[TB_ROW_BUFFER_SIZE];
    const char* const nine[9] = {kRows, kRows, kRows, kRows, kRows, kRows, kRows, kRows, kRows};
    TableHandle* opened[9] = {};
    int codes[9] = {};
    EXPECT_EQ(tbFetchAndOpenMany(t, h, row.data(), buffer, sizeof buffer, nine, 9, opened, codes), TB_BAD_COUNTS);
    EXPECT_EQ(tbFetchAndOpenMany(t, h, row.data(), buffer, sizeof buffer, nine, 0, opened, codes), TB_BAD_COUNTS);
    tmAbort(t);
  }
  // A server gone: the fetch fails as it fails alone, no handle is given.
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(tbOpen(t, kRows, &h), 0);
  KillServer();
  std::vector<ColumnVector> row = Row(kRowColumns, {Int32(kBase)});
  char buffer[TB_ROW_BUFFER_SIZE];
  const char* const two[2] = {kRows, kNames};
  TableHandle* opened[2] = {};
  int codes[2] = {-1, -1};
  const int rc = tbFetchAndOpenMany(t, h, row.data(), buffer, sizeof buffer, two, 2, opened, codes);
  EXPECT_TRUE(rc == TB_COMM_FAILURE || rc == TB_NO_SESSION) << rc;
  EXPECT_EQ(opened[0], nullptr);
  EXPECT_EQ(opened[1], nullptr);
  tmAbort(t);
}

TEST_F(RemoteTables, ScansAndKeyFetchesEndingAtOrJustPastABatchGiveEveryRowOnce) {
  // 1,000 rows 30000, 30002, ... 31998. A scan's answers hold 8, 32, 128,
  // then 255 rows; fetches by key go TB_FETCH_KEYS_BATCH a trip. Scans of
  // exactly those sums of rows and one more, both ways, and key fetches of
  // a batch less one, a batch, one more and two batches and one more.
  constexpr int kBase = 30000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 2000, "b", &all, &t, &scan, &h)) << Console() << ServerConsole();
  for (int rows : {1, 8, 9, 40, 41, 168, 169, 423, 424, 678, 679, 1000}) {
    for (int direction : {1, -1}) {
      ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 2 * (rows - 1))};
      ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0) << rows;
      std::vector<int> ids;
      int number = 0, id = 0;
      while ((id = Step(scan, direction, &number)) > 0) ids.push_back(id);
      EXPECT_EQ(id, -TB_NOT_FOUND) << rows << " " << direction << Console() << ServerConsole();
      std::vector<int> expected(all.begin(), all.begin() + rows);
      if (direction < 0) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(ids, expected) << rows << " " << direction;
      // After its end the scan answers the end again.
      EXPECT_EQ(Step(scan, direction, &number), -TB_NOT_FOUND) << rows << " " << direction;
    }
  }
  for (int count : {TB_FETCH_KEYS_BATCH - 1, TB_FETCH_KEYS_BATCH, TB_FETCH_KEYS_BATCH + 1,
                    2 * TB_FETCH_KEYS_BATCH + 1}) {
    // Every other key is missing: the last key of a trip is found in some
    // cases and missing in others.
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(kBase + i);
    std::vector<ColumnVector> rows;
    std::vector<char> texts;
    std::vector<int> codes;
    ASSERT_EQ(FetchIds(h, ids, &rows, &texts, &codes), 0);
    for (int i = 0; i < count; ++i) {
      if (ids[i] % 2 == 0) {
        ASSERT_EQ(codes[i], 0) << count << " key " << i << Console() << ServerConsole();
        EXPECT_EQ(Text(rows[static_cast<size_t>(i) * kRowColumns + 1]), "b") << count << " key " << i;
        EXPECT_EQ(tbIntColumn(rows[static_cast<size_t>(i) * kRowColumns + 2], -1), ids[i]) << count << " key " << i;
      } else {
        EXPECT_EQ(codes[i], TB_NOT_FOUND) << count << " key " << i;
      }
    }
  }
  EXPECT_EQ(tbCloseScan(t, scan), 0);
  tmAbort(t);
  EXPECT_EQ(BusyPoolSessions(), 0);
}

TEST_F(RemoteTables, SeveralRowsACallComeWholeAndOnceWhereverAnAnswerOrACallEnds) {
  // 1,000 rows 40000, 40002, ... 41998 read by tbFetchRows, only the id
  // asked for: scans of the sums of the answers' rows (8, 32, 128, 255)
  // and one more, both ways, in calls of 1, 7, 32 and 255 rows, into
  // buffers of one row and of many. Every row comes once, in order, whole;
  // a call gives the rows held, so calls of several rows give several.
  constexpr int kBase = 40000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 2000, "whole", &all, &t, &scan, &h)) << Console() << ServerConsole();
  int most = 0;
  for (int rows : {8, 9, 40, 41, 168, 169, 423, 424, 1000}) {
    for (int direction : {1, -1}) {
      for (int maxRows : {1, 7, 32, 255}) {
        int size = maxRows == 7 ? TB_ROW_BUFFER_SIZE : 64 * 1024;
        SCOPED_TRACE(std::to_string(rows) + " rows, direction " + std::to_string(direction) + ", calls of " +
                     std::to_string(maxRows));
        ColumnVector low[1] = {Int32(kBase)}, high[1] = {Int32(kBase + 2 * (rows - 1))};
        ASSERT_EQ(tbSearchBounds(scan, low, 1, 0, high, 1, 0), 0);
        std::vector<int> ids;
        std::vector<ColumnVector> got(static_cast<size_t>(maxRows * kRowColumns));
        std::vector<unsigned char> texts(static_cast<size_t>(size));
        int rc = 0;
        for (int calls = 0; calls <= rows + 1; ++calls) {
          int count = -1;
          rc = tbFetchRows(scan, direction, got.data(), kRowColumns, 1, maxRows, texts.data(), size, &count);
          if (rc != 0) {
            EXPECT_EQ(count, 0);
            break;
          }
          ASSERT_GE(count, 1);
          ASSERT_LE(count, maxRows);
          most = std::max(most, count);
          for (int r = 0; r < count; ++r) {
            const ColumnVector* row = got.data() + static_cast<size_t>(r) * kRowColumns;
            ids.push_back(tbIntColumn(row[0], -1));
            EXPECT_EQ(Text(row[1]), "whole") << ids.back();
            EXPECT_EQ(tbIntColumn(row[2], -1), ids.back());
          }
        }
        EXPECT_EQ(rc, TB_NOT_FOUND) << Console() << ServerConsole();
        std::vector<int> expected(all.begin(), all.begin() + rows);
        if (direction < 0) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);
        int count = -1;
        EXPECT_EQ(tbFetchRows(scan, direction, got.data(), kRowColumns, 1, maxRows, texts.data(), size, &count),
                  TB_NOT_FOUND);
      }
    }
  }
  EXPECT_GT(most, 32);
  EXPECT_EQ(tbCloseScan(t, scan), 0);
  tmAbort(t);
  EXPECT_EQ(BusyPoolSessions(), 0);
}

// Scans of one transaction bounded together with their first rows
// (tbBoundsAndRowsTogether) give each the rows that its bounds, with their
// flags, and the scan's calls give: rows of a range, none, bounds the wrong
// way round, a low bound passed over (flag 1), more rows than the buffer
// takes (the rest held by its handle, read on by tbFetchNext), a scan of
// another table; with the transaction's own changes queued before them.
// A bad ask is refused with 8, nothing sent.
TEST_F(RemoteTables, ScansBoundedTogetherGiveEachTheRowsOfItsOwnBounds) {
  constexpr int kBase = 70000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *check = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 600, "together", &all, &t, &check, &h)) << Console() << ServerConsole();
  TableHandle* scans[3] = {};
  for (TableHandle*& scan : scans) ASSERT_EQ(tbOpenScan(t, kRows, &scan), 0);
  TableHandle* names = nullptr;
  ASSERT_EQ(tbOpen(t, kNames, &names), 0);
  // The transaction's own changes, queued: row 10 changed, 12 deleted.
  std::vector<ColumnVector> changed = Row(kRowColumns, {Int32(kBase + 10), Str("together"), Int32(7777)});
  ASSERT_EQ(tbUpdate(h, changed.data(), 2), 0);
  std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(kBase + 12)});
  ASSERT_EQ(tbDelete(h, gone.data(), nullptr, 0), 0);
  // Every id of a scan by the bounds and the scan's calls, minus the code
  // that ended it.
  auto byScan = [&](int low, int lowFlag, int high, int highFlag) {
    ColumnVector lo[1] = {Int32(low)}, hi[1] = {Int32(high)};
    std::vector<int> ids;
    EXPECT_EQ(tbSearchBounds(check, lo, 1, lowFlag, hi, 1, highFlag), 0);
    int number = 0, id = 0;
    while ((id = Step(check, 1, &number)) > 0) ids.push_back(id);
    ids.push_back(id);
    return ids;
  };
  struct Scan {
    int low, lowFlag, high, highFlag, maxRows, size, first;  // first: the rows the call gives (-1: some)
  };
  struct Case {
    const char* name;
    std::vector<Scan> scans;
  } cases[] = {
      {"three ranges", {{kBase + 1, 0, kBase + 21, 0, 255, 64 * 1024, 9},
                        {kBase + 100, 1, kBase + 140, 1, 255, 64 * 1024, 19},
                        {kBase, 0, kBase + 598, 0, 255, 64 * 1024, 255}}},
      {"none and the wrong way round", {{kBase + 601, 0, kBase + 700, 0, 255, 64 * 1024, 0},
                                        {kBase + 30, 0, kBase + 20, 0, 255, 64 * 1024, 0}}},
      {"fewer asked, and a buffer that takes a few", {{kBase, 0, kBase + 598, 0, 20, 64 * 1024, 20},
                                                      {kBase, 1, kBase + 598, 0, 255, 2 * TB_ROW_BUFFER_SIZE, -1}}},
      {"one row asked: the bounds, then the scan's call", {{kBase + 4, 0, kBase + 598, 0, 1, TB_ROW_BUFFER_SIZE, 1},
                                                           {kBase + 4, 1, kBase + 8, 0, 255, 64 * 1024, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.scans.size());
    std::vector<std::vector<int>> expected;
    for (const Scan& k : c.scans) expected.push_back(byScan(k.low, k.lowFlag, k.high, k.highFlag));
    ColumnVector lows[3], highs[3];
    std::vector<std::vector<ColumnVector>> rows(3);
    std::vector<std::vector<unsigned char>> texts(3);
    TbScanAsk asks[3] = {};
    for (int i = 0; i < n; ++i) {
      const Scan& k = c.scans[static_cast<size_t>(i)];
      lows[i] = Int32(k.low);
      highs[i] = Int32(k.high);
      rows[static_cast<size_t>(i)].resize(static_cast<size_t>(k.maxRows * kRowColumns));
      texts[static_cast<size_t>(i)].resize(static_cast<size_t>(k.size));
      asks[i] = TbScanAsk{scans[i], &lows[i], 1, k.lowFlag, &highs[i], 1, k.highFlag, k.maxRows,
                          rows[static_cast<size_t>(i)].data(), kRowColumns, texts[static_cast<size_t>(i)].data(),
                          k.size, -1, -1, -1};
    }
    ASSERT_EQ(tbBoundsAndRowsTogether(asks, n), 0) << Console() << ServerConsole();
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("scan " + std::to_string(i));
      const Scan& k = c.scans[static_cast<size_t>(i)];
      EXPECT_EQ(asks[i].bounded, 1);
      std::vector<int> ids;
      for (int r = 0; r < asks[i].count; ++r) {
        const ColumnVector* row = rows[static_cast<size_t>(i)].data() + static_cast<size_t>(r) * kRowColumns;
        ids.push_back(tbIntColumn(row[0], -1));
        EXPECT_EQ(Text(row[1]), "together") << ids.back();
        EXPECT_EQ(tbIntColumn(row[2], -1), ids.back() == kBase + 10 ? 7777 : ids.back());
      }
      if (asks[i].code != 0) {
        EXPECT_EQ(asks[i].count, 0);
        ids.push_back(-asks[i].code);
      } else {
        int number = 0, id = 0;
        while ((id = Step(scans[i], 1, &number)) > 0) ids.push_back(id);
        ids.push_back(id);
      }
      EXPECT_EQ(ids, expected[static_cast<size_t>(i)]);
      if (k.first >= 0) EXPECT_EQ(asks[i].count, k.first);
      else EXPECT_GE(asks[i].count, 2);
    }
  }
  // A scan of another table among them: its own rows (no server row is
  // named so), the other's as before.
  {
    ColumnVector lo[1] = {Str("NO.SUCH.A")}, hi[1] = {Str("NO.SUCH.Z")};
    ColumnVector rlo[1] = {Int32(kBase + 40)}, rhi[1] = {Int32(kBase + 44)};
    std::vector<ColumnVector> named(255 * kNamesColumns), ranged(255 * kRowColumns);
    std::vector<unsigned char> t1(64 * 1024), t2(64 * 1024);
    TbScanAsk asks[2] = {{names, lo, 1, 0, hi, 1, 0, 255, named.data(), kNamesColumns, t1.data(), 65536, -1, -1, -1},
                         {scans[0], rlo, 1, 0, rhi, 1, 0, 255, ranged.data(), kRowColumns, t2.data(), 65536, -1, -1, -1}};
    ASSERT_EQ(tbBoundsAndRowsTogether(asks, 2), 0);
    EXPECT_EQ(asks[0].bounded, 1);
    EXPECT_EQ(asks[0].code, TB_NOT_FOUND);
    EXPECT_EQ(asks[0].count, 0);
    EXPECT_EQ(asks[1].code, 0);
    ASSERT_EQ(asks[1].count, 3);
    EXPECT_EQ(tbIntColumn(ranged[2 * kRowColumns], -1), kBase + 44);
  }
  // Refused before anything is sent.
  uint64_t before = Sent();
  ColumnVector lo[1] = {Int32(kBase)}, hi[1] = {Int32(kBase + 10)};
  std::vector<ColumnVector> got(static_cast<size_t>(256 * kRowColumns));
  std::vector<unsigned char> text(64 * 1024);
  TbScanAsk good{scans[0], lo, 1, 0, hi, 1, 0, 8, got.data(), kRowColumns, text.data(), 65536, -1, -1, -1};
  TbScanAsk bad[] = {good, good, good, good};
  bad[0].maxRows = 0;
  bad[1].maxRows = 256;
  bad[2].size = 100;
  bad[3].rows = nullptr;
  for (const TbScanAsk& b : bad) {
    TbScanAsk asks[2] = {good, b};
    asks[0].handle = scans[1];
    EXPECT_EQ(tbBoundsAndRowsTogether(asks, 2), 8);
  }
  TbScanAsk five[5] = {good, good, good, good, good};
  EXPECT_EQ(tbBoundsAndRowsTogether(five, 5), 8);
  EXPECT_EQ(tbBoundsAndRowsTogether(five, 0), 8);
  EXPECT_EQ(Sent(), before);
  for (TableHandle* scan : scans) EXPECT_EQ(tbCloseScan(t, scan), 0);
  EXPECT_EQ(tbCloseScan(t, check), 0);
  tmAbort(t);
  EXPECT_EQ(BusyPoolSessions(), 0);
}

// New bounds with their first rows (tbBoundsAndRows) give the rows that the
// bounds and the scan's calls give, in windows of one row, some, every row
// and none, in calls asking for fewer rows than the window holds, and into
// a buffer too small for them all (the rest held, read on by tbFetchNext);
// they see the transaction's own changes queued before them; a bad count
// or buffer is refused with 8, nothing sent.
TEST_F(RemoteTables, BoundsWithTheirFirstRowsGiveTheRowsOfTheBoundsAndTheScan) {
  constexpr int kBase = 50000;
  tmTxnDesc* t = nullptr;
  TableHandle *h = nullptr, *scan = nullptr;
  std::vector<int> all;
  ASSERT_TRUE(Rows(kBase, kBase + 600, "ranged", &all, &t, &scan, &h)) << Console() << ServerConsole();
  // Every id of a scan from `low` to `high`: by the bounds and the scan's
  // calls, or by tbBoundsAndRows for `maxRows` into `size` bytes and then
  // the scan's calls; minus the code that ended it after the last.
  auto byScan = [&](int low, int high) {
    ColumnVector lo[1] = {Int32(low)}, hi[1] = {Int32(high)};
    std::vector<int> ids;
    EXPECT_EQ(tbSearchBounds(scan, lo, 1, 0, hi, 1, 0), 0);
    int number = 0, id = 0;
    while ((id = Step(scan, 1, &number)) > 0) ids.push_back(id);
    ids.push_back(id);
    return ids;
  };
  auto byBounds = [&](int low, int high, int maxRows, int size, int* first) {
    ColumnVector lo[1] = {Int32(low)}, hi[1] = {Int32(high)};
    std::vector<ColumnVector> got(static_cast<size_t>(maxRows * kRowColumns));
    std::vector<unsigned char> texts(static_cast<size_t>(size));
    int count = -1;
    int rc = tbBoundsAndRows(scan, lo, 1, hi, 1, maxRows, got.data(), kRowColumns, texts.data(), size, &count);
    *first = count;
    std::vector<int> ids;
    for (int r = 0; r < count; ++r) {
      const ColumnVector* row = got.data() + static_cast<size_t>(r) * kRowColumns;
      ids.push_back(tbIntColumn(row[0], -1));
      EXPECT_EQ(Text(row[1]), "ranged") << ids.back();
      EXPECT_EQ(tbIntColumn(row[2], -1), ids.back() == kBase + 10 ? 7777 : ids.back());
    }
    if (rc != 0) {
      EXPECT_EQ(count, 0);
      ids.push_back(-rc);
      return ids;
    }
    int number = 0, id = 0;
    while ((id = Step(scan, 1, &number)) > 0) ids.push_back(id);
    ids.push_back(id);
    return ids;
  };
  // The transaction's own changes, queued: row 10 changed, 12 deleted.
  std::vector<ColumnVector> changed = Row(kRowColumns, {Int32(kBase + 10), Str("ranged"), Int32(7777)});
  ASSERT_EQ(tbUpdate(h, changed.data(), 2), 0);
  std::vector<ColumnVector> gone = Row(kRowColumns, {Int32(kBase + 12)});
  ASSERT_EQ(tbDelete(h, gone.data(), nullptr, 0), 0);
  struct Case {
    int low, high, maxRows, size, first;  // first: the rows the call gives
  } cases[] = {
      {kBase + 4, kBase + 4, 255, 64 * 1024, 1},       // one row
      {kBase + 1, kBase + 21, 255, 64 * 1024, 9},      // some, the deleted one not among them
      {kBase, kBase + 598, 255, 64 * 1024, 255},       // more than one answer's rows
      {kBase, kBase + 598, 20, 64 * 1024, 20},         // fewer asked for than the window holds
      {kBase, kBase + 598, 255, 2 * TB_ROW_BUFFER_SIZE, -1},  // the buffer takes a few, the rest held
      {kBase, kBase + 598, 1, TB_ROW_BUFFER_SIZE, 1},  // one row: the bounds, then the scan's call
      {kBase + 601, kBase + 700, 255, 64 * 1024, 0},   // none
      {kBase + 30, kBase + 20, 255, 64 * 1024, 0},     // bounds the wrong way round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low - kBase) + " to " + std::to_string(c.high - kBase) + ", " +
                 std::to_string(c.maxRows) + " rows into " + std::to_string(c.size) + " bytes");
    std::vector<int> expected = byScan(c.low, c.high);
    int first = -1;
    EXPECT_EQ(byBounds(c.low, c.high, c.maxRows, c.size, &first), expected) << Console() << ServerConsole();
    if (c.first >= 0) EXPECT_EQ(first, c.first);
    else EXPECT_GE(first, 2);
  }
  // Refused before anything is sent.
  uint64_t before = Sent();
  ColumnVector lo[1] = {Int32(kBase)}, hi[1] = {Int32(kBase + 10)};
  std::vector<ColumnVector> got(static_cast<size_t>(256 * kRowColumns));
  std::vector<unsigned char> texts(64 * 1024);
  int count = -1;
  EXPECT_EQ(tbBoundsAndRows(scan, lo, 1, hi, 1, 0, got.data(), kRowColumns, texts.data(), 65536, &count), 8);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(tbBoundsAndRows(scan, lo, 1, hi, 1, 256, got.data(), kRowColumns, texts.data(), 65536, &count), 8);
  EXPECT_EQ(tbBoundsAndRows(scan, lo, 1, hi, 1, 8, got.data(), kRowColumns, texts.data(), 100, &count), 8);
  EXPECT_EQ(tbBoundsAndRows(scan, lo, 1, hi, 1, 8, nullptr, kRowColumns, texts.data(), 65536, &count), 8);
  EXPECT_EQ(Sent(), before);
  EXPECT_EQ(tbCloseScan(t, scan), 0);
  tmAbort(t);
  EXPECT_EQ(BusyPoolSessions(), 0);
}
