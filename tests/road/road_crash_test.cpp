// Backups into a sequential pool across crashes, in real processes: this
// test program started as the program in the server role on loopback (a
// FILE pool with CRC data, volumes of 2 MiB), the test as the client node.
// Each run stores transactions of objects of random sizes, aggregated or
// not, and counts an object as committed once the EndTxn answer voting
// commit came (the server answers after its commit returned). Then the
// server is killed with SIGKILL: inside a buffer write, after the last
// frame, between the prepare's rows and the commit (the child's kill hook
// at the database's commit, armed by a file), or at a random point. After
// each restart every committed object reads back byte for byte, the killed
// transaction's objects are all there or none, the catalogue of bitfiles
// and segments holds exactly the listed objects' rows, no volume is still
// listed in use, each volume's byte count is that of its segments, and the
// next store on a volume starts at its recorded append point.
// ZOZ_ROAD_CRASH_SEED replays a run (the seed and run are printed with a
// failure); ZOZ_ROAD_CRASH_RUNS widens the runs.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_int.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "table/tb.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/request_watch.h"
#include "tests/support/road_child.h"
#include "tests/support/run_budget.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;

constexpr int kBoundMs = 120000;
const std::string kAny = "\x18";

// ---------------------------------------------------------------------------
// The child: the program in the server role. Helpers the test asks through
// files in its directory: "seed-fs" (a file space for the node; answer
// "fs-seeded": file space, management class and copy group ids) and "dump"
// (the rows of the storage tables; answer "dumped", one row a line: the
// table's name and its columns, integers in decimal, texts in hex, nulls
// as "-"). With ZOZTEST_KILL_HOOK set, a session thread's commit of a
// transaction that wrote rows kills the process while the file
// "kill-at-commit" exists: the participants have voted and written their
// rows, the database's commit record is not yet written.
// ---------------------------------------------------------------------------

std::atomic<int> gBusy{0};

void Tell(const std::string& name, const std::string& text) {
  zoztest::TellFile(name, text);
  gBusy = 0;
}

int SeedFileSpace(void*) {
  zoztest::SeedFileSpaceAsked();
  gBusy = 0;
  return 0;
}

const char* const kDumped[] = {"AS.Segments",      "AS.Volume.Status",       "AS.VolList",
                               "AF.Bitfiles",      "AF.Segments",            "AF.Vol.Segments",
                               "BF.Aggregated.Bitfiles", "BF.Super.Bitfiles", "BF.Aggregate.Attributes"};

int DumpTables(void*) {
  std::remove("dump");
  std::ostringstream out;
  tmTxnDesc* txn = nullptr;
  bool ok = tmBegin(&txn) == 0;
  for (const char* table : kDumped) {
    TableHandle* h = nullptr;
    if (!ok || tbOpen(txn, table, &h) != 0 || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
      ok = false;
      break;
    }
    for (;;) {
      ColumnVector row[40]{};
      unsigned char buffer[8192];
      int rc = tbFetchNext(h, row, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        ok = false;
        break;
      }
      int columns = 40;
      while (columns > 0 && row[columns - 1].type == TB_COL_NULL) --columns;
      out << table;
      for (int c = 0; c < columns; ++c) {
        const ColumnVector& v = row[c];
        out << '\t';
        if (v.type == TB_COL_INT64) {
          out << ((static_cast<uint64_t>(v.high) << 32) | v.value);
        } else if (v.type == TB_COL_STRING) {
          static const char kHex[] = "0123456789abcdef";
          const unsigned char* p = static_cast<const unsigned char*>(v.pointer);
          for (uint32_t i = 0; p != nullptr && i < v.value; ++i) out << kHex[p[i] >> 4] << kHex[p[i] & 15];
        } else if (v.type >= TB_COL_INT8 && v.type <= TB_COL_INT32) {
          out << tbIntColumn(v, 0);
        } else {
          out << '-';
        }
      }
      out << '\n';
    }
  }
  if (txn != nullptr) tmEnd(txn);
  Tell("dumped", ok ? out.str() + "end\n" : std::string("failed\n"));
  return 0;
}

void KillAtCommit(const char* point) {
  struct stat st;
  if (std::strcmp(point, "commit") != 0 || stat("kill-at-commit", &st) != 0) return;
  const char* thread = pkGetThreadName(pkGetThreadId());
  if (thread != nullptr && std::strcmp(thread, "SessionThread") == 0) raise(SIGKILL);
}

