// QUERY OPTION (the table records it writes), the OPTIONS table's callbacks,
// typed option access by name, the format-code texts and the console
// switches of the option records.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/wildcard.h"
#include "sql/sql.h"
#include "sql/sql_int.h"
#include "tests/kernel/opt_test_support.h"

namespace {

using opttest::Issued;

// ---------------------------------------------------------------------------
// Reading back the table records of a stream
// ---------------------------------------------------------------------------

struct Cell {
  int type = 0;
  int column = 0;
  std::string text;
};

struct Table {
  int columns = 0;
  std::vector<int> widths;
  std::vector<std::string> headings;
  std::vector<Cell> cells;
};

int Two(const unsigned char* p) { return (p[0] << 8) | p[1]; }

bool Read(OutputStream* stream, void* buffer, int length) {
  return length == 0 || outGetNext(stream, buffer, length) == 0;
}

std::string ReadText(OutputStream* stream, int length) {
  std::string text(static_cast<size_t>(length), '\0');
  if (length > 0 && !Read(stream, text.data(), length)) return "";
  return text;
}

// Every table written to the stream until the end-of-output record that
// the caller queued.
std::vector<Table> ReadTables(OutputStream* stream) {
  std::vector<Table> tables;
  for (;;) {
    unsigned char type = 0;
    if (!Read(stream, &type, 1)) break;
    if (type == OUT_REC_END) {
      unsigned char rest[6];
      Read(stream, rest, sizeof(rest));
      break;
    }
    EXPECT_EQ(type, OUT_REC_TABLE) << "only tables are expected";
    if (type != OUT_REC_TABLE) break;
    Table table;
    unsigned char head[4];
    Read(stream, head, 4);
    table.columns = Two(head);
    ReadText(stream, Two(head + 2));
    for (int c = 0; c < table.columns; ++c) {
      unsigned char column[5];
      Read(stream, column, 5);
      table.widths.push_back(Two(column));
      table.headings.push_back(ReadText(stream, Two(column + 3)));
    }
    for (;;) {
      unsigned char value[6];
      Read(stream, value, 6);
      if (value[0] == OUT_TAB_END) break;
      Cell cell;
      cell.type = value[0];
      cell.column = Two(value + 1);
      cell.text = ReadText(stream, Two(value + 4));
      table.cells.push_back(cell);
    }
    tables.push_back(table);
  }
  return tables;
}

class OptionDisplayTest : public opttest::OptionFixture {
 protected:
  void SetUp() override {
    OptionFixture::SetUp();
    ASSERT_EQ(outOpenStream("AMENG", 0, &stream_, 1), 0);
  }
  void TearDown() override {
    if (stream_ != nullptr) outCloseStream(stream_);
    OptionFixture::TearDown();
  }

  // QUERY OPTION with a pattern in its text form ("*" and "?") or none.
  std::vector<Table> Query(const char* pattern, int* rc) {
    std::string encoded;
    if (pattern != nullptr) {
      encoded = pattern;
      for (char& c : encoded) {
        if (c == '*') c = WILDCARD_MATCH_ANY;
        if (c == '?') c = WILDCARD_MATCH_ONE;
      }
    }
    *rc = QueryOption(stream_, pattern != nullptr ? encoded.c_str() : nullptr);
    outFlush(stream_, 0, *rc);
    return ReadTables(stream_);
  }

  OutputStream* stream_ = nullptr;
};

// The (label, value) pairs of a table's cells, skipped cells as ("", "").
std::vector<std::pair<std::string, std::string>> Pairs(const Table& table) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < table.cells.size(); i += 2) {
    const Cell& name = table.cells[i];
    const Cell& value = table.cells[i + 1];
    EXPECT_EQ(name.column, OPT_FIELD_NAME);
    EXPECT_EQ(value.column, OPT_FIELD_VALUE);
    if (name.type == OUT_TAB_SKIP) {
      EXPECT_EQ(value.type, OUT_TAB_SKIP);
      pairs.emplace_back("", "");
    } else {
      pairs.emplace_back(name.text, value.text);
    }
  }
  return pairs;
}

int IndexOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& label) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first == label) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> ValuesOf(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  const std::string& label) {
  std::vector<std::string> values;
  for (const auto& [name, value] : pairs) {
    if (name == label) values.push_back(value);
  }
  return values;
}

// ---------------------------------------------------------------------------
// QUERY OPTION
// ---------------------------------------------------------------------------

TEST_F(OptionDisplayTest, WithoutPatternTwoOptionsEachLine) {
  ReadFile("* defaults\n");
  int rc = -2;
  std::vector<Table> tables = Query(nullptr, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(tables.size(), 1u);
  const Table& table = tables[0];
  EXPECT_EQ(table.columns, 4);
  EXPECT_EQ(table.widths, (std::vector<int>{17, 20, 17, 20}));
  EXPECT_EQ(table.headings, (std::vector<std::string>{"Server Option", "Option Setting", "Server Option",
                                                      "Option Setting"}));
  EXPECT_EQ(table.cells.size() % 4, 0u);
  auto pairs = Pairs(table);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"CommTimeOut", "60"}));
  // An even number of server rows: the platform rows follow at once, at the
  // start of a printed line.
  const int tcpPort = IndexOf(pairs, "TcpPort");
  ASSERT_GT(tcpPort, 0);
  EXPECT_EQ(tcpPort % 2, 0);
  EXPECT_NE(pairs[tcpPort - 1].first, "");
  EXPECT_EQ(pairs[tcpPort].second, "1500");
  // Rows a pattern must ask for.
  EXPECT_EQ(IndexOf(pairs, "EotBlock"), -1);
  EXPECT_EQ(IndexOf(pairs, "TapeExpire"), -1);
  EXPECT_EQ(IndexOf(pairs, "DevConfig"), -1);
  EXPECT_EQ(ValuesOf(pairs, "DateFormat"), std::vector<std::string>{"1 (mm/dd/yyyy)"});
  EXPECT_EQ(ValuesOf(pairs, "MirrorWrite LOG"), std::vector<std::string>{"Parallel"});
  EXPECT_EQ(ValuesOf(pairs, "NoPreempt"), std::vector<std::string>{"(No)"});
  EXPECT_EQ(ValuesOf(pairs, "QueryAuth"), std::vector<std::string>{"None"});
  EXPECT_EQ(ValuesOf(pairs, "CommMethod"), std::vector<std::string>{"DEFAULT"});
  EXPECT_EQ(ValuesOf(pairs, "TcpNoDelay"), std::vector<std::string>{"Yes"});
}

TEST_F(OptionDisplayTest, OddServerRowsEndWithTwoSkippedCells) {
  ReadFile("DEVCONFIG devices.cfg\nCOMMMETHOD HTTP\n");
  int rc = -2;
  std::vector<Table> tables = Query(nullptr, &rc);
  ASSERT_EQ(tables.size(), 1u);
  auto pairs = Pairs(tables[0]);
  const int tcpPort = IndexOf(pairs, "TcpPort");
  ASSERT_GT(tcpPort, 1);
  EXPECT_EQ(pairs[tcpPort - 1].first, "");  // the skipped pair
  EXPECT_EQ(tcpPort % 2, 0);                // a printed line of its own
  EXPECT_EQ(ValuesOf(pairs, "DevConfig"), std::vector<std::string>{"devices.cfg"});
  // Two method rows make the platform part odd as well.
  EXPECT_EQ(ValuesOf(pairs, "CommMethod"), (std::vector<std::string>{"DEFAULT", "HTTP"}));
  EXPECT_EQ(pairs.back().first, "");
  EXPECT_EQ(tables[0].cells.size() % 4, 0u);
}

TEST_F(OptionDisplayTest, PatternSelectsRowsOnePerLine) {
  ReadFile("* defaults\n");
  int rc = -2;
  std::vector<Table> tables = Query("*TIMEOUT", &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].columns, 2);
  auto pairs = Pairs(tables[0]);
  std::vector<std::string> labels;
  for (const auto& pair : pairs) labels.push_back(pair.first);
  EXPECT_EQ(labels, (std::vector<std::string>{"CommTimeOut", "IdleTimeOut", "ResourceTimeout"}));
}

