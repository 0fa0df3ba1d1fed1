// The library, drive, mount, request and device-driver trace commands, and
// the helpers that every media command shares: the syntax check, the two
// authority checks and the attribute names of messages. Failures of the
// layers called reach the administrator through PvrTranslateResult
// (library/mms_media_cmds.cpp). See library/README.md ("Commands").
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"

namespace {

using mm::cmd::Upper;
using mm::cmd::Token;


// Unlike Token, this can return null. The keyword loops rely on the difference: null means no
// value was given and is refused with 2020, an empty text with 2004.
const char* Value(const admCmdDesc* command, int index) {
  if (index < 0 || index >= command->tokenCount) return nullptr;
  return command->values[index];
}

// Positional tokens come first and keywords after them, so the keywords are the tokens from
// `positionalCount` to `tokenCount` - 1.
bool HasKeywords(const admCmdDesc* command) { return command->tokenCount > command->positionalCount; }

// A pattern as the queries take it: the text (upper-cased unless `asTyped`)
// with its wildcards encoded.
std::string Pattern(const char* text, bool asTyped) {
  // EncodePattern changes the text in place, hence the writable, terminated copy. The result is
  // built with the length of the original text, so the encoding must not alter the length.
  std::string out = asTyped ? std::string(text) : Upper(text);
  std::vector<char> buffer(out.begin(), out.end());
  buffer.push_back('\0');
  EncodePattern(buffer.data(), static_cast<int>(out.size()));
  return std::string(buffer.data(), out.size());
}

// A request number from 1 to 999: true with *number.
bool RequestNumber(const char* text, int* number) {
  // The limit is tested after each digit, so a long row of digits cannot overflow: "1000" fails at
  // its fourth digit. "007" gives 7 and "0" is refused. `*number` keeps its old value on failure,
  // which lets callers preset it.
  if (IsNumericStr(text) == 0) return false;
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 999) return false;
  }
  if (value < 1) return false;
  *number = value;
  return true;
}

using mm::cmd::Authority;

int VerifySystem(admCmdDesc* command) { return Authority(command, admup::admAuthSystem(command)); }

using mm::cmd::Refuse;

// The library and drive names of a command, upper-cased and checked.
int LibraryName(admCmdDesc* command, int index, std::string* name) {
  *name = Upper(Token(command, index));
  // `*name` holds the upper-cased name even after a refusal, and the message shows it in that
  // form.
  if (MmsIsValidLibName(name->c_str()) == 0) return Refuse(command, 8401, name->c_str());
  return RC_OK;
}
int DriveName(admCmdDesc* command, int index, std::string* name) {
  *name = Upper(Token(command, index));
  if (MmsIsValidDriveName(name->c_str()) == 0) return Refuse(command, 8405, name->c_str());
  return RC_OK;
}

// A drive that was not given is passed on as null, not as an empty name. The code of pvrDdt is
// returned as it is, without PvrTranslateResult.
int Ddt(admCmdDesc* command, int operation) {
  if (int rc = VerifySystem(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 4, 0); rc != RC_OK) return rc;
  std::string library = Upper(Token(command, 2));
  std::string drive = Upper(Token(command, 3));
  return mmadmin::pvrDdt(operation, library.c_str(), command->positionalCount > 3 ? drive.c_str() : nullptr);
}

}  // namespace

