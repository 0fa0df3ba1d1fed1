// Session-type handlers: after the general sign-on checks each session type
// opens the record of the id that signs on (node, administrator or server),
// answers SignOnResp, runs the password exchange (session/signon_auth.cpp),
// answers the authentication result, records the sign-on and runs the
// session loop of its type. Every record opened is closed and every password
// copy overwritten on every path. See session/README.md, "Session-type
// handlers and sign-on authentication".
#include <cstring>

#include "contract/adm.h"
#include "dispatch/dispatch.h"
#include "exportimport/ex.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm.h"
#include "node/nd.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "table/tb.h"

namespace {

// The password was proved right but recording the sign-on (last access,
// invalid-attempt count) failed. A server fault (the recovery log or the
// database full, a lock conflict, an internal error: 11, 12, 14, 20) is
// not the client's: answering "failure" would tell it its password is
// wrong, and an administrator could not sign on to mend the fault. Such a
// sign-on goes on after message 437; a lock or a name that went away is
// still a refusal. True when the sign-on goes on.
bool SignOnNotRecorded(SessionDescriptor* session, const char* name, int rc) {
  if (rc != 11 && rc != 12 && rc != 14 && rc != 20) return false;
  outMsgf(437, static_cast<int>(session->sessNum), name, session->platform, rc);
  return true;
}

constexpr int SERVER_EVENT_VECTORS_SIZE = 18756;
constexpr int SERVER_VERIFY_VAR = 10;
constexpr int SERVER_VERIFY_RESP_LENGTH = 5;
constexpr int VERIFY_FLAG_RESYNC = 0x4;
constexpr int VERIFY_FLAG_VERIFY = 0x1;
// ServerVerifyResp results.
constexpr int VERIFY_MATCH = 1;
constexpr int VERIFY_RESYNC = 3;
constexpr int VERIFY_MISMATCH = 4;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

void SetState(SessionDescriptor* session, int state) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  session->state = state;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  // A handler that starts its session's work has completed the sign-on
  // (also those that send no AuthResult, such as open registration).
  if (state == SESS_STATE_RUNNING) smSignOnDone(session);
}

void AbortWith(SessionDescriptor* session, int reason) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  SmAbortSession(session, reason);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

bool HasCap(const SessionDescriptor* s, int bit) { return smHasCapability(s->clientCaps, bit) != 0; }

int CrcModeOf(int required) { return required == SM_CRC_DATAONLY || required == SM_CRC_ALL ? required : SM_CRC_NO; }

// Node-open results to the message and SignOn result of a refusal.
// Opens the session's node through the node services (`info` holds at
// least ADM_PLATFORM_SIZE bytes: the stored platform); the server key that
// the open reads is wiped, as the session does not use it.
int OpenNode(SessionDescriptor* session, int32_t* nodeId, char* info, char* password, int* passwordLength,
             int* expired, NodeAttributes* attrs, PackedDate* lastAccess, SignOnExtInfo* ext, int32_t* maxNumMP,
             int32_t* subfileStored) {
  int32_t aggregation = 0, keepMountPoint = 0;
  HiLo64 aggregateSize{};
  int rc = admOpenNode(session->nodeName, session->platform, nodeId, info, password, passwordLength, expired, attrs,
                       lastAccess, ext, &aggregation, &aggregateSize, &keepMountPoint, maxNumMP, subfileStored);
  if (rc == 0) {
    session->aggregation = aggregation;
    session->aggregateSize = aggregateSize;
    session->keepMountPoint = keepMountPoint;
  }
  pkWipe(attrs->serverKey, sizeof attrs->serverKey, SM_PASSWORD_WIPE);
  return rc;
}

int TranslateNodeOpen(const SessionDescriptor* s, int rc) {
  struct Row { int rc, message, result; };
  static const Row rows[] = {{ADM_NODE_NOT_REGISTERED, 422, SIGNON_UNKNOWN_ID},
                             {ADM_NODE_LOCKED, 430, SIGNON_LOCKED},
                             {ADM_NODE_LOCK_CONFLICT, 433, SIGNON_NODE_OPEN_11},
                             {ADM_NODE_NO_SPACE, 434, SIGNON_NODE_OPEN_12},
                             {ADM_NODE_NO_MEMORY, 432, SIGNON_NO_MEMORY},
                             {ADM_NODE_COMMIT_CONFLICT, 2186, SIGNON_INTERNAL_ERROR}};
  int message = 435, result = SIGNON_INTERNAL_ERROR;
  for (const Row& row : rows)
    if (row.rc == rc) message = row.message, result = row.result;
  outMsgf(message, Num(s), s->nodeName, s->platform);
  return result;
}

// Administrator-open results (and 15 of the authority check) to the message
// and result of a refusal; `platform` is the text of the messages' third
// insert. `generalHandler` gives 20 result 5 and no message.
int TranslateAdminOpen(const SessionDescriptor* s, int rc, const char* name, const char* platform,
                       int notRegisteredResult, bool generalHandler) {
  int message = 435, result = SIGNON_INTERNAL_ERROR;
  switch (rc) {
    case ADM_ADMIN_NOT_REGISTERED: message = 423, result = notRegisteredResult; break;
    case 15: message = 423, result = SIGNON_UNKNOWN_ID; break;
    case ADM_ADMIN_LOCKED: message = 431, result = SIGNON_LOCKED; break;
    case ADM_NODE_LOCK_CONFLICT: message = 433, result = SIGNON_NODE_OPEN_11; break;
    case ADM_NODE_NO_SPACE: message = 434, result = SIGNON_NODE_OPEN_12; break;
    case ADM_NODE_NO_MEMORY: message = 432, result = SIGNON_NO_MEMORY; break;
    case ADM_NODE_COMMIT_CONFLICT:
      if (generalHandler) return SIGNON_DISABLED;
      message = 2186, result = SIGNON_INTERNAL_ERROR;
      break;
    default: break;
  }
  outMsgf(message, Num(s), name, platform);
  return result;
}

