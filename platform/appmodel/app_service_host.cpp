#include "platform/appmodel/app_service_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <utility>
#include <vector>

#include "platform/appmodel/app_service_connection.h"
#include "platform/appmodel/app_service_frame.h"
#include "platform/appmodel/app_service_socket.h"
#include "platform/appmodel/app_service_trigger_details.h"
#include "platform/appmodel/background_task_instance.h"
#include "platform/core/ending_signals.h"
#include "platform/runtime/activation.h"
#include "platform/runtime/thread_pool.h"

namespace platform::appmodel {
namespace {

using Status = AppServiceResponseStatus;
using Clock = std::chrono::steady_clock;

// How much the loop lets wait for a client before it reads no more from it: of
// its lines not yet decoded, and of what is still to be written to it. A client
// that sends faster than its lines are decoded, or that does not read what it
// is sent, then waits in its socket instead of in the host's memory (a short
// line that is refused makes an answer some twenty times its size).
constexpr std::size_t kDecodeBacklog = std::size_t{256} << 10;
constexpr std::size_t kOutBacklog = std::size_t{1} << 20;

// How long the loop keeps looking for input without sleeping after it read some.
constexpr auto kSpinAfterRequest = std::chrono::microseconds(50);

// What the manifest says about the app service.
struct AppServiceEntry {
  rt::hstring name;
  rt::hstring entryPoint;
};

AppServiceEntry read_manifest() {
  std::string path = rt::package_manifest_path();
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) throw SocketSetupError("cannot read the package manifest " + path);
  pugi::xml_node service =
      doc.child("Package").find_node([](pugi::xml_node n) { return std::strcmp(n.name(), "AppService") == 0; });
  const char* name = service.attribute("Name").value();
  const char* entry = service.attribute("EntryPoint").value();
  if (!*name || !*entry) throw SocketSetupError("the package manifest " + path + " names no app service");
  return {rt::to_hstring(name), rt::to_hstring(entry)};
}

// The running program's own DllGetActivationFactory: looked up in the main
// program's symbols, never in a library's (a position-independent program
// cannot be loaded a second time).
rt::DllGetActivationFactoryFn program_activation_entry() {
  void* self = dlopen(nullptr, RTLD_NOW);
  if (!self) throw SocketSetupError("cannot look up the program's own symbols");
  void* symbol = dlsym(self, "DllGetActivationFactory");
  link_map* program = nullptr;
  dlinfo(self, RTLD_DI_LINKMAP, &program);
  dlclose(self);
  Dl_info info{};
  link_map* owner = nullptr;
  if (!symbol || !dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != program)
    throw SocketSetupError("the program exports no DllGetActivationFactory");
  return reinterpret_cast<rt::DllGetActivationFactoryFn>(symbol);
}

rt::com_ptr<IBackgroundTask> activate(rt::DllGetActivationFactoryFn entry, const rt::hstring& className) {
  rt::IActivationFactory* raw = nullptr;
  HRESULT hr = entry(className, &raw);
  auto factory = rt::com_ptr<rt::IActivationFactory>::attach(raw);
  check_hresult(hr);
  if (!factory) throw hresult_error(E_POINTER);
  rt::IInspectable* instance = nullptr;
  hr = factory->ActivateInstance(&instance);
  auto object = rt::com_ptr<rt::IInspectable>::attach(instance);
  check_hresult(hr);
  if (!object) throw hresult_error(E_POINTER);
  return object.as<IBackgroundTask>();
}

struct Outgoing {
  std::string bytes;
  std::optional<rt::async_completion_source<Status>> sent;  // responses only
};

struct PendingRequest {
  std::uint64_t id;
  bool answered = false;
};

// Finished sends, each completed once no lock is held.
using SendsDone = std::vector<std::pair<rt::async_completion_source<Status>, Status>>;

// One accepted client: one connection, one background task.
struct Client {
  explicit Client(int socket) : fd(socket) {}

  // The loop thread's own.
  std::string in;
  std::size_t scanned = 0;  // bytes of `in` searched for "\n" already

