// The import driver: one import as a background process. It signs on to its
// own server through the in-process administrative session, reads the
// export stream record by record into one record buffer, hands each record
// to its reader by the dispatch table, keeps the lists the readers share,
// decides where the transactions of imported objects begin, and reports the
// result and the counts.
//
// Every record is checked before it is read: a header without the magic
// byte, or a length below 4 or above the record buffer, ends the import as
// invalid stream data, and nothing is read into the buffer past its end.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm_desc.h"

struct XiImportInfoRec {
  std::vector<std::string> adminsNotImported;
  std::vector<std::string> schedsNotImported;  // "domain,schedule"
  std::vector<std::string> tempActiveDomains;
  std::vector<std::string> knownDomains;
  struct FsNameChg {
    std::string node, fileSpace, newName;
  };
  std::vector<FsNameChg> fsNames;
  struct DomainAssignment {
    std::string domain;
    std::vector<std::string> nodes;
  };
  std::vector<DomainAssignment> assignments;
  struct McNameChg {
    std::string domain, policySet, mgmtClass, newClass;
  };
  std::vector<McNameChg> mcNames;
};

namespace {

thread_local int t_lastImportResult = 0;

// Where an import's administrative session and stream come from: the
// in-memory connection to this server's own session, and the stream over
// storage or the record's session. A fuzz target replaces both.
XiImportSeam g_seam{xiInitSession, XiOpenImportStream};

constexpr int kXIPrepParms = 118;
constexpr int kXIPrepParmsResp = 119;
constexpr uint32_t kPrepParmsFixed = 37;

// Export types of the process record.
constexpr int kAdmin = 0, kNode = 1, kPolicy = 2, kServer = 3;

// New entries go to the head of a list (searches take the first match).
template <typename T>
void AddHead(std::vector<T>& list, T entry) {
  list.insert(list.begin(), std::move(entry));
}

const char* YesNo(int flag) { return flag ? "YES" : "NO"; }

// An encoded pattern list of one pattern.
char** OnePattern(const char* pattern) {
  char text[8];
  std::snprintf(text, sizeof(text), "%s", pattern);
  EncodePattern(text, static_cast<int>(std::strlen(text)));
  return AddString(text, nullptr);
}

// Which export types import a record type; -1 for a type the driver does
// not dispatch.
bool Selected(int type, int exportType) {
  switch (type) {
    case XI_HeaderRec:
    case XI_TrailerRec: return true;
    case XI_NodeRec:
    case XI_OptSetRec:
    case XI_OptSetDefRec: return exportType == kNode || exportType == kServer;
    case XI_AdminRec:
    case XI_SysAuthRec:
    case XI_PolicyAuthRec:
    case XI_StorageAuthRec:
    case XI_OperAuthRec:
    case XI_AnalystAuthRec:
    case XI_ClientAccessAuthRec:
    case XI_ClientOwnerAuthRec: return exportType == kAdmin || exportType == kServer;
    case XI_DomainRec:
    case XI_PolicySetRec:
    case XI_ClientSchedRec:
    case XI_SchedAssocRec:
    case XI_MgmtClassRec:
    case XI_CopyGroupRec:
    case XI_MgmtClassSMRec: return exportType == kPolicy || exportType == kServer;
    case XI_AdminSchedRec: return exportType == kServer;
    default: return false;
  }
}

bool FileDataSelected(const XiParms* r) {
  return (r->exportType == kNode || r->exportType == kServer) && r->fileData != 0;
}

// The layout of an object record in a stream version: where its variable
// area begins, the pairs of its node, file-space and class names and its
// 64-bit size.
struct ObjectLayout {
  uint32_t fixed;
  uint32_t classPair;
  uint32_t sizeAt;
  int copyType;
};

ObjectLayout LayoutOf(int type, int version) {
  switch (type) {
    case XI_BackupRec: {
      uint32_t fixed = version >= 11 ? 91 : version >= 9 ? 81 : version >= 7 ? 80 : 67;
      return {fixed, 25, 37, XI_COPY_BACKUP};
    }
    case XI_ArchiveRec: return {version >= 4 ? 65u : 64u, 25, 41, XI_COPY_ARCHIVE};
    default: return {51, 16, 24, XI_COPY_SPACEMG};
  }
}

// The steps before an object's reader: the transaction boundary, the
// object's size, the nodes without aggregation and the transaction check.
// The object record's names are checked against their widths: an object
// whose names are too long is invalid stream data.
int ObjectSteps(void* endpoint, XiParms* r, const unsigned char* rec, uint32_t length, int type,
                XiObjectParms* saved) {
  ObjectLayout layout = LayoutOf(type, r->version);
  if (length < layout.fixed) {
    outMsgf(693, XiRecordName(type), static_cast<int>(length), "the record is shorter than its fixed part");
    return XI_IMPORT_INVALID;
  }
  char node[64 + 1], fileSpace[1024 + 8 + 1], mgmtClass[30 + 1];
  uint32_t nodeLength = 0, fsLength = 0, classLength = 0;
  if (XiRecordText(rec, length, layout.fixed, 4, 64, node, sizeof(node), &nodeLength) != 0 ||
      XiRecordText(rec, length, layout.fixed, 8, 1024 + 8, fileSpace, sizeof(fileSpace), &fsLength) != 0 ||
      XiRecordText(rec, length, layout.fixed, layout.classPair, 30, mgmtClass, sizeof(mgmtClass), &classLength) !=
          0) {
    outMsgf(693, XiRecordName(type), static_cast<int>(length), "a name lies outside the record or is too long");
    return XI_IMPORT_INVALID;
  }
  int commit = TestCommitTxn(static_cast<int>(nodeLength), node, static_cast<int>(fsLength), fileSpace,
                             static_cast<int>(classLength), mgmtClass, layout.copyType, saved);
  pkAcquireMutex(&r->mutex);
  r->commitNow = commit;
  pkReleaseMutex(&r->mutex);
  uint64_t size = (static_cast<uint64_t>(GetFour(rec + layout.sizeAt)) << 32) | GetFour(rec + layout.sizeAt + 4);
  if ((type == XI_ArchiveRec || type == XI_BackupRec) && !r->noAggrLoaded) {
    int rc = GetNoAggrList(r);
    if (rc != 0) {
      OUT_DIAG("Error %d getting node aggregation information.~", rc);
      return rc;
    }
  }
  return XiCheckTransaction(endpoint, r, size);
}

// One record of the loop, already read whole into `rec`: its reader's
// result (0 goes on).
int Dispatch(void* endpoint, XiParms* r, unsigned char* rec, uint32_t length, int type, XiImportInfoRec* info,
             XiObjectParms* saved) {
  if (type == XI_ArchiveRec || type == XI_BackupRec || type == XI_SMFileRec) {
    if (!FileDataSelected(r)) {
      XiActivatePolicySets(endpoint, r, info);
      return XI_IMPORT_NO_FILEDATA;
    }
  } else if (type == XI_FileSpaceRec || type == XI_FSAuthRec) {
    if (!FileDataSelected(r)) return 0;
  } else if (!Selected(type, r->exportType)) {
    return 0;
  }
  switch (type) {
    case XI_HeaderRec:
      TRACE(TR_XI, "IMPORT: Read Export Header Record\n");
      return ProcessImportHeader(r, rec);
    case XI_TrailerRec: {
      TRACE(TR_XI, "IMPORT: Export trailer record read.\n");
      int rc = XiActivatePolicySets(endpoint, r, info);
      r->trailerRead = 1;
      pkAcquireMutex(&r->mutex);
      r->bytes += length;
      pkReleaseMutex(&r->mutex);
      return rc;
    }
    case XI_NodeRec:
      TRACE(TR_XI, "IMPORT: Read Node Definition Record\n");
      return XiProcessNodeDefRec(endpoint, r, rec, info);
    case XI_AdminRec:
      TRACE(TR_XI, "IMPORT: Read Administrator Definition Record\n");
      return XiProcessAdminDefRec(endpoint, r, rec, info);
    case XI_SysAuthRec:
      TRACE(TR_XI, "IMPORT: Read Admin System Auth Record\n");
      return XiProcessAdminSystemAuthRec(endpoint, r, rec, info);
    case XI_PolicyAuthRec:
      TRACE(TR_XI, "IMPORT: Read Policy Auth Record\n");
      return XiProcessAdminPolicyAuthRec(endpoint, r, rec, info);
    case XI_StorageAuthRec:
      TRACE(TR_XI, "IMPORT: Read Admin Storage Auth Record\n");
      return XiProcessAdminStorageAuthRec(endpoint, r, rec, info);
    case XI_OperAuthRec:
      TRACE(TR_XI, "IMPORT: Read Admin Operator Auth Record\n");
      return XiProcessAdminOperatorAuthRec(endpoint, r, rec, info);
    case XI_AnalystAuthRec:
      TRACE(TR_XI, "IMPORT: Read Admin Analyst Auth Record\n");
      return XiProcessAdminAnalystAuthRec(endpoint, r, rec, info);
    case XI_DomainRec:
      TRACE(TR_XI, "IMPORT: Read Domain Record\n");
      return XiProcessDomainDefRec(endpoint, r, rec);
    case XI_PolicySetRec:
      TRACE(TR_XI, "IMPORT: Read Domain Policy Record\n");
      return XiProcessPolicyDefRec(endpoint, r, rec, info);
    case XI_ClientSchedRec:
      TRACE(TR_XI, "IMPORT: Read Client Schedule Record\n");
      return XiProcessScheduleDefRec(endpoint, r, rec, info);
    case XI_SchedAssocRec:
      TRACE(TR_XI, "IMPORT: Read Schedule Association Record\n");
      return XiProcessScheduleAssocDefRec(endpoint, r, rec, info);
    case XI_MgmtClassRec:
      TRACE(TR_XI, "IMPORT: Read Mgmt Class Record\n");
      return XiProcessMgmtClassDefRec(endpoint, r, rec, info);
    case XI_CopyGroupRec:
      TRACE(TR_XI, "IMPORT: Read Copy Group Record\n");
      return XiProcessCopyGroupDefRec(endpoint, r, rec, info);
    case XI_MgmtClassSMRec:
      TRACE(TR_XI, "IMPORT: Read Mgmt Class SM Record\n");
      return XiProcessMgmtClassSMDefRec(endpoint, r, rec, info);
    case XI_AdminSchedRec:
      TRACE(TR_XI, "IMPORT: Read Admin Schedule Record\n");
      return XiProcessAdminScheduleDefRec(endpoint, r, rec, info);
    case XI_OptSetRec:
      TRACE(TR_XI, "IMPORT: Read Client Option Set Record\n");
      return XiProcessClientOptSetDefRec(endpoint, r, rec);
    case XI_OptSetDefRec:
      TRACE(TR_XI, "IMPORT: Read Client Option Set Definition Record\n");
      return XiProcessClientOptionsDefRec(endpoint, r, rec);
    case XI_ClientAccessAuthRec:
      TRACE(TR_XI, "IMPORT: Read Admin Client Access Auth Record\n");
      return XiProcessAdminNodeAuthRec(endpoint, r, rec, info, type);
    case XI_ClientOwnerAuthRec:
      TRACE(TR_XI, "IMPORT: Read Admin Client Owner Auth Record\n");
      return XiProcessAdminNodeAuthRec(endpoint, r, rec, info, type);
    case XI_FileSpaceRec:
      TRACE(TR_XI, "IMPORT: Read File System Record\n");
      return XiProcessFileSpaceDefRec(endpoint, r, rec, info);
    case XI_FSAuthRec: {
      TRACE(TR_XI, "IMPORT: Read FS Auth Record\n");
      int rc = XiCheckTransaction(endpoint, r, 0);
      return rc != 0 ? rc : XiProcessAuthorizationRec(endpoint, r, rec, info);
    }
    case XI_ArchiveRec:
    case XI_BackupRec:
    case XI_SMFileRec: {
      TRACE(TR_XI, "%s", type == XI_ArchiveRec  ? "IMPORT: Read Archive File Record\n"
                         : type == XI_BackupRec ? "IMPORT: Read Backup File Record\n"
                                                : "IMPORT: Read SM File Record\n");
      int rc = ObjectSteps(endpoint, r, rec, length, type, saved);
      if (rc != 0) return rc;
      if (type == XI_ArchiveRec) return XiProcessArchiveDataRec(endpoint, r, rec, info);
      if (type == XI_BackupRec) return XiProcessBackupDataRec(endpoint, r, rec, info);
      return XiProcessSpaceManageDataRec(endpoint, r, rec, info);
    }
    default:
      return XI_IMPORT_INVALID;
  }
}

// Ends the process and frees what the import holds.
void EndFailedStart(XiParms* r, unsigned char* inBuf, XiImportInfoRec* info) {
  procEndProcess(r->processNumber, 0);
  if (inBuf != nullptr) PK_FREE(inBuf);
  delete info;
  XiFreeRecord(r);
}

void FreeSelection(XiParms* r) {
  char*** lists[] = {&r->nodePatterns, &r->domainPatterns, &r->adminPatterns, &r->fsPatterns, &r->uniFsPatterns};
  for (char*** l : lists) {
    if (*l != nullptr) PK_FREE(*l);
    *l = nullptr;
  }
  if (r->noAggrIds != nullptr) PK_FREE(r->noAggrIds);
  r->noAggrIds = nullptr;
  r->noAggrCount = 0;
}

}  // namespace

