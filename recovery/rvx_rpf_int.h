// Declarations shared by the files of the recovery plans kept on target
// servers: the stanza table, the query descriptor of QUERY RPFILE and
// QUERY RPFCONTENT, the reader of a stored plan object and the error
// mappers. See recovery/README.md ("Plans on a target server").
#pragma once
#include <cstdint>

#include "kernel/date.h"
#include "kernel/out.h"
#include "server/sv_planfile.h"

struct admCmdDesc;
struct tmTxnDesc;

constexpr int RVX_STANZA_ROWS = 29;
constexpr int RVX_MAX_STANZAS = 31;
constexpr int RVX_OBJ_HEADER_MAX = 32767;

// The stanza table: the display name of a row (empty outside 0 to 28).
const char* RvxStanzaDisplayName(int row);
// 0 and the first row whose name in `column` (0 display, 1 UNIX, 2 NT,
// 3 ZPR, 4 KR900) equals `name` in upper case; -1 when none does.
int RvxGetStanzaRowNum(const char* name, int column, int* number);
// The row's name in the column (256 bytes), empty when the platform's plans
// have no such stanza.
void RvxGetStanzaName(int number, int column, char* buffer);
// The column of a plan header's platform name, -1 for an unknown one.
int RvxPlatformColumn(const char* platform);
int RvxAddToStanzaList(PlanFileStanzaList* list, const char* name, int number);
// The ZPR group stanzas placed around "RECOVERY.RVXODE": 0 with the number
// added, -1 when memory ran out.
int RvxAddZprGroupStanzas(PlanFileStanzaList* list, int* added);
// Reports each stanza never begun (message 6938, after the separator when
// `completed` stanzas were printed) and frees the list.
void RvxFreeStanzaList(PlanFileStanzaList* list, OutputStream* stream, const char* command, int completed);
// The list of the requested stanzas in the plan's platform: 0; 7 an
// unknown platform; 30.
int RvxBuildStanzaList(const int* numbers, int count, const char* platform, PlanFileStanzaList* list);
// Up to 31 comma-separated display names (an item beginning with "*": the
// whole plan, count 0): 0, or -1 with the unknown item in `bad`.
int RvxParseStanzaNames(const char* text, int* numbers, int* count, char* bad, int badSize);
// The plan's date and time from the last 15 characters of its object name
// ("YYYYMMDD.HHMMSS" after a "."): 0, or 12 when they are not such a stamp.
int RvxGetDateTime(const char* name, PackedDate* date);
int IsSelfDescribingVerb(int verb);

// The reader of a stored plan object: the object header (of the size the
// inventory gives, 0 for none), the 8-byte volume header and the 255-byte
// plan header are gathered from the pieces whatever their sizes, checked,
// and only the plan's own bytes go on to the sink.
using RvxPlanSink = int (*)(void* context, const unsigned char* data, int length);
struct RvxPlanReader {
  int objectHeaderSize;
  uint64_t objectSize;  // 0: not known
  int (*onHeader)(void* context, const char* platform);
  unsigned char head[RVX_OBJ_HEADER_MAX + 8 + 255];
  int have;
  int headerDone;
  int failed;
  uint64_t planSize;
  uint64_t passed;
  char platform[16];
};
void RvxPlanReaderInit(RvxPlanReader* reader, int objectHeaderSize, uint64_t objectSize);
// 0, or -1 after a diagnostic (then for every later piece too).
int RvxPlanReaderFeed(RvxPlanReader* reader, const unsigned char* data, int length, RvxPlanSink sink,
                      void* context);
// 0 when the headers came and exactly the plan size followed, else -1.
int RvxPlanReaderEnd(RvxPlanReader* reader);

// The descriptor of one QUERY RPFILE or QUERY RPFCONTENT.
struct RvxQrpfDesc {
  tmTxnDesc* transaction;
  OutputStream* stream;
  const char* command;
  const char* planName;  // QUERY RPFCONTENT
  const char* devClass;  // the source side
  const char* nodeName;  // the target side
  int format;            // 1 standard, 2 detailed, 4 detailed for the web interface
  int kind;              // 0 RPF, 1 RPFS, 2 both
  char targetServer[65];
  int tableBegun;
  int rows;
  int requested[RVX_MAX_STANZAS];
  int requestedCount;
  PlanFileStanzaList stanzas;
  PlanFileQuery* text;   // the display of the plan's text
  RvxPlanReader* reader;
  int sendFailed;
};

int RvxErrMsgForADM(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForBF(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForRVX(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForIC(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForIM(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForPM(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForPVR(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForSM(int rc, const RvxQrpfDesc* d);
int RvxErrMsgForSS(int rc, const RvxQrpfDesc* d);

// The entry points: a return code of the command table.
int rvxQueryRPFile(admCmdDesc* command, int format, const char* devClass, const char* nodeName, int kind);
int rvxQueryRPFcontent(admCmdDesc* command, const char* planName, const char* devClass, const char* nodeName,
                       const char* stanzas);
