// The administrator record services on a real database: registration as
// the commands and open registration use it, the sign-on open with its
// last-access rule, expiry and the open list, the invalid sign-on count with
// the lock and the last-system-administrator rule, stored passwords, removal
// and the revoke services' guard of the last system authority.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "identity/admin_int.h"
#include "kernel/pk.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/database/db_test_support.h"

namespace {

using admtest::AdmDbFixture;
using admtest::Int16;
using localdb::Int32;
using localdb::Str;
using localdb::Text;

// Calls the administrator services directly, without the command processor, and checks return
// codes and rows. Besides the database, the tests touch the process's clock shift and the list of
// open administrators, so a test that changes either has to put it back.
class AdminServices : public AdmDbFixture {
 protected:
  void TearDown() override {
    // Puts the clock shift back to zero, or the tests that follow would run with the 601 seconds
    // set in one of them.
    pkSetClockForTest(1, 0);
    AdmDbFixture::TearDown();
  }

  // The result starts at -1, so a transaction whose body never ran is not taken for success. A
  // period of 0 leaves expiry to the server's setting, and -1 means the password never expires.
  static int Add(const char* name, const char* password, int forceReset = 0, int period = 0) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      rc = admAddAdministrator(t, name, password, nullptr, 0, "SERVER_CONSOLE", forceReset, period);
    });
    return rc;
  }
  static void GrantSystem(const char* name) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) { rc = admGrantSystemAuth(t, name, "SERVER_CONSOLE"); });
    ASSERT_EQ(rc, 0) << name;
  }
  // Gives -1 when the name is not registered.
  static int32_t IdOf(const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch("Administrators", {Str(name)}, ADM_ADMIN_COLUMNS, &row, &buffer)) return -1;
    return tbIntColumn(row[adm::AC_ID], -1);
  }
  static std::vector<ColumnVector> Row(const char* name, std::vector<unsigned char>* buffer) {
    std::vector<ColumnVector> row;
    EXPECT_TRUE(Fetch("Administrators", {Str(name)}, ADM_ADMIN_COLUMNS, &row, buffer)) << name;
    return row;
  }
  static bool HasSystem(int32_t id) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    return Fetch("System.Administrators", {Int32(id)}, 5, &row, &buffer);
  }
  // Takes the authority from id 1, the console administrator. Another administrator must hold
  // system authority first, as the service refuses to remove the last one.
  static void DropConsoleSystem() {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) { rc = RevokeSystemAuthority(t, 1); });
    ASSERT_EQ(rc, 0);
  }
  // The values of -1 lie outside the real results, so a field the service left untouched stands
  // out.
  struct Opened {
    int rc = -1;
    std::string password;
    int expired = -1;
    PackedDate lastAccess{};
  };
  // Each successful open adds a use that the test has to give back with admCloseAdmin; a refused
  // open adds none.
  static Opened Open(const char* name) {
    Opened o;
    char password[ADM_PASSWORD_SIZE] = {};
    char notice[ADM_NOTICE_SIZE] = {};
    int length = -1;
    o.rc = admOpenAdmin(name, password, &length, &o.expired, &o.lastAccess, notice);
    // The length stays -1 if the open fails before setting it; cast unchecked, that would become a
    // huge size.
    o.password.assign(password, length > 0 ? static_cast<size_t>(length) : 0);
    return o;
  }
  // Captures the console so that the warnings of deliberate failures do not clutter the test
  // output. Tests that check those warnings call the service themselves.
  static int SignOn(const char* name, int success) {
    int rc = -1;
    dbtest::ConsoleDuring([&] { rc = admUpdateAdminSignOn(name, success); });
    return rc;
  }
};

