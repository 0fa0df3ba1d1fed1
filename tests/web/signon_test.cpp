// Web sign-on on a server-role database in this process: the token of an
// administrator opens only under that administrator's name, the session-start
// message comes again only after 60 seconds of silence, the web time-out
// counts from the sign-on, log-off sends the next request to the sign-on, and
// an expired password passes only for the password-change paths. The
// program's clock is set by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/pk.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/support/test_clock.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace {

class WebSignOn : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    admtest::AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(htInit(0), 0);
    for (const char* name : {"WA1", "WB2", "WC3"}) ht::RemoveAuthInfo(name);
    zoztest::ClockAt(zoztest::kOrdinaryMorning);
    ASSERT_EQ(Add("WA1", "SECRET1"), 0);
    ASSERT_EQ(Add("WB2", "OTHER22"), 0);
  }
  void TearDown() override {
    pkSetClockForTest(1, 0);
    admtest::AdmDbFixture::TearDown();
  }
  static int Add(const char* name, const char* password, int forceReset = 0) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      rc = admAddAdministrator(t, name, password, nullptr, 0, "SERVER_CONSOLE", forceReset, 0);
    });
    return rc;
  }
  // "/ADMIN/<name>/<token>" + path, the token stamped now (UTC).
  static std::string Url(const char* name, const std::string& path) {
    PackedDate local{};
    PackedDate gmt{};
    LocalAndGmtDate(&local, &gmt);
    char url[HT_LINE_MAX];
    std::snprintf(url, sizeof url, "%s", path.c_str());
    EXPECT_EQ(ht::HtInsertAdminInfo(url, sizeof url, name, gmt), 0);
    return url;
  }
  struct Begun {
    int rc = -1;
    std::string url;
    std::string name;
    int opened = 0;
    int log = 0;
  };
  static Begun Begin(const std::string& url) {
    Begun b;
    char buffer[HT_LINE_MAX];
    std::snprintf(buffer, sizeof buffer, "%s", url.c_str());
    char name[HT_NAME_SIZE];
    b.rc = htBeginSession(buffer, 1, "WebBrowser", name, &b.opened, &b.log);
    b.url = buffer;
    b.name = name;
    if (b.opened) htEndSession(name);
    return b;
  }
  static void Advance(int seconds) { zoztest::ClockAtMs(zoztest::ClockMs() + seconds * 1000LL); }
};

TEST_F(WebSignOn, TokensPrefixesAndUrlsWithoutAnAdministrator) {
  std::string url = Url("WA1", "/BITS1000010/class/NODE");
  Begun b = Begin(url);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.name, "WA1");
  EXPECT_EQ(b.opened, 1);
  EXPECT_EQ(b.url, url) << "the same prefix goes back in front";

  // WA1's token under WB2's name opens nothing.
  std::string token = url.substr(std::strlen("/ADMIN/WA1/"));
  Begun forged = Begin("/ADMIN/WB2/" + token);
  EXPECT_EQ(forged.rc, HT_AS_GET);
  EXPECT_EQ(forged.url, "/NoAuth");
  EXPECT_EQ(forged.opened, 0);

  // Every digit of the token is bound: any one changed opens nothing.
  std::string digits = token.substr(0, token.find('/'));
  ASSERT_EQ(digits.size(), 110u);
  for (size_t at = 0; at < digits.size(); ++at) {
    std::string changed = digits;
    changed[at] = changed[at] == '0' ? '1' : '0';
    Begun b2 = Begin("/ADMIN/WA1/" + changed + "/BITS1000010/class/NODE");
    EXPECT_EQ(b2.opened, 0) << "digit " << at;
    EXPECT_EQ(b2.url, "/NoAuth") << "digit " << at;
  }
  // Two tokens of sign-ons made in the same second differ in their keys.
  std::string second = Url("WA1", "/BITS1000010/class/NODE");
  EXPECT_NE(second.substr(0, 11 + 32), url.substr(0, 11 + 32));

  struct Case {
    const char* url;
    int rc;
    const char* after;
  } cases[] = {{"/", 0, "/"},          {"", 0, "/"},
               {"/x", HT_AS_GET, "/NoAuth"}, {"/SignOnPost", HT_AS_POST, "/SignOnPost"},
               {"/signon", HT_AS_GET, "/signon"}, {"/file/HELP.GIF", 0, "/file/HELP.GIF"}};
  for (const Case& c : cases) {
    Begun n = Begin(c.url);
    EXPECT_EQ(n.rc, c.rc) << c.url;
    EXPECT_EQ(n.url, c.after) << c.url;
    EXPECT_EQ(n.name, "?") << c.url;
  }
}

