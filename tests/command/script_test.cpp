// Server scripts on a real database: the script commands and RUN through
// the command processor in the server role, the stored lines read back
// through QUERY SCRIPT and the SCRIPTS and SCRIPT_NAMES tables, files of
// lines and output files in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "tests/command/adm_db_fixture.h"
#include "command/script_int.h"
#include "contract/verb.h"
#include "tests/command/command_output.h"
#include "tests/command/sending_session.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"

namespace {

using localdb::Int32;
using localdb::Str;

class ScriptTest : public admtest::AdmDbFixture {
 protected:
  ScriptTest() : service_(srcmsg::WithSourceMessages(srcmsg::NumbersUpTo(29316))) {}
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    service_.options()->reqSysAuthOutFile = 1;
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AdmInitSQL(), 0);
    // An operator and an administrator without any authority.
    AddAdmin("OPER", 13);
    AddAdmin("NOAUTH", 15);
    Insert("Operator.Administrators", {Int32(13), {}, {}, {}, {}});
  }

  static void AddAdmin(const char* name, int32_t id) {
    std::vector<ColumnVector> row(12);
    row[0] = Str(name);
    row[1] = Int32(id);
    Insert("Administrators", row);
  }

  using Outcome = cmdtest::Outcome;
  Outcome Command(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0,
                  int origin = ADM_ORIGIN_LOCAL) {
    return cmdtest::RunCommand(text, admin, prompt, origin);
  }
  // Runs each command and expects it to succeed.
  void Define(std::initializer_list<std::string> commands) {
    for (const std::string& c : commands) {
      Outcome o = Command(c);
      ASSERT_EQ(o.rc, RC_OK) << c << "\n" << o.text;
    }
  }
  // Output as a reader shows it: "\~" is the character, "~" a line break.
  static std::string Shown(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '~') out += text[++i];
      else if (text[i] == '~') out += '\n';
      else if (text[i] != '\n') out += text[i];
    }
    return out;
  }
  // The stored texts of a script, one per line.
  std::string Raw(const std::string& name) { return Shown(Command("query script " + name + " format=raw").text); }
  bool Exists(const std::string& name) { return Command("query script " + name).rc == RC_OK; }

  outtest::OutputService service_;
};


