// No-query restores across the storage agent and its database server: this
// process is the agent and runs the sinks, its database server is this test
// program started again in the server role, where the restore's list builder
// runs. The server's console defines a FILE class, a sequential pool and its
// three volumes; the objects' rows in the sequential store are seeded on
// those volumes, the agent's sinks read them through the volume contents
// and the server's list builder places them through the same rows. The
// agent's session hands the sent descriptors to the test.
//
// The server side takes its requests through files in its directory: a
// request starts a restore there (its row made, its builder started) and
// the answer gives the restore's timestamp; a second one starts its list
// builder, so that sinks can be waiting for the list before it begins; a
// third sends a second request of the same node, which joins the restore.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bitfile/bf.h"
#include "inventory/im_restore.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_restqry.h"
#include "inventory/im_restsel.h"
#include "inventory/im_restsink.h"
#include "kernel/tm.h"
#include "node/nd.h"
#include "contract/sm_desc.h"
#include "storage/ss_int.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/volume_seed.h"
#include "tests/kernel/thread_test_util.h"

namespace {

// Objects id / 100 on the volume of that number (3, 4, 5; named V3 to V5)
// at position id % 100.
const std::vector<uint32_t> kObjects = {301, 302, 303, 304, 305, 401, 402, 403, 404, 501, 502, 503};
const std::vector<int> kVolumes = {3, 4, 5};
constexpr int32_t kNode = 5;
constexpr int32_t kFs = 1;
constexpr const char* kOwner = "ann";
constexpr int kBoundMs = 60000;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool PollFor(const std::function<bool()>& done) { return zoztest::PollUntil(done, kBoundMs); }

// A block of the restore of /d/* on ALPHA's /fs by owner ann; both sides
// make it alike, so that the agent's sinks name the server's row.
RestoreCtl* RequestBlock(SessionDescriptor* session, int32_t sessNodeId = kNode) {
  RestoreCtl* b = imInitRestoreObjects(nullptr, session, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, sessNodeId, kOwner, nullptr,
                                       1, 256, 0, 0, 0, nullptr, nullptr);
  if (b == nullptr) return nullptr;
  std::string ll(1, '\x18');
  if (imSetRestoreKeyNames(b, "ALPHA", 5, "/fs", 3, kOwner, 3, "/d", 2, ll.data(), 1) != 0) {
    imTerminateRestoreObjects(b, 1);
    return nullptr;
  }
  return b;
}

// ---------------------------------------------------------------------------
// The database server
// ---------------------------------------------------------------------------

void WriteFile(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".tmp");
    out << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// The restore's row and its main block, as a client's request makes them,
// with the builder left to start on the test's word: sinks can register
// before it holds the restore's locks for its first step. 0 or a code.
int MakeRestore(RestoreCtl* b) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return 19;
  int rc = imAcquireRestoreInfo(txn, b);
  InventoryAnchor* a = im::Anchor();
  pkAcquireMutex(&a->restMutex);
  if (rc == 0) rc = im::LockSession(txn, xLock);
  TableHandle* h = nullptr;
  if (rc == 0) rc = tbOpen(txn, "Restore.Sessions", &h);
  ColumnVector keys[RS_COLUMNS]{};
  im::SessionKeys(b, keys);
  if (rc == 0) rc = im::SetupNewRestore(txn, h, keys, b);
  if (rc != 0) {
    tmAbort(txn);
  } else if ((rc = tmEnd(txn)) == 0) {
    b->registered = 1;
    im::ImInsertRestCtlP(b, nullptr);
  }
  pkReleaseMutex(&a->restMutex);
  return rc;
}

// The code of a request and the six bytes of a timestamp, as the answers
// give them.
std::string AnswerText(int rc, const PackedDate& t) {
  std::ostringstream answer;
  answer << rc;
  for (int v : {t.year, t.mon, t.day, t.hour, t.min, t.sec}) answer << ' ' << v;
  return answer.str();
}

