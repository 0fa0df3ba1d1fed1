// The keywords of a path (DEFINE PATH lines and commands), and the server
// role's DEFINE PATH and DELETE PATH commands, which change a path through
// naDefinePath and naDeletePath in the command's transaction (see
// san/README.md, "Path commands").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "san/na.h"

namespace {

// Turns the words of DEFINE PATH and DELETE PATH into a path record and passes it to the path
// layer. Each command first checks the administrator's authority, then parses positionals and
// keywords, then makes the change in the command's transaction. The record's mask notes which
// values were given; it serves to refuse repeated keywords and to find absent ones. Messages go to
// the command's output stream, and path layer codes are translated into command return codes at
// the end.
struct Keyword {
  const char* name;
  int minimum;
  uint32_t mask;
};

// `minimum` is the shortest accepted abbreviation, so "DIR" stands for DIRECTORY. The search in
// NaParsePathAttr keeps the last entry that fits, so a new keyword needs a minimum that leaves no
// word fitting two entries.
const Keyword kKeywords[] = {
    {"SRCTYPE", 4, NA_PATH_SOURCE_TYPE}, {"DESTTYPE", 5, NA_PATH_DEST_TYPE}, {"LIBRARY", 4, NA_PATH_LIBRARY},
    {"DEVICE", 4, NA_PATH_DEVICE},       {"DIRECTORY", 3, NA_PATH_DIRECTORY}, {"EXTERNALMANAGER", 9, NA_PATH_EXTMGR},
    {"ONLINE", 3, NA_PATH_ONLINE},
};

std::string Upper(const char* text) {
  std::string s(text != nullptr ? text : "");
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A value of 1 to `maximum` characters into `out` (room for maximum + 1);
// false when it is empty or longer.
bool Take(const char* value, size_t maximum, char* out) {
  size_t n = std::strlen(value);
  if (n == 0 || n > maximum) return false;
  std::memcpy(out, value, n);
  out[n] = '\0';
  return true;
}

}  // namespace

// Returns 0, or 3 after a message. Only the mask is reset here, so the caller clears the other
// fields, and after a failure the record may be partly filled.
int NaParsePathAttr(admCmdDesc* cmd, NaPathAttr* attr) {
  if (cmd == nullptr || attr == nullptr) return 3;
  attr->mask = 0;
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    std::string word = Upper(cmd->tokens[i]);
    const char* value = cmd->values[i];
    if (value == nullptr) {
      outTextf(cmd->outputStream, 2004, word.c_str());
      return 3;
    }
    const Keyword* k = nullptr;
    for (const Keyword& candidate : kKeywords)
      if (Abbrev(word.c_str(), candidate.name, candidate.minimum)) k = &candidate;
    // A keyword given twice is refused like an unknown one, abbreviated or not: after DEVICE, a
    // later "DEVI" finds its bit already set.
    if (k == nullptr || (attr->mask & k->mask) != 0) {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return 3;
    }
    // Types and the library are read in capitals. Device, directory and external manager use the
    // raw value, because case can matter in such names.
    std::string v = Upper(value);
    // Two flags because the messages differ: 1736 for a value of the wrong length, 2020 for one
    // that is not recognised.
    bool ok = true, length = true;
    switch (k->mask) {
      case NA_PATH_SOURCE_TYPE:
        ok = Abbrev(v.c_str(), "SERVER", 4);
        attr->sourceType = NA_SOURCE_SERVER;
        break;
      case NA_PATH_DEST_TYPE:
        if (Abbrev(v.c_str(), "DRIVE", 2)) attr->destType = NA_DEST_DRIVE;
        else if (Abbrev(v.c_str(), "LIBRARY", 4)) attr->destType = NA_DEST_LIBRARY;
        else ok = false;
        break;
      case NA_PATH_LIBRARY:
        length = Take(v.c_str(), sizeof attr->libraryOrNode - 1, attr->libraryOrNode);
        break;
      case NA_PATH_DEVICE:
        length = Take(value, sizeof attr->device - 1, attr->device);
        break;
      case NA_PATH_DIRECTORY:
        length = Take(value, sizeof attr->directory - 1, attr->directory);
        break;
      case NA_PATH_EXTMGR:
        // An empty value is allowed here, unlike with the keywords that go through Take.
        length = std::strlen(value) < sizeof attr->externalManager;
        if (length) std::snprintf(attr->externalManager, sizeof attr->externalManager, "%s", value);
        break;
      case NA_PATH_ONLINE:
        ok = Abbrev(v.c_str(), "YES", 1);
        attr->online = 1;
        break;
    }
    if (!length) {
      outTextf(cmd->outputStream, 1736, cmd->commandName, word.c_str());
      return 3;
    }
    if (!ok) {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return 3;
    }
    attr->mask |= k->mask;
  }
  return 0;
}

