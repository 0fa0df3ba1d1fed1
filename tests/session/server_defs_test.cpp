// Server definitions: the hexadecimal and key-number helpers, DEFINE SERVER
// lines of the device configuration (stored and plain passwords, refusals,
// ids), the validation key kept apart from the node password, the written
// lines read back, and the SETSTORAGESERVER mode of the built program (the
// exact lines, the file modes, the refusals).
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "session/server_defs_int.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"
#include "tests/kernel/tm_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"

namespace {

using zoztest::ConsoleHas;

// The stored form of a password as the device configuration holds it.
std::string StoredHex(const std::string& name, const std::string& password) {
  return zoztest::StoredPasswordHex(name, password);
}

// The refusals in this test all share the result -1, while a good conversion returns the number of
// bytes written, so callers can tell a short result from a refused one.
TEST(ServerDefHelpers, HexAndKeyNumbers) {
  // The zero byte in the middle shows that the conversion goes by the length argument and does not
  // stop at a terminator.
  const unsigned char bytes[] = {0x18, 0x00, 0xAB, 0xFF};
  // Two digits for each of the four bytes and one place for the terminator: 4 * 2 + 1 = 9.
  char hex[9];
  ConvertToHex(bytes, 4, hex);
  EXPECT_STREQ(hex, "1800abff");
  unsigned char back[4] = {0};
  // The digits are given in mixed case on purpose: "1800ABff" must give the same four bytes as the
  // lower-case text written above.
  EXPECT_EQ(ConvertFromHex("1800ABff", back, 4), 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  EXPECT_EQ(ConvertFromHex("180", back, 4), -1);       // odd length
  EXPECT_EQ(ConvertFromHex("18zz", back, 4), -1);      // not hexadecimal
  EXPECT_EQ(ConvertFromHex("1800abff00", back, 4), -1);  // too long for the buffer
  // A real digit converts to 0 to 15, so 70 lies outside the range of a nibble.
  EXPECT_EQ(hctouc('g'), 70);
  EXPECT_EQ(hcpairtouc("7f"), 0x7F);

  struct KeyCase {
    const char* name;
    // The expected key is the sum of the character codes at every second position. For "SRV1",
    // four characters long, these are positions 0 and 2: 'S' + 'V' = 83 + 86 = 169. For "ABC"
    // position 1 alone counts, which gives 66.
    uint32_t key;
  } cases[] = {
      {"AB", 'A'},              // even length: positions 0, 2, ...
      {"ABC", 'B'},             // odd length: positions 1, 3, ...
      {"SRV1", 'S' + 'V'},
      {"", 0},
  };
  for (const KeyCase& c : cases) {
    // Starts at a value that no case expects, so the empty name passes if the helper really writes
    // the 0.
    uint32_t key = 99;
    EXPECT_EQ(AdmServerGetEncryptionKey(c.name, &key), 0);
    EXPECT_EQ(key, c.key) << c.name;
  }
}

// Checks the layout of the stored form: one marker byte, then the enciphered password, all in
// hexadecimal. The key number comes from the server's name, so the same password has another
// stored form under another name.
TEST(ServerDefHelpers, StoredPasswordsDecipherWithTheirOwnName) {
  std::string a = StoredHex("SRV1", "SECRET");
  EXPECT_EQ(a.substr(0, 2), "18");
  // SECRET has six characters; with the marker that makes seven bytes, or 14 digits.
  EXPECT_EQ(a.size(), 2u * 7);
  // SRV2X has an odd length, so its key is 'R' + '2' = 82 + 50 = 132, against 169 for SRV1.
  EXPECT_NE(a, StoredHex("SRV2X", "SECRET"));  // another key number
  std::vector<unsigned char> bytes(a.size() / 2);
  ASSERT_EQ(ConvertFromHex(a.c_str(), bytes.data(), static_cast<int>(bytes.size())), 7);
  uint32_t key = 0;
  AdmServerGetEncryptionKey("SRV1", &key);
  unsigned char clear[6];
  // The marker is not part of the cipher text, so deciphering starts one byte in and covers six
  // bytes. The fourth argument 1 deciphers; Enciphered further down passes 0 for the other
  // direction.
  ASSERT_EQ(AdmEncryptPassword(key, bytes.data() + 1, 6, 1, clear), 0);
  // The deciphered bytes carry no terminator, so the string is built with an explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(clear), 6), "SECRET");
}

TEST(ServerDefHelpers, ValidationKeySettingHasFourteenCharacters) {
  char key[ADM_SERVER_KEY_LENGTH + 1];
  int32_t length = 0;
  ASSERT_EQ(admGenerateServerKey("ANY", key, &length), 0);
  EXPECT_EQ(length, ADM_SERVER_KEY_LENGTH);
  // The key is kept by the code under test and outlives this test, so the first value is saved
  // here and set again at the end.
  std::string original(key);
  EXPECT_EQ(original.size(), 14u);
  // A key of the wrong length is refused; the two accepted settings below both have 14 characters.
  EXPECT_EQ(admSetServerValidationKey("SHORT"), -1);
  EXPECT_EQ(admSetServerValidationKey("ABCDEFGHIJKLMN"), 0);
  // Without a name the call still hands out the key that was just set, so a set key is returned
  // and not a newly made one.
  admGenerateServerKey(nullptr, key, &length);
  EXPECT_STREQ(key, "ABCDEFGHIJKLMN");
  EXPECT_EQ(admSetServerValidationKey(original.c_str()), 0);
}

// Fixture for definitions that come from configuration lines. The server list is global state, so
// it is emptied before and after each test; without that, ids and the list head would depend on
// the tests that ran earlier.
class ServerListTest : public ::testing::Test {
 protected:
  // The output service is built with the texts of the messages listed here. A test that expects
  // another message number on the console has to add it to this list.
  ServerListTest() : service_(srcmsg::WithSourceMessages({132, 2022, 2144, 1656})) {}
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    admServerListResetForTest();
    own_ = std::make_unique<zoztest::OwnIdentity>("STA1");
    ASSERT_TRUE(own_->ok());
  }
  void TearDown() override {
    // The identity ends before the members are destroyed, while the output service still runs.
    own_.reset();
    admServerListResetForTest();
  }
  // Held by pointer so that SetUp can create it after service_ has been checked. As a plain member
  // declared ahead of service_ it would be created before the service and destroyed after it.
  std::unique_ptr<zoztest::OwnIdentity> own_;

  // Passes one line to the DEFINE SERVER processor and returns its result. The descriptor points
  // into the caller's string, which lives until the call returns. With withContext false the
  // reader context is null, which the processor must refuse.
  int Define(const std::string& line, bool withContext = true) {
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    // Set to -1 so that a path that returns 0 or 3 without storing the same code in rc fails the
    // comparison below.
    int rc = -1;
    int context = 0;
    int result = admProcessServer(&command, nullptr, withContext ? &context : nullptr, &rc);
    EXPECT_EQ(result, rc);
    return result;
  }
  std::string Console() { return service_.console(); }

  outtest::OutputService service_;
};

// Covers two definitions, one with a stored password and one in lower case with a plain one. Node
// password and server password are separate: admOpenServer returns the first, admGetServerPW the
// second.
TEST_F(ServerListTest, DefinitionsGetIdsFromFiveAndOpenWithTheirPasswords) {
  // SERVERPA is accepted as a short form of SERVERPASSWORD, which the second line spells out.
  ASSERT_EQ(Define("DEFINE SERVER SRV1 HLADDRESS=10.1.1.1 LLADDRESS=1500 SERVERPA=" + StoredHex("SRV1", "SRVPW")),
            0);
  // The names and the plain password are given in lower case and are expected in upper case below;
  // the digits of the stored password must still decipher to NODEPW.
  ASSERT_EQ(Define("define server lib1 hla=127.0.0.1 lla=1600 nodename=sta1 password=" +
                   StoredHex("LIB1", "NODEPW") + " serverpassword=plainpw delgrace=9"),
            0);
  const admServerAttributes* head = admServerListHead();
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->serverName, "LIB1");  // newest first
  EXPECT_EQ(head->id, 6);
  // Ids follow the order of definition while the list runs the other way: SRV1 came first and has
  // 5, LIB1 has 6 and stands at the head.
  EXPECT_EQ(head->next->id, 5);

