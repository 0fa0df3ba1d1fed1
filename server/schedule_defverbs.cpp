// The schedule refresh verbs: a client schedule (ScheduleDef) and an
// administrative schedule (AdminScheduleDef), built field by field into a
// zeroed buffer and read back with every offset, length, text and date
// checked.
#include "server/defverb_codec.h"
#include "server/defverbs.h"

using smdef::Builder;
using smdef::Reader;

int smBuildScheduleDef(const ScheduleDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_ScheduleDef, SM_SCHEDULEDEF_FIXED, out, outSize);
  b.Text(12, def.domain);
  b.Text(16, def.schedule);
  b.Text(20, def.description);
  b.Two(24, def.priority);
  b.Date(26, def.start);
  b.Four(33, def.dayOfWeek);
  b.Date(37, def.expiration);
  b.Four(44, def.duration);
  b.Four(48, def.durationUnits);
  b.Four(52, def.period);
  b.Four(56, def.periodUnits);
  b.Four(60, def.action);
  b.Text(64, def.options);
  b.Text(68, def.objects);
  return b.Finish();
}

int smReadScheduleDef(const unsigned char* verb, int length, ScheduleDef* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("ScheduleDef", verb, length, SM_SCHEDULEDEF_FIXED);
  r.Text(12, def->domain, sizeof def->domain, "domain name", true);
  r.Text(16, def->schedule, sizeof def->schedule, "schedule name", true);
  r.Text(20, def->description, sizeof def->description, "description", false);
  def->priority = r.Two(24);
  r.Date(26, &def->start, "start", 0, 0);
  def->dayOfWeek = r.Four(33);
  r.Date(37, &def->expiration, "expiration", 0, 1);
  def->duration = r.Four(44);
  def->durationUnits = r.Four(48);
  def->period = r.Four(52);
  def->periodUnits = r.Four(56);
  def->action = r.Four(60);
  r.Text(64, def->options, sizeof def->options, "options", false);
  r.Text(68, def->objects, sizeof def->objects, "objects", false);
  return r.Result();
}

int smBuildAdminScheduleDef(const AdminScheduleDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_AdminScheduleDef, SM_ADMINSCHEDULEDEF_FIXED, out, outSize);
  b.Text(12, def.name);
  b.Two(16, def.active);
  b.Text(18, def.description);
  b.Two(22, def.priority);
  b.Date(24, def.start);
  b.Four(31, def.dayOfWeek);
  b.Date(35, def.expiration);
  b.Four(42, def.duration);
  b.Four(46, def.durationUnits);
  b.Four(50, def.period);
  b.Four(54, def.periodUnits);
  b.Text(58, def.command);
  return b.Finish();
}

int smReadAdminScheduleDef(const unsigned char* verb, int length, AdminScheduleDef* def) {
  std::memset(def, 0, sizeof *def);
  Reader r("AdminScheduleDef", verb, length, SM_ADMINSCHEDULEDEF_FIXED);
  r.Text(12, def->name, sizeof def->name, "schedule name", true);
  def->active = r.Two(16);
  r.Text(18, def->description, sizeof def->description, "description", false);
  def->priority = r.Two(22);
  r.Date(24, &def->start, "start", 0, 0);
  def->dayOfWeek = r.Four(31);
  r.Date(35, &def->expiration, "expiration", 0, 1);
  def->duration = r.Four(42);
  def->durationUnits = r.Four(46);
  def->period = r.Four(50);
  def->periodUnits = r.Four(54);
  r.Text(58, def->command, sizeof def->command, "command", true);
  return r.Result();
}
