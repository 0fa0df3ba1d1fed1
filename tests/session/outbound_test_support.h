// Helpers of the outbound-session tests: the program's kernel, output service
// (real message repository, console in a file), session manager, transaction
// manager and server list brought up in the storage-agent role, and "the
// other server": a scripted peer on a loopback port that answers Identify,
// SignOn, SignOnEnhanced and the DES exchanges as a server of the protocol
// does, including its own proof in mutual authentication and VerUpd.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "contract/comm.h"
#include "session/comm_int.h"
#include "contract/sm.h"
#include "session/sm_int.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/kernel_services.h"

namespace outboundtest {

using zoztest::Bytes;
using zoztest::PutTwo;
using zoztest::ShortVerb;
using zoztest::TwoAt;
using zoztest::Verb;

constexpr const char* kOwnServerPassword = "MYSRVPW";   // this server's server password
constexpr const char* kPeerServerPassword = "PEERPW";   // the other server's, in its definition
constexpr const char* kNodePassword = "NODEPW";         // this server's password as a node there
constexpr const char* kThisServer = "AGENT1";

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// DES with the protocol's chaining value, in place.
inline void Cipher(const uint32_t* key, int direction, uint8_t* bytes, int length) {
  DesKeySchedule* schedule = nullptr;
  ASSERT_EQ(desOpenKey(key[0], key[1], &schedule), 0);
  unsigned char chain[8];
  desGetChainingValue(chain);
  ASSERT_EQ(desEncodeData(schedule, direction, chain, bytes, length), 0);
  desCloseKey(schedule);
}

inline void PasswordKey(const std::string& password, uint32_t* key) {
  std::string text = Upper(password);
  ASSERT_EQ(desEncodeKey(text.data(), static_cast<int>(text.size()), key), 0);
}

// What the other server does and what it saw. Guarded by `mutex`.
struct PeerScript {
  std::mutex mutex;
  // Identify answer.
  uint16_t version = KVOVERS;
  uint16_t release = KVOREL;
  std::string name = "PEER1";
  bool dbCapability = true;
  // SignOn answers.
  int signOnResult = 0;            // for sign-ons other than a password update
  bool askAuth = true;
  bool askAuthOnUpdate = true;
  std::string knownPassword = kNodePassword;  // the password of this server's id there
  std::string expiredPassword;     // sign-on answers "expired" while the known password is this
  int authResult = 1;              // AuthResult byte after a proven password
  bool badChallenge = false;       // answer with a wrong copy of the challenge
  bool shortAuthAnswer = false;    // answer SignOnAuth with 8 bytes only
  bool peerProvesWrong = false;    // the other server proves a wrong password in mutual authentication
  // Seen.
  std::vector<Bytes> signOns;
  std::vector<Bytes> signOnEs;
  std::vector<std::pair<std::string, std::string>> verUpds;
  std::vector<int> dualResults;    // the AuthResult bytes this server sent after the peer's proof
  int authenticated = 0;           // passwords proven by this server
  // Per connection.
  uint8_t sessType = 0;
  int phase = 0;
  uint32_t k[2] = {};
  uint8_t c2[8] = {};
  uint32_t k2[2] = {};
  uint8_t c3[8] = {};
};

inline bool IsDualType(uint8_t type) { return type == 12 || type == 13 || type == 16 || type == 18; }

// The other server on a loopback port.
class OtherServer {
 public:
  OtherServer() {
    peer_.SetAnswer(0x1D, [this](const Verb&) { return std::vector<Bytes>{IdentifyResp()}; });
    peer_.SetAnswer(0x1A, [this](const Verb& v) { return OnSignOn(v); });
    peer_.SetAnswer(0x1B, [this](const Verb& v) { return OnSignOnE(v); });
    peer_.SetAnswer(0x16, [this](const Verb& v) { return OnSignOnAuth(v); });
    peer_.SetAnswer(0x11, [this](const Verb& v) {
      std::lock_guard<std::mutex> g(script.mutex);
      script.dualResults.push_back(v.bytes.size() > 11 ? v.bytes[11] : -1);
      return std::vector<Bytes>{};
    });
    peer_.SetAnswer(0xDA, [this](const Verb& v) { return OnVerUpd(v); });
  }

  int port() const { return peer_.port(); }
  zoztest::ScriptedPeer& peer() { return peer_; }
  PeerScript script;

