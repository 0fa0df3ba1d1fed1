// The platform command table: the ten commands that the command processor
// hands over when its own table does not know them (the mount, request,
// library, drive, device-driver trace and media queries), the platform SHOW
// objects, the MAP service command over the function address map and SET
// RVXCHECKLABEL. See devadmin/README.md ("Platform command table").
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "contract/el.h"
#include "contract/snmp.h"
#include "device/pvr.h"
#include "devadmin/pvr_cmd.h"
#include "devadmin/devadmin.h"
#include "device/pvr_calls.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "library/mm.h"
#include "library/mms_cmd.h"

// Declared with the command processor (command/adm_int.h).
int psCommand(admCmdDesc* command, int* rc, int checkOnly);
// Declared by hand here, so the signatures must stay in step with the header: C++ takes a changed
// parameter list for an overload, and the mismatch shows up only at link time.
int psResolveCommand(const char* verb, const char* object, char* name);

namespace {

// The order of rows matters: psCommand and psResolveCommand both take the first row that matches,
// and a row without an object ends the search as soon as its verb matches.
struct PlatformRow {
  const char* verb;
  const char* object;  // null: the verb alone
  int verbMinimum;
  // Zero in the REPLY row, where it is not read: both searches leave the loop before they compare
  // the object of such a row.
  int objectMinimum;
  int schedulable;
  AdmCommandHandler handler;
};

const PlatformRow kPlatformTable[] = {
    {"QUERY", "MOUNT", 1, 2, 1, pvrCmdQMount},
    {"QUERY", "REQUEST", 1, 3, 1, mmsCmdQRequest},
    {"CANCEL", "REQUEST", 3, 3, 1, mmsCmdCancelRequest},
    {"REPLY", nullptr, 3, 0, 1, mmsCmdReply},
    {"QUERY", "LIBRARY", 1, 4, 1, mmsCmdQLib},
    {"QUERY", "DRIVE", 1, 2, 1, mmsCmdQDrive},
    {"DDTRACE", "START", 3, 2, 0, pvrCmdDdtStart},
    {"DDTRACE", "END", 3, 3, 0, pvrCmdDdtEnd},
    {"DDTRACE", "GET", 3, 3, 0, pvrCmdDdtGet},
    {"QUERY", "MEDIA", 1, 3, 1, mmsCmdQueryMedia},
};

struct ShowRow {
  const char* object;
  int minimum;
  int (*handler)(OutputStream* stream);
};

// The wrapper gives the kernel routine the int result that ShowRow::handler needs; ShowCommand
// stores the 0 as the command's return code.
int ShowThreads(OutputStream* s) {
  PkShowThreads(s);
  return 0;
}
int ShowCondition(OutputStream* s) {
  PkShowCondition(s);
  return 0;
}
int ShowMutex(OutputStream* s) {
  PkShowMutex(s);
  return 0;
}
int ShowMemory(OutputStream* s) {
  PkShowMemory(s);
  return 0;
}

const ShowRow ShowCmdTable[] = {
    {"THREADS", 3, ShowThreads}, {"CONDVAR", 4, ShowCondition}, {"MUTEX", 5, ShowMutex},
    {"MEMORY", 3, ShowMemory},   {"SNMPTRAP", 8, showSNMPTrap},
};
// Derived from the array, so a new SHOW row needs no second change.
const int ShowCmdCount = static_cast<int>(sizeof ShowCmdTable / sizeof ShowCmdTable[0]);

// Longest verb or object that psResolveCommand looks up; a word of exactly 32 characters still
// passes.
constexpr int kMaxWord = 32;

// Folds only the ASCII letters, so the result does not depend on the locale. Null becomes an empty
// string, which Matches then refuses.
std::string Upper(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool Matches(const std::string& word, const char* keyword, int minimum) {
  return !word.empty() && Abbrev(word.c_str(), keyword, minimum) != 0;
}

void SetName(admCmdDesc* command, const std::string& name) {
  std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s", name.c_str());
}

// One line of text to the output ("~" ends it).
void Line(OutputStream* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(OutputStream* out, const char* format, ...) {
  // Longer text is cut to 8191 characters, since vsnprintf keeps room for the terminator.
  char buffer[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  for (char* p = buffer; *p != '\0'; ++p)
    if (*p == '~') *p = '\n';
  // The finished text goes through "%s", so a percent sign in a file name or argument is not taken
  // for a conversion.
  outPrintf(out, "%s", buffer);
}

// A hexadecimal address ("0x" may lead): true with *address.
bool HexAddress(const char* text, uintptr_t* address) {
  // Reading text[1] is within bounds even for "0", where it is the terminator.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  size_t n = std::strlen(text);
  // Two digits per byte is the most that fits, so the loop below cannot overflow; on a 64-bit
  // build that is 16 digits, leading zeros included. A bare "0x" leaves no digits and is refused.
  if (n == 0 || n > 2 * sizeof(uintptr_t)) return false;
  uintptr_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    int digit = 0;
    if (*p >= '0' && *p <= '9')
      digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      digit = *p - 'A' + 10;
    else
      return false;
    // For "0x1F" the value goes 0, 1, then 1 * 16 + 15 = 31. *address is stored only after the
    // last digit, so a refused text leaves it untouched.
    value = value * 16 + static_cast<uintptr_t>(digit);
  }
  *address = value;
  return true;
}

// write may take only part of the data, so the loop goes on from where it stopped until nothing is
// left. A result of 0 counts as failure; otherwise the loop could spin without progress.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The table's lines into a file made for them: never onto a file that is
// there, nor through a symbolic link. 0, or -1 with nothing left behind.
int DumpToNewFile(const MapTable* table, const char* fileName) {
  // O_EXCL makes the open fail when the name exists, and that is what allows the unlink below: the
  // file removed there is the one created here.
  int fd = open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  for (uint32_t i = 0; ok && i < table->count; ++i) {
    char line[MAP_NAME_SIZE + 64];
    int n = std::snprintf(line, sizeof line, "Entry(%u): %lx, %s\n", i,
                          static_cast<unsigned long>(table->entries[i]->address), table->entries[i]->name);
    if (n < 0) n = 0;
    // snprintf returns the length the full line would have had, which can exceed the buffer when a
    // name is long. The cap keeps WriteAll inside the characters really stored.
    ok = WriteAll(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
  }
  // Some write errors are reported only at close, so its result decides too whether the dump
  // counts as complete.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(fileName);
    return -1;
  }
  return 0;
}

// Separates a refusal (message 2035, RC_NOAUTH) from a check that itself failed (message 2032,
// RC_ERROR). The message is already out on return, so callers just pass the code on.
int SystemAuthority(admCmdDesc* command) {
  int rc = admup::admAuthSystem(command);
  if (rc == 0) return RC_OK;
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

}  // namespace

// The caller's buffer must hold EL_EXTERNAL_EVENT_SIZE bytes, the length showSNMPTrap sends. The
// event starts zeroed, so fields not set here are packed as zero.
void PsBuildTestTrap(unsigned char* record) {
  ExternalEvent event{};
  event.sevCode = 4;
  event.version = 2;
  std::snprintf(event.event, sizeof event.event, "%s",
                "BQX9999E Test SNMP trap. This trap was designed to be longer that 64 characters.  "
                "As it turns out, it is 120 bytes long.");
  admup::elPackExternalEvent(&event, record);
}

// Returns 0 even when the trap could not be sent; the outcome is told by the line of output alone.
int showSNMPTrap(OutputStream* stream) {
  unsigned char record[EL_EXTERNAL_EVENT_SIZE];
  PsBuildTestTrap(record);
  if (admup::snmpTrap(EL_EXTERNAL_EVENT_SIZE, record) == 0)
    Line(stream, "Test SNMP trap issued.~");
  else
    Line(stream, "Call to  snmpTrap failed.~");
  return 0;
}

// Answers 2 when the object is unknown, which psCommand hands back as "not mine"; 0 means the
// command was taken and *rc holds its result. Objects outside ShowCmdTable go on to pvrShow, so a
// table row wins over a device object of the same name.
int ShowCommand(admCmdDesc* command, int* rc) {
  if (command->tokenCount < 2) return 2;
  const std::string object = Upper(command->tokens[1]);
  for (int i = 0; i < ShowCmdCount; ++i) {
    if (!Matches(object, ShowCmdTable[i].object, ShowCmdTable[i].minimum)) continue;
    SetName(command, std::string("SHOW ") + ShowCmdTable[i].object);
    *rc = ShowCmdTable[i].handler(command->outputStream);
    return 0;
  }
  if (pvrShow(command, rc) != 0) return 2;
  return 0;
}

// Same protocol as ShowCommand: 2 for an unknown subcommand, otherwise 0 with the result in *rc,
// so a refused authority or a usage error also returns 0.
int mapCommand(admCmdDesc* command, int* rc) {
  if (command->tokenCount < 2) return 2;
  const std::string sub = Upper(command->tokens[1]);
  const char* name = Matches(sub, "RANGE", 4)    ? "RANGE"
                     : Matches(sub, "LOOKUP", 4) ? "LOOKUP"
                     : Matches(sub, "DUMP", 4)   ? "DUMP"
                                                 : nullptr;
  if (name == nullptr) return 2;
  // Set before the authority check, because SystemAuthority puts the command name into its
  // messages.
  SetName(command, std::string("MAP ") + name);
  // The map names every function of the program and the dump writes a file
  // where the administrator says: system authority only.
  *rc = SystemAuthority(command);
  if (*rc != RC_OK) return 0;
  OutputStream* out = command->outputStream;
  // Taken from the token as typed, not folded by Upper, since file names are case-sensitive.
  const char* argument = command->tokenCount > 2 ? command->tokens[2] : nullptr;
  if (std::strcmp(name, "LOOKUP") == 0 && argument == nullptr) {
    Line(out, "usage - map lookup address (hex)~");
    *rc = RC_SYNTAX;
    return 0;
  }
  if (std::strcmp(name, "DUMP") == 0 && argument == nullptr) {
    Line(out, "usage - map dump filename~");
    *rc = RC_SYNTAX;
    return 0;
  }
  // Loaded only after the usage checks, so their early returns have no table to free. From here on
  // each branch must fall through to mapFreeTable.
  MapTable* table = mapLoadBinaryTable();
  if (table == nullptr) {
    Line(out, "Error - Could not initialize map table~");
    *rc = RC_ERROR;
    return 0;
  }
  *rc = RC_OK;
  if (std::strcmp(name, "RANGE") == 0) {
    Line(out, "%u Entries. Address range: %lu..%lu (dec), %lx..%lx (hex)~", table->count,
         static_cast<unsigned long>(table->lowest), static_cast<unsigned long>(table->highest),
         static_cast<unsigned long>(table->lowest), static_cast<unsigned long>(table->highest));
  } else if (std::strcmp(name, "LOOKUP") == 0) {
    uintptr_t address = 0;
    if (!HexAddress(argument, &address)) {
      Line(out, "Error - Invalid address: %s~", argument);
      *rc = RC_SYNTAX;
    } else {
      const char* function = mapGetFunctionName(table, address);
      Line(out, "Address %lx is in function: %s~", static_cast<unsigned long>(address), function);
      Line(out, "Table size: %u, Seeks: %u~", table->count, table->probes);
    }
  } else if (DumpToNewFile(table, argument) != 0) {
    Line(out, "Error - Could not dump table to %s~", argument);
    *rc = RC_ERROR;
  } else {
    Line(out, "dumped %u table entries to %s~", table->count, argument);
  }
  // A failed free turns the command into RC_ERROR even when its output was already written in
  // full.
  if (mapFreeTable(table) != 0) {
    Line(out, "Error - Could not free map table~");
    *rc = RC_ERROR;
  }
  return 0;
}

// Returns 2 when the command is not one of this table's, and 0 when it was recognised, with the
// outcome in *rc. With checkOnly set, a table command is recognised and named but its handler is
// not run and *rc is not written.
int psCommand(admCmdDesc* command, int* rc, int checkOnly) {
  if (command == nullptr || command->tokenCount < 1 || command->tokens[0] == nullptr) return 2;
  const std::string verb = Upper(command->tokens[0]);
  if (Matches(verb, "SHOW", 2)) return ShowCommand(command, rc);
  if (Matches(verb, "MAP", 3)) return mapCommand(command, rc);
  const PlatformRow* taken = nullptr;
  for (const PlatformRow& row : kPlatformTable) {
    if (!Matches(verb, row.verb, row.verbMinimum)) continue;
    // Set as soon as the verb fits, so that message 2021 and later steps have a name. For QUERY
    // DRIVE the name starts as "QUERY", becomes "QUERY DRIVE" from the typed object at the MOUNT
    // row, and is set from the table's spelling at the DRIVE row.
    SetName(command, row.verb);
    command->schedulable = row.schedulable;
    if (row.object == nullptr) {
      taken = &row;
      break;
    }
    // A verb that needs an object is answered here at its first row; going on would give the same
    // result for its other rows.
    if (command->tokenCount < 2 || command->tokens[1] == nullptr) {
      outTextf(command->outputStream, 2021, row.verb);
      *rc = RC_SYNTAX;
      return 0;
    }
    const std::string object = Upper(command->tokens[1]);
    SetName(command, std::string(row.verb) + " " + object);
    if (Matches(object, row.object, row.objectMinimum)) {
      SetName(command, std::string(row.verb) + " " + row.object);
      taken = &row;
      break;
    }
  }
  if (taken == nullptr) return 2;
  if (checkOnly == 0) *rc = taken->handler(command);
  return 0;
}

// Looks up the full table name of a possibly shortened command without running it: 0 with the name
// stored, or -1 with name untouched. SHOW and MAP have no rows here and give -1. The caller's
// buffer must hold ADM_COMMAND_NAME_SIZE bytes.
int psResolveCommand(const char* verb, const char* object, char* name) {
  if (verb == nullptr || name == nullptr || std::strlen(verb) > kMaxWord) return -1;
  if (object != nullptr && std::strlen(object) > kMaxWord) return -1;
  const std::string v = Upper(verb);
  const std::string o = Upper(object);
  if (Matches(v, "SHOW", 2)) return -1;
  std::string out;
  for (const PlatformRow& row : kPlatformTable) {
    if (!Matches(v, row.verb, row.verbMinimum)) continue;
    out = row.verb;
    // Without an object the verb alone is the answer, so "QUERY" resolves to "QUERY" at its first
    // row.
    if (object == nullptr) break;
    if (row.object == nullptr) {
      // An object after a verb that takes none, such as REPLY, is no match; clearing out leads to
      // the -1 below.
      out.clear();
      break;
    }
    if (Matches(o, row.object, row.objectMinimum)) {
      out = std::string(row.verb) + " " + row.object;
      break;
    }
    // Drops the bare verb after each object that does not fit, so an unknown object cannot end up
    // resolved as the verb alone.
    out.clear();
  }
  if (out.empty()) return -1;
  std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s", out.c_str());
  return 0;
}

// Needs exactly three tokens, the value being the third: fewer gives message 2022, more gives 2023
// with the first surplus token.
int CmdSetRvxCheckLabel(admCmdDesc* command) {
  if (int rc = SystemAuthority(command); rc != RC_OK) return rc;
  if (command->tokenCount <= 2) {
    outTextf(command->outputStream, 2022, command->commandName);
    return RC_SYNTAX;
  }
  if (command->tokenCount >= 4) {
    outTextf(command->outputStream, 2023, command->commandName, command->tokens[3]);
    return RC_SYNTAX;
  }
  const std::string value = Upper(command->tokens[2]);
  int setting = 0;
  if (Matches(value, "YES", 1)) {
    // YES sets 1, NO keeps the 0 from above, and any other word is refused before the setting is
    // touched.
    setting = 1;
  } else if (!Matches(value, "NO", 1)) {
    outTextf(command->outputStream, 2020, command->commandName, value.c_str());
    return RC_SYNTAX;
  }
  // Maps the codes of PvrRecoverySetCheckLabel to a message and a command return code. A code not
  // listed, say 7, falls out of the loop to message 2032 and RC_ERROR.
  struct Outcome {
    int code;
    int message;
    int returnCode;
  } const outcomes[] = {{0, 6700, RC_OK}, {1, 2027, RC_NOLOG}, {2, 2028, RC_NODB}, {5, 2033, RC_NOLOCK},
                        {30, 2026, RC_NOMEMORY}};
  const int rc = PvrRecoverySetCheckLabel(command->transaction, setting);
  for (const Outcome& o : outcomes) {
    if (o.code != rc) continue;
    outTextf(command->outputStream, o.message, command->commandName);
    return o.returnCode;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}
