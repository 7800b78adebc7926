#pragma once

#include <string>
#include <string_view>

#include "store/entity_store.h"
#include "store/event_log.h"
#include "util/logger.h"
#include "web/auth_config.h"
#include "web/http_types.h"
#include "web/login_throttle.h"
#include "web/metrics_endpoint.h"
#include "web/providers.h"
#include "web/static_files.h"
#include "world/clock.h"
#include "world/region_store.h"

namespace fernmarch::web {

// The dashboard's route table: the access check (when a password is set),
// path cleaning, the exact-path API routes behind the cross-origin wrapper,
// the live-feed route, `/metrics` (see MetricsEndpoint) and the single-page
// fallback over the embedded files.
// Handle answers one parsed request; it never throws.
//
// Safe for concurrent use: it holds only references to the stores, the
// providers and the configuration, which lock for themselves, plus the login
// throttle, which has its own lock.
class Router {
 public:
  Router(store::EntityStore& entityStore, world::RegionStore& regionStore,
         store::EventLog& eventLog, world::Clock& clock, Providers providers,
         const AuthConfig& auth, util::Logger& logger, MetricsEndpoint metrics = {});

  // The reply to `request` from a client at `clientAddress` (its IP address,
  // which the login throttle keys on).
  Reply Handle(const HttpRequest& request, const std::string& clientAddress);

 private:
  Reply route(const HttpRequest& request, std::string_view path, std::string_view query,
              const std::string& clientAddress);
  bool authorized(const HttpRequest& request) const;
  Reply login(const HttpRequest& request, const std::string& clientAddress);
  HttpResponse writeJSON(const HttpRequest& request, util::StatusOr<std::string> encoded);
  HttpResponse api(const HttpRequest& request, std::string_view path, std::string_view query);
  HttpResponse metrics(const HttpRequest& request);

  // Constant after construction.
  store::EntityStore& entityStore_;
  world::RegionStore& regionStore_;
  store::EventLog& eventLog_;
  world::Clock& clock_;
  const Providers providers_;
  const AuthConfig& auth_;
  util::Logger& logger_;
  const StaticFiles files_;
  const MetricsEndpoint metrics_;

  LoginThrottle throttle_;
};

}  // namespace fernmarch::web