int XiLastImportResult() { return t_lastImportResult; }

XiImportSeam xiSetImportSeam(const XiImportSeam* seam) {
  XiImportSeam before = g_seam;
  g_seam = seam != nullptr ? *seam : XiImportSeam{xiInitSession, XiOpenImportStream};
  if (g_seam.initSession == nullptr) g_seam.initSession = xiInitSession;
  if (g_seam.openStream == nullptr) g_seam.openStream = XiOpenImportStream;
  return before;
}

// ---------------------------------------------------------------------------
// Import from another server
// ---------------------------------------------------------------------------

int xiServerImport(const char* administrator, const char* sourceServer, int32_t exportId, int datesRelative,
                   int replaceDefinitions, int mergeFileSpaces, int preview, SessionDescriptor* session) {
  XiParms* r = XiCreateRecord(nullptr, nullptr);
  if (r == nullptr) return 3;
  std::snprintf(r->administrator, sizeof(r->administrator), "%s", administrator != nullptr ? administrator : "");
  r->exportType = kServer;
  r->fileData = 1;
  r->session = session;
  r->datesRelative = datesRelative != 0;
  r->replaceDefs = replaceDefinitions != 0;
  r->mergeFileSpaces = mergeFileSpaces != 0;
  r->preview = preview != 0;
  r->fsPatterns = OnePattern("*");
  r->uniFsPatterns = OnePattern("*");
  if (r->fsPatterns == nullptr || r->uniFsPatterns == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XI Parms command", 200);
    FreeSelection(r);
    XiFreeRecord(r);
    return 3;
  }
  // The process name is cut at 64 characters.
  char name[200];
  std::snprintf(name, sizeof(name), "IMPORT (from Server %s)", sourceServer != nullptr ? sourceServer : "");
  std::snprintf(r->processName, sizeof(r->processName), "%.64s", name);
  r->command = static_cast<char*>(PK_ALLOC(7));
  if (r->command == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XI Command string", 7);
    FreeSelection(r);
    XiFreeRecord(r);
    return 3;
  }
  std::memcpy(r->command, "IMPORT", 7);
  r->commandLength = 6;
  if (procBeginProcess(r->processName, r, xiQuery, xiCancel, xiQueryCounts, &r->processNumber, r->command,
                       nullptr) != 0) {
    OUT_DIAG("Could not register import process with process manager.~");
    outMsgf(2026, r->processName);
    FreeSelection(r);
    XiFreeRecord(r);
    return 3;
  }
  outMsgf(4711, datesRelative ? "RELATIVE" : "ABSOLUTE", YesNo(r->replaceDefs), YesNo(r->mergeFileSpaces),
          YesNo(r->preview), r->administrator, sourceServer != nullptr ? sourceServer : "", exportId,
          r->processNumber);
  r->runInline = 1;
  return XiImport(r);
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

int XiImport(XiParms* r) {
  if (r == nullptr) return -1;
  const bool runInline = r->runInline != 0;
  auto* inBuf = static_cast<unsigned char*>(PK_ALLOC(XI_MAX_RECORD_SIZE));
  if (inBuf == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "inBuf", static_cast<int>(XI_MAX_RECORD_SIZE));
    FreeSelection(r);
    EndFailedStart(r, nullptr, nullptr);
    t_lastImportResult = -1;
    return -1;
  }
  std::memset(inBuf, 0, XI_MAX_RECORD_SIZE);
  XiImportInfoRec* info = AllocImportInfoRec();
  if (info == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XiImportInfoRec", 32);
    FreeSelection(r);
    EndFailedStart(r, inBuf, nullptr);
    t_lastImportResult = -1;
    return -1;
  }
  void* endpoint = g_seam.initSession(r->administrator);
  int startRc = 0;
  if (endpoint == nullptr) {
    outMsgf(780, r->processName);
    startRc = -1;
  } else if (XiSignOn(endpoint, r->administrator, 9, 1) != 0) {
    outMsgf(781, r->processName);
    XiSignOff(endpoint);
    startRc = -1;
  } else {
    int rc = PrepareParms(endpoint, r);
    if (rc != 0 && rc != XI_IMPORT_CANCELLED) {
      XiSignOff(endpoint);
      startRc = -1;
    } else if (g_seam.openStream(r) != 0) {
      XiSignOff(endpoint);
      startRc = -1;
    }
  }
  if (startRc != 0) {
    FreeSelection(r);
    EndFailedStart(r, inBuf, info);
    t_lastImportResult = -1;
    if (!runInline) pkExitThread(0);
    return -1;
  }
  outMsgf(610, r->processName, r->administrator, r->processNumber);

  XiObjectParms saved;
  XiInitObjectParms(&saved);
  int result = 0;
  while (!r->trailerRead && result == 0) {
    if (XiProcessCancelled(r)) {
      result = XI_IMPORT_CANCELLED;
      break;
    }
    if (XiReadImportData(r, inBuf, XI_RECORD_HEADER_LENGTH) != 0) {
      result = XI_IMPORT_READ_FAILED;
      break;
    }
    uint32_t length = 0;
    int type = 0;
    int check = XiCheckRecordHeader(inBuf, XI_MAX_RECORD_SIZE, &length, &type);
    if (check == XI_HDR_NO_MAGIC) {
      outMsgf(694, r->processName, static_cast<int>(inBuf[3]));
      result = XI_IMPORT_INVALID;
      break;
    }
    if (check == XI_HDR_BAD_LENGTH) {
      // A length no writer produces: nothing is read behind the header.
      OUT_DIAG("Export stream record of type %d has the invalid length %u.~", type, length);
      result = XI_IMPORT_INVALID;
      break;
    }
    if (length > XI_RECORD_HEADER_LENGTH &&
        XiReadImportData(r, inBuf + XI_RECORD_HEADER_LENGTH, length - XI_RECORD_HEADER_LENGTH) != 0) {
      result = XI_IMPORT_READ_FAILED;
      break;
    }
    TRACE(TR_XI, "Bytes Read: %d\n", static_cast<int>(length));
    if (check == XI_HDR_BAD_TYPE || type == XI_DataRec) {
      outMsgf(785, r->processName, type);
      result = XI_IMPORT_INVALID;
      break;
    }
    if (type != XI_HeaderRec && type != XI_TrailerRec && type < XI_FileSpaceRec &&
        XiCheckDefinitionRecord(inBuf, length, r->version != 0 ? r->version : XI_MIN_STREAM_VERSION) != 0) {
      result = XI_IMPORT_INVALID;
      break;
    }
    if (type == XI_HeaderRec && length < 18) {
      outMsgf(693, XiRecordName(type), static_cast<int>(length), "the record is shorter than its fixed part");
      result = XI_IMPORT_INVALID;
      break;
    }
    result = Dispatch(endpoint, r, inBuf, length, type, info, &saved);
  }

  FreeImportInfoRec(endpoint, r, info);
  if (result == 0 || result == XI_IMPORT_NO_FILEDATA) {
    if (r->txnOpen && XiCommitTransaction(endpoint, r) != 0) result = XI_IMPORT_TXN_FAILED;
    XiSignOff(endpoint);
  } else {
    // A failed transfer does not let go of the connection: this side lets
    // go of it here, once.
    if (r->txnOpen) XiRollbackTransaction(r);
    xiAbort(endpoint);
  }
  PrintImportStats(result, r);
  XiCloseImportStream(r);
  outMsgf(611, r->processName, r->administrator, r->processNumber);
  PK_FREE(inBuf);
  procEndProcess(r->processNumber, result == 0 || result == XI_IMPORT_NO_FILEDATA);
  t_lastImportResult = result;
  FreeSelection(r);
  XiFreeRecord(r);
  if (!runInline) pkExitThread(0);
  return 0;
}

