// The definition of a database or recovery log volume whose file is in
// place (DEFINE DBVOLUME and DEFINE LOGVOLUME without a format, and the
// volume format thread once it has written the file), in a transaction of
// its own, with the storage services' result as a numbered message and a
// command return code. The command handlers themselves belong to the
// administrative commands.
#include "contract/adm.h"
#include "database/bd.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"

namespace {

constexpr int kBusyRetries = 5;  // six calls in all
constexpr int kBusyWaitMs = 20000;

struct Kind {
  int (*define)(tmTxnDesc*, const char*, char*);
  int defined;   // message of success
  int busyCode;  // the storage services' "volume manager busy"
  int busyMsg;
  int maxCapacity;  // SS_RC_MAX_CAPACITY
  int maxCapacityMsg;
  int maxVolumes;  // SS_RC_DB_MAX_VOLUMES or SS_RC_LOG_MAX_VOLUMES
  int maxVolumesMsg;
};

const Kind kDb{ssDefineDbVolume, 2240, SS_RC_DB_BUSY, 2433, SS_RC_MAX_CAPACITY, 2432, SS_RC_DB_MAX_VOLUMES, 2429};
const Kind kLog{ssDefineLogVolume, 2260, SS_RC_LOG_BUSY, 2444, SS_RC_MAX_CAPACITY, 2443, SS_RC_LOG_MAX_VOLUMES, 2452};

int Define(FormatVolumeRequest* request, const Kind& k, const char* defaultCommand) {
  OutputStream* out = request->stream;
  const char* cmd = request->commandName[0] != '\0' ? request->commandName : defaultCommand;
  for (int attempt = 0;; ++attempt) {
    tmTxnDesc* tid = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) {
      outTextMsgf(out, 2001);
      return RC_NOMEMORY;
    }
    char full[SS_LVM_NAME_SIZE] = {};
    int rc = k.define(tid, request->volumeName, full);
    if (rc == 0) {
      int end = tmEnd(tid);
      if (end != 0) {
        OUT_DIAG("%s: The definition of volume %s was not committed (%d).~", cmd, request->volumeName, end);
        return RC_ERROR;
      }
      outTextMsgf(out, k.defined, full[0] != '\0' ? full : request->volumeName);
      return RC_OK;
    }
    tmAbort(tid);
    if (rc == k.busyCode) {
      outTextMsgf(out, k.busyMsg, cmd);
      if (attempt >= kBusyRetries) return RC_NOTAVAILABLE;
      pkDelayThread(kBusyWaitMs);
      continue;
    }
    const char* name = request->volumeName;
    if (rc == SS_RC_BAD_NAME) return outTextMsgf(out, 2345, cmd, name), RC_SYNTAX;
    if (rc == 142) return outTextMsgf(out, 2400, cmd, name), RC_EXISTS;
    if (rc == SS_RC_IS_DB_VOLUME) return outTextMsgf(out, 2430, cmd, name), RC_EXISTS;
    if (rc == SS_RC_IS_LOG_VOLUME) return outTextMsgf(out, 2441, cmd, name), RC_EXISTS;
    if (rc == 148) return outTextMsgf(out, 2404, cmd, name), RC_NOTAVAILABLE;
    if (rc == k.maxCapacity) return outTextMsgf(out, k.maxCapacityMsg, cmd), RC_NOTAVAILABLE;
    if (rc == 186) return outTextMsgf(out, 2409, cmd, name), RC_NOTAVAILABLE;
    if (rc == k.maxVolumes) return outTextMsgf(out, k.maxVolumesMsg, cmd), RC_NOTAVAILABLE;
    if (rc == 262) return outTextMsgf(out, 2033, cmd), RC_NOLOCK;
    if (rc == SS_RC_NO_MEMORY) return outTextMsgf(out, 2026, cmd), RC_NOMEMORY;
    if (rc == SS_RC_NO_THREAD) return outTextMsgf(out, 2025, cmd), RC_NOTHREAD;
    OUT_DIAG("%s: Volume %s could not be defined (%d).~", cmd, name, rc);
    outTextMsgf(out, 2032, cmd);
    return RC_ERROR;
  }
}

}  // namespace

int AdmDoDefineDbVolume(FormatVolumeRequest* request) { return Define(request, kDb, "DEFINE DBVOLUME"); }
int AdmDoDefineLogVolume(FormatVolumeRequest* request) { return Define(request, kLog, "DEFINE LOGVOLUME"); }
