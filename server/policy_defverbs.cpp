// The definition verbs of a policy load: built field by field into a zeroed
// buffer on the serving side, read back with every offset, length and text
// checked against the verb and the record on the agent side.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "server/defverb_codec.h"
#include "server/defverbs.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

using smdef::Builder;
using smdef::Reader;

constexpr int kVerbBuffer = 2048;

int Send(SessionDescriptor* s, unsigned char* verb, int length) {
  if (length < 0) return 2;
  return SmSendVerb(s, verb) != 0 ? 2 : 0;
}

int VerbLength(const unsigned char* verb) { return verb != nullptr ? static_cast<int>(SmGetVerbLength(verb)) : 0; }

}  // namespace

// ===========================================================================
// Building and reading
// ===========================================================================

int smBuildDomainDef(const DomainDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_DomainDef, SM_DOMAINDEF_FIXED, out, outSize);
  b.Text(12, def.domainName);
  b.Text(16, def.description);
  b.Two(20, def.backRetention);
  b.Two(22, def.archRetention);
  return b.Finish();
}

int smReadDomainDef(const unsigned char* verb, int length, DomainDef* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("DomainDef", verb, length, SM_DOMAINDEF_FIXED);
  r.Text(12, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(16, def->description, sizeof def->description, "description", false);
  def->backRetention = r.Two(20);
  def->archRetention = r.Two(22);
  return r.Result();
}

int smBuildPolicySetDefEx(const PolicySetDefEx& def, unsigned char* out, int outSize) {
  Builder b(VERB_PolicySetDefEx, SM_POLICYSETDEFEX_FIXED, out, outSize);
  b.Text(13, def.domainName);
  b.Text(17, def.setName);
  b.Text(21, def.description);
  b.Text(25, def.defMcName);
  b.Four(29, def.defMcId);
  b.Date(33, def.activateDate);
  return b.Finish();
}

int smReadPolicySetDefEx(const unsigned char* verb, int length, PolicySetDefEx* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("PolicySetDefEx", verb, length, SM_POLICYSETDEFEX_FIXED);
  r.Text(13, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(17, def->setName, sizeof def->setName, "policy set name", false);
  r.Text(21, def->description, sizeof def->description, "description", false);
  r.Text(25, def->defMcName, sizeof def->defMcName, "default class name", false);
  def->defMcId = r.Four(29);
  r.Date(33, &def->activateDate, "activation date", 1, 0);
  return r.Result();
}

int smBuildMgmtClassDefEx(const MgmtClassDefEx& def, unsigned char* out, int outSize) {
  Builder b(VERB_MgmtClassDefEx, SM_MGMTCLASSDEFEX_FIXED, out, outSize);
  b.Text(13, def.domainName);
  b.Text(17, def.setName);
  b.Text(21, def.className);
  b.Text(25, def.description);
  b.Two(29, def.spaceMgTechnique);
  b.Two(31, def.autoMigNonUse);
  b.Two(33, def.migRequiresBkup);
  b.Text(35, def.migDestination);
  b.Four(39, def.mcId);
  return b.Finish();
}

int smReadMgmtClassDefEx(const unsigned char* verb, int length, MgmtClassDefEx* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("MgmtClassDefEx", verb, length, SM_MGMTCLASSDEFEX_FIXED);
  r.Text(13, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(17, def->setName, sizeof def->setName, "policy set name", false);
  r.Text(21, def->className, sizeof def->className, "class name", true);
  r.Text(25, def->description, sizeof def->description, "description", false);
  def->spaceMgTechnique = r.Two(29);
  def->autoMigNonUse = r.Two(31);
  def->migRequiresBkup = r.Two(33);
  r.Text(35, def->migDestination, sizeof def->migDestination, "migration destination", false);
  def->mcId = r.Four(39);
  return r.Result();
}

int smBuildCopyGroupDefEx(const CopyGroupDefEx& def, unsigned char* out, int outSize) {
  Builder b(VERB_CopyGroupDefEx, SM_COPYGROUPDEFEX_FIXED, out, outSize);
  b.Text(13, def.domainName);
  b.Text(17, def.setName);
  b.Text(21, def.className);
  b.Text(25, def.groupName);
  // The verb's copy type is 0 backup, 1 archive.
  b.Two(29, static_cast<int16_t>(def.copyType - 1));
  const int16_t values[] = {def.frequency, def.mode,    def.serialization, def.verExists,
                            def.verDeleted, def.retExtra, def.retOnly,       def.retVer};
  for (int i = 0; i < 8; ++i) b.Two(31 + 2 * i, values[i]);
  b.Text(47, def.destination);
  b.Four(51, def.mcId);
  b.Four(55, def.cgId);
  return b.Finish();
}

int smReadCopyGroupDefEx(const unsigned char* verb, int length, CopyGroupDefEx* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("CopyGroupDefEx", verb, length, SM_COPYGROUPDEFEX_FIXED);
  r.Text(13, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(17, def->setName, sizeof def->setName, "policy set name", false);
  r.Text(21, def->className, sizeof def->className, "class name", false);
  r.Text(25, def->groupName, sizeof def->groupName, "copy group name", true);
  int16_t type = r.Two(29);
  if (type == 0) def->copyType = PM_COPY_BACKUP;
  else if (type == 1) def->copyType = PM_COPY_ARCHIVE;
  else r.Fail("copy type");
  int16_t* values[] = {&def->frequency,  &def->mode,     &def->serialization, &def->verExists,
                       &def->verDeleted, &def->retExtra, &def->retOnly,       &def->retVer};
  for (int i = 0; i < 8; ++i) *values[i] = r.Two(31 + 2 * i);
  r.Text(47, def->destination, sizeof def->destination, "destination", false);
  def->mcId = r.Four(51);
  def->cgId = r.Four(55);
  return r.Result();
}

// The refresh forms: the same records without the ids and the activation
// date, and without the reserved byte before the pairs.

int smBuildPolicySetDef(const PolicySetDefEx& def, unsigned char* out, int outSize) {
  Builder b(VERB_PolicySetDef, SM_POLICYSETDEF_FIXED, out, outSize);
  b.Text(12, def.domainName);
  b.Text(16, def.setName);
  b.Text(20, def.description);
  b.Text(24, def.defMcName);
  return b.Finish();
}

int smReadPolicySetDef(const unsigned char* verb, int length, PolicySetDefEx* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("PolicySetDef", verb, length, SM_POLICYSETDEF_FIXED);
  r.Text(12, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(16, def->setName, sizeof def->setName, "policy set name", true);
  r.Text(20, def->description, sizeof def->description, "description", false);
  r.Text(24, def->defMcName, sizeof def->defMcName, "default class name", false);
  return r.Result();
}

int smBuildMgmtClassDef(const MgmtClassDefEx& def, unsigned char* out, int outSize) {
  Builder b(VERB_MgmtClassDef, SM_MGMTCLASSDEF_FIXED, out, outSize);
  b.Text(12, def.domainName);
  b.Text(16, def.setName);
  b.Text(20, def.className);
  b.Text(24, def.description);
  b.Two(28, def.spaceMgTechnique);
  b.Two(30, def.autoMigNonUse);
  b.Two(32, def.migRequiresBkup);
  b.Text(34, def.migDestination);
  return b.Finish();
}

int smReadMgmtClassDef(const unsigned char* verb, int length, MgmtClassDefEx* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("MgmtClassDef", verb, length, SM_MGMTCLASSDEF_FIXED);
  r.Text(12, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(16, def->setName, sizeof def->setName, "policy set name", true);
  r.Text(20, def->className, sizeof def->className, "class name", true);
  r.Text(24, def->description, sizeof def->description, "description", false);
  def->spaceMgTechnique = r.Two(28);
  def->autoMigNonUse = r.Two(30);
  def->migRequiresBkup = r.Two(32);
  r.Text(34, def->migDestination, sizeof def->migDestination, "migration destination", false);
  return r.Result();
}

int smBuildCopyGroupDef(const CopyGroupDefEx& def, unsigned char* out, int outSize) {
  Builder b(VERB_CopyGroupDef, SM_COPYGROUPDEF_FIXED, out, outSize);
  b.Text(12, def.domainName);
  b.Text(16, def.setName);
  b.Text(20, def.className);
  b.Text(24, def.groupName);
  b.Two(28, static_cast<int16_t>(def.copyType - 1));
  const int16_t values[] = {def.frequency, def.mode,    def.serialization, def.verExists,
                            def.verDeleted, def.retExtra, def.retOnly,       def.retVer};
  for (int i = 0; i < 8; ++i) b.Two(30 + 2 * i, values[i]);
  b.Text(46, def.destination);
  return b.Finish();
}

int smReadCopyGroupDef(const unsigned char* verb, int length, CopyGroupDefEx* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("CopyGroupDef", verb, length, SM_COPYGROUPDEF_FIXED);
  r.Text(12, def->domainName, sizeof def->domainName, "domain name", true);
  r.Text(16, def->setName, sizeof def->setName, "policy set name", true);
  r.Text(20, def->className, sizeof def->className, "class name", true);
  r.Text(24, def->groupName, sizeof def->groupName, "copy group name", true);
  int16_t type = r.Two(28);
  if (type == 0) def->copyType = PM_COPY_BACKUP;
  else if (type == 1) def->copyType = PM_COPY_ARCHIVE;
  else r.Fail("copy type");
  int16_t* values[] = {&def->frequency,  &def->mode,     &def->serialization, &def->verExists,
                       &def->verDeleted, &def->retExtra, &def->retOnly,       &def->retVer};
  for (int i = 0; i < 8; ++i) *values[i] = r.Two(30 + 2 * i);
  r.Text(46, def->destination, sizeof def->destination, "destination", false);
  return r.Result();
}

// ===========================================================================
// Senders
// ===========================================================================

int smSendDomain(SessionDescriptor* s, const DomainDef& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildDomainDef(def, verb, sizeof verb));
}

int smSendPolicySetEx(SessionDescriptor* s, const PolicySetDefEx& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildPolicySetDefEx(def, verb, sizeof verb));
}

int smSendMgmtClassEx(SessionDescriptor* s, const MgmtClassDefEx& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildMgmtClassDefEx(def, verb, sizeof verb));
}

int smSendCopyGroupEx(SessionDescriptor* s, const CopyGroupDefEx& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildCopyGroupDefEx(def, verb, sizeof verb));
}

int smSendPolicySet(SessionDescriptor* s, const PolicySetDefEx& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildPolicySetDef(def, verb, sizeof verb));
}

int smSendMgmtClass(SessionDescriptor* s, const MgmtClassDefEx& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildMgmtClassDef(def, verb, sizeof verb));
}

