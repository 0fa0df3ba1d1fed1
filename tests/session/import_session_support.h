// Helpers of the tests of an administrative session's import verbs: the
// session's fixture (admin_test_support.h) with the services an import
// stands on in the agent.
#pragma once

#include <cstdint>

#include "identity/ident.h"
#include "kernel/tm.h"
#include "tests/session/admin_test_support.h"

namespace admintest {

// The administrative session's fixture, a transaction manager whose
// database server answers every begin and end, and the identity service
// answering an administrator's logon authorities with `auths`. Both
// services are put back at the end.
class AdminImportSessionTest : public AdminSessionTest {
 protected:
  using LogonAuthsFn = int (*)(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, uint16_t* mask);

  // Callers check HasFatalFailure() after it.
  void SetUpImport(LogonAuthsFn auths) {
    AdminSessionTest::SetUp();
    SmTmClientVector server{};
    server.tmBegin = [](tmidx*) { return 0; };
    server.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
    savedTm_ = smSetTmClientVector(&server);
    ASSERT_EQ(tmInit(10, 0), 0);
    AdmIdentityVector identity{};
    identity.getAdminLogonAuths = auths;
    savedIdentity_ = admSetIdentityVector(&identity);
  }
  void TearDown() override {
    AdminSessionTest::TearDown();
    admSetIdentityVector(&savedIdentity_);
    smSetTmClientVector(&savedTm_);
  }

  SmTmClientVector savedTm_{};
  AdmIdentityVector savedIdentity_{};
};

}  // namespace admintest
