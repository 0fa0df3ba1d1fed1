// The command files of the offsite-movement and media commands: where a
// file may lie, its name (given, the setting or generated), the lock that
// keeps a second writer away, and the lines a template makes for a volume.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/opt.h"
#include "kernel/ps.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_offsite.h"
#include "recovery/rvx_plan_int.h"

namespace {

// BuildCmd drops template characters past this count before it substitutes anything. A variable
// that straddles the cut is then plain text: "&VOL" starting at offset 253 leaves "&V", which is
// copied as it stands.
constexpr int kMaxTemplate = 255;
// ormWriteCmd sizes its buffer from this value plus one for the terminating null, and BuildCmd
// relies on that when it copies its result. It also serves as the line limit when the descriptor
// sets none.
constexpr int kMaxCommand = 1500;
constexpr int kMaxDataSetName = 44;
constexpr uint32_t kLockCmdFile = 73007;

// The directory with every link resolved, or "" when it does not exist.
std::string Resolved(const std::string& directory) {
  char buffer[PATH_MAX];
  // DirectoryOf("/cmds") yields an empty string, which stands for the root, so it is mapped to "/"
  // here; realpath would fail on an empty path.
  if (realpath(directory.empty() ? "/" : directory.c_str(), buffer) == nullptr) return "";
  return buffer;
}

// Purely textual, so both arguments must already be resolved. An empty root, as Resolved returns
// on failure, matches nothing and therefore permits nothing.
bool Under(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  // The trailing slash makes the match end at a whole component: with root "/srv/plan",
  // "/srv/plan/a" passes and "/srv/plan2" does not. A root of "/" keeps its single slash.
  const std::string base = root.back() == '/' ? root : root + "/";
  return path.compare(0, base.size(), base) == 0;
}

// "a/b" gives "a", "b" gives ".", and "/b" gives an empty string, which Resolved reads as the
// root.
std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash);
}

// The server directory and the directory of the plan prefix setting, each
// with its links resolved ("" where there is none).
std::string ServerDirectory() {
  char dir[PS_PATH_SIZE + 2] = "";
  pkGetDirVar(dir);
  return Resolved(dir[0] != '\0' ? dir : ".");
}

std::string PlanPrefixDirectory() {
  char prefix[256] = "";
  if (rvxVars* v = rvxGetVars(); v != nullptr && v->options != nullptr) {
    // The setting is copied under its mutex, and the path work below uses the copy, so the mutex
    // is not held during file system calls.
    pkAcquireMutex(&v->mutex);
    StrCopyCut(prefix, sizeof prefix, v->options->planPrefix);
    pkReleaseMutex(&v->mutex);
  }
  if (prefix[0] == '\0') return "";
  char full[PS_PATH_SIZE];
  char quiet[PS_PATH_SIZE];
  // A prefix that cannot be qualified adds no directory.
  if (PvrExpandPath(prefix[0] == '/' ? prefix : (ServerDirectory() + "/" + prefix).c_str(), quiet, sizeof quiet) == 0)
    return "";
  StrCopyCut(full, sizeof full, quiet);
  const size_t n = std::strlen(prefix);
  const std::string text = full;
  // A prefix ending in a slash names the directory itself; otherwise its last component is the
  // start of a file name and is removed. "/plans/site/" stands for the directory site,
  // "/plans/site" for "/plans". The empty prefix has returned above, so n is at least 1.
  return Resolved(prefix[n - 1] == '/' ? text : DirectoryOf(text));
}

// Tab and newline count as control characters. The cast keeps bytes from 0x80 up out of the range
// test; as negative signed chars they would compare below 0x20.
bool HasControl(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
  return false;
}

// Both spellings must have the same length, since only the first is measured. Mixed case such as
// "&Vol" matches neither.
bool StartsWith(const char* at, const char* upper, const char* lower) {
  const size_t n = std::strlen(upper);
  return std::strncmp(at, upper, n) == 0 || std::strncmp(at, lower, n) == 0;
}