// Only a to z are changed, whatever the locale; other bytes, such as accented letters, stay as
// they are.
std::string mm::cmd::Upper(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Never null, so the result can go straight into Upper, a message or a string comparison.
const char* mm::cmd::Token(const admCmdDesc* command, int index) {
  if (index < 0 || index >= command->tokenCount || command->tokens[index] == nullptr) return "";
  return command->tokens[index];
}

// The code is returned so that a handler can write the message and leave in one statement.
int mm::cmd::Refuse(admCmdDesc* command, int number) {
  outTextf(command->outputStream, number, command->commandName);
  return RC_SYNTAX;
}

int mm::cmd::Refuse(admCmdDesc* command, int number, const char* insert) {
  outTextf(command->outputStream, number, command->commandName, insert);
  return RC_SYNTAX;
}

// A result other than 0 and ADM_AUTH_REFUSED counts as a test that could not be made, not as a
// refusal: the 14 of VerifyStorage gives 2032 and RC_ERROR.
int mm::cmd::Authority(admCmdDesc* command, int result) {
  if (result == 0) return RC_OK;
  if (result == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

namespace mm {

// The level is set before the loop, so a command without keywords gets STANDARD. When FORMAT is
// repeated the last one counts: FORMAT=STANDARD FORMAT=DETAILED gives 2.
int ParseFormatKeyword(admCmdDesc* command, int* level) {
  *level = 1;
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    std::string keyword = Upper(Token(command, i));
    const char* value = Value(command, i);
    // The keyword is judged before its value, so an unknown keyword with an empty value is refused
    // with 2020 and not with 2004.
    if (value == nullptr || Abbrev(keyword.c_str(), "FORMAT", 1) == 0) return Refuse(command, 2020, keyword.c_str());
    if (value[0] == '\0') {
      outTextf(command->outputStream, 2004, keyword.c_str());
      return RC_SYNTAX;
    }
    std::string v = Upper(value);
    if (Abbrev(v.c_str(), "STANDARD", 1) != 0)
      *level = 1;
    else if (Abbrev(v.c_str(), "DETAILED", 1) != 0)
      *level = 2;
    else
      return Refuse(command, 8366, "FORMAT");
  }
  return RC_OK;
}

}  // namespace mm

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

const char* LibAttribString(int bit) {
  // Expects one attribute bit, such as the one a failed definition returns in `badAttribute`. The
  // default is an empty text and not null, because the result goes into messages.
  switch (bit) {
    case MMS_LA_LIBTYPE: return "LIBTYPE";
    case MMS_LA_DEVICES: return "DEVICE";
    case MMS_LA_SCRATCHCAT: return "SCRATCHCATEGORY";
    case MMS_LA_PRIVATECAT: return "PRIVATECATEGORY";
    case MMS_LA_EXTMANAGER: return "EXTERNALMANAGER";
    case MMS_LA_ACSID: return "ACSID";
    case MMS_LA_MEDIATYPE: return "MEDIATYPE";
    case MMS_LA_SHARED: return "SHARED";
    case MMS_LA_PRIMARY: return "PRIMARYLIBMANAGER";
    case MMS_LA_SECONDARY: return "SECONDARYLIBMANAGER";
    default: return "";
  }
}

// Takes the drive's own set of bits (MMS_DA), which must not be mixed with the library's. The
// ACSID bit is ACSDRVID here, but ACSID for a library.
const char* DriveAttribString(int bit) {
  switch (bit) {
    case MMS_DA_DEVICE: return "DEVICE";
    case MMS_DA_ELEMENT: return "ELEMENT";
    case MMS_DA_ONLINE: return "ONLINE";
    case MMS_DA_ACSID: return "ACSDRVID";
    case MMS_DA_CLEANFREQ: return "CLEANFREQUENCY";
    default: return "";
  }
}

// DELETE DRIVE with a library and a drive has 4 positional tokens, so its limits are 4 and 4: a
// fifth token gives 2024, a missing drive 2022. The count is judged before the keywords, and the
// 2020 message names the first keyword only.
int CheckSyntax(admCmdDesc* command, int minimum, int maximum, int keywordsAllowed) {
  if (command->positionalCount > maximum) return Refuse(command, 2024);
  if (command->positionalCount < minimum) return Refuse(command, 2022);
  if (keywordsAllowed == 0 && HasKeywords(command))
    return Refuse(command, 2020, Upper(Token(command, command->positionalCount)).c_str());
  return RC_OK;
}

int VerifyOperator(admCmdDesc* command) { return Authority(command, admup::admAuthOperator(command)); }

int VerifyStorage(admCmdDesc* command) {
  int rc = 0;
  // The test runs in the command's transaction when there is one; otherwise a transaction is begun
  // for the test alone and ended before the result is judged.
  if (command->transaction != nullptr) {
    rc = admup::admAuthStorage(command->transaction, command->adminName, nullptr);
  } else {
    tmTxnDesc* own = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &own) != TM_OK || own == nullptr) return Authority(command, 14);
    rc = admup::admAuthStorage(own, command->adminName, nullptr);
    const int end = tmEnd(own);
    // A failed end spoils only a granted result. A refusal stays a refusal, so the administrator
    // still gets 2035.
    if (rc == 0 && end != TM_OK) rc = 14;
  }
  return Authority(command, rc);
}

