// The option file: defaults, the server and platform option lines with their
// value rules, the messages for bad and unknown lines with the line display,
// long lines, TRACE lines, and a start of the program with its option file.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/opt.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"

namespace {

using opttest::Issued;
using opttest::Lines;
using opttest::MessageNumbers;

// Adds nothing to the shared fixture; it only gives the plain tests their own suite name.
// OptionLineTest derives from the same fixture, so both read files with ReadFile and look at
// server_ and platform_ afterwards.
class OptionFileTest : public opttest::OptionFixture {};

// Copies a null-terminated array of names so that it can be compared as a vector. A null list also
// comes back as an empty vector, so tests that need to see "no list at all" compare the pointer
// itself with nullptr.
std::vector<std::string> ListOf(slist list) {
  std::vector<std::string> names;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names.emplace_back(list[i]);
  return names;
}

// Takes exactly six characters by count, so the result does not depend on a terminating zero. A
// five-digit date keeps its leading blank, as in " 99365", and the expected texts must include it.
std::string TapeExpire(const PlatformOptions& p) { return std::string(p.tapeExpire, 6); }

// ---------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------

TEST_F(OptionFileTest, CommentsAndBlankLinesLeaveEveryDefault) {
  // Covers a star in the first column, an empty line, a line of blanks, an indented star and a
  // lone tab. The starred MAXSESSIONS 50 would show up as 50 in the first check below if comments
  // were read as options.
  const std::string console = ReadFile("* a comment\n\n   \n*MAXSESSIONS 50\n   * indented comment\n\t\n");
  EXPECT_EQ(MessageNumbers(console), std::vector<int>{900});

  const ServerOptions& o = *server_;
  EXPECT_EQ(o.maxSessions, 25);
  EXPECT_EQ(o.bufPoolSize, 2048);
  EXPECT_EQ(o.logPoolSize, 512);
  EXPECT_EQ(o.ckptInterval, 256);
  EXPECT_EQ(o.commTimeout, 60);
  EXPECT_EQ(o.idleTimeout, 15);
  // -1 is also what the word *NONE* stores, so the default means the same as that word.
  EXPECT_EQ(o.pmCacheLimit, -1);
  EXPECT_EQ(o.txnGroupMax, 40);
  EXPECT_EQ(o.expInterval, 24);
  EXPECT_EQ(o.logMirrorWrite, 1);
  EXPECT_EQ(o.volHistory, nullptr);
  EXPECT_EQ(o.devConfig, nullptr);
  EXPECT_STREQ(o.language, "AMENG");
  // The stored count is the number on the option line times 1000, so this default equals a line
  // with 10; the table has 5 giving 5000.
  EXPECT_EQ(o.statusMsgCnt, 10000);
  EXPECT_EQ(o.unicodeEnabled, 1);
  EXPECT_EQ(o.restoreInterval, 1440);
  EXPECT_EQ(o.logWarnFullPercent, 90);
  EXPECT_STREQ(o.dbPageShadowFile, "dbpgshdw.bdt");
  EXPECT_STREQ(o.aliasHalt, "HALT");
  EXPECT_EQ(o.localTimeAdjust, OPT_NO_TIME_ADJUST);
  EXPECT_EQ(o.gmtAdjust, OPT_NO_TIME_ADJUST);
  EXPECT_EQ(o.enableFileLibraries, 1);
  EXPECT_EQ(o.contextMessaging, 2);
  EXPECT_EQ(o.ltoLocateThreshold, 524288);
  EXPECT_EQ(o.locate6720Threshold, 7168);
  EXPECT_EQ(o.scratchVolError, 1);
  // The reader also records which file it read, so this field depends on the path the fixture used
  // and is not a fixed default.
  EXPECT_STREQ(o.optionFilePath, OptionPath().c_str());

  const PlatformOptions& p = *platform_;
  EXPECT_EQ(p.tcpPort, 1500);
  EXPECT_EQ(p.httpPort, 1580);
  EXPECT_EQ(p.httpsPort, 1543);
  EXPECT_EQ(p.tcpBufSize, 16384);
  EXPECT_EQ(p.tcpNoDelay, 1);
  EXPECT_EQ(p.commMethods[PS_COMM_DEFAULT], 1);
  EXPECT_EQ(TapeExpire(p), " 99365");
  EXPECT_EQ(p.fileExitMode, PS_EXIT_APPEND);
  EXPECT_STREQ(p.snmpSubagentHost, "127.0.0.1");
  EXPECT_EQ(p.snmpSubagentPort, 1521);
  // Every receiver starts switched on. The table rows rely on this: a receiver found at 0 after
  // one option line was switched off by that line.
  for (int receiver = 0; receiver < PS_RECEIVERS; ++receiver) EXPECT_EQ(p.receiverStart[receiver], 1);
  // The entry point's console switch survives the defaults.
  EXPECT_EQ(PsConsoleOutputAllowed(), 1);
}

TEST_F(OptionFileTest, MissingFileKeepsTheDefaults) {
  // Both fields get values that differ from the defaults first. Without this the test would also
  // pass if the reader left the structures untouched when the file cannot be opened.
  server_->maxSessions = 99;
  platform_->tcpPort = 2000;
  const std::string console = ReadPath(dir_.file("no-such.opt"));
  EXPECT_EQ(MessageNumbers(console), std::vector<int>{905});
  EXPECT_EQ(server_->maxSessions, 25);
  EXPECT_EQ(platform_->tcpPort, 1500);
}

TEST_F(OptionFileTest, ReadingAgainStartsFromTheDefaults) {
  // The first read has to leave something behind, and the ASSERT below confirms that it did;
  // otherwise the null list after the second read would prove nothing. It also shows that list
  // entries do not pile up from one read to the next.
  ReadFile("DEVCONFIG a.cfg\nMAXSESSIONS 50\n");
  ASSERT_EQ(ListOf(server_->devConfig).size(), 1u);
  ReadFile("* nothing\n");
  EXPECT_EQ(server_->devConfig, nullptr);
  EXPECT_EQ(server_->maxSessions, 25);
}

// ---------------------------------------------------------------------------
// One option line at a time: the stored values and the messages
// ---------------------------------------------------------------------------

struct LineCase {
  // Becomes the last part of the test name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // The whole text of the option file, which may hold several lines. Where a row has more than
  // one, an earlier line often sets a value different from the default, so that the effect of the
  // last line can be seen.
  const char* file;
  std::vector<int> messages;  // after 900, in order
  // Looks at the stored values after the read. It is left empty (nullptr) where only the messages
  // matter. The arguments are const, so a check cannot change the options.
  std::function<void(const ServerOptions&, const PlatformOptions&)> check;
};

// GoogleTest finds this function by argument lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct instead of the case name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// The fixture itself takes no parameter, so WithParamInterface is mixed in here to make GetParam
// available.
class OptionLineTest : public opttest::OptionFixture, public testing::WithParamInterface<LineCase> {};

// A bad value: 901 and the line display; an unknown or refused line: 902 and
// the line display.
const std::vector<int> kBad = {901, 906, 907, 908};
// These message lists must stay above the table: the rows copy them during start-up
// initialization, which runs from top to bottom within one source file.
const std::vector<int> kUnknown = {902, 906, 907, 908};
// Some options report the bad value and then also refuse the line, so it is reported twice, each
// time with its own display. TCPPORT 80 does this, while HTTPSPORT 0 gives only the first group.
const std::vector<int> kBadRefused = {901, 906, 907, 908, 902, 906, 907, 908};

// Each row is read from the defaults, and many numbers sit at an edge. 4294967346 is 2^32 + 50 and
// would pass as 50 if cut to 32 bits. 35791394 times 60 is 2147483640, which still fits a signed
// 32-bit integer, while 35791395 times 60 does not. TCPPORT 67036 is 65536 + 1500 and 4294968796
// is 2^32 + 1500: a wrapped value would equal the default port, so in those rows the message list
// tells the difference.
const LineCase kLineCases[] = {
    // Abbreviations and integers
    {"MaxsessAbbreviation", "maxsess 50\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 50); }},
    {"MaxTooShortGoesToPlatform", "max 50\n", kUnknown, [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 25); }},
    {"MaxsessionsBelowMinimum", "MAXSESSIONS 1\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 25); }},
    {"LeadingNumberOfWord", "MAXSESSIONS 30X\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 30); }},
    {"WordsAfterValueIgnored", "MAXSESSIONS 40 more words\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 40); }},
    {"ValueBeyond32BitsRefused", "MAXSESSIONS 2147483648\n", kBad,
     [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 25); }},
    {"ValueNeverWrapsModulo32Bits", "MAXSESSIONS 4294967346\n", kBad,
     [](auto& o, auto&) { EXPECT_EQ(o.maxSessions, 25); }},
    {"ExpintervalWithoutValueIsZero", "EXPINTERVAL\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.expInterval, 0); }},
    {"ExpintervalWordNotANumber", "EXPINTERVAL X\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.expInterval, 24); }},
    {"ZeroNeedsAllDigits", "EXPINTERVAL 0X\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.expInterval, 24); }},
    {"IdletimeoutLargest", "IDLETIMEOUT 35791394\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.idleTimeout, 35791394); }},
    {"IdletimeoutOneAbove", "IDLETIMEOUT 35791395\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.idleTimeout, 15); }},
    {"PmcachelimitNoneAnyCase", "PMCACHELIMIT 100\nPMCACHELIMIT *none*\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.pmCacheLimit, -1); }},
    {"PmcachelimitNumber", "PMCACHELIMIT 100\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.pmCacheLimit, 100); }},
    {"PmcachelimitLongNumber", "PMCACHELIMIT 1000000\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.pmCacheLimit, 1000000); }},
    {"StatusmsgcntStoredTimes1000", "STATUSMSGCNT 5\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.statusMsgCnt, 5000); }},
    {"ThroughputBothForms", "THROUGHPUTDATATHRESHOLD 99999999\n", {},
     [](auto& o, auto&) {
       // One line fills two fields: a plain integer and a 64-bit value split into a low and a high
       // word. 99999999 fits the low word, so the high word stays 0.
       EXPECT_EQ(o.throughputDataThreshold, 99999999);
       EXPECT_EQ(o.throughputDataThreshold64.lo, 99999999u);
       EXPECT_EQ(o.throughputDataThreshold64.hi, 0u);
     }},
    {"ThroughputOneAboveLeavesBoth", "THROUGHPUTDATATHRESHOLD 100000000\n", kBad,
     [](auto& o, auto&) {
       // The limit is tested before either form is stored, so the two can never disagree after a
       // refused line.
       EXPECT_EQ(o.throughputDataThreshold, 0);
       EXPECT_EQ(o.throughputDataThreshold64.lo, 0u);
     }},
    {"ScratchvolerrorRejectedSetsOne", "SCRATCHVOLERROR 5\nSCRATCHVOLERROR 21\n", kBad,
     [](auto& o, auto&) { EXPECT_EQ(o.scratchVolError, 1); }},
    {"DriveacquireretryNever", "DRIVEACQUIRERETRY NEVER\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.driveAcquireRetry, -1); }},
    {"DriveacquireretryForever", "DRIVEACQUIRERETRY 5\nDRIVEACQUIRERETRY forever\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.driveAcquireRetry, 0); }},
    {"DriveacquireretryNumber", "DRIVEACQUIRERETRY 9999\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.driveAcquireRetry, 9999); }},

    // Keyword values
    {"SfcallcaFalse", "SFCALLCA FALSE\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.sfCallCa, 0); }},
    {"SfcallcaAbbreviatedF", "SFCALLCA f\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.sfCallCa, 0); }},
    {"SfcallcaYesIsBad", "SFCALLCA YES\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.sfCallCa, 1); }},
    {"YesNoAbbreviated", "EXPQUIET Y\nDISABLESCHEDS ye\n", {},
     [](auto& o, auto&) {
       // One letter and two letters, in upper or lower case, are both enough for YES.
       EXPECT_EQ(o.expQuiet, 1);
       EXPECT_EQ(o.disableScheds, 1);
     }},
    {"YesNoMissingWord", "EXPQUIET\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.expQuiet, 0); }},
    {"OnOffNeedsTwoLetters", "CONTEXTMESSAGING O\nCLIENTSUMMARYSTATISTICS OF\n", kBad,
     [](auto& o, auto&) {
       // A lone O could begin ON or OFF, so it is refused and the default 2 stays. OF is enough
       // for OFF: the row expects only one group of messages, which belongs to the first line.
       EXPECT_EQ(o.contextMessaging, 2);
       EXPECT_EQ(o.clientSummaryStatistics, 0);
     }},
    {"QncUtf8EventAnyWord", "QNCUTF8EVENT on\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.qncUtf8Event, 1); }},
    {"DbpageshadowBadWordLeavesNo", "DBPAGESHADOW YES\nDBPAGESHADOW MAYBE\n", kBad,
     [](auto& o, auto&) { EXPECT_EQ(o.dbPageShadow, 0); }},
    {"MirrorModes", "MIRRORREAD DB VERIFY\nMIRRORWRITE LOG SEQUENTIAL\nMIRRORWRITE db p\n", {},
     [](auto& o, auto&) {
       // The first word chooses the database or the log, the second the mode, and each pair has
       // its own field. VERIFY for DB therefore leaves the log's read field at 0, SEQUENTIAL turns
       // the log's write field from its default 1 to 0, and the single letter p is enough to set
       // the database's write field to 1.
       EXPECT_EQ(o.dbMirrorRead, 1);
       EXPECT_EQ(o.logMirrorRead, 0);
       EXPECT_EQ(o.logMirrorWrite, 0);
       EXPECT_EQ(o.dbMirrorWrite, 1);
     }},
    {"MirrorBadVolume", "MIRRORREAD DISK VERIFY\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.dbMirrorRead, 0); }},
    {"MirrorBadMode", "MIRRORREAD LOG FAST\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.logMirrorRead, 0); }},
    {"QueryauthWords", "QUERYAUTH OPERATOR\nQUERYAUTH st\n", {}, [](auto& o, auto&) { EXPECT_EQ(o.queryAuth, 4); }},
    {"QueryauthOneLetterIsBad", "QUERYAUTH S\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.queryAuth, 0); }},

    // Flags without a value
    {"FlagOptions", "NLSOFF\nNOPREEMPT\nVERBCHECK\nTBOPQUEUE\nNOMIGRRECL\n_RBS_\nSHOWWEBPANEL\nNOAGENTCONNECTION\n", {},
     [](auto& o, auto&) {
       // Eight keywords stand in the file and seven fields are checked. NOAGENTCONNECTION is
       // covered only by the message list, which shows that the line was accepted.
       EXPECT_EQ(o.unicodeEnabled, 0);
       EXPECT_EQ(o.noPreempt, 1);
       EXPECT_EQ(o.verbCheck, 1);
       EXPECT_EQ(o.tbOpQueue, 0);
       EXPECT_EQ(o.migrReclAllowed, 0);
       EXPECT_EQ(o.rbs, 1);
       EXPECT_EQ(o.showWebPanel, 1);
     }},
    {"RiskCompression", "RISK.COMPRESSION.CORRUPTION\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.compressionRisk, 99); }},
    {"UselargebuffersThroughPlatform", "USELARGEBUFFERS NO\n", {},
     [](auto& o, auto&) { EXPECT_EQ(o.useLargeBuffers, 0); }},

    // Texts and files
    {"TextOptions", "LANGUAGE en_US\nALIASHALT STOPNOW\nSERVERNAME agent_1\n", {},
     [](auto& o, auto&) {
       // Case is treated differently per option: the language keeps the letters as written, while
       // the server name is stored in upper case.
       EXPECT_STREQ(o.language, "en_US");
       EXPECT_STREQ(o.aliasHalt, "STOPNOW");
       EXPECT_STREQ(o.serverName, "AGENT_1");
     }},
    {"TextTooLong", "LANGUAGE ABCDEFGHIJKLMNOPQ\n", kBad, [](auto& o, auto&) { EXPECT_STREQ(o.language, "AMENG"); }},
    {"DevconfigListInFileOrder", "DEVCONFIG first.cfg\nDEVCONFIG second.cfg\n", {},
     [](auto& o, auto&) { EXPECT_EQ(ListOf(o.devConfig), (std::vector<std::string>{"first.cfg", "second.cfg"})); }},
    {"VolhistoryBothSpellings", "VOLH v1.hist\nVOLUMEHISTORY v2.hist\n", {},
     [](auto& o, auto&) { EXPECT_EQ(ListOf(o.volHistory), (std::vector<std::string>{"v1.hist", "v2.hist"})); }},
    {"DevconfigWithoutName", "DEVCONFIG\n", kBad, [](auto& o, auto&) { EXPECT_EQ(o.devConfig, nullptr); }},
    {"NullPoolNamesByFullKeyword", "NULLPOOLNAME P0\nNULLPOOLNAME1 P1\nNULLPOOLNAME10 P10\nNULLPOOLNAME16 P16\n", {},
     [](auto& o, auto&) {
       // The keyword without a number fills slot 0. NULLPOOLNAME1 is also the beginning of
       // NULLPOOLNAME10 and NULLPOOLNAME16, so matching these by abbreviation could put a name in
       // the wrong slot; the empty slot 2 shows that nothing spilled over.
       EXPECT_STREQ(o.nullPoolNames[0], "P0");
       EXPECT_STREQ(o.nullPoolNames[1], "P1");
       EXPECT_STREQ(o.nullPoolNames[10], "P10");
       EXPECT_STREQ(o.nullPoolNames[16], "P16");
       EXPECT_STREQ(o.nullPoolNames[2], "");
     }},
    {"ShadowFileReachedByAbbreviation", "DBPAGESHADOWF shadow.bdt\nDBPAGES YES\n", {},
     [](auto& o, auto&) {
       // DBPAGESHADOW is itself the beginning of DBPAGESHADOWFILE-like spellings, so the extra F
       // is what selects the file name, while the shorter DBPAGES goes to the yes/no option.
       EXPECT_STREQ(o.dbPageShadowFile, "shadow.bdt");
       EXPECT_EQ(o.dbPageShadow, 1);
     }},

    // Trace lines (the trace calls themselves belong to the trace facility)
    {"TraceWithoutWord", "TRACE\n", kBad, nullptr},
    {"TraceUnknownWord", "TRACE BOGUS\n", kBad, nullptr},
    {"TraceEndNeedsThreeLetters", "TRACE EN\n", kBad, nullptr},

    // Platform options
    {"TcpportBelowRange", "TCPPORT 80\n", kBadRefused, [](auto&, auto& p) { EXPECT_EQ(p.tcpPort, 1500); }},
    {"TcpportNeverWraps", "TCPPORT 67036\n", kBadRefused, [](auto&, auto& p) { EXPECT_EQ(p.tcpPort, 1500); }},
    {"TcpportOverflow", "TCPPORT 4294968796\n", kBadRefused, [](auto&, auto& p) { EXPECT_EQ(p.tcpPort, 1500); }},
    {"TcpportTaken", "TCP 1600\n", {}, [](auto&, auto& p) { EXPECT_EQ(p.tcpPort, 1600); }},
    {"HttpportRefused", "HTTPPORT 40000\n", kBadRefused, [](auto&, auto& p) { EXPECT_EQ(p.httpPort, 1580); }},
    {"HttpsportBadButTaken", "HTTPSPORT 0\n", kBad, [](auto&, auto& p) { EXPECT_EQ(p.httpsPort, 1543); }},
    {"TcpwindowsizeKilobytes", "TCPWINDOWSIZE 64\n", {}, [](auto&, auto& p) { EXPECT_EQ(p.tcpWindowSize, 65536); }},
    {"TcpwindowsizeWordIsZero", "TCPWINDOWSIZE 64\nTCPWINDOWSIZE X\n", {},
     [](auto&, auto& p) { EXPECT_EQ(p.tcpWindowSize, 0); }},
    {"TcpbufsizeOutOfRangeTaken", "TCPBUFSIZE 65\n", kBad, [](auto&, auto& p) { EXPECT_EQ(p.tcpBufSize, 16384); }},
    {"TcpnodelayBadRefusedSilently", "TCPNODELAY MAYBE\n", kUnknown, [](auto&, auto& p) { EXPECT_EQ(p.tcpNoDelay, 1); }},
    {"TcpnodelayNo", "TCPNODELAY n\n", {}, [](auto&, auto& p) { EXPECT_EQ(p.tcpNoDelay, 0); }},
    {"CommmethodHttpKeepsDefault", "COMMMETHOD HTTP\n", {},
     [](auto&, auto& p) {
       // HTTP is added beside the default method and does not replace it, unlike NONE in the next
       // row.
       EXPECT_EQ(p.commMethods[PS_COMM_DEFAULT], 1);
       EXPECT_EQ(p.commMethods[PS_COMM_HTTP], 1);
       EXPECT_EQ(p.commMethods[PS_COMM_HTTPS], 0);
     }},
    {"CommmethodNoneClearsDefault", "COMMMETHOD NONE\n", {},
     [](auto&, auto& p) {
       // NONE sets a flag of its own and also clears the default, so code that looks at the
       // methods sees both changes.
       EXPECT_EQ(p.commMethods[PS_COMM_DEFAULT], 0);
       EXPECT_EQ(p.commMethods[PS_COMM_NONE], 1);
     }},
    {"CommmethodLinesAdd", "COMMMETHOD tcp\nCOMMMETHOD HTTPS\nCOMMMETHOD SNMP\n", {},
     [](auto&, auto& p) {
       // Each line adds a method and keeps those from earlier lines, but the default flag does not
       // survive this combination. HTTP stays 0, so HTTPS does not bring it in.
       EXPECT_EQ(p.commMethods[PS_COMM_DEFAULT], 0);
       EXPECT_EQ(p.commMethods[PS_COMM_TCPIP], 1);
       EXPECT_EQ(p.commMethods[PS_COMM_HTTPS], 1);
       EXPECT_EQ(p.commMethods[PS_COMM_SNMP], 1);
       EXPECT_EQ(p.commMethods[PS_COMM_HTTP], 0);
     }},
    {"CommmethodUnknownOnly902", "COMMMETHOD SHAREDMEM\n", kUnknown,
     [](auto&, auto& p) { EXPECT_EQ(p.commMethods[PS_COMM_SHMEM], 0); }},
    {"TapeexpireFiveDigits", "TAPEEXPIRE 04100\n", {}, [](auto&, auto& p) { EXPECT_EQ(TapeExpire(p), " 04100"); }},
    {"TapeexpireSixDigits", "TAPEEXPIRE 204100\n", {}, [](auto&, auto& p) { EXPECT_EQ(TapeExpire(p), "204100"); }},
    {"TapeexpireSevenDigits", "TAPEEXPIRE 1234567\n", kBad,
     [](auto&, auto& p) { EXPECT_EQ(TapeExpire(p), " 99365"); }},
    {"TapeexpireDay367", "TAPEEXPIRE 04367\n", kBad, [](auto&, auto& p) { EXPECT_EQ(TapeExpire(p), " 99365"); }},
    {"TapeexpireDay000", "TAPEEXPIRE 04000\n", kBad, [](auto&, auto& p) { EXPECT_EQ(TapeExpire(p), " 99365"); }},
    {"ExactYesNoTaken", "AUTOLABELSCRATCHTAPES YES\nSHAREDLIBIDLE yes\nACSAUDIT YES\n", {},
     [](auto&, auto& p) {
       // These options take the whole word in either case. The next row shows that a lone Y,
       // enough for EXPQUIET, is reported and refused here.
       EXPECT_EQ(p.autoLabelScratchTapes, 1);
       EXPECT_EQ(p.sharedLibIdle, 1);
       EXPECT_EQ(p.acsAudit, 1);
     }},
    {"ExactYesNoNoAbbreviation", "AUTOLABELSCRATCHTAPES Y\n", kBadRefused,
     [](auto&, auto& p) { EXPECT_EQ(p.autoLabelScratchTapes, 0); }},
    {"FileexitKeepsAppend", "FILEEXIT YES /var/log/events.log\n", {},
     [](auto&, auto& p) {
       // The words are start switch, file name and an optional mode. With the mode left out, the
       // default APPEND stays.
       EXPECT_STREQ(p.fileExitName, "/var/log/events.log");
       EXPECT_EQ(p.fileExitMode, PS_EXIT_APPEND);
       EXPECT_EQ(p.receiverStart[PS_RCV_FILE], 1);
     }},
    {"FileexitReplace", "FILEEXIT N events.log REPLACE\n", {},
     [](auto&, auto& p) {
       // The third word changes the mode, and N switches the receiver off although it starts at 1.
       // The name and mode are still taken for a receiver that is off.
       EXPECT_EQ(p.fileExitMode, PS_EXIT_REPLACE);
       EXPECT_EQ(p.receiverStart[PS_RCV_FILE], 0);
     }},
    {"FileexitBadModeRefused", "FILEEXIT YES events.log OVERWRITE\n", kBadRefused,
     [](auto&, auto& p) {
       // A bad mode drops the file name too, and the receiver ends at 0 although the line says YES
       // and the default is 1. A refused line thus switches the receiver off instead of leaving it
       // alone.
       EXPECT_STREQ(p.fileExitName, "");
       EXPECT_EQ(p.receiverStart[PS_RCV_FILE], 0);
     }},
    {"FileexitWithoutName", "FILEEXIT YES\n", kBad, [](auto&, auto& p) { EXPECT_EQ(p.receiverStart[PS_RCV_FILE], 0); }},
    {"FiletextexitOwnFields", "FILETEXTEXIT YES text.log PRESERVE\n", {},
     [](auto&, auto& p) {
       // The text variant has its own name and mode; the empty fileExitName shows that the two
       // options do not share fields.
       EXPECT_STREQ(p.fileTextExitName, "text.log");
       EXPECT_EQ(p.fileTextExitMode, PS_EXIT_PRESERVE);
       EXPECT_STREQ(p.fileExitName, "");
     }},
    {"UserexitBadStartWordStillReadsName", "USEREXIT MAYBE exitmod\n", kBad,
     [](auto&, auto& p) {
       // The bad start word is reported and switches the receiver off, but reading goes on to the
       // next word, so the name is stored. The line is not refused, hence no 902.
       EXPECT_STREQ(p.userExitName, "exitmod");
       EXPECT_EQ(p.receiverStart[PS_RCV_USEREXIT], 0);
     }},
    {"SnmpHeartbeatBadClearsReceiver", "SNMPHEARTBEATINTERVAL 1441\n", kBad,
     [](auto&, auto& p) {
       // The interval is not changed by the bad number, but the receiver, on by default, is
       // switched off.
       EXPECT_EQ(p.snmpHeartbeatInterval, 5);
       EXPECT_EQ(p.receiverStart[PS_RCV_SNMP], 0);
     }},
    {"SnmpHostUpperCased", "SNMPSUBAGENTHOST snmp.local\nSNMPSUBAGENT ignored\n", {},
     [](auto&, auto& p) { EXPECT_STREQ(p.snmpSubagentHost, "SNMP.LOCAL"); }},
    {"QncportBadRefused", "QNCPORT 40000\n", kBadRefused,
     [](auto&, auto& p) {
       // A bad port costs more than the port: the event console receiver is switched off as well,
       // and the line is reported twice.
       EXPECT_EQ(p.qncPort, 0);
       EXPECT_EQ(p.receiverStart[PS_RCV_EVENT_CONSOLE], 0);
     }},
    {"UniqueEventsExactlyYes", "UNIQUEQNCEVENTS yes\nUNIQUEKPXQNCEVENTS Y\n", {},
     [](auto&, auto& p) {
       // Case does not matter but the full word does. Y is no error here; it gives no message and
       // simply counts as not yes. In the next row the longer word ALWAYS is refused and also
       // clears the 1 stored by the line before it.
       EXPECT_EQ(p.uniqueQncEvents, 1);
       EXPECT_EQ(p.uniqueKpxQncEvents, 0);
     }},
    {"UniqueEventsTooLong", "UNIQUEQNCEVENTS YES\nUNIQUEQNCEVENTS ALWAYS\n", kBadRefused,
     [](auto&, auto& p) { EXPECT_EQ(p.uniqueQncEvents, 0); }},
    {"QncBeginEventLoggingNo", "QNCBEGINEVENTLOGGING NO\n", {},
     [](auto&, auto& p) { EXPECT_EQ(p.receiverStart[PS_RCV_EVENT_CONSOLE], 0); }},
    {"AcsOptions", "ACSACCESSID operator7\nACSTIMEOUTX 30\nACSTIMEOUTX 101\n", kBad,
     [](auto&, auto& p) {
       // The access id keeps its lower case. 101 is refused and the 30 from the line before stays,
       // so a bad timeout does not fall back to a default.
       EXPECT_STREQ(p.acsAccessId, "operator7");
       EXPECT_EQ(p.acsTimeout, 30);
     }},
    {"UnknownKeyword", "NOSUCHOPTION 5\n", kUnknown, nullptr},
};

// Runs one table row: reads its text as an option file, compares the messages, then lets the row's
// own check look at the stored values.
TEST_P(OptionLineTest, StoresAndReports) {
  const LineCase& c = GetParam();
  const std::string console = ReadFile(c.file);
  // 900 comes first on every read that finds its file, so the rows leave it out. The comparison
  // covers order and number, so an additional message fails the row just as a missing one does.
  std::vector<int> expected = {900};
  expected.insert(expected.end(), c.messages.begin(), c.messages.end());
  EXPECT_EQ(MessageNumbers(console), expected) << console;
  // Calling an empty std::function throws, so rows without a check must be skipped here.
  if (c.check) c.check(*server_, *platform_);
}

// The name function replaces the default numbering, so a failing row can be found, and run alone,
// by its name.
INSTANTIATE_TEST_SUITE_P(Lines, OptionLineTest, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The line display
// ---------------------------------------------------------------------------

// The lines of the console from the first that contains `text`.
std::vector<std::string> From(const std::string& console, const std::string& text) {
  std::vector<std::string> lines = Lines(console);
  // When no line contains the text the result is an empty vector. Callers therefore assert the
  // size before they index into it; with an EXPECT the test would go on and read past the end.
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  return std::vector<std::string>(it, lines.end());
}

// A console line without its message identifier ("BQX0907I ").
std::string Text(const std::string& line) { return line.size() >= 9 && line.rfind("BQX", 0) == 0 ? line.substr(9) : line; }

TEST_F(OptionFileTest, BadValueShowsTheLineWithAMarkerUnderTheValue) {
  // The bad line is the third, after a comment and a good option, so the number in the display
  // shows that those lines are counted too.
  const std::string console = ReadFile("* options\nCOMMTIMEOUT 30\n  maxsessions 1   \n");
  std::vector<std::string> display = From(console, "BQX0906I");
  ASSERT_GE(display.size(), 3u) << console;
  EXPECT_NE(display[0].find("line 3"), std::string::npos) << display[0];
  EXPECT_EQ(Text(display[1]), "  maxsessions 1");  // trailing blanks removed
  // The value stands after 2 blanks, 11 letters and 1 blank, so 14 dots come before the marker.
  // The marker line is as long as the line without its trailing blanks.
  EXPECT_EQ(Text(display[2]), "..............|");
  // The file has the keyword in lower case, so the upper-case form cannot come from the displayed
  // line and must be in the message text.
  EXPECT_NE(console.find("MAXSESSIONS"), std::string::npos);  // the keyword in full
}

TEST_F(OptionFileTest, UnknownOptionMarksTheKeyword) {
  const std::string console = ReadFile("  NOSUCH 1\n");
  std::vector<std::string> display = From(console, "BQX0906I");
  ASSERT_GE(display.size(), 3u) << console;
  EXPECT_EQ(Text(display[1]), "  NOSUCH 1");
  // For an unknown option the marker stands under the first letter of the keyword, not under the
  // value, and dots fill up the rest of the 10 characters.
  EXPECT_EQ(Text(display[2]), "..|.......");
}

TEST_F(OptionFileTest, MissingValueMarksNothing) {
  const std::string console = ReadFile("EXPQUIET\n");
  std::vector<std::string> display = From(console, "BQX0906I");
  ASSERT_GE(display.size(), 3u) << console;
  // With no value there is no column to mark: eight dots for the eight letters of EXPQUIET and no
  // bar.
  EXPECT_EQ(Text(display[2]), "........");
}

TEST_F(OptionFileTest, LongLineIsReadInPiecesAndCounted) {
  // 1600 characters: a comment of 1500, then 100 more read as a line of
  // their own (an unknown word); the next physical line is line 3.
  std::string longLine = "*" + std::string(1499, 'c') + std::string(100, 'Z');
  const std::string console = ReadFile(longLine + "\nMAXSESSIONS 1\n");
  // The comment piece gives no message. The 902 group belongs to the Z piece and the 901 group to
  // MAXSESSIONS 1.
  EXPECT_EQ(MessageNumbers(console), (std::vector<int>{900, 902, 906, 907, 908, 901, 906, 907, 908})) << console;
  std::vector<std::string> unknown = From(console, "BQX0906I");
  ASSERT_GE(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("line 2"), std::string::npos) << unknown[0];
  // The console now holds two displays and From stops at the first 906, so the text is cut at the
  // 901 message to reach the second one.
  std::vector<std::string> badDisplay = From(std::string(console, console.find("BQX0901E")), "BQX0906I");
  ASSERT_GE(badDisplay.size(), 2u);
  EXPECT_NE(badDisplay[0].find("line 3"), std::string::npos) << badDisplay[0];
  EXPECT_EQ(Text(badDisplay[1]), "MAXSESSIONS 1");
}

TEST_F(OptionFileTest, BadLinesNeverStopTheReading) {
  // The good lines come last and set values different from the defaults, so they can only be
  // stored if reading went on past all three bad lines.
  const std::string console = ReadFile("MAXSESSIONS 1\nbogus\nTCPPORT 80\nMAXSESSIONS 60\nTCPPORT 1700\n");
  EXPECT_EQ(server_->maxSessions, 60);
  EXPECT_EQ(platform_->tcpPort, 1700);
  // One 900 and four groups of four: MAXSESSIONS 1 and bogus give one group each, TCPPORT 80 gives
  // two.
  EXPECT_EQ(MessageNumbers(console), (std::vector<int>{900, 901, 906, 907, 908, 902, 906, 907, 908, 901, 906, 907, 908, 902, 906,
                                                 907, 908}));
}

TEST_F(OptionFileTest, TraceStatementsAreAccepted) {
  // What the trace calls report is the trace facility's; the option reader
  // only must not refuse these lines.
  const std::string console =
      ReadFile("TR ENABLE SESSION TXN\nTRACE DISA TXN\nTRACE B trace.out MAXSIZE=5\nTRACE V MAXSIZE=-3\n"
               "TRACE Q\nTRACE L\nTRACE FL\nTRACE END\nTRACE BEGIN\n");
  // Only the absence of the two refusals is checked, so messages from the trace calls may change
  // freely. The accepted forms include short words such as B, Q and FL, a negative MAXSIZE and
  // BEGIN without a file name; the table covers the refused EN.
  EXPECT_FALSE(Issued(console, 901)) << console;
  EXPECT_FALSE(Issued(console, 902)) << console;
}

TEST_F(OptionFileTest, RiskCompressionWarnsOnTheConsole) {
  // The table row for the same option expects only 900, so this warning does not appear among the
  // collected message numbers and has to be found by its text.
  std::string console = ReadFile("RISK.COMPRESSION.CORRUPTION\n");
  std::replace(console.begin(), console.end(), '\n', ' ');  // the console wraps long lines
  EXPECT_NE(console.find("WARNING: RISK.COMPRESSION.CORRUPTION has been specified in the server options file"),
            std::string::npos)
      << console;
}

// ---------------------------------------------------------------------------
// The program reads its option file at start-up
// ---------------------------------------------------------------------------

// The server directory holds the message repository and the option file.
TEST(OptionFileProgram, StartUpReadsTheOptionFileOfTheServerDirectory) {
  zoztest::TempDir dir;
  // The program runs with the temporary directory as its server directory, so the message files
  // are copied there from the build directory. Binary mode keeps their bytes unchanged.
  for (const char* repository : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::ifstream in(std::string(ZOZ_BINARY_DIR) + "/" + repository, std::ios::binary);
    std::ofstream out(dir.file(repository), std::ios::binary);
    out << in.rdbuf();
  }
  // The first line is there to cause the 901 group; the other three are valid, so a 902 would mean
  // that one of them was not recognized. DEVCONFIG names the file written next.
  dir.write("kvosta.opt", "MAXSESSIONS 1\nCOMMTIMEOUT 30\nCOMMMETHOD NONE\nDEVCONFIG devcnfg.out\n");
  dir.write("devcnfg.out", zoztest::AgentDevconfigText("AGENT1"));
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.timeoutMs = 60000;
  // The last argument 0 keeps a value already in the environment, so a caller can choose another
  // program to test.
  setenv("ZOZ_PROGRAM", ZOZ_PROGRAM_PATH, 0);
  zoztest::ProcResult result = zoztest::RunProgram({}, options);  // no mode word: NORMAL
  // Both streams are joined, so the checks do not depend on which one a message was written to.
  const std::string out = result.out + result.err;
  // Adds the exit status and signal to each failure below, which tells a crash or a timeout from a
  // missing message.
  SCOPED_TRACE("status " + std::to_string(result.status) + " signal " + std::to_string(result.signal));
  EXPECT_TRUE(Issued(out, 900)) << out;
  EXPECT_TRUE(Issued(out, 901)) << out;
  EXPECT_TRUE(Issued(out, 906)) << out;
  EXPECT_TRUE(Issued(out, 907)) << out;
  EXPECT_TRUE(Issued(out, 908)) << out;
  EXPECT_FALSE(Issued(out, 902)) << out;
  // A bad line does not stop the start: the start-up goes on and, with no
  // database server to reach, ends the process with -1 (status 255).
  EXPECT_EQ(result.status, 255) << out;
}

}  // namespace
