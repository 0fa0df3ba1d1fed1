// Folder-internal: the routing block of a routed command, shared by the
// routing (server/srv_route.cpp) and the sending of one command to one
// server (server/srv_cmd.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "contract/adm.h"
#include "kernel/pk.h"
#include "server/srvroute.h"

struct admSrvCmdDesc {
  MutexHandle mutex = nullptr;
  ConditionHandle condition = nullptr;
  int32_t threadCount = 0;
  std::string administrator;
  std::string language;
  OutputStream* outputStream = nullptr;
  std::string commandText;  // the command after the prefix
  admSrvCmdResult* results = nullptr;
  std::string commandName;
  std::string tokens[ADM_MAX_TOKENS];
  std::string values[ADM_MAX_TOKENS];
  bool hasValue[ADM_MAX_TOKENS] = {};
  int32_t tokenCount = 0;
  int32_t positionalCount = 0;
  int32_t firstKeyword = 0;
  // The display copy of the command, every password masked, and whether
  // the masking found one.
  std::string masked;
  bool carriesPassword = false;
};

namespace srv {
// The display copy of a parsed command (every password masked) and whether
// a password was masked in it.
std::string MaskedCommand(const admCmdDesc* command, bool* carriesPassword);
// The first word is HALT (its first four characters, in any case).
bool IsHalt(const char* text, size_t length);
}  // namespace srv
