// The server definition commands: DEFINE, UPDATE, DELETE, QUERY and PING
// SERVER over the rows of "Server.Connect" and "Server.Connect.Info"
// (server/srvdef_cmds.cpp). See server/README.md, "Server definitions".
#pragma once

#include <cstdint>
#include <string>

#include "command/adm.h"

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