TEST_F(WebSignOn, TheStartMessageAfterSixtySecondsAndTheTimeOut) {
  std::string url = Url("WA1", "/");
  EXPECT_EQ(Begin(url).log, 1) << "the first request";
  Advance(59);
  EXPECT_EQ(Begin(url).log, 0) << "59 seconds later";
  Advance(61);
  EXPECT_EQ(Begin(url).log, 1) << "61 seconds later";

  // A time-out of one minute counts from the sign-on stamp.
  admGetVars()->webAuthTimeout = 1;
  std::string fresh = Url("WA1", "/");
  Advance(59);
  EXPECT_EQ(Begin(fresh).rc, 0);
  Advance(2);
  Begun late = Begin(fresh);
  EXPECT_EQ(late.rc, HT_AS_GET);
  EXPECT_EQ(late.url, "/AuthTimedOut");
  // A sign-on that timed out stays ended when the time-out is lifted.
  admGetVars()->webAuthTimeout = 0;
  EXPECT_EQ(Begin(fresh).url, "/");
  EXPECT_EQ(Begin(fresh).opened, 0);
  // No time-out at 0.
  std::string lasting = Url("WA1", "/");
  Advance(3600);
  EXPECT_EQ(Begin(lasting).rc, 0);

  // A sign-on left unused past its time-out stays ended when the time-out
  // is raised before its next request; one still within it goes on under
  // the longer time-out.
  admGetVars()->webAuthTimeout = 1;
  std::string idle = Url("WA1", "/");
  Advance(30);
  std::string busy = Url("WA1", "/");
  Advance(31);
  admGetVars()->webAuthTimeout = 10;
  Begun raised = Begin(idle);
  EXPECT_EQ(raised.rc, HT_AS_GET);
  EXPECT_EQ(raised.opened, 0);
  EXPECT_EQ(raised.url, "/");
  EXPECT_EQ(Begin(busy).rc, 0);
  Advance(600);
  EXPECT_EQ(Begin(busy).url, "/AuthTimedOut");
  admGetVars()->webAuthTimeout = 0;
}

TEST_F(WebSignOn, LogOffAndSignOnAgain) {
  std::string url = Url("WA1", "/");
  ASSERT_EQ(Begin(url).rc, 0);
  std::string other = Url("WA1", "/");
  ht::HtLogoffAdmin("WA1");
  Begun after = Begin(url);
  EXPECT_EQ(after.rc, HT_AS_GET);
  EXPECT_EQ(after.url, "/");
  EXPECT_EQ(htLoggedOff("WA1"), 1);

  HtLoginForm form{};
  std::snprintf(form.name, sizeof form.name, "wa1");
  std::snprintf(form.password, sizeof form.password, "secret1");
  HtContext* context = nullptr;
  EXPECT_EQ(ht::HtLogin(&form, &context, nullptr), HT_OK);
  ASSERT_NE(context, nullptr);
  EXPECT_STREQ(context->name, "WA1");
  ht::HtDestroyContext(&context);
  EXPECT_EQ(htLoggedOff("WA1"), 0);
  // The sign-ons of before the log-off stay ended after a new sign-on.
  EXPECT_EQ(Begin(url).url, "/");
  EXPECT_EQ(Begin(other).url, "/");
  EXPECT_EQ(Begin(other).opened, 0);

  // Wrong passwords and names the web never signs on.
  struct Case {
    const char* name;
    const char* password;
    int rc;
  } cases[] = {{"WA1", "SECRET2", HT_REFUSED}, {"WA1", "SECRET", HT_REFUSED}, {"NOBODY", "X", HT_REFUSED},
               {"SERVER_CONSOLE", "X", HT_REFUSED}, {"", "X", HT_REFUSED}};
  for (const Case& c : cases) {
    HtLoginForm f{};
    std::snprintf(f.name, sizeof f.name, "%s", c.name);
    std::snprintf(f.password, sizeof f.password, "%s", c.password);
    HtContext* none = nullptr;
    EXPECT_EQ(ht::HtLogin(&f, &none, nullptr), c.rc) << c.name << "/" << c.password;
    EXPECT_EQ(none, nullptr);
  }
}

TEST_F(WebSignOn, AnExpiredPasswordPassesOnlyForThePasswordChangePaths) {
  ASSERT_EQ(Add("WC3", "SECRET3", 1), 0);
  Begun page = Begin(Url("WC3", "/BITS1000010/COMMAND"));
  EXPECT_EQ(page.rc, HT_AS_GET);
  EXPECT_NE(page.url.find("/PASSWORDCHANGE"), std::string::npos) << page.url;
  EXPECT_EQ(Begin(Url("WC3", "/BITS1000010/NEWPASSWORD")).rc, 0);
  EXPECT_EQ(Begin(Url("WC3", "/BITS1000010/PWCHANGEFORM")).rc, 0);
  // Only the path itself: a longer one that contains it does not pass.
  Begun longer = Begin(Url("WC3", "/BITS1000010/COMMANDPOST/NEWPASSWORD"));
  EXPECT_EQ(longer.rc, HT_AS_GET);
  EXPECT_NE(longer.url.find("/PASSWORDCHANGE"), std::string::npos) << longer.url;
}

TEST(WebSignOnCompare, ConstantTimeEquality) {
  EXPECT_TRUE(ht::ConstantTimeEqual("ABC", 3, "ABC", 3));
  EXPECT_FALSE(ht::ConstantTimeEqual("ABC", 3, "ABD", 3));
  EXPECT_FALSE(ht::ConstantTimeEqual("ABC", 3, "ABCD", 4));
  EXPECT_FALSE(ht::ConstantTimeEqual("", 0, "A", 1));
}

}  // namespace
