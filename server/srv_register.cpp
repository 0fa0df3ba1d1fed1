// Registration between servers: open registration of this server as a node
// of type FOREIGN_SERVER (OpenReg), the sending of this server's definition
// to another server over a registration session (a server's cross
// definition, a storage agent meeting its library manager) and the
// receiving side of that session, which runs only the definition of the
// server that signed on. See server/README.md, "Server groups, routing and
// registration".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/srvroute.h"
#include "server/srvroute_int.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

constexpr int kAdmCmdFixed = 10;
constexpr int kAnswerLength = 8;
constexpr int kOpenRegVar = 12;
constexpr int kCodePageEbcdic = 22;
constexpr const char* kForeignServer = "FOREIGN_SERVER";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The words of a command text, split at blanks.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

bool Abbreviates(const std::string& word, const char* keyword, size_t minimum) {
  std::string w = Upper(word);
  size_t n = std::strlen(keyword);
  return w.size() >= minimum && w.size() <= n && std::strncmp(w.c_str(), keyword, w.size()) == 0;
}

// The text for traces: every password value masked.
std::string Masked(const std::string& text) {
  std::string out;
  for (const std::string& w : Words(text)) {
    size_t eq = w.find('=');
    std::string shown = w;
    if (eq != std::string::npos) {
      std::string key = w.substr(0, eq);
      if (Abbreviates(key, "PASSWORD", 2) || Abbreviates(key, "SERVERPASSWORD", 8))
        shown = key + "=" + ADM_PASSWORD_MASK;
    }
    if (!out.empty()) out.push_back(' ');
    out += shown;
  }
  return out;
}

// Whether `command` is the one definition a registration session runs: a
// DEFINE SERVER of the server `peer` that signed on, without a cross
// definition of its own and without any character that could end the
// command.
bool IsOwnDefinition(const std::string& command, const std::string& peer) {
  for (char c : command)
    if (static_cast<unsigned char>(c) < 0x20 || c == ';') return false;
  std::vector<std::string> w = Words(command);
  if (w.size() < 3 || Upper(w[0]) != "DEFINE" || !Abbreviates(w[1], "SERVER", 3)) return false;
  if (Upper(w[2]) != Upper(peer)) return false;
  for (size_t i = 3; i < w.size(); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) return false;  // a further positional operand
    if (Abbreviates(w[i].substr(0, eq), "CROSSDEFINE", 1)) return false;
  }
  return true;
}

// Enciphers or deciphers `n` bytes in place under the session key.
int Cipher(const unsigned char* key, int direction, unsigned char* text, int n) {
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(key, &w1, &w2);
  DesKeySchedule* schedule = nullptr;
  if (desOpenKey(w1, w2, &schedule) != 0) return -1;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  int rc = desEncodeData(schedule, direction, chain, text, n);
  desCloseKey(schedule);
  return rc;
}

int SessNum(const SmServSess* d) { return d->session != nullptr ? static_cast<int>(d->session->sessNum) : 0; }

}  // namespace

int DoOpenReg(SmServSess* d) {
  SmServExchangeVector x = smGetServExchangeVector();
  if (x.beginTxn == nullptr || x.commitTxn == nullptr) return 2;
  if (x.beginTxn(d) != 0) return 2;
  std::string password = Upper(d->password);
  std::string type = kForeignServer;
  if (d->targetCodePage == kCodePageEbcdic) {
    ConvertToEbcdic(reinterpret_cast<unsigned char*>(password.data()), static_cast<int>(password.size()));
    ConvertToEbcdic(reinterpret_cast<unsigned char*>(type.data()), static_cast<int>(type.size()));
  }
  unsigned char* v = d->verbBuf;
  size_t length = kOpenRegVar + password.size() + type.size();
  std::memset(v, 0, length);
  SetTwo(v, static_cast<uint32_t>(length));
  v[2] = static_cast<unsigned char>(VERB_OpenReg);
  SetTwo(v + 4, 0);
  SetTwo(v + 6, static_cast<uint32_t>(password.size()));
  SetTwo(v + 8, static_cast<uint32_t>(password.size()));
  SetTwo(v + 10, static_cast<uint32_t>(type.size()));
  std::memcpy(v + kOpenRegVar, password.data(), password.size());
  std::memcpy(v + kOpenRegVar + password.size(), type.data(), type.size());
  int sent = d->session != nullptr ? SmSendVerb(d->session, v) : -1;
  pkWipe(v, length);
  pkWipe(password.data(), password.size());
  if (sent != 0) {
    d->connFailed = 1;
    return 2;
  }
  int reason = -1;
  if (x.commitTxn(d, &reason, 1) == 0) return 0;
  if (x.issueTxnMsg != nullptr) x.issueTxnMsg(d, reason);
  outMsgf(4381, d->targetName);
  return 2;
}

void ccInitRegExchange() {
  SmServExchangeVector v = smGetServExchangeVector();
  if (v.openReg == nullptr) v.openReg = DoOpenReg;
  smSetServExchangeVector(&v);
}