TEST(RoadCrashChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_ROAD_CRASH") == nullptr) GTEST_SKIP();
  if (std::getenv("ZOZTEST_KILL_HOOK") != nullptr) DbKillPointHook = KillAtCommit;
  std::thread([] {
    zoztest::WatchRequests(std::chrono::minutes(12), [] {
      struct stat st;
      if (gBusy == 0 && smInitializationIsComplete()) {
        int number = 0;
        if (stat("seed-fs", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(SeedFileSpace, nullptr, nullptr, &number, "SeedFileSpace");
        } else if (stat("dump", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(DumpTables, nullptr, nullptr, &number, "DumpTables");
        }
      }
    });
  }).detach();
  zoztest::RunServerRole();
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Bytes that differ from object to object and from place to place.
Bytes Content(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

// The dumped tables: table name to rows of column texts.
using Rows = std::vector<std::vector<std::string>>;
using Tables = std::map<std::string, Rows>;

uint64_t Num(const std::vector<std::string>& row, size_t column) {
  return column < row.size() ? std::strtoull(row[column].c_str(), nullptr, 10) : ~0ull;
}

// The named kill points, and the random one.
enum KillPoint { kInsideBuffer = 0, kAfterLastFrame = 1, kBeforeCommit = 2, kRandom = 3 };
const char* const kPointNames[] = {"inside a buffer write", "after the last frame",
                                   "between the prepare's rows and the commit", "at a random point"};

struct Object {
  std::string ll;
  Bytes data;
  bool extended;
};
struct Txn {
  std::string hl;
  std::vector<Object> objects;
  bool aggregated;
};

class RoadCrash : public ::testing::Test {
 protected:
  void TearDown() override {
    if (own_ != nullptr && own_->process() != nullptr) own_->Halt(kBoundMs);
    own_.reset();
  }

  // The server role as this test program's child.
  static zoztest::ServerRoleConfig ChildConfig() {
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=RoadCrashChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_ROAD_CRASH"] = "1";
    config.setEnv["ZOZTEST_KILL_HOOK"] = "1";
    return config;
  }

  bool Start() {
    own_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    server_ = own_.get();
    zoztest::ServerRoleConfig config = ChildConfig();
    if (port_ != 0) config.port = port_;
    if (!server_->Start(config)) return false;
    port_ = server_->port();
    return true;
  }

  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, kBoundMs);
  }

  // Asks the child: writes `request` with `text`, reads the whole answer
  // file once it is there.
  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    zoztest::TellFile(dir + "/" + request, text + "\n");
    for (int i = 0; i < 2400; ++i) {
      std::ifstream in(dir + "/" + answer, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!all.empty()) return all;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }

  Tables Dump() {
    Tables tables;
    std::istringstream in(Ask("dump", "", "dumped"));
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
      if (line == "end") ended = true;
      std::vector<std::string> columns;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) columns.push_back(field);
      if (columns.size() < 2) continue;
      std::string table = columns[0];
      columns.erase(columns.begin());
      tables[table].push_back(columns);
    }
    EXPECT_TRUE(ended) << "the tables could not be read";
    return tables;
  }

  // The records of a SELECT over an administrative session, as text.
  std::string Sql(const std::string& select) {
    return admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW", select);
  }
  uint64_t BytesReceived() {
    return std::strtoull(Sql("select bytes_received from sessions where client_name='NODE1'").c_str(), nullptr, 10);
  }
  // Waits until the server has taken in at least `bytes` of the session's
  // data (bounded): true when it has.
  bool WaitReceived(uint64_t bytes) {
    uint64_t got = 0;
    for (int i = 0; i < 2400; ++i) {
      if ((got = BytesReceived()) >= bytes) return true;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    ADD_FAILURE() << got << " bytes received of " << bytes;
    return false;
  }

  // A FILE pool of 2 MiB volumes with CRC data as the node's destination
  // (`shared`: a class of the library manager, with paths from the agent to
  // its two drives).
  bool DefineStorage(bool shared = false) {
    volumes_ = dir_.file("vols");
    std::filesystem::create_directory(volumes_);
    if (!Type("register admin sqladmin sqlpw", "BQX2068I") || !Type("grant authority sqladmin classes=system", "BQX2076I") ||
        !Type("define devclass fileclass devtype=file directory=" + volumes_ + " maxcapacity=2M mountlimit=" +
                  (shared ? "2 shared=yes" : "4"),
              "BQX2203I") ||
        !Type("define stgpool filepool fileclass maxscratch=200 crcdata=yes", "BQX2200I") ||
        !Type("update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I") ||
        !Type("activate policyset standard standard", "BQX1519I") || !Type("register node NODE1 nodepw", "BQX2060I"))
      return false;
    for (const char* drive : {"FILECLASS1", "FILECLASS2"})
      if (shared && !Type(std::string("define path agent1 ") + drive +
                              " srctype=server desttype=drive library=fileclass device=file directory=" + volumes_,
                          "BQX1720I"))
        return false;
    std::istringstream in(Ask("seed-fs", "NODE1", "fs-seeded"));
    return static_cast<bool>(in >> fsId_ >> mcId_ >> cgId_) && fsId_ > 0;
  }

  std::unique_ptr<zoztest::NodeClient> Node(int port = 0) {
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    return zoztest::SignedOnNode(port != 0 ? port : server_->port(), o, [&] { return server_->output(); });
  }

  zoztest::BackInsFields Fields(const std::string& hl, const std::string& ll) const {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId_);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = hl;
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  }

  // A transaction of 1 to 6 objects of random sizes (a few bytes to about
  // 1.5 MiB, mostly small), aggregated or not.
  Txn Draw(std::mt19937& rng, const std::string& hl) {
    Txn t{hl, {}, rng() % 2 == 0};
    int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      size_t size = rng() % 4 == 0 ? 1 + rng() % (3u << 19) : 1 + rng() % 70000;
      t.objects.push_back({"/o" + std::to_string(i), Content(size, rng()), rng() % 2 == 0});
    }
    return t;
  }

  // Sends the transaction's objects; `lastPart` stops the last one after
  // that many bytes.
  bool Send(zoztest::NodeClient& node, const Txn& t, std::optional<size_t> lastPart = std::nullopt) {
    if (!(t.aggregated ? node.BeginTxnEnhanced(8u << 20) : node.BeginTxn())) return false;
    for (size_t i = 0; i < t.objects.size(); ++i) {
      const Object& o = t.objects[i];
      bool last = i + 1 == t.objects.size();
      zoztest::BackInsFields f = Fields(t.hl, o.ll);
      if (last && lastPart) {
        f.size = o.data.size();
        if (!node.BackIns(f, o.data, true, o.extended, true, *lastPart)) return false;
      } else if (!node.BackIns(f, o.data, true, o.extended)) {
        return false;
      }
    }
    return true;
  }

  // The active versions under `hl`: low-level name to object id.
  std::map<std::string, uint64_t> Versions(zoztest::NodeClient& node, const std::string& hl) {
    EndTxnAnswer end;
    std::map<std::string, uint64_t> ids;
    for (const zoztest::Verb& v :
         node.Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId_), 1, hl, kAny), &end))
      ids[zoztest::TextAt(v, 13, 66)] =
          (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    return ids;
  }

  // Every object of the committed transactions is listed and reads back
  // byte for byte (the pool's CRCs checked on the way); returns the ids of
  // all the listed objects.
  std::set<uint64_t> ExpectCommittedReadBack(zoztest::NodeClient& node) {
    std::set<uint64_t> all;
    for (const Txn& t : committed_) {
      SCOPED_TRACE(t.hl);
      std::map<std::string, uint64_t> ids = Versions(node, t.hl);
      EXPECT_EQ(ids.size(), t.objects.size()) << server_->output();
      std::vector<zoztest::RtrvEntry> entries;
      for (const auto& [ll, id] : ids) {
        entries.push_back({id, 0, 0});
        all.insert(id);
      }
      if (entries.empty()) continue;
      EndTxnAnswer end;
      std::map<uint64_t, zoztest::RetrievedObject> got;
      for (zoztest::RetrievedObject& o : node.Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs))
        got[o.id] = std::move(o);
      EXPECT_EQ(end.vote, 1) << server_->output();
      for (const Object& o : t.objects) {
        SCOPED_TRACE(o.ll);
        if (ids.count(o.ll) == 0) {
          ADD_FAILURE() << "a committed object is not listed";
          continue;
        }
        zoztest::RetrievedObject& back = got[ids[o.ll]];
        EXPECT_EQ(back.status, 0) << server_->output();
        EXPECT_TRUE(back.data == o.data) << back.data.size() << " bytes back of " << o.data.size();
      }
    }
    return all;
  }

  // The catalogue holds the rows of the listed objects and nothing else: a
  // plain object has its AF rows under its own id, an aggregate member its
  // BF rows under an aggregate that has AF rows; every AF bitfile has its
  // segments, every segment its sequential segment row and the other way
  // round; no volume is listed in use; each volume's byte count is that of
  // its segments.
  void ExpectCatalogue(const Tables& tables, const std::set<uint64_t>& listed, bool noneInUse = true) {
    auto rows = [&](const char* name) -> const Rows& {
      static const Rows none;
      auto it = tables.find(name);
      return it == tables.end() ? none : it->second;
    };
    std::set<uint64_t> members, aggregates, afIds, afSegIds, superMembers, aggrAttrs;
    for (const auto& r : rows("BF.Aggregated.Bitfiles")) {
      members.insert(Num(r, 1));
      aggregates.insert(Num(r, 2));
    }
    for (const auto& r : rows("BF.Super.Bitfiles")) superMembers.insert(Num(r, 2));
    for (const auto& r : rows("BF.Aggregate.Attributes")) aggrAttrs.insert(Num(r, 1));
    for (const auto& r : rows("AF.Bitfiles")) afIds.insert(Num(r, 1));
    std::set<std::pair<uint64_t, uint64_t>> afSegs, asSegs, volSegs;
    for (const auto& r : rows("AF.Segments")) {
      afSegIds.insert(Num(r, 2));
      afSegs.insert({Num(r, 4), Num(r, 5)});
    }
    for (const auto& r : rows("AF.Vol.Segments")) volSegs.insert({Num(r, 0), Num(r, 1)});
    std::map<uint64_t, uint64_t> segBytes;
    for (const auto& r : rows("AS.Segments")) {
      asSegs.insert({Num(r, 0), Num(r, 1)});
      segBytes[Num(r, 0)] += Num(r, 4);
    }
    std::set<uint64_t> stored = members;
    for (uint64_t id : afIds)
      if (aggregates.count(id) == 0) stored.insert(id);
    EXPECT_EQ(stored, listed) << "bitfiles that are no listed object, or listed objects without bitfile";
    EXPECT_EQ(superMembers, members);
    EXPECT_EQ(aggrAttrs, aggregates);
    for (uint64_t id : aggregates) EXPECT_EQ(afIds.count(id), 1u) << "aggregate " << id << " has no AF row";
    EXPECT_EQ(afSegIds, afIds);
    EXPECT_EQ(afSegs, asSegs) << "AF.Segments and AS.Segments differ";
    EXPECT_EQ(volSegs, asSegs) << "AF.Vol.Segments and AS.Segments differ";
    EXPECT_TRUE(!noneInUse || rows("AS.VolList").empty()) << rows("AS.VolList").size() << " volumes still listed in use";
    for (const auto& r : rows("AS.Volume.Status"))
      EXPECT_EQ(Num(r, 4), segBytes[Num(r, 0)]) << "volume " << Num(r, 0) << ": bytes written against its segments";
    aggregated_ += aggregates.size();
  }

  // The append points (the volume's status row) of the volumes now.
  static std::map<uint64_t, std::string> AppendPoints(const Tables& tables) {
    std::map<uint64_t, std::string> points;
    auto it = tables.find("AS.Volume.Status");
    if (it == tables.end()) return points;
    for (const auto& r : it->second)
      if (r.size() > 10) points[Num(r, 0)] = r[9] + "/" + r[10];  // append position, next segment number
    return points;
  }

  zoztest::TempDir dir_;
  std::string volumes_;
  std::unique_ptr<zoztest::ServerRole> own_;
  zoztest::ServerRole* server_ = nullptr;  // the server role: own_, or an agent's database server
  int port_ = 0;
  int fsId_ = -1, mcId_ = 0, cgId_ = 0;
  std::vector<Txn> committed_;
  size_t aggregated_ = 0;
  int appendChecks_ = 0;  // stores after a restart checked at a recorded append point
  int leftVolumes_ = 0;   // volumes filling before a kill that the store after it left
};

