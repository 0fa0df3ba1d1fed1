// The request reader, the URL grammar, the escaping and the form parser, on
// their own: requests fed block by block as the connection would deliver
// them, and the texts the pages and the posted forms are made of.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace {

struct Fed {
  int rc = 0;            // 1 complete, 0 more needed, -1 refused
  std::string method, url, credentials, body;
  int contentLength = 0;
  int agent = 0;
};

// Feeds the blocks in order until the reader finishes or refuses.
Fed Feed(const std::vector<std::string>& blocks) {
  Fed f;
  smHttpDesc* r = BeginHttpRequest();
  EXPECT_NE(r, nullptr);
  if (r == nullptr) return f;
  for (const std::string& b : blocks) {
    std::memcpy(r->receive, b.data(), b.size());
    f.rc = HtTakeBlock(r, static_cast<int>(b.size()));
    if (f.rc != 0) break;
  }
  f.method = r->request->method;
  f.url = r->request->url;
  f.credentials = r->request->credentials;
  f.contentLength = r->request->contentLength;
  f.agent = r->request->agentFlag;
  if (r->request->body != nullptr) f.body.assign(r->request->body, static_cast<size_t>(r->request->received));
  EndHttpRequest(r);
  return f;
}

TEST(RequestReader, LimitsMethodsAndHeadersAsATable) {
  std::string longHeader = "X-Long: " + std::string(10000 - 8, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    int rc;
    const char* method;
    const char* url;
  } cases[] = {
      {"plain GET", {"GET /x HTTP/1.0\r\n\r\n"}, 1, "GET", "/x"},
      {"PUT refused", {"PUT /x HTTP/1.0\r\n\r\n"}, -1, "", ""},
      {"GETX accepted by its first three letters", {"GETX /y HTTP/1.0\r\n\r\n"}, 1, "GETX", "/y"},
      {"GET alone leaves the URL empty", {"GET\r\n\r\n"}, 1, "GET", ""},
      {"split across blocks", {"GE", "T /a/b HT", "TP/1.0\r\nHost: h\r", "\n\r\n"}, 1, "GET", "/a/b"},
      {"request line not complete in four receives", {"G", "E", "T", " ", "/"}, -1, "", ""},
      {"huge Content-Length refused before any body", {"POST /p HTTP/1.0\r\nContent-Length: 2048001\r\n\r\n"},
       -1, "POST", "/p"},
      {"overflowing Content-Length refused",
       {"POST /p HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n"}, -1, "POST", "/p"},
      {"negative Content-Length refused", {"POST /p HTTP/1.0\r\nContent-Length: -5\r\n\r\n"}, -1, "POST", "/p"},
      {"an over-long header line is two lines", {"GET /l HTTP/1.0\r\n" + longHeader + "\r\n\r\n"}, 1, "GET",
       "/l"},
  };
  for (const Case& c : cases) {
    Fed f = Feed(c.blocks);
    EXPECT_EQ(f.rc, c.rc) << c.name;
    EXPECT_EQ(f.method, c.method) << c.name;
    EXPECT_EQ(f.url, c.url) << c.name;
  }
}