int PrepareParms(void* endpoint, XiParms* r) {
  auto* verb = static_cast<unsigned char*>(PK_ALLOC(32 * 1024));
  if (verb == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XIPrepParms", 32 * 1024);
    return XI_IMPORT_NO_MEMORY;
  }
  std::memset(verb, 0, kPrepParmsFixed);
  uint32_t nameLength = static_cast<uint32_t>(std::strlen(r->processName));
  SetFour(verb + 4, static_cast<uint32_t>(r->processNumber));
  verb[8] = static_cast<unsigned char>(r->preview);
  verb[9] = static_cast<unsigned char>(r->mergeFileSpaces);
  SetFour(verb + 10, static_cast<uint32_t>(r->exportType));
  SetFour(verb + 14, 0);
  SetTwo(verb + 18, 0);
  SetTwo(verb + 20, nameLength);
  SetTwo(verb + 22, nameLength);
  SetTwo(verb + 24, 0);
  SetTwo(verb + 26, nameLength);
  SetTwo(verb + 28, 0);
  std::memcpy(verb + kPrepParmsFixed, r->processName, nameLength);
  XiBuildVerbHeader(verb, kPrepParmsFixed + nameLength, kXIPrepParms);
  if (XiProcessCancelled(r)) {
    PK_FREE(verb);
    return XI_IMPORT_CANCELLED;
  }
  int rc = xiSend(endpoint, verb, static_cast<int32_t>(kPrepParmsFixed + nameLength)) != 0 || xiFlush(endpoint) != 0
               ? XI_IMPORT_COMM_FAILED
               : 0;
  if (rc == 0) {
    rc = XiRecvVerb(endpoint, verb, 32 * 1024);
    if (rc != 0) {
      OUT_DIAG("rc %d from XiRecvVerb.~", rc);
    } else if (verb[2] != kXIPrepParmsResp) {
      OUT_DIAG("Unexpected verb returned during export preparation: x%x.~", static_cast<unsigned>(verb[2]));
      rc = XI_IMPORT_PROTOCOL;
    } else if (GetTwo(verb) >= 5 && verb[4] != 0) {
      TRACE(TR_XI, "Abort reason code %d from export preparation.\n", static_cast<int>(verb[4]));
      rc = -2;
    }
  }
  PK_FREE(verb);
  return rc;
}