// The commands that define, change, copy, rename and delete scripts, with
// their refusals, as an administrator types them one after the other.
TEST_F(ScriptTest, DefineUpdateCopyRenameDeleteAsTyped) {
  struct Case {
    std::string command;
    int rc;
    const char* shows;
  } cases[] = {
      {"define script s1 \"query status\" desc=\"First one\"", RC_OK, "BQX1454I"},
      {"define script s1 \"query status\"", RC_EXISTS, "BQX1453E"},
      {"define script bad_name \"query status\"", RC_SYNTAX, "BQX1450E"},
      {"define script abcdefghijabcdefghijabcdefghijk \"q stat\"", RC_SYNTAX, "BQX1450E"},
      {"define script s2 \"q stat\" line=0", RC_SYNTAX, "BQX1452E"},
      {"define script s2 \"q stat\" file=/tmp/x", RC_SYNTAX, "BQX1473E"},
      {"define script s2 line=3 file=/tmp/x", RC_SYNTAX, "BQX1474E"},
      {"define script s2 \"if(nonsense) q stat\"", RC_SYNTAX, "BQX1488E"},
      {"define script s2 \"if(0) q stat\"", RC_SYNTAX, "BQX1488E"},
      {"define script s2 \"q stat\" desc=\"" + std::string(256, 'd') + "\"", RC_SYNTAX, "BQX1480E"},
      {"define script s2 \"q stat\" extra", RC_SYNTAX, "BQX2023E"},
      {"define script s2", RC_SYNTAX, "BQX2022E"},
      {"update script s1 \"query process\"", RC_OK, "BQX1456I"},
      {"update script s1 \"query session\"", RC_OK, "BQX1456I"},
      {"update script s1 \"query option\" line=7", RC_OK, "BQX1456I"},
      {"update script s1", RC_SYNTAX, "BQX1481E"},
      {"update script nosuch \"q stat\"", RC_NOTFOUND, "BQX1455E"},
      {"update script s1 desc=\"Changed\"", RC_OK, "BQX1456I"},
      {"copy script s1 s3", RC_OK, "BQX1460I"},
      {"copy script s1 s3", RC_EXISTS, "BQX1453E"},
      {"copy script nosuch s4", RC_NOTFOUND, "BQX1455E"},
      {"rename script s3 s4", RC_OK, "BQX1472I"},
      {"rename script s1 s4", RC_EXISTS, "BQX1453E"},
      {"delete script s4 line=7", RC_OK, "BQX1458I"},
      {"delete script s4 line=7", RC_NOTFOUND, "BQX1459E"},
      {"delete script nosuch", RC_NOTFOUND, "BQX1455E"},
      {"query script nosuch*", RC_NOTFOUND, "BQX2034E"},
      {"query script s*", RC_OK, "Changed"},
      {"define script s5 desc=\"Only a description\"", RC_OK, "BQX1454I"},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.command);
    EXPECT_EQ(o.rc, c.rc) << c.command << "\n" << o.text;
    EXPECT_TRUE(Has(o.text, c.shows)) << c.command << "\n" << o.text;
  }
  // Lines 1, 5 (after a highest line of 1), 10 and 7 as given; the renamed
  // copy without its deleted line; the old name gone.
  EXPECT_EQ(Raw("s1"), "query status\nquery process\nquery option\nquery session\n");
  EXPECT_EQ(Raw("s4"), "query status\nquery process\nquery session\n");
  EXPECT_FALSE(Exists("s3"));
  std::string lines = Command("query script s1 format=lines").text;
  EXPECT_TRUE(Has(lines, "10")) << lines;
  // Deleting a whole script while confirmation is pending changes nothing.
  Outcome pending = Command("delete script s4", "SERVER_CONSOLE", 1);
  EXPECT_EQ(pending.rc, RC_PROMPTED);
  EXPECT_TRUE(Exists("s4"));
  Outcome deleted = Command("delete script s4");
  EXPECT_EQ(deleted.rc, RC_OK) << deleted.text;
  EXPECT_TRUE(Has(deleted.text, "BQX1457I"));
  EXPECT_FALSE(Exists("s4"));
}

// Who may change and run scripts: operator authority defines and runs;
// without system authority only scripts one changed before are updated or
// deleted; no authority at all is refused.
TEST_F(ScriptTest, AuthorityOfTheScriptCommands) {
  Define({"define script mine \"query status\""});
  const std::string never = service_.dir().file("never-written");
  struct Case {
    const char* admin;
    std::string command;
    int rc;
    const char* shows;
  } cases[] = {
      {"NOAUTH", "define script other \"query status\"", RC_NOAUTH, "BQX2035E"},
      {"NOAUTH", "run mine", RC_NOAUTH, "BQX2035E"},
      {"OPER", "update script mine \"query process\"", RC_NOAUTH, "BQX1493E"},
      {"OPER", "delete script mine", RC_NOAUTH, "BQX1493E"},
      {"OPER", "define script oper \"query status\"", RC_OK, "BQX1454I"},
      {"OPER", "update script oper \"query process\"", RC_OK, "BQX1456I"},
      {"OPER", "run mine", RC_OK, "BQX1462I"},
      {"OPER", "define script fromfile file=/etc/hostname", RC_NOAUTH, "BQX2035E"},
      {"OPER", "query script oper format=raw outputfile=" + never, RC_NOAUTH, "BQX2035E"},
      {"OPER", "delete script oper", RC_OK, "BQX1457I"},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.command, c.admin);
    EXPECT_EQ(o.rc, c.rc) << c.admin << ": " << c.command << "\n" << o.text;
    EXPECT_TRUE(Has(o.text, c.shows)) << c.command << "\n" << o.text;
  }
  EXPECT_NE(access(never.c_str(), F_OK), 0);
}