  char password[ADM_SRV_PASSWORD_SIZE];
  int32_t length = 0;
  EXPECT_EQ(admGetServerPW("SRV1", password, &length), 0);
  EXPECT_STREQ(password, "SRVPW");
  EXPECT_EQ(length, 5);
  // An unknown server is no error for this call: it returns 0 and clears the password and length
  // left by the call before. admOpenServer reports the same case with 26.
  EXPECT_EQ(admGetServerPW("NOSUCH", password, &length), 0);
  EXPECT_STREQ(password, "");
  EXPECT_EQ(length, 0);

  admServerAttributes copy;
  int32_t id = 0;
  // The definition is copied into the caller's structure, and the length belongs to the node
  // password, six characters for NODEPW.
  ASSERT_EQ(admOpenServer("LIB1", &id, password, &length, &copy), 0);
  EXPECT_EQ(id, 6);
  EXPECT_STREQ(password, "NODEPW");
  EXPECT_EQ(length, 6);
  EXPECT_STREQ(copy.hlAddress, "127.0.0.1");
  EXPECT_STREQ(copy.llAddress, "1600");
  EXPECT_STREQ(copy.connectAsName, "STA1");
  EXPECT_EQ(copy.hasServerPassword, 1);
  char serverPassword[ADM_SRV_PASSWORD_SIZE];
  EXPECT_EQ(admGetServerPW("LIB1", serverPassword, &length), 0);
  EXPECT_STREQ(serverPassword, "PLAINPW");
  EXPECT_EQ(copy.delGracePeriod, 9);
  EXPECT_EQ(copy.commMethod, 1);
  EXPECT_EQ(copy.crcMode, 0);
  // The id and password pointers may be null when the caller wants the attributes alone.
  EXPECT_EQ(admOpenServer("SRV1", nullptr, nullptr, &length, &copy), 0);
  // SRV1 was defined without DELGRACE, so this is the default, against the 9 given for LIB1.
  EXPECT_EQ(copy.delGracePeriod, 5);
  EXPECT_EQ(admOpenServer("NOSUCH", &id, password, &length, &copy), 26);
  admCloseServer("LIB1");
  admCloseServer("NOSUCH");
}