// ---------------------------------------------------------------------------
// Mounts and the device-driver trace
// ---------------------------------------------------------------------------

int pvrCmdQMount(admCmdDesc* command) {
  // The query handlers begin with the syntax check and make no authority test of their own.
  if (int rc = CheckSyntax(command, 2, 3, 0); rc != RC_OK) return rc;
  std::string pattern;
  // The pattern keeps the case in which it was typed, unlike the library and drive patterns of the
  // other queries.
  if (command->positionalCount > 2) pattern = Pattern(Token(command, 2), true);
  int count = 0;
  PvrQueryMp(command->outputStream, command->positionalCount > 2 ? pattern.c_str() : nullptr, &count);
  // No mounts is not a failure: 2034 is written and the command still ends with RC_OK.
  if (count <= 0)
    outTextf(command->outputStream, 2034, command->commandName);
  else
    outTextf(command->outputStream, 8334, count);
  return RC_OK;
}

int pvrCmdDismountVolume(admCmdDesc* command) {
  if (int rc = VerifyOperator(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 3, 0); rc != RC_OK) return rc;
  const char* volume = Token(command, 2);
  // Zero-filled, so that message 8348 has a terminated text to show even if no name was put in.
  std::vector<char> name(PVR_FULL_NAME_SIZE, '\0');
  // Codes 10 and 13 both end as RC_NOTFOUND, but the message for 10 shows the volume as typed and
  // the one for 13 the name that PvrDismountVolume returned.
  switch (PvrDismountVolume(volume, name.data())) {
    case 0:
      outTextf(command->outputStream, 8499);
      return RC_OK;
    case 10:
      outTextf(command->outputStream, 8347, command->commandName, volume);
      return RC_NOTFOUND;
    case 13:
      outTextf(command->outputStream, 8348, command->commandName, name.data());
      return RC_NOTFOUND;
    default:
      outTextf(command->outputStream, 2032, command->commandName);
      return RC_ERROR;
  }
}

// The device-driver trace changes what every mount of the library writes
// to the trace, so it asks system authority.
int pvrCmdDdtStart(admCmdDesc* command) { return Ddt(command, 1); }
int pvrCmdDdtEnd(admCmdDesc* command) { return Ddt(command, 2); }
int pvrCmdDdtGet(admCmdDesc* command) { return Ddt(command, 3); }

// ---------------------------------------------------------------------------
// Operator requests
// ---------------------------------------------------------------------------

int mmsCmdQRequest(admCmdDesc* command) {
  if (int rc = CheckSyntax(command, 2, 3, 0); rc != RC_OK) return rc;
  // Stays in force when no number is given, so the bare command asks about every request.
  int number = OPREQ_ALL;
  if (command->positionalCount > 2 && !RequestNumber(Token(command, 2), &number))
    return Refuse(command, 8344, Token(command, 2));
  return OpReqQuery(number, command->outputStream, command->commandName);
}