TEST_F(RoadCrash, AKilledServerKeepsWhatItCommittedAndNothingOfTheRest) {
  const uint64_t base = EnvNumber("ZOZ_ROAD_CRASH_SEED", 20261228);
  const int runs = static_cast<int>(EnvNumber("ZOZ_ROAD_CRASH_RUNS", 6));
  const zoztest::RunBudget budget(runs, 4, 150000);
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  int run = 0;
  int killedKept = 0, killedLost = 0;
  for (; budget.Next(run); ++run) {
    const uint64_t seed = base + static_cast<uint64_t>(run);
    // The first runs take the named points in turn, the later ones draw.
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const KillPoint point = run < 4 ? static_cast<KillPoint>(run) : static_cast<KillPoint>(rng() % 4);
    SCOPED_TRACE("ZOZ_ROAD_CRASH_SEED=" + std::to_string(seed) + " (run " + std::to_string(run) + ", killed " +
                 kPointNames[point] + ")");
    auto node = Node();
    int before = static_cast<int>(rng() % 3);
    for (int k = 0; k < before; ++k) {
      Txn t = Draw(rng, "/r" + std::to_string(run) + "t" + std::to_string(k));
      ASSERT_TRUE(Send(*node, t));
      std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
      ASSERT_TRUE(a.has_value()) << server_->output();
      ASSERT_EQ(a->vote, 1) << "reason " << a->reason << "\n" << server_->output();
      committed_.push_back(std::move(t));
    }
    const std::map<uint64_t, std::string> points = AppendPoints(Dump());

    // The transaction the kill interrupts.
    Txn killed = Draw(rng, "/r" + std::to_string(run) + "killed");
    uint64_t total = 0;
    for (const Object& o : killed.objects) total += o.data.size();
    const uint64_t already = BytesReceived();
    std::optional<EndTxnAnswer> answer;
    zoztest::ProcResult ended;
    if (point == kInsideBuffer) {
      // The last object's data stop in the middle of a buffer of the
      // volume (the server writes 256 KiB buffers).
      Object& last = killed.objects.back();
      if (last.data.size() < 300000) last.data = Content(300000 + rng() % 400000, rng());
      total = 0;
      for (const Object& o : killed.objects) total += o.data.size();
      size_t part = last.data.size() - 1 - rng() % 60000;
      ASSERT_TRUE(Send(*node, killed, part));
      ASSERT_TRUE(WaitReceived(already + total - (last.data.size() - part))) << server_->output();
      ended = server_->Kill();
    } else if (point == kAfterLastFrame) {
      ASSERT_TRUE(Send(*node, killed));
      ASSERT_TRUE(WaitReceived(already + total)) << server_->output();
      ended = server_->Kill();
    } else if (point == kBeforeCommit) {
      ASSERT_TRUE(Send(*node, killed));
      ASSERT_TRUE(WaitReceived(already + total)) << server_->output();
      std::ofstream(server_->dir() + "/kill-at-commit") << "1\n";
      ASSERT_TRUE(node->Send(zoztest::EndTxnVerb(1)));
      ended = server_->process()->wait(kBoundMs);
      ASSERT_FALSE(ended.timedOut) << "the commit's kill point was not reached\n" << server_->output();
    } else {
      // Somewhere in the data or the commit: after a random share of the
      // data, or a random moment after EndTxn (the moment of the kill).
      ASSERT_TRUE(Send(*node, killed));
      if (rng() % 2 == 0) {
        ASSERT_TRUE(WaitReceived(already + total * (rng() % 100) / 100)) << server_->output();
      } else {
        // The kill comes when the commit is answered or when a random bound
        // on that wait runs out, whichever is first.
        ASSERT_TRUE(node->Send(zoztest::EndTxnVerb(1)));
        answer = node->ReceiveEndTxn(static_cast<int>(rng() % 40));
      }
      ended = server_->Kill();
      if (!answer) answer = node->ReceiveEndTxn(1000);
    }
    std::remove((server_->dir() + "/kill-at-commit").c_str());
    EXPECT_EQ(ended.signal, SIGKILL) << server_->output();
    node.reset();

    ASSERT_TRUE(Start()) << server_->output();
    // The catalogue as the restart left it, before anything mounts a volume.
    const Tables restarted = Dump();
    node = Node();
    // The killed transaction: all its objects or none, and all of them
    // when its commit was answered.
    size_t listed = Versions(*node, killed.hl).size();
    if (answer.has_value() && answer->vote == 1) {
      EXPECT_EQ(listed, killed.objects.size());
    } else {
      EXPECT_TRUE(listed == 0 || listed == killed.objects.size()) << listed << " of " << killed.objects.size();
    }
    EXPECT_TRUE(point == kRandom || listed == 0) << "a transaction killed before its commit left its objects";
    if (listed == killed.objects.size()) {
      committed_.push_back(killed);
      ++killedKept;
    } else {
      ++killedLost;
    }
    std::set<uint64_t> ids = ExpectCommittedReadBack(*node);
    ExpectCatalogue(restarted, ids);
    if (HasFailure()) return;

    // A store after the restart: it reads back, the earlier objects still
    // do, and on a volume that was filling it starts at the append point
    // recorded before the kill, or it leaves that volume: a volume file
    // that holds the killed transaction's bytes after that point is not
    // written over (another writer's bytes look the same), the store goes
    // to another volume.
    Txn after = Draw(rng, "/r" + std::to_string(run) + "after");
    ASSERT_TRUE(Send(*node, after));
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << server_->output();
    committed_.push_back(after);
    Tables tables = Dump();
    if (listed == 0) {
      std::map<uint64_t, std::string> now = AppendPoints(tables);
      std::set<uint64_t> wentOn;
      for (const auto& r : tables["AS.Segments"]) {
        auto was = points.find(Num(r, 0));
        if (was == points.end()) continue;
        // A segment numbered as the next one of the volume before the kill
        // lies at the volume's append point then.
        std::string pos = was->second.substr(0, was->second.find('/'));
        std::string next = was->second.substr(was->second.find('/') + 1);
        if (r.size() > 3 && r[1] == next) {
          EXPECT_EQ(r[3], pos) << "segment " << r[1] << " of volume " << r[0];
          wentOn.insert(Num(r, 0));
          ++appendChecks_;
        }
      }
      for (const auto& [volume, was] : points)
        if (wentOn.count(volume) == 0) ++leftVolumes_;
    }
    ids = ExpectCommittedReadBack(*node);
    ExpectCatalogue(tables, ids, false);
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    if (HasFailure()) return;
  }
  EXPECT_GT(aggregated_, 0u) << "no run stored an aggregate";
  EXPECT_GT(appendChecks_ + leftVolumes_, 0) << "no store after a restart met a volume that was filling";
  RecordProperty("killed_kept", killedKept);
  RecordProperty("killed_lost", killedLost);
}


