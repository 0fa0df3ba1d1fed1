// The administration initialisation: the record of step 1, the load of the
// global attribute row in step 2 with its date row and the event rules'
// source server, the tables and first rows of a new server, and the helpers
// of the attribute rows. The table interface is a small in-memory table
// engine of the test (through the table calls' backend vector), and the
// database server's transactions a scripted answerer.
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "kernel/tm.h"
#include "contract/sm.h"
#include "server/event_log.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"

namespace {

// ---------------------------------------------------------------------------
// An in-memory table engine
// ---------------------------------------------------------------------------

struct Cell {
  // A default cell is a null column, which lets callers fill in just the columns they care about.
  uint32_t type = TB_COL_NULL;
  // The number of an integer column, or the byte length of a string column.
  uint32_t value = 0;
  std::string bytes;  // a string column's bytes
};
using Row = std::vector<Cell>;

// One stored table with one scan position, shared by every handle opened on it. A second search on
// the same table restarts the scan of the first.
struct Table {
  int columns = 0;
  int keys = 0;
  // The map's order is also the order in which FetchNext gives the rows.
  std::map<std::string, Row> rows;  // by encoded key
  // A key is kept instead of an iterator, so the row given last may be updated or removed before
  // the scan goes on.
  std::optional<std::string> scanAfter;  // the key of the row the scan gave last; none before the first
  // Set by SearchBounds; without it FetchNext answers TB_NOT_FOUND.
  bool scanning = false;
};

// The backend's entries are plain function pointers without an object argument. They reach their
// state through Current(), so one instance can be installed at a time. The fail codes are answered
// before any row is touched, and 0 means no failure.
struct MemoryTables {
  std::map<std::string, Table> tables;
  std::vector<std::string> created;  // names in the order of creation
  // Looked up before the table's existence, so a table that is there can still fail to open.
  std::map<std::string, int> openFails;     // table name -> code of tbOpen
  // Makes GetAttr report another column count while the stored rows keep theirs.
  std::map<std::string, int> attrColumns;   // table name -> columns that tbGetAttr answers
  int searchFail = 0;
  int updateFail = 0;
  int fetchFail = 0;  // a code for every tbFetch
  int insertFail = 0;

  // Returns the pointer by reference, so that install and uninstall can assign it.
  static MemoryTables*& Current() {
    static MemoryTables* current = nullptr;
    return current;
  }

  // The test's handle: the table's name.
  struct Handle {
    std::string name;
  };
  // Each handle is allocated separately, so its address stays valid while this vector grows. The
  // handles live as long as the MemoryTables object.
  std::vector<std::unique_ptr<Handle>> handles;

  // The table is looked up by name at each call, so a handle to an erased table gives nullptr
  // instead of a dangling pointer.
  static Table* Of(TableHandle* h) {
    auto* handle = reinterpret_cast<Handle*>(h);
    auto it = Current()->tables.find(handle->name);
    return it != Current()->tables.end() ? &it->second : nullptr;
  }

  static Cell ToCell(const ColumnVector& c) {
    Cell cell;
    cell.type = c.type;
    cell.value = c.value;
    // The bytes are copied out of the caller's memory by length, not up to a zero byte: the packed
    // dates can contain zeros.
    if (c.type == TB_COL_STRING && c.pointer != nullptr) cell.bytes.assign(static_cast<const char*>(c.pointer), c.value);
    return cell;
  }
  // Encodes the first t.keys columns, so that equal keys give equal strings and the map can order
  // them. The row must hold at least that many columns.
  static std::string Key(const Table& t, const ColumnVector* row) {
    std::string key;
    for (int i = 0; i < t.keys; ++i) {
      Cell c = ToCell(row[i]);
      key += static_cast<char>(c.type);
      if (c.type == TB_COL_STRING) {
        key += c.bytes;
        // The terminator separates neighbouring string keys: without it "ab" followed by a string
        // "c" could run together with other splits of the same letters.
        key += '\0';
      } else {
        char v[16];
        // Ten digits hold the largest 32-bit value, and the leading zeros make text order follow
        // numeric order: 2 becomes 0000000002 and sorts before 0000000010.
        std::snprintf(v, sizeof(v), "%010u", c.value);
        key += v;
      }
    }
    return key;
  }
  // Gives a stored row to the caller, texts into its buffer.
  static int Give(const Table& t, const Row& stored, ColumnVector* row, void* buffer, int size) {
    // Without a buffer the caller learns just that the row exists, and its column array stays as
    // it was.
    if (buffer == nullptr || size <= 0) return TB_OK;
    int used = 0;
    for (int i = 0; i < t.columns; ++i) {
      const Cell& c = stored[i];
      row[i] = ColumnVector{};
      row[i].type = c.type;
      row[i].value = c.value;
      if (c.type == TB_COL_STRING) {
        // The texts are packed one after another, and the space is checked before each copy. On
        // TB_NO_MEMORY the columns before this one have already been filled.
        if (used + static_cast<int>(c.bytes.size()) > size) return TB_NO_MEMORY;
        std::memcpy(static_cast<char*>(buffer) + used, c.bytes.data(), c.bytes.size());
        // An empty string comes back with a null pointer and length 0, still typed as a string and
        // so distinct from a null column.
        row[i].pointer = c.bytes.empty() ? nullptr : static_cast<char*>(buffer) + used;
        used += static_cast<int>(c.bytes.size());
      }
    }
    return TB_OK;
  }