// RUN over the cases of labels, conditions, GOTO, cycles, continuation and
// parameters. Each script that runs leaves marks (scripts it defines) that
// show which of its lines ran.
TEST_F(ScriptTest, RunCases) {
  Define({
      "define script back \"done: define script mb1 desc=x\"",
      "update script back \"goto done\"",
      "define script self \"run self\"",
      "define script ping \"run pong\"",
      "define script pong \"run ping\"",
      "define script cond \"query script nosuch\"",
      "update script cond \"if(11) define script mc2 desc=x\"",
      "update script cond \"query script nosuch\"",
      "update script cond \"if(rc_ok,warning) define script mc1 desc=x\"",
      "update script cond \"query script nosuch\"",
      "update script cond \"if(3) define script mc3 desc=x\"",
      "update script cond \"if(error) define script mc4 desc=x\"",
      "update script cond \"IF ( warning ) define script mc5 desc=x\"",
      "define script jump \"goto later\"",
      "update script jump \"define script mj1 desc=x\"",
      "update script jump \"later: define script mj2 desc=x\"",
      "update script jump \"exit\"",
      "update script jump \"define script mj3 desc=x\"",
      "define script parms \"define script $1 desc=$2\"",
      "define script zero \"define script $0 desc=x\"",
      "define script join \"define script -\"",
      "update script join \"mjoin desc=-\"",
      "update script join \"joined\"",
      "define script comm \"* a comment line\"",
      "update script comm \"/* a comment\"",
      "update script comm \"   goes on */ define script mco1 desc=x /* and one more */\"",
  });
  struct Case {
    const char* command;
    int rc;
    std::vector<const char*> shows;
  } cases[] = {
      {"run back", RC_ERROR, {"BQX1489E", "BQX1463E"}},
      {"run self", RC_ERROR, {"BQX1492E"}},
      {"run ping", RC_ERROR, {"BQX1492E"}},
      {"run cond", RC_OK, {"BQX1462I"}},
      {"run jump", RC_OK, {"BQX1462I"}},
      {"run parms mp1 two", RC_OK, {"BQX1462I"}},
      {"run parms mp2", RC_ERROR, {"BQX1464E"}},
      {"run zero", RC_ERROR, {"BQX1465E"}},
      {"run join", RC_OK, {"BQX1462I"}},
      {"run comm", RC_OK, {"BQX1462I"}},
      {"run nosuch", RC_NOTFOUND, {"BQX1455E"}},
      {"run bad_name", RC_SYNTAX, {"BQX1450E"}},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.command);
    EXPECT_EQ(o.rc, c.rc) << c.command << "\n" << o.text;
    for (const char* s : c.shows) EXPECT_TRUE(Has(o.text, s)) << c.command << "\n" << o.text;
  }
  struct Mark {
    const char* name;
    bool exists;
  } marks[] = {{"mb1", false}, {"mc1", true},  {"mc2", true},  {"mc3", false}, {"mc4", false}, {"mc5", true}, {"mj1", false},
               {"mj2", true},  {"mj3", false}, {"mp1", true},  {"mp2", false}, {"mjoin", true}, {"mco1", true}};
  for (const Mark& m : marks) EXPECT_EQ(Exists(m.name), m.exists) << m.name;
  EXPECT_TRUE(Has(Command("query script mp1").text, "two"));
  EXPECT_TRUE(Has(Command("query script mjoin").text, "joined"));
}

// A joined line of 1,501 characters is refused; one of 1,500 runs.
TEST_F(ScriptTest, JoinedLinesAreBoundedTo1500Characters) {
  for (int total : {1500, 1501}) {
    std::string script = "jl" + std::to_string(total);
    // "query script " and two parts of the pattern, each a stored line.
    const std::string first = "query script ";
    std::string second(700, 'x');
    std::string third(static_cast<size_t>(total) - first.size() - second.size(), 'x');
    Define({"define script " + script + " \"" + first + "-\"", "update script " + script + " \"" + second + "-  \"",
            "update script " + script + " \"" + third + "\"",
            "update script " + script + " \"define script done" + std::to_string(total) + " desc=x\""});
    Outcome o = Command("run " + script);
    if (total == 1500) {
      EXPECT_EQ(o.rc, RC_OK) << o.text;
      EXPECT_TRUE(Exists("done1500"));
    } else {
      EXPECT_EQ(o.rc, RC_ERROR) << o.text;
      EXPECT_TRUE(Has(o.text, "BQX1468E")) << o.text;
    }
  }
}