int ProcessImportHeader(XiParms* r, const unsigned char* rec) {
  uint32_t length = GetTwo(rec);
  int version = static_cast<int>(GetTwo(rec + 11));
  if (version > XI_MAX_STREAM_VERSION) {
    outMsgf(588, r->processName, version);
    return XI_IMPORT_DOWNLEVEL;
  }
  if (version < XI_MIN_STREAM_VERSION) {
    outMsgf(786, r->processName, version);
    return XI_IMPORT_INVALID;
  }
  if (XiCheckDefinitionRecord(rec, length, version) != 0) return XI_IMPORT_INVALID;
  r->version = static_cast<int16_t>(version);
  char server[64 + 1];
  uint32_t serverLength = 0;
  if (XiRecordText(rec, length, 18, 14, 64, server, sizeof(server), &serverLength) != 0) return XI_IMPORT_INVALID;
  XiStreamDate d = XiGetStreamDate(rec + 4);
  PackedDate exported{};
  exported.year = d.year >= 1900 && d.year - 1900 < 255 ? static_cast<uint8_t>(d.year - 1900) : 0;
  exported.mon = d.month;
  exported.day = d.day;
  exported.hour = d.hour;
  exported.min = d.minute;
  exported.sec = d.second;
  char dateText[DATETIME_TEXT_SIZE] = "", timeText[DATETIME_TEXT_SIZE] = "";
  pkAcquireMutex(&r->mutex);
  r->exportDate = exported;
  r->relativeOffset =
      exported.year != 0 ? static_cast<int32_t>(ConvertToTimeT(r->startDate) - ConvertToTimeT(exported)) : 0;
  pkReleaseMutex(&r->mutex);
  if (exported.year != 0) {
    FmtDate(exported, dateText);
    FmtTime(exported, timeText);
  }
  int kind = rec[13];
  static const int messages[] = {612, 613, 614, 615};
  if (kind > 3) {
    outMsgf(716, r->processName);
    return XI_IMPORT_INVALID;
  }
  outMsgf(messages[kind], r->processName, server, dateText, timeText);
  pkAcquireMutex(&r->mutex);
  r->bytes += length;
  pkReleaseMutex(&r->mutex);
  return 0;
}