struct PatternCase {
  const char* name;
  const char* file;
  const char* pattern;
  int rc;
  std::vector<std::pair<std::string, std::string>> rows;  // every row shown
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class QueryPatternTest : public OptionDisplayTest, public testing::WithParamInterface<PatternCase> {};

const PatternCase kPatternCases[] = {
    {"NoMatch", "", "XYZ*", -1, {}},
    {"EotblockOnlyWithPattern", "", "EOT*", 0, {{"EotBlock", "0"}}},
    {"TapeexpireByAbbreviation", "TAPEEXPIRE 04100\n", "TAPEEXP", 0, {{"TapeExpire", "04100"}}},
    {"TapeexpireNotByWildcard", "", "TAPE*", -1, {}},
    {"TcpwindowsizeInBytes", "TCPWINDOWSIZE 64\n", "TCPW*", 0, {{"TcpWindowSize", "65536"}}},
    {"StatusCountDivided", "STATUSMSGCNT 5\n", "STATUS*", 0, {{"StatusMsgCnt", "5"}}},
    {"DateFormatZeroLeftOut", "", "?ATEFORMAT", -1, {}},
    {"FileexitWithMode", "FILEEXIT YES events.log\n", "FILEEXIT", 0, {{"FileExit", "events.log (APPEND)"}}},
    {"FileexitWithoutName", "", "FILEEXIT", 0, {{"FileExit", ""}}},
    {"MirrorRowsBoth", "MIRRORREAD LOG VERIFY\n", "MIRRORREAD", 0,
     {{"MirrorRead DB", "Normal"}, {"MirrorRead LOG", "Verify"}}},
    {"VolhistoryEachFile", "VOLHISTORY a.hist\nVOLHISTORY b.hist\n", "VOLH*", 0,
     {{"VolumeHistory", "a.hist"}, {"VolumeHistory", "b.hist"}}},
    {"MethodsByKeyword", "COMMMETHOD TCPIP\nCOMMMETHOD SNMP\n", "COMMM*", 0,
     {{"CommMethod", "TCPIP"}, {"CommMethod", "SNMP"}}},
    {"UniqueEventsWords", "UNIQUEQNCEVENTS YES\n", "UNIQUE*", 0,
     {{"UniqueQncEvents", "Yes"}, {"UniqueKpxQncEvents", "No"}}},
    {"ShadowRows", "", "*SHADOW*", 0,
     {{"DbPageShadow", "No"}, {"DbPageShadowFile", "dbpgshdw.bdt"}}},
};

TEST_P(QueryPatternTest, ShowsTheMatchingRows) {
  const PatternCase& c = GetParam();
  ReadFile(c.file);
  if (std::strcmp(c.name, "DateFormatZeroLeftOut") == 0) server_->dateFormat = 0;
  int rc = -2;
  std::vector<Table> tables = Query(c.pattern, &rc);
  EXPECT_EQ(rc, c.rc);
  if (c.rows.empty()) {
    EXPECT_TRUE(tables.empty());
    return;
  }
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].columns, 2);
  EXPECT_EQ(Pairs(tables[0]), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Patterns, QueryPatternTest, testing::ValuesIn(kPatternCases),
                         [](const testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

TEST_F(OptionDisplayTest, InvalidQueryAuthorityStillWritesTheRow) {
  ReadFile("* defaults\n");
  server_->queryAuth = 9;
  int rc = -2;
  std::vector<Table> tables = Query("QUERYAUTH", &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(Pairs(tables[0]), (std::vector<std::pair<std::string, std::string>>{{"QueryAuth", "Unknown"}}));
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Invalid query quthoriyt in global options: 9.")) << Console();
}

// ---------------------------------------------------------------------------
// The OPTIONS table
// ---------------------------------------------------------------------------

// Column values of a test: FromChar keeps the text.
std::map<const SqlValue*, std::string>& Texts() {
  static std::map<const SqlValue*, std::string> texts;
  return texts;
}

int KeepText(SqlValue* value, const char* text, int length) {
  Texts()[value].assign(text, static_cast<size_t>(length));
  return 0;
}

class OptionsTableTest : public opttest::OptionFixture {
 protected:
  void SetUp() override {
    OptionFixture::SetUp();
    vtable_.FromChar = KeepText;
    for (SqlValue& value : values_) value.vector = &vtable_;
    row_[0] = &values_[0];
    row_[1] = &values_[1];
    Texts().clear();
  }

  // Fetches one row; the texts of the two columns.
  int Fetch(void* cursor, std::pair<std::string, std::string>* out) {
    Texts().clear();
    const int rc = OPTIONS_Fetch(cursor, nullptr, row_);
    *out = {Texts()[&values_[0]], Texts()[&values_[1]]};
    return rc;
  }

  // Every row of a scan from where the cursor stands, to the end.
  std::vector<std::pair<std::string, std::string>> Scan(void* cursor) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::pair<std::string, std::string> row;
    for (int guard = 0; guard < 1000; ++guard) {
      const int rc = Fetch(cursor, &row);
      if (rc == SQL_NO_MORE_ROWS) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      rows.push_back(row);
    }
    return rows;
  }

  SqlValueVTable vtable_{};
  SqlValue values_[2]{};
  SqlValue* row_[2] = {nullptr, nullptr};
};

std::vector<std::string> Labels(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row.first);
  return labels;
}

TEST_F(OptionsTableTest, ColumnsAreDeclared) {
  EXPECT_STREQ(OPTIONS_ColumnVect[0].name, "OPTION_NAME");
  EXPECT_EQ(OPTIONS_ColumnVect[0].typeCode, SQL_TYPE_VARCHAR);
  EXPECT_EQ(OPTIONS_ColumnVect[0].length, 40);
  EXPECT_EQ(OPTIONS_ColumnVect[0].remarks, 23370);
  EXPECT_STREQ(OPTIONS_ColumnVect[1].name, "OPTION_VALUE");
  EXPECT_EQ(OPTIONS_ColumnVect[1].length, 500);
  EXPECT_EQ(OPTIONS_ColumnVect[1].remarks, 23371);
}

TEST_F(OptionsTableTest, ScanGivesServerThenPlatformRowsAndEnds) {
  ReadFile("STATUSMSGCNT 5\nCOMMMETHOD TCPIP\nCOMMMETHOD HTTP\n");
  server_->dateFormat = 0;
  void* cursor = nullptr;
  ASSERT_EQ(OPTIONS_Open(nullptr, nullptr, &cursor), 0);
  ASSERT_EQ(OPTIONS_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  auto rows = Scan(cursor);
  const std::vector<std::string> expected = {
      "CommTimeOut", "IdleTimeOut", "BufPoolSize", "LogPoolSize", "DateFormat", "TimeFormat", "NumberFormat",
      "MessageFormat", "Language", "AliasHalt", "MaxSessions", "ExpInterval", "ExpQuiet", "EventServer",
      "MirrorRead DB", "MirrorRead LOG", "MirrorWrite DB", "MirrorWrite LOG", "TxnGroupMax", "MoveBatchSize",
      "MoveSizeThresh", "StatusMsgCnt", "RestoreInterval", "UseLargeBuffers", "DisableScheds", "NoBufPrefetch",
      "ReqSysAuthOutFile", "SelfTuneBufPoolSize", "SelfTuneTxnSize", "DbPageShadow", "DbPageShadowFile",
      "QueryAuth", "LogWarnFullPercent", "ThroughputDataThreshold", "ThroughputTimeThreshold", "NoPreempt",
      "QncUtf8Event", "ResourceTimeout",
      // platform rows
      "TcpPort", "HttpPort", "HttpsPort", "TcpWindowSize", "TcpBufSize", "TcpNoDelay", "CommMethod", "CommMethod",
      "MsgInterval", "ShmPort", "FileExit", "FileTextExit", "UserExit", "AcsAccessId", "AcsTimeoutX",
      "AcsLockDrive", "AcsQuickInit", "SnmpSubagentPort", "SnmpSubagentHost", "SnmpHeartbeatInterval",
      "QncHostName", "QncPort", "UniqueQncEvents", "UniqueKpxQncEvents", "SharedLibIdle", "6614Shared",
      "Enable6720Library"};
  EXPECT_EQ(Labels(rows), expected);
  auto value = [&](const std::string& label) {
    for (const auto& row : rows) {
      if (row.first == label) return row.second;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(value("CommTimeOut"), "60");
  EXPECT_EQ(value("DateFormat"), "?");  // the code 0 still has its row here
  EXPECT_EQ(value("StatusMsgCnt"), "5");
  EXPECT_EQ(value("NoPreempt"), "No");  // the plain text, without parentheses
  EXPECT_EQ(value("TcpPort"), "1500");
  EXPECT_EQ(ValuesOf(rows, "CommMethod"), (std::vector<std::string>{"TCPIP", "HTTP"}));

  std::pair<std::string, std::string> row;
  EXPECT_EQ(Fetch(cursor, &row), SQL_NO_MORE_ROWS);
  EXPECT_EQ(Fetch(cursor, &row), SQL_NO_MORE_ROWS);
  ASSERT_EQ(OPTIONS_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(Fetch(cursor, &row), 0);
  EXPECT_EQ(row.first, "CommTimeOut");
  OPTIONS_Close(cursor, nullptr);
}

TEST_F(OptionsTableTest, FileListsGiveOneRowPerFile) {
  ReadFile("DEVCONFIG one.cfg\nDEVCONFIG two.cfg\nVOLHISTORY vol.hist\n");
  server_->dbPageShadowFile[0] = '\0';
  void* cursor = nullptr;
  ASSERT_EQ(OPTIONS_Open(nullptr, nullptr, &cursor), 0);
  auto rows = Scan(cursor);
  EXPECT_EQ(ValuesOf(rows, "DevConfig"), (std::vector<std::string>{"one.cfg", "two.cfg"}));
  EXPECT_EQ(ValuesOf(rows, "VolumeHistory"), std::vector<std::string>{"vol.hist"});
  // An empty shadow-file name has no row.
  EXPECT_TRUE(ValuesOf(rows, "DbPageShadowFile").empty());
  const auto labels = Labels(rows);
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "VolumeHistory") - labels.begin(), 18);
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "DevConfig") - labels.begin(), 19);
  OPTIONS_Close(cursor, nullptr);
}

TEST_F(OptionsTableTest, ColumnsTheQueryDoesNotUseAreLeftAlone) {
  ReadFile("* defaults\n");
  void* cursor = nullptr;
  ASSERT_EQ(OPTIONS_Open(nullptr, nullptr, &cursor), 0);
  SqlValue* onlyValue[2] = {nullptr, &values_[1]};
  Texts().clear();
  ASSERT_EQ(OPTIONS_Fetch(cursor, nullptr, onlyValue), 0);
  EXPECT_EQ(Texts().count(&values_[0]), 0u);
  EXPECT_EQ(Texts()[&values_[1]], "60");
  OPTIONS_Close(cursor, nullptr);
}

TEST_F(OptionsTableTest, TwoScansDoNotDisturbEachOther) {
  ReadFile("* defaults\n");
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(OPTIONS_Open(nullptr, nullptr, &first), 0);
  ASSERT_EQ(OPTIONS_Open(nullptr, nullptr, &second), 0);
  std::pair<std::string, std::string> row;
  ASSERT_EQ(Fetch(first, &row), 0);
  ASSERT_EQ(Fetch(first, &row), 0);
  EXPECT_EQ(row.first, "IdleTimeOut");
  ASSERT_EQ(Fetch(second, &row), 0);
  EXPECT_EQ(row.first, "CommTimeOut");
  ASSERT_EQ(Fetch(first, &row), 0);
  EXPECT_EQ(row.first, "BufPoolSize");
  OPTIONS_Close(first, nullptr);
  OPTIONS_Close(second, nullptr);
}

TEST_F(OptionsTableTest, BadCursorsAreRefused) {
  ReadFile("* defaults\n");
  std::pair<std::string, std::string> row;
  EXPECT_EQ(Fetch(nullptr, &row), SQL_TABLE_FAILURE);
  EXPECT_EQ(OPTIONS_Reset(nullptr, nullptr, nullptr, 0, 0), SQL_TABLE_FAILURE);
  OPTIONS_Close(nullptr, nullptr);  // ignored
  EXPECT_EQ(OPTIONS_Open(nullptr, nullptr, nullptr), SQL_TABLE_FAILURE);
  const std::string console = Console();
  EXPECT_TRUE(zoztest::ConsoleHas(console, "Invalid table handle for OPTIONS_Fetch.")) << console;
  EXPECT_TRUE(zoztest::ConsoleHas(console, "Invalid table handle for OPTIONS_Reset.")) << console;

  optQueryState server{};
  std::snprintf(server.name, sizeof(server.name), "%s", "NOSUCHROW");
  server.phase = 1;
  EXPECT_EQ(Fetch(&server, &row), SQL_TABLE_FAILURE);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Invalid option state in OPTIONS_Fetch NOSUCHROW"));

  optQueryState platform{};
  std::snprintf(platform.name, sizeof(platform.name), "%s", "NOSUCHROW");
  platform.phase = 0;
  EXPECT_EQ(Fetch(&platform, &row), SQL_TABLE_FAILURE);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Invalid option state in psOPTIONS_Fetch NOSUCHROW"));
  EXPECT_EQ(platform.endFlag, 1);
  EXPECT_EQ(Fetch(&platform, &row), SQL_NO_MORE_ROWS);
}

// ---------------------------------------------------------------------------
// Typed access by name
// ---------------------------------------------------------------------------

class TypedAccessTest : public opttest::OptionFixture {
 protected:
  OptionValue Integer(int32_t value) { return OptionValue{OPT_KIND_INTEGER, value, 0, nullptr}; }
  OptionValue Flag(int32_t value) { return OptionValue{OPT_KIND_FLAG, value, 0, nullptr}; }
  OptionValue Text(const char* text) { return OptionValue{OPT_KIND_TEXT, 0, 0, const_cast<char*>(text)}; }
};

void FreeValue(OptionValue* value) {
  if (value == nullptr) return;
  if (value->kind == OPT_KIND_TEXT && value->text != nullptr) PK_FREE(value->text);
  PK_FREE(value);
}

struct GetCase {
  const char* name;
  int kind;             // 0: no value
  int32_t value;
  const char* text;
};

TEST_F(TypedAccessTest, GetServerOptionByAbbreviation) {
  ReadFile("STATUSMSGCNT 5\nSERVERNAME agent7\nNOPREEMPT\nSHOWWEBPANEL\nDEVCONFIG d.cfg\n");
  const GetCase cases[] = {
      {"LANG", OPT_KIND_TEXT, 0, "AMENG"},
      {"LA", 0, 0, nullptr},
      {"lang", OPT_KIND_TEXT, 0, "AMENG"},
      {"STATUSMSGCNT", OPT_KIND_INTEGER, 5000, nullptr},
      {"SERVERN", OPT_KIND_TEXT, 0, "AGENT7"},
      {"SFCALLCA", OPT_KIND_FLAG, 1, nullptr},
      {"PREEMPT", OPT_KIND_FLAG, 1, nullptr},  // the no-preemption flag as stored
      {"SHOWWEBPANEL", OPT_KIND_FLAG, 1, nullptr},
      {"MIGRRECL", OPT_KIND_INTEGER, 1, nullptr},
      {"TXNG", OPT_KIND_INTEGER, 40, nullptr},
      {"DRIVEACQUIRERETRY", OPT_KIND_INTEGER, 0, nullptr},
      {"DBPAGESHADOWFILE", OPT_KIND_TEXT, 0, "dbpgshdw.bdt"},
      {"DEVCONFIG", 0, 0, nullptr},  // a list has no single value
      {"VOLUMEHISTORY", 0, 0, nullptr},
      {"NOSUCHOPTION", 0, 0, nullptr},
      {"MAXSESSIONSANDMORE", 0, 0, nullptr},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    OptionValue* value = GetServerOption(c.name);
    if (c.kind == 0) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind, c.kind);
    if (c.text != nullptr) {
      ASSERT_NE(value->text, nullptr);
      EXPECT_STREQ(value->text, c.text);
      EXPECT_NE(value->text, server_->language);  // a copy
    } else {
      EXPECT_EQ(value->value, c.value);
    }
    FreeValue(value);
  }
}