// PREVIEW validates every line and runs only the nested RUN lines, which
// preview in turn; VERBOSE shows each line and its code.
TEST_F(ScriptTest, PreviewAndVerbose) {
  Define({"define script outer \"define script mv1 desc=x\"", "update script outer \"run inner\"",
          "update script outer \"nosuchverb at all\"", "define script inner \"define script mv2 desc=x\""});
  Outcome preview = Command("run outer preview=yes");
  EXPECT_EQ(preview.rc, RC_ERROR) << preview.text;  // the invalid line fails the test first
  Define({"delete script outer line=10"});
  preview = Command("run outer preview=yes");
  EXPECT_EQ(preview.rc, RC_OK) << preview.text;
  EXPECT_TRUE(Has(preview.text, "BQX1470I")) << preview.text;
  EXPECT_TRUE(Has(preview.text, "BQX1466I")) << preview.text;
  EXPECT_FALSE(Exists("mv1"));
  EXPECT_FALSE(Exists("mv2"));
  Outcome verbose = Command("run outer verbose=yes");
  EXPECT_EQ(verbose.rc, RC_OK) << verbose.text;
  EXPECT_TRUE(Has(verbose.text, "BQX1494I")) << verbose.text;
  EXPECT_TRUE(Has(verbose.text, "RC_OK")) << verbose.text;
  EXPECT_TRUE(Exists("mv1"));
  EXPECT_TRUE(Exists("mv2"));
}

// A parameter is one value where its "$n" stands: blanks, quotes and "="
// in it can add neither keywords nor tokens, in commands or in SQL.
TEST_F(ScriptTest, ParametersStayOneValue) {
  Define({"define script victim desc=x", "define script sub1 \"update script victim desc=$1\"",
          "define script sub2 \"update script victim desc=\"\"before $1\"\"\"",
          "define script sub3 \"define script a$1 desc=x\"",
          "define script sub4 \"select name from scripts where name = '$1'\""});
  struct Case {
    const char* command;
    int rc;
    const char* description;  // of VICTIM afterwards, or null
  } cases[] = {
      {"run sub1 'new line=5'", RC_OK, "new line=5"},
      {"run sub2 'x\" line=5 \"'", RC_OK, "before x\" line=5 \""},
      {"run sub3 'b desc=y'", RC_ERROR, nullptr},
      {"run sub4 \"X' or 'a'='a\"", RC_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.command);
    EXPECT_EQ(o.rc, c.rc) << c.command << "\n" << o.text;
    if (c.description != nullptr) {
      std::string shown = Command("query script victim format=detailed").text;
      EXPECT_TRUE(Has(shown, c.description)) << c.command << "\n" << shown;
    }
  }
  // VICTIM still has only its description line.
  EXPECT_EQ(Raw("victim"), "");
  EXPECT_TRUE(Has(Command("run sub3 'b desc=y'").text, "BQX1467E"));
}

// Each line runs with the runner's name and authority, also from an
// administrative session: an operator's run cannot delete a script that only
// a system administrator may delete.
TEST_F(ScriptTest, LinesRunWithTheRunnersAuthority) {
  Define({"define script target \"query status\"", "define script wipe \"delete script target\""});
  Outcome byOperator = Command("run wipe", "OPER", 0, ADM_ORIGIN_ADMIN_SESSION);
  EXPECT_EQ(byOperator.rc, RC_ERROR) << byOperator.text;
  EXPECT_TRUE(Has(byOperator.text, "BQX1493E")) << byOperator.text;
  EXPECT_TRUE(Exists("target"));
  Outcome bySystem = Command("run wipe", "SERVER_CONSOLE", 0, ADM_ORIGIN_ADMIN_SESSION);
  EXPECT_EQ(bySystem.rc, RC_OK) << bySystem.text;
  EXPECT_FALSE(Exists("target"));
}