  // The transaction is ignored here and in Open, and no change is ever undone. Rows made in a
  // transaction that is later aborted therefore stay for the tests to inspect.
  static int Create(tmTxnDesc*, const char* name, int columns, int keys, int) {
    MemoryTables* m = Current();
    if (m->tables.count(name) != 0) return TB_EXISTS;
    m->tables[name] = Table{columns, keys, {}, std::nullopt, false};
    m->created.push_back(name);
    return TB_OK;
  }
  static int Open(tmTxnDesc*, const char* name, TableHandle** handle) {
    MemoryTables* m = Current();
    auto fail = m->openFails.find(name);
    if (fail != m->openFails.end()) return fail->second;
    if (m->tables.count(name) == 0) return TB_NOT_FOUND;
    m->handles.push_back(std::make_unique<Handle>(Handle{name}));
    *handle = reinterpret_cast<TableHandle*>(m->handles.back().get());
    return TB_OK;
  }
  // Each output is optional. The override replaces the column count alone; the key count comes
  // from the table.
  static int GetAttr(TableHandle* h, int* columns, int* keys, int* partitions) {
    Table* t = Of(h);
    auto over = Current()->attrColumns.find(reinterpret_cast<Handle*>(h)->name);
    if (columns != nullptr) *columns = over != Current()->attrColumns.end() ? over->second : t->columns;
    if (keys != nullptr) *keys = t->keys;
    if (partitions != nullptr) *partitions = 0;
    return TB_OK;
  }
  // Stores copies of all the table's columns, so the caller's row must be that long. An existing
  // key is refused and its row left unchanged.
  static int Insert(TableHandle* h, ColumnVector* row) {
    if (Current()->insertFail != 0) return Current()->insertFail;
    Table* t = Of(h);
    std::string key = Key(*t, row);
    if (t->rows.count(key) != 0) return TB_DUPLICATE;
    Row stored;
    for (int i = 0; i < t->columns; ++i) stored.push_back(ToCell(row[i]));
    t->rows[key] = stored;
    return TB_OK;
  }
  // Finds the row by the key columns of the caller's row and replaces the one column given. The
  // map's key is not encoded anew, so this suits columns behind the key.
  static int Update(TableHandle* h, ColumnVector* row, int column) {
    if (Current()->updateFail != 0) return Current()->updateFail;
    Table* t = Of(h);
    auto it = t->rows.find(Key(*t, row));
    if (it == t->rows.end()) return TB_NOT_FOUND;
    it->second[column] = ToCell(row[column]);
    return TB_OK;
  }
  static int Remove(TableHandle* h, ColumnVector* row, void* buffer, int size) {
    Table* t = Of(h);
    auto it = t->rows.find(Key(*t, row));
    if (it == t->rows.end()) return TB_NOT_FOUND;
    // The row is copied first, because erasing it invalidates the iterator. It is gone even if its
    // texts then do not fit the caller's buffer.
    Row stored = it->second;
    t->rows.erase(it);
    return Give(*t, stored, row, buffer, size);
  }
  // The array serves both ways: its key columns select the row, and the whole stored row then
  // overwrites it.
  static int Fetch(TableHandle* h, ColumnVector* row, void* buffer, int size) {
    if (Current()->fetchFail != 0) return Current()->fetchFail;
    Table* t = Of(h);
    auto it = t->rows.find(Key(*t, row));
    if (it == t->rows.end()) return TB_NOT_FOUND;
    return Give(*t, it->second, row, buffer, size);
  }
  // The bounds are ignored: a search starts at the table's first row and covers all of it.
  static int SearchBounds(TableHandle* h, ColumnVector*, int, int, ColumnVector*, int, int) {
    if (Current()->searchFail != 0) return Current()->searchFail;
    Table* t = Of(h);
    t->scanning = true;
    t->scanAfter.reset();
    return TB_OK;
  }
  static int FetchNext(TableHandle* h, ColumnVector* row, void* buffer, int size) {
    Table* t = Of(h);
    if (!t->scanning) return TB_NOT_FOUND;
    // upper_bound finds the first key beyond the last one given, whether or not that row still
    // exists. With keys 1, 2 and 3 and a last key of 1, the scan goes on at 2.
    auto it = t->scanAfter ? t->rows.upper_bound(*t->scanAfter) : t->rows.begin();
    if (it == t->rows.end()) return TB_NOT_FOUND;
    t->scanAfter = it->first;
    return Give(*t, it->second, row, buffer, size);
  }

