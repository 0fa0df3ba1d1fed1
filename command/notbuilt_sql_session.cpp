// Stand-ins for the SQL state of an issuer until the SQL front end is built:
// a state without cursors.
#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

struct AdmSqlSession {
  void* cursors;
  int32_t displayMode;
};

}  // namespace

ZOZ_NOT_BUILT void* admCreateSQLSession(int displayMode) {
  auto* sql = static_cast<AdmSqlSession*>(PK_ALLOC(sizeof(AdmSqlSession)));
  if (sql == nullptr) return nullptr;
  sql->cursors = nullptr;
  sql->displayMode = displayMode;
  return sql;
}

ZOZ_NOT_BUILT void admDestroySQLSession(void* sqlSession) {
  if (sqlSession != nullptr) PK_FREE(sqlSession);
}