  // Everything below is under `lock`. Responses are written by the threads
  // that send them, so each client has its own lock: one client's traffic
  // does not wait for another's.
  std::mutex lock;
  int fd;  // -1 once closed
  bool started = false;   // Run has returned or the start failed: reading may begin
  bool closing = false;   // nothing more is read
  bool raisingClosed = false;
  bool taskEnded = false;
  bool broken = false;    // writing failed: the client has gone
  // Lines read and not yet decoded, each ended by "\n". A pool thread decodes
  // them, one at a time per client, so that the loop only reads.
  std::string lines;
  bool decoding = false;    // a pool thread has this client's lines
  bool readEnded = false;   // nothing more is read: end of stream, a reset or a line too long
  bool endPending = false;  // the decoder ends the connection once it has the lines before the end
  bool tooLongPending = false;  // ... answering the line that was too long first
  std::size_t openRequests = 0;
  std::set<std::uint64_t> inFlight;
  std::deque<Outgoing> out;
  std::size_t outOffset = 0;  // bytes of out.front() written
  std::size_t outBytes = 0;   // bytes in out
  rt::com_ptr<AppServiceConnection> connection;  // set before started, then fixed
  rt::com_ptr<BackgroundTaskInstance> task;
  rt::com_ptr<IBackgroundTask> controller;
};

// Under the client's lock: whether the loop reads from it now.
bool Reading(const Client& c) {
  return c.fd >= 0 && c.started && !c.closing && !c.readEnded && c.lines.size() < kDecodeBacklog &&
         c.outBytes < kOutBacklog;
}

class Host : public std::enable_shared_from_this<Host> {
 public:
  explicit Host(const AppServiceHostOptions& options) : options_(options) {}
  int Serve();

 private:
  using ClientPtr = std::shared_ptr<Client>;

  void Wake() {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  void Accept();
  void Start(const ClientPtr& client);
  void Read(const ClientPtr& client);
  void Decode(const ClientPtr& client);
  void HungUp(const ClientPtr& client);
  void RaiseClosed(const ClientPtr& client);
  void Dispatch(const ClientPtr& client, std::string_view line,
                std::vector<rt::com_ptr<AppServiceRequestReceivedEventArgs>>& raise);
  rt::IAsyncOperation<Status> Respond(const ClientPtr& client, const std::shared_ptr<PendingRequest>& pending,
                                      const ValueSet& message);
  void RequestEnded(const ClientPtr& client, const std::shared_ptr<PendingRequest>& pending);
  void TaskEnded(const ClientPtr& client);
  void BeginShutdown();
  void CancelTask(const ClientPtr& client);
  // Under the client's lock: sends the bytes, at once when nothing is queued
  // before them; what the socket does not take yet is queued for the loop.
  // Finished sends go to `done`.
  void Queue(Client& client, std::string bytes, std::optional<rt::async_completion_source<Status>> sent,
             SendsDone& done);
  // As Queue, for a frame of the host's own (an error, no response): nobody waits for its send.
  void QueueFrame(Client& client, std::string bytes);
  // Under the client's lock: writes what the socket takes of the queue.
  static void Flush(Client& client, SendsDone& done);
  // Under the client's lock: drops what is queued, each send failed.
  static void Drop(Client& client, SendsDone& done);
  static void Close(Client& client, SendsDone& done);

  const AppServiceHostOptions options_;
  AppServiceEntry service_;
  rt::DllGetActivationFactoryFn entry_ = nullptr;
  int listen_ = -1;
  std::string ownedPath_;  // the socket file this host made, removed at the end
  int wake_ = -1;

  // Over the client table and stopping_; taken before a client's lock.
  std::mutex lock_;
  std::map<std::uint64_t, ClientPtr> clients_;
  std::uint64_t nextKey_ = 0;
  bool stopping_ = false;
};

// On a thread that may run the senders' continuations: at once.
void CompleteHere(SendsDone& done) {
  for (auto& [source, status] : done) source.set_result(status);
  done.clear();
}

// On the loop thread, which must not run a handler's code: on the pool.
void CompleteOnPool(SendsDone& done) {
  for (auto& [source, status] : done) {
    auto s = source;
    auto st = status;
    rt::thread_pool::submit([s, st] { s.set_result(st); });
  }
  done.clear();
}

void Host::Queue(Client& client, std::string bytes, std::optional<rt::async_completion_source<Status>> sent,
                 SendsDone& done) {
  if (client.broken || client.fd < 0) {
    if (sent) done.emplace_back(*sent, Status::Failure);
    return;
  }
  const bool writing = !client.out.empty();
  const std::size_t size = bytes.size();
  client.out.push_back({std::move(bytes), std::move(sent)});
  client.outBytes += size;
  if (writing) return;  // behind bytes the loop is still writing
  // Written by the sending thread: no hand-over to the loop and back.
  Flush(client, done);
  // The rest waits for the socket to take more; the loop watches for that.
  if (!client.out.empty() || client.broken) Wake();
}

void Host::QueueFrame(Client& client, std::string bytes) {
  SendsDone none;  // stays empty: Queue writes at once only when this frame is all that is queued
  Queue(client, std::move(bytes), std::nullopt, none);
}

void Host::Flush(Client& client, SendsDone& done) {
  while (!client.broken && !client.out.empty()) {
    Outgoing& front = client.out.front();
    ssize_t n = send(client.fd, front.bytes.data() + client.outOffset, front.bytes.size() - client.outOffset,
                     MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      client.broken = true;
      break;
    }
    client.outOffset += static_cast<std::size_t>(n);
    if (client.outOffset < front.bytes.size()) continue;
    if (front.sent) done.emplace_back(*front.sent, Status::Success);
    client.outBytes -= front.bytes.size();
    client.out.pop_front();
    client.outOffset = 0;
  }
  if (client.broken) Drop(client, done);
}

void Host::Drop(Client& client, SendsDone& done) {
  for (Outgoing& o : client.out)
    if (o.sent) done.emplace_back(*o.sent, Status::Failure);
  client.out.clear();
  client.outOffset = 0;
  client.outBytes = 0;
}

void Host::Close(Client& client, SendsDone& done) {
  if (client.fd < 0) return;
  Drop(client, done);
  shutdown(client.fd, SHUT_RDWR);
  close(client.fd);
  client.fd = -1;
  client.closing = true;
}

void Host::Accept() {
  for (;;) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: try again at the next wake-up
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid()) {
      close(fd);  // another user's client is refused
      continue;
    }
    auto client = std::make_shared<Client>(fd);
    {
      std::lock_guard guard(lock_);
      clients_.emplace(nextKey_++, client);
    }
    auto self = shared_from_this();
    rt::thread_pool::submit([self, client] { self->Start(client); });
  }
}