int WriteLine(CommandFileDescriptor* info, OutputStream* output, const std::string& line) {
  // The open file alone decides the destination: with fd at -1 the line goes to the output stream.
  // The two written flags record which destination was used.
  if (info->fd >= 0) {
    const std::string text = line + "\n";
    if (write(info->fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return ORM_WRITE_FAILED;
    info->writtenToFile = 1;
    return 0;
  }
  // The line goes in as an argument, not as the format, so a percent sign in a command is printed
  // unchanged.
  outPrintf(output, "%s\n", line.c_str());
  info->writtenToOutput = 1;
  return 0;
}

}  // namespace

CommandFileDescriptor* ormInitCmdInfoDescriptor() {
  auto* info = static_cast<CommandFileDescriptor*>(PK_ALLOC(sizeof(CommandFileDescriptor)));
  if (info == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Command file Descriptor", static_cast<int>(sizeof(CommandFileDescriptor)));
    return nullptr;
  }
  ormInitCmdInfo(info, 0, 0);
  return info;
}

void ormInitCmdInfo(CommandFileDescriptor* info, int maxLineLen, int append) {
  std::memset(info, 0, sizeof *info);
  // Zero is a valid file descriptor, so after the memset the field needs -1 to mean "no file";
  // otherwise WriteLine would write to descriptor 0 and ormCloseCmdFile would close it. Calling
  // this on an open descriptor would lose its file and lock.
  info->fd = -1;
  info->maxLineLen = maxLineLen;
  info->append = append;
}

// Resolves the links of the directory part only and puts the last component back unchanged, so the
// file itself need not exist yet. A link in that last component is left for the open in
// ormOpenCmdFile to refuse.
int ormChkCmdFileName(const char* name, char* resolved, const char* command, OutputStream* stream) {
  char full[PS_PATH_SIZE];
  if (name == nullptr || GetDirVarAndBuildFullFn(name, full, sizeof full, command) != 0) return ORM_NAME_REFUSED;
  const std::string text = full;
  const size_t slash = text.rfind('/');
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  const std::string directory = Resolved(DirectoryOf(text));
  bool ok = !base.empty() && base != "." && base != ".." && !directory.empty() &&
            (Under(directory, ServerDirectory()) || Under(directory, PlanPrefixDirectory()));
  const std::string final = (directory == "/" ? "" : directory) + "/" + base;
  // The extra one is the terminating null. A name that is too long is refused here because
  // StrCopyCut would shorten it into the name of a different file.
  if (ok && final.size() + 1 > static_cast<size_t>(ORM_CMDFILE_NAME_SIZE)) ok = false;
  if (!ok) {
    if (stream != nullptr) outTextf(stream, 9583, command, name);
    else outMsgf(9583, command, name);
    return ORM_NAME_REFUSED;
  }
  StrCopyCut(resolved, ORM_CMDFILE_NAME_SIZE, final.c_str());
  return 0;
}

int GenerateCmdFileName(char* buffer, const char* defaultName, const char* command) {
  char prefix[4355];
  if (psRvxPrBuildFqPrefix("", prefix, sizeof prefix, command) != 0) {
    OUT_DIAG("Error obtaining fully qualified command file prefix.~");
    return ORM_FAILED;
  }
  if (psRvxPrBuildFullFn(prefix, defaultName, buffer, ORM_CMDFILE_NAME_SIZE, command) != 0) {
    OUT_DIAG("Error building fully qualified command file name.~");
    return ORM_FAILED;
  }
  return 0;
}

// The lock belongs to a transaction of its own, which stays open until ormCloseCmdFile ends it.
// The key is info->fileName, so that must hold the resolved name by now; two paths to one
// directory through links then compete for the same lock.
int LockCmdFileName(CommandFileDescriptor* info, int mode) {
  if (tmBegin(&info->lockTxn) != 0) {
    info->lockTxn = nullptr;
    OUT_DIAG("Error beginning a transaction.~");
    return ORM_NO_MEMORY;
  }
  TRACE(TR_ORMCMD, "Acquiring lock (%s) on command file name '%s'.\n", tmLockMode(mode), info->fileName);
  const int rc = tmLock(info->lockTxn, kLockCmdFile, 0, info->fileName,
                        static_cast<uint16_t>(std::strlen(info->fileName)), mode, 0);
  if (rc == TM_LOCK_GRANTED) return 0;
  TRACE(TR_ORMCMD, "Lock acquisition (%s) failed for command file name '%s'.\n", tmLockMode(mode), info->fileName);
  tmEnd(info->lockTxn);
  // Cleared so that ormCloseCmdFile does not end the same transaction a second time.
  info->lockTxn = nullptr;
  return ORM_FILE_LOCKED;
}

int ormOpenCmdFile(const char* defaultSetting, const char* given, CommandFileDescriptor* info,
                   const char* defaultName, const char* command) {
  if (info == nullptr) return ORM_FAILED;
  char name[ORM_CMDFILE_NAME_SIZE];
  // An empty name counts as not given: the choice falls to the setting, and then to a name
  // generated from defaultName.
  if (given != nullptr && given[0] != '\0') StrCopyCut(name, sizeof name, given);
  else if (defaultSetting != nullptr && defaultSetting[0] != '\0') StrCopyCut(name, sizeof name, defaultSetting);
  else if (defaultName == nullptr || defaultName[0] == '\0') return ORM_FAILED;
  else if (int rc = GenerateCmdFileName(name, defaultName, command); rc != 0) return rc;
  StrCopyCut(info->fileName, sizeof info->fileName, name);
  if (ormChkCmdFileName(name, info->fileName, command, nullptr) != 0) return ORM_NAME_REFUSED;
  // The lock comes before the open because opening without append empties the file, which would
  // destroy the lines of a writer still at work.
  if (int rc = LockCmdFileName(info, xLock); rc != 0) return rc;
  // O_TRUNC is left out on purpose: the file is emptied by ftruncate only after fstat has shown it
  // to be a regular one. Mode 0600 applies only when the open creates the file.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (info->append != 0 ? O_APPEND : 0);
  int fd = open(info->fileName, flags, 0600);
  // A link or a file that is not a regular one is refused like a name that
  // may not be used; any other failure is one of the open.
  int rc = fd < 0 ? (errno == ELOOP ? ORM_NAME_REFUSED : ORM_FILE_OPEN_FAILED) : 0;
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) rc = ORM_NAME_REFUSED;
  else if (fd >= 0 && info->append == 0 && ftruncate(fd, 0) != 0) rc = ORM_FILE_OPEN_FAILED;
  if (rc != 0) {
    if (fd >= 0) close(fd);
    tmEnd(info->lockTxn);
    info->lockTxn = nullptr;
    return rc;
  }
  info->fd = fd;
  return 0;
}

