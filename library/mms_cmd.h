// The commands of media management: the library, drive, mount, request,
// device-driver trace and media command handlers, their shared helpers and
// PvrTranslateResult (library/mms_commands.cpp, library/mms_media_cmds.cpp,
// library/mms_show.cpp), and what they call of the library layer.
#pragma once

#include <cstdint>
#include <string>

#include "library/mm.h"

struct OutputStream;
struct admCmdDesc;
struct tmTxnDesc;

namespace mm::cmd {

// The text helpers of the command handlers (library/mms_commands.cpp): a
// copy of the text (null: empty) with a to z upper-cased; token `index` of
// the command, "" past its tokens.
std::string Upper(const char* text);
const char* Token(const admCmdDesc* command, int index);
// An authority result as the command's code: RC_OK; RC_NOAUTH after 2035
// when refused; else RC_ERROR after 2032.
int Authority(admCmdDesc* command, int result);
// Message `number` with the command's name (and `insert`): RC_SYNTAX.
int Refuse(admCmdDesc* command, int number);
int Refuse(admCmdDesc* command, int number, const char* insert);
// QUERY DRIVE and QUERY LIBVOLUME: the FORMAT keyword and the patterns of
// tokens 2 (the library) and 3, upper-cased and encoded (null when not
// given), handed to `query`: RC_OK, or the refusal or failure after its
// message.
int QueryTwoPatterns(admCmdDesc* command,
                     int (*query)(tmTxnDesc* t, OutputStream* out, int level, const char* first, const char* second));

}  // namespace mm::cmd

// SHOW FIXWORMLABELS: the WORM labels of a SCSI library's volumes repaired,
// reported on the output.
void ScsiFixWormLabel(OutputStream* output, const char* library);
// Rewrites the device configuration files in a transaction of its own
// (library/mms_show.cpp).
void MmsRefreshDevconfigFile();

// ===========================================================================
// Library, drive, mount, request and media commands (library/mms_commands.cpp,
// library/mms_media_cmds.cpp)
// ===========================================================================
//
// Every handler takes the command descriptor, checks authority first, then
// its tokens, and returns a CommandRCTable code after its messages.

// The attribute names of messages: "" for a bit that has none.
const char* LibAttribString(int bit);
const char* DriveAttribString(int bit);
// Positional tokens (verb and object counted) from `minimum` to `maximum`,
// keywords only when `keywordsAllowed`: 0, or 3 after 2024, 2022 or 2020.
int CheckSyntax(admCmdDesc* command, int minimum, int maximum, int keywordsAllowed);
// Operator or storage authority of the command's administrator: 0, or 9
// after 2035, or 4 after 2032.
int VerifyOperator(admCmdDesc* command);
int VerifyStorage(admCmdDesc* command);

int pvrCmdQMount(admCmdDesc* command);
int pvrCmdDismountVolume(admCmdDesc* command);
int pvrCmdDdtStart(admCmdDesc* command);
int pvrCmdDdtEnd(admCmdDesc* command);
int pvrCmdDdtGet(admCmdDesc* command);
int mmsCmdQRequest(admCmdDesc* command);
int mmsCmdCancelRequest(admCmdDesc* command);
int mmsCmdReply(admCmdDesc* command);
int mmsCmdDefineLib(admCmdDesc* command);
int mmsCmdUpdateLib(admCmdDesc* command);
int mmsCmdDeleteLib(admCmdDesc* command);
int mmsCmdQLib(admCmdDesc* command);
int mmsCmdAuditLib(admCmdDesc* command);
int mmsCmdDefineDrive(admCmdDesc* command);
int mmsCmdUpdateDrive(admCmdDesc* command);
int mmsCmdDeleteDrive(admCmdDesc* command);
int mmsCmdQDrive(admCmdDesc* command);
int mmsCmdCleanDrive(admCmdDesc* command);
int mmsCmdMoveMedia(admCmdDesc* command);
int mmsCmdQueryMedia(admCmdDesc* command);
// The library-volume commands (library/mms_libvol_cmds.cpp).
int mmsCmdCheckin(admCmdDesc* command);
int mmsCmdCheckout(admCmdDesc* command);
int mmsCmdLabel(admCmdDesc* command);
int mmsCmdQLibVol(admCmdDesc* command);
int mmsCmdUpdateLibVol(admCmdDesc* command);
// VOLRANGE's text "first,last" into `range` (prefix, suffix, name length,
// low and high number): 0, or 3 after message 8825 or 8822.
int ParseVolRange(admCmdDesc* command, const char* text, VolRange* range);
// VOLLIST=FILE:name: the names of a regular file (never one reached through
// a symbolic link), one a line, upper-cased and each once, appended to
// `*list` and counted in `*count`; empty lines and lines beginning with "*"
// are passed over, and a line longer than a volume name is refused with
// message 2345 and passed over. 0, or 1 after message 2475 or 2026.
int GetFileList(const char* fileName, slist* list, int32_t* count, admCmdDesc* command);

