// QUERY SESSION over sessions of the session table: the three formats, the
// units of byte counts and wait times, one session or none, the syntax
// refusals, the throughput filters of client-node sessions, the media access
// status, and the SESSIONS table callbacks.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "sql/sql.h"
#include "sql/sql_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"

namespace {

std::set<int> QueryMessages() {
  std::set<int> numbers = {132, 2020, 2023, 2034, 23056, 23285, 23286, 23291, 23359, 23400, 23453, 23550,
                           23551, 23552, 23553, 23554, 23555, 23472, 23473, 23474};
  for (int n = 23270; n <= 23284; ++n) numbers.insert(n);
  for (int n = 23426; n <= 23431; ++n) numbers.insert(n);
  for (int n = 25294; n <= 25301; ++n) numbers.insert(n);
  return numbers;
}

class QuerySessionTest : public ::testing::Test {
 protected:
  QuerySessionTest() : service_(srcmsg::WithSourceMessages(QueryMessages())) {}

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    saved_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
  }
  void TearDown() override {
    for (SessionDescriptor* s : live_) EndSession(s);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, saved_);
  }

  SessionDescriptor* Session(uint8_t kind, const char* node, int32_t state = SESS_STATE_RUNNING) {
    SessionDescriptor* s = BeginSession();
    EXPECT_NE(s, nullptr);
    live_.push_back(s);
    s->clientKind = kind;
    s->state = state;
    std::snprintf(s->nodeName, sizeof s->nodeName, "%s", node);
    std::snprintf(s->platform, sizeof s->platform, "Linux86");
    std::snprintf(s->commMethod, sizeof s->commMethod, "Tcp/Ip");
    return s;
  }

  // Data has flowed since `seconds` ago.
  static void DataSince(SessionDescriptor* s, int seconds) {
    PackedDate now;
    LocalDate(&now);
    s->throughputStart = DecrSecs(now, seconds);
  }

  // Runs the command; its output stream rendered as lines (or the messages).
  int Query(const std::string& text, std::vector<std::string>* lines) {
    OutputStream* stream = outtest::Open(0, 1);
    admCmdDesc command{};
    command.outputStream = stream;
    command.commandText = text.c_str();
    command.commandLength = static_cast<int32_t>(text.size());
    int rc = smQuerySession(&command);
    outFlush(stream, 0, rc);
    lines->clear();
    for (;;) {
      unsigned char type = 0;
      if (outGetNext(stream, &type, 1) != 0 || type == OUT_REC_END) break;
      if (type == OUT_REC_TABLE) {
        FormatState state;
        outInitFormatState(&state, stream);
        EXPECT_EQ(BeginTabularOutput(&state, 400, 0), 0);
        char line[OUT_FMT_LINE_SIZE];
        auto push = [&] {
          std::string l(line);
          while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
          lines->push_back(l);
        };
        while (FormatTableTitle(&state, line) == 0) push();
        while (FormatTableHeadings(&state, line) == 0) push();
        while (FormatTableLine(&state, line) == 0) push();
        EndTabularOutput(&state);
      } else if (type == OUT_REC_TEXT) {
        unsigned char head[2];
        outGetNext(stream, head, 2);
        int n = (head[0] << 8) | head[1];
        std::string text(static_cast<size_t>(n), '\0');
        outGetNext(stream, text.data(), n);
        lines->push_back(text);
      } else if (type == OUT_REC_MESSAGE) {
        unsigned char head[12];
        outGetNext(stream, head, 12);
        int n = (head[10] << 8) | head[11];
        std::string text(static_cast<size_t>(n), '\0');
        outGetNext(stream, text.data(), n);
        lines->push_back(text);
      } else {
        ADD_FAILURE() << "record type " << static_cast<int>(type);
        break;
      }
    }
    outCloseStream(stream);
    return rc;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  // The row of the session whose number starts the line.
  static std::string RowOf(const std::vector<std::string>& lines, uint32_t number) {
    for (const std::string& l : lines) {
      size_t at = l.find_first_not_of(' ');
      std::string key = std::to_string(number) + " ";
      if (at != std::string::npos && l.compare(at, key.size(), key) == 0) return l;
    }
    return "";
  }

  outtest::OutputService service_;
  void* saved_ = nullptr;
  std::vector<SessionDescriptor*> live_;
};