// Server-open results of OpenServer (26: the server is not in the list).
int TranslateServerOpen(const SessionDescriptor* s, int rc) {
  int message = 435, result = SIGNON_INTERNAL_ERROR;
  switch (rc) {
    case 1: case 26: message = 450, result = SIGNON_UNKNOWN_ID; break;
    case 3: message = 430, result = SIGNON_LOCKED; break;
    case 13: message = 432, result = SIGNON_NO_MEMORY; break;
    case 11: message = 433, result = SIGNON_NODE_OPEN_11; break;
    case 12: message = 434, result = SIGNON_NODE_OPEN_12; break;
    case 20: message = 2186, result = SIGNON_INTERNAL_ERROR; break;
    default: break;
  }
  outMsgf(message, Num(s), s->nodeName, s->platform);
  return result;
}

// SignOn result 0, or 19 for a client with capability 8 whose node open set
// the flag word of the extended sign-on.
int AcceptedResult(const SessionDescriptor* s, const SignOnExtInfo* ext) {
  return HasCap(s, 8) && ext != nullptr && ext->flags != 0 ? SIGNON_ACCEPTED_EXT_FLAG : SIGNON_ACCEPTED;
}

// The administrator's authorities over the node: 0 when they share a bit with
// the requested ones, 15 when not, -1 or the service's error.
int GetAdminAuths(SessionDescriptor* session, uint16_t* maskOut) {
  *maskOut = 0;
  if (!HasCap(session, 10) || session->adminId[0] == '\0') return 0;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.\n", Num(session));
    return -1;
  }
  int rc = admGetAdminLogonAuths(txn, session->adminId, session->nodeId, maskOut);
  if (rc != 0) {
    tmAbort(txn);
    return rc;
  }
  tmEnd(txn);
  return (*maskOut & session->adminAuthMask) != 0 ? 0 : 15;
}

// The Unicode rule of the administrator and event-server handlers: 0, or
// result 20 to send.
int CheckUnicode(SessionDescriptor* session) {
  if (!HasCap(session, 6)) return 0;
  ServerOptions* options = optServerOptions();
  if (options != nullptr && options->unicodeEnabled) {
    session->unicodeSession = 1;
    return 0;
  }
  TRACE(TR_SESSION,
        "Admin. Session %d with %s(%s) is rejected because UNICODE enablement was specified, but has been "
        "disabled on the server\n",
        Num(session), session->nodeName, session->platform);
  return SIGNON_UNICODE_NOT_POSSIBLE;
}

// The ServerVerify exchange after a server's SignOnResp, against the stored
// verification text: 0 with the outcome (VERIFY_MATCH, VERIFY_RESYNC or
// VERIFY_MISMATCH), -1 when the session must end.
int ServerVerifyExchange(SessionDescriptor* session, const char* stored, int storedLength, int* outcome) {
  unsigned char* verb = SmRecvVerb(session);
  if (verb == nullptr) return -1;
  uint32_t length = SmGetVerbLength(verb);
  bool good = !SmIsExtendedVerb(verb) && SmGetVerbCode(verb) == VERB_ServerVerify &&
              length >= static_cast<uint32_t>(SERVER_VERIFY_VAR);
  uint32_t flags = good ? GetTwo(verb + 4) : 0;
  uint32_t textOffset = good ? GetTwo(verb + 6) : 0;
  uint32_t textLength = good ? GetTwo(verb + 8) : 0;
  if (good && ((flags & (VERIFY_FLAG_RESYNC | VERIFY_FLAG_VERIFY)) == 0 ||
               SERVER_VERIFY_VAR + textOffset + textLength > length))
    good = false;
  if (!good) {
    outMsgf(444, Num(session), session->nodeName, session->platform, SmVerbType(SmGetVerbCode(verb)));
    AbortWith(session, SESS_TERM_PROTOCOL_ERROR);
    return -1;
  }
  const unsigned char* text = verb + SERVER_VERIFY_VAR + textOffset;
  if ((flags & VERIFY_FLAG_RESYNC) != 0 || (textLength == 0 && storedLength <= 0))
    *outcome = VERIFY_RESYNC;
  else if (static_cast<int>(textLength) == storedLength && std::memcmp(text, stored, textLength) == 0)
    *outcome = VERIFY_MATCH;
  else
    *outcome = VERIFY_MISMATCH;
  unsigned char resp[SERVER_VERIFY_RESP_LENGTH] = {};
  SetTwo(resp, SERVER_VERIFY_RESP_LENGTH);
  resp[2] = VERB_ServerVerifyResp;
  resp[4] = static_cast<unsigned char>(*outcome);
  return SmSendVerb(session, resp) == 0 ? 0 : -1;
}