void Host::Start(const ClientPtr& client) {
  auto self = shared_from_this();
  bool cancel = false;
  try {
    auto connection = rt::make<AppServiceConnection>(service_.name);
    auto details = rt::make<AppServiceTriggerDetails>(service_.name, connection);
    // The client holds the task: the task's callback must not hold the client.
    std::weak_ptr<Host> weakHost = self;
    std::weak_ptr<Client> weakClient = client;
    auto task = rt::make<BackgroundTaskInstance>(details, [weakHost, weakClient] {
      auto host = weakHost.lock();
      auto ended = weakClient.lock();
      if (host && ended) host->TaskEnded(ended);
    });
    rt::com_ptr<IBackgroundTask> controller = activate(entry_, service_.entryPoint);
    {
      std::lock_guard guard(client->lock);
      client->connection = connection;
      client->task = task;
      client->controller = controller;
    }
    task->Start(controller);
    // Under both locks, so that either this or the shutdown cancels the task, once.
    std::lock_guard guard(lock_);
    std::lock_guard clientGuard(client->lock);
    client->started = true;
    if (stopping_) {
      client->closing = true;
      cancel = !client->taskEnded;
    }
  } catch (...) {
    std::string why = "unknown failure";
    try {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "%s: the app service's task could not be started: %s\n", program_invocation_short_name,
                 why.c_str());
    std::lock_guard guard(client->lock);
    client->started = true;
    client->closing = true;
    if (!client->task) client->taskEnded = true;
    QueueFrame(*client, frame::EncodeError(std::nullopt, frame::kNotStarted));
  }
  if (cancel) CancelTask(client);
  Wake();
}

void Host::CancelTask(const ClientPtr& client) {
  rt::thread_pool::submit([client] {
    try {
      client->task->Cancel(BackgroundTaskCancellationReason::Terminating);
    } catch (...) {
      // A handler's failure ends only that handler's part; the wait for the task is bounded.
    }
  });
}