int mmsCmdCancelRequest(admCmdDesc* command) {
  if (int rc = VerifyOperator(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 4, 0); rc != RC_OK) return rc;
  std::string request = Upper(Token(command, 2));
  int number = OPREQ_ALL;
  // For ALL the preset OPREQ_ALL remains, since RequestNumber is not called. "12" replaces it with
  // 12, and "0" or "1000" is refused with 8344.
  if (Abbrev(request.c_str(), "ALL", 2) == 0 && !RequestNumber(request.c_str(), &number))
    return Refuse(command, 8344, request.c_str());
  int permanent = 0;
  // PERMANENT is a positional word here, not a keyword with a value, so it comes under the limit
  // of 4 tokens, and real keywords have already been refused.
  if (command->positionalCount > 3) {
    std::string word = Upper(Token(command, 3));
    if (Abbrev(word.c_str(), "PERMANENT", 4) == 0) return Refuse(command, 2020, Token(command, 3));
    permanent = 1;
  }
  return OpReqCancel(number, permanent, command->adminName, command->commandName, 1, command->outputStream);
}

int mmsCmdReply(admCmdDesc* command) {
  if (int rc = VerifyOperator(command); rc != RC_OK) return rc;
  // REPLY has no object word: the verb is token 0, the request number token 1, and a keyword can
  // come no earlier than token 2.
  if (int rc = CheckSyntax(command, 2, 2, 1); rc != RC_OK) return rc;
  int number = 0;
  if (!RequestNumber(Token(command, 1), &number)) return Refuse(command, 8344, Token(command, 1));
  std::string label;
  bool labelGiven = false;
  if (command->tokenCount > 2) {
    // Only the first keyword is looked at.
    std::string keyword = Upper(Token(command, 2));
    const char* value = Value(command, 2);
    if (value == nullptr || Abbrev(keyword.c_str(), "LABEL", 1) == 0) return Refuse(command, 2020, keyword.c_str());
    if (value[0] == '\0') {
      outTextf(command->outputStream, 2004, "LABEL=");
      return RC_SYNTAX;
    }
    // The label is checked but not upper-cased, so it goes on as typed. An empty label was refused
    // above.
    if (IsAlphaNumericStr(value) == 0 || std::strlen(value) > 4096) {
      outTextf(command->outputStream, 8822, value);
      return RC_SYNTAX;
    }
    label = value;
    labelGiven = true;
  }
  // Null tells OpReqReply that no LABEL was given.
  return OpReqReply(number, command->outputStream, command->commandName, labelGiven ? label.c_str() : nullptr);
}

// ---------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------

int mmsCmdDefineLib(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 3, 1); rc != RC_OK) return rc;
  std::string name;
  if (int rc = LibraryName(command, 2, &name); rc != RC_OK) return rc;
  auto attribs = std::make_unique<MmsLibAttribs>();
  if (int rc = MmsParseLib(command, attribs.get()); rc != RC_OK) return rc;
  // A library defined without LIBTYPE is MANUAL. The bit is set along with the type so that the
  // two agree, and the same `libType` serves the failure message below.
  if ((attribs->present & MMS_LA_LIBTYPE) == 0) {
    attribs->libType = MMS_LIBTYPE_MANUAL;
    attribs->present |= MMS_LA_LIBTYPE;
  }
  int bad = 0;
  int rc = MmsDefineLib(command->transaction, command->adminName, name.c_str(), attribs.get(), 0, &bad);
  if (rc != 0) return PvrTranslateResult(command, rc, name.c_str(), nullptr, nullptr, attribs->libType, bad);
  // Set only after the definition has succeeded, so a refused command asks for no refresh of the
  // device configuration.
  command->refreshDevconfig = 1;
  outTextf(command->outputStream, 8400, name.c_str());
  return RC_OK;
}

int mmsCmdUpdateLib(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 3, 1); rc != RC_OK) return rc;
  // CheckSyntax counts only positional tokens, so an update that names nothing to change has to be
  // refused here.
  if (!HasKeywords(command)) return Refuse(command, 2022);
  std::string name;
  if (int rc = LibraryName(command, 2, &name); rc != RC_OK) return rc;
  auto attribs = std::make_unique<MmsLibAttribs>();
  if (int rc = MmsParseLib(command, attribs.get()); rc != RC_OK) return rc;
  int bad = 0;
  // Filled by MmsUpdateLib, because the command need not state the type, yet some failure messages
  // name it.
  int libType = 0;
  int rc = MmsUpdateLib(command->transaction, command->adminName, name.c_str(), attribs.get(), &bad, &libType);
  if (rc != 0) return PvrTranslateResult(command, rc, name.c_str(), nullptr, nullptr, libType, bad);
  command->refreshDevconfig = 1;
  outTextf(command->outputStream, 8465, name.c_str());
  return RC_OK;
}