// The verification text stored for the peer server (empty when none).
int StoredVerifyText(const SessionDescriptor* session, char* key) {
  int32_t length = 0;
  key[0] = '\0';
  if (admGetServerKey(session->nodeName, key, &length) != 0) return 0;
  return length;
}

int VerifyResultOf(int outcome) {
  return outcome == VERIFY_RESYNC ? 2 : outcome == VERIFY_MATCH ? 1 : 0;
}

// One client node's sign-on: the node and its administrator opened, the
// answer sent, the user authenticated and the session run.
struct NodeSignOn {
  SessionDescriptor* session;
  SignOnExtInfo* ext;
  bool scheduled;
  int32_t convState = 0;
  char info[ADM_NODE_INFO_SIZE] = {};
  char nodePw[ADM_PASSWORD_SIZE] = {};
  char adminPw[ADM_PASSWORD_SIZE] = {};
  int nodePwLen = 0, adminPwLen = 0, expired = 0;
  NodeAttributes attrs{};
  PackedDate nodeDate = DATE_NONE, adminDate = DATE_NONE;
  bool nodeOpened = false;
  bool adminOpened = false;
  bool adminProcessed = false;
  bool adminIsNode = false;
  int nodeResult = SIGNON_ACCEPTED;
  int adminResult = SIGNON_ACCEPTED;
  int savedNode = SIGNON_ACCEPTED, savedAdmin = SIGNON_ACCEPTED;
  uint16_t authMask = 0;

  void EndScheduler() {
    if (scheduled) csEndSession();
  }
  // The passwords wiped and the administrator record closed.
  void Cleanup() {
    pkWipe(nodePw, sizeof nodePw, SM_PASSWORD_WIPE);
    pkWipe(adminPw, sizeof adminPw, SM_PASSWORD_WIPE);
    if (adminOpened) admCloseAdmin(session->adminId);
    adminOpened = false;
  }
  // A sign-on that ends before the session runs.
  void Abandon() {
    Cleanup();
    EndScheduler();
    admCloseNode(session->nodeName);
  }

  int RefusalOfNode();
  bool OpenTheNode();
  void OpenTheAdmin();
  bool Answer();
  void Authenticate();
};

// The refusal of an opened node whose kind the client cannot serve (its
// level, NAS type and platform, CRC), or -1; an unknown server node makes
// the node's result 2.
int NodeSignOn::RefusalOfNode() {
  int refusal = -1;
  if (session->subfileStored && !HasCap(session, 13)) {
    outMsgf(428, Num(session), session->nodeName, session->platform);
    TRACE(TR_SESSION,
          "Client session %d with %s(%s) is rejected because a subfile has already been stored for this node, "
          "but the current client is not capable of restoring subfiles.\n",
          Num(session), session->nodeName, session->platform);
    refusal = SIGNON_LEVEL_TOO_LOW;
  } else if (attrs.nodeKind == ADM_NODE_KIND_NAS) {
    if (!HasCap(session, 16)) {
      outMsgf(428, Num(session), session->nodeName, session->platform);
      TRACE(TR_SESSION,
            "Client session %d with %s(%s) is rejected because the node's Type (NAS) is invalid for level of "
            "client.\n",
            Num(session), session->nodeName, session->platform);
      refusal = SIGNON_NAS_MISMATCH;
    } else if (std::strcmp(session->platform, "VEKNAS") != 0) {
      outMsgf(477, Num(session), session->nodeName, session->platform);
      TRACE(TR_SESSION,
            "Client session %d with %s(%s) is rejected because the node's Type and Platform are "
            "inconsistent.\n",
            Num(session), session->nodeName, session->platform);
      refusal = SIGNON_NAS_MISMATCH;
    } else {
      session->nasFlag = 1;
    }
  } else if (std::strcmp(session->platform, "VEKNAS") == 0) {
    outMsgf(477, Num(session), session->nodeName, session->platform);
    refusal = SIGNON_NAS_MISMATCH;
  }
  if (refusal < 0 && attrs.serverType != 0) {
    outMsgf(4387, Num(session), session->nodeName, session->platform);
    nodeResult = SIGNON_UNKNOWN_ID;
  } else if (refusal < 0 && attrs.validateProtocol != 0 && !HasCap(session, 17)) {
    session->crcMode = SM_CRC_NO;
    outMsgf(428, Num(session), session->nodeName, session->platform);
    TRACE(TR_SESSION, "Client session %d with %s(%s) is rejected because crc is required and node is not V510.\n",
          Num(session), session->nodeName, session->platform);
    refusal = SIGNON_LEVEL_TOO_LOW;
  }
  return refusal;
}

// The node opened and checked: false when the sign-on has ended.
bool NodeSignOn::OpenTheNode() {
  int32_t nodeId = 0;
  int rc = OpenNode(session, &nodeId, info, nodePw, &nodePwLen, &expired, &attrs, &nodeDate, ext,
                    &session->maxNumMP, &session->subfileStored);
  nodeOpened = rc == ADM_NODE_OPENED;
  if (!nodeOpened) {
    nodeResult = TranslateNodeOpen(session, rc);
    return true;
  }
  session->nodeId = nodeId;
  TRACE(TR_SESSION, "Node opened with crcReq %d and maxNumMP %d.\n", attrs.validateProtocol,
        static_cast<int>(session->maxNumMP));
  int refusal = RefusalOfNode();
  if (refusal >= 0) {
    SmSendSignOnResp(session, refusal, session->platform, nullptr);
    Abandon();
    return false;
  }
  if (nodeResult == SIGNON_ACCEPTED && expired) {
    nodeResult = SIGNON_PASSWORD_EXPIRED;
    outMsgf(425, Num(session), session->nodeName, session->platform);
  }
  if (session->nasFlag) {
    char nasInfo[64 + 1] = {}, outB[64 + 1] = {}, outC[64 + 1] = {};
    if (GetNASNodeInfo(session->nodeName, nasInfo, outB, outC) != 0) {
      Abandon();
      return false;
    }
  }
  return true;
}