void Host::TaskEnded(const ClientPtr& client) {
  std::lock_guard guard(client->lock);
  client->taskEnded = true;
  client->closing = true;
  Wake();
}

void Host::RaiseClosed(const ClientPtr& client) {
  auto self = shared_from_this();
  rt::thread_pool::submit([self, client] {
    try {
      client->connection->RaiseServiceClosed(rt::make<AppServiceClosedEventArgs>(AppServiceClosedStatus::Completed));
    } catch (...) {
      // The connection has ended all the same.
    }
    std::lock_guard guard(client->lock);
    client->raisingClosed = false;
    self->Wake();
  });
}

// The client has gone (or is being sent away): nothing more is read, and its
// task hears that the connection ended.
void Host::HungUp(const ClientPtr& client) {
  std::lock_guard guard(client->lock);
  if (client->closing) return;
  client->closing = true;
  if (client->taskEnded || !client->connection) return;
  client->raisingClosed = true;
  RaiseClosed(client);
}

void Host::Dispatch(const ClientPtr& client, std::string_view line,
                    std::vector<rt::com_ptr<AppServiceRequestReceivedEventArgs>>& raise) {
  auto decoded = frame::DecodeRequest(line);
  std::lock_guard guard(client->lock);
  if (auto* error = std::get_if<frame::ProtocolError>(&decoded)) {
    QueueFrame(*client, frame::EncodeError(error->id, error->text));
    return;
  }
  auto& request = std::get<frame::Request>(decoded);
  if (client->inFlight.contains(request.id)) {
    QueueFrame(*client, frame::EncodeError(request.id, frame::kIdInFlight));
    return;
  }
  if (client->inFlight.size() >= frame::kMaxInFlight) {
    QueueFrame(*client, frame::EncodeError(request.id, frame::kTooManyInFlight));
    return;
  }
  client->inFlight.insert(request.id);
  ++client->openRequests;
  auto self = shared_from_this();
  auto pending = std::make_shared<PendingRequest>(PendingRequest{request.id});
  auto message = rt::make<AppServiceRequest>(std::move(request.message), [self, client, pending](const ValueSet& m) {
    return self->Respond(client, pending, m);
  });
  raise.push_back(rt::make<AppServiceRequestReceivedEventArgs>(
      message, [self, client, pending] { self->RequestEnded(client, pending); }));
}

rt::IAsyncOperation<Status> Host::Respond(const ClientPtr& client, const std::shared_ptr<PendingRequest>& pending,
                                          const ValueSet& message) {
  std::string bytes = frame::EncodeResponse(pending->id, message);
  rt::async_completion_source<Status> sent;
  SendsDone done;
  {
    std::lock_guard guard(client->lock);
    if (pending->answered) {
      done.emplace_back(sent, Status::Failure);
    } else {
      pending->answered = true;
      client->inFlight.erase(pending->id);
      Queue(*client, std::move(bytes), sent, done);
    }
  }
  // The sender's thread: the send is reported before the operation is returned.
  CompleteHere(done);
  return sent.operation();
}

void Host::RequestEnded(const ClientPtr& client, const std::shared_ptr<PendingRequest>& pending) {
  std::lock_guard guard(client->lock);
  --client->openRequests;
  if (!pending->answered) {
    // Every request frame gets an answer, even when the service gave none.
    pending->answered = true;
    client->inFlight.erase(pending->id);
    QueueFrame(*client, frame::EncodeError(pending->id, frame::kNoResponse));
  }
  // A closing client is closed by the loop once its last request has ended.
  if (client->closing && client->openRequests == 0) Wake();
}