// Message 2022 goes with lines that lack a needed part or have an unknown one, 2144 with passwords
// that are not acceptable. In both cases the result is 3 and the list stays empty.
TEST_F(ServerListTest, BadLinesAreRefusedAndAddNothing) {
  struct Case {
    std::string line;
    bool withContext;
    int message;
  } cases[] = {
      {"DEFINE SERVER S1 HLA=H LLA=1", true, 2022},                            // no password at all
      {"DEFINE SERVER S1 LLA=1 PASSWORD=ABC", true, 2022},                     // no high-level address
      {"DEFINE SERVER S1 HLA=H PASSWORD=ABC", true, 2022},                     // no low-level address
      {"DEFINE SERVER S1 HLA=H LLA=1 NODENAME=N SERVERPA=ABC", true, 2022},    // node name without PASSWORD
      {"DEFINE SERVER S1 HLA=H LLA=1 PASSWORD=ABC CROSSDEFINE=YES", true, 2022},  // cross-define, no SERVERPA
      {"define server s1 hla=h lla=1 password=abc crossdefine=yes", true, 2022},  // the same in lower case
      {"DEFINE SERVER S1 HLA=H LLA=1 PASSWORD=ABC", false, 2022},              // no reader context
      {"DEFINE SERVER S1 HLA=H LLA=1 PASSWORD=ABC BOGUS=1", true, 2022},
      {"DEFINE SERVER S1 HLA=H LLA=1 PASSWORD=TOP*SECRET", true, 2144},        // not a valid password
      {"DEFINE SERVER S1 HLA=H LLA=1 SERVERPA=" + std::string(65, 'A'), true, 2144},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Define(c.line, c.withContext), 3) << c.line;
    // Checked after each line, since a definition linked before the refusal would be left in the
    // list for later sign-ons.
    EXPECT_EQ(admServerListHead(), nullptr) << c.line;
    std::string console = Console();
    EXPECT_NE(console.find("BQX" + std::to_string(c.message)), std::string::npos) << c.line << console;
  }
  std::string console = Console();
  // The refusal shows a mask in place of the password text.
  EXPECT_NE(console.find("********"), std::string::npos);
  EXPECT_EQ(console.find("TOP*SECRET"), std::string::npos);  // a refused password is never shown
}

// Text that happens to be good hexadecimal must not be taken for a stored password. "abcd12"
// converts to three bytes, but the first is 0xAB and not the marker 0x18, so the text itself is
// the password, folded to upper case.
TEST_F(ServerListTest, EvenLengthHexWithoutTheMarkerIsThePlainPassword) {
  ASSERT_EQ(Define("DEFINE SERVER S1 HLA=H LLA=1 SERVERPA=abcd12"), 0);
  char password[ADM_SRV_PASSWORD_SIZE];
  int32_t length = 0;
  admGetServerPW("S1", password, &length);
  EXPECT_STREQ(password, "ABCD12");
}