// The administrator named in the extended sign-on, and the two results
// reconciled when the administrator is the node itself.
void NodeSignOn::OpenTheAdmin() {
  adminIsNode = std::strcmp(session->adminId, session->nodeName) == 0;
  if (HasCap(session, 10) && session->adminId[0] != '\0' &&
      (nodeResult == SIGNON_ACCEPTED || nodeResult == SIGNON_PASSWORD_EXPIRED)) {
    adminProcessed = true;
    int adminExpired = 0;
    char notice[ADM_NOTICE_SIZE] = {};
    int arc = GetAdminAuths(session, &authMask);
    if (arc == 0) arc = admOpenAdmin(session->adminId, adminPw, &adminPwLen, &adminExpired, &adminDate, notice);
    if (arc == ADM_ADMIN_OPENED) {
      adminOpened = true;
      if (adminExpired) {
        outMsgf(425, Num(session), session->nodeName, session->platform);
        adminResult = SIGNON_PASSWORD_EXPIRED;
      }
    } else {
      adminResult = TranslateAdminOpen(session, arc, session->adminId, adminIsNode ? session->platform : " ",
                                       SIGNON_ADMIN_IS_NODE, false);
    }
  }
  savedNode = nodeResult;
  savedAdmin = adminResult;
  if (adminProcessed) {
    if (!adminIsNode) {
      if (nodeResult == SIGNON_PASSWORD_EXPIRED) nodeResult = SIGNON_ACCEPTED;
    } else if (adminResult == SIGNON_ACCEPTED || adminResult == SIGNON_PASSWORD_EXPIRED ||
               adminResult == SIGNON_LOCKED) {
      if (nodeResult == SIGNON_PASSWORD_EXPIRED) nodeResult = SIGNON_ACCEPTED;
      adminResult = SIGNON_ACCEPTED;
    }
  }
}

// The SignOnResp: false when the sign-on has ended with it.
bool NodeSignOn::Answer() {
  bool infoFromNode = nodeResult == SIGNON_ACCEPTED || nodeResult == SIGNON_PASSWORD_EXPIRED;
  int sentNode = nodeResult == SIGNON_ACCEPTED && nodeOpened ? AcceptedResult(session, ext) : nodeResult;
  int sendRc = SendSignOnRespEx(session, sentNode, adminResult, authMask, infoFromNode ? info : session->platform,
                                nodeOpened ? &attrs : nullptr, session->maxNumMP);
  if ((adminResult == SIGNON_ADMIN_IS_NODE || adminResult == SIGNON_UNKNOWN_ID) && adminIsNode) {
    adminResult = SIGNON_ACCEPTED;
    savedAdmin = SIGNON_ACCEPTED;
    if (adminOpened) admCloseAdmin(session->adminId);
    adminOpened = false;
    session->adminId[0] = '\0';
    adminProcessed = false;
  }
  if (sendRc != 0 || nodeResult != SIGNON_ACCEPTED || adminResult != SIGNON_ACCEPTED) {
    Cleanup();
    EndScheduler();
    if (nodeOpened) admCloseNode(session->nodeName);
    return false;
  }
  return true;
}

// The user authenticated, the sign-on recorded and, when all went well,
// the node's session run.
void NodeSignOn::Authenticate() {
  int nodeAuth = savedNode, adminAuth = savedAdmin;
  int authRc = SmAuthenticateUser(session, nodePw, adminPw, nodePwLen, adminPwLen, &nodeAuth, &adminAuth, 0);
  pkWipe(nodePw, sizeof nodePw, SM_PASSWORD_WIPE);
  pkWipe(adminPw, sizeof adminPw, SM_PASSWORD_WIPE);
  if (authRc == SM_AUTH_OK) {
    int urc = admUpdateNodeSignOn(session->nodeName, session->platform, ext, 1, adminProcessed ? 0 : 1);
    bool failed = urc != 0 && !SignOnNotRecorded(session, session->nodeName, urc);
    if (!failed) failed = UpdateClientConversion(session, convState) != 0;
    if (!failed && adminOpened && savedAdmin == SIGNON_ACCEPTED) {
      urc = admUpdateAdminSignOn(session->adminId, 1);
      failed = urc != 0 && !SignOnNotRecorded(session, session->adminId, urc);
    }
    if (failed) {
      nodeAuth = adminAuth = 1;
      SmSendAuthResult(session, nodeDate, adminDate, nodeAuth, adminAuth);
    } else if (SmSendAuthResult(session, nodeDate, adminDate, nodeAuth, adminAuth) == 0) {
      if (session->unicodeSession)
        TRACE(TR_SESSION, "Client session %d with %s(%s) is UNICODE enabled.\n", Num(session), session->nodeName,
              session->platform);
      if (session->nasFlag && admUpdateNASNodeInfo(session->nodeName, info, "", "") != 0) {
        Cleanup();
        admCloseNode(session->nodeName);
        EndScheduler();
        return;
      }
      session->crcMode = CrcModeOf(attrs.validateProtocol);
      SetState(session, SESS_STATE_RUNNING);
      session->nodeSessStarted = 1;
      Cleanup();  // closes the administrator record
      int closeNode = 1;
      if (scheduled) {
        NdSchedSession(session);
        csEndSession();
      } else {
        closeNode = NdNodeSession(session);
      }
      if (closeNode != 0) admCloseNode(session->nodeName);
      return;
    }
  } else if (authRc == SM_AUTH_WRONG_PASSWORD) {
    admUpdateNodeSignOn(session->nodeName, session->platform, nullptr, 0, adminProcessed ? 0 : 1);
    if (adminProcessed) admUpdateAdminSignOn(session->adminId, 0);
    outMsgf(424, Num(session), session->nodeName, session->platform);
    SmSendAuthResult(session, nodeDate, adminDate, nodeAuth, adminAuth);
  } else if (authRc == SM_AUTH_EXPIRED || authRc == SM_AUTH_LOCKED) {
    SmSendAuthResult(session, nodeDate, adminDate, nodeAuth, adminAuth);
  }
  Abandon();
}

