// Stand-ins for the password changes and the open registration of nodes,
// until the node and administrator records are built: each call goes to the
// answerer that a test installs (identity/adm.h) and, without one, answers
// as for an id that is not registered.
#include <mutex>

#include "identity/adm.h"
#include "kernel/notbuilt.h"

namespace {

std::mutex g_passwordMutex;
AdmPasswordVector g_passwords{};

AdmPasswordVector Current() {
  std::lock_guard<std::mutex> lock(g_passwordMutex);
  return g_passwords;
}

}  // namespace

AdmPasswordVector admSetPasswordVector(const AdmPasswordVector* vector) {
  std::lock_guard<std::mutex> lock(g_passwordMutex);
  AdmPasswordVector before = g_passwords;
  g_passwords = vector != nullptr ? *vector : AdmPasswordVector{};
  return before;
}

ZOZ_NOT_BUILT int admSetNodePw(tmTxnDesc* transaction, const char* nodeName, const char* password, int length) {
  AdmPasswordVector v = Current();
  return v.setNodePw != nullptr ? v.setNodePw(transaction, nodeName, password, length) : 1;
}

ZOZ_NOT_BUILT int admSetAdminPw(tmTxnDesc* transaction, const char* name, const char* password, int length) {
  AdmPasswordVector v = Current();
  return v.setAdminPw != nullptr ? v.setAdminPw(transaction, name, password, length) : 4;
}

ZOZ_NOT_BUILT int admSelfRegisterNode(tmTxnDesc* transaction, const char* nodeName, const char* password,
                                      int length, const char* contact, int contactLength, int convState,
                                      SignOnExtInfo* ext, int kind) {
  AdmPasswordVector v = Current();
  if (v.selfRegisterNode == nullptr) return 14;
  return v.selfRegisterNode(transaction, nodeName, password, length, contact, contactLength, convState, ext, kind);
}

ZOZ_NOT_BUILT int admAddUseridForNode(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                                      const char* password, const char* contact, const char* registrar,
                                      int flags) {
  AdmPasswordVector v = Current();
  if (v.addUseridForNode == nullptr) return 14;
  return v.addUseridForNode(transaction, nodeName, administrator, password, contact, registrar, flags);
}
