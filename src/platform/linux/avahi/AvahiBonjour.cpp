/*
 * Announces this host over DNS-SD through Avahi as one service of serviceType, under name_ and
 * port_. All Avahi objects run on a threaded poll. Public methods take the poll's lock before
 * touching the shared fields, and the callbacks run on the poll thread. publish creates the client
 * on first use, and the client reaching RUNNING adds the service to an entry group. Name
 * collisions switch to an alternative name and retry. A failed client is replaced by a new one
 * from a restart timer. established_ becomes true only when the group reports ESTABLISHED.
 */
#include "platform/linux/avahi/AvahiBonjour.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "base/Log.h"
#include "wire/Protocol.h"

namespace LH {
namespace {

// After the daemon went away: how soon to try again.
constexpr int restartDelayMs = 2000;

// Holds the poll's lock for calls made from outside its thread.
struct PollLock {
  explicit PollLock(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
  ~PollLock() { avahi_threaded_poll_unlock(poll); }
  AvahiThreadedPoll* poll;
};

}  // namespace

struct AvahiBonjour::Callbacks {
  static void clientState(AvahiClient* client, AvahiClientState state, void* self);
  static void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
  static void restart(AvahiTimeout* timeout, void* self);
};

AvahiBonjour::AvahiBonjour() {
  // Without a poll, every public method returns early and nothing is announced.
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    hostLog("Bonjour: Avahi を使えないため、告知せずに続けます");
    return;
  }
  avahi_threaded_poll_start(poll_);
}

AvahiBonjour::~AvahiBonjour() {
  if (!poll_) return;
  avahi_threaded_poll_stop(poll_);
  // The poll thread has stopped: nothing runs the callbacks any more.
  if (client_) avahi_client_free(client_);  // frees the group too
  avahi_threaded_poll_free(poll_);
}

void AvahiBonjour::publish(const std::string& name, uint16_t port) {
  if (!poll_) return;
  PollLock lock(poll_);
  name_ = name;
  port_ = port;
  active_ = true;
  // Stays false until the group confirms the new announcement.
  established_ = false;
  if (!client_) {
    createClient();
    return;
  }
  // Resetting empties the group, so addService adds it again with the new name and port. If the
  // client is not running yet, clientState adds it once it is.
  if (group_) avahi_entry_group_reset(group_);
  if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) addService(client_);
}

void AvahiBonjour::stop() {
  if (!poll_) return;
  PollLock lock(poll_);
  active_ = false;
  established_ = false;
  if (group_) avahi_entry_group_reset(group_);
}

std::string AvahiBonjour::currentName() const {
  if (!poll_) return {};
  PollLock lock(poll_);
  return name_;
}

bool AvahiBonjour::established() const {
  if (!poll_) return false;
  PollLock lock(poll_);
  return established_;
}

void AvahiBonjour::createClient() {
  // With AVAHI_CLIENT_NO_FAIL, creation succeeds even while no daemon runs: the client waits in
  // CONNECTING and reaches RUNNING when one appears.
  int error = 0;
  // The state callback may run before avahi_client_new returns: it uses its own argument.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             &Callbacks::clientState, this, &error);
  if (!client_) {
    noteAbsent(avahi_strerror(error));
    scheduleRestart(restartDelayMs);
  }
}

void AvahiBonjour::Callbacks::clientState(AvahiClient* client, AvahiClientState state, void* self) {
  auto* b = static_cast<AvahiBonjour*>(self);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // Reaching RUNNING allows the next absence to be logged again.
      b->reportedAbsent_ = false;
      b->addService(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's own host name is being (re)registered: ours follows once it runs again.
      if (b->group_) avahi_entry_group_reset(b->group_);
      b->established_ = false;
      break;
    case AVAHI_CLIENT_CONNECTING:
      b->noteAbsent("avahi-daemon がまだ動いていません");
      break;
    case AVAHI_CLIENT_FAILURE:
      // Gone for good (the daemon stopped): start over with a new client from a timer, since
      // a client must not be freed inside its own callback.
      b->established_ = false;
      b->noteAbsent(avahi_strerror(avahi_client_errno(client)));
      b->scheduleRestart(restartDelayMs);
      break;
    default:
      break;
  }
}