  // Current() is set before the vector goes in, since the entries dereference it. The vector that
  // was active is kept for uninstall.
  void install() {
    Current() = this;
    TbBackendVector v{};
    v.create = Create;
    v.open = Open;
    v.getAttr = GetAttr;
    v.insert = Insert;
    v.update = Update;
    v.remove = Remove;
    v.fetch = Fetch;
    v.searchBounds = SearchBounds;
    v.fetchNext = FetchNext;
    before = tbSetBackendVector(&v);
  }
  // The earlier vector returns first, so that no table call can reach these entries after
  // Current() is null.
  void uninstall() {
    tbSetBackendVector(&before);
    Current() = nullptr;
  }
  TbBackendVector before{};

  // Test access to the rows.
  const Row* Find(const std::string& table, const std::string& textKey) {
    // An unknown table name throws from at(). The key array below has one element, so this lookup
    // suits tables with a single string key column.
    Table& t = tables.at(table);
    ColumnVector key[1] = {};
    key[0].type = TB_COL_STRING;
    key[0].pointer = const_cast<char*>(textKey.data());
    key[0].value = static_cast<uint32_t>(textKey.size());
    auto it = t.rows.find(Key(t, key));
    return it != t.rows.end() ? &it->second : nullptr;
  }
  // Unlike Insert, this overwrites a row with the same key and heeds no fail code. Fewer cells
  // than columns are allowed, more are not.
  void Put(const std::string& table, const std::vector<Cell>& cells) {
    Table& t = tables.at(table);
    std::vector<ColumnVector> row(t.columns);
    for (size_t i = 0; i < cells.size(); ++i) {
      row[i].type = cells[i].type;
      row[i].value = cells[i].value;
      if (cells[i].type == TB_COL_STRING) {
        row[i].pointer = const_cast<char*>(cells[i].bytes.data());
        row[i].value = static_cast<uint32_t>(cells[i].bytes.size());
      }
    }
    t.rows[Key(t, row.data())] = [&] {
      Row stored;
      for (int i = 0; i < t.columns; ++i) stored.push_back(ToCell(row[i]));
      return stored;
    }();
  }
};

Cell S(const std::string& text) { return Cell{TB_COL_STRING, static_cast<uint32_t>(text.size()), text}; }
Cell I16(int v) { return Cell{TB_COL_INT16, static_cast<uint32_t>(v), {}}; }
Cell I32(int v) { return Cell{TB_COL_INT32, static_cast<uint32_t>(v), {}}; }
Cell Null() { return Cell{}; }
// The explicit length keeps zero bytes, of which a null date's six bytes consist.
std::string Bytes(PackedDate d) {
  unsigned char b[6];
  DateToBytes(d, b);
  return std::string(reinterpret_cast<char*>(b), 6);
}

// A database server that begins every transaction and counts the ends.
struct ScriptedServer {
  // Static, because the client vector takes plain functions; SetUp therefore resets them for each
  // test.
  static std::atomic<int> begins, commits, aborts, beginResult;
  static int Begin(tmidx* index) {
    // The attempt is counted even when beginResult makes it fail. The count also serves as the
    // transaction's number, so no two begun in one test share an index.
    ++begins;
    index->word0 = 0;
    index->word1 = static_cast<uint32_t>(begins.load());
    return beginResult.load();
  }
  static int End(uint32_t, uint32_t, int abort) {
    ++(abort ? aborts : commits);
    return 0;
  }
};
std::atomic<int> ScriptedServer::begins{0}, ScriptedServer::commits{0}, ScriptedServer::aborts{0},
    ScriptedServer::beginResult{0};

const PackedDate kInstalled = {104, 5, 17, 8, 30, 0};

class AdmInitTest : public ::testing::Test {
 protected:
  // Among these numbers are those of the messages the tests look for: BQX0101E, BQX0105E, BQX0106E
  // and BQX3602E.
  AdmInitTest() : service_(srcmsg::WithSourceMessages({101, 102, 105, 106, 132, 3602})) {}

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    adm::DropVarsForTest();
    tables_.install();
    ScriptedServer::begins = 0;
    ScriptedServer::commits = 0;
    ScriptedServer::aborts = 0;
    ScriptedServer::beginResult = 0;
    SmTmClientVector server{};
    server.tmBegin = ScriptedServer::Begin;
    server.tmEnd = ScriptedServer::End;
    // The scripted server is in place before tmInit and before a test begins its first
    // transaction; the vector it replaces is kept for TearDown.
    serverBefore_ = smSetTmClientVector(&server);
    ASSERT_EQ(tmInit(10, 0), 0);
  }
  void TearDown() override {
    // Step 2 starts the event-server receiver from a detached thread of its
    // own: that start ends, and the receiver it may have started is halted
    // as the server's halt halts it, before the console and the
    // administration record go.
    EXPECT_TRUE(outtest::PollUntil([] { return !ReceiverStartRunning(); }));
    smEventServerHalt();
    smSetTmClientVector(&serverBefore_);
    tables_.uninstall();
    adm::DropVarsForTest();
  }
  // Looks for the starting thread by name in a snapshot of the kernel's thread table, so TearDown
  // has to poll it until the name is gone.
  static bool ReceiverStartRunning() {
    pk::ThreadTableInfo info;
    pk::SnapshotThreads(&info);
    for (const pk::ThreadInfo& t : info.threads)
      if (t.name == "ReceiverInitThread") return true;
    return false;
  }