// The validation key is reached through admGetServerKey and admUpdateServerKey, and must leave the
// password returned by admOpenServer alone.
TEST_F(ServerListTest, ValidationKeyDoesNotReplaceTheNodePassword) {
  ASSERT_EQ(Define("DEFINE SERVER S1 HLA=H LLA=1 PASSWORD=NODEPW SERVERPA=SRVPW"), 0);
  char key[ADM_SRV_PASSWORD_SIZE];
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t length = -1;
  EXPECT_EQ(admGetServerKey("S1", key, &length), 0);
  // A known server without a key gives result 0 and length 0; an unknown server gives 14. Callers
  // must look at both values.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(admGetServerKey("NOSUCH", key, &length), 14);

  // The last argument selects the kind of update. Kind 3 returns 0 although nothing is stored,
  // which the length read next confirms; kind 2 below stores the key.
  EXPECT_EQ(admUpdateServerKey(nullptr, "S1", "KEY1234567890X", 14, 3), 0);  // other kinds do nothing
  EXPECT_EQ(admGetServerKey("S1", key, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(admUpdateServerKey(nullptr, "NOSUCH", "K", 1, 1), 14);
  EXPECT_EQ(admUpdateServerKey(nullptr, "S1", "KEY1234567890X", 14, 2), 0);
  EXPECT_EQ(admGetServerKey("S1", key, &length), 0);
  // Compared over the returned length, so the check does not depend on a terminator after the key.
  EXPECT_EQ(std::string(key, length), "KEY1234567890X");

  admServerAttributes copy;
  char password[ADM_SRV_PASSWORD_SIZE];
  ASSERT_EQ(admOpenServer("S1", nullptr, password, &length, &copy), 0);
  EXPECT_STREQ(password, "NODEPW");
  // The line did give SERVERPA, yet with a validation key held the copy reports 0. LIB1 in the
  // earlier test, with both passwords and no key, reports 1.
  EXPECT_EQ(copy.hasServerPassword, 0);
}

// ---------------------------------------------------------------------------
// Definitions in the catalogue, over a table backend of the test's own
// ---------------------------------------------------------------------------

// One stored column.
struct Cell {
  uint32_t type = TB_COL_NULL;
  // Holds the number of a 32-bit column. For a text column the length handed to the caller is
  // taken from bytes instead, so Put can leave this at 0.
  uint32_t value = 0;
  std::string bytes;
};
using Row = std::vector<Cell>;

// The tables "Server.Connect" and "Server.Connect.Info", keyed by name.
struct FakeCatalog {
  struct Table {
    int columns;
    // The map sorts by key, so a scan returns the rows in name order: LIB1, then ORPHAN, then
    // SRV1.
    std::map<std::string, Row> rows;
    // There is one scan position per table, so two scans of the same table cannot run side by
    // side. It has no usable value until Search sets it, so Next must come after Search.
    std::map<std::string, Row>::iterator scan;
  };
  // The numbers are the column counts. Fill and Store touch exactly that many entries, so the
  // caller's column vector must be at least that long.
  std::map<std::string, Table> tables = {{"Server.Connect", {28, {}, {}}}, {"Server.Connect.Info", {27, {}, {}}}};
  // When nonzero, every open returns this code, for existing tables too.
  int failOpen = 0;

  // The backend functions are static and get no pointer to the test's object, so they find it
  // here. The reference lets the fixture set and clear the pointer.
  static FakeCatalog*& Current() {
    static FakeCatalog* current = nullptr;
    return current;
  }
  // A handle is the address of the Table itself, as Open hands it out. Map elements do not move,
  // so it stays good as long as the catalogue lives.
  static Table* Of(TableHandle* handle) { return reinterpret_cast<Table*>(handle); }
  // The key is column 0, taken by its length and not by a terminator.
  static std::string Key(const ColumnVector* row) {
    return std::string(static_cast<const char*>(row[0].pointer), row[0].value);
  }
  // Hands a stored row to the caller. Texts are packed one after another into the caller's buffer
  // and the columns point into it, so they are good as long as that buffer is left alone.
  static void Fill(const Table& t, const Row& stored, ColumnVector* row, void* buffer, int size) {
    char* out = static_cast<char*>(buffer);
    int used = 0;
    for (int i = 0; i < t.columns; ++i) {
      const Cell& c = stored[i];
      // Clears the key the caller passed in as well, so the functions that look up a row must read
      // the key before they call Fill.
      row[i] = ColumnVector{};
      row[i].type = c.type;
      row[i].value = c.value;
      if (c.type == TB_COL_STRING) {
        row[i].value = static_cast<uint32_t>(c.bytes.size());
        // A text that does not fit keeps its length but has a null pointer. With a buffer of 10
        // bytes and 8 used, a text of 4 is left out while a later one of 2 still goes in. Empty
        // texts have a null pointer too.
        if (!c.bytes.empty() && used + static_cast<int>(c.bytes.size()) <= size) {
          std::memcpy(out + used, c.bytes.data(), c.bytes.size());
          row[i].pointer = out + used;
          used += static_cast<int>(c.bytes.size());
        }
      }
    }
  }
  // Makes a deep copy of the row, so the caller may reuse its buffers after an insert.
  static Row Store(const Table& t, const ColumnVector* row) {
    Row stored(t.columns);
    for (int i = 0; i < t.columns; ++i) {
      stored[i].type = row[i].type;
      stored[i].value = row[i].value;
      if (row[i].type == TB_COL_STRING && row[i].pointer != nullptr)
        stored[i].bytes.assign(static_cast<const char*>(row[i].pointer), row[i].value);
    }
    return stored;
  }

  // The transaction is ignored, so changes take effect at once and are not undone by an abort.
  static int Open(tmTxnDesc*, const char* name, TableHandle** handle) {
    FakeCatalog* c = Current();
    auto it = c->tables.find(name);
    // Comes before the check for an unknown table, so the forced code wins for any name.
    if (c->failOpen != 0) return c->failOpen;
    if (it == c->tables.end()) return TB_NOT_FOUND;
    *handle = reinterpret_cast<TableHandle*>(&it->second);
    return 0;
  }
  // The column vector is both input and output: column 0 holds the key on entry, and the whole row
  // replaces it on return.
  static int Fetch(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
    Table* t = Of(handle);
    auto it = t->rows.find(Key(row));
    if (it == t->rows.end()) return TB_NOT_FOUND;
    Fill(*t, it->second, row, buffer, size);
    return 0;
  }
  static int Insert(TableHandle* handle, ColumnVector* row) {
    Table* t = Of(handle);
    std::string key = Key(row);
    // An existing row is not overwritten. Code that changes a row through this backend has to
    // remove it first and then insert it.
    if (t->rows.count(key) != 0) return TB_DUPLICATE;
    t->rows[key] = Store(*t, row);
    return 0;
  }
  static int Remove(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
    Table* t = Of(handle);
    auto it = t->rows.find(Key(row));
    if (it == t->rows.end()) return TB_NOT_FOUND;
    // The copy is needed because erasing destroys the row, while the caller still gets its old
    // contents back to build the new row from.
    Row stored = it->second;
    t->rows.erase(it);
    // The scan position might be the row just erased, and using it would be undefined. Moving it
    // to the end means that a scan under way stops at the next fetch.
    t->scan = t->rows.end();
    Fill(*t, stored, row, buffer, size);
    return 0;
  }
  // The bounds are ignored: each search starts at the first row and covers the whole table.
  static int Search(TableHandle* handle, ColumnVector*, int, int, ColumnVector*, int, int) {
    Table* t = Of(handle);
    t->scan = t->rows.begin();
    return 0;
  }
  static int Next(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
    Table* t = Of(handle);
    if (t->scan == t->rows.end()) return TB_NOT_FOUND;
    Fill(*t, t->scan->second, row, buffer, size);
    // Moves on after the row is copied, so the first call after Search returns the first row.
    ++t->scan;
    return 0;
  }

  // A row of text columns (column 0 the name) and 32-bit columns.
  void Put(const std::string& table, const std::map<int, std::string>& texts,
           const std::map<int, int32_t>& numbers = {}) {
    // An unknown table name throws here and fails the test. So does a row without text in column
    // 0, when its name is read below.
    Table& t = tables.at(table);
    // Columns that are not given stay null, which is how the tests leave out a node name or a
    // password.
    Row row(t.columns);
    for (const auto& [i, text] : texts) {
      row[i].type = TB_COL_STRING;
      row[i].bytes = text;
    }
    for (const auto& [i, n] : numbers) {
      row[i].type = TB_COL_INT32;
      row[i].value = static_cast<uint32_t>(n);
    }
    // Replaces a row of the same name without complaint, unlike Insert.
    t.rows[texts.at(0)] = row;
  }
};

// A password as the catalogue stores it: enciphered, as long as the password.
std::string Enciphered(const std::string& name, const std::string& password) {
  // The key comes from the server's name, so the name must be that of the row the password goes
  // into. There is no marker byte and no hexadecimal here, unlike in StoredHex.
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name.c_str(), &key);
  std::string out(password.size(), '\0');
  EXPECT_EQ(AdmEncryptPassword(key, reinterpret_cast<const unsigned char*>(password.data()),
                               static_cast<int>(password.size()), 0, reinterpret_cast<unsigned char*>(out.data())),
            0);
  return out;
}

// The definitions with the transaction manager in one role (0 storage agent,
// 1 server) and the test's tables behind the table interface.
class ServerCatalogTest : public ::testing::Test {
 protected:
  // The role is fixed when the manager is built, so the server role needs a derived fixture.
  explicit ServerCatalogTest(int role = 0) : manager_(role) {}
  void SetUp() override {
    ASSERT_TRUE(manager_.ok());
    admServerListResetForTest();
    // Set before the backend is installed, because the table functions go through this pointer
    // without a check.
    FakeCatalog::Current() = &catalog_;
    TbBackendVector v{};
    v.open = FakeCatalog::Open;
    v.fetch = FakeCatalog::Fetch;
    v.insert = FakeCatalog::Insert;
    v.remove = FakeCatalog::Remove;
    v.searchBounds = FakeCatalog::Search;
    v.fetchNext = FakeCatalog::Next;
    // The vector in force before is kept for TearDown, so later tests do not reach this fixture's
    // tables.
    saved_ = tbSetBackendVector(&v);
  }
  void TearDown() override {
    // The old backend comes back first; after that no table call can find the cleared pointer.
    tbSetBackendVector(&saved_);
    FakeCatalog::Current() = nullptr;
    admServerListResetForTest();
  }

  tmtest::Manager manager_;
  FakeCatalog catalog_;
  TbBackendVector saved_{};
};

TEST_F(ServerCatalogTest, ALibraryManagerIsAddedFromItsRowsOnce) {
  // The first table holds the addresses, the server password in column 4 and the URL in column 11.
  // The second holds the node name, the node password in column 3 and the grace period in column
  // 6. One definition is put together from both.
  catalog_.Put("Server.Connect", {{0, "LIBMGR"}, {1, "TCPIP"}, {2, "10.2.2.2"}, {3, "1510"},
                                  {4, Enciphered("LIBMGR", "LIBSRVPW")}, {11, "http://lib"}});
  catalog_.Put("Server.Connect.Info", {{0, "LIBMGR"}, {2, "STANODE"}, {3, Enciphered("LIBMGR", "NODEPW")}},
               {{6, 9}});
  ASSERT_EQ(admAddToServerList("LIBMGR"), 0);
  ASSERT_EQ(admAddToServerList("LIBMGR"), 0);  // listed already: no catalogue read
  // The two calls began one transaction between them, which shows that the second was answered
  // from the list.
  EXPECT_EQ(manager_.server().Count("begin"), 1);
  const admServerAttributes* s = admServerListHead();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->id, 5);
  EXPECT_STREQ(s->hlAddress, "10.2.2.2");
  EXPECT_STREQ(s->llAddress, "1510");
  EXPECT_STREQ(s->nodeName, "STANODE");
  EXPECT_STREQ(s->password, "NODEPW");
  EXPECT_STREQ(s->serverPassword, "LIBSRVPW");
  EXPECT_EQ(s->delGracePeriod, 9);

  char url[201];
  EXPECT_EQ(admGetURLForServer("LIBMGR", url, sizeof url), 0);
  EXPECT_STREQ(url, "http://lib");
  EXPECT_EQ(admGetURLForServer("NOSUCH", url, sizeof url), 26);

  catalog_.Put("Server.Connect", {{0, "HALF"}, {2, "H"}, {3, "1"}});  // no information row
  // A missing row gives 26, while a table that cannot be opened gives 14, so a failed catalogue is
  // not mistaken for an unknown server.
  EXPECT_EQ(admAddToServerList("HALF"), 26);
  catalog_.failOpen = TB_NO_SESSION;
  EXPECT_EQ(admAddToServerList("OTHER"), 14);
  // LIBMGR is still the one entry: neither failed call left a partial definition behind.
  EXPECT_EQ(admServerListHead()->next, nullptr);
}