// ---------------------------------------------------------------------------
// Through the storage agent: the server role (this program's child, with
// its helpers and kill hook) as database server and library manager of a
// shared FILE class, the built program as the agent, the test as the
// client node signed on to the agent.
// ---------------------------------------------------------------------------

class RoadCrashAgent : public RoadCrash {
 protected:
  void SetUp() override {
    zoztest::ServerRoleConfig config = ChildConfig();
    config.serverName = "DBSRV";
    // A trace of the server, when one is asked for (for a failing run).
    if (const char* t = std::getenv("ZOZTEST_SERVER_TRACE"))
      config.extraOptions += std::string("TRACE ENABLE PVRMP PVRSHARE MMS MMSSHARE AS\nTRACE BEGIN ") + t + "\n";
    ASSERT_TRUE(db_.StartWith(config, "AGENT1")) << db_.error();
    server_ = &db_.server();
    ASSERT_TRUE(DefineStorage(true)) << server_->output();
    agentConfig_.serverName = "DBSRV";
    agentConfig_.devconfig = db_.agentDevconfig();
    agentConfig_.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    agentConfig_.args = {"-o", agent_.dir() + "/kvosta.opt"};
    ASSERT_TRUE(agent_.Start(agentConfig_)) << Output();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) agent_.Halt(kBoundMs);
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }

  std::string Output() { return "--- agent ---\n" + agent_.output() + "\n--- server ---\n" + server_->output(); }

  // The bytes the agent has written so far (its volumes' data, and the
  // little it writes besides): its process's write count.
  uint64_t VolumeBytes() { return zoztest::WrittenBytes(agent_.process()->pid()); }
  // The bytes of `sent` that are on the volumes once the agent has taken
  // them in: all but the write buffer it fills last (256 KiB), which goes to
  // the volume when full or at the commit, and the frames' room.
  static uint64_t OnVolume(uint64_t sent) { return sent > 330000 ? sent - 330000 : 0; }
  // Waits until the volumes hold at least `bytes` (bounded).
  bool WaitVolumeBytes(uint64_t bytes) {
    for (int i = 0; i < 2400; ++i) {
      if (VolumeBytes() >= bytes) return true;
      agent_.process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return false;
  }

  // The agent started again after a kill (`killed`) or a halt. Its library
  // manager frees at a client's initialisation only the drives it gave or
  // confirmed more than 2 seconds before (on its clock of whole seconds), so
  // an agent back sooner may find its volume still mounted for it: a store
  // through it then fails, or waits for a drive that only a later
  // initialisation frees. The volumes in use after the first start, at once
  // after the kill, are in *inUse; the agent is then started again, each
  // time more than 3 seconds after the last initialisation, before its
  // first store after a kill and after each store that did not commit,
  // until one commits (bounded).
  void RestartAgent(const std::string& hl, size_t* inUse, bool killed) {
    ASSERT_TRUE(agent_.Start(agentConfig_)) << Output();
    auto started = std::chrono::steady_clock::now();
    Tables tables = Dump();
    *inUse = tables["AS.VolList"].size();
    std::mt19937 rng(static_cast<uint32_t>(hl.size()) * 7919u);
    std::string last;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0 || killed) {
        ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
        // The manager's rule is one of time: the moment of the restart.
        while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(3200))
          server_->process()->waitForOutput(std::string(1, '\x01'), 100);
        ASSERT_TRUE(agent_.Start(agentConfig_)) << Output();
        started = std::chrono::steady_clock::now();
      }
      auto node = Node(agent_.port());
      Txn t = Draw(rng, hl);
      ASSERT_TRUE(Send(*node, t));
      std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
      node->SignOff();
      node->WaitClosed();
      if (a.has_value() && a->vote == 1) {
        committed_.push_back(std::move(t));
        return;
      }
      last = a.has_value() ? "vote " + std::to_string(a->vote) + " reason " + std::to_string(a->reason) : "no answer";
    }
    FAIL() << "no store through the agent after its restart (the last: " << last << ")\n" << Output();
  }

  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  zoztest::ServerRoleConfig agentConfig_;
};