TEST_F(QuerySessionTest, FormatsListTheirColumns) {
  SessionDescriptor* s = Session(SM_CLIENT_NODE, "NODE1");
  std::snprintf(s->owner, sizeof s->owner, "ALICE");
  DataSince(s, 30);
  struct Case {
    const char* text;
    int columns;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  } cases[] = {
      {"QUERY SESSION", 9, {"Platform", "Client Name", "Run", "NODE1", "Node", "Tcp/Ip", "Linux86"},
       {"Media Access Status", "ALICE"}},
      {"query session format=detailed", 12, {"Media Access Status", "User Name", "First Data", "ALICE"}, {}},
      {"QUERY SESSION F=G", 18, {"Media Access Status", "User Name", "ALICE"}, {"First Data"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    ASSERT_EQ(Query(c.text, &lines), RC_OK) << c.text;
    std::string all = Joined(lines);
    // The line under the headings has one run of dashes per column.
    int columns = -1;
    for (const std::string& l : lines) {
      if (l.find("------") == std::string::npos || l.find_first_not_of("- ") != std::string::npos) continue;
      columns = 0;
      for (size_t i = 0; i < l.size(); ++i)
        if (l[i] == '-' && (i == 0 || l[i - 1] == ' ')) ++columns;
      break;
    }
    EXPECT_EQ(columns, c.columns) << c.text << "\n" << all;
    for (const char* t : c.present) EXPECT_NE(all.find(t), std::string::npos) << c.text << ": " << t << "\n" << all;
    for (const char* t : c.absent) EXPECT_EQ(all.find(t), std::string::npos) << c.text << ": " << t << "\n" << all;
  }
  // The GUI codes: state Run is 3, a client node is 4.
  std::vector<std::string> lines;
  ASSERT_EQ(Query("QUERY SESSION FORMAT=GUI", &lines), RC_OK);
  std::string row = RowOf(lines, s->sessNum);
  EXPECT_NE(row.find(" Run        3 "), std::string::npos) << row;
  EXPECT_NE(row.find(" Node      4 "), std::string::npos) << row;
}

TEST_F(QuerySessionTest, ByteCountsAndWaitTimesCarryTheirUnits) {
  struct Case {
    uint64_t sent;
    int waitSeconds;
    int32_t state;
    const char* sentText;
    const char* waitText;
  } cases[] = {
      {500, 0, SESS_STATE_RUNNING, " 500 ", " 0 S "},
      {1536, 59, SESS_STATE_IDLE_WAIT, " 1.5 K ", " 59 S "},
      {1048576, 90, SESS_STATE_RECV_WAIT, " 1.0 M ", " 1.5 M "},
      {3ull << 30, 5400, SESS_STATE_SEND_WAIT, " 3.0 G ", " 1.5 H "},
      {5ull << 40, 30, SESS_STATE_RUNNING, " 5.0 T ", " 0 S "},  // not waiting: 0 seconds
  };
  std::vector<std::pair<uint32_t, const Case*>> made;
  for (const Case& c : cases) {
    SessionDescriptor* s = Session(SM_CLIENT_ADMIN, "ADMIN1", c.state);
    s->bytesSent = LLtoI64(static_cast<int64_t>(c.sent));
    s->waitStart = pkMonotonicMs() - static_cast<int64_t>(c.waitSeconds) * 1000 - 200;
    made.push_back({s->sessNum, &c});
  }
  std::vector<std::string> lines;
  ASSERT_EQ(Query("QUERY SESSION", &lines), RC_OK);
  for (const auto& [number, c] : made) {
    std::string row = RowOf(lines, number) + " ";
    EXPECT_NE(row.find(c->sentText), std::string::npos) << row;
    EXPECT_NE(row.find(c->waitText), std::string::npos) << row;
    EXPECT_NE(row.find("Admin"), std::string::npos) << row;
  }
}

TEST_F(QuerySessionTest, OneSessionOrNone) {
  SessionDescriptor* a = Session(SM_CLIENT_NODE, "NODEA");
  Session(SM_CLIENT_NODE, "NODEB");
  std::vector<std::string> lines;
  ASSERT_EQ(Query("QUERY SESSION " + std::to_string(a->sessNum), &lines), RC_OK);
  std::string all = Joined(lines);
  EXPECT_NE(all.find("NODEA"), std::string::npos);
  EXPECT_EQ(all.find("NODEB"), std::string::npos);

  EXPECT_EQ(Query("QUERY SESSION 12", &lines), RC_NOTFOUND);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("BQX2034E QUERY SESSION"), std::string::npos) << lines[0];
}

TEST_F(QuerySessionTest, SyntaxErrorsNameTheOffendingWord) {
  Session(SM_CLIENT_NODE, "NODEA");
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"QUERY SESSION 0", "BQX2020E QUERY SESSION: Invalid parameter - 0."},
      {"QUERY SESSION ABC", "BQX2020E QUERY SESSION: Invalid parameter - ABC."},
      {"QUERY SESSION 1 2", "BQX2023E QUERY SESSION: Extra parameter - 2."},
      {"QUERY SESSION FORMAT=FULL", "BQX2020E QUERY SESSION: Invalid parameter - FULL."},
      {"QUERY SESSION COLOUR=RED", "BQX2020E QUERY SESSION: Invalid parameter - COLOUR."},
      {"QUERY SESSION MINTI=5", "BQX2020E QUERY SESSION: Invalid parameter - MINTI."},  // 6 letters at least
      {"QUERY SESSION MINTIME=0", "BQX2020E QUERY SESSION: Invalid parameter - 0."},
      {"QUERY SESSION MAXTHR=123456789", "BQX2020E QUERY SESSION: Invalid parameter - 123456789."},
      {"QUERY SESSION FORMAT=", "BQX2020E QUERY SESSION: Invalid parameter - FORMAT."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(Query(c.text, &lines), RC_SYNTAX) << c.text;
    std::string all = Joined(lines);
    EXPECT_NE(all.find(c.message), std::string::npos) << c.text << "\n" << all;
  }
}

