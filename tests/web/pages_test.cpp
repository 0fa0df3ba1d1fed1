// The pages built from the interface definitions, in process on a server-role
// database with the SQL catalogue: the operation titles and return URLs as a
// table, the form elements of every parameter type as golden text, the
// joined parameter list of a task, the navigation tree's expansion strings,
// and the escaping of table values on the class and object pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "command/adm_sql.h"
#include "kernel/pk.h"
#include "tests/command/command_output.h"
#include "tests/support/command_fixture.h"
#include "tests/web/web_command_fixture.h"
#include "web/ht_int.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

using namespace ht;

// A page written on a thread of its own while this one reads it.
std::string Page(const std::function<void(OutputStream*)>& write) {
  // The writer ends its page with outFlush, which queues the end record that stops the reading
  // loop. It uses the stream and the callback by reference, so it is joined before the stream is
  // closed and before this function returns.
  OutputStream* stream = outtest::Open(0, 1);
  std::thread writer([&] {
    write(stream);
    outFlush(stream, 0);
  });
  // The page's records joined as they were written ("~" ends a line).
  std::string text;
  // A record is a type byte, then a header of 12 bytes for a message or 2 for other types, then
  // the text. The last two header bytes are the text length, high byte first: 1 and 44 make 300.
  for (;;) {
    unsigned char type = 0;
    if (outGetNext(stream, &type, 1) != 0 || type == OUT_REC_END) break;
    unsigned char head[12];
    int skip = type == OUT_REC_MESSAGE ? 12 : 2;
    if (outGetNext(stream, head, skip) != 0) break;
    // The two bytes of a width record are the width itself, with no text behind them. Reading them
    // as a length would swallow the records that follow.
    if (type == OUT_REC_WIDTH) continue;
    int n = (head[skip - 2] << 8) | head[skip - 1];
    std::string part(static_cast<size_t>(n), '\0');
    if (n > 0 && outGetNext(stream, part.data(), n) != 0) break;
    text += part;
  }
  // An empty page would make a failed search print nothing, so it is given a text that shows up in
  // the message.
  if (text.empty()) text = "(no page)";
  writer.join();
  outCloseStream(stream);
  return text;
}

// A context of administrator JOE (token "T") with the items given oldest
// first as (kind, text) pairs.
HtContext* Context(const std::vector<std::pair<int, std::string>>& items, int frames = 0) {
  // The caller owns the context and releases it with HtDestroyContext. The order of the items is
  // the order of the path in the page's links: a class followed by an operation gives
  // /class/NODES/operation/OP. The token shows up there as the T after /ADMIN//.
  HtContext* c = HtNewContext();
  std::snprintf(c->token, sizeof c->token, "T");
  c->frames = frames;
  c->tree = 0;
  for (const auto& [kind, text] : items) HtPushContextItem(c, kind, text.c_str());
  return c;
}

OpParmDescriptor* Parm(const char* name, int type, int format, int length, std::vector<std::string> values,
                       const char* def, int title = 0) {
  OpParmDescriptor* p = AllocOpParm();
  std::snprintf(p->name, sizeof p->name, "%s", name);
  p->type = type;
  p->format = format;
  p->length = length;
  p->title = title;
  // AddString returns the list to use from then on, so its result is stored back on every turn.
  for (const std::string& v : values) p->values = AddString(v.c_str(), p->values);
  IdSetParmDefault(p, def);
  return p;
}

OpParmDescriptor* Chain(std::vector<OpParmDescriptor*> parms) {
  // Writing i + 1 < size() rather than i < size() - 1 matters for an empty vector, where the
  // unsigned subtraction would wrap round to a huge count.
  for (size_t i = 0; i + 1 < parms.size(); ++i) parms[i]->next = parms[i + 1];
  return parms.empty() ? nullptr : parms[0];
}

