#include "admin/adminlistener.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel/listener/listener.h"
#include "ostrel/pipeline/server.h"

namespace sealpost::admin {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> answer(ostrel::ResponseWriter& w, int status, std::string_view contentType,
                                    std::string body) {
  w.header().Set("Content-Type", std::string(contentType));
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // A prober that went away is no concern of the answer written to it.
  (void)co_await w.Write(body);
}

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Awaits the readiness checks; the probe's connection resumes on its own
// thread, which serves others meanwhile.
boost::asio::awaitable<std::optional<std::string>> notReady(const Readiness& readiness) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [&readiness](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using Resume = std::pair<decltype(handler), decltype(work)>;
        auto resume = std::make_shared<Resume>(std::move(handler), std::move(work));
        readiness.NotReady([resume](std::optional<std::string> reasons) {
          // Never inline: the checks may answer before the initiation returns.
          asio::post(resume->second.get_executor(),
                     [resume, reasons = std::move(reasons)]() mutable { std::move(resume->first)(std::move(reasons)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

AdminListener::AdminListener(metrics::Registry& registry, std::shared_ptr<const Readiness> readiness,
               const config::AdminConfig& limits)
    : registry_(registry), readiness_(std::move(readiness)), limits_(limits) {}

AdminListener::~AdminListener() = default;

Status AdminListener::Serve(const std::string& listenAddr) {
  auto handler = [this](ostrel::ResponseWriter& w, ostrel::RequestPtr request) -> boost::asio::awaitable<void> {
    if (request->method != "GET" && request->method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      co_await answer(w, 405, kPlain, "method not allowed\n");
      co_return;
    }
    const std::string& path = request->url.path;
    if (path == "/metrics") {
      co_await answer(w, 200, metrics::kContentType, registry_.Scrape());
    } else if (path == "/healthz") {
      co_await answer(w, 200, kPlain, "ok");
    } else if (path == "/readyz") {
      if (auto reason = co_await notReady(*readiness_)) {
        co_await answer(w, 503, kPlain, *reason + "\n");
      } else {
        co_await answer(w, 200, kPlain, "ok");
      }
    } else {
      co_await answer(w, 404, kPlain, "404 page not found\n");
    }
  };
  // Probes and scrapers are few: a small cap keeps a flood of half-open
  // heads here from taking the descriptors the proxies need.
  const ostrel::ListenerLimits limits{limits_.read_header_timeout, limits_.idle_timeout, limits_.max_connections};
  // Open scrapes get one second to finish.
  return served_.Serve(ostrel::Listener::Listen(listenAddr, nullptr, std::move(handler), limits), 1s);
}

stop::Done AdminListener::Stop() { return served_.Stop(); }

}  // namespace sealpost::admin