TEST_F(QuerySessionTest, ThroughputFiltersJudgeOnlyClientNodeSessions) {
  SessionDescriptor* longNode = Session(SM_CLIENT_NODE, "LONGNODE");
  DataSince(longNode, 700);
  SessionDescriptor* mediaNode = Session(SM_CLIENT_NODE, "MEDIANODE");
  DataSince(mediaNode, 700);
  mediaNode->mediaWaitMs = 200 * 1000;  // 500 seconds of data flow
  SessionDescriptor* shortNode = Session(SM_CLIENT_NODE, "SHORTNODE");
  DataSince(shortNode, 300);
  SessionDescriptor* fastNode = Session(SM_CLIENT_NODE, "FASTNODE");
  DataSince(fastNode, 100);
  fastNode->bytesReceived = LLtoI64(100 * 1024 * 1000);  // 1000 KB/s
  Session(SM_CLIENT_NODE, "NODATA");
  Session(SM_CLIENT_ADMIN, "ADMINX");

  struct Case {
    const char* text;
    std::vector<const char*> listed;
  } cases[] = {
      {"QUERY SESSION MINTIMETHRESHOLD=10", {"LONGNODE", "ADMINX"}},
      {"QUERY SESSION MAXTHROUGHPUT=0", {"LONGNODE", "MEDIANODE", "SHORTNODE", "FASTNODE", "NODATA", "ADMINX"}},
      {"QUERY SESSION MAXTHROUGHPUT=500", {"LONGNODE", "MEDIANODE", "SHORTNODE", "ADMINX"}},
  };
  const char* all[] = {"LONGNODE", "MEDIANODE", "SHORTNODE", "FASTNODE", "NODATA", "ADMINX"};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    ASSERT_EQ(Query(c.text, &lines), RC_OK) << c.text;
    std::string text = Joined(lines);
    for (const char* name : all) {
      bool expected = std::find_if(c.listed.begin(), c.listed.end(),
                                   [&](const char* n) { return std::strcmp(n, name) == 0; }) != c.listed.end();
      EXPECT_EQ(text.find(name) != std::string::npos, expected) << c.text << ": " << name << "\n" << text;
    }
  }
}