TEST_F(TypedAccessTest, SetServerOptionChecksKindRangeAndLength) {
  ReadFile("* defaults\n");
  struct SetCase {
    const char* name;
    OptionValue value;
    int rc;
  };
  const std::string tooLongLanguage(17, 'L');
  const std::string longestServerName(64, 'S');
  const std::string tooLongServerName(65, 'S');
  const SetCase cases[] = {
      {"TXNGROUPMAX", Integer(256), OPT_SET_OK},
      {"TXNGROUPMAX", Text("256"), OPT_SET_BAD_VALUE},
      {"TXNGROUPMAX", Integer(513), OPT_SET_BAD_VALUE},
      {"TXNGROUPMAX", Integer(3), OPT_SET_BAD_VALUE},
      {"TXNGROUPMAX", Flag(1), OPT_SET_BAD_VALUE},
      {"NOSUCHOPTION", Integer(1), OPT_SET_NO_OPTION},
      {"SFCALLCA", Flag(0), OPT_SET_NO_OPTION},
      {"QNCUTF8EVENT", Flag(1), OPT_SET_NO_OPTION},
      {"SHOWWEBPANEL", Flag(1), OPT_SET_NO_OPTION},
      {"EXPQUIET", Flag(1), OPT_SET_OK},
      {"EXPQUIET", Flag(2), OPT_SET_BAD_VALUE},
      {"EXPQUIET", Integer(1), OPT_SET_BAD_VALUE},
      {"LANGUAGE", Text("en_US"), OPT_SET_OK},
      {"LANGUAGE", Text(tooLongLanguage.c_str()), OPT_SET_BAD_VALUE},
      {"LANGUAGE", Text(""), OPT_SET_BAD_VALUE},
      {"LANGUAGE", OptionValue{OPT_KIND_TEXT, 0, 0, nullptr}, OPT_SET_BAD_VALUE},
      {"ALIASHALT", Integer(1), OPT_SET_BAD_VALUE},
      {"SERVERNAME", Text(longestServerName.c_str()), OPT_SET_OK},
      {"SERVERNAME", Text(tooLongServerName.c_str()), OPT_SET_BAD_VALUE},
      {"DBPAGESHADOWFILE", Integer(1), OPT_SET_BAD_VALUE},
      {"DBPAGESHADOWFILE", Text("other.bdt"), OPT_SET_OK},
      {"THROUGHPUTDATATHRESHOLD", Integer(500), OPT_SET_OK},
      {"DATEFORMAT", Integer(0), OPT_SET_OK},
      {"DATEFORMAT", Integer(6), OPT_SET_BAD_VALUE},
      {"DEVCONFIG", Text("added.cfg"), OPT_SET_OK},
      {"DEVCONFIG", Integer(1), OPT_SET_BAD_VALUE},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.value.kind) + " value " +
                 std::to_string(c.value.value));
    EXPECT_EQ(SetServerOption(c.name, &c.value), c.rc);
  }
  EXPECT_EQ(SetServerOption("TXNGROUPMAX", nullptr), OPT_SET_BAD_VALUE);
  EXPECT_EQ(SetServerOption(nullptr, nullptr), OPT_SET_NO_OPTION);

  // Only the accepted values were stored.
  EXPECT_EQ(server_->txnGroupMax, 256);
  EXPECT_EQ(server_->expQuiet, 1);
  EXPECT_STREQ(server_->language, "en_US");
  EXPECT_STREQ(server_->serverName, longestServerName.c_str());
  EXPECT_STREQ(server_->dbPageShadowFile, "other.bdt");
  EXPECT_EQ(server_->sfCallCa, 1);
  EXPECT_EQ(server_->throughputDataThreshold, 500);
  EXPECT_EQ(server_->throughputDataThreshold64.lo, 500u);
  EXPECT_EQ(server_->dateFormat, 0);
  ASSERT_NE(server_->devConfig, nullptr);
  EXPECT_STREQ(server_->devConfig[0], "added.cfg");
  EXPECT_EQ(server_->devConfig[1], nullptr);
}