// FORMAT=MACRO gives commands that the command parser reads back into the
// same texts; a MACRO file recreates the script.
TEST_F(ScriptTest, MacroOutputReadsBackAndRecreates) {
  Define({"define script mac desc=\"Say \"\"hi\"\"\"", "update script mac \"query script 'x y' f=raw\"",
          "update script mac \"issue message i \"\"text ~ with tilde\"\"\""});
  std::string macro = Shown(Command("query script mac format=macro").text);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < macro.size()) {
    size_t end = macro.find('\n', start);
    if (end == std::string::npos) end = macro.size();
    if (end > start) lines.push_back(macro.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << macro;
  const char* expected[][2] = {{"DEFINE", "Say \"hi\""}, {"UPDATE", "query script 'x y' f=raw"},
                               {"UPDATE", "issue message i \"text ~ with tilde\""}};
  for (size_t i = 0; i < lines.size(); ++i) {
    char buffer[ADM_TOKEN_BUFFER_SIZE];
    char* tokens[ADM_MAX_TOKENS];
    char* values[ADM_MAX_TOKENS];
    int32_t count = 0;
    const std::string& line = lines[i];
    ASSERT_EQ(admParseCommand(line.c_str(), static_cast<int32_t>(line.size()), buffer, tokens, values, &count,
                              sizeof buffer),
              ADM_PARSE_OK)
        << line;
    ASSERT_EQ(count, 4) << line;
    EXPECT_STREQ(tokens[0], expected[i][0]);
    EXPECT_STREQ(tokens[2], "MAC");
    EXPECT_STREQ(i == 0 ? values[3] : tokens[3], expected[i][1]) << line;
  }
  // Written to a file, the macro recreates the script under another name.
  std::string file = service_.dir().file("mac.macro");
  Outcome written = Command("query script mac format=macro outputfile=" + file);
  EXPECT_EQ(written.rc, RC_OK) << written.text;
  EXPECT_TRUE(Has(written.text, "BQX1479I"));
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  Define({"delete script mac"});
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) Define({line});
  EXPECT_EQ(Raw("mac"), "query script 'x y' f=raw\nissue message i \"text ~ with tilde\"\n");
}