// Serves the test's requests: "restore.request" makes the restore and answers "restore.started" (the code and the six
// bytes of its timestamp); "restore.go" starts its builder; "restore.join" sends a second request with the restore's
// keys through the start of a list and answers "restore.joined" (its code and timestamp, whether it started a builder,
// joined as an additional session and of which main block); "restore.finish" ends the restore's main block once its
// builder stopped (the row becomes restartable).
void ServeRequests() {
  RestoreCtl* block = nullptr;
  RestoreCtl* joined = nullptr;
  bool started = false, finished = false;
  // Each request file is polled for; the test kills this child at its end,
  // and it gives up by itself after five minutes.
  zoztest::PollUntil([&] {
    if (block == nullptr && Exists("restore.request")) {
      block = RequestBlock(nullptr);
      int rc = block == nullptr ? 14 : MakeRestore(block);
      WriteFile("restore.started", AnswerText(rc, block != nullptr ? block->restoreTs : PackedDate{}));
    }
    if (block != nullptr && joined == nullptr && Exists("restore.join")) {
      joined = RequestBlock(nullptr);
      int thread = -1;
      int rc = joined == nullptr ? 14 : imBeginRestoreList(joined, &thread);
      std::string answer = AnswerText(rc, joined != nullptr ? joined->restoreTs : PackedDate{});
      if (joined != nullptr)
        answer += " " + std::to_string(thread) + " " + std::to_string(joined->isAdditional) + " " +
                  std::to_string(joined->mainCtl == block ? 1 : 0);
      WriteFile("restore.joined", answer);
    }
    if (block != nullptr && !started && Exists("restore.go")) {
      started = true;
      int number = 0;
      pkBeginNamedThread(im::ImBuildRestoreObjectsThread, block, nullptr, &number, "ImBuildRestoreObjectsThread");
    }
    if (block != nullptr && !finished && Exists("restore.finish")) {
      bool stopped = PollFor([&] {
        pkAcquireMutex(&block->ctlMutex);
        bool s = block->sourceActive == 0;
        pkReleaseMutex(&block->ctlMutex);
        return s;
      });
      if (stopped) imTerminateRestoreObjects(block, 0);
      finished = true;
      WriteFile("restore.finished", stopped ? "0" : "1");
    }
    return false;
  }, 5 * 60 * 1000);
}