void HandleNodeSession(SessionDescriptor* session, SignOnExtInfo* ext, bool scheduled) {
  NodeSignOn run{session, ext, scheduled};
  if (CheckClientConversion(session, &run.convState) != 0) return;
  if (scheduled && csStartSession() != 0) {
    outMsgf(2571, session->nodeName, session->platform);
    SmSendSignOnResp(session, SIGNON_TOO_MANY_SESSIONS, session->platform, nullptr);
    return;
  }
  if (!run.OpenTheNode()) return;
  run.OpenTheAdmin();
  if (!run.Answer()) return;
  run.Authenticate();
}

// The administrator handlers differ only in their loop and a few rules.
enum class AdminKind { General, RemoteConsole, MountConsole, PasswordUpdate };

void HandleAdminSession(SessionDescriptor* session, AdminKind kind) {
  int unicode = CheckUnicode(session);
  if (unicode != 0) {
    SmSendSignOnResp(session, unicode, session->platform, nullptr);
    return;
  }
  char password[ADM_PASSWORD_SIZE] = {};
  int length = 0, expired = 0;
  PackedDate lastAccess = DATE_NONE;
  char notice[ADM_NOTICE_SIZE] = {};
  int rc = admOpenAdmin(session->nodeName, password, &length, &expired, &lastAccess, notice);
  if (rc != ADM_ADMIN_OPENED) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    int result = TranslateAdminOpen(session, rc, session->nodeName, session->platform, SIGNON_UNKNOWN_ID,
                                    kind == AdminKind::General);
    SmSendSignOnResp(session, result, session->platform, nullptr);
    return;
  }
  notice[ADM_NOTICE_SIZE - 1] = '\0';
  int authRc = SM_AUTH_ERROR;
  if (SmSendSignOnResp(session, SIGNON_ACCEPTED, session->platform, nullptr) == 0)
    authRc = SmAuthenticate(session, session->nodeName, SM_CLIENT_ADMIN, password, length);
  if (kind != AdminKind::PasswordUpdate) pkWipe(password, sizeof password, SM_PASSWORD_WIPE);

  if (authRc == SM_AUTH_WRONG_PASSWORD) {
    admUpdateAdminSignOn(session->nodeName, 0);
    outMsgf(418, Num(session), session->nodeName, session->platform);
    SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
  } else if (authRc == SM_AUTH_LOCKED) {
    SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);  // locked while it waited: nothing judged
  } else if (authRc == SM_AUTH_OK) {
    bool goOn = true;
    if (expired && kind != AdminKind::PasswordUpdate) {
      if (notice[0] == '\0') {
        outMsgf(425, Num(session), session->nodeName, session->platform);
        SmSendAuthFailure(session, SM_AUTHRESULT_EXPIRED);
        goOn = false;
      } else {
        outMsgf(1714, session->nodeName, notice);
      }
    }
    int urc = goOn ? admUpdateAdminSignOn(session->nodeName, 1) : 0;
    if (urc != 0 && !SignOnNotRecorded(session, session->nodeName, urc)) {
      SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
      goOn = false;
    }
    if (goOn && SmSendAuthSuccess(session, lastAccess) == 0) {
      if (session->unicodeSession)
        TRACE(TR_SESSION, "Admin session %d with %s(%s) is UNICODE enabled.\n", Num(session), session->nodeName,
              session->platform);
      SetState(session, SESS_STATE_RUNNING);
      switch (kind) {
        case AdminKind::General:
          if (session->sessType == SM_SESS_IMPORT) SmServerImportSession(session);
          else SmAdminSession(session);
          break;
        case AdminKind::RemoteConsole:
          if (SmFlushVerb(session) == 0) SmRemoteConsoleSession(session);
          break;
        case AdminKind::MountConsole:
          if (SmFlushVerb(session) == 0) SmMountConsoleSession(session);
          break;
        case AdminKind::PasswordUpdate:
          SmPwUpdateSession(session, password, length);
          break;
      }
    }
  }
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  admCloseAdmin(session->nodeName);
}

