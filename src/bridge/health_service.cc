/*
 * Answers health checks from one status guarded by mu_ and streams its changes to watchers. The
 * setters change state under the lock, then notify changed_, which wakes each Watch loop to
 * compare the status with the one it last sent. BeginShutdown makes NOT_SERVING final; EndWatches
 * separately lets the streams finish.
 */
#include "bridge/health_service.h"

#include <algorithm>

namespace fernmarch::bridge {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

HealthService::HealthService(std::vector<std::string> services) : services_(std::move(services)) {}

bool HealthService::known(const std::string& service) const {
  return service.empty() ||
         std::find(services_.begin(), services_.end(), service) != services_.end();
}

grpc::Status HealthService::Check(grpc::ServerContext*, const HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  if (!known(request->service()))
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  response->set_status(Status());
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  const bool isKnown = known(request->service());
  std::unique_lock lock(mu_);
  ServingStatus sent = isKnown ? status_ : HealthCheckResponse::SERVICE_UNKNOWN;
  for (;;) {
    HealthCheckResponse response;
    response.set_status(sent);
    // Read before unlocking, so it matches the state this response was chosen under; the lock is
    // not held during Write, which can block on a slow client.
    const bool stopping = watchesEnded_;
    lock.unlock();
    if (!writer->Write(response) || stopping) return grpc::Status::OK;
    lock.lock();
    // Wait for a change worth sending, the shutdown, or the client's cancel.
    for (;;) {
      if (watchesEnded_ || (isKnown && status_ != sent)) break;
      if (context->IsCancelled()) return grpc::Status::CANCELLED;
      // A client's cancel does not notify changed_, so the wait is bounded to check IsCancelled
      // again.
      changed_.wait_for(lock, kCancelPoll);
    }
    // A last change still goes out: with SERVING sent, BeginShutdown then EndWatches lead to one
    // more round, which writes NOT_SERVING and returns.
    if (isKnown && status_ != sent) {
      sent = status_;
    } else {
      return grpc::Status::OK;  // shutdown, nothing new to send
    }
  }
}

void HealthService::SetServing() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    status_ = HealthCheckResponse::SERVING;
  }
  changed_.notify_all();
}

void HealthService::BeginShutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    status_ = HealthCheckResponse::NOT_SERVING;
  }
  changed_.notify_all();
}

HealthService::ServingStatus HealthService::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void HealthService::EndWatches() {
  {
    std::lock_guard lock(mu_);
    watchesEnded_ = true;
  }
  changed_.notify_all();
}

}  // namespace fernmarch::bridge