 private:
  Bytes IdentifyResp() {
    std::lock_guard<std::mutex> g(script.mutex);
    script.phase = 0;
    std::string platform = "Linux/i386";
    Bytes v = ShortVerb(0x1E, Bytes(41 + script.name.size() + platform.size(), 0));
    v[4] = 110;
    v[5] = 21;
    PutTwo(v, 13, 0);
    PutTwo(v, 15, static_cast<uint32_t>(script.name.size()));
    PutTwo(v, 17, static_cast<uint32_t>(script.name.size()));
    PutTwo(v, 19, static_cast<uint32_t>(platform.size()));
    PutTwo(v, 21, script.version);
    PutTwo(v, 23, script.release);
    PutTwo(v, 25, KVOLEV);
    PutTwo(v, 27, KVOSUBLEV);
    for (int bit = 0; bit < 8; ++bit) v[29] |= static_cast<uint8_t>(0x80 >> bit);
    if (script.dbCapability) v[29 + 2] |= 0x80;
    std::memcpy(v.data() + 45, script.name.data(), script.name.size());
    std::memcpy(v.data() + 45 + script.name.size(), platform.data(), platform.size());
    return v;
  }

  // SignOnResp, and AuthResult at once when no authentication is asked for.
  std::vector<Bytes> SignOnAnswer() {
    int result;
    bool ask;
    if (script.sessType == 3) {
      result = 0;
      ask = script.askAuthOnUpdate;
    } else {
      result = script.signOnResult;
      if (result == 0 && !script.expiredPassword.empty() && script.knownPassword == script.expiredPassword)
        result = 2;
      ask = script.askAuth;
    }
    Bytes v = ShortVerb(0x1C, Bytes(14, 0));
    v[8] = static_cast<uint8_t>(result);
    v[15] = ask ? 1 : 0;
    PutTwo(v, 16, 256);
    std::vector<Bytes> out{v};
    if (result == 0 && !ask) {
      Bytes r = ShortVerb(0x11, Bytes(8, 0));
      r[11] = 1;
      out.push_back(r);
    }
    return out;
  }

  std::vector<Bytes> OnSignOn(const Verb& v) {
    std::lock_guard<std::mutex> g(script.mutex);
    script.signOns.push_back(v.bytes);
    script.sessType = v.bytes.size() > 9 ? v.bytes[9] : 0;
    if (IsDualType(script.sessType)) return {};  // SignOnEnhanced follows
    return SignOnAnswer();
  }

  std::vector<Bytes> OnSignOnE(const Verb& v) {
    std::lock_guard<std::mutex> g(script.mutex);
    script.signOnEs.push_back(v.bytes);
    return SignOnAnswer();
  }

  static Bytes AuthVerb(const uint8_t* data, int length) {
    Bytes v = ShortVerb(0x16, Bytes(4 + static_cast<size_t>(length), 0));
    PutTwo(v, 4, 0);
    PutTwo(v, 6, static_cast<uint32_t>(length));
    std::memcpy(v.data() + 8, data, static_cast<size_t>(length));
    return v;
  }

  std::vector<Bytes> OnSignOnAuth(const Verb& v) {
    std::lock_guard<std::mutex> g(script.mutex);
    PeerScript& s = script;
    uint32_t length = v.bytes.size() >= 8 ? TwoAt(v.bytes, 6) : 0;
    if (v.bytes.size() < 8 + length) return {};
    Bytes data(v.bytes.begin() + 8, v.bytes.begin() + 8 + length);
    if (s.phase == 0 && length == 16) {
      // The client's session key and challenge, under the password it proves.
      uint32_t key[2];
      PasswordKey(IsDualType(s.sessType) ? kOwnServerPassword : s.knownPassword, key);
      Cipher(key, DES_DECIPHER, data.data(), 16);
      desKeyWords(data.data(), &s.k[0], &s.k[1]);
      uint32_t c2[2];
      desRandomKey(c2);
      desKeyBytes(c2[0], c2[1], s.c2);
      uint8_t answer[16];
      std::memcpy(answer, data.data() + 8, 8);
      std::memcpy(answer + 8, s.c2, 8);
      if (s.badChallenge) answer[0] ^= 0x01;
      Cipher(s.k, DES_ENCIPHER, answer, 16);
      s.phase = 1;
      return {AuthVerb(answer, s.shortAuthAnswer ? 8 : 16)};
    }
    if (s.phase == 1 && length == 8) {
      Cipher(s.k, DES_DECIPHER, data.data(), 8);
      bool proven = std::memcmp(data.data(), s.c2, 8) == 0;
      if (proven) s.authenticated++;
      Bytes result = ShortVerb(0x11, Bytes(8, 0));
      result[11] = static_cast<uint8_t>(proven ? s.authResult : 2);
      std::vector<Bytes> out{result};
      if (proven && s.authResult == 1 && IsDualType(s.sessType)) {
        // Now the other server proves its own password.
        uint32_t key[2];
        PasswordKey(s.peerProvesWrong ? "WRONGPW" : kPeerServerPassword, key);
        uint32_t c3[2];
        desRandomKey(s.k2);
        desRandomKey(c3);
        desKeyBytes(c3[0], c3[1], s.c3);
        uint8_t first[16];
        desKeyBytes(s.k2[0], s.k2[1], first);
        std::memcpy(first + 8, s.c3, 8);
        Cipher(key, DES_ENCIPHER, first, 16);
        out.push_back(AuthVerb(first, 16));
        s.phase = 2;
      } else {
        s.phase = 0;
      }
      return out;
    }
    if (s.phase == 2 && length == 16) {
      Cipher(s.k2, DES_DECIPHER, data.data(), 16);
      uint8_t proof[8];
      std::memcpy(proof, data.data() + 8, 8);
      Cipher(s.k2, DES_ENCIPHER, proof, 8);
      s.phase = 3;
      return {AuthVerb(proof, 8)};
    }
    return {};
  }

