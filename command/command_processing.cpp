// The command processor's entry point: the routing prefix, the token checks,
// the search of the command table, the command transaction and the record of
// every command in the message log with its passwords masked.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "command/adm_int.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/srvroute.h"

namespace {

// When set, admCommand hands every call to this function and does none of its own work, not even
// the null checks.
std::atomic<AdmCommandHook> gCommandHook{nullptr};
// Switches the calls of RecordCommand in RunRouted and AdmCommandLocal; 1 at the start.
std::atomic<int> gRecording{1};

// The administrator name for which CommandBody refuses a routing prefix.
constexpr const char* kConsoleAdmin = "SERVER_CONSOLE";

// Copies at most size - 1 characters and always ends with a NUL, so `size` must be at least 1. A
// null input gives an empty text.
void UpperCopy(char* out, size_t size, const char* in) {
  size_t i = 0;
  for (; in != nullptr && in[i] != '\0' && i + 1 < size; ++i)
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
  out[i] = '\0';
}

void UpperInPlace(char* text) {
  for (; text != nullptr && *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// ---------------------------------------------------------------------------
// Resolution
// ---------------------------------------------------------------------------

// The first row whose verb `verb` (upper case) abbreviates and, for a row
// with an object, whose object `object` (upper case, may be null) abbreviates;
// -1 when none. `verbRow` receives the first row whose verb matched (-1).
int FindRow(const char* verb, const char* object, int* verbRow) {
  if (verbRow != nullptr) *verbRow = -1;
  int rows = 0;
  const AdmCommandRow* table = admCommandTable(&rows);
  // The order of the table settles ambiguous abbreviations, since the first fitting row is
  // returned.
  for (int i = 0; i < rows; ++i) {
    const AdmCommandRow& row = table[i];
    if (!Abbrev(verb, row.verb, static_cast<int>(row.verbMinimum))) continue;
    if (verbRow != nullptr && *verbRow < 0) *verbRow = i;
    // A row without an object fits whatever the second word is, so it hides rows of the same verb
    // that stand after it.
    if (row.object == nullptr) return i;
    if (object == nullptr || object[0] == '\0') continue;
    if (Abbrev(object, row.object, static_cast<int>(row.objectMinimum))) return i;
  }
  return -1;
}

// Writes the full name, however short the typed words were. PasswordToken compares whole names, so
// masking depends on getting the name from here.
void RowName(const AdmCommandRow& row, char* name) {
  if (row.object == nullptr)
    std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s", row.verb);
  else
    std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s %s", row.verb, row.object);
}

// ---------------------------------------------------------------------------
// Masked texts
// ---------------------------------------------------------------------------

// Which positional token holds a password for the resolved command name: 3
// for the registrations and updates of nodes and administrators and for
// DEFINE KEYRING, 2 for SET SERVERPASSWORD, else -1.
int PasswordToken(const char* name) {
  static const char* const kThird[] = {"REGISTER NODE", "REGISTER ADMIN", "REGISTER USERID", "UPDATE NODE",
                                       "UPDATE ADMIN",  "UPDATE USERID",  "DEFINE KEYRING"};
  // The position counts from 0 with the verb: in "register node n1 secret" the words are 0 to 3
  // and 3 is the password. An abbreviated name matches nothing and gives -1, so resolve it first.
  for (const char* n : kThird)
    if (std::strcmp(name, n) == 0) return 3;
  if (std::strcmp(name, "SET SERVERPASSWORD") == 0) return 2;
  return -1;
}

bool IsPasswordKeyword(const char* keyword) {
  // The minimum lengths make "pa=" and "serverp=" count as password keywords, as well as all
  // longer abbreviations.
  return adm::AbbrevNoCase(keyword, "PASSWORD", 2) || adm::AbbrevNoCase(keyword, "SERVERPASSWORD", 7);
}

void AppendWord(std::string* out, const char* word) {
  // A word with a blank gets quotes, so that it still reads as one word in the log.
  if (std::strchr(word, ' ') != nullptr) {
    *out += '"';
    *out += word;
    *out += '"';
  } else {
    *out += word;
  }
}

// The tokens of a command as a text, every password replaced by the mask.
// `name` is the resolved command name (empty: unresolved, every token is
// written out); the tokens from `skip` on follow it.
struct TokenView {
  // `tokens` and `values` run in parallel: values[i] is null for a word without "=". The view owns
  // nothing and is usable only as long as the descriptor's tokens are.
  char* const* tokens;
  char* const* values;
  int count;
  int positional;
  int firstKeyword;
};

// Token `i` of the view as the log shows it: the mask in place of the
// password token (`passwordToken`, -1 for none) when it has no value;
// otherwise the word, and after "=" its value, masked when the keyword is a
// password keyword (a keyword at the password's place is no password).
void AppendMasked(std::string* out, const TokenView& view, int i, int passwordToken) {
  if (i == passwordToken && view.values[i] == nullptr) {
    *out += ADM_PASSWORD_MASK;
    return;
  }
  AppendWord(out, view.tokens[i]);
  if (view.values[i] == nullptr) return;
  *out += '=';
  if (IsPasswordKeyword(view.tokens[i]))
    *out += ADM_PASSWORD_MASK;
  else
    AppendWord(out, view.values[i]);
}

std::string MaskedTokens(const char* name, const TokenView& view, int skip, int shift) {
  std::string out;
  int passwordToken = name[0] != '\0' ? PasswordToken(name) : -1;
  // `shift` is the number of words that stand before the verb; the password's position moves along
  // with it.
  if (passwordToken >= 0) passwordToken += shift;
  int words = 0;
  if (name[0] != '\0') {
    out = name;
    out += ' ';
    // The resolved name replaces the verb and, when it has two words, the object. For "reg node n1
    // pw" resolved to REGISTER NODE, the copy goes on at token 2 and masks token 3.
    words = 1 + (std::strchr(name, ' ') != nullptr ? 1 : 0);
  }
  int from = name[0] != '\0' ? words + shift : skip;
  for (int i = from; i < view.count; ++i) {
    if (view.tokens[i] == nullptr) break;
    AppendMasked(&out, view, i, passwordToken);
    out += ' ';
  }
  return out;
}

// One command, one log line: control characters become blanks.
void Flatten(std::string* text) {
  // Also keeps a line break inside a quoted word from starting a new line in the log.
  for (char& c : *text)
    if (std::iscntrl(static_cast<unsigned char>(c))) c = ' ';
}

// The masked text of an unresolved routed text whose verb may carry a
// further routing prefix ("SRV2:reg node a pw"): resolved after the last ":"
// or ")" so that its password is masked too.
std::string MaskedEcho(const TokenView& view) {
  // Two spellings are told apart. In "SRV2:reg node a pw" the verb is the rest of token 0 and the
  // password is token 3. In "SRV2: reg node a pw" nothing follows the colon, so token 1 is the
  // verb, `shift` is 1 and the password is token 4.
  const char* verb = view.tokens[0];
  const char* cut = verb;
  for (const char* p = verb; *p != '\0'; ++p)
    if (*p == ':' || *p == ')') cut = p + 1;
  int shift = 0;
  const char* effective = cut;
  if (*effective == '\0') {
    shift = 1;
    effective = view.count > 1 ? view.tokens[1] : "";
  }
  char upperVerb[ADM_MAX_VERB_LENGTH + 1];
  char upperObject[ADM_MAX_VERB_LENGTH + 1];
  UpperCopy(upperVerb, sizeof upperVerb, effective);
  UpperCopy(upperObject, sizeof upperObject, view.count > 1 + shift ? view.tokens[1 + shift] : "");
  // The row is looked up only to find the password's place; the words themselves are printed as
  // typed. Without a matching row only the values of password keywords are masked.
  int row = FindRow(upperVerb, upperObject, nullptr);
  int passwordToken = -1;
  if (row >= 0) {
    char name[ADM_COMMAND_NAME_SIZE];
    int rows = 0;
    RowName(admCommandTable(&rows)[row], name);
    passwordToken = PasswordToken(name);
    if (passwordToken >= 0) passwordToken += shift;
  }
  std::string out;
  for (int i = 0; i < view.count && view.tokens[i] != nullptr; ++i) {
    AppendMasked(&out, view, i, passwordToken);
    if (i + 1 < view.count) out += ' ';
  }
  Flatten(&out);
  return out;
}

TokenView ViewOf(const admCmdDesc* command) {
  return TokenView{command->tokens, command->values, command->tokenCount, command->positionalCount,
                   command->firstKeyword};
}

const char* BoolText(int value) { return value != 0 ? "True" : "False"; }

// ---------------------------------------------------------------------------
// Query authority
// ---------------------------------------------------------------------------

int CheckQueryAuthority(admCmdDesc* command, int level) {
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK) {
    OUT_DIAG("Error starting a transaction.~");
    return RC_ERROR;
  }
  int result = 0;
  switch (level) {
    case 5: result = admAuthSystem(command); break;
    case 1:  // ANALYST
    case 2:  // OPERATOR
    case 3:  // POLICY
    case 4:  // STORAGE
      result = admAuthQuery(command, level);
      break;
    default:
      OUT_DIAG("Invalid authority option: %d.~", level);
      result = 14;
      break;
  }
  tmEnd(transaction);
  // A 15 means missing authority and gives 2035. All other failures share message 2032, but 4 is
  // returned as RC_INVADMIN, whereas adm::AuthorityResult turns it into RC_ERROR.
  if (result == 0) return RC_OK;
  if (result == 15) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return result == 4 ? RC_INVADMIN : RC_ERROR;
}

// ---------------------------------------------------------------------------
// The routing prefix
// ---------------------------------------------------------------------------

// Finds a prefix "target:" or "(group)" at the start of `text`: true with
// the target and the offset of the rest.
bool FindPrefix(const char* text, int length, std::string* target, bool* group, int* rest) {
  // "SRV1: q st" gives the target SRV1 and rest 5; "(GRP) q st" gives GRP, `group` set and the
  // same rest. Leading blanks are skipped and the target keeps the case it was typed in.
  int i = 0;
  while (i < length && text[i] == ' ') ++i;
  if (i < length && text[i] == '(') {
    int start = ++i;
    while (i < length && text[i] != ')') {
      // A blank, a colon or a second parenthesis inside the group means there is no prefix, so the
      // text is handled as a local command.
      if (text[i] == ' ' || text[i] == ':' || text[i] == '(') return false;
      ++i;
    }
    if (i >= length) return false;
    target->assign(text + start, static_cast<size_t>(i - start));
    *group = true;
    *rest = i + 1;
    return true;
  }
  int start = i;
  while (i < length && text[i] != ':') {
    // The colon has to come before any blank. In "define x a:b" the blank after the verb ends the
    // search, and the colon further on is left alone.
    if (text[i] == ' ' || text[i] == '(') return false;
    ++i;
  }
  if (i >= length) return false;
  target->assign(text + start, static_cast<size_t>(i - start));
  *group = false;
  *rest = i + 1;
  return true;
}

// ---------------------------------------------------------------------------
// Token checks and the routed command
// ---------------------------------------------------------------------------

// The checks of the token shapes: 0, or RC_SYNTAX after the message.
int CheckKeywordChars(admCmdDesc* command, int from) {
  for (int i = from; i < command->tokenCount; ++i) {
    const char* token = command->tokens[i];
    if (token == nullptr) break;
    // A lone "=" and a word that starts with "=" get different messages; the first test must come
    // first, because the second would catch both.
    if (std::strcmp(token, "=") == 0) {
      outTextf(command->outputStream, 2005);
      return RC_SYNTAX;
    }
    if (token[0] == '=') {
      outTextf(command->outputStream, 2003, token);
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

// Sends a command to another server or group. The local table serves only to complete the name,
// for masking, and to set `schedulable`. A verb or object it does not know is no error here and
// goes out as it is.
int RunRouted(admCmdDesc* command, const std::string& target, int checkOnly) {
  int verbRow = -1;
  char object[ADM_MAX_VERB_LENGTH + 1] = "";
  int rows = 0;
  const AdmCommandRow* table = admCommandTable(&rows);
  for (int i = 0; i < rows; ++i) {
    const AdmCommandRow& row = table[i];
    if (!Abbrev(command->commandName, row.verb, static_cast<int>(row.verbMinimum))) continue;
    if (verbRow < 0) verbRow = i;
    if (row.object == nullptr) {
      command->schedulable = row.schedulable;
      RowName(row, command->commandName);
      break;
    }
    // Reached when the verb fits a row that needs an object. The command is then refused here and
    // not sent.
    if (command->tokenCount < 2) {
      outTextf(command->outputStream, 2021, row.verb);
      return RC_SYNTAX;
    }
    if (std::strlen(command->tokens[1]) > ADM_MAX_VERB_LENGTH) {
      if (!checkOnly) outTextf(command->outputStream, 2020, command->commandName, command->tokens[1]);
      return RC_SYNTAX;
    }
    UpperCopy(object, sizeof object, command->tokens[1]);
    if (Abbrev(object, row.object, static_cast<int>(row.objectMinimum))) {
      command->schedulable = row.schedulable;
      RowName(row, command->commandName);
      break;
    }
  }
  std::string upperTarget = target;
  for (char& c : upperTarget) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A check-only run resolves the target too, but leaves no record in the log.
  if (checkOnly) return AdmResolveGroupCmd(upperTarget.c_str(), command, 1);
  // Recorded before it is sent, with the target in front of the text.
  if (gRecording.load() != 0) RecordCommand(command, upperTarget.c_str());
  return AdmResolveGroupCmd(upperTarget.c_str(), command, 0);
}

// Parses and checks the text, then hands it to RunRouted or AdmCommandLocal. `scratch` must hold
// the command length plus one byte and outlive the call, since commandText points into it until
// admCommand restores the caller's pointer.
int CommandBody(admCmdDesc* command, int selector, int impliedCommit, int prompt, int checkOnly, char* scratch) {
  int length = command->commandLength < 0 ? 0 : command->commandLength;
  // The caller's text comes with a length and need not end in a NUL, while the code below needs
  // one.
  std::memcpy(scratch, command->commandText, static_cast<size_t>(length));
  scratch[length] = '\0';
  length = static_cast<int>(std::strlen(scratch));

  std::string target;
  bool group = false;
  int rest = 0;
  bool routed = FindPrefix(scratch, length, &target, &group, &rest);
  if (routed) {
    if (std::strcmp(command->adminName, kConsoleAdmin) == 0) {
      outTextf(command->outputStream, 1712);
      return RC_SYNTAX;
    }
    // From here on the descriptor shows the command without its prefix, so the parser and
    // RecordCommand do not see the target.
    command->commandText = scratch + rest;
    command->commandLength = length - rest;
  } else {
    command->commandText = scratch;
    command->commandLength = length;
  }

  int32_t count = 0;
  // The parser works on the descriptor's own buffer and pointers, which admCommand clears and
  // wipes after the command.
  int parsed = admParseCommand(command->commandText, command->commandLength, command->tokenBuffer,
                               command->tokens, command->values, &count, ADM_TOKEN_BUFFER_SIZE);
  command->tokenCount = count;
  if (parsed != ADM_PARSE_OK) {
    // An unparsable text is traced by its length only: it may hold a password.
    TRACE(TR_ADMCMD, "Command: (%d characters, not parsed: %d)\n", command->commandLength, parsed);
    char verb[ADM_MAX_VERB_LENGTH] = "";
    if (count > 0 && command->tokens[0] != nullptr) UpperCopy(verb, sizeof verb, command->tokens[0]);
    switch (parsed) {
      case ADM_PARSE_MISSING_QUOTE: outTextf(command->outputStream, 2002); return RC_SYNTAX;
      case ADM_PARSE_MISSING_VALUE: {
        char keyword[ADM_TOKEN_BUFFER_SIZE];
        // The last token parsed is the keyword whose value is missing.
        UpperCopy(keyword, sizeof keyword, count > 0 ? command->tokens[count - 1] : "");
        outTextf(command->outputStream, 2004, keyword);
        return RC_SYNTAX;
      }
      case ADM_PARSE_TOO_MANY_TOKENS:
      case ADM_PARSE_BUFFER_FULL:
        if (!checkOnly) outTextf(command->outputStream, 2000, verb);
        return RC_SYNTAX;
      default:
        OUT_DIAG("Internal command parser error detected - retry command with ADMCMD trace enabled to gather "
                 "diagnostic information.~");
        outTextf(command->outputStream, 2032, verb);
        return RC_ERROR;
    }
  }

  if (TR_ENABLED(TR_ADMCMD)) {
    // Built only when the trace is on, and from the masked words instead of the raw text.
    std::string masked = MaskedEcho(ViewOf(command));
    char tid[TM_TSN_TEXT_SIZE] = "none";
    if (command->txnStarted && command->transaction != nullptr) tmPrtTid(command->transaction, tid);
    TrPrintf(__FILE__, __LINE__, "Command: %s\n", masked.c_str());
    TrPrintf(__FILE__, __LINE__, "admin=%s, txnStarted=%s, txnId=%s, impliedCommit=%s, type=%d\n",
             command->adminName, BoolText(command->txnStarted), tid, BoolText(impliedCommit), command->descType);
  }

  if (routed) {
    std::string shown = std::string(group ? "(" : "") + target + (group ? ")" : ":") + MaskedEcho(ViewOf(command));
    if (strcasecmp(command->tokens[0], "SHOW") == 0) {
      outTextf(command->outputStream, 2000, shown.c_str());
      return RC_SYNTAX;
    }
    // Only one prefix is allowed. In "A:B:q st" the target is A and the first word left is "B:q",
    // which still holds a colon and is refused with 1684.
    if (std::strpbrk(command->tokens[0], ":(") != nullptr) {
      outTextf(command->outputStream, 1684, target.c_str(), shown.c_str());
      return RC_SYNTAX;
    }
  }

  int positional = 0;
  while (positional < count && command->values[positional] == nullptr) ++positional;
  // Positional words are those before the first one with a value. "update node n1 contact=x" has
  // three, and firstKeyword is 3 as well; the handlers loop from there to tokenCount. Without
  // keywords firstKeyword equals tokenCount and such a loop does not run.
  command->positionalCount = positional;
  command->firstKeyword = positional;
  if (int rc = CheckKeywordChars(command, 0); rc != RC_OK) return rc;
  // An empty first word, or a text that starts with a keyword, ends without a message.
  if (command->tokens[0][0] == '\0' || positional == 0) return RC_SYNTAX;
  // Checked before the verb is copied into commandName and compared with the table. A check-only
  // run gets RC_UNKNOWN without a message.
  if (std::strlen(command->tokens[0]) > ADM_MAX_VERB_LENGTH) {
    if (checkOnly) return RC_UNKNOWN;
    char verb[ADM_MAX_VERB_LENGTH];
    std::snprintf(verb, sizeof verb, "%.31s", command->tokens[0]);
    UpperInPlace(verb);
    outTextf(command->outputStream, 2000, verb);
    return RC_SYNTAX;
  }
  // The verb is made upper case once here; the table searches of RunRouted and AdmCommandLocal
  // rely on it.
  UpperInPlace(command->tokens[0]);
  std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s", command->tokens[0]);
  if (!routed) return AdmCommandLocal(command, selector, impliedCommit, prompt, checkOnly);
  return RunRouted(command, target, checkOnly);
}

// Ends the command's transaction after the command (implied commit).
int EndCommandTxn(admCmdDesc* command, int rc) {
  // A command marked for rollback is aborted and keeps its own result. Otherwise a failed commit
  // replaces the result with RC_NOTXN, so a handler's success is not reported for changes that
  // were not committed.
  if (command->rollback != 0) {
    tmAbort(command->transaction);
  } else {
    if (!adm::CommitCommandTxn(command)) rc = RC_NOTXN;
  }
  // Cleared on both paths, so that the next command with this descriptor begins a new transaction
  // and admCleanupTxn finds nothing to abort.
  command->transaction = nullptr;
  command->txnStarted = 0;
  command->rollback = 0;
  // Done after the transaction has ended, and once per request, since the mark is cleared.
  if (command->refreshDevconfig != 0) {
    adm::RefreshDevconfigFiles();
    command->refreshDevconfig = 0;
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers of the handlers
// ---------------------------------------------------------------------------

namespace adm {

// Raises the word to upper case in a local copy, so the token itself is unchanged; the keyword has
// to be given in upper case. A null word never matches.
bool AbbrevNoCase(const char* word, const char* keyword, int minimum) {
  if (word == nullptr) return false;
  char upper[ADM_TOKEN_BUFFER_SIZE];
  UpperCopy(upper, sizeof upper, word);
  return Abbrev(upper, keyword, minimum) != 0;
}

// Accepts digits only: no sign, blank or empty text. On failure `value` is left as it was.
bool ParseDecimal(const char* text, int32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  int64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
    // "2147483647" passes; "2147483648" fails at its last digit.
    if (n > INT32_MAX) return false;
  }
  *value = static_cast<int32_t>(n);
  return true;
}

int MissingArgument(admCmdDesc* command) {
  outTextf(command->outputStream, 2022, command->commandName);
  return RC_SYNTAX;
}

int ExtraArgument(admCmdDesc* command, const char* token) {
  outTextf(command->outputStream, 2023, command->commandName, token != nullptr ? token : "");
  return RC_SYNTAX;
}

int InvalidArgument(admCmdDesc* command, const char* token) {
  outTextf(command->outputStream, 2020, command->commandName, token != nullptr ? token : "");
  return RC_SYNTAX;
}

// Turns the result of an authority check into a return code and prints the message for it. The
// caller can return the value directly and goes on only with RC_OK.
int AuthorityResult(admCmdDesc* command, int result) {
  if (result == 0) return RC_OK;
  if (result == 15) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

}  // namespace adm

// ---------------------------------------------------------------------------
// The descriptor
// ---------------------------------------------------------------------------

admCmdDesc* admAllocCmdDesc() {
  auto* command = static_cast<admCmdDesc*>(PK_ALLOC(sizeof(admCmdDesc)));
  if (command == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admCmdDesc", static_cast<int>(sizeof(admCmdDesc)));
    return nullptr;
  }
  // All fields start at zero: no transaction, no tokens, nothing recorded. The caller fills in the
  // text and the stream and releases the descriptor with admFreeCmdDesc.
  std::memset(command, 0, sizeof(admCmdDesc));
  return command;
}

void admFreeCmdDesc(admCmdDesc* command) {
  // Releases the memory only. A transaction still open has to be ended before, for example with
  // admCleanupTxn.
  if (command != nullptr) PK_FREE(command);
}

void admClearCmdDesc(admCmdDesc* command) {
  if (command == nullptr) return;
  // Resets the word pointers alone. The text, the transaction state and the counts stay, so a
  // descriptor can go on to its next command in the same transaction.
  for (int i = 0; i < ADM_MAX_TOKENS; ++i) {
    command->tokens[i] = nullptr;
    command->values[i] = nullptr;
  }
}

// Aborts work that was never committed, for a caller that gives up a descriptor. Calling it twice
// does no harm, because the first call clears txnStarted.
void admCleanupTxn(admCmdDesc* command) {
  if (command == nullptr || command->txnStarted == 0) return;
  if (command->transaction != nullptr) tmAbort(command->transaction);
  command->transaction = nullptr;
  command->txnStarted = 0;
}

// Returns the hook that was set before, so that a caller can put it back; null restores normal
// processing.
AdmCommandHook admSetCommandHook(AdmCommandHook hook) { return gCommandHook.exchange(hook); }

void admSetCommandRecording(int on) { gRecording.store(on != 0 ? 1 : 0); }

// True for RUN followed by exactly one word: "  run  abc " gives 1 and the script name ABC. "run
// abc x" has a second word and gives 0.
int admIsRunCommand(const char* text, char* script) {
  if (text == nullptr) return 0;
  while (*text == ' ') ++text;
  // The comparison stops at the first character that differs, so a text shorter than four
  // characters is not read past its NUL.
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'R' ||
      std::toupper(static_cast<unsigned char>(text[1])) != 'U' ||
      std::toupper(static_cast<unsigned char>(text[2])) != 'N' || text[3] != ' ')
    return 0;
  const char* name = text + 3;
  while (*name == ' ') ++name;
  size_t length = 0;
  while (name[length] != '\0' && name[length] != ' ') ++length;
  const char* rest = name + length;
  while (*rest == ' ') ++rest;
  if (length == 0 || *rest != '\0') return 0;
  // Names of up to 30 characters are accepted, so `script` needs room for 31 bytes. It may be null
  // when only the answer is wanted.
  if (length > 30) {
    OUT_DIAG("Invalid Script name %s~", name);
    return 0;
  }
  if (script != nullptr) {
    for (size_t i = 0; i < length; ++i) script[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    script[length] = '\0';
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Resolution, recording, masking
// ---------------------------------------------------------------------------

int admResolveCommand(const char* verb, const char* object, char* name) {
  if (verb == nullptr || name == nullptr) return -1;
  // Longer words are refused, not cut: the copies below would shorten them, and the shortened word
  // could then match a row.
  if (std::strlen(verb) > ADM_MAX_VERB_LENGTH || (object != nullptr && std::strlen(object) > ADM_MAX_VERB_LENGTH))
    return -1;
  char upperVerb[ADM_MAX_VERB_LENGTH + 1];
  char upperObject[ADM_MAX_VERB_LENGTH + 1];
  UpperCopy(upperVerb, sizeof upperVerb, verb);
  UpperCopy(upperObject, sizeof upperObject, object != nullptr ? object : "");
  // SHOW has no resolved name here; AdmCommandLocal handles it outside the table as well.
  if (Abbrev(upperVerb, "SHOW", 2)) return -1;
  int rows = 0;
  const AdmCommandRow* table = admCommandTable(&rows);
  for (int i = 0; i < rows; ++i) {
    const AdmCommandRow& row = table[i];
    if (!Abbrev(upperVerb, row.verb, static_cast<int>(row.verbMinimum))) continue;
    // With no object, the full verb is the answer, even for a verb whose rows need one.
    if (upperObject[0] == '\0') {
      std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s", row.verb);
      return 0;
    }
    // The table knows this verb without an object, but one was given, so psResolveCommand decides.
    // The same happens below when no row fits.
    if (row.object == nullptr) return psResolveCommand(upperVerb, upperObject, name);
    if (Abbrev(upperObject, row.object, static_cast<int>(row.objectMinimum))) {
      RowName(row, name);
      return 0;
    }
  }
  return psResolveCommand(upperVerb, upperObject[0] != '\0' ? upperObject : nullptr, name);
}

void RecordCommand(admCmdDesc* command, const char* target) {
  if (command == nullptr) return;
  // Commands of administrative sessions are recorded as the console's are,
  // so that the activity log tells who issued each one.
  if (command->descType == ADM_ORIGIN_REGISTRATION) return;
  std::string text;
  if (target != nullptr) {
    text = target;
    text += ": ";
  }
  // These two are logged from the text as typed and not from the tokens, so their quotes and
  // spacing are kept. The password mask is not applied to them.
  if (strncasecmp(command->commandName, "SELECT", 6) == 0 || strncasecmp(command->commandName, "SHOW", 4) == 0) {
    int length = command->commandLength < 0 ? 0 : command->commandLength;
    const char* body = command->commandText;
    while (length > 0 && *body == ' ') {
      ++body;
      --length;
    }
    text.append(body, strnlen(body, static_cast<size_t>(length)));
  } else {
    // No name means there is nothing to log; this also keeps MaskedTokens from writing the words
    // out unresolved.
    if (command->commandName[0] == '\0') return;
    text += MaskedTokens(command->commandName, ViewOf(command), 0, 0);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  Flatten(&text);
  TRACE(TR_ADMCMD, "Command String: %s \n", text.c_str());
  // Skips the target and the ": " after it, two characters, to test the command itself. A command
  // that starts with HTML is traced but gets no line in the message log.
  const char* body = text.c_str() + (target != nullptr ? std::strlen(target) + 2 : 0);
  if (strncasecmp(body, "HTML", 4) == 0) return;
  outMsgf(2017, command->adminName, text.c_str());
  // The record is written before the handler runs, so this pause falls between the log line of the
  // HALT and the start of the halt sequence.
  if (std::strcmp(command->commandName, "HALT") == 0) pkDelayThread(500);
}

int admHidePassword(const AdmRoutedCommand* routed, char* out, int32_t* length, int32_t size) {
  // `size` counts the NUL, so at least one byte is needed even for an empty result.
  if (routed == nullptr || out == nullptr || length == nullptr || size <= 0) return 14;
  TokenView view{routed->tokens, routed->values, routed->tokenCount, routed->positionalCount, routed->firstKeyword};
  std::string text = MaskedTokens(routed->commandName != nullptr ? routed->commandName : "", view, 0, 0);
  Flatten(&text);
  TRACE(TR_ADMCMD, "Input String: (%d characters)\n", routed->commandLength);
  TRACE(TR_ADMCMD, "Output String: %s\n", text.c_str());
  // A text that is too long is cut to size - 1 characters and `length` reports the cut length. The
  // mask is already in place by then, so cutting cannot bring a password back.
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  *length = static_cast<int32_t>(n);
  return 0;
}

// ---------------------------------------------------------------------------
// Running a command
// ---------------------------------------------------------------------------

namespace {
// Set while the handler of a HALT runs whose transaction admCommand began
// with an implied commit.
thread_local admCmdDesc* tHaltOwnTxn = nullptr;
}  // namespace

void adm::EndHaltTxn(admCmdDesc* command) {
  // Acts only for the descriptor whose HALT is running on this thread with a transaction of its
  // own. Within a caller's longer transaction it does nothing, and that transaction stays the
  // caller's to end.
  if (command == nullptr || tHaltOwnTxn != command || command->transaction == nullptr) return;
  // Cleared first, so that a second call finds no match and the transaction is ended once.
  tHaltOwnTxn = nullptr;
  // Clears txnStarted too, which makes AdmCommandLocal return without ending the transaction again
  // should the handler come back.
  EndCommandTxn(command, RC_OK);
}

// Runs one command text. With `impliedCommit` the command's transaction ends with it; otherwise it
// stays open in the descriptor for the next command. With `checkOnly` the text is resolved but no
// handler runs.
int admCommand(admCmdDesc* command, int selector, int impliedCommit, int prompt, int checkOnly) {
  AdmCommandHook hook = gCommandHook.load();
  if (hook != nullptr) return hook(command, selector, impliedCommit, prompt, checkOnly);
  if (command == nullptr || command->commandText == nullptr) return RC_ERROR;
  // A text from outside that holds a NUL or another control character (a
  // tab aside) is not run: a NUL would cut it short and what stands after
  // it would vanish, and such bytes would reach the console and the logs.
  for (int32_t i = 0; i < command->commandLength; ++i) {
    auto byte = static_cast<unsigned char>(command->commandText[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      // The position in the message counts from 1.
      if (!checkOnly) outTextf(command->outputStream, 2012, static_cast<int>(i + 1));
      return RC_SYNTAX;
    }
  }
  // Resets what an earlier command left in the descriptor. txnStarted, transaction and rollback
  // are kept on purpose, because a transaction can span several commands.
  command->prompt = prompt;
  command->commandName[0] = '\0';
  command->tokenCount = 0;
  command->positionalCount = 0;
  command->firstKeyword = 0;
  int length = command->commandLength < 0 ? 0 : command->commandLength;
  auto* scratch = static_cast<char*>(PK_ALLOC(static_cast<size_t>(length) + 1));
  if (scratch == nullptr) {
    outTextf(command->outputStream, 2036, command->commandName);
    return RC_NOMEMORY;
  }
  // Saved because CommandBody points the descriptor into `scratch`, which is freed below.
  const char* text = command->commandText;
  int32_t textLength = command->commandLength;
  int rc = CommandBody(command, selector, impliedCommit, prompt, checkOnly, scratch);
  // The caller's text again; the tokens lived in the descriptor's buffer for
  // the length of the command.
  command->commandText = text;
  command->commandLength = textLength;
  // The pointers lead into the token buffer, which is wiped next.
  admClearCmdDesc(command);
  // The tokens and the copy may hold a password.
  pkWipe(command->tokenBuffer, sizeof(command->tokenBuffer));
  pkWipe(scratch, static_cast<size_t>(length) + 1);
  PK_FREE(scratch);
  return rc;
}

int AdmCommandLocal(admCmdDesc* command, int selector, int impliedCommit, int prompt, int checkOnly) {
  (void)prompt;
  TRACE(TR_ADMCMD, "Local Command: %s\n", command->commandName);
  // Already in upper case, as CommandBody left it.
  const char* verb = command->tokens[0];
  int authority = RC_OK;
  const ServerOptions* options = optServerOptions();
  int queryAuth = options != nullptr ? options->queryAuth : 0;
  // A queryAuth of 0 means no check. The result is only kept here: it is returned after the
  // command has been recorded, so a refused query still appears in the log.
  if (queryAuth != 0 && (Abbrev(verb, "QUERY", 1) || Abbrev(verb, "SHOW", 2) || Abbrev(verb, "SELECT", 6)))
    authority = CheckQueryAuthority(command, queryAuth);

  if (Abbrev(verb, "SHOW", 2)) {
    // Checking SHOW stops before its arguments are looked at and reports it as schedulable.
    if (checkOnly) {
      command->schedulable = 1;
      return RC_OK;
    }
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "SHOW");
    if (gRecording.load() != 0 && command->recorded == 0) RecordCommand(command, nullptr);
    if (authority != RC_OK) return authority;
    return AdmShow(command);
  }
  // The alias is replaced by HALT before the table is searched, so it finds the same row and is
  // logged under that name. The word is static because the token pointer outlives this block.
  if (options != nullptr && options->aliasHalt[0] != '\0' && strcasecmp(verb, options->aliasHalt) == 0) {
    static char haltWord[] = "HALT";
    command->tokens[0] = haltWord;
    verb = command->tokens[0];
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "HALT");
  }

  int chosen = -1;
  int rows = 0;
  const AdmCommandRow* table = admCommandTable(&rows);
  for (int i = 0; i < rows; ++i) {
    const AdmCommandRow& row = table[i];
    if (!Abbrev(verb, row.verb, static_cast<int>(row.verbMinimum))) continue;
    // Already set here, so that a message about a missing or unknown object can name the full
    // verb.
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s", row.verb);
    command->schedulable = row.schedulable;
    if (row.object == nullptr) {
      chosen = i;
      break;
    }
    if (command->tokenCount < 2) {
      outTextf(command->outputStream, 2021, row.verb);
      return RC_SYNTAX;
    }
    UpperInPlace(command->tokens[1]);
    if (std::strlen(command->tokens[1]) > ADM_MAX_VERB_LENGTH) {
      if (!checkOnly) outTextf(command->outputStream, 2020, command->commandName, command->tokens[1]);
      return RC_SYNTAX;
    }
    // Holds the object as typed until a row fits. When none does, the "unknown command" message
    // shows this text; when one does, RowName replaces it with the full name.
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s %s", row.verb, command->tokens[1]);
    if (!Abbrev(command->tokens[1], row.object, static_cast<int>(row.objectMinimum))) continue;
    RowName(row, command->commandName);
    chosen = i;
    break;
  }

  // The server role's own rows (libraries, drives, paths) when the shared
  // table has none for the command.
  const AdmCommandRow* own = nullptr;
  if (chosen < 0 && pkIsServerRole() && selector != 1 && !admIsAuditDbCommand(command))
    own = admServerRoleRow(command);
  bool haltOwnTxn = false;
  if (!checkOnly) {
    // Only a command found in one of the two tables is recorded here, and not when the descriptor
    // is marked as already recorded.
    if (gRecording.load() != 0 && command->recorded == 0 && (chosen >= 0 || own != nullptr))
      RecordCommand(command, nullptr);
    if (authority != RC_OK) return authority;
    bool halt = chosen >= 0 && std::strcmp(table[chosen].verb, "HALT") == 0;
    bool rollback = chosen >= 0 && std::strcmp(table[chosen].verb, "ROLLBACK") == 0;
    // The first command of a unit of work begins the transaction; later ones with the same
    // descriptor find txnStarted set and join it.
    if (command->txnStarted == 0) {
      if (tmBeginNamed(__FILE__, __LINE__, &command->transaction) == TM_OK) {
        command->txnStarted = 1;
        command->rollback = 0;
        // Only with an implied commit does the transaction belong to this HALT alone, so that
        // EndHaltTxn may end it early.
        haltOwnTxn = halt && impliedCommit;
      } else {
        command->transaction = nullptr;
        // HALT goes on without a transaction, so the server can still be stopped when none can be
        // begun. txnStarted stays 0 and AdmHalt then checks the descriptor's authority flag.
        if (!halt) {
          outTextf(command->outputStream, 2038, command->commandName);
          // Marked failed, so that a stand-alone run reports the refusal.
          command->rollback = 1;
          return RC_NOTXN;
        }
        command->rollback = 1;
      }
    } else if (command->rollback != 0 && !rollback) {
      outTextf(command->outputStream, 2029, command->commandName);
      if (impliedCommit) {
        if (command->transaction != nullptr) tmAbort(command->transaction);
        command->transaction = nullptr;
        outTextf(command->outputStream, 2030);
        command->txnStarted = 0;
        command->rollback = 0;
      }
      return RC_NOTXN;
    }
  }

  int rc = RC_OK;
  if (chosen >= 0) {
    // Selector 1 excludes the commands of this table, even though the row was found.
    if (selector == 1) {
      if (!checkOnly) outTextf(command->outputStream, 2000, command->commandName);
      rc = RC_UNKNOWN;
    } else if (!checkOnly) {
      // Set just around the handler, so that EndHaltTxn has no effect outside a HALT.
      tHaltOwnTxn = haltOwnTxn ? command : nullptr;
      rc = admRowHandler(table[chosen])(command);
      tHaltOwnTxn = nullptr;
    }
  } else if (pkIsServerRole() && selector != 1 && admIsAuditDbCommand(command)) {
    // AUDIT DB is the server role's own command, outside the command table.
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "AUDIT DB");
    if (!checkOnly) rc = AdmAuditDB(command);
  } else if (own != nullptr) {
    if (!checkOnly) rc = own->handler(command);
  } else {
    // Zero means psCommand took the command and stored its result in `rc`. For selectors other
    // than 1 and 2 it is not asked, and the starting value of 2 leads to the "unknown command"
    // message.
    int handled = 2;
    if (selector == 1 || selector == 2) handled = psCommand(command, &rc, checkOnly);
    if (handled != 0) {
      if (!checkOnly) outTextf(command->outputStream, 2000, command->commandName);
      rc = RC_UNKNOWN;
    }
  }
  // The administrator has the answer on the output stream; this puts the refusal in the message
  // log too.
  if (rc == RC_NOAUTH && !checkOnly) outMsgf(2035, command->commandName, command->adminName);
  // Nothing is left to end after a check, after a HALT that ran without a transaction or after one
  // whose transaction EndHaltTxn closed.
  if (checkOnly || command->txnStarted == 0) return rc;
  // Any result but RC_OK dooms the whole transaction: with an implied commit it is aborted below,
  // otherwise the next command is refused until a ROLLBACK.
  if (rc != RC_OK) command->rollback = 1;
  if (!impliedCommit) return rc;
  if (command->transaction == nullptr) {
    // A caller that runs the command inside its own unit of work.
    command->txnStarted = 0;
    return rc;
  }
  return EndCommandTxn(command, rc);
}