int smSendCopyGroup(SessionDescriptor* s, const CopyGroupDefEx& def) {
  unsigned char verb[kVerbBuffer];
  return Send(s, verb, smBuildCopyGroupDef(def, verb, sizeof verb));
}

// ===========================================================================
// Readers of a configuration refresh: they add the object below the domain
// that the DomainDef before them replaced.
// ===========================================================================

int SmDoPolicySetDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  PolicySetDefEx def;
  if (smReadPolicySetDef(verb, VerbLength(verb), &def) != 0) return 2;
  return pmAddPolicySet(transaction, &def) == 0 ? 0 : 2;
}

int SmDoMgmtClassDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  MgmtClassDefEx def;
  if (smReadMgmtClassDef(verb, VerbLength(verb), &def) != 0) return 2;
  return pmAddMgmtClass(transaction, &def) == 0 ? 0 : 2;
}

int SmDoCopyGroupDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  CopyGroupDefEx def;
  if (smReadCopyGroupDef(verb, VerbLength(verb), &def) != 0) return 2;
  return pmAddCopyGroup(transaction, &def) == 0 ? 0 : 2;
}

// ===========================================================================
// Cache readers of the policy load
// ===========================================================================

int SmDoDomainDef(SessionDescriptor*, unsigned char* verb, void* domain) {
  DomainDef def;
  if (domain == nullptr || smReadDomainDef(verb, VerbLength(verb), &def) != 0) return PM_FAILED;
  return pmAddCacheDomain(&def, domain);
}

