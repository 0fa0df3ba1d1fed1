// The server definition commands: DEFINE, UPDATE, DELETE, QUERY and PING
// SERVER over the rows of "Server.Connect" and "Server.Connect.Info"
// (server/srvdef_cmds.cpp). See server/README.md, "Server definitions".
#pragma once

#include <cstdint>
#include <string>

#include "contract/adm.h"
#include "kernel/date.h"
#include "contract/sm_desc.h"

// The keywords of DEFINE and UPDATE SERVER as parsed. Flags of the yes-no
// keywords: 0 not given, 1 NO, 2 YES; numbers -999 when not given.
struct ServerParsed {
  std::string name;
  std::string password;        // node password, upper-cased
  std::string commMethod;      // "TCPIP" for a definition when not given
  std::string hlAddress;
  std::string llAddress;
  std::string nodeName;
  std::string url;
  std::string serverPassword;
  std::string description;
  bool hasPassword = false, hasServerPassword = false, hasCommMethod = false, hasHla = false, hasLla = false,
       hasNode = false, hasUrl = false, hasDescription = false;
  int32_t delGracePeriod = -999;
  int forceSync = 0;
  int crossDefine = 0;
  int allowReplace = 0;
  int32_t validateProtocol = -999;
  ~ServerParsed();
};

// Parses the keywords of the command (from its first keyword on) into
// `parsed`: 0, or 3 after the message. `validate` makes the password and
// description checks; `define` gives the defaults of a definition;
// `updateKeywords` allows FORCESYNC.
int ServerParseCommand(admCmdDesc* command, ServerParsed* parsed, int validate, int define, int updateKeywords);

int AdmDefineServer(admCmdDesc* command);
int AdmUpdateServer(admCmdDesc* command);
int AdmDeleteServer(admCmdDesc* command);
int AdmQueryServer(admCmdDesc* command);
int AdmPingServer(admCmdDesc* command);

// ===========================================================================
// Server definitions and server groups received from a configuration
// manager, and the move of old server definitions (server/srvdef_managed.cpp)
// ===========================================================================

struct SessionDescriptor;
struct admServerObject;
struct tmTxnDesc;

// What admDelServerObject keeps of a definition that a received one
// replaces, for admAddServer. The password is clear text: whoever fills one
// wipes it (admAddServer does).
struct admReplacedServerInfo {
  int32_t present;
  char serverPassword[65];
  PackedDate passwordSetTime;
  int16_t invalidSignOns;
  char registeringAdmin[65];
  PackedDate registrationTime;
  char platform[17];
  int16_t version, release, level, sublevel;  // -1 when null
};

// Deletion modes: 0 a local definition replaced by a received one, 1 a
// received one replaced, 2 a managed one deleted with messages, 3 without,
// 4 (groups) a group deleted because a received server takes its name.
constexpr int ADM_DEL_REPLACE_LOCAL = 0, ADM_DEL_REPLACE_MANAGED = 1, ADM_DEL_DISCARD = 2,
              ADM_DEL_DISCARD_QUIET = 3, ADM_DEL_GROUP_FOR_SERVER = 4;

// The administrator of the rows written for received objects.
constexpr const char* ADM_CONFIG_MANAGER_ADMIN = "$$CONFIG_MANAGER$$";

// The sending side of a configuration manager: 0, 10 lock conflict, 13 no
// transaction, 14 otherwise (not found, a send that failed).
int admSendServerObject(const char* serverName, SessionDescriptor* session);
int admSendSrvGroupObject(const char* groupName, SessionDescriptor* session);

// The managed side, in the caller's transaction. Any out pointer may be
// null. admDelServerObject: 0 (also when there was nothing to delete or the
// deletion was refused: see the flags), 10, 11, 12 or 14.
int admDelServerObject(tmTxnDesc* transaction, const char* serverName, int mode, int* inUse, int* eventServer,
                       int* replaceRefused, admReplacedServerInfo* replaced);
// Stores a received definition (`replaced` may be null: nothing replaced):
// 0, 7, 11, 12 or 14. The replaced info's password is wiped.
int admAddServer(tmTxnDesc* transaction, const admServerObject* server, admReplacedServerInfo* replaced);
// 0 (a name conflict reported through *nameConflict), 10, 11, 12 or 14.
int admDelSrvGroupObject(tmTxnDesc* transaction, const char* groupName, int mode, int* nameConflict);
// 0, 11, 12 or 14; a member already there is accepted.
int admAddSrvGroup(tmTxnDesc* transaction, const char* groupName, const char* description);
int admAddSrvGroupMember(tmTxnDesc* transaction, const char* groupName, const char* member);

// Moves the server definitions kept as node rows of node type 3 with a
// "Server.Information" row into "Server.Connect" and "Server.Connect.Info":
// 0, 4 (a scan or deletion failed), 14, or 20 when the commit was aborted.
int AdmMigrateServerDefs();
