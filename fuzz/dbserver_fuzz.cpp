// Fuzz target of the database-server session: after a complete type-18
// sign-on of storage agent AGENT1 (Identify, SignOn, SignOnEnhanced at level
// 5.1.8.3, ServerVerify with the stored key, both DES proofs), the input
// bytes are the verbs the agent sends. The process is in the server role
// (transaction and lock managers, agent transaction caches); the session
// runs on the fuzzer's thread through smExecuteSession with an in-memory
// connection whose client side answers the server's sign-on verbs, and a
// receive past the end of the input fails like a closed connection.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "fuzz/fuzz_support.h"
#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/tm.h"
#include "contract/sm.h"
#include "contract/sm_srvdef.h"
#include "table/tb_int.h"
#include "tests/support/own_identity.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;

constexpr const char* kAgent = "AGENT1";
constexpr const char* kAgentPassword = "AGENTPW";
constexpr const char* kServer = "DBSRV1";
constexpr const char* kServerPassword = "DBSRVPW";
constexpr const char* kKey = "VALKEY01";

Bytes Cipher(const uint32_t* key, int direction, Bytes data) {
  DesKeySchedule* schedule = nullptr;
  if (desOpenKey(key[0], key[1], &schedule) != 0) return data;
  unsigned char chain[8];
  desGetChainingValue(chain);
  desEncodeData(schedule, direction, chain, data.data(), static_cast<int>(data.size()));
  desCloseKey(schedule);
  return data;
}

void PasswordKey(const char* password, uint32_t* key) {
  desEncodeKey(password, static_cast<int>(std::strlen(password)), key);
}