int smServRegServ(SmServSess* d, const char* text) {
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(SM_SERV_BUFFER_SIZE - kAdmCmdFixed) || d->keyValid == 0) {
    // The definition carries a server password: it travels only enciphered.
    if (d->keyValid == 0) OUT_DIAG("Definition for server %s not sent: no session key.~", d->targetName);
    outTextf(d->msgStream, 529, SessNum(d), d->targetName, d->hlAddress);
    return 13;
  }
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kAdmCmdFixed);
  SetTwo(v, static_cast<uint32_t>(kAdmCmdFixed + n));
  v[2] = static_cast<unsigned char>(VERB_AdmCmd);
  SetTwo(v + 6, static_cast<uint32_t>(n));
  v[8] = 1;
  std::memcpy(v + kAdmCmdFixed, text, n);
  if (d->targetCodePage == kCodePageEbcdic) ConvertToEbcdic(v + kAdmCmdFixed, static_cast<int>(n));
  if (Cipher(d->sessionKey, DES_ENCIPHER, v + kAdmCmdFixed, static_cast<int>(n)) != 0) {
    pkWipe(v, kAdmCmdFixed + n);
    outTextf(d->msgStream, 529, SessNum(d), d->targetName, d->hlAddress);
    return 13;
  }
  int sent = d->session != nullptr ? SmSendVerbAndFlush(d->session, v) : -1;
  pkWipe(v, kAdmCmdFixed + n);
  if (sent != 0) {
    d->connFailed = 1;
    outTextf(d->msgStream, 529, SessNum(d), d->targetName, d->hlAddress);
    return 13;
  }
  unsigned char* answer = d->session != nullptr ? SmRecvVerb(d->session) : nullptr;
  if (answer == nullptr) {
    outMsgf(444, SessNum(d), d->targetName, d->hlAddress, "NULL");
    return 20;
  }
  uint32_t code = SmGetVerbCode(answer);
  if (code != VERB_AdmCmdResp || SmGetVerbLength(answer) < static_cast<uint32_t>(kAnswerLength)) {
    outMsgf(444, SessNum(d), d->targetName, d->hlAddress, SmVerbType(code));
    return 20;
  }
  return static_cast<int16_t>(GetTwo(answer + 4));
}

void smRegServSession(SessionDescriptor* session) {
  const std::string peer = session->nodeName;
  int result = 20;
  unsigned char* v = SmRecvVerb(session);
  if (v == nullptr) {
    TRACE(TR_SESSION, "Finished register server rc %d\n", result);
    return;
  }
  uint32_t code = SmGetVerbCode(v);
  uint32_t length = SmGetVerbLength(v);
  uint32_t offset = code == VERB_AdmCmd && length >= kAdmCmdFixed ? GetTwo(v + 4) : 0;
  uint32_t n = code == VERB_AdmCmd && length >= kAdmCmdFixed ? GetTwo(v + 6) : 0;
  if (code != VERB_AdmCmd || length < kAdmCmdFixed || kAdmCmdFixed + offset + n > length) {
    outMsgf(444, static_cast<int>(session->sessNum), session->nodeName, session->address, SmVerbType(code));
    TRACE(TR_SESSION, "Finished register server rc %d\n", result);
    return;
  }
  std::string text(reinterpret_cast<char*>(v + kAdmCmdFixed + offset), n);
  pkWipe(v + kAdmCmdFixed + offset, n);
  bool keyOk = true;
  if (session->hasSessionKey)
    keyOk = Cipher(session->sessionKey, DES_DECIPHER, reinterpret_cast<unsigned char*>(text.data()),
                   static_cast<int>(text.size())) == 0;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!keyOk) {
    result = 13;
  } else {
    std::string command = text;
    std::string name;
    bool prefixed = false;
    if (command.size() >= 2 && command.compare(0, 2, "X:") == 0) {
      size_t colon = command.find(':', 2);
      if (colon != std::string::npos) {
        prefixed = true;
        name = Upper(command.substr(2, colon - 2));
        command = command.substr(colon + 1);
      }
    }
    TRACE(TR_SESSION, "Storage agent: %s.\n", Masked(text).c_str());
    // Only the definition of the server that signed on runs here.
    if (!IsOwnDefinition(command, peer) || (prefixed && name != Upper(peer))) {
      outMsgf(2032, "DEFINE SERVER");
      TRACE(TR_SESSION, "Registration text of server %s refused.\n", peer.c_str());
      result = RC_SYNTAX;
    } else {
      int inUse = 0;
      if (prefixed && admIsNameInUse(name.c_str(), &inUse, nullptr, nullptr) == 0 && inUse) {
        size_t at = command.find_first_not_of(' ');
        command.replace(at, 6, "UPDATE");
        TRACE(TR_SESSION, "Storage agent: <%s>(%s).\n", Masked(command).c_str(), name.c_str());
      }
      admCmdDesc* c = admAllocCmdDesc();
      if (c == nullptr) {
        result = RC_NOMEMORY;
      } else {
        c->commandText = command.c_str();
        c->commandLength = static_cast<int32_t>(command.size());
        std::snprintf(c->adminName, sizeof c->adminName, "%s", peer.c_str());
        c->descType = 3;
        c->outputStream = nullptr;  // its messages go to the console
        result = admCommand(c, 2, 1, 0, 0);
        if (c->txnStarted && c->transaction != nullptr) {
          if (result != 0) {
            tmAbort(c->transaction);
          } else {
            char tid[TM_TSN_TEXT_SIZE] = "";
            tmPrtTid(c->transaction, tid);
            int ended = tmEnd(c->transaction);
            if (ended != TM_OK) {
              if (ended == TM_ABORTED) outMsgf(2183, tid);
              else outMsgf(2030);
              result = 20;
            }
          }
          c->transaction = nullptr;
          c->txnStarted = 0;
        }
        admFreeCmdDesc(c);
      }
    }
    pkWipe(command.data(), command.size());
  }
  pkWipe(text.data(), text.size());
  unsigned char answer[kAnswerLength] = {};
  SetTwo(answer, kAnswerLength);
  answer[2] = static_cast<unsigned char>(VERB_AdmCmdResp);
  SetTwo(answer + 4, static_cast<uint32_t>(result));
  if (SmSendVerbAndFlush(session, answer) != 0) result = 20;
  TRACE(TR_SESSION, "Finished register server rc %d\n", result);
}

