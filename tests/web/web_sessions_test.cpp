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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/proxy_client.h"
#include "tests/support/server_role.h"
#include "tests/support/webdriver.h"
#include "tests/web/web_free_port.h"
#include <sys/stat.h>
#include "tests/support/verb_client.h"
#include "web/ht.h"
#include "web/pxy.h"

namespace {

using zoztest::Bytes;
using webtest::FreeHttpPort;
using zoztest::ServerRole;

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
  // The console's text with each line break and the blanks that indent
  // the next line read as one blank, and a word broken with "-" at a line's
  // end read whole (the console wraps long values).
  static std::string Flat(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex("-\n +"), ""), std::regex("\n +"), " ");
  }
  // Types `command` and waits, bounded, for `expected` in what it writes,
  // read flat.
  static bool TypeFlat(const std::string& command, const std::string& expected) {
    size_t from = server_->output().size();
    if (!server_->process()->writeInput(command + "\n")) return false;
    for (int i = 0; i < 100; ++i) {
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
      if (Flat(server_->output().substr(from)).find(expected) != std::string::npos) return true;
    }
    return false;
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
  static std::string SignOn(const std::string& name = "pxadm", const std::string& password = "secret1") {
    std::string body = "%24PP1=LOGIN&USERID=" + name + "&PASSWORD=" + password;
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

// Reads until `text` arrived, at most `limit` bytes and 60 seconds: what
// came.
std::string ReadUntil(zoztest::VerbClient& peer, const std::string& text, size_t limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < limit && got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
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

// The pages a browser shows name no image that is not there: every image
// and background that the frames of the main frame set (banner, tree, about
// page, command line, console messages) and the class, object and operation
// pages name answers 200 with an image, never 404 or an empty pixel, and no
// page holds an applet. The banner's white text stands on a dark ground. The
// console messages are a plain page of the activity log, its texts escaped.
TEST_F(WebSessions, ThePagesNameOnlyServedImagesAndShowTheConsoleMessagesAsAPage) {
  const std::string markup = "<b id=conmark>loud</b>";
  ASSERT_TRUE(Type("register node conmark conmarkpw contact=\"" + markup + "\"", "BQX2060I")) << server_->output();
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort_);
  std::vector<std::string> sources;
  auto keep = [&](const std::string& what) {
    std::string source = browser.Source();
    sources.push_back(what + "\n" + source);
    return source;
  };
  // The main frame set with the command line and the console messages.
  ASSERT_TRUE(browser.Open(http + prefix + "/BITS1001110/"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("frame[name=eventframe]").empty(); })) << browser.Source();
  ASSERT_TRUE(browser.Frame("bannerframe"));
  ASSERT_TRUE(browser.Until([&] { return browser.Text().find("PXADM") != std::string::npos; })) << browser.Source();
  std::string banner = keep("banner");
  std::smatch ground;
  ASSERT_TRUE(std::regex_search(banner, ground, std::regex("<body[^>]*bgcolor=\"?#([0-9A-Fa-f]{6})", std::regex::icase)))
      << banner;
  const long rgb = std::stol(ground[1].str(), nullptr, 16);
  const double luminance = 0.299 * ((rgb >> 16) & 255) + 0.587 * ((rgb >> 8) & 255) + 0.114 * (rgb & 255);
  EXPECT_LT(luminance, 100.0) << "white text on #" << ground[1] << " is not readable";
  ASSERT_TRUE(browser.TopFrame());
  ASSERT_TRUE(browser.Frame("subframe"));
  ASSERT_TRUE(browser.Frame("navbar"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("a[href*='group/MAIN!']").empty(); })) << browser.Source();
  keep("tree");
  ASSERT_TRUE(browser.TopFrame());
  ASSERT_TRUE(browser.Frame("subframe"));
  ASSERT_TRUE(browser.Frame("display"));
  ASSERT_TRUE(browser.Until([&] { return browser.Text().find("licence") != std::string::npos; })) << browser.Source();
  keep("about");
  ASSERT_TRUE(browser.TopFrame());
  ASSERT_TRUE(browser.Frame("cmdframe"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[name=\"$PP1\"]").empty(); })) << browser.Source();
  keep("command line");
  ASSERT_TRUE(browser.TopFrame());
  ASSERT_TRUE(browser.Frame("eventframe"));
  ASSERT_TRUE(browser.Until([&] { return browser.Text().find("CONMARK") != std::string::npos ||
                                         browser.Text().find(markup) != std::string::npos; }))
      << browser.Source();
  std::string console = keep("console messages");
  EXPECT_NE(browser.Text().find("BQX2060I Node CONMARK registered"), std::string::npos) << browser.Text();
  // The recorded command's markup is text (the log's message column may
  // wrap it), never an element.
  EXPECT_NE(browser.Text().find("contact=\"<b id=conmark>"), std::string::npos) << browser.Text();
  EXPECT_EQ(browser.Find("#conmark"), "") << console;
  const std::string shots = std::string(ZOZ_BINARY_DIR) + "/screenshots";
  ::mkdir(shots.c_str(), 0755);
  EXPECT_TRUE(browser.Screenshot(shots + "/console.png"));
  ASSERT_TRUE(browser.TopFrame());
  // The pages without frames.
  const std::string base = http + prefix + "/BITS0000010";
  for (const char* page : {"/group/MAIN", "/class/NODES", "/class/NODES/object/CONMARK",
                           "/class/NODES/object/CONMARK/operation/UPDATE", "/COMMAND", "/about"}) {
    ASSERT_TRUE(browser.Open(base + page));
    ASSERT_TRUE(browser.Until([&] { return browser.Source().find("</") != std::string::npos; })) << page;
    keep(page);
  }
  const std::regex image("<img[^>]*\\bsrc=\"?([^\" >]+)|\\bbackground=\"?([^\" >]+)", std::regex::icase);
  for (const std::string& source : sources) {
    const std::string what = source.substr(0, source.find('\n'));
    EXPECT_EQ(std::regex_search(source, std::regex("<applet", std::regex::icase)), false) << what;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), image); it != std::sregex_iterator(); ++it) {
      std::string url = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      if (url.rfind(http, 0) == 0) url.erase(0, http.size());
      std::string answer = zoztest::RawExchange(httpPort_, "GET " + url + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << what << " names " << url << ":\n" << answer.substr(0, 200);
      EXPECT_NE(answer.find("Content-type: image/"), std::string::npos) << what << " names " << url;
      size_t body = answer.find("\r\n\r\n");
      EXPECT_GT(body == std::string::npos ? 0 : answer.size() - body - 4, 43u) << what << ": " << url << " is a blank pixel";
    }
  }
}

