// File names of the recovery plan: the plan file's name, fully qualified
// names and prefixes, the server and format programs, the type of a disk
// volume's file, and the quoting of a name written into a script.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "recovery/rvx_plan_int.h"

namespace {

// The trailing slash matters: the server and format program names are appended to this directory
// with no separator of their own.
constexpr const char* kDefaultDir = "/opt/varnek/vek/server/bin/";
constexpr const char* kServerPgm = "zozuzar";
constexpr const char* kFormatPgm = "kvofmt";
// The administrative client of this installation, beside the program.
constexpr const char* kAdminClient = "tests/support/zozadmin";
constexpr const char* kAdminClientName = "zozadmin";

// An empty string has no white space and gives false. The cast to unsigned char is needed because
// std::isspace is undefined for negative char values, which bytes above 127 can be.
bool HasWhiteSpace(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return true;
  return false;
}

}  // namespace

// Joins first and name with a dot, or with nothing when first already ends in a slash: "/p/" and
// "x" give "/p/x", while "/p/a" and "x" give "/p/a.x". An empty first also gets the dot. The
// buffer is written only when the whole result fits.
int psRvxPrBuildFullFn(const char* first, const char* name, char* buffer, int size, const char* command) {
  const size_t n = std::strlen(first);
  const char* joiner = n > 0 && first[n - 1] == '/' ? "" : ".";
  const std::string full = std::string(first) + joiner + name;
  // The extra one is the terminating null, so a size of 10 admits at most 9 characters, the limit
  // the message reports.
  if (full.size() + 1 > static_cast<size_t>(size)) {
    outMsgf(9582, command, first, (std::string(joiner) + name).c_str(), size - 1);
    return RVXPR_NAME_TOO_LONG;
  }
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return 0;
}

// Qualifies a name in two steps: a name that starts with neither '.' nor '/' gets the directory
// from pkGetDirVar put in front, then PvrExpandPath expands the result. An empty name therefore
// stands for that directory itself. The buffer is left untouched on failure.
int GetDirVarAndBuildFullFn(const char* name, char* buffer, int size, const char* command) {
  std::string path;
  if (name[0] != '.' && name[0] != '/') {
    char dir[PS_PATH_SIZE + 2] = "";
    pkGetDirVar(dir);
    path = dir;
  }
  path += name;
  // Reached when the name and the directory are both empty; the current directory is expanded
  // instead.
  if (path.empty()) path = ".";
  char expanded[PS_PATH_SIZE];
  bool ok = PvrExpandPath(path.c_str(), expanded, sizeof expanded) != 0;
  if (ok) {
    // Trailing white space is trimmed before the check below, so only white space elsewhere in the
    // expanded path makes the name invalid. The length test also uses the trimmed length.
    size_t n = std::strlen(expanded);
    while (n > 0 && std::isspace(static_cast<unsigned char>(expanded[n - 1]))) expanded[--n] = '\0';
    ok = !HasWhiteSpace(expanded) && n + 1 <= static_cast<size_t>(size);
  }
  if (!ok) {
    outMsgf(9583, command, name);
    return RVXPR_NOT_QUALIFIED;
  }
  std::memcpy(buffer, expanded, std::strlen(expanded) + 1);
  return 0;
}

int psRvxPrBuildFqPrefix(const char* prefix, char* buffer, int size, const char* command) {
  // An empty prefix is the server's directory.
  int rc = GetDirVarAndBuildFullFn(prefix, buffer, size, command);
  if (rc != 0) return rc;
  size_t n = std::strlen(buffer);
  // Covers the root directory too, so a prefix of "/" never gains a second slash.
  if (n > 0 && buffer[n - 1] == '/') return 0;
  const size_t given = std::strlen(prefix);
  // Judged from the prefix as given, since the expanded text may no longer show that a directory
  // was meant. The closing slash decides how psRvxPrBuildFullFn joins later: with it the stamp
  // becomes a file in the directory, without it the stamp follows a dot.
  const bool directory = given == 0 || std::strcmp(prefix, ".") == 0 || (given > 1 && prefix[given - 1] == '/');
  if (!directory) return 0;
  // Room is needed for the added slash and the null: a path of 8 characters needs a size of at
  // least 10.
  if (n + 2 > static_cast<size_t>(size)) {
    outMsgf(9583, command, prefix);
    return RVXPR_NOT_QUALIFIED;
  }
  buffer[n] = '/';
  buffer[n + 1] = '\0';
  return 0;
}