class ServerRoleCatalogTest : public ServerCatalogTest {
 protected:
  ServerRoleCatalogTest() : ServerCatalogTest(1) {}
};

// Writes the definitions from the tables and feeds the lines to the reader again. The enciphered
// bytes of the rows must come out in the marked hexadecimal form, or the reader would take them
// for plain text.
TEST_F(ServerRoleCatalogTest, WrittenLinesCarryTheStoredPasswordsAndReadBack) {
  catalog_.Put("Server.Connect", {{0, "LIB1"}, {2, "127.0.0.1"}, {3, "1600"}, {4, Enciphered("LIB1", "LIBPW")}});
  catalog_.Put("Server.Connect.Info", {{0, "LIB1"}, {3, Enciphered("LIB1", "NODEPW")}});
  catalog_.Put("Server.Connect", {{0, "SRV1"}, {2, "10.1.1.1"}, {3, "1500"}, {4, Enciphered("SRV1", "SRVPW")}});
  // This row has no node password, so the line for SRV1 carries neither NODENAME nor PASSWORD.
  catalog_.Put("Server.Connect.Info", {{0, "SRV1"}});
  catalog_.Put("Server.Connect", {{0, "ORPHAN"}, {2, "H"}, {3, "1"}});  // no information row: left out
  ServerOptions options{};
  // The row of LIB1 has no node name; the NODENAME=STA1 in its line is this identity's name, which
  // also gives the closing SET SERVERNAME line.
  zoztest::OwnIdentity own("STA1");
  ASSERT_TRUE(own.ok());
  // The anchor will point at a local variable, so the old value has to be put back before this
  // function ends.
  void* savedOptions = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  zoztest::TempDir dir;
  FILE* file = std::fopen(dir.file("dev.out").c_str(), "w");
  ASSERT_NE(file, nullptr);
  // Starts at 7 to show that the writer adds to the count and does not set it.
  uint64_t bytes = 7;
  tmTxnDesc* t = manager_.Begin();
  EXPECT_EQ(admWriteServers(t, file, &bytes), 0);
  tmAbort(t);
  // Closing flushes the buffered text, so it must come before the file is read.
  std::fclose(file);
  std::string text = dir.read("dev.out");
  EXPECT_EQ(bytes, 7 + text.size());
  // The comparison is exact, down to the double blanks before NODENAME and SERVERPASSWORD. LIB1
  // comes first because the scan runs in name order.
  std::string expected = "DEFINE SERVER LIB1 COMMMETHOD=TCPIP HLADDRESS=127.0.0.1 LLADDRESS=1600  NODENAME=STA1 "
                         "PASSWORD=" + StoredHex("LIB1", "NODEPW") + "  SERVERPASSWORD=" + StoredHex("LIB1", "LIBPW") +
                         "\nDEFINE SERVER SRV1 COMMMETHOD=TCPIP HLADDRESS=10.1.1.1 LLADDRESS=1500  SERVERPASSWORD=" +
                         StoredHex("SRV1", "SRVPW") + "\nSET SERVERNAME STA1\n";
  EXPECT_EQ(text, expected);

  // The lines read back give the same definitions.
  size_t at = 0;
  // Reads back the two DEFINE lines; the SET SERVERNAME line after them is not a server
  // definition.
  for (int i = 0; i < 2; ++i) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    int context = 0;
    int rc = -1;
    EXPECT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << line;
    at = end + 1;
  }
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions);
  char password[ADM_SRV_PASSWORD_SIZE];
  int32_t length = 0;
  // The copy pointer may be null as well when the password is all that is wanted.
  ASSERT_EQ(admOpenServer("LIB1", nullptr, password, &length, nullptr), 0);
  EXPECT_STREQ(password, "NODEPW");
  admGetServerPW("LIB1", password, &length);
  EXPECT_STREQ(password, "LIBPW");
  admGetServerPW("SRV1", password, &length);
  EXPECT_STREQ(password, "SRVPW");
}

