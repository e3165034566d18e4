/*
 * Checks the options, wires the parts of the server together and turns the way serving and
 * printing ended into one status. Server::create opens the listeners, picks a sink for accepted
 * events, hands that sink to the handlers and gives listeners and handlers to the serving. The
 * parts share one heap-allocated Impl and refer into it, so it must neither move nor lose its
 * options while they live. Server::run then drives the serving and, once that returns, finishes
 * the writer if there is one.
 */
#include "stub_server.h"

#include <chrono>
#include <cstdlib>
#include <utility>


#include "event_writer.h"
#include "handlers.h"
#include "listeners.h"
#include "serving.h"

namespace quillo::stub {

// Strips slashes at both ends only, so "//a/b/" becomes "/a/b" and "///" becomes "".
std::string normaliseBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  if (base.empty()) return "";
  return "/" + std::string(base);
}

// Declared in this order so that the writer goes first (it stops calling into the serving),
// then the serving, which refers to the others.
struct Server::Impl {
  ServerOptions options;
  Listeners listeners;
  std::unique_ptr<Handlers> handlers;
  std::unique_ptr<Serving> serving;
  std::unique_ptr<EventWriter> writer;  // unset when options.onEvent takes the events
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

// Where the handlers put accepted events: the caller's onEvent, or the printing thread.
EventSink makeSink(Server::Impl& impl) {
  const ServerOptions& o = impl.options;
  EventSink sink;
  if (o.onEvent) {
    // The event is complete once onEvent returns, so `printed` runs before the caller has the
    // ticket. The first ticket is 1.
    sink.offer = [&o, last = Ticket{0}](std::string line, const Printed& printed) mutable -> std::optional<Ticket> {
      o.onEvent(line);
      printed(++last, true);
      return last;
    };
    // Nothing ever waits in this mode, so there is no line to take back.
    sink.withdraw = [](Ticket) { return false; };
    sink.broken = [] { return false; };
    return sink;
  }
  // The callback holds a reference to the options inside Impl, which are destroyed after the
  // writer.
  impl.writer = std::make_unique<EventWriter>(o.eventFd, o.maxQueuedEvents, o.maxQueuedBytes, [&o](const Error& e) {
    if (!o.onTrouble) return;
    o.onTrouble("cannot print events on standard output: " + e.text + "; events are refused from now on");
  });
  EventWriter* writer = impl.writer.get();
  sink.offer = [writer](std::string line, Printed printed) {
    return writer->offer(std::move(line), std::move(printed));
  };
  sink.withdraw = [writer](Ticket ticket) { return writer->withdraw(ticket); };
  sink.broken = [writer] { return writer->failure().has_value(); };
  return sink;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  ServerOptions& o = impl->options;
  o.base = normaliseBase(o.base);
  if (o.password.empty()) return Error(ErrorKind::Configuration, "a password is required");
  // True when exactly one of the two is set.
  if (o.tlsCertFile.empty() != o.tlsKeyFile.empty()) {
    return Error(ErrorKind::Configuration, "a TLS certificate and a TLS key go together");
  }
  if (Status opened = openListeners(o, impl->listeners); !opened) return opened.takeError();
  EventSink sink = makeSink(*impl);
  impl->handlers = std::make_unique<Handlers>(o, std::move(sink));
  impl->serving = std::make_unique<Serving>(o, impl->listeners, *impl->handlers);
  if (Status opened = impl->serving->open(); !opened) return opened.takeError();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::run() {
  Status served = impl_->serving->run();
  if (!impl_->writer) return served;
  // The writer is finished even when serving failed, though the serving's error is the one
  // returned. The cast drops fractions: a stopWait of 1.5 ms becomes 1 ms.
  const bool unfinished =
      impl_->writer->finish(std::chrono::duration_cast<std::chrono::milliseconds>(impl_->options.stopWait));
  if (!served) return served;
  // Asked after finish(), so a failure on the last line counts too, and it outranks an unfinished
  // line.
  if (auto failed = impl_->writer->failure()) {
    return Error(ErrorKind::System, "events could not be printed on standard output: " + failed->text);
  }
  if (unfinished) return Error(ErrorKind::System, "an event line was left unfinished: standard output is not read");
  return {};
}

void Server::requestStop() noexcept { impl_->serving->requestStop(); }

// Comes from the listeners, not the options, where 0 asks for an ephemeral port.
std::uint16_t Server::port() const { return impl_->listeners.port; }

std::vector<std::string> Server::urls() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->listeners.sockets) out.push_back(s.url);
  return out;
}

// The reference is valid only as long as the Server.
const std::vector<std::string>& Server::warnings() const { return impl_->listeners.warnings; }

}  // namespace quillo::stub
