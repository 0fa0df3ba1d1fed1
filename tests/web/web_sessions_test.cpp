// The web proxy and web console sessions against the server-role program
// loaded with the shipped definition file: the project's proxy client signs
// on, fetches a page with "HTML", posts a command and says "BYE"; the
// refusals as a table; a command split over several sends arrives whole.
// A console client sends the web console verb with a valid and a forged
// token and reads the banner, the character-set line and a console message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "tests/support/process.h"
#include "tests/support/proxy_client.h"
#include "tests/support/server_role.h"
#include "tests/support/webdriver.h"
#include <sys/stat.h>
#include "tests/support/verb_client.h"
#include "web/ht.h"
#include "web/pxy.h"

namespace {

using zoztest::Bytes;
using zoztest::ServerRole;

int FreeHttpPort() {
  std::random_device seed;
  std::mt19937 draw(seed());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int i = 0; i < 50; ++i) {
    int p = ports(draw);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return p;
  }
  return 0;
}

class WebSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerRole();
    httpPort_ = FreeHttpPort();
    ASSERT_NE(httpPort_, 0);
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMMETHOD HTTP\nHTTPPORT " + std::to_string(httpPort_) + "\n";
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    ASSERT_TRUE(server_->process()->waitForOutput("BQX8190I", 10000)) << server_->output();
    ASSERT_TRUE(Type("register admin pxadm secret1", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("grant authority pxadm classes=system", "BQX2076I")) << server_->output();
    // The shipped definition file, line by line on the console, then audited.
    std::ifstream defs(std::string(ZOZ_SOURCE_DIR) + "/web/data/webdefs.mac");
    std::string line;
    while (std::getline(defs, line))
      if (!line.empty()) {
        ASSERT_TRUE(server_->process()->writeInput(line + "\n"));
      }
    ASSERT_TRUE(Type("daudit", "BQX4982I")) << server_->output();
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->Halt();
    delete server_;
    server_ = nullptr;
  }
  static bool Type(const std::string& command, const std::string& expected) {
    int before = zoztest::Occurrences(server_->output(), expected);
    if (!server_->process()->writeInput(command + "\n")) return false;
    for (int i = 0; i < 600; ++i) {
      if (zoztest::Occurrences(server_->output(), expected) > before) return true;
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return false;
  }
  // The administrator prefix of a browser sign-on.
  static std::string SignOn() {
    std::string body = "%24PP1=LOGIN&USERID=pxadm&PASSWORD=secret1";
    std::string page = zoztest::RawExchange(
        httpPort_, "POST /SignOnPost HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::smatch m;
    if (!std::regex_search(page, m, std::regex("src=\"(/ADMIN/[A-Z0-9]+/[0-9a-f]+)/BITS"))) return page;
    return m[1];
  }
  static ServerRole* server_;
  static int httpPort_;
};

ServerRole* WebSessions::server_ = nullptr;
int WebSessions::httpPort_ = 0;

TEST_F(WebSessions, TheProxySignsOnFetchesPostsAndSaysBye) {
  zoztest::ProxyClient proxy;
  ASSERT_EQ(proxy.Begin(server_->port(), zoztest::ProxyClientVerb("pxadm")), 0);
  ASSERT_EQ(proxy.Prove("SECRET1"), 1);
  std::string prefix = "/ADMIN/PXADM/";
  // A page through the proxy: the sign-on form, with the proxy's URL in it.
  ASSERT_TRUE(proxy.Send("HTML / PROXYURL=http://proxy.example/p\n"));
  auto page = proxy.Read();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->line, "RC_OK 1024000");
  EXPECT_EQ(page->blockSize, 1024000u);
  EXPECT_EQ(page->page.rfind("HTTP/1.0 200 OK\nServer: ORVA_HTTP/0.1\n", 0), 0u) << page->page.substr(0, 300);
  EXPECT_NE(page->page.find("http://proxy.example/p"), std::string::npos) << page->page;

  // The class page of the shipped definitions through the proxy.
  std::string signed_on = SignOn();
  ASSERT_EQ(signed_on.rfind("/ADMIN/PXADM/", 0), 0u) << signed_on;
  ASSERT_TRUE(proxy.Send("HTML " + signed_on + "/BITS0000000/class/NODES PROXYURL=http://proxy.example/p\n"));
  auto nodes = proxy.Read();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_NE(nodes->page.find("SERVER="), std::string::npos) << nodes->page.substr(0, 2000);

  // A posted command, split over several sends, arrives whole.
  std::string body = "%24PP1=QUERY+STATUS";
  ASSERT_TRUE(proxy.Send("HTML " + signed_on + "/BITS0000000/COMMANDPOST POST=" + body +
                             " PROXYURL=http://proxy.example/p\n",
                         5));
  auto posted = proxy.Read();
  ASSERT_TRUE(posted.has_value());
  EXPECT_NE(posted->page.find("Server Name"), std::string::npos) << posted->page.substr(0, 3000);

  // Two requests each get only their own answer; an unknown word is not
  // available and the session goes on.
  ASSERT_TRUE(proxy.Send("FETCH something\n"));
  auto unknown = proxy.Read();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->line, "RC_NOTAVAILABLE 0");
  ASSERT_TRUE(proxy.Send("BYE\n"));
  EXPECT_TRUE(proxy.WaitClosed());
}