TEST(RestoreDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  std::thread(ServeRequests).detach();
  agentinv::ServeAsDatabaseServer();
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

struct Sink {
  SessionDescriptor session{};
  RestoreCtl* block = nullptr;
  std::vector<uint32_t> sent;
  std::vector<int32_t> finishedVolumes;  // end-of-volume markers, in order
  std::future<int> result;
};

std::mutex gSinksMutex;
std::vector<Sink*> gSinks;

int Record(SessionDescriptor* s, objectDescriptor* d, int /*retry*/) {
  std::lock_guard<std::mutex> g(gSinksMutex);
  for (Sink* k : gSinks) {
    if (&k->session != s) continue;
    if (d->kind == IM_DESC_OBJECT) k->sent.push_back(d->objId.lo);
    else k->finishedVolumes.push_back(d->volId);
  }
  return 0;
}

class AgentRestore : public agentinv::SeededAgentFixture {
 protected:
  const char* ChildTest() const override { return "RestoreDbServerChild.DISABLED_Serve"; }
  std::string ExtraOptions() const override { return "ADDITIONALRESTORESESSIONS YES\n"; }
  void SetUp() override {
    SeededAgentFixture::SetUp();
    if (HasFatalFailure()) return;
    std::vector<bkseed::Version> v;
    for (uint32_t id : kObjects)
      v.push_back({id, kNode, kFs, 1, 2, "/d", "f" + std::to_string(id), bkseed::Day(1, 5), {}});
    bkseed::Seed(v);
    DefineStorage();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
      for (uint32_t id : kObjects)
        ASSERT_EQ(volseed::Place(t, id, volIds_[static_cast<int>(id / 100)], static_cast<int32_t>(id % 100), kNode,
                                 kFs, poolId_),
                  0);
    }));
    ndSetNoQueryRestoreSendHook(Record);
  }
  void TearDown() override {
    Go();
    for (Sink* k : sinks_) {
      if (k->result.valid()) k->result.wait_for(std::chrono::seconds(60));
      delete k;
    }
    {
      std::lock_guard<std::mutex> g(gSinksMutex);
      gSinks.clear();
    }
    ndSetNoQueryRestoreSendHook(nullptr);
    SeededAgentFixture::TearDown();
  }

  // The server's FILE class, sequential pool and volumes V3 to V5, defined
  // on its console; their ids from the server's rows.
  void DefineStorage() {
    std::string volumes = dir_.file("vols");
    ASSERT_TRUE(std::filesystem::create_directory(volumes));
    ASSERT_TRUE(ServerCommand("define devclass seqfile devtype=file directory=" + volumes +
                                  " maxcapacity=1M mountlimit=4",
                              "BQX2203I"))
        << server_->output();
    ASSERT_TRUE(ServerCommand("define stgpool seqpool seqfile maxscratch=0", "BQX2200I")) << server_->output();
    for (int v : kVolumes)
      ASSERT_TRUE(ServerCommand("define volume seqpool " + volumes + "/V" + std::to_string(v), "BQX2206I"))
          << server_->output();
    ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[6];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        std::string name = row[0].type == TB_COL_STRING && row[0].pointer != nullptr
                               ? std::string(static_cast<const char*>(row[0].pointer), row[0].value)
                               : std::string();
        size_t at = name.find_last_of("/V");
        if (at == std::string::npos || at + 1 >= name.size()) continue;
        volIds_[std::atoi(name.c_str() + at + 1)] = tbIntColumn(row[1], 0);
        poolId_ = tbIntColumn(row[2], 0);
      }
    }));
    ASSERT_EQ(volIds_.size(), kVolumes.size());
    for (int v : kVolumes) {
      ASSERT_NE(volIds_.count(v), 0u) << v;
      allProcessed_.emplace_back(volIds_[v], 1);
      allVolumes_.insert(volIds_[v]);
    }
  }

  void Touch(const std::string& name) { WriteFile(dir_.file(name), ""); }
  // The builder on the server starts.
  void Go() { Touch("restore.go"); }

  // Sends the server the request `request` and reads its answer `answer`:
  // the numbers it holds (none when it did not come).
  std::vector<int> Ask(const std::string& request, const std::string& answer) {
    WriteFile(dir_.file(request), "");
    std::vector<int> out;
    EXPECT_TRUE(PollFor([&] { return Exists(dir_.file(answer)); })) << server_->output();
    std::ifstream in(dir_.file(answer));
    for (int v = 0; in >> v;) out.push_back(v);
    return out;
  }
  // The timestamp at `at` in an answer.
  static PackedDate Timestamp(const std::vector<int>& answer, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(answer[at + i]); };
    return PackedDate{b(0), b(1), b(2), b(3), b(4), b(5)};
  }

  // Makes the restore on the server (its builder starts with Go).
  void StartRestore() {
    std::vector<int> answer = Ask("restore.request", "restore.started");
    ASSERT_EQ(answer.size(), 7u) << server_->output();
    ASSERT_EQ(answer[0], 0) << server_->output();
    ts_ = Timestamp(answer, 1);
  }

  // A sink registered in this agent for the restore of `ts` (the one
  // StartRestore made by default) and its pass started on a thread.
  Sink* StartSink(const PackedDate* ts = nullptr) {
    auto* k = new Sink();
    k->session.sessNum = static_cast<uint32_t>(10 + sinks_.size());
    k->block = RequestBlock(&k->session);
    EXPECT_NE(k->block, nullptr);
    if (k->block == nullptr) return k;
    k->block->restoreTs = ts != nullptr ? *ts : ts_;
    k->session.restoreCtl = k->block;
    {
      std::lock_guard<std::mutex> g(gSinksMutex);
      gSinks.push_back(k);
    }
    sinks_.push_back(k);
    int rc = imRegisterRestore(k->block);
    EXPECT_EQ(rc, 0) << Console();
    RestoreCtl* b = k->block;
    k->result = std::async(std::launch::async, [b] {
      int r = imRestoreObjects(b);
      imTerminateRestoreObjects(b, 0);
      return r;
    });
    return k;
  }
  static int Finish(Sink* k) {
    if (k->result.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the sink did not end";
      std::abort();
    }
    return k->result.get();
  }
  std::vector<uint32_t> Sent(Sink* k) {
    std::lock_guard<std::mutex> g(gSinksMutex);
    return k->sent;
  }
  std::vector<int32_t> Volumes(Sink* k) {
    std::lock_guard<std::mutex> g(gSinksMutex);
    return k->finishedVolumes;
  }
  // Between them the sinks sent every object once and read each volume
  // once, and the whole list was checkpointed.
  void ExpectSharedWithoutRereading(Sink* a, Sink* b) {
    std::multiset<uint32_t> all;
    std::multiset<int32_t> volumes;
    for (Sink* k : {a, b}) {
      for (uint32_t id : Sent(k)) all.insert(id);
      for (int32_t v : Volumes(k)) volumes.insert(v);
    }
    EXPECT_EQ(all, std::multiset<uint32_t>(kObjects.begin(), kObjects.end()));
    EXPECT_EQ(volumes, allVolumes_);
    bool end = false;
    EXPECT_EQ(List(&end), allProcessed_);
    EXPECT_TRUE(end);
  }

  // The restore's volume rows as the database server holds them: (volume,
  // processed) in list order.
  std::vector<std::pair<int32_t, int>> List(bool* endRow) {
    std::vector<std::pair<int32_t, int>> out;
    *endRow = false;
    EXPECT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
      ColumnVector low[1]{}, high[1]{};
      unsigned char a[6], b[6];
      im::Date(low[0], a, ts_);
      im::Date(high[0], b, ts_);
      ASSERT_EQ(tbSearchBounds(h, low, 1, 0, high, 1, 0), 0);
      ColumnVector row[RO_COLUMNS];
      unsigned char buffer[256];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        if (tbIntColumn(row[RO_SEQ_NUM], 0) == IM_REST_END_SEQ) *endRow = true;
        else out.emplace_back(tbIntColumn(row[RO_VOL_ID], 0), tbIntColumn(row[RO_PROCESSED], 0));
      }
    }));
    return out;
  }
  static int CountRows(const char* table) {
    int n = 0;
    bkseed::InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[RS_COLUMNS];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
  // The sink count of the restore's row (-1 without a row).
  int SinkCount() {
    int n = -1;
    bkseed::InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Sessions", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[RS_COLUMNS];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetchNext(h, row, buffer, sizeof buffer) == 0) n = tbIntColumn(row[RS_SINK_COUNT], -1);
    });
    return n;
  }
  // Types a command on the server's console and waits for `expect`.
  bool ServerCommand(const std::string& command, const std::string& expect) {
    size_t from = server_->process()->out().size();
    if (!server_->process()->writeInput(command + "\n")) return false;
    return server_->process()->waitForOutput(expect, kBoundMs, from);
  }

  PackedDate ts_{};
  std::vector<Sink*> sinks_;
  std::map<int, int32_t> volIds_;  // by the number in the volume's name
  int32_t poolId_ = 0;
  std::vector<std::pair<int32_t, int>> allProcessed_;  // every volume row processed, in list order
  std::multiset<int32_t> allVolumes_;
};