  // A new server's database, made by the format path in a transaction.
  void Format(int tablesOnly) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    // The result goes to a member, because a method that uses ASSERT must return void. The abort
    // afterwards leaves the tables standing, as the memory engine undoes nothing.
    installResult_ = admInstall(t, kInstalled, tablesOnly);
    tmAbort(t);
  }
  // The attribute table with an ADGAKEY row of these columns (24 columns).
  void Attributes(std::map<int, Cell> columns, int tableColumns = 24) {
    // The answers of Create are ignored: a table that exists already is kept with its other rows,
    // and Put below replaces the ADGAKEY row.
    MemoryTables::Create(nullptr, "Administrative.Attributes", tableColumns, 1, 0);
    MemoryTables::Create(nullptr, "Server.Eventrules", 9, 2, 0);
    // Columns not named in the map stay null. An index in the map must be below tableColumns.
    std::vector<Cell> row(tableColumns);
    row[0] = S("ADGAKEY");
    for (auto& [index, cell] : columns) row[index] = cell;
    tables_.Put("Administrative.Attributes", row);
  }
  std::string Console() { return outtest::Unwrap(service_.console()); }

  outtest::OutputService service_;
  MemoryTables tables_;
  SmTmClientVector serverBefore_{};
  int installResult_ = 0;
};

TEST_F(AdmInitTest, StepOneMakesTheRecordInSlot14) {
  PackedDate given = {104, 1, 2, 3, 4, 5};
  ASSERT_EQ(admInitPart1(1, given), 0);
  admVars* vars = admGetVars();
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(pkGetAnchor(ANCHOR_ADMIN), vars);
  EXPECT_EQ(vars->mode, 1);
  EXPECT_EQ(CmpDate(vars->callerDate, given), 0);
  EXPECT_STREQ(vars->localServerMarker, "$$LOCALSERVER$$");
  EXPECT_EQ(std::string(vars->tcpPortText), std::to_string(psGetTcpPort()));
  EXPECT_EQ(vars->sessionsEnabled, 1);
  EXPECT_NE(vars->mutex, nullptr);
  EXPECT_NE(vars->contextMutex, nullptr);
  EXPECT_NE(vars->condition, nullptr);
  // These last checks show that step 1 leaves to step 2 what comes from the database: no
  // attributes are loaded and nobody waiting for completion is released.
  EXPECT_EQ(vars->attributesLoaded, 0);
  EXPECT_EQ(vars->serverName[0], '\0');
  EXPECT_EQ(initComplete.load(), 0);
}

TEST_F(AdmInitTest, UtilityModeRunsOnlyStepOne) {
  // The attribute row is there to be loaded, so the unset flag below shows that step 2 did not
  // run, not that it found nothing.
  Attributes({{9, S("SERVER1")}});
  EXPECT_EQ(admInit(1, DATE_NONE), 0);
  EXPECT_EQ(ScriptedServer::begins.load(), 0) << "no transaction in a stand-alone utility mode";
  EXPECT_EQ(admGetVars()->attributesLoaded, 0);
}