TEST_F(TypedAccessTest, WithoutTheRecordNothingIsReachable) {
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, nullptr);
  OptionValue value = Integer(100);
  EXPECT_EQ(GetServerOption("MAXSESSIONS"), nullptr);
  EXPECT_EQ(SetServerOption("MAXSESSIONS", &value), OPT_SET_NO_RECORD);
  EXPECT_EQ(GetConsoleTSOption(), 0);
  SetConsoleTSOption(1);  // nothing to store it in
  EXPECT_EQ(optMessageFormat(), 1);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, server_);
}

// ---------------------------------------------------------------------------
// Format texts and switches
// ---------------------------------------------------------------------------

TEST(OptionTexts, FormatCodes) {
  struct {
    const char* (*fmter)(int);
    int code;
    const char* text;
  } const cases[] = {
      {DateFmter, 1, "1 (mm/dd/yyyy)"}, {DateFmter, 5, "5 (yyyy.mm.dd)"}, {DateFmter, 0, "?"},
      {DateFmter, 6, "?"},              {TimeFmter, 4, "4 (hh:mm:ssA/P)"}, {TimeFmter, 5, "?"},
      {NumFmter, 3, "3 (1 000,00)"},    {NumFmter, 6, "6 (1'000,00)"},    {NumFmter, 7, "?"},
      {NumFmter, -1, "?"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.fmter(c.code), c.text) << c.code;
}

TEST_F(TypedAccessTest, ConsoleSwitches) {
  ReadFile("* defaults\n");
  SetConsoleTSOption(1);
  EXPECT_EQ(GetConsoleTSOption(), 1);
  SetConsoleTSOption(0);
  EXPECT_EQ(psGetTcpPort(), 1500);
  PsInactivateConsoleOutput();
  EXPECT_EQ(PsConsoleOutputAllowed(), 0);
  PsActivateConsoleOutput();
  EXPECT_EQ(PsConsoleOutputAllowed(), 1);
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, nullptr);
  EXPECT_EQ(PsConsoleOutputAllowed(), 1);  // before the record exists
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform_);
}

}  // namespace

