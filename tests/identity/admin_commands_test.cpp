// The administrator commands and GRANT and REVOKE AUTHORITY through the
// command processor, in the server role on a database formatted in a
// temporary directory: each command's refusals, messages and return codes as
// tables of cases, and the rows they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/admin_int.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "tests/support/command_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;
using localdb::Text;

// Drives the administrator commands through the command processor and then reads the tables
// directly, so a test checks both the message and the rows left behind. The helpers are static and
// open their own transactions, so they see what the commands have committed.
class AdminCommands : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(true);
  }
  void TearDown() override {
    // The command side is stopped before the database fixture underneath it is torn down, the
    // reverse of set-up.
    StopCommands();
    AdmDbFixture::TearDown();
  }

  // The caller supplies the buffer because text columns of the returned row can point into it.
  // Keep it alive while the row is read, and do not reuse it for another fetch before then.
  static std::vector<ColumnVector> Admin(const char* name, std::vector<unsigned char>* buffer, bool* found) {
    std::vector<ColumnVector> row;
    *found = Fetch("Administrators", {Str(name)}, ADM_ADMIN_COLUMNS, &row, buffer);
    return row;
  }
  // Gives -1 when no administrator has that name, which no registered id equals. The buffer may be
  // local because just an integer leaves the function.
  static int32_t IdOf(const char* name) {
    std::vector<unsigned char> buffer;
    bool found = false;
    std::vector<ColumnVector> row = Admin(name, &buffer, &found);
    return found ? tbIntColumn(row[adm::AC_ID], -1) : -1;
  }
  // The rows of `table` (keyed by administrator id) that `id` holds.
  static int Rows(const char* table, int32_t id) {
    int n = 0;
    // A failed ASSERT leaves the lambda alone, so the helper then returns 0 rows while the test is
    // already marked as failed.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      // The same one-column key serves as lower and upper bound, so the scan covers the rows whose
      // first key column is `id`, whatever their further key columns hold. An administrator with
      // authority over two nodes would count as 2.
      ColumnVector bound[1] = {Int32(id)};
      ASSERT_EQ(tbSearchBounds(h, bound, 1, 0, bound, 1, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      // Room for six columns; counting in a wider table needs a larger array.
      ColumnVector row[6];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
  // Reads the password back in clear through the service rather than comparing stored bytes, since
  // the column holds it enciphered.
  static std::string Password(const char* name) {
    char clear[ADM_PASSWORD_SIZE] = {};
    InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(admGetAdminPw(t, name, static_cast<int>(std::strlen(name)), clear), 0) << name;
    });
    return clear;
  }
  // A node row with what the authority commands read of it.
  static void SeedNode(const char* name, int32_t id) {
    // Name, id, domain and node type are filled in; the remaining columns stay
    // default-constructed, so a command that comes to read another column needs it seeded here.
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = Str(name);
    row[1] = Int32(id);
    row[3] = Str("STANDARD");
    row[28] = admtest::Int16(ADM_NODETYPE_CLIENT);
    Insert("Nodes", row);
  }
};