TEST_F(AdmInitTest, FormatMakesEveryTableInOrderAndTheFirstRows) {
  Format(0);
  // The key ring belongs to the administrator records, which are not built:
  // its row is not made, and the format goes on to the console administrator.
  EXPECT_EQ(installResult_, 0) << Console();

  const std::vector<std::string> order = {
      "Administrative.Attributes", "Nodes", "Extended.Attrs", "Administrators", "Policy.Administrators",
      "Storage.Administrators", "Analyst.Administrators", "System.Administrators", "Operator.Administrators",
      "Client.Administrators", "Triggers", "Stored.Commands", "Activity.Log", "Activity.Summary",
      "Server.Eventvectors", "Server.Eventrules", "Client.Eventrules", "Client.Optionset", "Clientopt.Members",
      "Server.Information", "Server.Connect", "Server.Connect.Info", "Server.Group", "ADM.SSL.Keyring"};
  EXPECT_EQ(tables_.created, order);

  const Row* ga = tables_.Find("Administrative.Attributes", "ADGAKEY");
  ASSERT_NE(ga, nullptr);
  EXPECT_EQ((*ga)[3].bytes, Bytes(kInstalled));
  struct Expect {
    int column;
    uint32_t type;
    int value;
  };
  const Expect values[] = {{4, TB_COL_INT16, 1},  {5, TB_COL_INT16, 0},  {6, TB_COL_INT16, 90},
                           {7, TB_COL_INT16, 0},  {8, TB_COL_INT16, 1},  {10, TB_COL_INT16, 0},
                           {11, TB_COL_INT16, 0}, {13, TB_COL_INT16, 10}, {21, TB_COL_INT16, 0},
                           {22, TB_COL_INT16, 0}, {23, TB_COL_INT16, 0}};
  for (const Expect& e : values) {
    EXPECT_EQ((*ga)[e.column].type, e.type) << "column " << e.column;
    EXPECT_EQ(static_cast<int>((*ga)[e.column].value), e.value) << "column " << e.column;
  }
  EXPECT_EQ((*ga)[9].bytes, "SERVER1");
  EXPECT_EQ((*ga)[14].bytes, "0000.0000.0000.0000");
  // The key, eleven numbers, three texts and these nine nulls account for all 24 columns of the
  // row.
  for (int column : {1, 2, 12, 15, 16, 17, 18, 19, 20}) EXPECT_EQ((*ga)[column].type, TB_COL_NULL) << column;

  struct Mark {
    const char* key;
    int column;
    int value;
  };
  // Each mark has a row of its own and sits in the column of the same position that the ADGAKEY
  // row leaves null: 1, 2, 12 and 19.
  for (const Mark& m : {Mark{"HWMNODEIDKEY", 1, 1}, Mark{"HWMADMINIDKEY", 2, 2}, Mark{"HWMOPTSETIDKEY", 12, 2},
                        Mark{"HWMSRVIDKEY", 19, 2}}) {
    const Row* row = tables_.Find("Administrative.Attributes", m.key);
    ASSERT_NE(row, nullptr) << m.key;
    EXPECT_EQ((*row)[m.column].type, TB_COL_INT32) << m.key;
    EXPECT_EQ(static_cast<int>((*row)[m.column].value), m.value) << m.key;
  }
  const Row* check = tables_.Find("Administrative.Attributes", "DATE_CHECK");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ((*check)[3].bytes, Bytes(kInstalled));
  // The six rows are ADGAKEY, the four marks and DATE_CHECK.
  EXPECT_EQ(tables_.tables.at("Administrative.Attributes").rows.size(), 6u);
  EXPECT_FALSE(tables_.tables.at("Administrators").rows.empty());
}

TEST_F(AdmInitTest, FormatWithTablesOnlyMakesNoRows) {
  Format(1);
  EXPECT_EQ(installResult_, 0);
  EXPECT_EQ(tables_.created.size(), 24u);
  for (const auto& [name, table] : tables_.tables) EXPECT_TRUE(table.rows.empty()) << name;
  const AdmTableColumns* counts = nullptr;
  // The list has one entry more than the 24 tables the format creates; the loop expects that entry
  // to be absent and compares the shape of the others.
  ASSERT_EQ(admGetColumnCounts(&counts), 25);
  for (int i = 0; i < 25; ++i) {
    auto it = tables_.tables.find(counts[i].name);
    if (std::string(counts[i].name) == "Server.Group.Assocation") {
      EXPECT_EQ(it, tables_.tables.end()) << "listed for the column check only";
      continue;
    }
    ASSERT_NE(it, tables_.tables.end()) << counts[i].name;
    EXPECT_EQ(it->second.columns, counts[i].columns) << counts[i].name;
    EXPECT_EQ(it->second.keys, counts[i].keyColumns) << counts[i].name;
  }
}

TEST_F(AdmInitTest, FormatFailuresStopWithTheirDiagnostic) {
  tables_.insertFail = TB_DB_FULL;
  Format(0);
  EXPECT_EQ(installResult_, -1);
  EXPECT_NE(Console().find("Error 4 inserting in table Administrative.Attributes."), std::string::npos) << Console();
  // The first table's row is inserted before the second table is created, so a failing insert
  // leaves a single name in the list.
  EXPECT_EQ(tables_.created.size(), 1u) << "nothing after the failed row";

  MemoryTables::Create(nullptr, "Nodes", 48, 1, 0);  // the next format finds it made already
  // The attribute table is removed so that its creation succeeds this time and the format gets as
  // far as Nodes, where TB_EXISTS appears as error 15.
  tables_.tables.erase("Administrative.Attributes");
  tables_.created.clear();
  tables_.insertFail = 0;
  Format(1);
  EXPECT_EQ(installResult_, -1);
  EXPECT_NE(Console().find("Error 15 creating table Nodes."), std::string::npos) << Console();
}