TEST_F(AgentRestore, TwoSinksShareTheListWithoutReadingAVolumeTwice) {
  StartRestore();
  if (HasFatalFailure()) return;
  Sink* a = StartSink();
  Sink* b = StartSink();
  Go();
  EXPECT_EQ(Finish(a), 0) << Console();
  EXPECT_EQ(Finish(b), 0) << Console();
  ExpectSharedWithoutRereading(a, b);
}

TEST_F(AgentRestore, ASessionOfTheSameNodeJoinsTheRunningRestoreAndSharesItsList) {
  StartRestore();
  if (HasFatalFailure()) return;
  Sink* a = StartSink();
  // A second session of ALPHA asks the server for the same restore while a
  // sink of the first waits for its list: it joins as an additional session
  // of the restore's main block, starts no builder of its own and gets the
  // restore's timestamp, which its sink then reads the list under.
  std::vector<int> joined = Ask("restore.join", "restore.joined");
  ASSERT_EQ(joined.size(), 10u) << server_->output();
  EXPECT_EQ(joined[0], 0) << server_->output();
  EXPECT_EQ(joined[7], 0) << "a joining session starts no builder";
  EXPECT_EQ(joined[8], 1) << "an additional session";
  EXPECT_EQ(joined[9], 1) << "of the running restore's main block";
  PackedDate ts = Timestamp(joined, 1);
  ASSERT_EQ(CmpDate(ts, ts_), 0);
  Sink* b = StartSink(&ts);
  Go();
  EXPECT_EQ(Finish(a), 0) << Console();
  EXPECT_EQ(Finish(b), 0) << Console();
  ExpectSharedWithoutRereading(a, b);
}