// Message 29145 for a server's sign-on that ended before it was accepted
// without a message of its own (the peer left during the authentication,
// as a source does when the target cannot prove the node password).
void ReportRefusedServer(const SessionDescriptor* session) {
  outMsgf(29145, Num(session), session->nodeName, session->platform);
}

// A server signing on as a node (type 11): 0 with the node open, or the
// SignOn result sent.
int OpenServerNode(SessionDescriptor* session, char* info, char* password, int* passwordLength, int* expired,
                   NodeAttributes* attrs, PackedDate* date, SignOnExtInfo* ext) {
  session->authRequired = 1;
  session->verifyResult = 0;
  int32_t nodeId = 0;
  int rc = OpenNode(session, &nodeId, info, password, passwordLength, expired, attrs, date, ext, &session->maxNumMP,
                    &session->subfileStored);
  if (rc != ADM_NODE_OPENED) {
    int result = TranslateNodeOpen(session, rc);
    SmSendSignOnResp(session, result, session->platform, nullptr);
    return result;
  }
  session->nodeId = nodeId;
  if (attrs->serverType == 0) {
    outMsgf(4384, session->nodeName);
    SmSendSignOnResp(session, SIGNON_NODE_NOT_SERVER, info, nullptr);
    admCloseNode(session->nodeName);
    return SIGNON_NODE_NOT_SERVER;
  }
  session->otherNodeType = ADM_OTHER_NODE_SERVER;
  return 0;
}

// Another server (types 12, 13, 16, 18): 0 with its definition open and the
// password it must prove in `password`, or the SignOn result sent.
int OpenServer(SessionDescriptor* session, char* password, int* passwordLength, int* expired,
               admServerAttributes* attrs) {
  session->authRequired = 1;
  session->verifyResult = 0;
  int result = 0;
  if (!admSrvpasswordSet()) {
    outMsgf(453, Num(session), session->nodeName, session->platform);
    result = SIGNON_DISABLED;
  } else {
    int32_t id = 0;
    int rc = admOpenServer(session->nodeName, &id, nullptr, nullptr, attrs);
    if (rc != 0) {
      result = TranslateServerOpen(session, rc);
    } else {
      int32_t length = 0;
      if (admGetServerPW(session->nodeName, password, &length) != 0 || length <= 0) {
        outMsgf(450, Num(session), session->nodeName, session->platform);
        admCloseServer(session->nodeName);
        result = SIGNON_UNKNOWN_ID;
      } else {
        *passwordLength = length;
      }
    }
  }
  if (result != 0) {
    SmSendSignOnResp(session, result, session->platform, nullptr);
    return result;
  }
  session->otherNodeType = ADM_OTHER_NODE_SERVER;
  *expired = 0;
  return 0;
}

void CloseServer(SessionDescriptor* session) { admCloseServer(session->nodeName); }

// Configuration, library and database servers: verified, authenticated both
// ways, then their loop.
void HandleServerSession(SessionDescriptor* session, void (*loop)(SessionDescriptor*)) {
  char password[ADM_SRV_PASSWORD_SIZE] = {};
  int length = 0, expired = 0;
  admServerAttributes attrs{};
  if (OpenServer(session, password, &length, &expired, &attrs) != 0) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    return;
  }
  char key[ADM_SRV_PASSWORD_SIZE] = {};
  int outcome = 0;
  bool ok = SmSendSignOnResp(session, SIGNON_ACCEPTED, session->platform, nullptr) == 0;
  if (ok) ok = ServerVerifyExchange(session, key, StoredVerifyText(session, key), &outcome) == 0;
  pkWipe(key, sizeof key, SM_PASSWORD_WIPE);
  int auth = SM_AUTH_ERROR;
  if (ok) auth = AuthenticateServer(session, password, length, expired, outcome == VERIFY_MATCH, DATE_NONE);
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  if (!ok || (auth != 0 && auth != SM_AUTH_WRONG_PASSWORD && !expired)) ReportRefusedServer(session);
  ok = ok && auth == 0;
  if (ok) ok = DualAuthServer(session) == 0;
  if (ok && outcome == VERIFY_RESYNC) {
    session->verifyResult = 2;
    if (NdForceResync(session) != 0) {
      outMsgf(486, Num(session), session->nodeName, session->platform);
      AbortWith(session, SESS_TERM_PROTOCOL_ERROR);
      ok = false;
    }
  } else if (ok && outcome == VERIFY_MATCH) {
    session->verifyResult = 1;
  } else {
    ok = false;  // a verification text that differs: no loop
  }
  if (ok) {
    session->crcMode = CrcModeOf(attrs.crcMode);
    SetState(session, SESS_STATE_RUNNING);
    loop(session);
  }
  CloseServer(session);
}

}  // namespace

void DoNodeGeneral(SessionDescriptor* session, SignOnExtInfo* ext) { HandleNodeSession(session, ext, false); }

void DoNodeSched(SessionDescriptor* session, SignOnExtInfo* ext) { HandleNodeSession(session, ext, true); }