// Appends a date and time stamp to the prefix. A year field of 124, month 3, day 5 and time
// 07:08:09 give "20240305.070809"; zero padding keeps the fields at fixed widths, so such names
// sort by time. The name buffer must hold RVXPR_NAME_SIZE bytes.
int psRvxPrGenRecPlanFileName(const PackedDate* d, const char* fqPrefix, char* name, const char* command) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d%02d", d->year + 1900, d->mon, d->day,
                d->hour, d->min, d->sec);
  return psRvxPrBuildFullFn(fqPrefix, stamp, name, RVXPR_NAME_SIZE, command);
}

// Zero means that nothing has this name yet; an existing entry of whatever kind gives
// RVXPR_EXISTS.
int psRvxPrValidFileName(const char* fileName) {
  struct stat st;
  // The name itself: a link planted there counts as an existing file.
  if (lstat(fileName, &st) == 0) return RVXPR_EXISTS;
  if (errno == ENOENT) return 0;
  OUT_DIAG("Error obtaining status information for file %s,errno = %d~", fileName, errno);
  return RVXPR_FS_FAILED;
}

// Sets type to 0 for a regular file and 1 for a character device, and leaves it alone on failure.
// Unlike psRvxPrValidFileName it uses stat, so a symbolic link is judged by its target.
int GetDiskType(const char* fileName, int* type) {
  struct stat st;
  if (stat(fileName, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return RVXPR_NOT_FOUND;
    OUT_DIAG("Error obtaining status information for disk %s,errno = %d.~", fileName, errno);
    return RVXPR_FS_FAILED;
  }
  if (S_ISREG(st.st_mode)) *type = 0;
  else if (S_ISCHR(st.st_mode)) *type = 1;
  else {
    OUT_DIAG("Disk %s is an unsupported file type - mode flags = %X.~", fileName, static_cast<unsigned>(st.st_mode));
    return RVXPR_ERROR;
  }
  return 0;
}

// Splits the server's path into a directory, which keeps its closing slash, and a base name:
// "/a/b/srv" gives "/a/b/" and "srv".
int psRvxPrGetServerPgmInfo(char* name, char* directory, int nameSize, int dirSize, const char* command) {
  PlatformOptions* po = psPlatformOptions();
  if (po == nullptr || po->executablePath[0] == '\0') {
    OUT_DIAG("Cannot obtain the server executable file name.~");
    return RVXPR_ERROR;
  }
  char path[PS_PATH_SIZE];
  if (PvrExpandPath(po->executablePath, path, sizeof path) == 0) {
    OUT_DIAG("Cannot generate fully qualified name for '%s'.~", po->executablePath);
    return RVXPR_NOT_QUALIFIED;
  }
  std::string full = path;
  struct stat st;
  if (stat(path, &st) != 0) {
    // Only a missing file leads to the default path; another stat failure ends the call, as it
    // does not show that the program is absent.
    if (errno != ENOENT) {
      OUT_DIAG("Error obtaining status information for file %s,errno = %d~", path, errno);
      return RVXPR_FS_FAILED;
    }
    outMsgf(9579, command, path);
    full = std::string(kDefaultDir) + kServerPgm;
  }
  const size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    OUT_DIAG("Invalid server executable file name: '%s'.~", full.c_str());
    return RVXPR_ERROR;
  }
  const std::string dir = full.substr(0, slash + 1), base = full.substr(slash + 1);
  if (dir.size() + 1 > static_cast<size_t>(dirSize)) {
    OUT_DIAG("Length of '%s' exceeds '%d'.~", dir.c_str(), dirSize);
    return RVXPR_ERROR;
  }
  if (base.size() + 1 > static_cast<size_t>(nameSize)) {
    OUT_DIAG("Length of '%s' exceeds '%d'.~", base.c_str(), nameSize);
    return RVXPR_ERROR;
  }
  // Both lengths are checked before either copy, so a failure never leaves just one of the two
  // outputs filled.
  std::memcpy(directory, dir.c_str(), dir.size() + 1);
  std::memcpy(name, base.c_str(), base.size() + 1);
  return 0;
}