void PrintImportStats(int result, XiParms* r) {
  const char* name = r->processName;
  bool preview = r->preview != 0;
  switch (result) {
    case 0:
    case XI_IMPORT_NO_FILEDATA: {
      if (preview) {
        outMsgf(616, name);
      } else {
        char how[OUT_MAX_MESSAGE + 1] = "";
        bool skipped = r->skippedArchives + r->skippedBackups + r->skippedSpaceManaged > 0;
        outFmtMsgf(how, skipped ? 24924 : 24922);
        outMsgf(617, name, how);
      }
      break;
    }
    case XI_IMPORT_CANCELLED: outMsgf(preview ? 618 : 619, name); break;
    case XI_IMPORT_COMM_FAILED: outMsgf(preview ? 717 : 718, name); break;
    case XI_IMPORT_NO_MEMORY: outMsgf(preview ? 719 : 720, name); break;
    case XI_IMPORT_PROTOCOL: outMsgf(preview ? 721 : 722, name); break;
    case XI_IMPORT_TXN_FAILED: outMsgf(preview ? 723 : 724, name); break;
    case XI_IMPORT_AUTH_FAILED: outMsgf(preview ? 725 : 726, name); break;
    case XI_IMPORT_READ_FAILED: outMsgf(preview ? 793 : 794, name); break;
    case XI_IMPORT_DOWNLEVEL: outMsgf(preview ? 589 : 590, name); break;
    default: outMsgf(preview ? 727 : 728, name); break;
  }
  pkAcquireMutex(&r->mutex);
  XiParms c = *r;
  pkReleaseMutex(&r->mutex);
  const struct {
    int message;
    uint32_t count;
  } counts[] = {{620, c.domains}, {621, c.policySets}, {622, c.mgmtClasses}, {623, c.copyGroups},
                {624, c.schedules}, {625, c.admins}, {891, c.optionSets}, {626, c.nodes}};
  for (const auto& k : counts) outMsgf(k.message, name, static_cast<int>(k.count));
  outMsgf(627, name, static_cast<int>(c.fileSpaces), static_cast<int>(c.archives), static_cast<int>(c.backups),
          static_cast<int>(c.spaceManaged));
  if (c.skippedArchives > 0 || c.skippedBackups > 0 || c.skippedSpaceManaged > 0)
    outMsgf(656, name, static_cast<int>(c.skippedArchives), static_cast<int>(c.skippedBackups),
            static_cast<int>(c.skippedSpaceManaged));
  outMsgf(628, name, static_cast<int>(c.volumeCount));
  // The bytes in the smallest unit in which they fit in 32 bits.
  uint64_t value = c.bytes;
  int unit = 0;
  while (value > 0xFFFFFFFFull && unit < 5) {
    value /= 1024;
    unit++;
  }
  if (unit <= 4) outMsgf(629 + unit, name, static_cast<unsigned>(value));
  if (c.errors > 0) outMsgf(634, name, static_cast<int>(c.errors));
}