// The part of a page between two markers.
std::string Between(const std::string& page, const std::string& from, const std::string& to) {
  // The result includes the opening marker and leaves out the closing one. Without the opening
  // marker it is empty, and without the closing one it runs to the end of the page.
  size_t a = page.find(from);
  if (a == std::string::npos) return "";
  size_t b = page.find(to, a);
  return page.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Tests load definitions through the real commands, build a context as a request would, and pass
// it to one of the page functions through Page. Nodes and Domains supply the two sets of
// definitions that most of them start from.
class Pages : public webtest::IdentityCommandsFixture {
 protected:
  void TearDown() override {
    StopCommands();
    AdmDbFixture::TearDown();
  }
  void Load(const std::vector<std::string>& commands) {
    for (const std::string& c : commands) {
      schedtest::Outcome out = Run(c);
      ASSERT_EQ(out.rc, RC_OK) << c << "\n" << out.text;
    }
  }
  // These commands define the class and its place in MAIN but register no node. The object N1 used
  // by the tests is simply a name in the context.
  void Nodes() {
    Load({"ddefine group main title=25000", "ddefine group tasks title=25001",
          "ddefine class nodes title=25004 table=nodes keycolumn=node_name "
          "attributecolumns=node_name,contact,url desccolumn=contact linkcolumn=url",
          "ddefine groupmember main member=nodes type=class"});
  }
  // One column serves as both description and link, so each row tries one kind of text in both
  // roles: D1 holds markup, D2 a script URL and D3 an ordinary web address.
  void Domains() {
    Load({"ddefine class domains title=25026 table=domains keycolumn=domain_name "
          "attributecolumns=domain_name,description desccolumn=description linkcolumn=description",
          "define domain d1 description=\"<script>alert(1)</script> & co\"",
          "define domain d2 description=javascript:alert(2)", "define domain d3 description=http://d3.example/"});
  }
};

TEST_F(Pages, FormElementsPerParameterType) {
  HtContext* c = Context({{HT_ITEM_CLASS, "NODES"}, {HT_ITEM_OPERATION, "OP"}});
  std::string page = Page([&](OutputStream* s) {
    // Parameters with format 1 are posted by position and numbered as they come: UPDATE is $PP1,
    // NAME $PP2, DOMAIN $PP3 and MODE $PP4. Those with format 0 keep their own names. A literal
    // without a value sends its name, as UPDATE does, while KEYWORD sends the value it was given.
    GenerateForm(s, c, "/back",
                 Chain({Parm("UPDATE", ID_PARM_LITERAL, 1, 0, {}, nullptr),
                        Parm("KEYWORD", ID_PARM_LITERAL, 0, 0, {"K\"V"}, nullptr),
                        Parm("NAME", ID_PARM_INPUT, 1, 40, {}, "a\"b<c>"),
                        Parm("PASSWORD", ID_PARM_PASSWORD, 0, 64, {}, "secret"),
                        Parm("DOMAIN", ID_PARM_SELLIST, 1, 0, {"D1", "D2"}, "D2"),
                        Parm("POOLS", ID_PARM_MULTISELLIST, 0, 0, {"P1", "P2", "P3", "P4", "P5", "P6", "P7"},
                             nullptr),
                        Parm("ONE", ID_PARM_MULTISELLIST, 0, 0, {}, "X"),
                        Parm("MODE", ID_PARM_RADIO, 1, 0, {"YES", "NO"}, "NO"),
                        Parm("$COMMAND100", ID_PARM_COMMAND, 1, 0, {}, nullptr),
                        Parm("SCRIPT", ID_PARM_TEXTEDIT, 0, 0, {"line<1>"}, nullptr),
                        Parm("NOTE", ID_PARM_INFORMATIONAL, 0, 0, {}, nullptr),
                        Parm("FLAG", ID_PARM_ONOFF, 0, 0, {}, nullptr)}),
                 0);
  });
  HtDestroyContext(&c);
  // In DOMAIN the default D2 moves to the front as the selected option and is not repeated. ONE
  // has no values, so its default becomes its sole option. The visible width of NAME stops at 32
  // although 40 characters are allowed, and $COMMAND100 comes out as $COMMAND0.
  std::string expected =
      "<INPUT TYPE=\"HIDDEN\" NAME=\"$RETURN\"  VALUE=\"/back\">\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"$PP1\" VALUE=\"UPDATE\">\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"KEYWORD\" VALUE=\"K&#34;V\">\n"
      "<table border=0 cellpadding=0 cellspacing=3>\n"
      "<tr>\n<th align=\"left\">NAME</th>\n<td valign=\"top\"><INPUT NAME=\"$PP2\" SIZE=32 MAXLENGTH=40 "
      "VALUE=\"a&#34;b&lt;c&gt;\" >\n</td>\n</tr>\n"
      "<tr>\n<th align=\"left\">PASSWORD</th>\n<td valign=\"top\"><INPUT TYPE=PASSWORD NAME=\"PASSWORD\" "
      "SIZE=\"32\" MAXLENGTH=\"64\" VALUE=\"\" >\n</td>\n</tr>\n"
      "<tr>\n<th align=\"left\">DOMAIN</th>\n<td valign=\"top\"><SELECT NAME=\"$PP3\">\n"
      "<OPTION SELECTED VALUE=\"D2\" >D2\n<OPTION VALUE=\"D1\">D1\n</SELECT>\n</td>\n</tr>\n"
      "<tr>\n<th align=\"left\">POOLS</th>\n<td valign=\"top\"><SELECT MULTIPLE NAME=\"POOLS\" SIZE=4>\n"
      "<OPTION VALUE=\"P1\" >P1\n<OPTION VALUE=\"P2\" >P2\n<OPTION VALUE=\"P3\" >P3\n<OPTION VALUE=\"P4\" >P4\n"
      "<OPTION VALUE=\"P5\" >P5\n<OPTION VALUE=\"P6\" >P6\n<OPTION VALUE=\"P7\" >P7\n</SELECT>\n</td>\n</tr>\n"
      "<tr>\n<th align=\"left\">ONE</th>\n<td valign=\"top\"><SELECT MULTIPLE NAME=\"ONE\" SIZE=1>\n"
      "<OPTION SELECTED VALUE=\"X\">X\n</SELECT>\n</td>\n</tr>\n"
      "<tr>\n<th align=\"left\">MODE</th>\n<td valign=\"top\"><INPUT TYPE=\"RADIO\" NAME=\"$PP4\" VALUE=\"YES\" "
      ">YES\n<INPUT TYPE=\"RADIO\" NAME=\"$PP4\" VALUE=\"NO\" checked>NO\n</td>\n</tr>\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"$COMMAND0\" VALUE=\"\">\n"
      "<tr>\n<td colspan=2>\n<textarea cols=50 rows=10 name=\"$TEXTLINES\">\nline&lt;1&gt;\n</textarea>\n</td>\n"
      "</tr>\n"
      "<tr>\n<td colspan=2>\nNOTE</td>\n</tr>\n"
      "<B>PARM TYPE NOT SUPPORTED</B>\n"
      "</table>\n";
  // The closing marker has quotes round the border value, which the form's own table does not.
  // That keeps the cut from ending at the start of the parameter table.
  std::string form = Between(page, "<INPUT TYPE=\"HIDDEN\" NAME=\"$RETURN\"", "<table border=\"0\" width");
  // The page joins its records with line ends: compare without them.
  auto flat = [](std::string s) {
    std::string out;
    for (char ch : s)
      if (ch != '\n' && ch != '~') out += ch;
    return out;
  };
  EXPECT_EQ(flat(form), flat(expected)) << page;
  // The address the form posts to is the path of the context with COMMANDPOST added, so the
  // receiving side can tell the class and operation from it.
  EXPECT_NE(page.find("ACTION=\"/ADMIN//T/BITS0000000/class/NODES/operation/OP/COMMANDPOST\""), std::string::npos)
      << page;
  EXPECT_NE(page.find("NAME=COMMANDCANCEL"), std::string::npos) << page;
  EXPECT_EQ(page.find("secret"), std::string::npos) << "a password default is never written";

  // Only hidden fields: the confirmation text instead of a table.
  c = Context({{HT_ITEM_CLASS, "NODES"}, {HT_ITEM_OPERATION, "OP"}});
  // With a single literal there is nothing to fill in, so the page asks for confirmation and
  // builds no parameter table.
  std::string hidden = Page([&](OutputStream* s) {
    GenerateForm(s, c, "", Chain({Parm("QUERY", ID_PARM_LITERAL, 1, 0, {}, nullptr)}), 0);
  });
  HtDestroyContext(&c);
  EXPECT_NE(hidden.find("Select Finish to go on."), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("<table border=0 cellpadding=0"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("$RETURN"), std::string::npos) << hidden;
}

TEST_F(Pages, OperationTitlesAndReturnUrls) {
  Nodes();
  // The literals with a value supply the end of the title: $OBJECTNAME gives N1, and CPY puts its
  // fixed STANDARD in front. Literals such as UPDATE and NODE, which have no value, do not appear
  // there.
  Load({"ddefine operation nodes upd title=25004 type=objectop authority=system",
        "ddefine parm nodes upd name=update type=literal format=positional",
        "ddefine parm nodes upd name=node type=literal format=positional",
        "ddefine parm nodes upd name=nodename type=literal value=$OBJECTNAME format=positional",
        "ddefine parm nodes upd name=contact type=input length=64",
        "ddefine operation nodes ren title=25004 type=objectop authority=system",
        "ddefine parm nodes ren name=rename type=literal format=positional",
        "ddefine parm nodes ren name=node type=literal format=positional",
        "ddefine parm nodes ren name=nodename type=literal value=$OBJECTNAME format=positional",
        "ddefine parm nodes ren name=newname type=input length=64 format=positional",
        "ddefine operation nodes cpy title=25004 type=objectop authority=system",
        "ddefine parm nodes cpy name=copy type=literal format=positional",
        "ddefine parm nodes cpy name=schedule type=literal format=positional",
        "ddefine parm nodes cpy name=domain type=literal value=STANDARD format=positional",
        "ddefine parm nodes cpy name=sched type=literal value=$OBJECTNAME format=positional",
        "ddefine parm nodes cpy name=newdomain type=input length=30 format=positional",
        "ddefine parm nodes cpy name=newsched type=input length=30 format=positional",
        "ddefine operation nodes reg title=25004 type=classop authority=system",
        "ddefine parm nodes reg name=register type=literal format=positional",
        "ddefine parm nodes reg name=node type=literal format=positional",
        "ddefine parm nodes reg name=nodename type=input length=64 format=positional"});
  std::string title = Msg(25004);
  // After an update or a copy the object still exists, so the return URL leads back to it. A
  // rename takes the old name away, and REG has no object, so both return to the class.
  struct Case {
    const char* operation;
    bool onObject;
    std::string title;       // in the page's TITLE element
    // The quote that ends the attribute is part of the expected text. Without it "/class/NODES"
    // would also match a URL that goes on to an object, and the REN case could not fail.
    const char* returnPath;  // the $RETURN URL's items
  } cases[] = {
      {"UPD", true, title + " : N1", "/class/NODES/object/N1\""},
      {"REN", true, title + " : N1", "/class/NODES\""},
      {"CPY", true, title + " : STANDARD N1", "/class/NODES/object/N1\""},
      {"REG", false, title, "/class/NODES\""},
  };
  for (const Case& k : cases) {
    std::vector<std::pair<int, std::string>> items = {{HT_ITEM_CLASS, "NODES"}};
    if (k.onObject) items.push_back({HT_ITEM_OBJECT, "N1"});
    items.push_back({HT_ITEM_OPERATION, k.operation});
    HtContext* c = Context(items);
    std::string page = Page([&](OutputStream* s) { HtExpandOperation(c, s); });
    HtDestroyContext(&c);
    // The title is escaped in the same way as on the page, so the comparison holds whatever
    // characters the message text contains.
    EXPECT_NE(page.find("<TITLE>" + HtEscape(k.title.c_str()) + "</TITLE>"), std::string::npos)
        << k.operation << "\n" << page;
    EXPECT_NE(page.find(std::string("NAME=\"$RETURN\"  VALUE=\"/ADMIN//T/BITS0000000") + k.returnPath),
              std::string::npos)
        << k.operation << "\n" << page;
  }
}

TEST_F(Pages, ATaskJoinsItsOperationsWithSeparators) {
  Nodes();
  Load({"ddefine operation nodes q1 title=25004 type=classop authority=system",
        "ddefine parm nodes q1 name=query type=literal format=positional",
        "ddefine parm nodes q1 name=node type=literal format=positional",
        "ddefine operation nodes q2 title=25004 type=classop authority=system",
        "ddefine parm nodes q2 name=query type=literal format=positional",
        "ddefine parm nodes q2 name=name type=input length=10 format=positional",
        "ddefine task both title=25004 class=nodes", "ddefine taskmember both member=q1 type=operation",
        "ddefine taskmember both member=q2 type=operation", "ddefine groupmember tasks member=both type=task"});
  HtContext* c = Context({{HT_ITEM_GROUP, "TASKS"}, {HT_ITEM_TASK, "BOTH"}});
  // The two operations become one form: the first takes $PP1 and $PP2, then $COMMAND0 marks where
  // the next command begins, and the second goes on with $PP3 and $PP4. The separator uses up no
  // number.
  std::string page = Page([&](OutputStream* s) { HtExpandTask(c, s); });
  HtDestroyContext(&c);
  std::string form = Between(page, "<INPUT TYPE=\"HIDDEN\" NAME=\"$PP1\"", "</table>");
  const char* order[] = {"NAME=\"$PP1\" VALUE=\"QUERY\"", "NAME=\"$PP2\" VALUE=\"NODE\"", "NAME=\"$COMMAND0\" VALUE=\"\"",
                         "NAME=\"$PP3\" VALUE=\"QUERY\"", "<INPUT NAME=\"$PP4\" SIZE=10"};
  // Each search starts where the previous part was found, so the parts must appear in this order.
  // A missing part leaves the position as it was, and the rest are still checked.
  size_t at = 0;
  for (const char* part : order) {
    size_t found = form.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n" << page;
    if (found != std::string::npos) at = found;
  }
  // Finishing a task leads back to the group it was opened from, which is the context without its
  // last item.
  EXPECT_NE(page.find("NAME=\"$RETURN\"  VALUE=\"/ADMIN//T/BITS0000000/group/TASKS\""), std::string::npos) << page;
}

TEST_F(Pages, TheTreeCarriesItsStateInTheUrl) {
  Load({"ddefine group main title=25000", "ddefine group g1 title=25001", "ddefine group g2 title=25003",
        "ddefine class nodes title=25004 table=nodes keycolumn=node_name",
        "ddefine groupmember main member=g1 type=group", "ddefine groupmember main member=nodes type=class",
        "ddefine groupmember g1 member=g2 type=group"});
  // Items: 0 MAIN, 1 G1 (collapsed), 2 G2 (collapsed), 3 NODES.
  struct Case {
    const char* expansion;  // the group item's text after "MAIN"
    bool built;
    const char* toggle;   // a toggle link the page carries
    const char* absent;   // a text the page must not hold
  } cases[] = {
      {"", true, "group/MAIN!1!1220", "group/G1/group/G2"},
      {"!1!1220", true, "group/MAIN!2!1120", nullptr},
      {"!2!1120", true, "group/MAIN!2!1110", nullptr},
      {"!9!1220x", true, "group/MAIN!1!1220x", nullptr},
      {"!1!12", false, nullptr, nullptr},
      {"!1!12a0", false, nullptr, nullptr},
      {"!3!1220", false, nullptr, nullptr},
  };
  // Item 9 does not exist, so nothing is toggled and the page is still built, with the surplus x
  // carried along. Too few digits, a letter among them, or a toggle of item 3, which is a class,
  // end in an error page.
  for (const Case& k : cases) {
    HtContext* c = Context({{HT_ITEM_GROUP, std::string("MAIN") + k.expansion}});
    std::string page = Page([&](OutputStream* s) { HtExpandGroup(c, s); });
    HtDestroyContext(&c);
    if (!k.built) {
      EXPECT_NE(page.find("Server Error"), std::string::npos) << k.expansion << "\n" << page;
      continue;
    }
    EXPECT_NE(page.find(k.toggle), std::string::npos) << k.expansion << "\n" << page;
    // While G1 is closed its member G2 must not be linked at all, which is what the absent text of
    // the first case checks.
    if (k.absent != nullptr) {
      EXPECT_EQ(page.find(k.absent), std::string::npos) << k.expansion << "\n" << page;
    }
  }
  // The last item uses the L connector; collapsed groups show a plus. The
  // tree's lines and marks are characters: it names no image.
  HtContext* c = Context({{HT_ITEM_GROUP, "MAIN"}});
  std::string first = Page([&](OutputStream* s) { HtExpandGroup(c, s); });
  HtDestroyContext(&c);
  EXPECT_NE(first.find("<tt>[+]</tt>"), std::string::npos) << first;
  EXPECT_NE(first.find("&#9492;"), std::string::npos) << first;
  EXPECT_EQ(first.find(".GIF"), std::string::npos) << first;
  EXPECT_NE(first.find("/ADMIN//T/BITS0000000/group/MAIN/class/NODES"), std::string::npos) << first;
}

TEST_F(Pages, TableValuesShowAsTextAndOnlySafeLinksBecomeLinks) {
  Domains();
  HtContext* c = Context({{HT_ITEM_CLASS, "DOMAINS"}});
  std::string page = Page([&](OutputStream* s) { HtExpandClass(c, s, nullptr); });
  HtDestroyContext(&c);
  // The description of D1 must arrive as visible text. Checking both for the missing tag and for
  // the escaped form rules out a page that merely dropped the value.
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"), std::string::npos) << page;
  EXPECT_EQ(page.find("href=\"javascript"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"http://d3.example/ADMIN//T\" target=\"_top\">"), std::string::npos) << page;
  // D2 loses the link made from its description but keeps the one to its own object page.
  EXPECT_NE(page.find("/class/DOMAINS/object/D2>D2</A>"), std::string::npos) << page;

  // The object page writes its attribute values by a path of its own, so the escaping is checked
  // there again.
  c = Context({{HT_ITEM_CLASS, "DOMAINS"}, {HT_ITEM_OBJECT, "D1"}});
  std::string object = Page([&](OutputStream* s) { HtExpandObject(c, s); });
  HtDestroyContext(&c);
  EXPECT_EQ(object.find("<script"), std::string::npos) << object;
  EXPECT_NE(object.find("&lt;script&gt;"), std::string::npos) << object;
  EXPECT_NE(object.find("<td>D1</td>"), std::string::npos) << object;
}

TEST_F(Pages, ObjectQueriesOfTwoColumnKeysAndParameterValues) {
  Domains();
  // The three parameters cover a fixed list in brackets, a query that finds no rows, and a default
  // that depends on an object.
  Load({"ddefine class pair title=25004 table=domains keycolumn=domain_name,description",
        "ddefine operation pair op title=25004 type=objectop authority=system",
        "ddefine parm pair op name=list type=sellist value=\"(A,B,C)\"",
        "ddefine parm pair op name=none type=sellist "
        "value=\"SELECT DOMAIN_NAME FROM DOMAINS WHERE DOMAIN_NAME='X'\"",
        "ddefine parm pair op name=mine type=input length=5 default=$OBJECTNAME"});
  InTransaction([&](tmTxnDesc* t) {
    slist objects = nullptr;
    ASSERT_EQ(idClassQueryObjects(t, "PAIR", nullptr, nullptr, 1, &objects, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
              0);
    ASSERT_NE(objects, nullptr);
    // The name of an object with a two-column key is both values joined by a comma. It is still
    // raw here, because escaping belongs to the page and not to the query. IsStringInList gives a
    // position, or a negative number when the text is missing.
    EXPECT_GE(IsStringInList("D1,<script>alert(1)</script> & co", objects), 0);
    EXPECT_GE(IsStringInList("D2,javascript:alert(2)", objects), 0);
    PK_FREE(objects);
    slist names = nullptr, values = nullptr;
    // The joined name is split at the comma again, one part for each key column, to find the row
    // it came from.
    ASSERT_EQ(idObjectQueryAttrs(t, "PAIR", "D2,javascript:alert(2)", nullptr, nullptr, &names, &values, nullptr), 0);
    ASSERT_NE(values, nullptr);
    EXPECT_GE(IsStringInList("D2", values), 0);
    PK_FREE(names);
    PK_FREE(values);
    // A quote in a key value travels as a hexadecimal literal, never as SQL.
    values = nullptr;
    // Both lists were just freed, so they are cleared to make sure that the checks below free only
    // what the next call returned.
    names = nullptr;
    EXPECT_EQ(idObjectQueryAttrs(t, "PAIR", "D2,x' OR '1'='1", nullptr, nullptr, &names, &values, nullptr), 0);
    // Had the OR taken effect, the condition would have held for every row and D1 could have been
    // returned. No result, or one without D1, shows that the text was compared as a plain value.
    EXPECT_TRUE(values == nullptr || IsStringInList("D1", values) < 0);
    if (names != nullptr) PK_FREE(names);
    if (values != nullptr) PK_FREE(values);

    OpParmDescriptor* parms = nullptr;
    ASSERT_EQ(idOpQueryParms(t, "PAIR", nullptr, "OP", nullptr, &parms), 0);
    ASSERT_NE(parms, nullptr);
    EXPECT_STREQ(parms->values[0], "A");
    EXPECT_STREQ(parms->values[2], "C");
    EXPECT_EQ(parms->values[3], nullptr);
    ASSERT_NE(parms->next, nullptr);
    // The query asks for a domain X that was never defined. Instead of a selection with nothing to
    // choose from, the user gets a field of 30 characters whose default is one blank.
    EXPECT_EQ(parms->next->type, ID_PARM_INPUT) << "an empty list becomes an input field";
    EXPECT_EQ(parms->next->length, 30);
    EXPECT_STREQ(parms->next->defaultText, " ");
    ASSERT_NE(parms->next->next, nullptr);
    EXPECT_EQ(parms->next->next->defaultText, nullptr) << "no object, no default";
    // One call releases the whole chain, so the pointers into it must not be used afterwards.
    idOpParmListFree(&parms);
  });
}

}  // namespace
