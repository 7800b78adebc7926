#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "store/entity_store.h"
#include "store/event_log.h"
#include "util/logger.h"
#include "util/status.h"
#include "web/auth_config.h"
#include "web/metrics_endpoint.h"
#include "web/providers.h"
#include "web/sse_broadcaster.h"
#include "world/clock.h"
#include "world/region_store.h"

namespace fernmarch::web {

// The web dashboard: an HTTP/1.1 server on ":port" (all interfaces) serving
// the embedded front end, the JSON API, the login and the live feed.
//
// Start runs the server on the calling thread (plus a few worker threads of
// its own) and returns when Stop is called or at once when the listener
// cannot be set up; the failure is logged as "Web server error: ...". It
// also runs the live feed's broadcaster task. Every other component it is
// given must outlive it. Start is called once; Stop may be called from any
// thread, before, during or after Start.
class Server {
 public:
  Server(store::EntityStore& entityStore, world::RegionStore& regionStore,
         store::EventLog& eventLog, world::Clock& clock, Providers providers, SSEBroadcaster& sse,
         const AuthConfig& auth, int port, util::Logger& logger, MetricsEndpoint metrics = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  util::Status Start();
  // Stops accepting, ends every connection and the broadcaster task, and
  // makes Start return.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernmarch::web