// A password change must reach both the catalogue row and the definition already listed, or
// sign-ons would go on with the old password from the list.
TEST_F(ServerRoleCatalogTest, NewPasswordReplacesTheRowAndTheListedDefinition) {
  catalog_.Put("Server.Connect.Info", {{0, "LIB1"}, {2, "STANODE"}, {3, Enciphered("LIB1", "OLDPW")}});
  catalog_.Put("Server.Connect", {{0, "LIB1"}, {2, "H"}, {3, "1"}});
  // Loads the definition with OLDPW into the list first, so the last checks show that the listed
  // copy was changed too.
  ASSERT_EQ(admAddToServerList("LIB1"), 0);
  tmTxnDesc* t = manager_.Begin();
  // An unacceptable password, here one with a blank or one of 65 characters, gives 7; an unknown
  // server gives 1.
  EXPECT_EQ(admSetSrvPw(t, "LIB1", "bad pw", 6, 1), 7);
  EXPECT_EQ(admSetSrvPw(t, "LIB1", std::string(65, 'A').c_str(), 65, 1), 7);
  EXPECT_EQ(admSetSrvPw(t, "NOSUCH", "NEWPW", 5, 1), 1);
  EXPECT_EQ(admSetSrvPw(t, "LIB1", "NEWPW", 5, 1), 0);
  // The test's tables know no rollback, so the new row can still be examined after the abort.
  tmAbort(t);
  const Row& row = catalog_.tables.at("Server.Connect.Info").rows.at("LIB1");
  EXPECT_EQ(row[3].bytes, Enciphered("LIB1", "NEWPW"));
  EXPECT_EQ(row[2].bytes, "STANODE");  // the rest of the row stays
  // The update also writes column 4, which was null before, with a value of the length of a packed
  // date.
  EXPECT_EQ(row[4].bytes.size(), static_cast<size_t>(PACKED_DATE_LENGTH));
  char password[ADM_SRV_PASSWORD_SIZE];
  int32_t length = 0;
  ASSERT_EQ(admOpenServer("LIB1", nullptr, password, &length, nullptr), 0);
  EXPECT_STREQ(password, "NEWPW");
  EXPECT_EQ(length, 5);
}

// The third argument tells a successful sign-on (1) from a failed one (0). Without a limit a
// success returns 0 and leaves the row alone, while a failure must find the row.
TEST_F(ServerRoleCatalogTest, ServerSignOnWithoutALimitRecordsOnlyFailures) {
  catalog_.Put("Server.Connect", {{0, "PEER"}, {2, "H"}, {3, "1"}, {13, "OLD"}});
  EXPECT_EQ(admUpdateServerSignOn("PEER", "Linux", 1, 5, 1, 8, 3), 0);
  EXPECT_EQ(catalog_.tables.at("Server.Connect").rows.at("PEER")[13].bytes, "OLD");  // nothing recorded
  EXPECT_EQ(admUpdateServerSignOn("NOSUCH", "Linux", 0, 5, 1, 8, 3), 1);  // a failure looks for the row
  EXPECT_EQ(admUpdateServerSignOn("PEER", "Linux", 0, 5, 1, 8, 3), 0);
  // The update takes the row out and inserts it again, so this checks that it is back with its
  // other columns unchanged.
  EXPECT_EQ(catalog_.tables.at("Server.Connect").rows.at("PEER")[2].bytes, "H");  // the row is put back
}