TEST_F(WebSessions, ProxyRefusalsAsATable) {
  struct Case {
    const char* name;
    Bytes verb;
    const char* password;
    int signOnResult;  // -1: no SignOnResp at all
    int authResult;    // 0: not reached
    const char* command;
  } cases[] = {
      {"wrong password", zoztest::ProxyClientVerb("pxadm"), "WRONG", 0, 2, nullptr},
      {"unknown administrator", zoztest::ProxyClientVerb("nobody"), "x", 3, 0, nullptr},
      {"a name past the verb", zoztest::ProxyClientVerb("pxadm", 0, 40), "x", -1, 0, nullptr},
      {"an empty name", zoztest::ProxyClientVerb("pxadm", 0, 0), "x", -1, 0, nullptr},
      {"no PROXYURL", zoztest::ProxyClientVerb("pxadm"), "SECRET1", 0, 1, "HTML /\n"},
  };
  for (const Case& c : cases) {
    zoztest::ProxyClient proxy;
    int result = proxy.Begin(server_->port(), c.verb);
    EXPECT_EQ(result, c.signOnResult) << c.name;
    if (result != 0) {
      EXPECT_TRUE(proxy.WaitClosed()) << c.name;
      continue;
    }
    EXPECT_EQ(proxy.Prove(c.password), c.authResult) << c.name;
    if (c.command != nullptr) {
      ASSERT_TRUE(proxy.Send(c.command)) << c.name;
      EXPECT_FALSE(proxy.Read(5000).has_value()) << c.name << ": no answer";
    }
    EXPECT_TRUE(proxy.WaitClosed()) << c.name;
  }
}

Bytes ConsoleVerb(const std::string& url) {
  Bytes v(4, 0);
  zoztest::PutTwo(v, 0, static_cast<uint32_t>(4 + url.size()));
  v[2] = 0x5C;
  v[3] = zoztest::kVerbMagic;
  v.insert(v.end(), url.begin(), url.end());
  return v;
}

// Reads until `text` arrived (bounded): what came.
std::string ReadUntil(zoztest::VerbClient& peer, const std::string& text, int rounds = 100) {
  std::string got;
  for (int i = 0; i < rounds && got.find(text) == std::string::npos; ++i) {
    auto b = peer.ReadRaw(1, 200);
    if (b) got += static_cast<char>((*b)[0]);
  }
  return got;
}

TEST_F(WebSessions, TheConsoleStreamsMessagesForAValidTokenOnly) {
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  {
    zoztest::VerbClient forged;
    ASSERT_TRUE(forged.Connect(server_->port()));
    ASSERT_TRUE(forged.Send(ConsoleVerb("/ADMIN/PXADM/0123456789abcdef0123456789abcdef/x")));
    EXPECT_TRUE(forged.WaitClosed());
  }
  {
    zoztest::VerbClient bare;
    ASSERT_TRUE(bare.Connect(server_->port()));
    ASSERT_TRUE(bare.Send(ConsoleVerb(prefix)));
    EXPECT_TRUE(bare.WaitClosed()) << "the prefix alone leaves nothing after it";
  }
  zoztest::VerbClient console;
  ASSERT_TRUE(console.Connect(server_->port()));
  ASSERT_TRUE(console.Send(ConsoleVerb(prefix + "/x")));
  std::string head = ReadUntil(console, "ASCII~", 2000);
  EXPECT_EQ(head.rfind("WebConsole:", 0), 0u) << head;
  EXPECT_NE(head.find("ASCII~"), std::string::npos) << head;
  ASSERT_TRUE(Type("register admin conmsg secret9", "BQX2068I"));
  std::string line = ReadUntil(console, "CONMSG", 4000);
  EXPECT_NE(line.find("CONMSG"), std::string::npos) << line;
}

