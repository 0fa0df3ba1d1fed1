// The sign-on calls of the session layer and the answerer that tests of the
// session layer may install in their place (AdmIdentityVector,
// AdmPasswordVector). The node calls run the node services
// (identity/node_signon.cpp) and the administrator calls the administrator
// records (identity/admin_records.cpp) unless a test installed a slot. See
// identity/README.md, "Sign-on services".
#include <cstring>
#include <mutex>

#include "command/adm.h"
#include "identity/adm.h"
#include "identity/admin_int.h"
#include "identity/node_int.h"
#include "kernel/pk.h"

namespace {

std::mutex g_vectorMutex;
AdmIdentityVector g_vector{};
AdmPasswordVector g_passwords{};

AdmIdentityVector Current() {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  return g_vector;
}

AdmPasswordVector CurrentPasswords() {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  return g_passwords;
}

}  // namespace

AdmIdentityVector admSetIdentityVector(const AdmIdentityVector* vector) {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  AdmIdentityVector before = g_vector;
  g_vector = vector != nullptr ? *vector : AdmIdentityVector{};
  return before;
}

AdmIdentityVector admGetIdentityVector() { return Current(); }

AdmPasswordVector admSetPasswordVector(const AdmPasswordVector* vector) {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  AdmPasswordVector before = g_passwords;
  g_passwords = vector != nullptr ? *vector : AdmPasswordVector{};
  return before;
}

int adm::OpenNodeForSession(const char* nodeName, const char* platform, int32_t* nodeId, char* infoText,
                            char* password, int* passwordLength, int* expired, NodeSignOnAttributes* attributes,
                            PackedDate* lastAccess, SignOnExtInfo* ext, int32_t* maxNumMP, int32_t* subfileStored) {
  NodeAttributes full{};
  char platformOut[ADM_PLATFORM_SIZE] = {};
  int32_t aggregation = 0, keepMountPoint = 0;
  HiLo64 aggregateSize{};
  int rc = admOpenNode(nodeName, platform, nodeId, platformOut, password, passwordLength, expired, &full,
                       lastAccess, ext, &aggregation, &aggregateSize, &keepMountPoint, maxNumMP, subfileStored);
  if (infoText != nullptr) std::memcpy(infoText, platformOut, sizeof platformOut);
  if (attributes != nullptr) {
    attributes->archDelete = full.archiveDelete ? 1 : 2;
    attributes->backDelete = full.backupDelete ? 1 : 2;
    attributes->compression = full.compressionForced ? 1 : full.compressionByClient ? 3 : 2;
    attributes->nodeType = full.nodeKind;
    attributes->otherNodeType = full.serverType != 0 ? ADM_OTHER_NODE_SERVER : 0;
    attributes->crcRequired = full.validateProtocol;
    attributes->fsRenaming = full.autoFsRename;
  }
  pkWipe(full.serverKey, sizeof full.serverKey);
  return rc;
}

int admOpenNode(const char* nodeName, const char* platform, int32_t* nodeId, char* infoText, char* password,
                int* passwordLength, int* expired, NodeSignOnAttributes* attributes, PackedDate* lastAccess,
                SignOnExtInfo* ext, int32_t* maxNumMP, int32_t* subfileStored) {
  AdmIdentityVector v = Current();
  if (v.openNode != nullptr)
    return v.openNode(nodeName, platform, nodeId, infoText, password, passwordLength, expired, attributes,
                      lastAccess, ext, maxNumMP, subfileStored);
  return adm::OpenNodeForSession(nodeName, platform, nodeId, infoText, password, passwordLength, expired,
                                 attributes, lastAccess, ext, maxNumMP, subfileStored);
}


int admUpdateNodeSignOn(const char* nodeName, const char* platform, const SignOnExtInfo* ext, int success,
                        int report) {
  AdmIdentityVector v = Current();
  if (v.updateNodeSignOn != nullptr) return v.updateNodeSignOn(nodeName, platform, ext, success, report);
  return adm::UpdateNodeSignOn(nodeName, platform, ext, success, report);
}

int admSetNodePw(tmTxnDesc* transaction, const char* nodeName, const char* password, int length) {
  AdmPasswordVector v = CurrentPasswords();
  if (v.setNodePw != nullptr) return v.setNodePw(transaction, nodeName, password, length);
  return adm::SetNodePw(transaction, nodeName, password, length);
}

int admSelfRegisterNode(tmTxnDesc* transaction, const char* nodeName, const char* password, int length,
                        const char* contact, int contactLength, int convState, SignOnExtInfo* ext, int kind) {
  AdmPasswordVector v = CurrentPasswords();
  if (v.selfRegisterNode != nullptr)
    return v.selfRegisterNode(transaction, nodeName, password, length, contact, contactLength, convState, ext, kind);
  return adm::SelfRegisterNode(transaction, nodeName, password, length, contact, contactLength, convState, ext, kind);
}

// ===========================================================================
// Administrators
// ===========================================================================

int admOpenAdmin(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
                 char* notice) {
  AdmIdentityVector v = Current();
  if (v.openAdmin != nullptr) return v.openAdmin(name, password, passwordLength, expired, lastAccess, notice);
  return adm::OpenAdmin(name, password, passwordLength, expired, lastAccess, notice);
}

void admCloseAdmin(const char* name) {
  AdmIdentityVector v = Current();
  if (v.closeAdmin != nullptr) return v.closeAdmin(name);
  adm::CloseAdmin(name);
}

int admUpdateAdminSignOn(const char* name, int success) {
  AdmIdentityVector v = Current();
  if (v.updateAdminSignOn != nullptr) return v.updateAdminSignOn(name, success);
  return adm::UpdateAdminSignOn(name, success);
}

int admSetAdminPw(tmTxnDesc* transaction, const char* name, const char* password, int length) {
  AdmPasswordVector v = CurrentPasswords();
  if (v.setAdminPw != nullptr) return v.setAdminPw(transaction, name, password, length);
  return adm::SetAdminPw(transaction, name, password, length);
}

int admAddUseridForNode(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                        const char* password, const char* contact, const char* registrar, int flags) {
  AdmPasswordVector v = CurrentPasswords();
  if (v.addUseridForNode != nullptr)
    return v.addUseridForNode(transaction, nodeName, administrator, password, contact, registrar, flags);
  return adm::AddUseridForNode(transaction, nodeName, administrator, password, contact, registrar, flags);
}