  std::vector<Bytes> OnVerUpd(const Verb& v) {
    std::lock_guard<std::mutex> g(script.mutex);
    if (v.bytes.size() < 12) return {};
    std::string fields[2];
    for (int i = 0; i < 2; ++i) {
      uint32_t offset = TwoAt(v.bytes, 4 + 4 * i);
      uint32_t length = TwoAt(v.bytes, 6 + 4 * i);
      if (v.bytes.size() < 12 + offset + length) return {};
      Bytes field(v.bytes.begin() + 12 + offset, v.bytes.begin() + 12 + offset + length);
      Cipher(script.k, DES_DECIPHER, field.data(), static_cast<int>(field.size()));
      fields[i].assign(field.begin(), field.end());
    }
    script.verUpds.emplace_back(fields[0], fields[1]);
    if (fields[0] == script.knownPassword) script.knownPassword = fields[1];
    return {};
  }

  zoztest::ScriptedPeer peer_;
};

// The server-to-server exchanges as the tests script them (no verbs: their
// wire forms belong to that component).
struct Exchanges {
  int verifyResult = 0;
  std::vector<int> verifyActions;
  std::vector<std::string> updKeys;
  int updKeyRc = 0;
  int beginRc = 0;
  int commitRc = 0;
  // Called where the other server's answer to the transaction would be
  // awaited (a test makes it wait until the peer has taken the verbs).
  std::function<void()> onCommit;
  int queryRc = 0;
  uint32_t fsInfo = 0;
  std::vector<std::string> calls;
};

inline Exchanges*& CurrentExchanges() {
  static Exchanges* current = nullptr;
  return current;
}

inline SmServExchangeVector ScriptedExchangeVector() {
  SmServExchangeVector v{};
  v.serverVerify = [](SmServSess*, const char*, int, int action) {
    CurrentExchanges()->verifyActions.push_back(action);
    return CurrentExchanges()->verifyResult;
  };
  v.serverUpdKey = [](SmServSess*, const char* key, int length) {
    CurrentExchanges()->updKeys.emplace_back(key, static_cast<size_t>(length));
    return CurrentExchanges()->updKeyRc;
  };
  v.beginTxn = [](SmServSess*) { return CurrentExchanges()->beginRc; };
  v.commitTxn = [](SmServSess*, int* reason, int) {
    *reason = 0;
    if (CurrentExchanges()->onCommit) CurrentExchanges()->onCommit();
    return CurrentExchanges()->commitRc;
  };
  v.serverQry = [](SmServSess*) { CurrentExchanges()->calls.push_back("serverQry"); return CurrentExchanges()->queryRc; };
  v.psQry = [](SmServSess*) { CurrentExchanges()->calls.push_back("psQry"); return 0; };
  v.queryFileSpace = [](SmServSess*, uint32_t* value) {
    CurrentExchanges()->calls.push_back("queryFileSpace");
    *value = CurrentExchanges()->fsInfo;
    return 0;
  };
  v.updateFsInfo = [](SmServSess*, uint32_t) { CurrentExchanges()->calls.push_back("updateFsInfo"); return 0; };
  v.beginFullObjRtrv = [](SmServSess*, int) { CurrentExchanges()->calls.push_back("full"); return 0; };
  v.beginPartialObjRtrv = [](SmServSess*, int) { CurrentExchanges()->calls.push_back("partial"); return 0; };
  return v;
}

// The transaction manager's database server: every begin and end succeeds
// unless the test says otherwise.
inline int& TmBeginRc() {
  static int rc = 0;
  return rc;
}

// Kernel, output, options, session manager, transaction manager, identity
// answers and the server list, as the agent has them; taken down at the end.
class OutboundFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zoztest::EnsureKernel();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));

    dir_.write("kvosta.opt", std::string("SERVERNAME ") + kThisServer + "\n");
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    ReadOptions(dir_.file("kvosta.opt").c_str(), options_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);

    // A session manager of the test's own: its monitor thread reads these
    // options, so it is stopped and joined before they are freed.
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
    ASSERT_EQ(smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen), 0);

    pkSetServerRole(0);
    TmBeginRc() = 0;
    SmTmClientVector tm{};
    tm.tmBegin = [](tmidx* index) {
      index->word0 = 1;
      index->word1 = 2;
      return TmBeginRc();
    };
    tm.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
    tm.flushOpQueueImmediate = [](uint32_t, uint32_t) { return 0; };
    tm.tmLock = [](uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint16_t, int, int) { return 0; };
    tm.tmUnLock = [](uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint16_t) {};
    savedTm_ = smSetTmClientVector(&tm);
    ASSERT_EQ(tmInit(5, 0), 0);

    own_ = std::make_unique<zoztest::OwnIdentity>(kThisServer, kOwnServerPassword);
    ASSERT_TRUE(own_->ok());

    // The catalogue row of a definition whose password changes: found and
    // written again.
    TbBackendVector tb{};
    tb.open = [](tmTxnDesc*, const char*, TableHandle** handle) {
      static int table;
      *handle = reinterpret_cast<TableHandle*>(&table);
      return 0;
    };
    tb.remove = [](TableHandle*, ColumnVector*, void*, int) { return 0; };
    tb.insert = [](TableHandle*, ColumnVector*) { return 0; };
    savedTb_ = tbSetBackendVector(&tb);

    CurrentExchanges() = &exchanges_;
    SmServExchangeVector ex = ScriptedExchangeVector();
    savedExchange_ = smSetServExchangeVector(&ex);
    admServerListResetForTest();
    Console();
  }

  void TearDown() override {
    admServerListResetForTest();
    smSetServExchangeVector(&savedExchange_);
    CurrentExchanges() = nullptr;
    tbSetBackendVector(&savedTb_);
    own_.reset();
    txnmgr::TmTerm();
    smSetTmClientVector(&savedTm_);
    comm::ResetOpenRoutines();
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    std::free(options_);
    pkSetClockForTest(1, 0);
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (!savedDir_.empty()) setenv("ZOZUZAR_DIR", savedDir_.c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  // Defines the other server here: its address, this server's node password
  // there and the other server's server password.
  void Define(const std::string& name, int port, bool serverPassword = true) {
    std::string line = "DEFINE SERVER " + name + " HLADDRESS=127.0.0.1 LLADDRESS=" + std::to_string(port) +
                       " PASSWORD=" + kNodePassword;
    if (serverPassword) line += std::string(" SERVERPASSWORD=") + kPeerServerPassword;
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    int context = 0;
    int rc = -1;
    ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << Console();
  }

  // The console text written since the last call.
  std::string Console() {
    std::fflush(console_);
    std::ifstream in(dir_.file("console.txt"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(consumed_));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    consumed_ += fresh.size();
    // Long messages are wrapped over lines: join them again.
    for (char& c : fresh)
      if (c == '\n') c = ' ';
    return fresh;
  }

  // A loopback port on which nothing listens.
  static int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
  }

  // Closes what an open left and frees the descriptor.
  static void Close(SmServSess* d) {
    if (d == nullptr) return;
    if (d->session != nullptr) {
      sm::DoSignOff(d);
      d->session->servSess = nullptr;
      smCloseSession(d->session);
      d->session = nullptr;
    }
    sm::DestroySessionDesc(d);
  }

  zoztest::TempDir dir_;
  Exchanges exchanges_;

 private:
  std::FILE* console_ = nullptr;
  size_t consumed_ = 0;
  std::string savedDir_;
  void* savedOptions_ = nullptr;
  void* savedSession_ = nullptr;
  ServerOptions* options_ = nullptr;
  SmTmClientVector savedTm_{};
  std::unique_ptr<zoztest::OwnIdentity> own_;
  SmServExchangeVector savedExchange_{};
  TbBackendVector savedTb_{};
};

}  // namespace outboundtest