// The Fetch callback run into the SQL engine's own values, made from the
// table's column descriptors.
TEST_F(OptionsTableTest, FetchFillsTheEnginesValues) {
  ReadFile("STATUSMSGCNT 5\n");
  SqlStatusArea status{};
  SqlQuery* query = sql::NewQuery(nullptr, "ORVA", 0, &status, 0);
  ASSERT_NE(query, nullptr);
  SqlValue* row[OPTIONS_DEGREE];
  for (int i = 0; i < OPTIONS_DEGREE; ++i)
    row[i] = sqlValue_Create(query, OPTIONS_ColumnVect[i].typeCode, OPTIONS_ColumnVect[i].length,
                             OPTIONS_ColumnVect[i].scale);
  void* cursor = nullptr;
  ASSERT_EQ(OPTIONS_Open(nullptr, nullptr, &cursor), 0);
  bool found = false;
  for (int guard = 0; guard < 1000 && OPTIONS_Fetch(cursor, nullptr, row) == 0; ++guard) {
    char name[64], value[600];
    row[0]->vector->ToChar(row[0], name, sizeof name);
    row[1]->vector->ToChar(row[1], value, sizeof value);
    EXPECT_EQ(row[0]->nullFlag, 0);
    if (std::string(name) == "StatusMsgCnt") {
      EXPECT_STREQ(value, "5");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  OPTIONS_Close(cursor, nullptr);
  sql::FreeQuery(query);
}