// A media-wait entry in tracked memory, as the session utilities keep it.
SmMediaWaitInfo* MediaEntry(int32_t state, const char* pool, const char* volume, bool input, int secondsAgo) {
  auto* e = static_cast<SmMediaWaitInfo*>(PK_ALLOC(sizeof(SmMediaWaitInfo)));
  std::memset(e, 0, sizeof *e);
  e->state = state;
  std::snprintf(e->poolName, sizeof e->poolName, "%s", pool);
  e->inputClass = e->inputClassBuf;
  e->outputClass = e->outputClassBuf;
  e->inputVolume = e->inputVolumeBuf;
  e->outputVolume = e->outputVolumeBuf;
  std::snprintf(input ? e->inputVolumeBuf : e->outputVolumeBuf, 512, "%s", volume);
  if (input) e->waitingForInput = 1; else e->waitingForOutput = 1;
  pkGetTime(&e->start);
  e->start.seconds -= secondsAgo;
  return e;
}

TEST_F(QuerySessionTest, DetailedFormatShowsTheMediaAccessStatus) {
  SessionDescriptor* s = Session(SM_CLIENT_NODE, "NODEM");
  SmMediaWaitInfo* in = MediaEntry(2, "TAPEPOOL", "VOL001", true, 42);
  SmMediaWaitInfo* out = MediaEntry(3, "COPYPOOL", "", false, 10);
  in->next = out;
  s->mediaWaitList = in;
  s->mediaWaitInput = 1;
  std::vector<std::string> lines;
  ASSERT_EQ(Query("QUERY SESSION FORMAT=DETAILED", &lines), RC_OK);
  std::string all = Joined(lines);
  EXPECT_NE(all.find("MediaW"), std::string::npos) << all;
  EXPECT_NE(all.find("Waiting for mount of input volume:"), std::string::npos) << all;
  EXPECT_NE(all.find("TAPEPOOL,VOL001,(42 seconds)"), std::string::npos) << all;
  EXPECT_NE(all.find("Waiting for mount of output volume:"), std::string::npos) << all;
  EXPECT_NE(all.find("COPYPOOL,SCRATCH VOLUME,(10 seconds)"), std::string::npos) << all;
}

// ---------------------------------------------------------------------------
// The SESSIONS table
// ---------------------------------------------------------------------------

// A value of the test's own that records what Fetch stores.
struct RecordingValue {
  SqlValue base;
  std::string text;
  int32_t integer = 0;
  bool isNull = false;
  bool set = false;
};

int FromChar(SqlValue* value, const char* text, int length) {
  auto* v = reinterpret_cast<RecordingValue*>(value);
  v->text.assign(text, static_cast<size_t>(length));
  v->set = true;
  return 0;
}
void SetNullValue(SqlValue* value) {
  auto* v = reinterpret_cast<RecordingValue*>(value);
  v->isNull = true;
  v->set = true;
}
int SetInteger(SqlValue* value, int32_t number) {
  auto* v = reinterpret_cast<RecordingValue*>(value);
  v->integer = number;
  v->set = true;
  return 0;
}