namespace {


// The source, the destination and the keywords of DEFINE PATH and DELETE
// PATH: 0 with `attr` filled, or the return code after its message.
int ParsePathCommand(admCmdDesc* cmd, NaPathAttr* attr) {
  if (cmd->positionalCount > 4) {
    outTextf(cmd->outputStream, 2024, cmd->commandName);
    return RC_SYNTAX;
  }
  if (cmd->positionalCount < 4) {
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    return RC_SYNTAX;
  }
  // Needed because NaParsePathAttr resets nothing but the mask.
  std::memset(attr, 0, sizeof *attr);
  if (NaParsePathAttr(cmd, attr) != 0) return RC_SYNTAX;
  // The source is a server, the destination a drive (of a library) or a
  // library.
  if ((attr->mask & NA_PATH_SOURCE_TYPE) == 0 || (attr->mask & NA_PATH_DEST_TYPE) == 0 ||
      (attr->destType == NA_DEST_DRIVE && (attr->mask & NA_PATH_LIBRARY) == 0)) {
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    return RC_SYNTAX;
  }
  if (!Take(Upper(cmd->tokens[2]).c_str(), sizeof attr->sourceName - 1, attr->sourceName) ||
      !Take(Upper(cmd->tokens[3]).c_str(), sizeof attr->destName - 1, attr->destName)) {
    outTextf(cmd->outputStream, 2020, cmd->commandName, cmd->tokens[2]);
    return RC_SYNTAX;
  }
  // A library destination without the LIBRARY keyword is its own library: destination "LIB1" also
  // fills libraryOrNode with "LIB1". A name too long for that field is refused and not cut.
  if (attr->destType == NA_DEST_LIBRARY && (attr->mask & NA_PATH_LIBRARY) == 0 &&
      !Take(attr->destName, sizeof attr->libraryOrNode - 1, attr->libraryOrNode)) {
    outTextf(cmd->outputStream, 1736, cmd->commandName, "LIBRARY");
    return RC_SYNTAX;
  }
  // Source and destination are positionals, so the keyword parser has not set their bits.
  attr->mask |= NA_PATH_SOURCE | NA_PATH_DEST;
  return 0;
}

// A result of the path layer as the command's message and return code.
int Failed(admCmdDesc* cmd, const NaPathAttr& a, int rc) {
  // Codes without a case of their own end as RC_ERROR; the message still shows the path layer's
  // number, so the cause is not lost.
  int code = RC_ERROR;
  switch (rc) {
    case NA_RC_PATH_EXISTS: code = RC_EXISTS; break;
    case NA_RC_NO_PATH:
    case NA_RC_NO_SOURCE:
    case NA_RC_NO_DEST: code = RC_NOTFOUND; break;
    case NA_RC_IN_USE: code = RC_INUSE; break;
    case NA_RC_LOCK: code = RC_NOLOCK; break;
    case NA_RC_NO_MEMORY: code = RC_NOMEMORY; break;
    default: break;
  }
  outTextf(cmd->outputStream, 1723, cmd->commandName, a.sourceName, a.destName, rc);
  return code;
}

}  // namespace

// Returns 0 when the command may go on. A check that could not be completed stops the command too,
// with RC_ERROR in place of RC_NOAUTH.
int naCmdAuthorized(admCmdDesc* cmd) {
  int rc = admup::admAuthStorage(cmd->transaction, cmd->adminName, nullptr);
  if (rc == 0) return 0;
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(cmd->outputStream, 2035, cmd->commandName, cmd->adminName);
    return RC_NOAUTH;
  }
  outTextf(cmd->outputStream, 2032, cmd->commandName);
  return RC_ERROR;
}

int naCmdDefinePath(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  NaPathAttr a{};
  if (int rc = ParsePathCommand(cmd, &a); rc != 0) return rc;
  // A path is online unless stated otherwise. The bit is set as well, so the record looks as if
  // ONLINE=YES had been typed.
  if ((a.mask & NA_PATH_ONLINE) == 0) {
    a.online = 1;
    a.mask |= NA_PATH_ONLINE;
  }
  char source[65], dest[131];
  // The whole arrays are copied, so the record's name fields must not become smaller than these
  // buffers.
  std::memcpy(source, a.sourceName, sizeof source);
  std::memcpy(dest, a.destName, sizeof dest);
  int rc = naDefinePath(cmd, cmd->transaction, cmd->adminName, source, dest, &a);
  if (rc != 0) return Failed(cmd, a, rc);
  outTextf(cmd->outputStream, 1720, source, dest);
  // Set only after the change succeeded; a failed command leaves the flag alone.
  cmd->refreshDevconfig = 1;
  return RC_OK;
}

// Shares the parser with DEFINE PATH, so both types, and the library for a drive, are required
// here too. ONLINE gets no default.
int naCmdDeletePath(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  NaPathAttr a{};
  if (int rc = ParsePathCommand(cmd, &a); rc != 0) return rc;
  char source[65], dest[131];
  std::memcpy(source, a.sourceName, sizeof source);
  std::memcpy(dest, a.destName, sizeof dest);
  int rc = naDeletePath(cmd->transaction, source, dest, &a);
  if (rc != 0) return Failed(cmd, a, rc);
  outTextf(cmd->outputStream, 1722, source, dest);
  cmd->refreshDevconfig = 1;
  return RC_OK;
}