int mmsCmdDeleteLib(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 3, 0); rc != RC_OK) return rc;
  // The name is only upper-cased, not checked for its form; a name that MmsDeleteLib does not
  // accept comes back as a code for PvrTranslateResult.
  std::string name = Upper(Token(command, 2));
  int rc = MmsDeleteLib(command->transaction, name.c_str());
  if (rc != 0) return PvrTranslateResult(command, rc, name.c_str(), nullptr, nullptr, 0, 0);
  command->refreshDevconfig = 1;
  outTextf(command->outputStream, 8410, name.c_str());
  return RC_OK;
}

int mmsCmdQLib(admCmdDesc* command) {
  if (int rc = CheckSyntax(command, 2, 3, 1); rc != RC_OK) return rc;
  int level = 1;
  if (int rc = mm::ParseFormatKeyword(command, &level); rc != RC_OK) return rc;
  std::string pattern;
  if (command->positionalCount > 2) pattern = Pattern(Token(command, 2), false);
  // Null stands for no pattern given; the pointer would otherwise lead to an empty pattern.
  int rc = MmsQueryLib(command->transaction, command->outputStream, level,
                       command->positionalCount > 2 ? pattern.c_str() : nullptr);
  if (rc != 0) return PvrTranslateResult(command, rc, nullptr, nullptr, nullptr, 0, 0);
  return RC_OK;
}

int mmsCmdAuditLib(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 3, 3, 1); rc != RC_OK) return rc;
  // The default when CHECKLABEL is missing. As with FORMAT, the last of several counts, and a bad
  // one ends the command before the audit is started.
  int checkLabel = MMS_AUDIT_CHECKLABEL_YES;
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    std::string keyword = Upper(Token(command, i));
    const char* value = Value(command, i);
    if (value == nullptr || Abbrev(keyword.c_str(), "CHECKLABEL", 6) == 0) return Refuse(command, 2020, keyword.c_str());
    if (value[0] == '\0') {
      outTextf(command->outputStream, 2004, keyword.c_str());
      return RC_SYNTAX;
    }
    std::string v = Upper(value);
    if (Abbrev(v.c_str(), "YES", 1) != 0)
      checkLabel = MMS_AUDIT_CHECKLABEL_YES;
    else if (Abbrev(v.c_str(), "BARCODE", 1) != 0)
      checkLabel = MMS_AUDIT_CHECKLABEL_BARCODE;
    else
      return Refuse(command, 8366, "CHECKLABEL");
  }
  std::string library = Upper(Token(command, 2));
  int libType = 0;
  int process = 0;
  int rc = MmsAuditLib(command->transaction, command->commandName, library.c_str(), &libType, &process, checkLabel);
  // `libType` is still 0 if the audit failed before the type was found. On success no message is
  // written here.
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), nullptr, nullptr, libType, 0);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------

int mmsCmdDefineDrive(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 4, 4, 1); rc != RC_OK) return rc;
  std::string library = Upper(Token(command, 2));
  std::string drive;
  // Only the drive's name is checked for its form, as it is the new one; the library's name goes
  // on to MmsDefineDrive as given, in upper case.
  if (int rc = DriveName(command, 3, &drive); rc != RC_OK) return rc;
  auto attribs = std::make_unique<MmsDriveAttrs>();
  if (int rc = MmsParseDrive(command, attribs.get()); rc != RC_OK) return rc;
  int bad = 0;
  int libType = 0;
  // Mode 0: the drive is defined in the catalogue (in the command's
  // transaction), so that it is there after a restart.
  int rc = MmsDefineDrive(command->transaction, command->adminName, library.c_str(), drive.c_str(), attribs.get(), 0,
                          &bad, &libType);
  // `libType` and `bad` come from the failed call and let the message name the library type and
  // the attribute at fault.
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), drive.c_str(), nullptr, libType, bad);
  command->refreshDevconfig = 1;
  outTextf(command->outputStream, 8404, drive.c_str(), library.c_str());
  return RC_OK;
}