namespace {

// The program `name` in `directory` when it is there, else `fallback`
// (with 9579 naming the one looked for).
int ChooseProgram(const char* directory, const char* name, const std::string& fallback, char* buffer, int size,
                  const char* command) {
  const std::string full = std::string(directory) + name;
  std::string chosen = full;
  struct stat st;
  if (stat(full.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      OUT_DIAG("Error obtaining status information for file %s,errno = %d~", full.c_str(), errno);
      return RVXPR_FS_FAILED;
    }
    outMsgf(9579, command, full.c_str());
    chosen = fallback;
  }
  std::snprintf(buffer, size, "%s", chosen.c_str());
  return 0;
}

}  // namespace

int BuildFMTFullFn(const char* directory, char* buffer, int size, const char* command) {
  return ChooseProgram(directory, kFormatPgm, std::string(kDefaultDir) + kFormatPgm, buffer, size, command);
}

// The administrative client is found on the search path at the recovery
// site when it is not beside the program.
int BuildAdminClientFn(const char* directory, char* buffer, int size, const char* command) {
  return ChooseProgram(directory, kAdminClient, kAdminClientName, buffer, size, command);
}

int psRvxPrCmpFnames(const char* a, const char* b) { return std::strcmp(a, b); }

// Both halves of the 64-bit counts must match. Each number is formatted into its own buffer
// because one message shows the two together.
int psRvxPrVerifyPlFileSize(HiLo64 read, HiLo64 planSize) {
  if (read.lo == planSize.lo && read.hi == planSize.hi) return 0;
  char a[32], b[32];
  OUT_DIAG("Error reading the local plan file copy in order to send it to the target server.~");
  OUT_DIAG("Number of bytes read = %s; plan file size = %s.~", I64toCh(read, a, 10), I64toCh(planSize, b, 10));
  return RVXPR_INTERNAL;
}

// A missing volume is reported with 9581 and its code returned. The length limit on the
// replacement name applies only to regular files (type 0); for a character device, message 9580 is
// issued and the result is still 0.
int psRvxPrValidReplName(const char* replName, const char* volName, const char* stanza, const char* command) {
  int type = 0;
  int rc = GetDiskType(volName, &type);
  if (rc == RVXPR_NOT_FOUND) outMsgf(9581, command, volName, stanza);
  if (rc != 0) return rc;
  if (type == 0 && std::strlen(replName) > RVXPR_NAME_SIZE - 1) return RVXPR_REPL_TOO_LONG;
  if (type == 1) outMsgf(9580, command, replName, volName, stanza);
  return 0;
}

// Wraps the value in single quotes, inside which a POSIX shell treats every character literally
// except the quote itself. Each embedded quote closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'. An empty value becomes '', which still counts as an
// argument.
std::string RvxPrShellQuote(const char* value) {
  std::string out = "'";
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\'') out += "'\\''";
    else out += *p;
  }
  out += "'";
  return out;
}

// Returns 1 when the name holds a line feed or carriage return. RvxPrShellQuote copies both
// unchanged, so a quoted name could still spread over more than one script line.
int RvxPrUnscriptable(const char* name) {
  return std::strchr(name, '\n') != nullptr || std::strchr(name, '\r') != nullptr ? 1 : 0;
}