// Tokens in a real browser: a page opens under the token of a sign-on, and
// every change to a token (each byte of its stamp, a block swapped, another
// administrator's stamp) gives the sign-on refusal; after a log-off the old
// token gives the sign-on form, also once the administrator signed on again.
TEST_F(WebSessions, ChangedOrEndedTokensGiveTheSignOn) {
  ASSERT_TRUE(Type("register admin pxother secret2", "BQX2068I")) << server_->output();
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  std::string token = prefix.substr(std::strlen("/ADMIN/PXADM/"));
  // The token's layout: the sign-on key (16 bytes), the stamp (7 bytes), the code.
  constexpr size_t kStampAt = 32, kStampDigits = 14;
  // The other administrator signs on in a later second than this one, so
  // that its stamp differs (bounded: the clock moves on within seconds).
  std::string other, otherToken;
  for (int i = 0; i < 600; ++i) {
    other = SignOn("pxother", "secret2");
    ASSERT_EQ(other.rfind("/ADMIN/PXOTHER/", 0), 0u) << other;
    otherToken = other.substr(std::strlen("/ADMIN/PXOTHER/"));
    if (otherToken.substr(kStampAt, kStampDigits) != token.substr(kStampAt, kStampDigits)) break;
    server_->process()->waitForOutput(std::string(1, '\x01'), 20);
  }
  ASSERT_NE(otherToken.substr(kStampAt, kStampDigits), token.substr(kStampAt, kStampDigits));
  ASSERT_EQ(token.size(), otherToken.size());
  ASSERT_GT(token.size(), kStampAt + kStampDigits);

  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  std::string host = "http://127.0.0.1:" + std::to_string(httpPort_);
  auto commandPage = [&](const std::string& name, const std::string& t) {
    return host + "/ADMIN/" + name + "/" + t + "/BITS0000010/COMMAND";
  };
  auto opens = [&](const std::string& url) {
    if (!browser.Open(url)) return false;
    return browser.Until([&] { return !browser.Find("input[name=\"$PP1\"]").empty(); }, 10000);
  };
  // The page a refused token gets: the refusal with its sign-on button, or
  // the sign-on frame set itself; never the page asked for.
  auto refused = [&](const std::string& url) {
    if (!browser.Open(url)) return false;
    bool shown = browser.Until([&] {
      std::string page = browser.Source();
      return page.find("Sign-on Refused") != std::string::npos || page.find("signonframe") != std::string::npos;
    });
    return shown && browser.Find("input[name=\"$PP1\"]").empty();
  };
  ASSERT_TRUE(opens(commandPage("PXADM", token))) << browser.Source();

  struct Case {
    std::string what;
    std::string token;
  };
  std::vector<Case> cases;
  for (size_t byte = 0; byte < kStampDigits / 2; ++byte)
    for (int delta : {1, -1}) {
      std::string changed = token;
      size_t at = kStampAt + 2 * byte + 1;
      int digit = changed[at] >= 'a' ? changed[at] - 'a' + 10 : changed[at] - '0';
      digit = (digit + 16 + delta) % 16;
      changed[at] = "0123456789abcdef"[digit];
      cases.push_back({"stamp byte " + std::to_string(byte) + (delta > 0 ? " up" : " down"), changed});
    }
  std::string swapped = token.substr(16, 16) + token.substr(0, 16) + token.substr(32);
  cases.push_back({"the first two blocks swapped", swapped});
  std::string tail = token.substr(0, token.size() - 16) + token.substr(token.size() - 8) +
                     token.substr(token.size() - 16, 8);
  cases.push_back({"the last two half-blocks swapped", tail});
  cases.push_back({"another administrator's stamp",
                   token.substr(0, kStampAt) + otherToken.substr(kStampAt, kStampDigits) +
                       token.substr(kStampAt + kStampDigits)});
  cases.push_back({"another administrator's key and stamp",
                   otherToken.substr(0, kStampAt + kStampDigits) + token.substr(kStampAt + kStampDigits)});
  cases.push_back({"upper-case digits", [&] {
                     std::string upper = token;
                     for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                     return upper;
                   }()});
  cases.push_back({"cut by one byte", token.substr(0, token.size() - 2)});
  for (const Case& c : cases) {
    ASSERT_NE(c.token, token) << c.what;
    EXPECT_TRUE(refused(commandPage("PXADM", c.token))) << c.what << ":\n" << browser.Source().substr(0, 1500);
  }
  EXPECT_TRUE(refused(commandPage("PXADM", otherToken))) << "another administrator's token";
  EXPECT_TRUE(opens(commandPage("PXADM", token))) << "the token itself still opens";

  // Log-off ends the sign-on for good, whatever sign-on comes after it.
  ASSERT_TRUE(browser.Open(host + prefix + "/BITS0000010/LOGOFF"));
  EXPECT_TRUE(browser.Until([&] { return browser.Text().find("logged off") != std::string::npos; }))
      << browser.Text();
  EXPECT_TRUE(refused(commandPage("PXADM", token))) << "after the log-off";
  std::string again = SignOn();
  ASSERT_EQ(again.rfind("/ADMIN/PXADM/", 0), 0u) << again;
  EXPECT_NE(again, prefix);
  EXPECT_TRUE(refused(commandPage("PXADM", token))) << "after a new sign-on";
  EXPECT_TRUE(opens(commandPage("PXADM", again.substr(std::strlen("/ADMIN/PXADM/"))))) << browser.Source();
  EXPECT_TRUE(opens(commandPage("PXOTHER", otherToken))) << "another administrator's sign-on goes on";

  // A sign-on belongs to one registration under one password: a password
  // changed and changed back, or the administrator removed and registered
  // again with the same name and password (and authority), ends it for
  // good. Each step is a table row: what the console does, then whether
  // the token of the sign-on before it opens.
  ASSERT_TRUE(Type("register admin pxrevive revive1", "BQX2068I")) << server_->output();
  struct Step {
    const char* what;
    std::vector<std::pair<std::string, std::string>> console;  // command, the message it gives
  } steps[] = {
      {"the password changed and changed back",
       {{"update admin pxrevive revive2", "BQX2071I"}, {"update admin pxrevive revive1", "BQX2071I"}}},
      {"removed and registered again",
       {{"remove admin pxrevive", "BQX2069I"},
        {"register admin pxrevive revive1", "BQX2068I"},
        {"grant authority pxrevive classes=system", "BQX2076I"}}},
  };
  for (const Step& step : steps) {
    std::string before = SignOn("pxrevive", "revive1");
    ASSERT_EQ(before.rfind("/ADMIN/PXREVIVE/", 0), 0u) << step.what << ": " << before;
    std::string beforeToken = before.substr(std::strlen("/ADMIN/PXREVIVE/"));
    ASSERT_TRUE(opens(commandPage("PXREVIVE", beforeToken))) << step.what << ":\n" << browser.Source();
    for (const auto& [command, message] : step.console) ASSERT_TRUE(Type(command, message)) << command;
    EXPECT_TRUE(refused(commandPage("PXREVIVE", beforeToken))) << step.what;
    // The ended token runs no command (the administrator has system
    // authority again), stays refused, and a sign-on made now opens.
    std::string body = "%24PP1=REGISTER+ADMIN+PXEVIL+EVILPW1";
    std::string posted = zoztest::RawExchange(
        httpPort_, "POST " + before + "/BITS0000010/COMMANDPOST HTTP/1.0\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(posted.find("PXEVIL registered"), std::string::npos) << step.what << ":\n" << posted;
    EXPECT_TRUE(refused(commandPage("PXREVIVE", beforeToken))) << step.what << ", asked again";
    std::string after = SignOn("pxrevive", "revive1");
    ASSERT_EQ(after.rfind("/ADMIN/PXREVIVE/", 0), 0u) << step.what << ": " << after;
    EXPECT_TRUE(opens(commandPage("PXREVIVE", after.substr(std::strlen("/ADMIN/PXREVIVE/"))))) << step.what;
  }
  EXPECT_TRUE(Type("query admin pxevil", "BQX2034E")) << server_->Console(40);
}

// The live sign-ons are bounded per administrator: one administrator
// signing on again and again (here one without any authority) ends only its
// own oldest sign-ons, never another's.
TEST_F(WebSessions, OneAdministratorsSignOnsEndOnlyItsOwn) {
  ASSERT_TRUE(Type("register admin lowpriv lowpw1", "BQX2068I")) << server_->output();
  std::string other = SignOn();
  ASSERT_EQ(other.rfind("/ADMIN/PXADM/", 0), 0u) << other;
  auto opens = [&](const std::string& prefix) {
    std::string page = zoztest::RawExchange(httpPort_, "GET " + prefix + "/BITS0000010/COMMAND HTTP/1.0\r\n\r\n");
    return page.find("NAME=\"$PP1\"") != std::string::npos;
  };
  std::string first = SignOn("lowpriv", "lowpw1");
  ASSERT_EQ(first.rfind("/ADMIN/LOWPRIV/", 0), 0u) << first;
  // More sign-ons than an administrator keeps live (256), from eight
  // connections at once.
  constexpr int kSignOns = 300;
  std::vector<std::future<std::string>> running;
  for (int t = 0; t < 8; ++t)
    running.push_back(std::async(std::launch::async, [] {
      std::string last;
      for (int i = 0; i < kSignOns / 8; ++i) last = SignOn("lowpriv", "lowpw1");
      return last;
    }));
  std::string last;
  for (auto& r : running) last = r.get();
  ASSERT_EQ(last.rfind("/ADMIN/LOWPRIV/", 0), 0u) << last;
  EXPECT_TRUE(opens(other)) << "another administrator's sign-on goes on";
  EXPECT_TRUE(opens(last)) << "the newest of its own";
  EXPECT_FALSE(opens(first)) << "its own oldest ended";
}

// Text typed into a field of a shipped form reaches its command as one
// value, whatever it holds: each form is filled in the browser with a
// double quote, an ampersand, a single quote and text that reads like
// keywords of the command, posted, and the object's attribute read back on
// the console holds the text as typed (and nothing else of the object
// changed). A name field given such text is refused and makes nothing.
TEST_F(WebSessions, EachShippedFormKeepsAFieldsTextAsOneValue) {
  ASSERT_TRUE(Type("register node formnode formpw1", "BQX2060I")) << server_->output();
  ASSERT_TRUE(Type("define stgpool formpool disk", "BQX2200I")) << server_->output();
  ASSERT_TRUE(Type("define domain formdom", "BQX1500I")) << server_->output();
  ASSERT_TRUE(Type("register admin formadm formpw2", "BQX2068I")) << server_->output();
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  std::string base = "http://127.0.0.1:" + std::to_string(httpPort_) + prefix + "/BITS0000000";

  struct Case {
    const char* form;   // the path of the form's page, after the task or class page
    const char* task;   // the task page whose object link leads to the form, or none
    const char* field;
    std::string text;   // at most the field's 64 characters
    const char* query;  // on the console afterwards
    const char* label;  // of the attribute there
  } cases[] = {
      {"/object/FORMNODE/task/NODETASKS", "NODETASKS", "CONTACT", "x\" url=http://evil.example forcepwreset=yes contact=\"y&'",
       "query node formnode format=detailed", "Contact:"},
      {"/object/FORMPOOL/task/POOLTASKS", "POOLTASKS", "DESCRIPTION", "d\" access=readonly maxscratch=0 description=\"e & 'f'",
       "query stgpool formpool format=detailed", "Description:"},
      {"/class/ADMINS/object/FORMADM/operation/UPDATE", nullptr, "CONTACT", "\"a\" & \"b\" forcepwreset=yes",
       "query admin formadm format=detailed", "Contact:"},
      {"/class/DOMAINS/object/FORMDOM/operation/UPDATE", nullptr, "DESCRIPTION", "'q' & \"r\" description=s",
       "query domain formdom format=detailed", "Description:"},
      {"/class/NODES/object/FORMNODE/operation/UPDATE", nullptr, "CONTACT", "plain & \"quoted\" url=x",
       "query node formnode format=detailed", "Contact:"},
  };
  for (const Case& c : cases) {
    if (c.task != nullptr) {
      ASSERT_TRUE(browser.Open(base + "/group/TASKS/task/" + c.task));
      ASSERT_TRUE(browser.Until([&] { return !browser.Find(std::string("a[href*='") + c.form + "']").empty(); }))
          << c.task << ":\n" << browser.Source();
      ASSERT_TRUE(browser.Click(std::string("a[href*='") + c.form + "']"));
    } else {
      ASSERT_TRUE(browser.Open(base + c.form));
    }
    std::string field = std::string("input[name=") + c.field + "]";
    ASSERT_TRUE(browser.Until([&] { return !browser.Find(field).empty(); })) << c.form << ":\n" << browser.Source();
    EXPECT_TRUE(browser.Type(field, c.text)) << c.form;
    size_t from = Flat(server_->output()).size();
    EXPECT_TRUE(browser.Click("input[type=submit]")) << c.form;
    EXPECT_TRUE(browser.Until([&] { return browser.Source().find("<pre>") != std::string::npos; }, 20000))
        << c.form << ":\n" << browser.Source();
    EXPECT_EQ(browser.Text().find("BQX2020E"), std::string::npos) << c.form << ":\n" << browser.Text();
    EXPECT_TRUE(TypeFlat(c.query, std::string(c.label) + " " + c.text + " ")) << c.form << ":\n" << Flat(server_->Console(40)).substr(from);
  }
  // What the texts name as keywords stayed as it was.
  EXPECT_TRUE(TypeFlat("query stgpool formpool format=detailed", "Access: Read/Write")) << server_->Console(40);
  size_t from = server_->output().size();
  ASSERT_TRUE(TypeFlat("query node formnode format=detailed", "Compression:")) << server_->Console(40);
  EXPECT_EQ(Flat(server_->output().substr(from)).find("URL: http://evil.example"), std::string::npos)
      << server_->output().substr(from);

  // A name field given such text: the command refuses the name, and no
  // object named by a part of the text appears.
  ASSERT_TRUE(browser.Open(base + "/class/NODES/operation/REGISTER"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[name=\"$PP3\"]").empty(); })) << browser.Source();
  EXPECT_TRUE(browser.Type("input[name=\"$PP3\"]", "NEWNODE\" contact=\"x"));
  EXPECT_TRUE(browser.Type("input[name=\"$PP4\"]", "pw\" url=\"http://evil.example"));
  EXPECT_TRUE(browser.Click("input[type=submit]"));
  EXPECT_TRUE(browser.Until([&] { return browser.Source().find("<pre>") != std::string::npos; }, 20000))
      << browser.Source();
  EXPECT_TRUE(Type("query node newnode", "BQX2034E")) << server_->Console(40);
}

