// Turns of password checks: the checks of one node, administrator or server
// name are judged one after another, first come first served, and a failed
// check keeps its name's turn for the failed-check delay. Declared in
// contract/sm.h; see session/README.md, "Session-type handlers and sign-on
// authentication".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/sm_services_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "kernel/pk.h"

namespace {

// A failed check is answered this long after it failed, and its name's next
// check waits as long: two judged guesses a second per name at most.
constexpr int kFailedCheckDelayMs = 500;
// The longest wait for a turn (program's clock): past it the check is
// refused as an error, nothing judged.
constexpr int64_t kTurnWaitMs = 60000;
// A waiter looks at the clock at least this often (real milliseconds).
constexpr int64_t kWaitSliceMs = 100;

using Key = std::pair<int, std::string>;

struct Queue {
  bool busy = false;
  std::deque<uint64_t> waiting;  // tickets, in the order they asked
};

struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Queue> queues;  // only names held or waited for
  uint64_t lastTicket = 0;
};

Turns& All() {
  static Turns* turns = new Turns();  // lives to the end of the process
  return *turns;
}

struct Held {
  std::vector<Key> keys;
  bool failed = false;
};
thread_local Held t_held;

void DropIfIdle(Turns& turns, std::map<Key, Queue>::iterator it) {
  if (!it->second.busy && it->second.waiting.empty()) turns.queues.erase(it);
}

}  // namespace

int smCheckClassOf(int clientKind) {
  if (clientKind == SM_CLIENT_ADMIN) return SM_CHECK_ADMIN;
  if (clientKind == SM_CLIENT_SERVER) return SM_CHECK_SERVER;
  return SM_CHECK_NODE;
}

int sm::impl::smBeginPasswordCheck(int checkClass, const char* name) {
  Key key(checkClass, name != nullptr ? name : "");
  if (std::find(t_held.keys.begin(), t_held.keys.end(), key) != t_held.keys.end()) return 0;
  Turns& turns = All();
  std::unique_lock<std::mutex> lock(turns.mutex);
  auto it = turns.queues.try_emplace(key).first;
  Queue& queue = it->second;
  uint64_t ticket = ++turns.lastTicket;
  queue.waiting.push_back(ticket);
  int64_t deadline = pkMonotonicMs() + kTurnWaitMs;
  while (queue.busy || queue.waiting.front() != ticket) {
    int64_t left = deadline - pkMonotonicMs();
    if (left <= 0) {
      queue.waiting.erase(std::find(queue.waiting.begin(), queue.waiting.end(), ticket));
      DropIfIdle(turns, it);
      turns.changed.notify_all();
      return 1;
    }
    int64_t slice = std::min(pkRealWaitMs(left), kWaitSliceMs);
    turns.changed.wait_for(lock, std::chrono::milliseconds(slice > 0 ? slice : 1));
  }
  queue.waiting.pop_front();
  queue.busy = true;
  lock.unlock();
  t_held.keys.push_back(std::move(key));
  return 0;
}

void sm::impl::smFailPasswordCheck() {
  if (!t_held.keys.empty()) t_held.failed = true;
}

void sm::impl::smEndPasswordChecks() {
  if (t_held.keys.empty()) {
    t_held.failed = false;
    return;
  }
  if (t_held.failed) pkDelayThread(kFailedCheckDelayMs);
  Turns& turns = All();
  {
    std::lock_guard<std::mutex> lock(turns.mutex);
    for (const Key& key : t_held.keys) {
      auto it = turns.queues.find(key);
      if (it == turns.queues.end()) continue;
      it->second.busy = false;
      DropIfIdle(turns, it);
    }
  }
  turns.changed.notify_all();
  t_held.keys.clear();
  t_held.failed = false;
}
