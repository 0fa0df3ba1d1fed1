// Test support: the project's own client of the legacy protocol, a
// scheduler client and the remote-operation verbs. Every verb is laid here
// byte by byte from the protocol's layouts; texts of the legacy protocol
// travel in EBCDIC, converted by a table of this file (letters, digits and
// the few signs the tests use), never by the program's converters. The
// cipher of the challenge exchange is the kernel's, as in node_client.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/node_client.h"
#include "tests/support/verb_client.h"

namespace zoztest {

// EBCDIC of the text (letters, digits, blank and . / _ - *; anything else
// goes as it is) and back.
Bytes Ebcdic(const std::string& text);
std::string FromEbcdic(const Bytes& bytes);

// A short verb whose texts are (offset, length) pairs into the variable area
// at `area`: the pairs are set at `pairs[i]` in order, the texts laid after
// each other.
struct LegacyText {
  size_t pairAt;
  Bytes bytes;
};
Bytes LegacyVerb(uint8_t code, size_t area, const std::vector<LegacyText>& texts,
                 const std::vector<std::pair<size_t, Bytes>>& fixed = {});
// A text field of a received short verb.
Bytes FieldOf(const Verb& v, size_t pairAt, size_t area);

// SignOn1: level, platform code, session kind (1 node, 2 open registration,
// 3 password update), byte 7, node and owner names (EBCDIC).
Bytes SignOn1Verb(uint8_t level, uint8_t platform, uint8_t kind, uint8_t byte7, const std::string& node,
                  const std::string& owner = "");

// What a legacy sign-on came to.
struct LegacySignOn {
  int result = -1;      // SignOnResp1 byte 7
  int authOn = 0;       // byte 4
  int authResult = -1;  // AuthResult byte 11
  Bytes sessionKey;
};

class LegacyClient {
 public:
  bool Connect(int port) { return peer_.Connect(port); }
  VerbClient& peer() { return peer_; }
  bool Send(const Bytes& verb) { return peer_.Send(verb); }
  std::optional<Verb> Receive(int timeoutMs = 30000) { return peer_.Receive(timeoutMs); }

  // SignOn1 and, when accepted and authentication is on, the challenge
  // exchange with `password`: true when AuthResult success came (or, for
  // open registration, SignOnResp1 accepted it).
  bool SignOn(const std::string& node, const std::string& password, uint8_t kind = 1, uint8_t level = 5,
              uint8_t platform = 19, LegacySignOn* outcome = nullptr, const std::string& owner = "");
  const Bytes& sessionKey() const { return sessionKey_; }

  // The server's EndTxn: (vote, reason), or nothing.
  std::optional<std::pair<int, int>> EndTxn(uint8_t vote = 1);
  std::optional<std::pair<int, int>> ReceiveEndTxn();
  // The answers that came before the server's EndTxn of a query or
  // retrieve sent inside BeginTxn (the transaction's end is pushed by the
  // server); the EndTxn in *end.
  std::vector<Verb> Query(const Bytes& verb, std::pair<int, int>* end);

 private:
  VerbClient peer_;
  Bytes sessionKey_;
};

// Legacy object verbs (names in EBCDIC where the protocol says so; the
// high- and low-level names and the object information go as given).
Bytes BackIns1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll,
                   const std::string& owner, uint32_t size, const Bytes& info, uint8_t mountWait = 2);
Bytes ArchIns1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll,
                   const std::string& owner, uint32_t size, const std::string& descr, const Bytes& info,
                   uint8_t mountWait = 2);
Bytes BackDel1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll);
Bytes BackQry1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                   const std::string& ll, const std::string& owner, uint8_t state = 0);
Bytes BackRtrv1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                    const std::string& ll, const std::string& owner, uint32_t number, uint8_t mountWait = 2);
Bytes ArchQry1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                   const std::string& ll, const std::string& owner, const std::string& descr);
Bytes ArchRtrv1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                    const std::string& ll, uint32_t number, const std::string& owner, uint8_t mountWait = 2);
Bytes ArchDel1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll,
                   uint32_t number);
// AuthDef1: access type 10 archive, 11 backup; grantee names in EBCDIC.
Bytes AuthDef1Verb(uint8_t access, const std::string& node, const std::string& user, const Bytes& corrname,
                   const std::string& hl, const std::string& ll);
// The corrname verbs: the next corrname, a file-space record and their queries.
Bytes SetNextCorrnameVerb(const Bytes& next);
Bytes FsInfoInsVerb(const std::string& fsName, const Bytes& corrname, const Bytes& info);
Bytes NextCorrnameQryVerb(const std::string& node);
Bytes FsInfoQryVerb(const std::string& node, const std::string& pattern);
// UpdIDParms1 with both passwords enciphered under `sessionKey` (EBCDIC
// first); RegID1 with a password and contact.
Bytes UpdIDParms1Verb(const std::string& oldPw, const std::string& newPw, const Bytes& sessionKey);
Bytes RegID1Verb(const std::string& password, const std::string& contact);
// ClientFuncMap1 with capability bits.
Bytes ClientFuncMap1Verb(const std::vector<int>& bits);

// Scheduler verbs.
Bytes CSQryPendingVerb(const std::string& node, uint32_t addressType = 0, const std::string& address = "",
                       const std::string& port = "");
// CSQrySchedules: the node's pending schedules, inside a transaction.
Bytes CSQrySchedulesVerb(const std::string& node);
Bytes CSStartOpVerb(const std::string& node, const std::string& schedule, const Bytes& netDate);
Bytes CSResultsVerb(const std::string& node, const std::string& schedule, const Bytes& netDate, bool success,
                    uint32_t code);

// Remote-operation verbs (extended header; texts from the variable area).
Bytes QryAuthNodesVerb(uint8_t selector);
Bytes QryRemoteFSVerb(const std::string& node);
// RemoteOpInit with the operation type, direction, destination, node name
// and the disk list (server-free) as raw bytes.
Bytes RemoteOpInitVerb(uint8_t type, uint8_t direction, const std::string& destination, const std::string& node,
                       const Bytes& diskList = {});
Bytes RemoteOpEndDefVerb(const std::string& node);
Bytes RemoteOpTokenVerb(uint32_t code, const Bytes& token);  // Progress or Cancel
Bytes RemoteOpQryVerb(uint8_t direction);
// A text field of a received extended verb (variable area at `area`).
Bytes ExtFieldOf(const Verb& v, size_t pairAt, size_t area);

}  // namespace zoztest