// A runaway SELECT posted on the command page by an administrator without
// authority stops when its session is cancelled, and when its client hangs
// up: the web request's session leaves the session table within seconds
// instead of holding a processor until the join is done.
TEST_F(WebSessions, ARunawaySelectEndsWithACancelOrItsClient) {
  std::string nodes;
  for (int i = 0; i < 100; ++i) nodes += "register node bulk" + std::to_string(i) + " bulkpw\n";
  int before = zoztest::Occurrences(server_->output(), "BQX2060I");
  ASSERT_TRUE(server_->process()->writeInput(nodes));
  for (int i = 0; i < 600 && zoztest::Occurrences(server_->output(), "BQX2060I") < before + 100; ++i)
    server_->process()->waitForOutput(std::string(1, '\x01'), 100);
  ASSERT_GE(zoztest::Occurrences(server_->output(), "BQX2060I"), before + 100) << server_->output();
  ASSERT_TRUE(Type("register admin websel webselpw", "BQX2068I")) << server_->output();
  std::string prefix = SignOn("websel", "webselpw");
  ASSERT_EQ(prefix.rfind("/ADMIN/WEBSEL/", 0), 0u) << prefix;
  const std::string body = "%24PP1=select+count%28*%29+from+nodes+a%2C+nodes+b%2C+nodes+c%2C+nodes+d";
  const std::string request = "POST " + prefix + "/BITS0000010/COMMANDPOST HTTP/1.0\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // The number of the web session of WEBSEL, or "" when there is none.
  auto session = [&]() -> std::string {
    size_t from = server_->output().size();
    if (!server_->process()->writeInput("query session\n")) return "";
    std::smatch m;
    std::regex row("\n *([0-9,]+) +HTTP[^\n]*WEBSEL");
    for (int i = 0; i < 50; ++i) {
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
      std::string out = server_->output().substr(from);
      if (std::regex_search(out, m, row)) {
        std::string number = m[1];
        number.erase(std::remove(number.begin(), number.end(), ','), number.end());
        return number;
      }
      if (out.find("BQX2034E") != std::string::npos || out.find("Sess Number") != std::string::npos) {
        // The table came: give it a moment to be whole before judging.
        server_->process()->waitForOutput(std::string(1, '\x01'), 200);
        out = server_->output().substr(from);
        if (std::regex_search(out, m, row)) {
          std::string number = m[1];
          number.erase(std::remove(number.begin(), number.end(), ','), number.end());
          return number;
        }
        return "";
      }
    }
    return "";
  };
  for (bool cancel : {true, false}) {
    const char* how = cancel ? "CANCEL SESSION" : "the client hanging up";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(httpPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string number;
    for (int i = 0; i < 100 && number.empty(); ++i) number = session();
    ASSERT_FALSE(number.empty()) << how << ":\n" << server_->Console(40);
    // The statement is under way: a second later the session is still there.
    server_->process()->waitForOutput(std::string(1, '\x01'), 1000);
    ASSERT_EQ(session(), number) << how;
    auto start = std::chrono::steady_clock::now();
    if (cancel)
      EXPECT_TRUE(Type("cancel session " + number, "BQX0490I")) << server_->Console(40);
    else
      ::close(fd);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) gone = session().empty();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(gone) << how << ": the session is still there after " << seconds << " s";
    if (cancel) ::close(fd);
  }
  // The server goes on answering the web.
  EXPECT_EQ(SignOn("websel", "webselpw").rfind("/ADMIN/WEBSEL/", 0), 0u);
}