// The pages of the shipped definitions in a real headless browser, frames
// off: the tree expanded and collapsed, the nodes class page, a node's object
// page, the UPDATE NODE form filled and posted, and a task with sub-tasks.
// A node's contact holding markup shows as text and adds no script element.
// Screenshots go to build/screenshots/.
TEST_F(WebSessions, TheBrowserWorksThroughTheDefinitionPages) {
  ASSERT_TRUE(Type("register node evil evilpw1 contact=\"<script>alert(1)</script> & co\"", "BQX2060I"))
      << server_->output();
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  std::string shots = std::string(ZOZ_BINARY_DIR) + "/screenshots";
  ::mkdir(shots.c_str(), 0755);
  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  std::string base = "http://127.0.0.1:" + std::to_string(httpPort_) + prefix + "/BITS0000000";

  // The tree: the group TASKS (item 1) collapsed, then expanded and collapsed.
  ASSERT_TRUE(browser.Open(base + "/group/MAIN"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("a[href*='group/MAIN!1!']").empty(); })) << browser.Source();
  EXPECT_EQ(browser.Source().find("group/TASKS/task/NODETASKS"), std::string::npos) << browser.Source();
  ASSERT_TRUE(browser.Click("a[href*='group/MAIN!1!']"));
  EXPECT_TRUE(browser.Until([&] { return browser.Source().find("group/TASKS/task/NODETASKS") != std::string::npos; }))
      << browser.Source();
  EXPECT_TRUE(browser.Screenshot(shots + "/tree.png"));
  ASSERT_TRUE(browser.Click("a[href*='group/MAIN!1!']"));
  EXPECT_TRUE(browser.Until([&] { return browser.Source().find("group/TASKS/task/NODETASKS") == std::string::npos; }))
      << browser.Source();

  // The nodes class page and the node's object page: the contact is text.
  ASSERT_TRUE(browser.Open(base + "/class/NODES"));
  ASSERT_TRUE(browser.Until([&] { return browser.Text().find("EVIL") != std::string::npos; })) << browser.Source();
  EXPECT_TRUE(browser.Screenshot(shots + "/class.png"));
  ASSERT_TRUE(browser.Open(base + "/class/NODES/object/EVIL"));
  ASSERT_TRUE(browser.Until([&] { return browser.Text().find("<script>alert(1)</script> & co") != std::string::npos; }))
      << browser.Source();
  EXPECT_EQ(browser.Find("script"), "") << browser.Source();
  EXPECT_TRUE(browser.Screenshot(shots + "/object.png"));

  // The UPDATE NODE form, filled and posted: the command's answer.
  ASSERT_TRUE(browser.Open(base + "/class/NODES/object/EVIL/operation/UPDATE"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[name=CONTACT]").empty(); })) << browser.Source();
  EXPECT_TRUE(browser.Type("input[name=CONTACT]", "plain contact"));
  EXPECT_TRUE(browser.Screenshot(shots + "/operation.png"));
  EXPECT_TRUE(browser.Click("input[type=submit]"));
  EXPECT_TRUE(browser.Until([&] { return browser.Text().find("EVIL") != std::string::npos &&
                                         browser.Source().find("<pre>") != std::string::npos; }, 20000))
      << browser.Source();
  EXPECT_TRUE(Type("query node evil format=detailed", "plain contact")) << server_->output();

  // A task with sub-tasks, then one of them: the objects it may run on.
  ASSERT_TRUE(browser.Open(base + "/group/TASKS/task/ALLTASKS"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("a[href*='task/ALLTASKS/task/NODETASKS']").empty(); }))
      << browser.Source();
  EXPECT_TRUE(browser.Screenshot(shots + "/task.png"));
  ASSERT_TRUE(browser.Click("a[href*='task/ALLTASKS/task/NODETASKS']"));
  EXPECT_TRUE(browser.Until([&] { return browser.Source().find("/object/EVIL/task/NODETASKS") != std::string::npos; }))
      << browser.Source();
}

TEST(WebConsoleLine, AnEventBecomesOneLine) {
  // Bytes 1 to 73 of an event record: kind at 3, the number at 4 to 7, the
  // pairs from 17; origin "SRV1", node "N1", message text after them.
  unsigned char fixed[73] = {};
  std::string data = std::string("SRV1") + "N1" + "BQX1234I something~happened";
  auto pair = [&](int n, int offset, int length) {
    fixed[17 + (n - 1) * 4] = static_cast<unsigned char>(offset >> 8);
    fixed[17 + (n - 1) * 4 + 1] = static_cast<unsigned char>(offset);
    fixed[17 + (n - 1) * 4 + 2] = static_cast<unsigned char>(length >> 8);
    fixed[17 + (n - 1) * 4 + 3] = static_cast<unsigned char>(length);
  };
  pair(1, 0, 4);
  pair(2, 4, 2);
  pair(9, 6, static_cast<int>(data.size()) - 6);
  fixed[7] = 42;
  struct Case {
    int kind;
    const char* line;
  } cases[] = {
      {5, "BQX1234I (Session: 42, Server: SRV1) something happened"},
      {1, "BQX1234I (Session: 42, Node: N1) something happened"},
  };
  for (const Case& c : cases) {
    fixed[3] = static_cast<unsigned char>(c.kind);
    EXPECT_EQ(HtConsoleEventLine(fixed, reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()), "Session", "Node", "Server"),
              c.line);
  }
  // A pair pointing past the texts gives an empty text, never a read past.
  pair(9, 60000, 100);
  fixed[3] = 1;
  EXPECT_EQ(HtConsoleEventLine(fixed, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()), "Session", "Node", "Server"),
            " (Session: 42, Node: N1) ");
}

}  // namespace