void DoNodePasswordUpdate(SessionDescriptor* session, SignOnExtInfo* ext) {
  int32_t convState = 0;
  if (session->clientKind == SM_CLIENT_NODE && CheckClientConversion(session, &convState) != 0) return;
  char info[ADM_NODE_INFO_SIZE] = {};
  char password[ADM_PASSWORD_SIZE] = {};
  int length = 0, expired = 0;
  NodeAttributes attrs{};
  PackedDate lastAccess = DATE_NONE;
  int32_t nodeId = 0, subfile = 0;
  int rc = OpenNode(session, &nodeId, info, password, &length, &expired, &attrs, &lastAccess, ext, nullptr, &subfile);
  if (rc != ADM_NODE_OPENED) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    SmSendSignOnResp(session, TranslateNodeOpen(session, rc), session->platform, nullptr);
    return;
  }
  session->nodeId = nodeId;
  session->subfileStored = subfile;
  int refusal = -1;
  if (subfile && !HasCap(session, 13)) {
    outMsgf(428, Num(session), session->nodeName, session->platform);
    TRACE(TR_SESSION,
          "Client session %d with %s(%s) is rejected because a subfile has already been stored for this node, "
          "but the current client is not capable of restoring subfiles.\n",
          Num(session), session->nodeName, session->platform);
    refusal = SIGNON_LEVEL_TOO_LOW;
  } else if ((attrs.serverType == 0 && session->clientKind != SM_CLIENT_NODE) ||
             (attrs.serverType != 0 && session->clientKind != SM_CLIENT_SERVER_AS_NODE)) {
    outMsgf(4387, Num(session), session->nodeName, session->platform);
    refusal = SIGNON_UNKNOWN_ID;
  }
  if (refusal >= 0) {
    SmSendSignOnResp(session, refusal, session->platform, nullptr);
  } else if (SmSendSignOnResp(session, AcceptedResult(session, ext), info, &attrs) == 0) {
    int authRc = SmAuthenticate(session, session->nodeName, session->clientKind, password, length);
    if (authRc == SM_AUTH_WRONG_PASSWORD) {
      admUpdateNodeSignOn(session->nodeName, session->platform, nullptr, 0, 1);
      outMsgf(424, Num(session), session->nodeName, session->platform);
      SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
    } else if (authRc == SM_AUTH_LOCKED) {
      SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
    } else if (authRc == SM_AUTH_OK) {
      bool failed = admUpdateNodeSignOn(session->nodeName, session->platform, ext, 1, 1) != 0;
      if (!failed && session->clientKind == SM_CLIENT_NODE)
        failed = UpdateClientConversion(session, convState) != 0;
      if (failed) {
        SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
      } else if (SmSendAuthSuccess(session, lastAccess) == 0) {
        SetState(session, SESS_STATE_RUNNING);
        SmPwUpdateSession(session, password, length);
      }
    }
  }
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  admCloseNode(session->nodeName);
}

void DoAdminGeneral(SessionDescriptor* session) {
  // The run-only administrative session proves its password like any other:
  // it gets no exemption from the exchange unless the connection itself has
  // authenticated the peer.
  if (session->sessType == SM_SESS_ADMIN_RUN_ONLY && session->comm.Authenticate == nullptr)
    session->authRequired = admAuthenticating();
  HandleAdminSession(session, AdminKind::General);
}

void DoAdminRemoteConsole(SessionDescriptor* session) { HandleAdminSession(session, AdminKind::RemoteConsole); }

void DoAdminMountConsole(SessionDescriptor* session) { HandleAdminSession(session, AdminKind::MountConsole); }

void DoAdminPasswordUpdate(SessionDescriptor* session) { HandleAdminSession(session, AdminKind::PasswordUpdate); }

void DoNodeServer(SessionDescriptor* session, SignOnExtInfo* ext) {
  char info[ADM_NODE_INFO_SIZE] = {};
  char password[ADM_PASSWORD_SIZE] = {};
  int length = 0, expired = 0;
  NodeAttributes attrs{};
  PackedDate lastAccess = DATE_NONE;
  if (OpenServerNode(session, info, password, &length, &expired, &attrs, &lastAccess, ext) != 0) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    return;
  }
  char key[ADM_SRV_PASSWORD_SIZE] = {};
  int outcome = 0;
  bool ok = SmSendSignOnResp(session, SIGNON_ACCEPTED, info, &attrs) == 0;
  if (ok) ok = ServerVerifyExchange(session, key, StoredVerifyText(session, key), &outcome) == 0;
  pkWipe(key, sizeof key, SM_PASSWORD_WIPE);
  int auth = SM_AUTH_ERROR;
  if (ok) auth = AuthenticateNodeServer(session, password, length, expired, outcome == VERIFY_MATCH, lastAccess, ext);
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  // A refused sign-on is always said here; a wrong password has its own
  // message (424) already.
  if (!ok || (auth != 0 && auth != SM_AUTH_WRONG_PASSWORD && !expired)) ReportRefusedServer(session);
  ok = ok && auth == 0;
  int closeNode = 1;
  if (ok) {
    session->verifyResult = VerifyResultOf(outcome);
    session->crcMode = CrcModeOf(attrs.validateProtocol);
    SetState(session, SESS_STATE_RUNNING);
    closeNode = NdNodeSession(session);
  }
  if (closeNode != 0) admCloseNode(session->nodeName);
}