TEST_F(AdminServices, RegistrationStoresAnEncipheredPasswordAndTheRowsOfThePart) {
  ASSERT_EQ(Add("A1", "SECRET"), 0);
  EXPECT_EQ(Add("A1", "OTHER"), ADM_ADMIN_EXISTS);
  std::vector<unsigned char> buffer;
  std::vector<ColumnVector> row = Row("A1", &buffer);
  int32_t id = tbIntColumn(row[adm::AC_ID], -1);
  // Id 1 belongs to the console administrator, so a registered one must lie above it.
  EXPECT_GT(id, 1);
  EXPECT_EQ(tbIntColumn(row[adm::AC_PW_ENCIPHERED], 0), 1);
  // The enciphered password is as long as the clear one, so the length gives no hint and the bytes
  // have to differ. The ASSERT also keeps the six-byte comparison below within the column.
  ASSERT_EQ(row[adm::AC_PASSWORD].value, 6u);
  EXPECT_NE(std::memcmp(row[adm::AC_PASSWORD].pointer, "SECRET", 6), 0) << "stored in the clear";
  EXPECT_EQ(Text(row[adm::AC_REGISTRAR]), "SERVER_CONSOLE");
  EXPECT_EQ(tbIntColumn(row[adm::AC_LOCKED], -1), 0);
  EXPECT_EQ(row[adm::AC_RESERVED].type, TB_COL_NULL);
  char clear[ADM_PASSWORD_SIZE] = {};
  int rc = -1;
  InTransaction([&](tmTxnDesc* t) { rc = admGetAdminPw(t, "A1", 2, clear); });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(clear, "SECRET");
  InTransaction([&](tmTxnDesc* t) { rc = admGetAdminPw(t, "NOSUCH", 6, clear); });
  EXPECT_EQ(rc, ADM_ADMIN_PW_NOT_FOUND);

  // A period of 0 writes no row; -1 (never expires) is a row.
  ASSERT_EQ(Add("A2", "SECRET", 0, -1), 0);
  std::vector<ColumnVector> ext;
  EXPECT_TRUE(Fetch("Extended.Attrs", {Int32(ADM_EXT_ADMIN_PASSEXP), Str("A2")}, ADM_EXT_ATTR_COLUMNS, &ext, &buffer));
  EXPECT_EQ(tbIntColumn(ext[2], 0), -1);
  EXPECT_FALSE(Fetch("Extended.Attrs", {Int32(ADM_EXT_ADMIN_PASSEXP), Str("A1")}, ADM_EXT_ATTR_COLUMNS, &ext, &buffer));

  char name[ADM_ADMIN_NAME_MAX + 1] = {'x'};
  InTransaction([&](tmTxnDesc* t) { rc = AdmAdminNameForId(t, id, name); });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(name, "A1");
  // An unknown id is not an error: the return code is 0 and the name, still A1 from the call
  // before, must come back empty.
  InTransaction([&](tmTxnDesc* t) { rc = AdmAdminNameForId(t, 9999, name); });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(name, "");
}