Bytes AuthVerb(const Bytes& data) {
  Bytes body(4, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(0x16, body);
}

Bytes AuthData(const Bytes& verb) {
  if (verb.size() < 8) return {};
  uint32_t offset = (verb[4] << 8) | verb[5], length = (verb[6] << 8) | verb[7];
  if (8 + offset + length > verb.size()) return {};
  return Bytes(verb.begin() + 8 + offset, verb.begin() + 8 + offset + length);
}

void Append(Bytes* to, const Bytes& v) { to->insert(to->end(), v.begin(), v.end()); }

// The agent's side of the connection.
struct Conn {
  Bytes in;      // what the server reads
  size_t at = 0;
  Bytes out;     // what the server wrote, not yet parsed
  int auths = 0; // SignOnAuth verbs of the server seen
  uint32_t sessionKey[2] = {};
  const uint8_t* data = nullptr;
  size_t size = 0;
};

void OnServerVerb(Conn* c, const Bytes& v) {
  if (v.size() < 4 || v[2] != 0x16) return;
  uint32_t serverKey[2];
  PasswordKey(kServerPassword, serverKey);
  Bytes data = AuthData(v);
  if (c->auths == 0 && data.size() == 16) {
    // Our challenge echoed with the server's: answer its challenge.
    Bytes clear = Cipher(c->sessionKey, DES_DECIPHER, data);
    Append(&c->in, AuthVerb(Cipher(c->sessionKey, DES_ENCIPHER, Bytes(clear.begin() + 8, clear.end()))));
  } else if (c->auths == 1 && data.size() == 16) {
    // The server proves its own password: echo its challenge, add ours.
    Bytes clear = Cipher(serverKey, DES_DECIPHER, data);
    uint32_t k2[2];
    desKeyWords(clear.data(), &k2[0], &k2[1]);
    Bytes answer(clear.begin() + 8, clear.end());
    Bytes ours(8, 0x5A);
    answer.insert(answer.end(), ours.begin(), ours.end());
    Append(&c->in, AuthVerb(Cipher(k2, DES_ENCIPHER, answer)));
  } else if (c->auths == 2) {
    Bytes result = zoztest::ShortVerb(0x11, Bytes(8, 0));
    result[11] = 1;
    Append(&c->in, result);
    c->in.insert(c->in.end(), c->data, c->data + c->size);
  }
  c->auths++;
}

int Send(void* handle, const void* bytes, int32_t length) {
  auto* c = static_cast<Conn*>(handle);
  const auto* p = static_cast<const uint8_t*>(bytes);
  c->out.insert(c->out.end(), p, p + length);
  for (;;) {
    if (c->out.size() < 4) return 0;
    size_t total = (static_cast<size_t>(c->out[0]) << 8) | c->out[1];
    if (c->out[2] == 0x08) {
      if (c->out.size() < 12) return 0;
      total = (static_cast<size_t>(c->out[8]) << 24) | (static_cast<size_t>(c->out[9]) << 16) |
              (static_cast<size_t>(c->out[10]) << 8) | c->out[11];
    }
    if (total < 4) total = c->out.size();
    if (c->out.size() < total) return 0;
    Bytes v(c->out.begin(), c->out.begin() + static_cast<long>(total));
    c->out.erase(c->out.begin(), c->out.begin() + static_cast<long>(total));
    OnServerVerb(c, v);
  }
}

int Recv(void* handle, void* buffer, int32_t length) {
  auto* c = static_cast<Conn*>(handle);
  if (length < 0 || c->in.size() - c->at < static_cast<size_t>(length)) {
    c->at = c->in.size();
    return -1;
  }
  std::memcpy(buffer, c->in.data() + c->at, static_cast<size_t>(length));
  c->at += static_cast<size_t>(length);
  return 0;
}
int Flush(void*) { return 0; }
void Abort(void* handle) {
  auto* c = static_cast<Conn*>(handle);
  c->at = c->in.size();
}
const char* Method(void*) { return "Tcp/Ip"; }
void Address(void*, char* address, char* port) {
  std::strcpy(address, "127.0.0.1");
  std::strcpy(port, "1500");
}

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  pkSetServerRole(1);
  static ServerOptions options{};
  std::strcpy(options.language, "AMENG");
  std::strcpy(options.serverName, kServer);
  options.txnGroupMax = 256;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  AdmIdentityVector identity{};
  identity.buildServerVectors = [](const char*, unsigned char*) { return 0; };
  admSetIdentityVector(&identity);
  if (admResInit() != 0 || tmInit(10, 0) != 0 || smInit(8, 0, 0) != 0) return false;
  static zoztest::OwnIdentity own(kServer, kServerPassword);
  if (!own.ok()) return false;
  std::string line = std::string("DEFINE SERVER ") + kAgent +
                     " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" + kAgentPassword;
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = -1;
  if (admProcessServer(&command, nullptr, &context, &rc) != 0) return false;
  return admUpdateServerKey(nullptr, kAgent, kKey, 8, 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  Conn c;
  c.data = data;
  c.size = size;
  Append(&c.in, zoztest::IdentifyVerb());
  zoztest::SignOnFields f;
  f.sessType = SM_SESS_DB_SERVER;
  f.clientKind = SM_CLIENT_SERVER;
  f.name = kAgent;
  Append(&c.in, zoztest::SignOnVerb(f));
  Append(&c.in, zoztest::SignOnEnhancedVerb(zoztest::SignOnEFields{}));
  Bytes verify(6, 0);
  zoztest::PutTwo(verify, 0, 1);
  zoztest::PutTwo(verify, 4, 8);
  verify.insert(verify.end(), kKey, kKey + 8);
  Append(&c.in, zoztest::ShortVerb(0x2D, verify));
  // Our session key and challenge under the agent's password.
  uint32_t agentKey[2];
  PasswordKey(kAgentPassword, agentKey);
  c.sessionKey[0] = 0x01020304;
  c.sessionKey[1] = 0x05060708;
  Bytes first(16, 0x33);
  desKeyBytes(c.sessionKey[0], c.sessionKey[1], first.data());
  Append(&c.in, AuthVerb(Cipher(agentKey, DES_ENCIPHER, first)));
  smExecuteSession(&c, nullptr, Send, Recv, Flush, Abort, Method, Address, nullptr);
  // The transactions the input left open go with the agent's cache: the
  // next input starts from a clean one.
  tb::RemoveStaTxnCache(kAgent);
  return 0;
}