// ---------------------------------------------------------------------------
// The shared lists
// ---------------------------------------------------------------------------

XiImportInfoRec* AllocImportInfoRec() { return new (std::nothrow) XiImportInfoRec(); }

void FreeImportInfoRec(void* endpoint, XiParms* r, XiImportInfoRec* info) {
  if (info == nullptr) return;
  // Temporary active sets still listed are deleted (a failed connection
  // makes each delete fail at once).
  if (endpoint != nullptr && xiConnectionState(endpoint) == XI_IPC_OPEN)
    for (const std::string& domain : info->tempActiveDomains) XiDeleteTempPolicySet(endpoint, r, domain.c_str());
  delete info;
}

void XiInitObjectParms(XiObjectParms* saved) {
  std::memset(saved, 0, sizeof(*saved));
  saved->nodeLength = saved->fsLength = saved->classLength = -1;
  saved->copyType = -1;
}

int TestCommitTxn(int nodeLength, const char* node, int fsLength, const char* fileSpace, int classLength,
                  const char* mgmtClass, int copyType, XiObjectParms* saved) {
  // The names were checked against these widths before they came here.
  if (nodeLength < 0 || nodeLength > 64 || fsLength < 0 || fsLength > 1024 + 8 || classLength < 0 ||
      classLength > 30)
    return 1;
  if (nodeLength == saved->nodeLength && fsLength == saved->fsLength && classLength == saved->classLength &&
      copyType == saved->copyType && std::memcmp(node, saved->node, static_cast<size_t>(nodeLength)) == 0 &&
      std::memcmp(fileSpace, saved->fileSpace, static_cast<size_t>(fsLength)) == 0 &&
      std::memcmp(mgmtClass, saved->mgmtClass, static_cast<size_t>(classLength)) == 0)
    return 0;
  saved->nodeLength = nodeLength;
  saved->fsLength = fsLength;
  saved->classLength = classLength;
  saved->copyType = copyType;
  std::memcpy(saved->node, node, static_cast<size_t>(nodeLength));
  saved->node[nodeLength] = '\0';
  std::memcpy(saved->fileSpace, fileSpace, static_cast<size_t>(fsLength));
  saved->fileSpace[fsLength] = '\0';
  std::memcpy(saved->mgmtClass, mgmtClass, static_cast<size_t>(classLength));
  saved->mgmtClass[classLength] = '\0';
  TRACE(TR_XI, "Beginning txn with new parameters Node: %s Filespace: %s, Mgmtclass: %s, Copytype: %d.\n",
        saved->node, saved->fileSpace, saved->mgmtClass, copyType);
  return 1;
}

