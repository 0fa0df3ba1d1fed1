// Stand-ins for the node and administrator services of sign-on, until the
// node and administrator records are built: each call goes to the answerer
// that a test installs (identity/adm.h) and, without one, answers as for an
// id that is not registered.
#include <mutex>

#include "identity/adm.h"
#include "kernel/notbuilt.h"

namespace {

std::mutex g_vectorMutex;
AdmIdentityVector g_vector{};

AdmIdentityVector Current() {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  return g_vector;
}

}  // namespace

AdmIdentityVector admSetIdentityVector(const AdmIdentityVector* vector) {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  AdmIdentityVector before = g_vector;
  g_vector = vector != nullptr ? *vector : AdmIdentityVector{};
  return before;
}

AdmIdentityVector admGetIdentityVector() { return Current(); }

ZOZ_NOT_BUILT int admOpenNode(const char* nodeName, const char* platform, int32_t* nodeId, char* infoText,
                              char* password, int* passwordLength, int* expired, NodeAttributes* attributes,
                              PackedDate* lastAccess, SignOnExtInfo* ext, int32_t* maxNumMP,
                              int32_t* subfileStored) {
  AdmIdentityVector v = Current();
  if (v.openNode == nullptr) return ADM_NODE_NOT_REGISTERED;
  return v.openNode(nodeName, platform, nodeId, infoText, password, passwordLength, expired, attributes,
                    lastAccess, ext, maxNumMP, subfileStored);
}

ZOZ_NOT_BUILT void admCloseNode(const char* nodeName) {
  AdmIdentityVector v = Current();
  if (v.closeNode != nullptr) v.closeNode(nodeName);
}

ZOZ_NOT_BUILT int admOpenAdmin(const char* name, char* password, int* passwordLength, int* expired,
                               PackedDate* lastAccess, char* notice) {
  AdmIdentityVector v = Current();
  if (v.openAdmin == nullptr) return ADM_ADMIN_NOT_REGISTERED;
  return v.openAdmin(name, password, passwordLength, expired, lastAccess, notice);
}

ZOZ_NOT_BUILT void admCloseAdmin(const char* name) {
  AdmIdentityVector v = Current();
  if (v.closeAdmin != nullptr) v.closeAdmin(name);
}

ZOZ_NOT_BUILT int admUpdateNodeSignOn(const char* nodeName, const char* platform, const SignOnExtInfo* ext,
                                      int success, int report) {
  AdmIdentityVector v = Current();
  if (v.updateNodeSignOn == nullptr) return ADM_NODE_NOT_REGISTERED;
  return v.updateNodeSignOn(nodeName, platform, ext, success, report);
}

ZOZ_NOT_BUILT int admUpdateAdminSignOn(const char* name, int success) {
  AdmIdentityVector v = Current();
  if (v.updateAdminSignOn == nullptr) return ADM_ADMIN_NOT_REGISTERED;
  return v.updateAdminSignOn(name, success);
}

ZOZ_NOT_BUILT int admGetAdminLogonAuths(tmTxnDesc* transaction, const char* administrator, int32_t nodeId,
                                        uint16_t* mask) {
  AdmIdentityVector v = Current();
  if (v.getAdminLogonAuths == nullptr) return 14;
  return v.getAdminLogonAuths(transaction, administrator, nodeId, mask);
}

ZOZ_NOT_BUILT int admUpdateNASNodeInfo(const char*, const char*, const char*, const char*) {
  return ADM_NODE_NOT_REGISTERED;
}