// With a limit set every sign-on is recorded in the server's row; a server
// that the device configuration defined is in the list only, has no row, and
// still signs on (it once got "internal error" at every sign-on).
TEST_F(ServerRoleCatalogTest, ServerSignOnUnderALimitOfAServerDefinedOnlyInTheList) {
  admVars vars{};
  vars.invalidPwLimit = 3;
  void* saved = pkGetAnchor(ANCHOR_ADMIN);
  pkSetAnchor(ANCHOR_ADMIN, &vars);
  // Remembers the list as it is now, so that it can be cut back to this point at the end.
  const admServerAttributes* mark = admServerListHead();
  // Allocated with the kernel's allocator because the entry is handed over to the list. The test
  // does not free it but has the list truncated.
  auto* listed = static_cast<admServerAttributes*>(PK_ALLOC(sizeof(admServerAttributes)));
  ASSERT_NE(listed, nullptr);
  // The allocated memory is cleared so that the fields not set here, the link among them, do not
  // hold stray values.
  std::memset(listed, 0, sizeof *listed);
  std::snprintf(listed->serverName, sizeof listed->serverName, "%s", "LISTED");
  ASSERT_TRUE(srvdef::LinkServerIfAbsent(listed));
  EXPECT_EQ(admUpdateServerSignOn("LISTED", "Linux", 1, 5, 1, 8, 3), 0);
  // In neither the list nor the table, so even a successful sign-on gives 1. The same call without
  // a limit would not have looked for the server.
  EXPECT_EQ(admUpdateServerSignOn("NOSUCH", "Linux", 1, 5, 1, 8, 3), 1);
  admServerListTruncate(mark);
  pkSetAnchor(ANCHOR_ADMIN, saved);
}

// The storage agent keeps its definitions in the list: new passwords and the
// written lines need no catalogue.
TEST_F(ServerCatalogTest, TheAgentStoresPasswordsAndWritesLinesFromItsList) {
  // Any attempt to open a table now fails, so the results below can come from the list alone.
  catalog_.failOpen = TB_NO_SESSION;
  auto define = [](const std::string& line) {
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    int context = 0;
    int rc = -1;
    return admProcessServer(&command, nullptr, &context, &rc);
  };
  ASSERT_EQ(define("DEFINE SERVER SRV1 HLA=10.1.1.1 LLA=1500 SERVERPA=SRVPW"), 0);
  ASSERT_EQ(define("DEFINE SERVER LIB1 HLA=127.0.0.1 LLA=1600 PASSWORD=OLDPW SERVERPA=LIBPW"), 0);
  EXPECT_EQ(admSetSrvPw(nullptr, "LIB1", "bad pw", 6, 1), 7);
  EXPECT_EQ(admSetSrvPw(nullptr, "NOSUCH", "NEWPW", 5, 1), 1);
  // The agent passes no transaction. The new password replaces OLDPW in the list, and the written
  // line below must show it.
  EXPECT_EQ(admSetSrvPw(nullptr, "LIB1", "NODEPW", 6, 1), 0);
  // Changing the listed password asked the transaction manager for no lock.
  EXPECT_EQ(manager_.server().Count("lock"), 0);

  ServerOptions options{};
  zoztest::OwnIdentity own("STA1");
  ASSERT_TRUE(own.ok());
  void* savedOptions = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  zoztest::TempDir dir;
  FILE* file = std::fopen(dir.file("dev.out").c_str(), "w");
  ASSERT_NE(file, nullptr);
  uint64_t bytes = 0;
  EXPECT_EQ(admWriteServers(nullptr, file, &bytes), 0);
  std::fclose(file);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions);
  std::string text = dir.read("dev.out");
  EXPECT_EQ(bytes, text.size());
  // The lines come in the order of definition, SRV1 before LIB1, although new entries go to the
  // head of the list. Passwords given in plain text are written in the stored form.
  EXPECT_EQ(text, "DEFINE SERVER SRV1 COMMMETHOD=TCPIP HLADDRESS=10.1.1.1 LLADDRESS=1500  SERVERPASSWORD=" +
                      StoredHex("SRV1", "SRVPW") +
                      "\nDEFINE SERVER LIB1 COMMMETHOD=TCPIP HLADDRESS=127.0.0.1 LLADDRESS=1600  NODENAME=STA1 "
                      "PASSWORD=" + StoredHex("LIB1", "NODEPW") + "  SERVERPASSWORD=" + StoredHex("LIB1", "LIBPW") +
                      "\nSET SERVERNAME STA1\n");
}

// ---------------------------------------------------------------------------
// The SETSTORAGESERVER mode of the program
// ---------------------------------------------------------------------------

class SetStorageServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither device configuration file exists yet, so a test decides whether the program has to
    // create one or append to it.
    dir_.write("kvosta.opt", "COMMMETHOD TCPIP\nDEVCONFIG dev1.out\nDEVCONFIG dev2.out\n");
    options_.dir = dir_.path();
    options_.setEnv["ZOZUZAR_DIR"] = ZOZ_BINARY_DIR;
    // Points the program at this directory's option file, so the run reads and changes the test's
    // own copy.
    options_.setEnv["ZOZUZAR_CONFIG"] = dir_.file("kvosta.opt");
  }
  zoztest::ProcResult Run(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"setstorageserver"};
    args.insert(args.end(), words.begin(), words.end());
    return zoztest::RunProgram(args, options_);
  }
  // Returns the permission bits alone, without the file type, so the result compares directly with
  // values such as 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  zoztest::TempDir dir_;
  zoztest::ProcOptions options_;
};