int SmDoPolicySetDefEx(SessionDescriptor*, unsigned char* verb, void* domain) {
  PolicySetDefEx def;
  if (domain == nullptr || smReadPolicySetDefEx(verb, VerbLength(verb), &def) != 0) return PM_FAILED;
  return pmAddCachePolicySet(&def, domain);
}

int SmDoMgmtClassDefEx(SessionDescriptor*, unsigned char* verb, void* domain) {
  MgmtClassDefEx def;
  if (domain == nullptr || smReadMgmtClassDefEx(verb, VerbLength(verb), &def) != 0) return PM_FAILED;
  return pmAddCacheMgmtClass(&def, domain);
}

int SmDoCopyGroupDefEx(SessionDescriptor*, unsigned char* verb, void* domain) {
  CopyGroupDefEx def;
  if (domain == nullptr || smReadCopyGroupDefEx(verb, VerbLength(verb), &def) != 0) return PM_FAILED;
  return pmAddCacheCopyGroup(&def, domain);
}

// ===========================================================================
// The serving side of a load
// ===========================================================================

int smSendDomainStream(SessionDescriptor* s, uint32_t handle) {
  DomainDef domain;
  int rc = pmGetCacheDomain(&domain, handle);
  if (rc == 0) rc = smSendDomain(s, domain);
  if (rc != 0) return rc;
  PolicySetDefEx set;
  rc = pmGetCachePolicySet(&set, handle);
  if (rc == 0) rc = smSendPolicySetEx(s, set);
  if (rc != 0) return rc;
  MgmtClassDefEx* classes = nullptr;
  int count = 0;
  rc = pmGetCacheMgmtClass(&classes, handle, &count);
  for (MgmtClassDefEx* mc = classes; rc == 0 && mc != nullptr; mc = mc->next) {
    rc = smSendMgmtClassEx(s, *mc);
    CopyGroupDefEx* groups = nullptr;
    if (rc == 0) rc = pmGetCachedCopyGroups(mc, handle, &groups);
    for (CopyGroupDefEx* g = groups; rc == 0 && g != nullptr; g = g->next) rc = smSendCopyGroupEx(s, *g);
    pmFreeCopyGroupList(groups);
  }
  pmFreeMgmtClassList(classes);
  return rc;
}