void AvahiBonjour::addService(AvahiClient* client) {
  // After stop(), a client that comes back adds nothing until publish is called again.
  if (!active_) return;
  if (!group_) {
    group_ = avahi_entry_group_new(client, &Callbacks::groupState, this);
    if (!group_) {
      hostLog(std::string("Bonjour: 告知を準備できません（") + avahi_strerror(avahi_client_errno(client)) + "）");
      return;
    }
  }
  // A group that is not empty already holds our entry, so a repeated RUNNING state adds nothing
  // twice.
  if (!avahi_entry_group_is_empty(group_)) return;
  // Tries at most 20 names. On a collision, rename moves to the next alternative (for example
  // "Host" becomes "Host #2"), and the emptied group is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int rv = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                           name_.c_str(), serviceType, nullptr, nullptr, port_, nullptr);
    if (rv == AVAHI_ERR_COLLISION) {
      rename();
      avahi_entry_group_reset(group_);
      continue;
    }
    if (rv < 0) {
      hostLog(std::string("Bonjour: 告知できません（") + avahi_strerror(rv) + "）");
      return;
    }
    // The outcome of the commit arrives through groupState.
    avahi_entry_group_commit(group_);
    return;
  }
}

void AvahiBonjour::Callbacks::groupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
  auto* b = static_cast<AvahiBonjour*>(self);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      b->established_ = true;
      hostLog("Bonjour: 「" + escaped(b->name_) + "」として告知しています");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host took the name: go on under the next alternative.
      b->established_ = false;
      b->rename();
      avahi_entry_group_reset(group);
      // Adds the service again at once under the new name.
      b->addService(avahi_entry_group_get_client(group));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      b->established_ = false;
      hostLog(std::string("Bonjour: 告知が失敗しました（") +
              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))) + "）");
      break;
    default:
      break;
  }
}

void AvahiBonjour::rename() {
  char* next = avahi_alternative_service_name(name_.c_str());
  // With no alternative, the current name stays as it is.
  if (!next) return;
  hostLog("Bonjour: 名前「" + escaped(name_) + "」は使われているため「" + escaped(next) + "」にします");
  name_ = next;
  avahi_free(next);
}

void AvahiBonjour::scheduleRestart(int milliseconds) {
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  timeval when;
  avahi_elapse_time(&when, unsigned(milliseconds), 0);
  // One timeout object is reused. Re-arming replaces its due time, so repeated failures never
  // stack up restarts.
  if (restart_) api->timeout_update(restart_, &when);
  else restart_ = api->timeout_new(api, &when, &Callbacks::restart, this);
}

void AvahiBonjour::Callbacks::restart(AvahiTimeout*, void* self) {
  auto* b = static_cast<AvahiBonjour*>(self);
  const AvahiPoll* api = avahi_threaded_poll_get(b->poll_);
  // A null time disarms the timeout, keeping the object for scheduleRestart to arm again.
  api->timeout_update(b->restart_, nullptr);  // disarmed until needed again
  if (b->client_) {
    avahi_client_free(b->client_);
    b->client_ = nullptr;
    // Freeing the client also frees its group, so group_ only needs clearing.
    b->group_ = nullptr;
  }
  // If creation fails again, createClient arms the same timer for another try.
  b->createClient();
}

void AvahiBonjour::noteAbsent(const std::string& why) {
  // Logs once per absence, until a RUNNING client clears the flag.
  if (reportedAbsent_) return;
  reportedAbsent_ = true;
  hostLog("Bonjour: avahi-daemon に届かないため、告知せずに続けます（" + why + "）");
}

}  // namespace LH