// The agent killed with SIGKILL inside a buffer write, after the last
// frame or at a random point of a transaction: after its restart no volume
// is listed in use for it, the committed objects read back through it
// byte for byte, the killed transaction left all its rows at the server or
// none, and a store through it leaves the committed objects readable.
TEST_F(RoadCrashAgent, AKilledAgentKeepsWhatItCommittedAndNothingOfTheRest) {
  const uint64_t base = EnvNumber("ZOZ_ROAD_CRASH_SEED", 20261228);
  const int runs = static_cast<int>(EnvNumber("ZOZ_ROAD_CRASH_AGENT_RUNS", 3));
  const zoztest::RunBudget budget(runs, 3, 150000);
  for (int run = 0; budget.Next(run); ++run) {
    const uint64_t seed = base + 100 + static_cast<uint64_t>(run);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const KillPoint point = run == 0 ? kInsideBuffer : run == 1 ? kAfterLastFrame : kRandom;
    SCOPED_TRACE("ZOZ_ROAD_CRASH_SEED=" + std::to_string(seed - 100) + " (run " + std::to_string(run) +
                 ", agent killed " + kPointNames[point] + ")");
    auto node = Node(agent_.port());
    Txn first = Draw(rng, "/a" + std::to_string(run) + "t");
    ASSERT_TRUE(Send(*node, first));
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << Output();
    committed_.push_back(std::move(first));

    Txn killed = Draw(rng, "/a" + std::to_string(run) + "killed");
    Object& last = killed.objects.back();
    if (last.data.size() < 600000) last.data = Content(600000 + rng() % 400000, rng());
    uint64_t total = 0;
    for (const Object& o : killed.objects) total += o.data.size();
    const uint64_t before = VolumeBytes();
    std::optional<EndTxnAnswer> answer;
    if (point == kInsideBuffer) {
      ASSERT_TRUE(Send(*node, killed, last.data.size() - 1 - rng() % 60000));
      ASSERT_TRUE(WaitVolumeBytes(before + (total - last.data.size()) + 262144)) << Output();
    } else if (point == kAfterLastFrame) {
      ASSERT_TRUE(Send(*node, killed));
      ASSERT_TRUE(WaitVolumeBytes(before + OnVolume(total))) << Output();
    } else {
      ASSERT_TRUE(Send(*node, killed));
      if (rng() % 2 == 0) {
        ASSERT_TRUE(WaitVolumeBytes(before + OnVolume(total) * (rng() % 100) / 100)) << Output();
      } else {
        // As in the server's runs: at the commit's answer or a random bound.
        ASSERT_TRUE(node->Send(zoztest::EndTxnVerb(1)));
        answer = node->ReceiveEndTxn(static_cast<int>(rng() % 40));
      }
    }
    zoztest::ProcResult ended = agent_.Kill(kBoundMs);
    EXPECT_EQ(ended.signal, SIGKILL) << agent_.output();
    if (point == kRandom && !answer) answer = node->ReceiveEndTxn(1000);
    node.reset();

    size_t inUse = 0;
    RestartAgent("/a" + std::to_string(run) + "after", &inUse, true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(inUse, 0u) << "a volume of the killed agent is still listed in use";
    node = Node(agent_.port());
    size_t listed = Versions(*node, killed.hl).size();
    if (answer.has_value() && answer->vote == 1) {
      EXPECT_EQ(listed, killed.objects.size());
    }
    EXPECT_TRUE(listed == 0 || listed == killed.objects.size()) << listed << " of " << killed.objects.size();
    EXPECT_TRUE(point == kRandom || listed == 0);
    if (listed == killed.objects.size()) committed_.push_back(killed);
    std::set<uint64_t> ids = ExpectCommittedReadBack(*node);
    ExpectCatalogue(Dump(), ids, false);
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    if (HasFailure()) return;
  }
}

// The server role killed while the agent stores, inside the data or
// between the prepare's rows and the commit of the agent's transaction at
// the server: the agent's transaction fails, and after the server's
// restart what it acknowledged reads back through the agent, nothing of
// the failed transaction is listed, and a store through the agent leaves
// the committed objects readable.
TEST_F(RoadCrashAgent, AServerKilledWhileTheAgentStoresKeepsWhatItAcknowledged) {
  const uint64_t base = EnvNumber("ZOZ_ROAD_CRASH_SEED", 20261228);
  for (int run = 0; run < 2; ++run) {
    const uint64_t seed = base + 200 + static_cast<uint64_t>(run);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const KillPoint point = run == 0 ? kInsideBuffer : kBeforeCommit;
    SCOPED_TRACE("ZOZ_ROAD_CRASH_SEED=" + std::to_string(seed - 200) + " (run " + std::to_string(run) +
                 ", server killed " + kPointNames[point] + ")");
    auto node = Node(agent_.port());
    Txn first = Draw(rng, "/s" + std::to_string(run) + "t");
    ASSERT_TRUE(Send(*node, first));
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << Output();
    committed_.push_back(std::move(first));

    Txn killed = Draw(rng, "/s" + std::to_string(run) + "killed");
    Object& last = killed.objects.back();
    if (last.data.size() < 600000) last.data = Content(600000 + rng() % 400000, rng());
    uint64_t total = 0;
    for (const Object& o : killed.objects) total += o.data.size();
    const uint64_t before = VolumeBytes();
    zoztest::ProcResult ended;
    std::optional<EndTxnAnswer> answer;
    ASSERT_TRUE(Send(*node, killed));
    if (point == kInsideBuffer) {
      ASSERT_TRUE(WaitVolumeBytes(before + OnVolume(total) / 2)) << Output();
      ended = server_->Kill(kBoundMs);
      answer = node->EndTxn(1, false, kBoundMs);
    } else {
      ASSERT_TRUE(WaitVolumeBytes(before + OnVolume(total))) << Output();
      std::ofstream(server_->dir() + "/kill-at-commit") << "1\n";
      ASSERT_TRUE(node->Send(zoztest::EndTxnVerb(1)));
      ended = server_->process()->wait(kBoundMs);
      ASSERT_FALSE(ended.timedOut) << "the commit's kill point was not reached\n" << Output();
      answer = node->ReceiveEndTxn(kBoundMs);
    }
    std::remove((server_->dir() + "/kill-at-commit").c_str());
    EXPECT_EQ(ended.signal, SIGKILL) << Output();
    EXPECT_TRUE(!answer.has_value() || answer->vote != 1) << "the agent reported a commit the server did not make";
    node.reset();

    ASSERT_TRUE(db_.Restart()) << db_.error();
    size_t inUse = 0;
    ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    RestartAgent("/s" + std::to_string(run) + "after", &inUse, false);
    if (HasFatalFailure()) return;
    node = Node(agent_.port());
    EXPECT_TRUE(Versions(*node, killed.hl).empty());
    std::set<uint64_t> ids = ExpectCommittedReadBack(*node);
    ExpectCatalogue(Dump(), ids, false);
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    if (HasFailure()) return;
  }
}

}  // namespace