TEST_F(AdmInitTest, StepTwoLoadsTheGlobalAttributes) {
  // Tables without rows let the test supply every value that step 2 reads.
  Format(1);
  std::string longName(70, 'N');
  // Columns 6, 8 and 13 hold 45, 7 and 25 where the format writes 90, 1 and 10, so a built-in
  // default cannot pass for a loaded value.
  tables_.Put("Administrative.Attributes",
              {S("ADGAKEY"), Null(), Null(), S(Bytes(kInstalled)), I16(1), I16(2), I16(45), I16(1), I16(7),
               S(longName), I16(3), I16(8), Null(), I16(25), S("0000.0000.0000.0000"), S("EVENTSRV"), Null(), Null(),
               Null(), Null(), Null(), I16(1), I16(1), I16(1)});
  PackedDate noted = {104, 6, 1, 10, 0, 0};
  tables_.Put("Administrative.Attributes", {S("DATE_CHECK"), Null(), Null(), S(Bytes(noted))});

  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  // Taken just before step 2, as the lower bound for the start date that it sets.
  PackedDate before;
  LocalDate(&before);
  // Event logging is not built: step 2 loads everything, commits, and goes
  // on without it.
  EXPECT_EQ(admInitPart2(), 0);
  admVars* v = admGetVars();
  EXPECT_EQ(CmpDate(v->installDate, kInstalled), 0);
  EXPECT_EQ(CmpDate(v->lastNotedDate, noted), 0);
  EXPECT_GE(CmpDate(v->startDate, before), 0);
  EXPECT_EQ(v->authentication, 1);
  EXPECT_EQ(v->registration, 2);
  EXPECT_EQ(v->passExpiration, 45);
  EXPECT_EQ(v->accounting, 1);
  EXPECT_EQ(v->actLogRetention, 7);
  // No SUMMARY_RETENTION row was put in, so this is the default of 30 days.
  EXPECT_EQ(v->summaryRetention, 30);
  EXPECT_EQ(v->invalidPwLimit, 3);
  EXPECT_EQ(v->minPwLength, 8);
  EXPECT_EQ(v->webAuthTimeout, 25);
  // The row is the database server's: the agent's name stays its device
  // configuration file's.
  EXPECT_STREQ(v->serverName, "");
  EXPECT_STREQ(v->eventServerName, "EVENTSRV");
  EXPECT_EQ(v->crossDefine, 1);
  EXPECT_EQ(v->subfile, 1);
  EXPECT_EQ(v->contextMessaging, 1);
  EXPECT_EQ(v->attributesLoaded, 1);
  EXPECT_EQ(initComplete.load(), 1);
  EXPECT_NE(v->nodeIdLatch.condition, nullptr);
  EXPECT_NE(v->optionSetIdLatch.condition, nullptr);
  EXPECT_EQ(ScriptedServer::commits.load(), 1);
}

TEST_F(AdmInitTest, AbsentColumnsTakeTheirDefaults) {
  // The null in column 15 is written out but equals leaving it unnamed. Columns 10, 11 and 13 are
  // null as well and give the limits 0, 0 and 10 below.
  Attributes({{3, S(Bytes(kInstalled))}, {9, S("SERVER1")}, {15, Null()}});
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  admInitPart2();
  admVars* v = admGetVars();
  EXPECT_EQ(v->invalidPwLimit, 0);
  EXPECT_EQ(v->minPwLength, 0);
  EXPECT_EQ(v->webAuthTimeout, 10);
  EXPECT_STREQ(v->eventServerName, "");
  EXPECT_EQ(v->crossDefine, 0);
  EXPECT_STREQ(v->serverName, "");
}

TEST_F(AdmInitTest, AMissingDateRowIsMadeWithANullDate) {
  // Attributes makes the ADGAKEY row alone, so step 2 finds no DATE_CHECK row.
  Attributes({{9, S("SERVER1")}});
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  admInitPart2();
  EXPECT_EQ(CmpDate(admGetVars()->lastNotedDate, DATE_NONE), 0);
  const Row* check = tables_.Find("Administrative.Attributes", "DATE_CHECK");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ((*check)[3].bytes, std::string(6, '\0'));
}