void Host::Read(const ClientPtr& client) {
  std::string ready;  // complete lines, each ended by "\n"
  bool ended = false, tooLong = false;
  char buffer[65536];
  for (int reads = 0; reads < 16 && !ended; ++reads) {
    ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ended = true;  // reset by the peer
      break;
    }
    if (n == 0) {
      // A last line without "\n" still counts.
      if (!client->in.empty() && client->in.size() <= frame::kMaxLineBytes) ready += client->in + '\n';
      ended = true;
      break;
    }
    client->in.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = client->in.find('\n', client->scanned);
      if (nl == std::string::npos) {
        client->scanned = client->in.size();
        break;
      }
      if (nl - start > frame::kMaxLineBytes) break;
      start = client->scanned = nl + 1;
    }
    ready.append(client->in, 0, start);
    client->in.erase(0, start);
    client->scanned -= start;
    if (client->in.find('\n') != std::string::npos || client->in.size() > frame::kMaxLineBytes) {
      tooLong = true;
      ended = true;
    }
    // Less than a buffer: the socket had no more. What comes next, poll reports;
    // another recv would only delay the requests read so far.
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  if (ended) {
    client->in.clear();
    client->scanned = 0;
  }
  bool startDecoder = false;
  {
    std::lock_guard guard(client->lock);
    client->lines += ready;
    if (ended) {
      client->readEnded = true;
      client->endPending = true;
      client->tooLongPending = tooLong;
    }
    if (!client->decoding && (!client->lines.empty() || client->endPending)) startDecoder = client->decoding = true;
  }
  if (!startDecoder) return;
  auto self = shared_from_this();
  std::function<void()> decode = [self, client] { self->Decode(client); };
  // When no pool thread can take it, the lines are not dropped: they are decoded here.
  if (!rt::thread_pool::try_submit(decode)) decode();
}

void RaiseRequest(const rt::com_ptr<AppServiceConnection>& connection,
                  const rt::com_ptr<AppServiceRequestReceivedEventArgs>& args) {
  try {
    connection->RaiseRequestReceived(args);
  } catch (...) {
    // The request ends as its handlers leave it; an unanswered one gets the host's answer.
  }
  args->EndRaise();
}

// On a pool thread, while the client's `decoding` is set: registers the lines
// read so far, in order, and raises their requests.
void Host::Decode(const ClientPtr& client) {
  for (;;) {
    std::string batch;
    bool end = false, tooLong = false;
    {
      std::lock_guard guard(client->lock);
      batch.swap(client->lines);
      if (batch.size() >= kDecodeBacklog) Wake();  // the loop may read this client again
      end = std::exchange(client->endPending, false);
      tooLong = std::exchange(client->tooLongPending, false);
      if (batch.empty() && !end) {
        client->decoding = false;
        return;
      }
    }
    std::vector<rt::com_ptr<AppServiceRequestReceivedEventArgs>> raise;
    for (std::size_t at = 0; at < batch.size();) {
      const std::size_t nl = batch.find('\n', at);
      Dispatch(client, std::string_view(batch).substr(at, nl - at), raise);
      at = nl + 1;
    }
    bool idle = false;  // nothing more to decode: the last request may run on this thread
    {
      std::lock_guard guard(client->lock);
      if (tooLong) QueueFrame(*client, frame::EncodeError(std::nullopt, frame::kLineTooLong));
      if (!end && client->lines.empty() && !client->endPending) idle = true, client->decoding = false;
    }
    // Raised after the whole batch is registered, so that ids sent together are
    // judged against each other before any of them is answered.
    const auto connection = client->connection;
    for (std::size_t i = 0; i < raise.size(); ++i) {
      if (idle && i + 1 == raise.size()) {
        RaiseRequest(connection, raise[i]);
        break;
      }
      std::function<void()> work = [connection, args = raise[i]] { RaiseRequest(connection, args); };
      if (!rt::thread_pool::try_submit(work)) work();
    }
    if (end) {
      HungUp(client);
      std::lock_guard guard(client->lock);
      client->decoding = false;
      Wake();  // the loop closes the connection once its requests have ended
      return;
    }
    if (idle) return;
  }
}

void Host::BeginShutdown() {
  if (stopping_) return;
  std::vector<ClientPtr> cancel;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (auto& [key, client] : clients_) {
      std::lock_guard clientGuard(client->lock);
      client->closing = true;
      if (client->started && client->task && !client->taskEnded) cancel.push_back(client);
    }
  }
  close(listen_);
  listen_ = -1;
  if (!ownedPath_.empty()) unlink(ownedPath_.c_str());
  ownedPath_.clear();
  for (auto& client : cancel) CancelTask(client);
}