// Command output on the command page is text: contacts and descriptions
// holding markup, shown by QUERY ... F=D and SELECT, add no element to the
// page; the messages of several commands stand on lines of their own.
TEST_F(WebSessions, CommandOutputIsEscapedOnTheCommandPage) {
  const std::string markup = "<b id=zozmark>bold</b><img src=x onerror=alert(7)>";
  ASSERT_TRUE(Type("register node marknode markpw1 contact=\"" + markup + "\"", "BQX2060I")) << server_->output();
  ASSERT_TRUE(Type("define domain markdom description=\"" + markup + "\"", "BQX1500I")) << server_->output();
  ASSERT_TRUE(Type("register admin markadm markpw2 contact=\"" + markup + "\"", "BQX2068I")) << server_->output();
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  std::string page = "http://127.0.0.1:" + std::to_string(httpPort_) + prefix + "/BITS0000010/COMMAND";
  for (const char* command : {"query node marknode format=detailed", "query domain markdom format=detailed",
                              "query admin markadm format=detailed",
                              "select contact from admins where admin_name='MARKADM'"}) {
    ASSERT_TRUE(browser.Open(page));
    ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[name=\"$PP1\"]").empty(); })) << browser.Source();
    EXPECT_TRUE(browser.Type("input[name=\"$PP1\"]", command));
    EXPECT_TRUE(browser.Click("input[type=submit]"));
    EXPECT_TRUE(browser.Until([&] { return browser.Text().find("zozmark") != std::string::npos; }, 20000))
        << command << ":\n" << browser.Source();
    if (std::strncmp(command, "select", 6) != 0) {  // a table's narrow column wraps the text
      EXPECT_NE(browser.Text().find("<b id=zozmark>bold</b>"), std::string::npos) << command << ":\n"
                                                                                   << browser.Text();
    }
    EXPECT_EQ(browser.Find("#zozmark"), "") << command << ":\n" << browser.Source();
    EXPECT_EQ(browser.Find("img[src=x]"), "") << command << ":\n" << browser.Source();
  }
  // Two commands of one post: each message on its own line.
  std::string body =
      "%24COMMAND1=update+node+marknode+contact%3Done&%24COMMAND2=update+node+marknode+contact%3Dtwo";
  std::string answer = zoztest::RawExchange(httpPort_, "POST " + prefix + "/BITS0000010/COMMANDPOST HTTP/1.0\r\n" +
                                                           "Content-Length: " + std::to_string(body.size()) +
                                                           "\r\n\r\n" + body);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(answer, m, std::regex("BQX2063I[^\n]*\n[^\n]*BQX2063I"))) << answer;
}

