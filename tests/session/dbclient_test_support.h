// Helpers of the database-server client tests: the outbound fixture with the
// real client in place of its scripted transaction calls, the agent's
// database server named, and small verb and pool helpers.
#pragma once

#include <cstring>
#include <functional>

#include "contract/sm_desc.h"
#include "server/cc.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/session/outbound_test_support.h"

namespace dbclienttest {

using outboundtest::Bytes;

class ClientFixture : public outboundtest::OutboundFixture {
 protected:
  // Names the database server (SERVERNAME) and installs the real client.
  void UseRealClient(const char* server) {
    auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
    std::strcpy(options->serverName, server);
    smSetTmClientVector(nullptr);
    tb::SmDbClientInit();
    smGetAnchor()->tbPoolMax = 25;
  }
  // The real client and the real server-to-server exchanges instead of the
  // fixture's scripted ones, the database server named `server`.
  void UseRealExchanges(const char* server) {
    UseRealClient(server);
    smSetServExchangeVector(nullptr);
    ccInitServExchanges();
  }
  void TearDown() override {
    smHaltTbSessPool();
    OutboundFixture::TearDown();
  }
  // A verb written by one of the table interface's builders.
  static Bytes Build(const std::function<int(unsigned char*, int)>& build) {
    Bytes v(8192);
    int n = build(v.data(), static_cast<int>(v.size()));
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return v;
  }
  static int PoolCount() {
    SmAnchor* smv = smGetAnchor();
    pkAcquireMutex(&smv->tbPoolMutex);
    int n = smv->tbPoolCount;
    pkReleaseMutex(&smv->tbPoolMutex);
    return n;
  }
};

}  // namespace dbclienttest