int Host::Serve() {
  std::optional<platform::EndingSignals> ending;
  try {
    service_ = read_manifest();
    entry_ = program_activation_entry();
    std::string shown;
    if (std::optional<int> activated = ClaimSocketActivation()) {
      listen_ = *activated;
    } else {
      shown = ResolveSocketPath(options_.socketPath);
      listen_ = ListenOnPath(shown);
      ownedPath_ = shown;
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw SocketSetupError("cannot make the host's wake-up descriptors");
    // SIGTERM and SIGINT wait for the loop below, blocked in this thread and the ones it starts.
    ending.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    if (listen_ >= 0) close(listen_);
    if (!ownedPath_.empty()) unlink(ownedPath_.c_str());
    if (wake_ >= 0) close(wake_);
    return 1;
  }

  if (options_.listening) options_.listening(ownedPath_);

  Clock::time_point deadline{};
  Clock::time_point spinUntil{};
  bool timedOut = false;
  std::vector<pollfd> fds;
  std::vector<ClientPtr> polled;
  for (;;) {
    SendsDone done;
    fds.clear();
    polled.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({ending->SignalFd(), POLLIN, 0});
    fds.push_back({ending->PipeFd(), POLLIN, 0});
    const bool listening = listen_ >= 0;
    if (listening) fds.push_back({listen_, POLLIN, 0});
    const std::size_t first = fds.size();
    bool finished;
    {
      std::lock_guard guard(lock_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = *it->second;
        bool ended = false;
        {
          std::lock_guard clientGuard(c.lock);
          if (c.fd >= 0) Flush(c, done);
          if (c.fd >= 0 && c.started && c.closing && !c.raisingClosed && !c.decoding && c.openRequests == 0 &&
              (c.out.empty() || c.broken))
            Close(c, done);
          ended = c.fd < 0 && c.taskEnded;
          short events = 0;
          if (Reading(c)) events |= POLLIN;
          if (c.fd >= 0 && !c.out.empty() && !c.broken) events |= POLLOUT;
          if (events) {
            fds.push_back({c.fd, events, 0});
            polled.push_back(it->second);
          }
        }
        // Erased once its lock is released: the table may hold the last reference.
        it = ended ? clients_.erase(it) : std::next(it);
      }
      finished = stopping_ && clients_.empty();
    }
    CompleteOnPool(done);
    if (finished) break;
    int timeout = -1;
    if (stopping_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      timeout = static_cast<int>(left);
    }
    // Shortly after a request came in, the loop looks again without sleeping:
    // the next one is then read at once instead of after a wake-up.
    int ready;
    for (;;) {
      const bool spinning = Clock::now() < spinUntil;
      ready = poll(fds.data(), fds.size(), spinning ? 0 : timeout);
      if (ready != 0 || !spinning) break;
    }
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      std::uint64_t count;
      while (read(wake_, &count, sizeof count) > 0) {
      }
    }
    if ((fds[1].revents || fds[2].revents) && ending->Consume()) {
      if (!stopping_) {
        BeginShutdown();
        deadline = Clock::now() + options_.shutdownTimeout;
      }
    }
    if (listening && listen_ >= 0 && fds[3].revents) Accept();
    for (std::size_t i = first; i < fds.size(); ++i) {
      const ClientPtr& client = polled[i - first];
      if (client->fd < 0) continue;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        bool reading;
        {
          std::lock_guard guard(client->lock);
          reading = Reading(*client);
        }
        if (reading) Read(client);
        spinUntil = Clock::now() + kSpinAfterRequest;
      }
    }
  }

  ending.reset();
  SendsDone done;
  std::map<std::uint64_t, ClientPtr> left;
  {
    std::lock_guard guard(lock_);
    for (auto& [key, client] : clients_) {
      std::lock_guard clientGuard(client->lock);
      Close(*client, done);
    }
    left.swap(clients_);
  }
  CompleteHere(done);
  left.clear();
  if (listen_ >= 0) close(listen_);
  if (!ownedPath_.empty()) unlink(ownedPath_.c_str());
  close(wake_);
  if (timedOut) {
    std::fprintf(stderr, "%s: background tasks were still running when the shutdown's wait ran out\n",
                 program_invocation_short_name);
    return 1;
  }
  return 0;
}

}  // namespace

int RunAppServiceHost(const AppServiceHostOptions& options) {
  auto host = std::make_shared<Host>(options);
  return host->Serve();
}

}  // namespace platform::appmodel