void DoEventServer(SessionDescriptor* session, SignOnExtInfo*) {
  auto* vectors = static_cast<unsigned char*>(PK_ALLOC(SERVER_EVENT_VECTORS_SIZE));
  if (vectors == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "event vector", SERVER_EVENT_VECTORS_SIZE);
    SmSendSignOnResp(session, SIGNON_NO_MEMORY, session->platform, nullptr);
    return;
  }
  std::memset(vectors, 0, SERVER_EVENT_VECTORS_SIZE);
  if (session->eventVectors != nullptr) PK_FREE(session->eventVectors);
  session->eventVectors = vectors;  // EndSession frees them
  session->eventVectorsSize = SERVER_EVENT_VECTORS_SIZE;
  if (admElBuildServerVectors(session->nodeName, vectors) != 0) {
    OUT_DIAG("Session %d with event server %s (%s) rejected - error creating the central logging vector.~",
             Num(session), session->nodeName, session->platform);
    SmSendSignOnResp(session, SIGNON_INTERNAL_ERROR, session->platform, nullptr);
    return;
  }
  int unicode = CheckUnicode(session);
  if (unicode != 0) {
    // The definition is not open yet: nothing to release.
    SmSendSignOnResp(session, unicode, session->platform, nullptr);
    return;
  }
  char password[ADM_SRV_PASSWORD_SIZE] = {};
  int length = 0, expired = 0;
  admServerAttributes attrs{};
  // A failed OpenServer has released the definition itself; only an open
  // one is closed here.
  if (OpenServer(session, password, &length, &expired, &attrs) == 0) {
    bool ok = SmSendSignOnResp(session, SIGNON_ACCEPTED, session->platform, nullptr) == 0;
    if (ok) ok = AuthenticateServer(session, password, length, expired, 0, DATE_NONE) == 0;
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    if (ok) ok = DualAuthServer(session) == 0;
    if (ok) {
      session->crcMode = CrcModeOf(attrs.crcMode);
      SetState(session, SESS_STATE_RUNNING);
      SmEventLogSession(session);
    }
    CloseServer(session);
  }
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
}

void DoConfigServer(SessionDescriptor* session, SignOnExtInfo*) { HandleServerSession(session, SmConfigSession); }

void DoLibraryServer(SessionDescriptor* session, SignOnExtInfo*) {
  HandleServerSession(session, SmLibraryServerSession);
}

void DoDbServer(SessionDescriptor* session, SignOnExtInfo*) {
  HandleServerSession(session, SmDatabaseServerSession);
}

void DoRegServer(SessionDescriptor* session, SignOnExtInfo*) {
  session->authRequired = 1;
  session->verifyResult = 0;
  int result = 0;
  char password[ADM_PASSWORD_SIZE] = {};
  if (!admCrossdefine()) {
    outMsgf(457, session->nodeName);
    result = SIGNON_DISABLED;
  } else if (!admSrvpasswordSet()) {
    outMsgf(453, Num(session), session->nodeName, session->platform);
    result = SIGNON_DISABLED;
  } else if (admGetSrvpassword(password) != 0) {
    OUT_DIAG("Error obtaining server password.~");
    result = SIGNON_INTERNAL_ERROR;
  }
  password[ADM_PASSWORD_SIZE - 1] = '\0';
  if (result != 0) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    SmSendSignOnResp(session, result, session->platform, nullptr);
    return;
  }
  if (SmSendSignOnResp(session, SIGNON_ACCEPTED, session->platform, nullptr) == 0 &&
      AuthenticateRegisterServer(session, password) == 0) {
    SetState(session, SESS_STATE_RUNNING);
    smRegServSession(session);
  }
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
}

void DoNodeOpenReg(SessionDescriptor* session, SignOnExtInfo* ext) {
  if (admOpenRegAllowed()) {
    if (SmSendSignOnResp(session, SIGNON_ACCEPTED, session->platform, nullptr) != 0) return;
    SetState(session, SESS_STATE_RUNNING);
    SmOpenRegSession(session, ext);
    return;
  }
  outMsgf(426, Num(session), session->nodeName, session->platform);
  SmSendSignOnResp(session, SIGNON_OPENREG_NOT_ALLOWED, session->platform, nullptr);
}

void dispatch::smDispatchSession(SessionDescriptor* session, SignOnExtInfo* ext) {
  switch (session->sessType) {
    case SM_SESS_OPEN_REG: DoNodeOpenReg(session, ext); break;
    case SM_SESS_NODE_PWD_UPDATE: DoNodePasswordUpdate(session, ext); break;
    case SM_SESS_NODE: DoNodeGeneral(session, ext); break;
    case SM_SESS_NODE_SCHED: DoNodeSched(session, ext); break;
    case SM_SESS_REMOTE_CONSOLE: DoAdminRemoteConsole(session); break;
    case SM_SESS_ADMIN_PWD_UPDATE: DoAdminPasswordUpdate(session); break;
    case SM_SESS_MOUNT_CONSOLE: DoAdminMountConsole(session); break;
    case SM_SESS_SERVER_AS_NODE: DoNodeServer(session, ext); break;
    case SM_SESS_EVENT_SERVER: DoEventServer(session, ext); break;
    case SM_SESS_CONFIG_SERVER: DoConfigServer(session, ext); break;
    case SM_SESS_REG_SERVER: DoRegServer(session, ext); break;
    case SM_SESS_LIBRARY_SERVER: DoLibraryServer(session, ext); break;
    case SM_SESS_DB_SERVER: DoDbServer(session, ext); break;
    default:
      if (session->sessType >= 2 && session->sessType <= 18) DoAdminGeneral(session);
      break;
  }
}