int GetNoAggrList(XiParms* r) {
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    outMsgf(686, r->processName);
    return XI_IMPORT_TXN_FAILED;
  }
  AdmNodeIdList list{0, nullptr};
  if (admMatchNoAggrNodes(t, r->nodePatterns, &list) != 0) {
    tmEnd(t);
    return XI_IMPORT_INVALID;
  }
  if (list.count == 0) {
    TRACE(TR_XI, "Backup/archive files will be aggregated for all nodes.\n");
  } else {
    TRACE(TR_XI, "Backup/archive files will not be aggregated for following nodes:\n");
    for (int i = 0; i < list.count; i++) {
      char name[64 + 1] = "";
      if (admNodeNameForId(t, list.ids[i], name) == 0) TRACE(TR_XI, "  %s\n", name);
    }
  }
  tmEnd(t);
  if (r->noAggrIds != nullptr) PK_FREE(r->noAggrIds);
  r->noAggrCount = list.count;
  r->noAggrIds = list.ids;
  r->noAggrLoaded = 1;
  return 0;
}

int XiAddNewFsName(XiImportInfoRec* info, const char* node, const char* fileSpace, const char* newName) {
  AddHead(info->fsNames, XiImportInfoRec::FsNameChg{node, fileSpace, newName});
  return 0;
}