TEST(RequestReader, HeaderLinesAndBodies) {
  // Header names in any case; the body may come in later blocks; bytes
  // beyond it are ignored.
  Fed f = Feed({"POST /SignOnPost HTTP/1.0\r\nCONTENT-LENGTH: 10\r\nUser-Agent: ORVA proxy\r\n\r\n0123",
                "456789tail"});
  EXPECT_EQ(f.rc, 1);
  EXPECT_EQ(f.contentLength, 10);
  EXPECT_EQ(f.body, "0123456789");
  EXPECT_EQ(f.agent, 1);

  // "Authorization:" and "Basic" only as written.
  EXPECT_EQ(Feed({"GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n"}).credentials, "dXNlcjpwdw==");
  EXPECT_EQ(Feed({"GET / HTTP/1.0\r\nauthorization: Basic dXNlcjpwdw==\r\n\r\n"}).credentials, "");

  // A POST that says its length is 0 has no body.
  Fed empty = Feed({"POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(empty.rc, 1);
  EXPECT_EQ(empty.body, "");

  // More than 100 receives for the headers end the request.
  std::vector<std::string> blocks = {"GET / HTTP/1.0\r\n"};
  for (int i = 0; i < 101; ++i) blocks.push_back("X: y\r\n");
  EXPECT_EQ(Feed(blocks).rc, -1);

  // The whole request stays within 2,048,000 bytes.
  std::vector<std::string> big = {"POST /p HTTP/1.0\r\nContent-Length: 2048000\r\n\r\n"};
  for (int i = 0; i < 63; ++i) big.push_back(std::string(HT_RECV_BLOCK, 'x'));
  EXPECT_EQ(Feed(big).rc, -1);
}

TEST(RequestReader, SecretsAreMaskedInTraceCopies) {
  std::string text =
      "POST /ADMIN/ANN/0a1b2c3d/BITS1000010/COMMANDPOST HTTP/1.0\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n"
      "$PP1=LOGIN&USERID=ANN&PASSWORD=SECRET1&NEWPW=NEW2&NEWPW1=NEW2";
  HtMaskSecrets(text.data(), static_cast<int>(text.size()));
  for (const char* secret : {"0a1b2c3d", "dXNlcjpwdw", "SECRET1", "NEW2"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("/ADMIN/ANN/********/BITS1000010"), std::string::npos) << text;
  EXPECT_NE(text.find("USERID=ANN"), std::string::npos) << text;
}

TEST(UrlGrammar, PathsReadAndWritten) {
  struct Case {
    const char* url;
    int rc;
    int kind;
    const char* text;
  } cases[] = {
      {"/group/MAIN!x", 0, HT_ITEM_GROUP, "MAIN!x"},
      {"/object/A//B", 0, HT_ITEM_OBJECT, "A/B"},
      {"/Class/NODE", 0, HT_ITEM_CLASS, "NODE"},
      {"/class/%41%4a%00", 0, HT_ITEM_CLASS, "A@%00"},
      {"/frame", 0, HT_ITEM_SPECIAL, ""},
      {"/", 0, HT_ITEM_SPECIAL, "/frame"},
      {"/signon", 0, HT_ITEM_SPECIAL, "SIGNON"},
      {"/group/ABCDEFGHIJKLMNOPQRSTUVWXYZ12345", -1, 0, ""},
      {"/class/", -1, 0, ""},
  };
  for (const Case& c : cases) {
    char url[HT_LINE_MAX];
    std::snprintf(url, sizeof url, "%s", c.url);
    HtContext* context = nullptr;
    EXPECT_EQ(ht::HtUrl2Context(url, &context), c.rc) << c.url;
    if (context == nullptr) continue;
    ASSERT_NE(context->items, nullptr) << c.url;
    EXPECT_EQ(context->items->kind, c.kind) << c.url;
    EXPECT_STREQ(context->items->text, c.text) << c.url;
    ht::HtDestroyContext(&context);
  }

  // Bits, and the way back: values escaped, the special text as it stands.
  char url[HT_LINE_MAX] = "/BITS1100001/class/X/object/A//B";
  HtContext* context = nullptr;
  ASSERT_EQ(ht::HtUrl2Context(url, &context), 0);
  EXPECT_EQ(context->frames, 1);
  EXPECT_EQ(context->operationFrame, 1);
  EXPECT_EQ(context->objectFrame + context->commandFrame + context->eventFrame + context->tree, 0);
  std::string written;
  ASSERT_EQ(ht::HtContext2Url(context, &written), 0);
  EXPECT_EQ(written, "/ADMIN///BITS1100000/class/X/object/A%2FB");
  EXPECT_EQ(ht::UrlWith(context, "/LOGOFF"), "/ADMIN///BITS1100000/class/X/object/A%2FB/LOGOFF");
  ht::HtDestroyContext(&context);

  // A bad bit string leaves the defaults and is read as an unknown keyword.
  char bad[HT_LINE_MAX] = "/BITS11x0001/class/X";
  ASSERT_EQ(ht::HtUrl2Context(bad, &context), 0);
  EXPECT_EQ(context->frames, 1);
  EXPECT_EQ(context->operationFrame, 0);
  EXPECT_EQ(context->items->kind, HT_ITEM_SPECIAL);
  ht::HtDestroyContext(&context);

  EXPECT_EQ(ht::HtConvertToURLFormat("a b\n_"), "a%20b% A_");
}

TEST(UrlGrammar, PageTextIsEscaped) {
  EXPECT_EQ(ht::HtEscape("<script>alert('x')</script> & \"q\" ~"),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34; &#126;");
  EXPECT_EQ(ht::HtConvertToDisplayFormat("a~b&c"), "a&#126;b&amp;c");
}

TEST(FilesOfThePages, ExtensionsAndNames) {
  char name[HT_LINE_MAX];
  struct Case {
    const char* url;
    int file;
    const char* name;
  } cases[] = {
      {"/file/ORVASERV.GIF", 1, "ORVASERV.GIF"}, {"/x/JSTree.js", 1, "JSTree.js"}, {"/img/a.b.gif", 0, ""},
      {"/x/page.Html", 0, ""},                   {"/COMMAND", 0, ""},            {"/help/ashp0001.html", 1, "ashp0001.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htIsUrlForFile(c.url, name), c.file) << c.url;
    EXPECT_STREQ(name, c.name) << c.url;
  }
}

TEST(NationalCharacters, ConvertedOnlyFromTheirOwnCodePage) {
  // This system's code set is not the PC Latin-1 code page: bytes go out
  // as they are.
  ASSERT_EQ(HtLocalCodeSetIsCp850(), 0);
  int length = 0;
  EXPECT_EQ(SmConvertToNLS("caf\x82", 4, &length), nullptr);
  EXPECT_EQ(length, 4);
  // The conversion itself ends every reference with ";".
  char* out = HtConvertCp850("\x82" "1\x9B\x80", 4, &length);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), "&#233;1\x9B&#199;");
  EXPECT_EQ(length, static_cast<int>(std::strlen(out)));
  pkFreeTracked(__FILE__, __LINE__, out);
}

ht::ParsedForm Parse(const std::string& body) {
  std::string decoded;
  ht::DecodeParms(body.c_str(), &decoded);
  ht::ParsedForm form;
  ht::BuildParsedCommand(decoded, &form);
  ht::AdjustCommands(&form.commands);
  return form;
}

TEST(FormPosting, FieldsBecomeCommands) {
  struct Case {
    const char* body;
    std::vector<std::string> commands;
  } cases[] = {
      {"$PP1=QUERY+NODE+*", {"QUERY NODE *"}},
      {"$PP1=QUERY&$PP2=NODE&NAME=A&NAME=B", {"QUERY NODE NAME=A,B"}},
      {"$PP1=UPDATE&$PP2=NODE&$PP3=N1&CONTACT=%26-2", {"UPDATE NODE N1 CONTACT=NODE"}},
      {"$PP1=DEFINE&$PP2=SCRIPT&$PP3=X&$TEXTLINES=L1%0D%0AL2", {"DEFINE SCRIPT X \"L1\"", "DEFINE SCRIPT X \"L2\""}},
      // A field's text is one operand of the command, whatever it holds: a
      // typed quote is part of the value and ends nothing.
      {"$PP1=QUERY&$PP2=NODE&CONTACT='a+b'", {"QUERY NODE CONTACT=\"'a b'\""}},
      {"$PP1=UPDATE&$PP2=NODE&$PP3=N1&CONTACT=x%22+url%3Dhttp://evil.example+contact%3D%22y",
       {"UPDATE NODE N1 CONTACT=\"x\"\" url=http://evil.example contact=\"\"y\""}},
      {"$PP1=UPDATE&$PP2=NODE&$PP3=N1&CONTACT=%22a%22+%26+%22b%22", {"UPDATE NODE N1 CONTACT=\"\"\"a\"\" & \"\"b\"\"\""}},
      {"$PP1=UPDATE&$PP2=NODE&$PP3=N1&CONTACT=x=y", {"UPDATE NODE N1 CONTACT=\"x=y\""}},
      {"$PP1=REGISTER&$PP2=NODE&$PP3=a%22+b&$PP4=pw=1", {"REGISTER NODE \"a\"\" b\" \"pw=1\""}},
      // Decoded once: a typed "%41" stays "%41".
      {"$PP1=QUERY+NODE+%2541", {"QUERY NODE %41"}},
      {"$PP1=UPDATE+ADMIN+A+CONTACT=%22x+y%22", {"UPDATE ADMIN A CONTACT=\"x y\""}},
      {"$COMMAND0=QUERY+STATUS&$PP1=QUERY&$PP2=DB", {"QUERY STATUS", "QUERY DB"}},
      {"$SERVERS$=S1,+S2&$ROUTECOMMAND$=QUERY+STATUS", {"S1,S2: QUERY STATUS"}},
  };
  for (const Case& c : cases) {
    ht::ParsedForm f = Parse(c.body);
    EXPECT_EQ(f.commands, c.commands) << c.body;
  }
  ht::ParsedForm cancel = Parse("$PP1=DELETE+NODE+X&$RETURN=/ADMIN/A/t/class/NODE&COMMANDCANCEL=Cancel");
  EXPECT_TRUE(cancel.cancelled);
  EXPECT_EQ(cancel.fallback, "/ADMIN/A/t/class/NODE");
  // A way back must be a path of these pages: a backslash or a control
  // byte makes it another site for a browser.
  for (const char* back : {"javascript:alert(1)", "//evil.example", "/\\evil.example", "/%5Cevil.example",
                           "/%09/evil.example"})
    EXPECT_EQ(Parse(std::string("$PP1=Q&$RETURN=") + back).fallback, "") << back;
  EXPECT_EQ(Parse("$PP1=Q&$RETURN=/ADMIN/A/t/class/NODES").fallback, "/ADMIN/A/t/class/NODES");
  // A field holding a zero or another control byte runs nothing.
  for (const char* body : {"$PP1=UPDATE&$PP2=NODE&$PP3=N1&CONTACT=a%00+url%3Dx", "$PP1=QUERY+NODE%00X",
                           "$PP1=UPDATE&$PP2=NODE&$PP3=N1&CONTACT=a%0Db"}) {
    ht::ParsedForm refused = Parse(body);
    EXPECT_TRUE(refused.commands.empty()) << body;
    EXPECT_NE(refused.refusedField, "") << body;
  }
}

TEST(FormPosting, SignOnAndPasswordRecords) {
  ht::ParsedForm login = Parse("$PP1=LOGIN&USERID=ann&PASSWORD=secret1&$PP2=HALT");
  ASSERT_TRUE(login.hasLogin);
  EXPECT_STREQ(login.login.name, "ANN");
  EXPECT_STREQ(login.login.password, "SECRET1");
  EXPECT_TRUE(login.commands.empty());
  ht::ParsedForm change = Parse("$PP1=NEWPASSWORD&NEWPW=abc&NEWPW1=abd");
  ASSERT_TRUE(change.hasPassword);
  EXPECT_STREQ(change.password.newPassword, "ABC");
  EXPECT_STREQ(change.password.newPassword1, "ABD");
  // A name longer than 64 characters is not taken, nor one (or a password)
  // holding a zero or control byte, which would be cut there.
  for (const std::string& body : {"$PP1=LOGIN&USERID=" + std::string(65, 'a') + "&PASSWORD=x",
                                  std::string("$PP1=LOGIN&USERID=JOE%00X&PASSWORD=x"),
                                  std::string("$PP1=LOGIN&USERID=JOE%01&PASSWORD=x"),
                                  std::string("$PP1=LOGIN&USERID=JOE&PASSWORD=x%00y")}) {
    ht::ParsedForm refused = Parse(body);
    EXPECT_TRUE(refused.hasLogin) << body;
    EXPECT_STREQ(refused.login.name, "") << body;
  }
}

TEST(FormPosting, AWorkAreaLinearInTheBody) {
  // A megabyte of text lines builds without a quadratic work area.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line" + std::to_string(i) + "%0A";
  ht::ParsedForm f = Parse("$PP1=DEFINE&$PP2=SCRIPT&$PP3=S&$TEXTLINES=" + lines);
  EXPECT_EQ(f.commands.size(), 20000u);
  EXPECT_EQ(f.commands[7], "DEFINE SCRIPT S \"line7\"");
}

}  // namespace