TEST_F(AdmInitTest, EventRulesWithoutASourceServerBecomeLocal) {
  Attributes({{9, S("SERVER1")}});
  // The first two cells are the key and the sixth is the source server. Rules 1 and 3 lack one;
  // rule 2 names SRV2 and must keep it.
  tables_.Put("Server.Eventrules", {S("CONSOLE"), I32(1), Null(), Null(), Null(), Null()});
  tables_.Put("Server.Eventrules", {S("CONSOLE"), I32(2), Null(), Null(), Null(), S("SRV2")});
  tables_.Put("Server.Eventrules", {S("FILE"), I32(3), Null(), Null(), Null(), Null()});
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  admInitPart2();
  std::vector<std::string> sources;
  // The map gives the rows in key order, CONSOLE 1, CONSOLE 2 and FILE 3, which fixes the order of
  // the expected list.
  for (const auto& [key, row] : tables_.tables.at("Server.Eventrules").rows) sources.push_back(row[5].bytes);
  EXPECT_EQ(sources, (std::vector<std::string>{".LOCAL", "SRV2", ".LOCAL"}));
  // The rules are changed in the same transaction that loads the attributes, hence a single
  // commit.
  EXPECT_EQ(ScriptedServer::commits.load(), 1);
  EXPECT_EQ(ScriptedServer::aborts.load(), 0);
}

TEST_F(AdmInitTest, StepTwoFailuresAbortTheTransaction) {
  struct Case {
    const char* what;
    std::function<void(MemoryTables&)> arrange;
    const char* said;
  };
  // Each case breaks one call and names a text that the console must then show. The names and fail
  // codes are set on the memory engine after its rows are in place.
  const std::vector<Case> cases = {
      {"no attribute table", [](MemoryTables& m) { m.openFails["Administrative.Attributes"] = TB_NO_SESSION; },
       "Error 7 opening table Administrative.Attributes."},
      {"23 columns", [](MemoryTables& m) { m.attrColumns["Administrative.Attributes"] = 23; },
       "ADM Golbal Table has a column mismatch problem."},
      {"no ADGAKEY row", [](MemoryTables& m) { m.fetchFail = TB_NOT_FOUND; },
       "Error 2 fetch from table Administrative.Attributes."},
      {"no event rules table", [](MemoryTables& m) { m.openFails["Server.Eventrules"] = TB_COMM_FAILURE; },
       "BQX0101E"},
      {"no scan", [](MemoryTables& m) { m.searchFail = TB_COMM_FAILURE; }, "BQX0105E"},
      {"no update", [](MemoryTables& m) { m.updateFail = TB_LOG_FULL; }, "Error 5 updating table Server.Eventrules."},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so tables and failures left by the previous case are cleared
    // first.
    tables_.tables.clear();
    tables_.openFails.clear();
    tables_.attrColumns.clear();
    tables_.fetchFail = tables_.searchFail = tables_.updateFail = 0;
    Attributes({{9, S("SERVER1")}});
    // A rule without a source server gives step 2 something to update; without it the updateFail
    // case would have no update to fail.
    tables_.Put("Server.Eventrules", {S("CONSOLE"), I32(1)});
    c.arrange(tables_);
    ScriptedServer::aborts = 0;
    ScriptedServer::commits = 0;
    // The console text accumulates over the cases, so each one searches just what was added after
    // this point.
    size_t before = Console().size();
    ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
    EXPECT_EQ(admInitPart2(), -1) << c.what;
    EXPECT_EQ(ScriptedServer::aborts.load(), 1) << c.what;
    EXPECT_EQ(ScriptedServer::commits.load(), 0) << c.what;
    EXPECT_NE(Console().substr(before).find(c.said), std::string::npos) << c.what << ":\n" << Console().substr(before);
  }
  // A mismatched table never loads its attributes.
  tables_.tables.clear();
  tables_.openFails.clear();
  tables_.fetchFail = tables_.searchFail = tables_.updateFail = 0;
  // A new record, so that a loaded flag from an earlier case cannot be mistaken for this one's.
  adm::DropVarsForTest();
  // Here the table really has 23 columns, whereas the case above changed just the count that
  // GetAttr reports.
  Attributes({{9, S("SERVER1")}}, 23);
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  EXPECT_EQ(admInitPart2(), -1);
  EXPECT_EQ(admGetVars()->attributesLoaded, 0);
  EXPECT_EQ(initComplete.load(), 0);
}

TEST_F(AdmInitTest, NoTransactionNoStart) {
  Attributes({{9, S("SERVER1")}});
  // The server refuses the transaction itself, so step 2 fails although its tables are in order.
  ScriptedServer::beginResult = 7;
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  EXPECT_EQ(admInitPart2(), -1);
  EXPECT_NE(Console().find("BQX3602E"), std::string::npos) << Console();
}