void XiResolveNewFsName(XiImportInfoRec* info, const char* node, const char* fileSpace, char* out, size_t outSize) {
  std::snprintf(out, outSize, "%s", fileSpace);
  for (const auto& e : info->fsNames)
    if (e.node == node && e.fileSpace == fileSpace) {
      std::snprintf(out, outSize, "%s", e.newName.c_str());
      return;
    }
}

int XiAddDomainAssignment(XiImportInfoRec* info, const char* domain, const char* node) {
  for (auto& a : info->assignments)
    if (a.domain == domain) {
      a.nodes.insert(a.nodes.begin(), node);
      return 0;
    }
  AddHead(info->assignments, XiImportInfoRec::DomainAssignment{domain, {node}});
  return 0;
}

int XiIsAssignedToDomain(XiImportInfoRec* info, const char* node) {
  for (const auto& a : info->assignments)
    for (const std::string& n : a.nodes)
      if (n == node) return 1;
  return 0;
}

int XiAddNewMcName(XiImportInfoRec* info, const char* domain, const char* policySet, const char* mgmtClass,
                   const char* newClass) {
  AddHead(info->mcNames, XiImportInfoRec::McNameChg{domain, policySet, mgmtClass, newClass});
  return 0;
}

void XiResolveNewMcName(XiImportInfoRec* info, const char* domain, const char* policySet, const char* mgmtClass,
                        char* out, size_t outSize) {
  std::snprintf(out, outSize, "%s", mgmtClass);
  for (const auto& e : info->mcNames)
    if (e.domain == domain && e.policySet == policySet && e.mgmtClass == mgmtClass) {
      std::snprintf(out, outSize, "%s", e.newClass.c_str());
      return;
    }
}

// ---------------------------------------------------------------------------
// The readers' view of the shared lists (exportimport/import_definitions.cpp)
// ---------------------------------------------------------------------------

void xiListAdd(XiImportInfoRec* info, int list, const char* text) {
  switch (list) {
    case XI_LIST_ADMINS_NOT_IMPORTED: AddHead(info->adminsNotImported, std::string(text)); break;
    case XI_LIST_SCHEDS_NOT_IMPORTED: AddHead(info->schedsNotImported, std::string(text)); break;
    case XI_LIST_TEMP_ACTIVE:
      for (const std::string& d : info->tempActiveDomains)
        if (d == text) return;
      AddHead(info->tempActiveDomains, std::string(text));
      break;
    case XI_LIST_KNOWN_DOMAINS: AddHead(info->knownDomains, std::string(text)); break;
    default: break;
  }
}

int xiListHas(XiImportInfoRec* info, int list, const char* text) {
  const std::vector<std::string>* l = nullptr;
  switch (list) {
    case XI_LIST_ADMINS_NOT_IMPORTED: l = &info->adminsNotImported; break;
    case XI_LIST_SCHEDS_NOT_IMPORTED: l = &info->schedsNotImported; break;
    case XI_LIST_TEMP_ACTIVE: l = &info->tempActiveDomains; break;
    case XI_LIST_KNOWN_DOMAINS: l = &info->knownDomains; break;
    default: return 0;
  }
  for (const std::string& s : *l)
    if (s == text) return 1;
  return 0;
}

int xiTempActiveCount(XiImportInfoRec* info) { return static_cast<int>(info->tempActiveDomains.size()); }

const char* xiTempActiveDomain(XiImportInfoRec* info, int i) {
  return i >= 0 && i < xiTempActiveCount(info) ? info->tempActiveDomains[static_cast<size_t>(i)].c_str() : nullptr;
}

void xiTempActiveClear(XiImportInfoRec* info) { info->tempActiveDomains.clear(); }