TEST_F(QuerySessionTest, SessionsTableFetchesEveryRowThenEnds) {
  SessionDescriptor* a = Session(SM_CLIENT_NODE, "NODEA", SESS_STATE_IDLE_WAIT);
  a->waitStart = pkMonotonicMs() - 5500;
  SessionDescriptor* b = Session(SM_CLIENT_SERVER, "SRVB");
  std::snprintf(b->owner, sizeof b->owner, "BOB");
  b->lastVerb = 0x18;
  b->lastVerbDirection = 1;
  b->mediaWaitList = MediaEntry(5, "FILEPOOL", "VOL9", false, 3);
  b->mediaWaitOutput = 1;

  SqlValueVTable vtable{};
  vtable.FromChar = FromChar;
  vtable.SetNull = SetNullValue;
  vtable.SetInteger = SetInteger;
  std::vector<RecordingValue> values(SM_SESSIONS_COLUMNS);
  std::vector<SqlValue*> row(SM_SESSIONS_COLUMNS);
  auto clear = [&] {
    for (int i = 0; i < SM_SESSIONS_COLUMNS; ++i) {
      values[i] = RecordingValue{};
      values[i].base.vector = &vtable;
      // Columns the engine stores through its own setters are left out here.
      row[i] = (i == 1 || i == 5 || i == 6) ? nullptr : &values[i].base;
    }
  };

  void* cursor = nullptr;
  ASSERT_EQ(smSESSIONS_Open(nullptr, nullptr, &cursor), 0);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(cursor), -1);
  clear();
  ASSERT_EQ(smSESSIONS_Fetch(cursor, nullptr, row.data()), 0);
  EXPECT_EQ(values[0].integer, static_cast<int32_t>(a->sessNum));
  EXPECT_EQ(values[2].text, "Tcp/Ip");
  EXPECT_EQ(values[3].text, "IdleW");
  EXPECT_EQ(values[4].integer, 5);
  EXPECT_EQ(values[7].text, "Node");
  EXPECT_EQ(values[9].text, "NODEA");
  EXPECT_TRUE(values[10].isNull);  // no owner
  for (int i = 11; i < SM_SESSIONS_COLUMNS; ++i) EXPECT_TRUE(values[i].isNull) << i;

  clear();
  ASSERT_EQ(smSESSIONS_Fetch(cursor, nullptr, row.data()), 0);
  EXPECT_EQ(values[0].integer, static_cast<int32_t>(b->sessNum));
  EXPECT_EQ(values[3].text, "MediaW");
  EXPECT_EQ(values[7].text, "Server");
  EXPECT_EQ(values[10].text, "BOB");
  EXPECT_EQ(values[17].text, "FILEPOOL,VOL9,3");  // an output volume access wait
  EXPECT_TRUE(values[11].isNull);
  EXPECT_EQ(values[19].text, "Recv");
  EXPECT_FALSE(values[18].text.empty());

  EXPECT_EQ(smSESSIONS_Fetch(cursor, nullptr, row.data()), SQL_NO_MORE_ROWS);
  EXPECT_EQ(*static_cast<int32_t*>(cursor), -2);
  EXPECT_EQ(smSESSIONS_Fetch(cursor, nullptr, row.data()), SQL_NO_MORE_ROWS);
  ASSERT_EQ(smSESSIONS_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  clear();
  EXPECT_EQ(smSESSIONS_Fetch(cursor, nullptr, row.data()), 0);
  EXPECT_EQ(values[0].integer, static_cast<int32_t>(a->sessNum));
  smSESSIONS_Close(cursor, nullptr);

  EXPECT_EQ(smSESSIONS_Reset(nullptr, nullptr, nullptr, 0, 0), SQL_TABLE_FAILURE);
  EXPECT_EQ(smSESSIONS_Fetch(nullptr, nullptr, row.data()), SQL_TABLE_FAILURE);

  int32_t maxSessions = 0;
  EXPECT_EQ(smGetMaxSess(&maxSessions), 0);
  EXPECT_EQ(maxSessions, 25);
}

// The Fetch callback run into the SQL engine's own values, made from the
// table's column descriptors, every column of the row included.
TEST_F(QuerySessionTest, SessionsFetchFillsTheEnginesValues) {
  SessionDescriptor* a = Session(SM_CLIENT_NODE, "NODEA", SESS_STATE_IDLE_WAIT);
  a->waitStart = pkMonotonicMs() - 5500;
  SqlStatusArea status{};
  SqlQuery* query = sql::NewQuery(nullptr, "ORVA", 0, &status, 0);
  ASSERT_NE(query, nullptr);
  std::vector<SqlValue*> row(SM_SESSIONS_COLUMNS);
  for (int i = 0; i < SM_SESSIONS_COLUMNS; ++i) {
    const SqlColumnDesc& c = smSessionsColumns[i];
    row[i] = sqlValue_Create(query, c.typeCode, c.length, c.scale);
    ASSERT_NE(row[i], nullptr) << c.name;
  }
  void* cursor = nullptr;
  ASSERT_EQ(smSESSIONS_Open(nullptr, nullptr, &cursor), 0);
  ASSERT_EQ(smSESSIONS_Fetch(cursor, nullptr, row.data()), 0);
  auto text = [&](int column) {
    char buffer[1100];
    row[column]->vector->ToChar(row[column], buffer, sizeof buffer);
    return std::string(buffer);
  };
  EXPECT_EQ(text(0), std::to_string(a->sessNum));
  EXPECT_EQ(text(2), "Tcp/Ip");
  EXPECT_EQ(text(3), "IdleW");
  EXPECT_EQ(text(4), "5");
  EXPECT_EQ(text(7), "Node");
  EXPECT_EQ(text(9), "NODEA");
  EXPECT_EQ(row[10]->nullFlag, 1);
  for (int i = 11; i < SM_SESSIONS_COLUMNS; ++i) EXPECT_EQ(row[i]->nullFlag, 1) << i;
  smSESSIONS_Close(cursor, nullptr);
  sql::FreeQuery(query);
}

}  // namespace