// DEFINE SCRIPT FILE= and OUTPUTFILE= open files of the server's without
// following links; a file's lines are numbered 1, 6, 11.
TEST_F(ScriptTest, FilesOfLinesAndOutputFiles) {
  std::string dir = service_.dir().path();
  {
    std::ofstream(dir + "/lines.txt") << "query status\r\n* comment\nquery process\n";
    std::ofstream(dir + "/empty.txt");
    std::ofstream(dir + "/long.txt") << "query status\n" << std::string(1501, 'x') << "\n";
  }
  ASSERT_EQ(symlink((dir + "/lines.txt").c_str(), (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/out.txt").c_str(), (dir + "/outlink.txt").c_str()), 0);
  struct Case {
    std::string command;
    int rc;
    const char* shows;
  } cases[] = {
      {"define script fl file=" + dir + "/lines.txt", RC_OK, "BQX1454I"},
      {"define script f2 file=" + dir + "/link.txt", RC_IFILEOPEN, "BQX1475E"},
      {"define script f3 file=" + dir + "/empty.txt", RC_SYNTAX, "BQX1476E"},
      {"define script f4 file=" + dir + "/long.txt", RC_SYNTAX, "BQX1468E"},
      {"define script f5 file=" + dir, RC_IFILEOPEN, "BQX1475E"},
      {"query script fl format=raw outputfile=" + dir + "/outlink.txt", RC_OFILEOPEN, "BQX1475E"},
      {"query script fl format=lines outputfile=" + dir + "/out.txt", RC_SYNTAX, "BQX1477E"},
      {"query script fl format=raw outputfile=" + dir + "/out.txt", RC_OK, "BQX1479I"},
      {"query script fl format=raw outputfile=" + dir + "/out.txt", RC_OK, "BQX1479I"},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.command);
    EXPECT_EQ(o.rc, c.rc) << c.command << "\n" << o.text;
    EXPECT_TRUE(Has(o.text, c.shows)) << c.command << "\n" << o.text;
  }
  for (const char* name : {"f2", "f3", "f4", "f5"}) EXPECT_FALSE(Exists(name)) << name;
  std::string lines = Command("query script fl format=lines").text;
  for (const char* number : {" 1 ", " 6 ", " 11 "}) EXPECT_TRUE(Has(lines, number)) << lines;
  std::ifstream in(dir + "/out.txt");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Appended twice, and never through the link.
  EXPECT_EQ(all, std::string("query status\n* comment\nquery process\n") + "query status\n* comment\nquery process\n");
}

// SELECT over SCRIPTS and SCRIPT_NAMES reads the stored lines.
TEST_F(ScriptTest, SelectFromScriptsAndScriptNames) {
  Define({"define script q1 \"query status\" desc=\"The first\"", "update script q1 \"query process\"",
          "define script q2 \"query option\"", "update script q2 desc=\"The second\""});
  struct Case {
    const char* statement;
    int rc;
    const char* rows;  // as cmdtest::SelectRows gives them
  } cases[] = {
      {"select name, line, command from scripts where name = 'Q1' and line = 5", RC_OK, "Q1 5 query process"},
      {"select count(*) from scripts", RC_OK, "5"},
      {"select name, description, chg_admin from script_names where name >= 'Q2'", RC_OK,
       "Q2 The second SERVER_CONSOLE"},
      {"select count(*) from script_names where profile is null", RC_OK, "2"},
      {"select name from script_names order by name desc", RC_OK, "Q2;Q1"},
      {"select name from scripts where name = 'NONE'", RC_NOTFOUND, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.statement);
    EXPECT_EQ(o.rc, c.rc) << c.statement << "\n" << o.text;
    if (c.rc == RC_OK) {
      EXPECT_EQ(cmdtest::SelectRows(o.text), c.rows) << c.statement << "\n" << o.text;
    }
  }
  EXPECT_TRUE(Has(Command("select chg_admin from script_names where name = 'Q1'").text, "SERVER_CONSOLE"));
}

}  // namespace

namespace {

// A script distributed by a configuration manager: sent line by line over a
// loopback socket pair, read back by the ScriptDef reader, stored on the
// receiving side as the configuration manager's, and deleted by mode.
TEST_F(ScriptTest, ScriptsTravelInScriptDefVerbs) {
  sendtest::SendingSession link;
  ASSERT_TRUE(link.ok());
  Define({"define script dist \"query status\" desc=\"Sent\"", "update script dist \"query process\""});
  ASSERT_EQ(admSendScriptObject("DIST", link.session()), 0);
  std::vector<zoztest::Verb> verbs = link.Received(3);
  ASSERT_EQ(verbs.size(), 3u);
  struct Line {
    int32_t number;
    std::string text;
  };
  std::vector<Line> received;
  for (const zoztest::Verb& v : verbs) {
    EXPECT_EQ(v.code(), static_cast<uint32_t>(VERB_ScriptDef));
    char name[31];
    Line line{};
    ASSERT_EQ(adm::script::ReadScriptDef(v.bytes.data(), static_cast<int>(v.bytes.size()), name, &line.number,
                                         &line.text),
              0);
    EXPECT_STREQ(name, "DIST");
    received.push_back(line);
  }
  EXPECT_EQ(received[0].number, 0);
  EXPECT_EQ(received[0].text, "Sent");
  EXPECT_EQ(received[1].text, "query status");
  EXPECT_EQ(received[2].number, 5);
  EXPECT_EQ(admSendScriptObject("NOSUCH", link.session()), 10);

  // Received under another name, then deleted as no longer distributed.
  InTransaction([&](tmTxnDesc* t) {
    for (const Line& l : received) ASSERT_EQ(admAddScript(t, "COPY", l.number, l.text.c_str()), 0);
  });
  EXPECT_TRUE(Has(Command("query script copy format=detailed").text, ADM_CONFIG_MANAGER));
  EXPECT_EQ(Raw("copy"), "query status\nquery process\n");
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(admDelScriptObject(t, "COPY", 7), 10);
    EXPECT_EQ(admDelScriptObject(t, "COPY", 2), 0);
    EXPECT_EQ(admDelScriptObject(t, "COPY", 2), 0);  // nothing left
  });
  EXPECT_FALSE(Exists("copy"));

  // A verb whose texts do not lie inside it is refused.
  unsigned char verb[128];
  int length = adm::script::BuildScriptDef("DIST", 1, "query status", verb, sizeof verb);
  ASSERT_GT(length, 0);
  for (int at : {12, 14, 20, 22}) {
    unsigned char bad[128];
    std::memcpy(bad, verb, sizeof verb);
    SetTwo(bad + at, 200);
    char name[31];
    int32_t number = 0;
    std::string text;
    EXPECT_EQ(adm::script::ReadScriptDef(bad, length, name, &number, &text), -1) << at;
  }
}

}  // namespace
