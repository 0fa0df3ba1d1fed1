// Web administration against the server-role program with COMMMETHOD HTTP on
// a free loopback port: raw HTTP requests as a table (limits, methods, files,
// tokens, help URLs), and a real headless browser that signs on through the
// form, opens the main frame set and the frames-off command page, runs QUERY
// STATUS, meets the refused, locked and expired screens, changes a password
// and logs off. One screenshot per main page goes to build/screenshots/. The
// trace and the activity log of it all hold no password or token.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/webdriver.h"
#include "tests/web/web_free_port.h"

namespace {

using webtest::FreeHttpPort;
using zoztest::ServerRole;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ScreenshotDir() {
  std::string dir = std::string(ZOZ_BINARY_DIR) + "/screenshots";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// The bound within which a request must be whole (COMMTIMEOUT).
constexpr int kRequestBoundSeconds = 6;

class WebSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerRole();
    httpPort_ = FreeHttpPort();
    ASSERT_NE(httpPort_, 0);
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMMETHOD HTTP\nHTTPPORT " + std::to_string(httpPort_) + "\nCOMMTIMEOUT " +
                          std::to_string(kRequestBoundSeconds) + "\nTRACE ENABLE SESSION HT\nTRACE BEGIN " +
                          server_->dir() + "/web.trc\n";
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    ASSERT_TRUE(server_->process()->waitForOutput("BQX8190I", 10000)) << server_->output();
    ASSERT_TRUE(Type("register admin webadm secret1", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("grant authority webadm classes=system", "BQX2076I")) << server_->output();
    ASSERT_TRUE(Type("register admin lockadm secret2", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("lock admin lockadm", "BQX2072I")) << server_->output();
    ASSERT_TRUE(Type("register admin expadm secret3 forcepwreset=yes", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("grant authority expadm classes=system", "BQX2076I")) << server_->output();
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->Halt();
    delete server_;
    server_ = nullptr;
  }
  // Types a console command and waits, bounded, for one more `expected`.
  static bool Type(const std::string& command, const std::string& expected) {
    int before = zoztest::Occurrences(server_->output(), expected);
    if (!server_->process()->writeInput(command + "\n")) return false;
    for (int i = 0; i < 300; ++i) {
      if (zoztest::Occurrences(server_->output(), expected) > before) return true;
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return false;
  }
  static std::string Get(const std::string& path, bool* closed = nullptr) {
    return zoztest::RawExchange(httpPort_, "GET " + path + " HTTP/1.0\r\n\r\n", 10000, 0, closed);
  }
  static std::string Post(const std::string& path, const std::string& body) {
    return zoztest::RawExchange(httpPort_, "POST " + path + " HTTP/1.0\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Signs on over raw HTTP: the administrator prefix of the main frame set.
  static std::string SignOn(const std::string& name, const std::string& password) {
    std::string page = Post("/SignOnPost", "%24PP1=LOGIN&USERID=" + name + "&PASSWORD=" + password);
    std::smatch m;
    if (!std::regex_search(page, m, std::regex("src=\"(/ADMIN/[A-Z0-9]+/[0-9a-f]+)/BITS"))) return page;
    return m[1];
  }
  static ServerRole* server_;
  static int httpPort_;
};

ServerRole* WebSystem::server_ = nullptr;
int WebSystem::httpPort_ = 0;

TEST_F(WebSystem, RawRequestsAsATable) {
  std::string prefix = SignOn("webadm", "secret1");
  ASSERT_EQ(prefix.rfind("/ADMIN/WEBADM/", 0), 0u) << prefix;
  std::string token = prefix.substr(std::strlen("/ADMIN/WEBADM/"));
  struct Case {
    const char* name;
    std::string request;
    int pieces;
    const char* expect;  // empty: no answer at all
  } cases[] = {
      {"sign-on frame set", "GET / HTTP/1.0\r\n\r\n", 0, "signonframe"},
      {"split headers", "GET / HTTP/1.0\r\nUser-Agent: test\r\n\r\n", 5, "HTTP/1.0 200 OK"},
      {"PUT", "PUT / HTTP/1.0\r\n\r\n", 0, ""},
      {"huge Content-Length", "POST /SignOnPost HTTP/1.0\r\nContent-Length: 2048001\r\n\r\nx", 0, ""},
      {"overflowing Content-Length", "POST /SignOnPost HTTP/1.0\r\nContent-Length: 4294967297\r\n\r\nx", 0, ""},
      {"a missing file", "GET /file/NOSUCH.GIF HTTP/1.0\r\n\r\n", 0, "HTTP/1.0 404 Not Found"},
      {"an image the pages name", "GET /file/ORVASERV.GIF HTTP/1.0\r\n\r\n", 0, "Content-type: image/gif"},
      {"the frames' command field", "GET " + prefix + "/BITS1000000/CMDFRAME HTTP/1.0\r\n\r\n", 0,
       "<INPUT TYPE=TEXT NAME=\"$PP1\""},
      {"a file name with a backslash", "GET /file/a\\b.gif HTTP/1.0\r\n\r\n", 0, "HTTP/1.0 404 Not Found"},
      {"lower-case log-off is no page", "GET " + prefix + "/BITS0000010/logoff HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 Not Found"},
      {"another's token", "GET /ADMIN/LOCKADM/" + token + "/BITS0000010/COMMAND HTTP/1.0\r\n\r\n", 0,
       "Sign-on Refused"},
      {"no prefix", "GET /COMMAND HTTP/1.0\r\n\r\n", 0, "Sign-on Refused"},
      {"the frames-off command page", "GET " + prefix + "/BITS0000010/COMMAND HTTP/1.0\r\n\r\n", 0,
       "NAME=\"$PP1\""},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string reply = zoztest::RawExchange(httpPort_, c.request, 10000, c.pieces, &closed);
    EXPECT_TRUE(closed) << c.name;
    if (c.expect[0] == '\0')
      EXPECT_EQ(reply, "") << c.name;
    else
      EXPECT_NE(reply.find(c.expect), std::string::npos) << c.name << ":\n" << reply.substr(0, 2000);
  }
  EXPECT_TRUE(server_->process()->waitForOutput("NOSUCH.GIF", 10000)) << "message 4706";

  // The sign-on frame set is one well-formed page: one head, the frames,
  // the form for a browser without frames inside its NOFRAMES, the end.
  std::string signOn = Get("/");
  size_t html = signOn.find("<HTML>");
  ASSERT_NE(html, std::string::npos) << signOn;
  std::string page = signOn.substr(html);
  EXPECT_EQ(zoztest::Occurrences(page, "<HEAD>"), 1) << page;
  EXPECT_EQ(zoztest::Occurrences(page, "<BODY"), 1) << page;
  EXPECT_LT(page.find("</HEAD>"), page.find("<FRAMESET")) << page;
  EXPECT_LT(page.find("name=\"signonframe\""), page.find("<NOFRAMES>")) << page;
  EXPECT_LT(page.find("<NOFRAMES>"), page.find("name=\"USERID\"")) << page;
  EXPECT_LT(page.find("name=\"USERID\""), page.find("</NOFRAMES>")) << page;
  EXPECT_LT(page.find("</NOFRAMES>"), page.find("</FRAMESET>")) << page;
  EXPECT_LT(page.find("<form"), page.find("<table")) << "the form holds its table\n" << page;
  EXPECT_NE(page.find("</FRAMESET>\n</HTML>"), std::string::npos) << page;

  // A help URL shaped like a command runs only HELP.
  std::string help = Get(prefix + "/BITS0000010/HELP/$PP1=REGISTER+ADMIN+EVIL+PW12345&x=1");
  EXPECT_NE(help.find("HTTP/1.0 200 OK"), std::string::npos) << help;
  std::string posted = Post(prefix + "/BITS0000010/COMMANDPOST", "%24PP1=QUERY+ADMIN+EVIL");
  EXPECT_NE(posted.find("<pre>"), std::string::npos) << posted;
  EXPECT_EQ(server_->output().find("EVIL created"), std::string::npos);
  EXPECT_EQ(server_->Console(200).find("REGISTER ADMIN EVIL"), std::string::npos) << server_->output();

  // Commands need the prefix: a post without one is refused.
  std::string bare = Post("/COMMANDPOST", "%24PP1=QUERY+STATUS");
  EXPECT_EQ(bare.find("Server Name"), std::string::npos) << bare;
}

// A request that stops before it is whole (a POST that announces a body
// and sends none, headers that never end) is closed after the bound, as a
// sign-on that stops half way is; requests meanwhile are answered.
TEST_F(WebSystem, ARequestThatStopsIsClosedAfterTheBound) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a silent POST body", "POST /SignOnPost HTTP/1.0\r\nContent-Length: 100\r\n\r\n"},
      {"half a POST body", "POST /SignOnPost HTTP/1.0\r\nContent-Length: 100\r\n\r\n%24PP1=LOG"},
      {"headers that never end", "GET / HTTP/1.0\r\nUser-Agent: x\r\n"},
  };
  struct Outcome {
    bool closed = false;
    std::string reply;
    int64_t ms = 0;
  };
  // At once, each on a connection of its own.
  std::vector<std::future<Outcome>> running;
  for (const Case& c : cases)
    running.push_back(std::async(std::launch::async, [&c] {
      Outcome o;
      auto start = std::chrono::steady_clock::now();
      o.reply = zoztest::RawExchange(httpPort_, c.bytes, (kRequestBoundSeconds + 20) * 1000, 0, &o.closed);
      o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      return o;
    }));
  for (size_t i = 0; i < running.size(); ++i) {
    Outcome o = running[i].get();
    EXPECT_TRUE(o.closed) << cases[i].name << " after " << o.ms << " ms";
    EXPECT_EQ(o.reply, "") << cases[i].name;
    EXPECT_GE(o.ms, kRequestBoundSeconds * 1000 - 1000) << cases[i].name;
  }
  EXPECT_NE(Get("/").find("signonframe"), std::string::npos);
}

// The small doors, over raw HTTP: a way back that a browser reads as
// another site is no link; a name holding a zero byte signs nobody on; the
// control bytes of a requested file name reach the console and the
// activity log escaped, and a stranger asking again and again for files
// gets a handful of lines and a count instead of a line each.
TEST_F(WebSystem, SmallDoorsOverRawHttp) {
  std::string prefix = SignOn("webadm", "secret1");
  ASSERT_EQ(prefix.rfind("/ADMIN/WEBADM/", 0), 0u) << prefix;
  for (const char* back : {"/%5Cevil.example", "/%09/evil.example", "//evil.example"}) {
    std::string page =
        Post(prefix + "/BITS0000010/COMMANDPOST", std::string("%24PP1=QUERY+STATUS&%24RETURN=") + back);
    EXPECT_NE(page.find("Server Name"), std::string::npos) << back << ":\n" << page;
    EXPECT_EQ(page.find("evil.example"), std::string::npos) << back << ":\n" << page;
  }
  for (const char* name : {"WEBADM%00X", "WEBADM%00", "WEB%0AADM"}) {
    std::string page = Post("/SignOnPost", std::string("%24PP1=LOGIN&USERID=") + name + "&PASSWORD=secret1");
    EXPECT_EQ(page.find("/ADMIN/WEBADM/"), std::string::npos) << name << ":\n" << page;
    EXPECT_NE(page.find("Sign-on Refused"), std::string::npos) << name << ":\n" << page;
  }
  // 120 requests for a file whose name holds an escape sequence.
  int before = zoztest::Occurrences(server_->output(), "BQX4706W");
  for (int i = 0; i < 120; ++i) Get("/file/\x1b[2J\x07zz" + std::to_string(i % 3) + ".gif");
  ASSERT_TRUE(server_->process()->waitForOutput("100 further requests from address 127.0.0.1", 20000))
      << server_->Console(40);
  int shown = zoztest::Occurrences(server_->output(), "BQX4706W") - before;
  EXPECT_GE(shown, 1);
  EXPECT_LE(shown, 5) << "lines of 4706 for 120 requests";
  // The console and the activity log hold the name escaped, never raw (the
  // log's writer keeps its rows a moment before they can be read).
  bool logged = false;
  for (int i = 0; i < 30 && !logged; ++i) {
    size_t from = server_->output().size();
    ASSERT_TRUE(Type("query actlog search=BQX4706W", "BQX2017I"));
    logged = server_->process()->waitForOutput("\\x1B[2J\\x07zz0.gif", 1000, from);
  }
  EXPECT_TRUE(logged) << server_->Console(40);
  EXPECT_EQ(server_->output().find('\x1b'), std::string::npos) << "a raw escape on the console";
  EXPECT_EQ(server_->output().find('\x07'), std::string::npos) << "a raw bell on the console";
}

TEST_F(WebSystem, TheBrowserSignsOnRunsACommandAndLogsOff) {
  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  std::string shots = ScreenshotDir();
  std::string base = "http://127.0.0.1:" + std::to_string(httpPort_);
  auto signOn = [&](const std::string& name, const std::string& password) {
    EXPECT_TRUE(browser.Open(base + "/"));
    EXPECT_TRUE(browser.Until([&] { return browser.Frame("signonframe"); })) << browser.Source();
    EXPECT_TRUE(browser.Until([&] { return !browser.Find("input[name=USERID]").empty(); }));
    EXPECT_TRUE(browser.Type("input[name=USERID]", name));
    EXPECT_TRUE(browser.Type("input[name=PASSWORD]", password));
    EXPECT_TRUE(browser.Click("input[type=submit]"));
  };

  // The sign-on frame set, then the main frame set.
  ASSERT_TRUE(browser.Open(base + "/"));
  ASSERT_TRUE(browser.Until([&] { return browser.Source().find("signonframe") != std::string::npos; }));
  EXPECT_TRUE(browser.Screenshot(shots + "/signon.png"));
  signOn("webadm", "secret1");
  ASSERT_TRUE(browser.Until([&] {
    browser.TopFrame();
    return browser.Source().find("name=\"subframe\"") != std::string::npos;
  })) << browser.Source();
  std::string frameset = browser.Source();
  EXPECT_TRUE(browser.Until([&] {
    browser.TopFrame();
    return browser.Frame("bannerframe") && browser.Text().find("WEBADM") != std::string::npos;
  }));
  browser.TopFrame();
  EXPECT_TRUE(browser.Screenshot(shots + "/main.png"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(frameset, m, std::regex("(/ADMIN/WEBADM/[0-9a-f]+)/BITS"))) << frameset;
  std::string prefix = m[1];
  EXPECT_EQ(browser.CurrentUrl().find("secret1"), std::string::npos);

  // The command frame of the frame set has a field a current browser types in.
  ASSERT_TRUE(browser.Open(base + prefix + "/BITS1000000/CMDFRAME"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[name=\"$PP1\"]").empty(); })) << browser.Source();
  EXPECT_TRUE(browser.Type("input[name=\"$PP1\"]", "QUERY STATUS")) << browser.Source();

  // The frames-off command page and a command's answer.
  ASSERT_TRUE(browser.Open(base + prefix + "/BITS0000010/COMMAND"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[name=\"$PP1\"]").empty(); })) << browser.Source();
  EXPECT_TRUE(browser.Screenshot(shots + "/command.png"));
  EXPECT_TRUE(browser.Type("input[name=\"$PP1\"]", "QUERY STATUS"));
  EXPECT_TRUE(browser.Click("input[type=submit]"));
  EXPECT_TRUE(browser.Until([&] { return browser.Text().find("Server Name") != std::string::npos; }, 20000))
      << browser.Text();
  EXPECT_TRUE(browser.Screenshot(shots + "/result.png"));

  // Log-off, and the old prefix leads to the sign-on.
  ASSERT_TRUE(browser.Open(base + prefix + "/BITS0000010/LOGOFF"));
  EXPECT_TRUE(browser.Until([&] { return browser.Text().find("logged off") != std::string::npos; }))
      << browser.Text();
  EXPECT_TRUE(browser.Screenshot(shots + "/logoff.png"));
  ASSERT_TRUE(browser.Open(base + prefix + "/BITS1000010"));
  EXPECT_TRUE(browser.Until([&] { return browser.Source().find("signonframe") != std::string::npos; }));

  // A wrong password, a locked administrator.
  signOn("webadm", "wrong99");
  EXPECT_TRUE(browser.Until([&] {
    browser.TopFrame();
    return browser.Text().find("Sign-on Refused") != std::string::npos;
  })) << browser.Text();
  EXPECT_TRUE(browser.Screenshot(shots + "/refused.png"));
  signOn("lockadm", "secret2");
  EXPECT_TRUE(browser.Until([&] {
    browser.TopFrame();
    return browser.Text().find("Administrator Locked") != std::string::npos;
  })) << browser.Text();
  EXPECT_TRUE(browser.Screenshot(shots + "/locked.png"));

  // An expired password: the change, then a sign-on with the new one.
  signOn("expadm", "secret3");
  EXPECT_TRUE(browser.Until([&] {
    browser.TopFrame();
    return browser.Text().find("expired") != std::string::npos;
  })) << browser.Text();
  EXPECT_TRUE(browser.Screenshot(shots + "/expired.png"));
  EXPECT_TRUE(browser.Click("input[type=BUTTON]"));
  EXPECT_TRUE(browser.Until([&] { return !browser.Find("input[name=NEWPW]").empty(); })) << browser.Source();
  EXPECT_TRUE(browser.Type("input[name=NEWPW]", "fresh44"));
  EXPECT_TRUE(browser.Type("input[name=NEWPW1]", "fresh44"));
  EXPECT_TRUE(browser.Screenshot(shots + "/password.png"));
  EXPECT_TRUE(browser.Click("input[type=submit]"));
  EXPECT_TRUE(browser.Until([&] { return browser.Text().find("was changed") != std::string::npos; }))
      << browser.Text();
  signOn("expadm", "fresh44");
  EXPECT_TRUE(browser.Until([&] {
    browser.TopFrame();
    return browser.Source().find("name=\"subframe\"") != std::string::npos;
  })) << browser.Source();
}

TEST_F(WebSystem, NoPasswordOrTokenInTheTraceOrTheActivityLog) {
  std::string prefix = SignOn("webadm", "secret1");
  ASSERT_EQ(prefix.rfind("/ADMIN/WEBADM/", 0), 0u) << prefix;
  std::string token = prefix.substr(std::strlen("/ADMIN/WEBADM/"));
  std::string page = Post(prefix + "/BITS0000010/COMMANDPOST", "%24PP1=REGISTER+ADMIN+TRC1+PWSECRET9");
  EXPECT_NE(page.find("TRC1"), std::string::npos) << page;
  ASSERT_TRUE(Type("query actlog search=TRC1", "TRC1"));
  std::string trace;
  for (int i = 0; i < 100 && trace.find("POST data translated") == std::string::npos; ++i) {
    server_->process()->writeInput("trace flush\n");
    server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    trace = ReadFile(server_->dir() + "/web.trc");
  }
  std::string console = server_->Console(500);
  EXPECT_NE(trace.find("HTTP Recv"), std::string::npos) << "the trace was written";
  for (const std::string& secret : {std::string("SECRET1"), std::string("secret1"), std::string("PWSECRET9"), token}) {
    EXPECT_EQ(trace.find(secret), std::string::npos)
        << secret << " in the trace: "
        << trace.substr(trace.find(secret) > 300 ? trace.find(secret) - 300 : 0, 400);
    EXPECT_EQ(console.find(secret), std::string::npos) << secret << " on the console";
  }
  // The page's links carry the token (every URL of a signed-on page does);
  // the passwords are nowhere in it.
  for (const char* secret : {"SECRET1", "secret1", "PWSECRET9"})
    EXPECT_EQ(page.find(secret), std::string::npos) << secret << " in the page";
}

}  // namespace