// One administrator message (at most) for a media-management or device-layer
// failure code, and the command's return code. `library`, `drive` and
// `volume` may be null; `libType` names the library type of 150, 158, 162,
// 166 and 182; `attribute` is the attribute bit of 160 to 167. A null
// descriptor gives the return code without a message. The shorter forms
// pass no volume and no attribute.
int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive, const char* volume,
                       int libType, int attribute);
int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive);

// What the command handlers call of the definitions and the processes:
// the keyword parsers of DEFINE and UPDATE LIBRARY and DRIVE (0, or the
// command's code after its message), the definitions and deletions (a
// media-management code; `badAttribute` the attribute bit that a code of 160
// to 167 names, `libTypeOut` the library's type), the audit and cleaning
// processes (their process number in `processNumber`).
int MmsParseLib(admCmdDesc* command, MmsLibAttribs* attribs);
int MmsParseDrive(admCmdDesc* command, MmsDriveAttrs* attribs);
int MmsDefineLib(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                 int flag, int* badAttribute);
int MmsUpdateLib(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                 int* badAttribute, int* libTypeOut);
int MmsDeleteLib(tmTxnDesc* txn, const char* library);
int MmsDefineDrive(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                   const MmsDriveAttrs* attribs, int flag, int* badAttribute, int* out);
int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* txn, const char* administrator, const char* library,
                   const char* drive, const MmsDriveAttrs* attribs, int* badAttribute, int* libTypeOut);
int MmsDeleteDrive(tmTxnDesc* txn, const char* library, const char* drive);
// Label checking of an audit: CHECKLABEL=YES reads the labels, BARCODE the
// bar codes.
constexpr int MMS_AUDIT_CHECKLABEL_YES = 1;
constexpr int MMS_AUDIT_CHECKLABEL_BARCODE = 2;
int MmsAuditLib(tmTxnDesc* txn, const char* command, const char* library, int* libTypeOut, int* processNumber,
                int checkLabel);
int MmsCleanDrive(tmTxnDesc* txn, const char* administrator, const char* library, int* libTypeOut,
                  const char* drive, int* processNumber);

// The status selection of the media commands.
struct MmsMediaStatus {
  int32_t all;
  int32_t empty;
  int32_t filling;
  int32_t full;
};
// MOVE MEDIA and QUERY MEDIA: 0; 145 when nothing matched; another code.
int MmsMoveMedia(tmTxnDesc* txn, OutputStream* output, const char* command, const char* administrator,
                 const char* volumePattern, const char* poolPattern, int checkLabel, int one,
                 const MmsMediaStatus* status, int remove, int bulk, const char* location, const char* commandText,
                 const char* commandFile, int fullName, int append, int state, int access, int days);
int MmsQueryMedia(tmTxnDesc* txn, OutputStream* output, const char* command, const char* volumePattern,
                  const char* poolPattern, int state, int one, const MmsMediaStatus* status, int format,
                  const char* location, const char* commandText, const char* commandFile, int fullName, int append,
                  int access, int days);
// The device layer's administration stands above the library manager
// (devadmin/devadmin.h); the DDTRACE commands reach its device-driver trace
// through this vector, which the start-up fills when the program is loaded
// (startup/component_links.cpp). An empty slot answers 14
// (RC_NOTAVAILABLE: the trace is not there).
struct MmDeviceAdminCalls {
  int (*pvrDdt)(int operation, const char* library, const char* drive);
};
// Copies the vector (null: every slot empty).
void mmSetDeviceAdminCalls(const MmDeviceAdminCalls* calls);

namespace mmadmin {
// The device-driver trace of a library (and drive): operation 1 start, 2
// end, 3 get. A CommandRCTable code.
int pvrDdt(int operation, const char* library, const char* drive);
}  // namespace mmadmin

namespace mm {
// The FORMAT keyword of the library, drive and library-volume queries:
// *level 1 STANDARD (the default) or 2 DETAILED; 0, or 3 after 2004, 8366
// or 2020 (library/mms_commands.cpp).
int ParseFormatKeyword(admCmdDesc* command, int* level);

// What MOVE MEDIA and QUERY MEDIA call of the media layer; tests put
// doubles in (null: the program's own functions).
struct MediaCallVector {
  int (*moveMedia)(tmTxnDesc* txn, OutputStream* output, const char* command, const char* administrator,
                   const char* volumePattern, const char* poolPattern, int checkLabel, int one,
                   const MmsMediaStatus* status, int remove, int bulk, const char* location, const char* commandText,
                   const char* commandFile, int fullName, int append, int state, int access, int days);
  int (*queryMedia)(tmTxnDesc* txn, OutputStream* output, const char* command, const char* volumePattern,
                    const char* poolPattern, int state, int one, const MmsMediaStatus* status, int format,
                    const char* location, const char* commandText, const char* commandFile, int fullName,
                    int append, int access, int days);
};
void SetMediaCallsForTest(const MediaCallVector* calls);
}  // namespace mm