// One sequence on one database: A1 is registered, changed, locked, unlocked and renamed to B1, and
// A2 is registered and removed. A case added in the middle has to fit the state its predecessors
// leave.
TEST_F(AdminCommands, RegisterUpdateLockRenameAndRemoveFollowTheirRules) {
  std::string contact256(256, 'c');
  // A case holds the command, its return code, the expected message and, in fourth place, the
  // administrator who issues it. Passexp accepts 0 and refuses 10000, and 00001 is refused
  // although its value is 1. A1 may change its own contact but not A2's. Locking or unlocking
  // twice still returns RC_OK, with a different message the second time.
  RunCases({
      {"register admin a1 secret", RC_OK, "BQX2068I"},
      {"register admin a1 other", RC_EXISTS, "BQX2149E"},
      {"register admin none secret", RC_SYNTAX, "BQX2154E"},
      {"register admin server_console secret", RC_SYNTAX, "BQX2163E"},
      {"register admin bad$name secret", RC_SYNTAX, "BQX2154E"},
      {"register admin a2 secret passexp=0", RC_OK, "BQX2068I"},
      {"register admin a3 secret passexp=10000", RC_SYNTAX, "BQX2141E"},
      {"register admin a3 secret passexp=00001", RC_SYNTAX, "BQX2141E"},
      {"register admin a3 secret contact=" + contact256, RC_SYNTAX, "BQX2145E"},
      {"register admin a3 secret color=red", RC_SYNTAX, "BQX2020E"},
      {"register admin a3 secret forcepwreset=maybe", RC_SYNTAX, "BQX2020E"},
      {"register admin a3", RC_SYNTAX, "BQX2022E"},
      {"register admin a3 secret extra", RC_SYNTAX, "BQX2023E"},
      {"register admin a3 secret", RC_NOAUTH, "BQX2035E", "A1"},
      {"register userid a3 secret contact=\"Desk 3\" passexp=30", RC_OK, "BQX2068I"},
      {"update admin a1 forcepwreset=no", RC_SYNTAX, "BQX2031E"},
      {"update admin a1 contact=mine", RC_OK, "BQX2071I", "A1"},
      {"update admin a2 contact=theirs", RC_NOAUTH, "BQX2035E", "A1"},
      {"update admin nosuch contact=x", RC_NOTFOUND, "BQX2148E"},
      {"update admin a1 newpass passexp=12", RC_OK, "BQX2071I"},
      {"lock admin a1", RC_OK, "BQX2072I"},
      {"lock admin a1", RC_OK, "BQX2073I"},
      {"lock admin nosuch", RC_NOTFOUND, "BQX2148E"},
      {"unlock admin a1", RC_OK, "BQX2074I"},
      {"unlock userid a1", RC_OK, "BQX2075I"},
      {"rename admin a1 b1", RC_OK, "BQX2070I"},
      {"rename admin b1 a2", RC_EXISTS, "BQX2149E"},
      {"rename admin nosuch x1", RC_NOTFOUND, "BQX2148E"},
      {"rename admin server_console x1", RC_SYNTAX, "BQX2163E"},
      {"remove admin a2", RC_OK, "BQX2069I"},
      {"remove admin a2", RC_NOTFOUND, "BQX2148E"},
      {"remove admin server_console", RC_SYNTAX, "BQX2163E"},
  });
  // Typed in lower case, stored upper-cased; the rename kept the id, the
  // password and the period.
  EXPECT_EQ(Password("B1"), "NEWPASS");
  // The rename moves the row to the new key, so the old name must find nothing.
  EXPECT_EQ(IdOf("A1"), -1);
  std::vector<unsigned char> buffer;
  std::vector<ColumnVector> ext;
  // The password period is a separate row keyed by attribute kind and administrator name. It
  // therefore has to follow the rename: the 12 set by `passexp=12` for A1 is looked up under B1.
  ASSERT_TRUE(Fetch("Extended.Attrs", {Int32(ADM_EXT_ADMIN_PASSEXP), Str("B1")}, ADM_EXT_ATTR_COLUMNS, &ext, &buffer));
  EXPECT_EQ(tbIntColumn(ext[2], 0), 12);
  EXPECT_FALSE(Fetch("Extended.Attrs", {Int32(ADM_EXT_ADMIN_PASSEXP), Str("A2")}, ADM_EXT_ATTR_COLUMNS, &ext, &buffer))
      << "removal takes the period too";
  bool found = false;
  // A3 came in through `register userid`, which works like `register admin`. Its quoted contact
  // keeps both the blank and the lower-case letters.
  std::vector<ColumnVector> row = Admin("A3", &buffer, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(Text(row[adm::AC_CONTACT]), "Desk 3");
}

TEST_F(AdminCommands, PasswordsNeverReachTheOutputAndAnUpdateKeepsTheLock) {
  ASSERT_EQ(Run("register admin a1 secret").rc, RC_OK);
  // The exclamation mark makes the password invalid, and the error message has to show a mask in
  // its place. Both spellings are searched for, because the command text is upper-cased on its
  // way.
  schedtest::Outcome out = Run("register admin a2 bad!pass");
  EXPECT_EQ(out.rc, RC_SYNTAX);
  EXPECT_NE(out.text.find("BQX2144E"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("?***?"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("BAD!PASS"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("bad!pass"), std::string::npos) << out.text;

  // Lock and count are written straight into the row, so the test needs neither a sign-on limit
  // nor failed sign-ons.
  Update("Administrators", {Str("A1")}, ADM_ADMIN_COLUMNS, adm::AC_LOCKED, admtest::Int16(1));
  Update("Administrators", {Str("A1")}, ADM_ADMIN_COLUMNS, adm::AC_INVALID_COUNT, admtest::Int16(2));
  // A new password clears the count of invalid sign-ons but leaves the lock, which takes an
  // explicit unlock.
  ASSERT_EQ(Run("update admin a1 fresh forcepwreset=yes").rc, RC_OK);
  std::vector<unsigned char> buffer;
  bool found = false;
  std::vector<ColumnVector> row = Admin("A1", &buffer, &found);
  EXPECT_EQ(tbIntColumn(row[adm::AC_LOCKED], -1), 1);
  EXPECT_EQ(tbIntColumn(row[adm::AC_INVALID_COUNT], -1), 0);
  // A forced reset is stored as a password date without a year, which the sign-on then treats as
  // expired.
  EXPECT_EQ(adm::DateOfColumn(row[adm::AC_PWSET]).year, DATE_NONE_YEAR);
  EXPECT_EQ(Password("A1"), "FRESH");
  ASSERT_EQ(Run("unlock admin a1").rc, RC_OK);
  row = Admin("A1", &buffer, &found);
  EXPECT_EQ(tbIntColumn(row[adm::AC_LOCKED], -1), 0);
}

TEST_F(AdminCommands, AnOpenAdministratorCannotBeLockedRenamedOrRemoved) {
  ASSERT_EQ(Run("register admin a1 secret").rc, RC_OK);
  char password[ADM_PASSWORD_SIZE] = {};
  char notice[ADM_NOTICE_SIZE] = {};
  int length = 0, expired = 0;
  PackedDate last{};
  // Opens A1 as a signed-on session does. The open list, not a table row, is what makes the three
  // commands below answer RC_INUSE.
  ASSERT_EQ(admOpenAdmin("A1", password, &length, &expired, &last, notice), 0);
  RunCases({
      {"lock admin a1", RC_INUSE, "BQX2151E"},
      {"rename admin a1 b1", RC_INUSE, "BQX2151E"},
      {"remove admin a1", RC_INUSE, "BQX2151E"},
  });
  // Ends the one use opened above; the removal succeeds because the count is back at zero.
  admCloseAdmin("A1");
  EXPECT_EQ(Run("remove admin a1").rc, RC_OK);
}

TEST_F(AdminCommands, GrantFollowsThePlanAndRefusals) {
  ASSERT_EQ(Run("register admin a1 secret").rc, RC_OK);
  ASSERT_EQ(Run("register admin a2 secret").rc, RC_OK);
  // N1 must exist before the node grants; the pattern `zz*` matches no node and is answered
  // RC_NOTFOUND.
  SeedNode("N1", 5);
  // The grants build on each other. Of `domains` and `nodes`, the keyword that comes second
  // decides the message: BQX2123E when it is `nodes`, BQX2122E when it is `domains`. Unrestricted
  // policy authority may replace a restricted one, but asking for STANDARD afterwards is refused
  // with RC_EXISTS, as it is already covered.
  RunCases({
      {"grant authority a1", RC_OK, "BQX2160W"},
      {"grant authority a1 classes=s", RC_SYNTAX, "BQX2155E"},
      {"grant authority a1 classes=", RC_SYNTAX, nullptr},
      {"grant authority a1 classes=analyst", RC_NOAUTH, "BQX2035E", "A2"},
      {"grant authority nosuch classes=analyst", RC_NOTFOUND, "BQX2148E"},
      {"grant authority a1 classes=system,analyst", RC_SYNTAX, "BQX2157E"},
      {"grant authority a1 domains=standard nodes=n1", RC_SYNTAX, "BQX2123E"},
      {"grant authority a1 nodes=n1 domains=standard", RC_SYNTAX, "BQX2122E"},
      {"grant authority a1 classes=node nodes=n1 authority=maybe", RC_SYNTAX, "BQX2124E"},
      {"grant authority a1 color=red", RC_SYNTAX, "BQX2020E"},
      {"grant authority a1 a2 classes=analyst", RC_SYNTAX, "BQX2023E"},
      {"grant authority a1 classes=analyst", RC_OK, "BQX2081I"},
      {"grant authority a1 classes=analyst", RC_EXISTS, "BQX2160W"},
      {"grant authority a1 classes=node nodes=n1", RC_OK, "BQX2126I"},
      {"grant authority a1 classes=node nodes=n1 authority=owner", RC_OK, "BQX2125I"},
      {"grant authority a1 classes=node nodes=zz*", RC_NOTFOUND, "BQX2034E"},
      {"grant authority a1 classes=policy domains=standard", RC_OK, "BQX2078I"},
      {"grant authority a1 classes=node domains=standard", RC_NOTFOUND, "BQX2136I"},
      {"grant authority a1 classes=policy", RC_OK, "BQX2077I"},
      {"grant authority a1 classes=policy domains=standard", RC_EXISTS, "BQX2158E"},
      {"grant authority a1 classes=operator,storage", RC_OK, "BQX2082I"},
  });
  int32_t id = IdOf("A1");
  // Two policy grants succeeded, first for STANDARD and then without a domain, yet one row
  // remains.
  EXPECT_EQ(Rows("Policy.Administrators", id), 1) << "unrestricted replaced the restricted row";
  EXPECT_EQ(Rows("Client.Administrators", id), 0) << "policy over every domain covers the nodes";
  // This row comes from `classes=operator,storage`, a grant of two classes in one command that
  // named no storage pool.
  EXPECT_EQ(Rows("Storage.Administrators", id), 1);
  RunCases({
      {"grant authority a1 classes=system", RC_OK, "BQX2076I"},
      {"grant authority a1 classes=operator", RC_EXISTS, "BQX2156E"},
  });
  // System authority includes the lower classes, so granting it clears their rows, and a later
  // grant of operator finds nothing to add.
  EXPECT_EQ(Rows("System.Administrators", id), 1);
  for (const char* table : {"Policy.Administrators", "Storage.Administrators", "Analyst.Administrators",
                            "Operator.Administrators", "Client.Administrators"})
    EXPECT_EQ(Rows(table, id), 0) << table;
  // A1's own system authority now lets it grant.
  RunCases({{"grant authority a2 classes=node nodes=n1", RC_OK, "BQX2126I", "A1"}});
  // The grant was issued by A1, so this row also shows that its system authority took effect.
  EXPECT_EQ(Rows("Client.Administrators", IdOf("A2")), 1);
}

TEST_F(AdminCommands, RevokeRemovesWhatIsHeldAndNeverTheLastSystemAuthority) {
  ASSERT_EQ(Run("register admin a1 secret").rc, RC_OK);
  SeedNode("N1", 5);
  // One command grants three classes; `nodes` and `authority` belong to the node class, the other
  // two take no scope.
  ASSERT_EQ(Run("grant authority a1 classes=analyst,operator,node nodes=n1 authority=owner").rc, RC_OK);
  // A revoke must name the authority that is held: asking for access finds nothing while A1 holds
  // owner. Without a class, everything left is revoked, here operator, and repeating it finds
  // nothing.
  RunCases({
      {"revoke authority a1 classes=node nodes=n1 authority=access", RC_NOTFOUND, "BQX2162W"},
      {"revoke authority a1 classes=node nodes=n1 authority=owner", RC_OK, "BQX2127I"},
      {"revoke authority a1 classes=analyst", RC_OK, "BQX2088I"},
      {"revoke authority a1", RC_OK, "BQX2089I"},
      {"revoke authority a1", RC_NOTFOUND, "BQX2162W"},
      {"revoke authority a1 classes=analyst", RC_NOAUTH, "BQX2035E", "A1"},
      {"revoke authority", RC_SYNTAX, "BQX2022E"},
  });
  int32_t id = IdOf("A1");
  for (const char* table : {"Analyst.Administrators", "Operator.Administrators", "Client.Administrators"})
    EXPECT_EQ(Rows(table, id), 0) << table;

  // The console administrator is the only system administrator: its
  // authority stays, and so does it after a grant to A1 and a revoke.
  RunCases({
      {"revoke authority server_console classes=system", RC_INUSE, "BQX2164E"},
      {"revoke authority server_console classes=analyst", RC_INUSE, "BQX2161E"},
      {"grant authority a1 classes=system", RC_OK, "BQX2076I"},
      {"revoke authority server_console", RC_OK, "BQX2083I"},
      {"revoke authority a1 classes=system", RC_INUSE, "BQX2164E", "A1"},
      {"remove admin a1", RC_INUSE, "BQX2164E", "A1"},
  });
  // The console gave up its authority while A1 held one too. From then on A1 is the last holder,
  // so neither the revoke nor the removal may take this row away.
  EXPECT_EQ(Rows("System.Administrators", id), 1);
  // Id 1 is the console administrator.
  EXPECT_EQ(Rows("System.Administrators", 1), 0);
}

}  // namespace