void ormCloseCmdFile(CommandFileDescriptor* info) {
  if (info == nullptr) return;
  // The file is closed before the lock goes, so the next holder of the name never overlaps with
  // this descriptor. Both fields are reset, which makes a repeated call do nothing; info itself is
  // not freed.
  if (info->fd >= 0) close(info->fd);
  info->fd = -1;
  if (info->lockTxn != nullptr) {
    tmEnd(info->lockTxn);
    info->lockTxn = nullptr;
    TRACE(TR_ORMCMD, "Releasing lock on command file name '%s'.\n", info->fileName);
  }
}

// Substitutes in a single pass over the template, so inserted values are not scanned again: a
// volume called "&LOC" stays as it is. "move &VOL to &LOC" with A1 and SITE gives "move A1 to
// SITE". On ORM_CMD_TOO_LONG, result is left unset.
int BuildCmd(char* result, const char* templateText, const char* volume, const char* location,
             const PvrDevLibDesc* devLib, const char* suffix, int* lineBreak) {
  std::string out;
  if (lineBreak != nullptr) *lineBreak = 0;
  std::string dsn = devLib != nullptr ? devLib->prefix : "";
  dsn += suffix != nullptr ? suffix : "";
  if (dsn.size() > kMaxDataSetName) dsn.resize(kMaxDataSetName);
  const std::string vol = volume != nullptr ? volume : "";
  const std::string loc = location != nullptr ? location : "";
  const std::string text = templateText != nullptr ? std::string(templateText).substr(0, kMaxTemplate) : "";
  for (size_t at = 0; at < text.size();) {
    const char* p = text.c_str() + at;
    // Must be tested before "&VOL", which is its beginning; otherwise "&VOLDSN" would become the
    // volume name followed by "DSN".
    if (StartsWith(p, "&VOLDSN", "&voldsn")) {
      out += dsn;
      at += 7;
    } else if (StartsWith(p, "&VOL", "&vol")) {
      out += vol;
      at += 4;
    } else if (StartsWith(p, "&LOC", "&loc")) {
      out += loc;
      at += 4;
    } else if (StartsWith(p, "&NL", "&nl")) {
      // The marker stays in the text and is only reported through lineBreak; ormWriteCmd does the
      // splitting.
      out.append(p, 3);
      if (lineBreak != nullptr) *lineBreak = 1;
      at += 3;
    } else {
      out += *p;
      ++at;
    }
    if (out.size() > kMaxCommand) return ORM_CMD_TOO_LONG;
  }
  std::memcpy(result, out.c_str(), out.size() + 1);
  TRACE(TR_ORMCMD, "The command built is '%s'\n", result);
  return 0;
}

int ormWriteCmd(const char* templateText, const char* volume, const char* location, CommandFileDescriptor* info,
                const PvrDevLibDesc* devLib, const char* suffix, OutputStream* output) {
  if (info == nullptr) return ORM_FAILED;
  char built[kMaxCommand + 1];
  int lineBreak = 0;
  if (int rc = BuildCmd(built, templateText, volume, location, devLib, suffix, &lineBreak); rc != 0) return rc;
  // A volume name or location holding a control character would change
  // what the written command does: such a command is not written.
  if (HasControl(built)) return ORM_CONTROL_CHAR;
  // A maxLineLen of 1 is treated like 0, because the continuation loop advances by limit - 1 and
  // would never move on.
  const size_t limit = info->maxLineLen > 1 ? static_cast<size_t>(info->maxLineLen) : static_cast<size_t>(kMaxCommand);
  const std::string command = built;
  if (lineBreak != 0) {
    // "a&NLb" is written as the lines "a" and "b", and a marker at the very end adds an empty
    // line. A piece over the limit is refused rather than continued, when the pieces before it are
    // already written.
    for (size_t at = 0;;) {
      size_t next = at;
      while (next < command.size() && !StartsWith(command.c_str() + next, "&NL", "&nl")) ++next;
      const std::string piece = command.substr(at, next - at);
      if (piece.size() > limit) return ORM_LINE_TOO_LONG;
      if (int rc = WriteLine(info, output, piece); rc != 0) return rc;
      if (next >= command.size()) break;
      at = next + 3;
    }
    return 0;
  }
  size_t at = 0;
  // Each continued line gives up one character to the "+". With a limit of 255, a command of 600
  // characters becomes 254, 254 and 92 characters; one of exactly 255 stays whole.
  while (command.size() - at > limit) {
    if (int rc = WriteLine(info, output, command.substr(at, limit - 1) + "+"); rc != 0) return rc;
    at += limit - 1;
  }
  return WriteLine(info, output, command.substr(at));
}