TEST_F(AdminServices, OpenRewritesTheLastAccessAtMostEveryTenMinutesAndKeepsAUseCount) {
  ASSERT_EQ(Add("A1", "SECRET"), 0);
  std::vector<unsigned char> buffer;
  // The date written at registration is the reference. The first open comes at most moments later,
  // so it rewrites nothing and returns this same date.
  PackedDate registered = adm::DateOfColumn(Row("A1", &buffer)[adm::AC_LASTACCESS]);
  Opened first = Open("A1");
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(first.password, "SECRET");
  EXPECT_EQ(first.expired, 0);
  EXPECT_EQ(CmpDate(first.lastAccess, registered), 0);
  EXPECT_EQ(admOpenAdminUseCount("A1"), 1);

  // Moves the clock 601 seconds on, just past the 600 within which an open leaves the date alone.
  pkSetClockForTest(1, 601 * 1000);
  Opened second = Open("A1");
  ASSERT_EQ(second.rc, 0);
  // An open returns the previous access, read before the rewrite, so the second one still reports
  // the registration date although the row already holds the new one.
  EXPECT_EQ(CmpDate(second.lastAccess, registered), 0);
  PackedDate rewritten = adm::DateOfColumn(Row("A1", &buffer)[adm::AC_LASTACCESS]);
  EXPECT_GT(SecondsBetween(rewritten, registered), 600);
  Opened third = Open("A1");  // within 600 seconds of the rewrite: nothing written
  EXPECT_EQ(CmpDate(third.lastAccess, rewritten), 0);
  EXPECT_EQ(CmpDate(adm::DateOfColumn(Row("A1", &buffer)[adm::AC_LASTACCESS]), rewritten), 0);
  EXPECT_EQ(admOpenAdminUseCount("A1"), 3);

  // A removal waits for the sessions to close.
  int rc = -1;
  // Three opens are outstanding, so the removal must be refused.
  InTransaction([&](tmTxnDesc* t) { rc = admDeleteAdministrator(t, "A1"); });
  EXPECT_EQ(rc, ADM_ADMIN_IN_USE);
  for (int i = 0; i < 3; ++i) admCloseAdmin("A1");
  admCloseAdmin("A1");  // one close too many is ignored
  // Three closes bring the count from 3 to 0, and the fourth must not take it below.
  EXPECT_EQ(admOpenAdminUseCount("A1"), 0);
  InTransaction([&](tmTxnDesc* t) { rc = admDeleteAdministrator(t, "A1"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Open("A1").rc, ADM_ADMIN_NOT_REGISTERED);
}

TEST_F(AdminServices, OpenRefusesLockedAndSpecialNamesAndReportsExpiry) {
  ASSERT_EQ(Add("RESET", "SECRET", 1), 0);
  // Passwords set a year ago: past the server's 90 days.
  PackedDate now;
  LocalDate(&now);
  // The stored form of a date 365 days back, written into the rows below to age passwords without
  // moving the clock.
  unsigned char old[PACKED_DATE_LENGTH];
  DateToBytes(DecrDate(now, 365), old);
  for (const char* name : {"NEVER", "OLD"}) {
    // Both passwords are equally old and differ in their period: -1 for NEVER, while OLD gets 0
    // and so falls under the server's 90 days.
    ASSERT_EQ(Add(name, "SECRET", 0, std::strcmp(name, "NEVER") == 0 ? -1 : 0), 0);
    Update("Administrators", {Str(name)}, ADM_ADMIN_COLUMNS, adm::AC_PWSET, admtest::Bytes(old, sizeof old));
  }
  ASSERT_EQ(Add("LOCKED", "SECRET"), 0);
  Update("Administrators", {Str("LOCKED")}, ADM_ADMIN_COLUMNS, adm::AC_LOCKED, Int16(1));

  Opened reset = Open("RESET");
  EXPECT_EQ(reset.rc, 0);
  EXPECT_EQ(reset.expired, 1);
  EXPECT_EQ(Open("NEVER").expired, 0) << "its own period of -1 wins over the server's 90 days";
  EXPECT_EQ(Open("OLD").expired, 1);
  EXPECT_EQ(Open("SERVER_CONSOLE").expired, 0);
  Opened locked = Open("LOCKED");
  EXPECT_EQ(locked.rc, ADM_ADMIN_LOCKED);
  // The refusal must come without a use being counted, or a locked administrator could not be
  // removed afterwards.
  EXPECT_EQ(admOpenAdminUseCount("LOCKED"), 0);
  EXPECT_EQ(Open("$$CONFIG_MANAGER$$").rc, ADM_ADMIN_NOT_REGISTERED);
  EXPECT_EQ(Open("a1").rc, ADM_ADMIN_NOT_REGISTERED);

  // With authentication off, expiry is not reported, even for the password that was to be reset.
  Vars()->authentication = 0;
  EXPECT_EQ(Open("RESET").expired, 0);
  // RESET appears twice because it was opened twice, before and after authentication was turned
  // off. LOCKED is absent, as its open was refused.
  for (const char* name : {"RESET", "RESET", "NEVER", "OLD", "SERVER_CONSOLE"}) admCloseAdmin(name);
}

TEST_F(AdminServices, FailedSignOnsLockAtTheLimitUnlessTheLastSystemAdministrator) {
  ASSERT_EQ(Add("A1", "SECRET"), 0);
  ASSERT_EQ(Add("A2", "SECRET"), 0);
  GrantSystem("A1");
  GrantSystem("A2");
  std::vector<unsigned char> buffer;
  EXPECT_EQ(SignOn("A1", 0), 0) << "no limit: nothing counted";
  EXPECT_EQ(tbIntColumn(Row("A1", &buffer)[adm::AC_INVALID_COUNT], -1), 0);

  // One failure followed by a success leaves the count at 0, so three further failures are needed:
  // two below and a third whose console text is captured.
  Vars()->invalidPwLimit = 3;
  EXPECT_EQ(SignOn("A1", 0), 0);
  EXPECT_EQ(SignOn("A1", 1), 0);
  EXPECT_EQ(tbIntColumn(Row("A1", &buffer)[adm::AC_INVALID_COUNT], -1), 0) << "a success resets the count";
  std::string text;
  int rc = -1;
  EXPECT_EQ(SignOn("A1", 0), 0);
  EXPECT_EQ(SignOn("A1", 0), 0);
  text = dbtest::ConsoleDuring([&] { rc = admUpdateAdminSignOn("A1", 0); });
  EXPECT_EQ(rc, ADM_ADMIN_LOCKED) << "the console administrator still holds system authority";
  EXPECT_NE(text.find("BQX2177W"), std::string::npos) << text;
  EXPECT_NE(text.find("BQX2178W"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(tbIntColumn(Row("A1", &buffer)[adm::AC_LOCKED], -1), 1);

  // Without the console's system authority A2 is the last usable one: A1 is
  // locked, so A2's failures are counted but never lock it.
  DropConsoleSystem();
  // Two failures here and the captured one below make three, which reaches the limit.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SignOn("A2", 0), 0);
  text = dbtest::ConsoleDuring([&] { rc = admUpdateAdminSignOn("A2", 0); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("BQX2177W"), std::string::npos) << text;
  EXPECT_NE(text.find("BQX2179W"), std::string::npos) << text;
  // A1 still has its system authority row, but being locked it does not count as usable. Locking
  // A2 as well would leave nobody able to unlock either, so the count reaches 3 and the lock stays
  // off.
  EXPECT_EQ(tbIntColumn(Row("A2", &buffer)[adm::AC_LOCKED], -1), 0);
  EXPECT_EQ(tbIntColumn(Row("A2", &buffer)[adm::AC_INVALID_COUNT], -1), 3);
  EXPECT_EQ(SignOn("NOSUCH", 0), ADM_ADMIN_NOT_REGISTERED);
}

TEST_F(AdminServices, PasswordChangesCheckTheTextAndResetTheCount) {
  ASSERT_EQ(Add("A1", "SECRET"), 0);
  // Starts from a nonzero count and a set lock, so the checks at the end can tell a reset value
  // from one that was never set.
  Update("Administrators", {Str("A1")}, ADM_ADMIN_COLUMNS, adm::AC_INVALID_COUNT, Int16(2));
  Update("Administrators", {Str("A1")}, ADM_ADMIN_COLUMNS, adm::AC_LOCKED, Int16(1));
  std::string tooLong(65, 'X');
  struct Case {
    std::string password;
    int rc;
  } cases[] = {{tooLong, ADM_ADMIN_BAD_PASSWORD}, {"BAD PW", ADM_ADMIN_BAD_PASSWORD}, {"NEWONE", 0}};
  // The refused passwords, one of 65 characters and one with a blank, come before the valid one,
  // whose effect the checks below look for.
  for (const Case& c : cases) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      rc = admSetAdminPw(t, "A1", c.password.data(), static_cast<int>(c.password.size()));
    });
    EXPECT_EQ(rc, c.rc) << c.password;
  }
  int rc = -1;
  InTransaction([&](tmTxnDesc* t) { rc = admSetAdminPw(t, "NOSUCH", "NEWONE", 6); });
  EXPECT_EQ(rc, ADM_ADMIN_NOT_FOUND);
  std::vector<unsigned char> buffer;
  std::vector<ColumnVector> row = Row("A1", &buffer);
  EXPECT_EQ(tbIntColumn(row[adm::AC_INVALID_COUNT], -1), 0);
  EXPECT_EQ(tbIntColumn(row[adm::AC_LOCKED], -1), 1) << "the lock state is not touched";
  char clear[ADM_PASSWORD_SIZE] = {};
  InTransaction([&](tmTxnDesc* t) { rc = admGetAdminPw(t, "A1", 2, clear); });
  EXPECT_STREQ(clear, "NEWONE");
}

// Two administrators hold system authority and each is revoked in a thread of its own. If both
// transactions could count two holders before either ended, both would succeed and none would be
// left, so the service has to make one wait for the other.
TEST_F(AdminServices, TheLastSystemAuthorityIsNeverRemovedEvenByParallelRevokes) {
  ASSERT_EQ(Add("A1", "SECRET"), 0);
  ASSERT_EQ(Add("A2", "SECRET"), 0);
  GrantSystem("A1");
  GrantSystem("A2");
  // Must follow the two grants, and brings the holders from three down to exactly the two under
  // test.
  DropConsoleSystem();
  int32_t ids[2] = {IdOf("A1"), IdOf("A2")};
  int results[2] = {-1, -1};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        tmTxnDesc* t = nullptr;
        ASSERT_EQ(tmBegin(&t), 0);
        // Each thread writes its own element, so the array needs no lock; it is read after the
        // joins.
        results[i] = RevokeSystemAuthority(t, ids[i]);
        // The transaction commits on success alone. The loser has to abort, because undoing its
        // work is left to the caller.
        if (results[i] == 0) EXPECT_EQ(tmEnd(t), 0);
        else tmAbort(t);
      });
    for (std::thread& t : threads) t.join();
  }
  // Each comparison counts as 0 or 1, so the sum demands exactly one winner, whichever thread it
  // is.
  EXPECT_EQ((results[0] == 0) + (results[1] == 0), 1) << results[0] << " " << results[1];
  EXPECT_EQ(HasSystem(ids[0]) + HasSystem(ids[1]), 1);

  // The one left cannot be removed, by revoke or by removal.
  int32_t left = HasSystem(ids[0]) ? ids[0] : ids[1];
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(RevokeSystemAuthority(t, left), ADM_ADMIN_LAST_SYSTEM);
  // The abort has to precede the check below, which reads the row in a new transaction after the
  // refused revoke is undone.
  tmAbort(t);
  EXPECT_TRUE(HasSystem(left)) << "the caller rolls back";
}

}  // namespace