int mmsCmdUpdateDrive(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 4, 4, 1); rc != RC_OK) return rc;
  // Without a keyword there is nothing to update, and the answer is the one for a missing
  // parameter.
  if (!HasKeywords(command)) return Refuse(command, 2022);
  std::string library = Upper(Token(command, 2));
  std::string drive = Upper(Token(command, 3));
  auto attribs = std::make_unique<MmsDriveAttrs>();
  if (int rc = MmsParseDrive(command, attribs.get()); rc != RC_OK) return rc;
  int bad = 0;
  int libType = 0;
  int rc = MmsUpdateDrive(command, command->transaction, command->adminName, library.c_str(), drive.c_str(),
                          attribs.get(), &bad, &libType);
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), drive.c_str(), nullptr, libType, bad);
  command->refreshDevconfig = 1;
  outTextf(command->outputStream, 8467, drive.c_str(), library.c_str());
  return RC_OK;
}

int mmsCmdDeleteDrive(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 4, 4, 0); rc != RC_OK) return rc;
  std::string library = Upper(Token(command, 2));
  std::string drive = Upper(Token(command, 3));
  // The deletion runs in the command's transaction, which is neither committed nor rolled back
  // here.
  int rc = MmsDeleteDrive(command->transaction, library.c_str(), drive.c_str());
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), drive.c_str(), nullptr, 0, 0);
  command->refreshDevconfig = 1;
  outTextf(command->outputStream, 8412, drive.c_str(), library.c_str());
  return RC_OK;
}

// QUERY DRIVE with one name has 3 positional tokens: `first` gets the pattern and `second` goes on
// as null. With a second name both are patterns.
int mm::cmd::QueryTwoPatterns(admCmdDesc* command,
                               int (*query)(tmTxnDesc* t, OutputStream* out, int level, const char* first,
                                            const char* second)) {
  if (int rc = CheckSyntax(command, 2, 4, 1); rc != RC_OK) return rc;
  int level = 1;
  if (int rc = mm::ParseFormatKeyword(command, &level); rc != RC_OK) return rc;
  // Declared outside the tests because `query` receives pointers into these strings, which must
  // live until it returns.
  std::string first, second;
  if (command->positionalCount > 2) first = Pattern(Token(command, 2), false);
  if (command->positionalCount > 3) second = Pattern(Token(command, 3), false);
  int rc = query(command->transaction, command->outputStream, level,
                 command->positionalCount > 2 ? first.c_str() : nullptr,
                 command->positionalCount > 3 ? second.c_str() : nullptr);
  if (rc != 0) return PvrTranslateResult(command, rc, nullptr, nullptr, nullptr, 0, 0);
  return RC_OK;
}

int mmsCmdQDrive(admCmdDesc* command) { return mm::cmd::QueryTwoPatterns(command, MmsQueryDrive); }

int mmsCmdCleanDrive(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  if (int rc = CheckSyntax(command, 4, 4, 0); rc != RC_OK) return rc;
  std::string library, drive;
  // Both names are checked for their form before MmsCleanDrive is called, the library first, so a
  // command with two bad names gets only 8401.
  if (int rc = LibraryName(command, 2, &library); rc != RC_OK) return rc;
  if (int rc = DriveName(command, 3, &drive); rc != RC_OK) return rc;
  int libType = 0;
  int process = 0;
  int rc = MmsCleanDrive(command->transaction, command->adminName, library.c_str(), &libType, drive.c_str(), &process);
  // As with the audit, only a failure is reported here; on 0 the handler writes nothing itself and
  // leaves `refreshDevconfig` alone.
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), drive.c_str(), nullptr, libType, 0);
  return RC_OK;
}