// Each task form of the shipped definitions, posted with one field filled,
// does what it names and nothing else: an update changes the object and
// deletes nothing; the deletions stand in tasks of their own.
TEST_F(WebSessions, EachShippedTaskFormChangesOnlyWhatItWasAskedTo) {
  ASSERT_TRUE(Type("register node victim victimpw1", "BQX2060I")) << server_->output();
  ASSERT_TRUE(Type("define stgpool victimpool disk", "BQX2200I")) << server_->output();
  std::string prefix = SignOn();
  ASSERT_EQ(prefix.rfind("/ADMIN/PXADM/", 0), 0u) << prefix;
  zoztest::TempDir profile;
  zoztest::WebDriver browser;
  ASSERT_TRUE(browser.Start(profile.path())) << browser.error();
  std::string base = "http://127.0.0.1:" + std::to_string(httpPort_) + prefix + "/BITS0000000";

  // The tree names what its pages show.
  ASSERT_TRUE(browser.Open(base + "/group/MAIN"));
  ASSERT_TRUE(browser.Until([&] { return browser.Text().find("Device classes") != std::string::npos; }))
      << browser.Text();
  for (const char* title : {"Server administration", "Tasks", "Libraries", "Storage pool volumes",
                            "The client nodes registered with the server."})
    EXPECT_NE(browser.Text().find(title), std::string::npos) << title << ":\n" << browser.Text();
  for (const char* wrong : {"The tables that SQL can read", "The database: its space", "The recovery log"})
    EXPECT_EQ(browser.Text().find(wrong), std::string::npos) << wrong << ":\n" << browser.Text();

  struct Case {
    const char* task;
    const char* cls;
    const char* object;
    const char* field;
    const char* query;  // on the console afterwards
    const char* expect;
  } cases[] = {
      {"NODETASKS", "NODES", "VICTIM", "CONTACT", "query node victim format=detailed", "Contact: one field"},
      {"POOLTASKS", "STGPOOLS", "VICTIMPOOL", "DESCRIPTION", "query stgpool victimpool format=detailed",
       "Description: one field"},
  };
  for (const Case& c : cases) {
    std::string link = std::string("/object/") + c.object + "/task/" + c.task;
    ASSERT_TRUE(browser.Open(base + "/group/TASKS/task/" + c.task));
    ASSERT_TRUE(browser.Until([&] { return !browser.Find("a[href*='" + link + "']").empty(); })) << browser.Source();
    ASSERT_TRUE(browser.Click("a[href*='" + link + "']"));
    std::string field = std::string("input[name=") + c.field + "]";
    ASSERT_TRUE(browser.Until([&] { return !browser.Find(field).empty(); })) << c.task << ":\n" << browser.Source();
    EXPECT_TRUE(browser.Type(field, "one field"));
    EXPECT_TRUE(browser.Click("input[type=submit]"));
    EXPECT_TRUE(browser.Until([&] { return browser.Source().find("<pre>") != std::string::npos &&
                                           browser.Text().find(c.object) != std::string::npos; }, 20000))
        << c.task << ":\n" << browser.Source();
    EXPECT_EQ(browser.Text().find("removed"), std::string::npos) << c.task << ":\n" << browser.Text();
    EXPECT_EQ(browser.Text().find("deleted"), std::string::npos) << c.task << ":\n" << browser.Text();
    EXPECT_TRUE(Type(c.query, c.expect)) << c.task << ":\n" << server_->Console(40);
  }

  // The deletion of a node is a task of its own, and does what it names.
  ASSERT_TRUE(browser.Open(base + "/group/TASKS/task/NODEDELETE"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("a[href*='/object/VICTIM/task/NODEDELETE']").empty(); }))
      << browser.Source();
  ASSERT_TRUE(browser.Click("a[href*='/object/VICTIM/task/NODEDELETE']"));
  ASSERT_TRUE(browser.Until([&] { return !browser.Find("input[type=submit]").empty(); })) << browser.Source();
  EXPECT_TRUE(browser.Click("input[type=submit]"));
  EXPECT_TRUE(browser.Until([&] { return browser.Text().find("BQX2061I") != std::string::npos; }, 20000))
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