TEST_F(AdmInitTest, RowHelpersMakeMissingRowsAndMoveOldMarks) {
  // The marks 17, 9 and 4 stand in the ADGAKEY row itself, the old place from which
  // AdjustAdminGATable moves them.
  Attributes({{1, I32(17)}, {2, I32(9)}, {9, S("SERVER1")}, {12, I32(4)}, {13, I16(10)}});
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);

  EXPECT_EQ(CheckHWMSrvId(t), 0);
  const Row* server = tables_.Find("Administrative.Attributes", "HWMSRVIDKEY");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ((*server)[19].value, 2u);
  // Put replaces the row just made with a mark of 12, so a second check that wrote its starting
  // value of 2 again would show.
  tables_.Put("Administrative.Attributes", {S("HWMSRVIDKEY"), Null(), Null(), Null(), Null(), Null(), Null(), Null(),
                                            Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(),
                                            Null(), Null(), I32(12)});
  EXPECT_EQ(CheckHWMSrvId(t), 0);
  EXPECT_EQ((*tables_.Find("Administrative.Attributes", "HWMSRVIDKEY"))[19].value, 12u) << "an existing row stays";

  int days = 0;
  EXPECT_EQ(CheckSummaryRetention(t, &days), 0);
  EXPECT_EQ(days, 30);
  const Row* summary = tables_.Find("Administrative.Attributes", "SUMMARY_RETENTION");
  ASSERT_NE(summary, nullptr);
  // In this row column 1 holds a 16-bit day count, while in HWMNODEIDKEY the same column holds a
  // 32-bit mark: the row's key decides how a column is read.
  EXPECT_EQ((*summary)[1].type, TB_COL_INT16);
  EXPECT_EQ((*summary)[1].value, 30u);
  tables_.Put("Administrative.Attributes", {S("SUMMARY_RETENTION"), I16(45)});
  EXPECT_EQ(CheckSummaryRetention(t, &days), 0);
  EXPECT_EQ(days, 45);

  // The columns in ADGAKEY become null after the move, which is how the second call below finds
  // nothing left to do.
  EXPECT_EQ(AdjustAdminGATable(t), 0);
  const Row* ga = tables_.Find("Administrative.Attributes", "ADGAKEY");
  ASSERT_NE(ga, nullptr);
  EXPECT_EQ((*ga)[1].type, TB_COL_NULL);
  EXPECT_EQ((*ga)[2].type, TB_COL_NULL);
  EXPECT_EQ((*ga)[12].type, TB_COL_NULL);
  EXPECT_EQ((*ga)[9].bytes, "SERVER1") << "the other columns are kept";
  EXPECT_EQ((*ga)[13].value, 10u);
  const Row* node = tables_.Find("Administrative.Attributes", "HWMNODEIDKEY");
  const Row* admin = tables_.Find("Administrative.Attributes", "HWMADMINIDKEY");
  ASSERT_NE(node, nullptr);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ((*node)[1].value, 17u);
  EXPECT_EQ((*admin)[2].value, 9u);
  EXPECT_EQ(AdjustAdminGATable(t), 0) << "moved once; nothing more to do";
  // The five rows are ADGAKEY, HWMSRVIDKEY, SUMMARY_RETENTION, HWMNODEIDKEY and HWMADMINIDKEY.
  EXPECT_EQ(tables_.tables.at("Administrative.Attributes").rows.size(), 5u);

  tables_.fetchFail = TB_COMM_FAILURE;
  // Filled with ones, so that the clearing is visible even though the fetch fails.
  PackedDate date = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(CheckDateTime(t, &date), -1);
  EXPECT_EQ(CmpDate(date, DATE_NONE), 0) << "the caller's date is cleared first";
  EXPECT_NE(Console().find("BQX0106E"), std::string::npos) << Console();
  // The fetch works again before the open is made to fail, so the errors below come from the open
  // alone.
  tables_.fetchFail = 0;
  tables_.openFails["Administrative.Attributes"] = TB_NO_SESSION;
  EXPECT_EQ(CheckSummaryRetention(t, &days), -1);
  EXPECT_EQ(AdjustAdminGATable(t), -1);
  tmAbort(t);
}

TEST_F(AdmInitTest, WaitForInitCompleteReturnsOnceStepTwoLoaded) {
  pkSetClockForTest(100, 0);  // the 500 ms polls pass quickly
  std::atomic<bool> done{false};
  outtest::Thread waiter([&] {
    admWaitForInitComplete();
    done.store(true);
  });
  // Step 2 has not run yet, so the waiter cannot be done, whether or not its thread has started.
  EXPECT_FALSE(done.load());
  Attributes({{9, S("SERVER1")}});
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  admInitPart2();
  // The waiter notices completion at its next poll and not at once, so the test polls for its flag
  // before joining it.
  EXPECT_TRUE(outtest::PollUntil([&] { return done.load(); }));
  waiter.join();
  pkSetClockForTest(1, 0);
}

}  // namespace