namespace {

// Opens a registration session to `server` and sends `text`: the other
// server's return code, or the open's failure mapped as the callers answer
// it (7 refused, 20 not reachable, 14).
int Register(const char* server, const char* password, const char* hla, const char* lla, OutputStream* stream,
             const std::string& text, int* openFailed) {
  *openFailed = 0;
  SmServSess* d = nullptr;
  int rc = smServOpenOutbound(&d, server, "", password, SM_OPEN_REGISTRATION, stream, "AMENG", hla, lla);
  if (rc != 0 || d == nullptr) {
    *openFailed = 1;
    return rc == 8 ? 20 : rc == 1 ? 7 : 14;
  }
  rc = smServRegServ(d, text.c_str());
  smServClose(d);
  return rc;
}

std::string DefinitionText(bool prefixed, const char* own, const char* hla, const char* lla, const char* password,
                           const char* serverPassword) {
  char url[ADM_CMD_NAME_SIZE * 4] = {};
  admGetServerURL(url);
  std::string t;
  if (prefixed) t = std::string("X:") + own + ":";
  t += std::string("DEFINE SER ") + own + " HLA=" + hla + " LLA=" + lla;
  if (password != nullptr) t += std::string(" PA=") + password;
  t += std::string(" SERVERPA=") + serverPassword + " COMM=TCPIP";
  if (url[0] != '\0') t += std::string(" URL=") + url;
  return t;
}

}  // namespace

int CrossDefineServer(OutputStream* stream, const char* server, const char* password, const char* hlAddress,
                      const char* llAddress, const char* ownHla, const char* ownLla) {
  if (!admSrvpasswordSet()) return 4;
  char own[ADM_CMD_NAME_SIZE] = {};
  admGetServerName(own);
  char serverPassword[ADM_CMD_NAME_SIZE + 1] = {};
  if (admGetSrvpassword(serverPassword) != 0) return 4;
  std::string text = DefinitionText(false, own, ownHla, ownLla, password, serverPassword);
  pkWipe(serverPassword, sizeof serverPassword);
  int openFailed = 0;
  int rc = Register(server, password, hlAddress, llAddress, stream, text, &openFailed);
  pkWipe(text.data(), text.size());
  if (openFailed) return rc;
  switch (rc) {
    case 0: return 0;
    case 1:
    case RC_EXISTS: outTextf(stream, 1659, "DEFINE SERVER", own); return 7;
    case 8: return 20;
    default: outTextf(stream, 2032, "Define Server"); return 4;
  }
}

int CrossDefineStagent(const char* server, const char* password, const char* hlAddress, const char* llAddress) {
  if (!admSrvpasswordSet()) return 4;
  char hla[ADM_CMD_NAME_SIZE] = {};
  char lla[ADM_CMD_NAME_SIZE] = {};
  admGetServerHLA(hla);
  admGetServerLLA(lla);
  if (hla[0] == '\0' || lla[0] == '\0') {
    outMsgf(1707, "DEFINE SERVER");
    return 3;
  }
  char own[ADM_CMD_NAME_SIZE] = {};
  admGetServerName(own);
  char serverPassword[ADM_CMD_NAME_SIZE + 1] = {};
  if (admGetSrvpassword(serverPassword) != 0) return 4;
  std::string text = DefinitionText(true, own, hla, lla, nullptr, serverPassword);
  pkWipe(serverPassword, sizeof serverPassword);
  int openFailed = 0;
  int rc = Register(server, password, hlAddress, llAddress, nullptr, text, &openFailed);
  pkWipe(text.data(), text.size());
  if (openFailed) return rc;
  switch (rc) {
    case 0: return 0;
    case RC_EXISTS: TRACE(TR_CC, "Define Server failed: ADMCMDRC_ITEM_ALREADY_EXISTS\n"); return 0;
    case 1: outMsgf(1659, "DEFINE SERVER", own); return 7;
    case 8: return 20;
    default: outMsgf(2032, "Define Server"); return 4;
  }
}