TEST_F(AgentRestore, ASinkWaitsForMoreOfTheListAndCheckpointsAtItsCommit) {
  StartRestore();
  if (HasFatalFailure()) return;
  Sink* k = StartSink();
  // The list is empty: the sink waits on the database server, which counts
  // it a second time for the wait (the row's own 1, the agent's and the
  // wait's).
  ASSERT_TRUE(PollFor([&] { return SinkCount() == 3; })) << SinkCount() << Console() << server_->output();
  EXPECT_EQ(k->result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The server's command processor shows it running.
  EXPECT_TRUE(ServerCommand("query restore", "Active")) << server_->output();
  Go();
  EXPECT_EQ(Finish(k), 0) << Console();
  EXPECT_EQ(Sent(k), kObjects);
  bool end = false;
  EXPECT_EQ(List(&end), allProcessed_);
  EXPECT_TRUE(end);
}

TEST_F(AgentRestore, CancelRestoreEndsEveryWaitingParty) {
  StartRestore();
  if (HasFatalFailure()) return;
  Sink* a = StartSink();
  Sink* b = StartSink();
  ASSERT_TRUE(PollFor([&] { return SinkCount() == 5; })) << SinkCount() << Console();
  EXPECT_TRUE(ServerCommand("cancel restore all", "canceled")) << server_->output();
  EXPECT_EQ(Finish(a), 24) << Console();
  EXPECT_EQ(Finish(b), 24) << Console();
  EXPECT_TRUE(Sent(a).empty() && Sent(b).empty());
  EXPECT_EQ(CountRows("Restore.Sessions"), 0);
  EXPECT_EQ(CountRows("Restore.Objects"), 0);
}

TEST_F(AgentRestore, AnotherNodeNeitherJoinsNorCancelsTheRestore) {
  StartRestore();
  if (HasFatalFailure()) return;
  Sink* k = StartSink();
  Go();
  EXPECT_EQ(Finish(k), 0) << Console();
  // The restore ends on the server: its row becomes restartable.
  Touch("restore.finish");
  ASSERT_TRUE(PollFor([&] { return Exists(dir_.file("restore.finished")); }));
  int32_t sessNum = 0;
  ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
    RestoreQuery q{};
    q.nodeId = kNode;
    ASSERT_EQ(imOpenRestoreQuery(t, &q), 0);
    ASSERT_EQ(imGetNextRestore(&q), 0);
    sessNum = q.sessNum;
    EXPECT_EQ(CmpDate(q.restoreTs, ts_), 0);
    EXPECT_EQ(imGetNextRestore(&q), 1);
  }));
  EXPECT_LT(sessNum, 0);
  // A session of another node cannot join it: no row of its own.
  SessionDescriptor other{};
  RestoreCtl* intruder = RequestBlock(&other, 6);
  ASSERT_NE(intruder, nullptr);
  intruder->restoreTs = ts_;
  EXPECT_EQ(imRegisterRestore(intruder), 8);
  imTerminateRestoreObjects(intruder, 1);
  int rc = -1;
  ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) { rc = imCancelRestoreVerb(t, sessNum, ts_, 6, nullptr, 0); }));
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(CountRows("Restore.Sessions"), 1);
  ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) { rc = imCancelRestoreVerb(t, sessNum, ts_, kNode, kOwner, 3); }));
  EXPECT_EQ(rc, 0) << Console();
  EXPECT_EQ(CountRows("Restore.Sessions"), 0);
  EXPECT_EQ(CountRows("Restore.Objects"), 0);
  // A sink of the restore that is gone: the server knows no such restore and
  // the list has neither rows nor its end row, so the sink ends (24)
  // instead of waiting for ever.
  SessionDescriptor session{};
  RestoreCtl* late = RequestBlock(&session);
  ASSERT_NE(late, nullptr);
  late->restoreTs = ts_;
  session.restoreCtl = late;
  EXPECT_EQ(imRestoreObjects(late), 24) << Console();
  imTerminateRestoreObjects(late, 1);
}

}  // namespace