TEST_F(SetStorageServerProgram, AppendsTheLinesToEveryDevconfigFileAndTheOptionFile) {
  dir_.write("dev2.out", "OLD LINE\n");
  // Set explicitly, because the mode of a newly written file depends on the umask of the test run.
  ASSERT_EQ(chmod(dir_.file("dev2.out").c_str(), 0644), 0);
  // SERVERN, HLA and LLA are given in their short forms, and the names and passwords in lower
  // case; the written lines have full keywords and upper-case values.
  zoztest::ProcResult r = Run({"myname=sta1", "mypassword=stapw", "myhladdress=127.0.0.1", "servern=srv1",
                               "serverpassword=srvpw", "hla=10.0.0.5", "lla=1500"});
  std::string console = r.out + r.err;
  ASSERT_EQ(r.status, 0) << console;
  std::string lines = "SET STANAME STA1\nSET STAPASSWORD " + StoredHex("STA1", "STAPW") +
                      "\nSET STAHLADDRESS 127.0.0.1\nDEFINE SERVER SRV1 HLADDRESS=10.0.0.5 LLADDRESS=1500 SERVERPA=" +
                      StoredHex("SRV1", "SRVPW") + "\n";
  EXPECT_EQ(dir_.read("dev1.out"), lines);
  EXPECT_EQ(dir_.read("dev2.out"), "OLD LINE\n" + lines);
  // The option file already ended with a line break and the program adds one before its own line,
  // hence the empty line ahead of SERVERNAME.
  EXPECT_EQ(dir_.read("kvosta.opt"), "COMMMETHOD TCPIP\nDEVCONFIG dev1.out\nDEVCONFIG dev2.out\n\nSERVERNAME SRV1\n");
  EXPECT_EQ(Mode(dir_.file("dev1.out")), 0600u);  // created for passwords
  EXPECT_EQ(Mode(dir_.file("dev2.out")), 0644u);  // an existing file keeps its mode, with a warning
  EXPECT_TRUE(ConsoleHas(console, "BQX1443W File dev2.out holds passwords"));
  EXPECT_FALSE(ConsoleHas(console, "BQX1443W File dev1.out"));
  EXPECT_TRUE(ConsoleHas(console, "BQX1433I Device configuration file dev1.out updated."));
  EXPECT_TRUE(ConsoleHas(console, "BQX2119I"));
  EXPECT_TRUE(ConsoleHas(console, "BQX0467I"));
  // Searched in upper case, the form into which the program folds the passwords it was given.
  EXPECT_EQ(console.find("STAPW"), std::string::npos);
  EXPECT_EQ(console.find("SRVPW"), std::string::npos);
}

// Each refusal must come before any file is touched, so a bad parameter cannot leave one file
// updated and another not.
TEST_F(SetStorageServerProgram, RefusedParametersWriteNothing) {
  // Six of the seven needed parameters; LLADDRESS is left out so that a case can supply it in good
  // or bad form. The last case adds nothing and gets the message for the missing one.
  const std::vector<std::string> all = {"myname=sta1", "mypassword=stapw", "myhladdress=h", "servername=srv1",
                                        "serverpassword=srvpw", "hladdress=h2"};
  struct Case {
    std::vector<std::string> words;
    std::string expected;
    std::string hidden;  // a text that must not appear
  } cases[] = {
      {{"lladdress=" + std::string(33, '1')}, "SETSTORAGESERVER: Invalid LLADDRESS - " + std::string(33, '1') + ".", ""},
      {{"lladdress=1500", "server=x"}, "SETSTORAGESERVER: Invalid parameter - SERVER.", ""},
      {{"lladdress=1500", "mypassword=top*secret"}, "SETSTORAGESERVER: Invalid MYPASSWORD - ********.", "TOP*SECRET"},
      {{"lladdress=1500", "="}, "Keyword parameter character (=) may not be surrounded by blanks.", ""},
      {{"lladdress=1500", "=x"}, "Illegal use of keyword parameter character (=) - =x.", ""},
      {{"lladdress=1500", "lonely"}, "SETSTORAGESERVER: Invalid parameter - LONELY.", ""},
      {{"lladdress=\"1500"}, "SETSTORAGESERVER: Missing closing quote character.", ""},
      {{}, "SETSTORAGESERVER: The LLADDRESS parameter must be specified.", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = all;
    words.insert(words.end(), c.words.begin(), c.words.end());
    zoztest::ProcResult r = Run(words);
    std::string console = r.out + r.err;
    EXPECT_EQ(r.status, 1) << console;
    EXPECT_TRUE(ConsoleHas(console, c.expected)) << c.expected << "\n" << console;
    if (!c.hidden.empty()) {
      EXPECT_EQ(console.find(c.hidden), std::string::npos) << console;
    }
    EXPECT_FALSE(dir_.exists("dev1.out")) << c.expected;
    // The option file must be unchanged as well: no SERVERNAME line after a refusal.
    EXPECT_EQ(dir_.read("kvosta.opt"), "COMMMETHOD TCPIP\nDEVCONFIG dev1.out\nDEVCONFIG dev2.out\n");
  }
  // With one parameter given, the other six must each be reported in the same run, not just the
  // first that is missing.
  zoztest::ProcResult r = Run({"myname=sta1"});
  std::string console = r.out + r.err;
  EXPECT_EQ(r.status, 1);
  // The leading "The " matters: without it, HLADDRESS would also be found inside the message for
  // MYHLADDRESS.
  for (const char* keyword : {"MYPASSWORD", "MYHLADDRESS", "SERVERNAME", "SERVERPASSWORD", "HLADDRESS", "LLADDRESS"})
    EXPECT_TRUE(ConsoleHas(console, std::string("The ") + keyword + " parameter must be specified.")) << keyword;
  EXPECT_FALSE(ConsoleHas(console, "The MYNAME parameter"));
}

// Complete parameters but no file to write the lines to: the program ends with status 1.
TEST_F(SetStorageServerProgram, WithoutDevconfigFilesItFails) {
  dir_.write("kvosta.opt", "COMMMETHOD TCPIP\n");
  zoztest::ProcResult r = Run({"myname=sta1", "mypassword=stapw", "myhladdress=h", "servername=srv1",
                               "serverpassword=srvpw", "hladdress=h2", "lladdress=1500"});
  std::string console = r.out + r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ConsoleHas(console, "BQX1434E"));
  EXPECT_TRUE(ConsoleHas(console, "BQX0466E"));
  // The server name is not added either, so the option file does not name a server that has no
  // definition.
  EXPECT_EQ(dir_.read("kvosta.opt"), "COMMMETHOD TCPIP\n");
}

}  // namespace
