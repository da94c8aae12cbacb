// The browser side: loop, interface registry, resource table, clock, the
// module's instances and their messages, and the core and messaging interfaces.
#include "ppb/browser.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "internal.h"
#include "send_batch.h"
#include "pp/completion_callback.h"
#include "pp/ppp.h"

namespace ppb {

namespace {

constexpr size_t kDefaultWriteQueueCap = 4u << 20;
constexpr int kDefaultUdpReceiveBufferFloor = 4 << 20;

class CoreImpl : public CoreInterface {
 public:
  void AddRefResource(PP_Resource resource) override { Browser::Get().AddRef(resource); }
  void ReleaseResource(PP_Resource resource) override { Browser::Get().Release(resource); }
  PP_Time GetTime() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  PP_TimeTicks GetTimeTicks() override { return Browser::Get().Now(); }
  void CallOnMainThread(int32_t delay_ms, const pp::CompletionCallback& callback, int32_t result) override;
  bool IsMainThread() override;
};

class MessagingImpl : public MessagingInterface {
 public:
  void PostMessage(PP_Instance instance, const pp::Var& message) override;
};

}  // namespace

namespace {
// The one browser's state, for the interfaces above.
Browser::Impl* g_impl = nullptr;

// Pending writes and their callbacks live on the allocator's heap; once a
// large backlog of them is gone, its pages would otherwise stay resident.
class MemoryTrim : public internal::Deferred, public std::enable_shared_from_this<MemoryTrim> {
 public:
  bool pending = false;
  void RunDeferred(internal::Phase) override;
};
}  // namespace

struct Browser::Impl {
  Impl() : io(ASIO_CONCURRENCY_HINT_UNSAFE_IO), work(asio::make_work_guard(io)) {
    tcp = internal::MakeTCPSocketInterface();
    udp = internal::MakeUDPSocketInterface();
    vendor = internal::MakeUDPSocketExtensionVendorInterface();
    resolver = internal::MakeHostResolverInterface();
    net_address = internal::MakeNetAddressInterface();
    RestoreInterfaces();
    // This thread is the main thread: it runs the loop, callbacks made on it
    // from here on count their references without atomics, and its drains
    // merge what other threads let go.
    pp::internal::tls_main_thread = true;
  }

  void RestoreInterfaces() {
    interfaces.clear();
    ForgetLookups();
    interfaces[PPB_CORE_INTERFACE] = static_cast<const CoreInterface*>(&core);
    interfaces[PPB_MESSAGING_INTERFACE_1_0] = static_cast<const MessagingInterface*>(&messaging);
    interfaces[PPB_MESSAGING_INTERFACE_1_2] = static_cast<const MessagingInterface*>(&messaging);
    interfaces[PPB_TCPSOCKET_INTERFACE_1_0] = static_cast<const TCPSocketInterface*>(tcp.get());
    interfaces[PPB_TCPSOCKET_INTERFACE_1_1] = static_cast<const TCPSocketInterface*>(tcp.get());
    interfaces[PPB_UDPSOCKET_INTERFACE_1_0] = static_cast<const UDPSocketInterface*>(udp.get());
    interfaces[PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1] =
        static_cast<const UDPSocketExtensionVendorInterface*>(vendor.get());
    interfaces[PPB_HOSTRESOLVER_INTERFACE_1_0] = static_cast<const HostResolverInterface*>(resolver.get());
    interfaces[PPB_NETADDRESS_INTERFACE_1_0] = static_cast<const NetAddressInterface*>(net_address.get());
  }

  const void* Find(std::string_view name) const {
    auto it = interfaces.find(name);
    return it == interfaces.end() ? nullptr : it->second;
  }

  // The module's wrappers look their interface up on every call, nearly always
  // with the same few literals: the answers found are kept by the address of
  // the name (and checked against its text) until the table changes.
  const void* FindCached(const char* name) const {
    for (const CachedLookup& c : lookups)
      if (c.name == name && std::strcmp(name, c.key->c_str()) == 0) return c.iface;
    auto it = interfaces.find(std::string_view(name));
    if (it == interfaces.end()) return nullptr;
    CachedLookup& slot = lookups[next_lookup];
    next_lookup = (next_lookup + 1) % lookups.size();
    slot = CachedLookup{name, &it->first, it->second};
    return it->second;
  }
  void ForgetLookups() {
    lookups.fill(CachedLookup{});
    next_lookup = 0;
  }

  // One thread runs the loop and only it touches sockets: handlers it posts
  // itself skip the scheduler's lock and sockets go without per-descriptor
  // locks. Other threads (the resolver's worker, CallOnMainThread callers) post
  // through the scheduler, which keeps its lock.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;

  // Interfaces. The transparent comparator lets a lookup by const char* go
  // without making a string (the wrappers look up on every call).
  CoreImpl core;
  MessagingImpl messaging;
  std::unique_ptr<TCPSocketInterface> tcp;
  std::unique_ptr<UDPSocketInterface> udp;
  std::unique_ptr<UDPSocketExtensionVendorInterface> vendor;
  std::unique_ptr<HostResolverInterface> resolver;
  std::unique_ptr<NetAddressInterface> net_address;
  std::map<std::string, const void*, std::less<>> interfaces;
  struct CachedLookup {
    const char* name = nullptr;
    const std::string* key = nullptr;  // the entry's name in interfaces
    const void* iface = nullptr;
  };
  mutable std::array<CachedLookup, 16> lookups{};
  mutable size_t next_lookup = 0;

  // Resources.
  struct Entry {
    std::shared_ptr<ResourceObject> object;
    int32_t refs;
  };
  std::unordered_map<PP_Resource, Entry> resources;
  PP_Resource next_resource = 1;
  // The entries looked up last, by the low bits of their ids: a stream's
  // datagrams look up the same few resources over and over (the sockets, the
  // sender's address), and ids are handed out in turn, so the resources in
  // use mostly sit in slots of their own. An entry's address in the table
  // stays while it is there.
  struct RecentEntry {
    PP_Resource id = 0;
    Entry* entry = nullptr;
  };
  static constexpr PP_Resource kRecentMask = 1023;
  std::array<RecentEntry, kRecentMask + 1> recent{};
  Entry* FindEntry(PP_Resource id) {
    RecentEntry& slot = recent[static_cast<size_t>(id & kRecentMask)];
    if (slot.id == id) return slot.entry;  // an empty slot (id 0) holds no entry
    auto it = resources.find(id);
    if (it == resources.end()) return nullptr;
    slot = RecentEntry{id, &it->second};
    return &it->second;
  }
  void ForgetEntry(PP_Resource id) {
    RecentEntry& slot = recent[static_cast<size_t>(id & kRecentMask)];
    if (slot.id == id) slot = RecentEntry{};
  }

  // Completions scheduled before the last ResetForTesting are dropped.
  std::atomic<uint64_t> epoch{0};
  std::unordered_set<std::shared_ptr<asio::steady_timer>> timers;

  // The completion queue and the work deferred to the end of the turn (see
  // internal.h). Touched by the main thread only.
  struct Queued {
    pp::CompletionCallback cb;
    int32_t result;
  };
  std::deque<Queued> completions;
  struct Job {
    std::shared_ptr<const void> owner;  // keeps job alive
    internal::Deferred* job;
  };
  std::vector<Job> deferred;  // Phase::kWork
  std::vector<Job> flushes;   // Phase::kFlush
  std::vector<Job> running;
  std::vector<Job> flushing;  // the flushes being run
  int handler_depth = 0;
  bool draining = false;
  bool drain_posted = false;
  std::shared_ptr<MemoryTrim> trim = std::make_shared<MemoryTrim>();
  // The reactor has descriptor states made ahead for the numbers below this.
  int descriptor_states_for = 0;
  // Connections closed since pages were last handed back, and the timer that
  // hands them back after a run of closes.
  int closes_since_trim = 0;
  std::unique_ptr<asio::steady_timer> close_trim_timer;

  bool OnMainThread() const { return pp::internal::OnMainThread(); }
  // Makes sure the queue is drained: at the end of the current loop handler,
  // by the drain under way, or by a handler posted now.
  void RequestDrain();
  void Drain();
  // Runs the flushes queued so far (those they queue wait for the next call).
  void RunFlushes();
  void RunCompletions(size_t& budget);

  // Clock.
  bool manual_clock = false;
  PP_TimeTicks manual_ticks = 0;

  // Module and instances.
  bool module_running = false;
  std::set<PP_Instance> instances;
  PP_Instance next_instance = 1;
  std::map<PP_Instance, std::vector<pp::Var>> messages;
  std::function<void(PP_Instance, const pp::Var&)> sink;

  // Settings.
  size_t write_queue_cap = kDefaultWriteQueueCap;
  int udp_receive_buffer_floor = kDefaultUdpReceiveBufferFloor;
};

// The browser lives for the whole process and is never destroyed: callbacks and
// resources held by static objects may still reach it during exit.
Browser& Browser::Get() {
  static Browser* browser = new Browser();
  return *browser;
}

Browser::Browser() : impl_(new Impl()) {
  g_impl = impl_.get();
#ifdef __GLIBC__
  // Small blocks come and go by the million (a callback per completion, a
  // write per datagram): without the allocator's fast bins, an allocation or
  // release of a large block no longer first sweeps them all together.
  ::mallopt(M_MXFAST, 0);
#endif
}
Browser::~Browser() = default;

const void* Browser::GetInterfaceThunk(const char* interface_name) {
  if (interface_name == nullptr) return nullptr;
  return Get().impl_->FindCached(interface_name);
}

asio::io_context& Browser::io() { return impl_->io; }

// ---- interfaces ----

const void* Browser::GetInterface(const std::string& name) const { return impl_->Find(name); }

void Browser::SetInterface(const std::string& name, const void* iface) {
  impl_->ForgetLookups();
  if (iface == nullptr)
    impl_->interfaces.erase(name);
  else
    impl_->interfaces[name] = iface;
}

void Browser::WithdrawInterface(const std::string& name) {
  impl_->ForgetLookups();
  impl_->interfaces.erase(name);
}
void Browser::RestoreInterfaces() { impl_->RestoreInterfaces(); }

CoreInterface* Browser::RealCore() { return &impl_->core; }
MessagingInterface* Browser::RealMessaging() { return &impl_->messaging; }
TCPSocketInterface* Browser::RealTCPSocket() { return impl_->tcp.get(); }
UDPSocketInterface* Browser::RealUDPSocket() { return impl_->udp.get(); }
UDPSocketExtensionVendorInterface* Browser::RealUDPSocketExtensionVendor() { return impl_->vendor.get(); }
HostResolverInterface* Browser::RealHostResolver() { return impl_->resolver.get(); }
NetAddressInterface* Browser::RealNetAddress() { return impl_->net_address.get(); }

// ---- resources ----

PP_Resource Browser::AddResource(std::shared_ptr<ResourceObject> object) {
  if (!object) return 0;
  Impl& d = *impl_;
  // Ids are not reused while a resource holds them; after wrapping round, the
  // ones still in use are skipped.
  PP_Resource id;
  do {
    id = d.next_resource;
    d.next_resource = d.next_resource == INT32_MAX ? 1 : d.next_resource + 1;
  } while (d.resources.count(id) != 0);
  d.resources.emplace(id, Impl::Entry{std::move(object), 1});
  return id;
}

std::shared_ptr<ResourceObject> Browser::GetResource(PP_Resource resource) const {
  Impl::Entry* entry = impl_->FindEntry(resource);
  return entry == nullptr ? nullptr : entry->object;
}

void Browser::AddRef(PP_Resource resource) {
  if (Impl::Entry* entry = impl_->FindEntry(resource)) ++entry->refs;
}

void Browser::Release(PP_Resource resource) {
  Impl::Entry* entry = impl_->FindEntry(resource);
  if (entry == nullptr || --entry->refs > 0) return;
  // Out of the table first: closing may release other resources.
  std::shared_ptr<ResourceObject> object = std::move(entry->object);
  impl_->ForgetEntry(resource);
  impl_->resources.erase(resource);
  object->LastReferenceReleased();
}

size_t Browser::LiveResourceCount() const { return impl_->resources.size(); }

namespace internal {

ResourceObject* FindResource(PP_Resource resource) {
  Browser::Get();
  Browser::Impl::Entry* entry = g_impl->FindEntry(resource);
  return entry == nullptr ? nullptr : entry->object.get();
}

int32_t Fail(const pp::CompletionCallback& cb, int32_t result) {
  Browser::Get().Complete(cb, result);
  return PP_OK_COMPLETIONPENDING;
}

}  // namespace internal

// ---- completions ----

namespace {
// Completions and deferred jobs one drain runs before it lets the
// loop look at its sockets again.
constexpr size_t kDrainBudget = 1024;
}  // namespace

void Browser::Impl::RequestDrain() {
  if (handler_depth > 0 || draining || drain_posted) return;
  drain_posted = true;
  asio::post(io, [this] {
    drain_posted = false;
    Drain();
  });
}

void Browser::Impl::RunFlushes() {
  if (flushes.empty()) return;
  flushing.swap(flushes);
  for (const Job& flush : flushing) flush.job->RunDeferred(internal::Phase::kFlush);
  flushing.clear();
}

void Browser::Impl::RunCompletions(size_t& budget) {
  while (!completions.empty() && budget > 0) {
    Queued next = std::move(completions.front());
    completions.pop_front();
    --budget;
    next.cb.Run(next.result);
  }
}

void Browser::Impl::Drain() {
  if (draining) return;
  draining = true;
  size_t budget = kDrainBudget;
  for (;;) {
    RunCompletions(budget);
    if (budget > 0 && !deferred.empty()) {
      running.swap(deferred);
      for (const Job& job : running) {
        job.job->RunDeferred(internal::Phase::kWork);
        if (budget > 0) --budget;
        // What the job wrote goes out before the next job writes, and the
        // writes' completions run right after: the bytes are sent, and the
        // callbacks freed and made again, while they are still in the cache.
        // They are not held to the budget: a job that hands a socket a turn's
        // datagrams writes hundreds, and completions left for a later drain
        // would keep every job's callbacks alive (and out of the cache) until
        // then. Completions that these queue wait for the next pass.
        RunFlushes();
        size_t queued = completions.size();
        RunCompletions(queued);
        internal::SendBatchIfLarge();
      }
      running.clear();
      continue;
    }
    // Bytes written in this drain never wait for the next one.
    if (flushes.empty()) break;
    RunFlushes();
    if (budget == 0) break;
  }
  // The sends that the flushes handed over are made now.
  internal::SendBatch();
  draining = false;
  // Callbacks that other threads released meanwhile are counted in full again.
  pp::internal::MergeQueuedCallbackStates();
  if (!completions.empty() || !deferred.empty() || !flushes.empty()) RequestDrain();
}

void Browser::Complete(const pp::CompletionCallback& cb, int32_t result) {
  Impl* d = impl_.get();
  if (!d->OnMainThread()) {
    uint64_t epoch = d->epoch.load(std::memory_order_relaxed);
    asio::post(d->io, [d, cb, result, epoch] {
      if (d->epoch.load(std::memory_order_relaxed) != epoch) return;
      d->completions.push_back(Impl::Queued{cb, result});
      d->RequestDrain();
    });
    return;
  }
  d->completions.push_back(Impl::Queued{cb, result});
  d->RequestDrain();
}

namespace internal {

void Defer(std::shared_ptr<const void> owner, Deferred* job, Phase phase) {
  Browser::Impl* d = g_impl;
  (phase == Phase::kWork ? d->deferred : d->flushes).push_back(Browser::Impl::Job{std::move(owner), job});
  d->RequestDrain();
}

void RequestDrainSoon() { g_impl->RequestDrain(); }

}  // namespace internal

void MemoryTrim::RunDeferred(internal::Phase) {
  // The aborted writes' completions still hold their callbacks: hand the
  // memory back once they have all run.
  if (!g_impl->completions.empty()) {
    internal::Defer(shared_from_this(), this, internal::Phase::kFlush);
    return;
  }
  pending = false;
  pp::internal::ReleaseKeptCallbackStates();
  internal::ReleasePooledWriteChunks();
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

namespace internal {

void ReleaseFreedMemorySoon() {
  Browser::Impl* d = g_impl;
  if (d->trim->pending) return;
  d->trim->pending = true;
  Defer(d->trim, d->trim.get(), Phase::kFlush);
}

// The states are made this many at a time, the next run when a descriptor's
// number comes within half a run of the states made.
constexpr int kDescriptorStateRun = 512;

void DescriptorOpened(int fd) {
  Browser::Impl* d = g_impl;
  if (d == nullptr || fd < d->descriptor_states_for) return;
  d->descriptor_states_for = fd + kDescriptorStateRun / 2;
  // The reactor gives a state to a descriptor it cannot watch too (/dev/null
  // does not poll); the same descriptor, assigned many times over, takes a run
  // of states at once, which its release leaves in the reactor's pool for the
  // descriptors to come.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return;  // out of descriptors: the pool grows as it needs
  std::vector<asio::posix::stream_descriptor> held;
  held.reserve(kDescriptorStateRun);
  for (int i = 0; i < kDescriptorStateRun; ++i) {
    std::error_code ec;
    held.emplace_back(d->io);
    held.back().assign(null_fd, ec);
    if (ec) break;
  }
  for (asio::posix::stream_descriptor& h : held)
    if (h.is_open()) h.release();
  ::close(null_fd);
}

// Freed pages in the middle of the heap stay resident (the allocator gives
// back only its top by itself). Once this many connections have closed since
// the last time, the free pages are handed back this long after: a wave of
// players leaving is over by then, and it costs one trim, not one per close.
constexpr int kClosesBeforeTrim = 64;
constexpr std::chrono::milliseconds kTrimAfterCloses(300);

void ConnectionClosed() {
  Browser::Impl* d = g_impl;
  if (d == nullptr || ++d->closes_since_trim < kClosesBeforeTrim || d->close_trim_timer) return;
  d->close_trim_timer = std::make_unique<asio::steady_timer>(d->io, kTrimAfterCloses);
  d->close_trim_timer->async_wait([d](const std::error_code& ec) {
    if (ec) return;
    LoopHandler turn;
    d->close_trim_timer.reset();
    d->closes_since_trim = 0;
    ReleaseFreedMemorySoon();
  });
}

LoopHandler::LoopHandler() { ++g_impl->handler_depth; }

LoopHandler::~LoopHandler() {
  Browser::Impl* d = g_impl;
  if (--d->handler_depth == 0) d->Drain();
}

}  // namespace internal

void Browser::CompleteAfter(int32_t delay_ms, const pp::CompletionCallback& cb, int32_t result) {
  if (delay_ms <= 0) {
    Complete(cb, result);
    return;
  }
  Impl* d = impl_.get();
  uint64_t epoch = d->epoch.load(std::memory_order_relaxed);
  auto timer = std::make_shared<asio::steady_timer>(d->io, std::chrono::milliseconds(delay_ms));
  d->timers.insert(timer);
  timer->async_wait([d, timer, cb, result, epoch](const std::error_code&) {
    internal::LoopHandler turn;
    d->timers.erase(timer);
    if (d->epoch.load(std::memory_order_relaxed) == epoch) cb.Run(result);
  });
}

void Browser::Wake() {
  asio::post(impl_->io, [] { internal::LoopHandler turn; });
}

void CoreImpl::CallOnMainThread(int32_t delay_ms, const pp::CompletionCallback& callback, int32_t result) {
  Browser& browser = Browser::Get();
  if (IsMainThread()) {
    browser.CompleteAfter(delay_ms, callback, result);
  } else {
    // Timers belong to the main thread; hand the request over to it.
    asio::post(browser.io(), [delay_ms, callback, result] {
      internal::LoopHandler turn;
      Browser::Get().CompleteAfter(delay_ms, callback, result);
    });
  }
}

bool CoreImpl::IsMainThread() {
  Browser::Get();
  return pp::internal::OnMainThread();
}

// ---- clock ----

PP_TimeTicks Browser::Now() const {
  if (impl_->manual_clock) return impl_->manual_ticks;
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Browser::SetTimeTicks(PP_TimeTicks ticks) {
  impl_->manual_clock = true;
  impl_->manual_ticks = ticks;
}

void Browser::AdvanceTimeTicks(double seconds) { SetTimeTicks(Now() + seconds); }

void Browser::UseRealClock() { impl_->manual_clock = false; }

// ---- the loop ----

size_t Browser::Poll() {
  if (impl_->io.stopped()) impl_->io.restart();
  return impl_->io.poll();
}

bool Browser::RunUntil(const std::function<bool()>& done, double timeout_seconds) {
  asio::io_context& io = impl_->io;
  if (io.stopped()) io.restart();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // The work guard keeps the loop from running dry, so this waits for the
    // next handler or the deadline.
    io.run_one_until(deadline);
    if (io.stopped()) return done();
  }
  return true;
}

void Browser::RunFor(double seconds) {
  RunUntil([] { return false; }, seconds);
}

void Browser::Run() {
  if (impl_->io.stopped()) impl_->io.restart();
  impl_->io.run();
}

void Browser::Stop() { impl_->io.stop(); }

// ---- the module and its instances ----

int32_t Browser::StartModule() {
  if (impl_->module_running) return PP_ERROR_FAILED;
  int32_t result = PPP_InitializeModule(1, &Browser::GetInterfaceThunk);
  impl_->module_running = result == PP_OK;
  return result;
}

void Browser::ShutdownModule() {
  if (!impl_->module_running) return;
  std::set<PP_Instance> left = impl_->instances;
  for (PP_Instance instance : left) DestroyInstance(instance);
  PPP_ShutdownModule();
  impl_->module_running = false;
}

PP_Instance Browser::CreateInstance(const std::vector<std::pair<std::string, std::string>>& attributes) {
  if (!impl_->module_running) return 0;
  auto iface = static_cast<const PPP_Instance_1_1*>(PPP_GetInterface(PPP_INSTANCE_INTERFACE_1_1));
  if (iface == nullptr) return 0;
  PP_Instance instance = impl_->next_instance++;
  std::vector<const char*> argn;
  std::vector<const char*> argv;
  for (const auto& attribute : attributes) {
    argn.push_back(attribute.first.c_str());
    argv.push_back(attribute.second.c_str());
  }
  impl_->instances.insert(instance);
  PP_Bool created = iface->DidCreate(instance, static_cast<uint32_t>(argn.size()), argn.data(), argv.data());
  if (created != PP_TRUE) {
    DestroyInstance(instance);
    return 0;
  }
  return instance;
}

void Browser::DestroyInstance(PP_Instance instance) {
  if (impl_->instances.erase(instance) == 0) return;
  if (auto iface = static_cast<const PPP_Instance_1_1*>(PPP_GetInterface(PPP_INSTANCE_INTERFACE_1_1)))
    iface->DidDestroy(instance);
  // The page is gone: its sockets close. Collect first, closing may change the table.
  std::vector<std::shared_ptr<ResourceObject>> owned;
  for (auto& entry : impl_->resources)
    if (entry.second.object->instance() == instance) owned.push_back(entry.second.object);
  for (auto& object : owned) object->InstanceDestroyed();
}

void Browser::SendMessage(PP_Instance instance, const pp::Var& message) {
  if (impl_->instances.count(instance) == 0) return;
  if (auto iface = static_cast<const PPP_Messaging_1_0*>(PPP_GetInterface(PPP_MESSAGING_INTERFACE_1_0)))
    iface->HandleMessage(instance, message);
  // Reading a large message may have taken many times its size in small
  // blocks, all freed by now: hand their pages back.
  constexpr size_t kLargeMessageBytes = 1 << 20;
  if (message.is_string() && message.AsString().size() >= kLargeMessageBytes) internal::ReleaseFreedMemorySoon();
}

void MessagingImpl::PostMessage(PP_Instance instance, const pp::Var& message) {
  Browser::Get();
  Browser::Impl& d = *g_impl;
  d.messages[instance].push_back(message);
  if (d.sink) d.sink(instance, message);
}

void Browser::SetMessageSink(std::function<void(PP_Instance, const pp::Var&)> sink) {
  impl_->sink = std::move(sink);
}

std::vector<pp::Var> Browser::Messages(PP_Instance instance) const {
  auto it = impl_->messages.find(instance);
  return it == impl_->messages.end() ? std::vector<pp::Var>() : it->second;
}

std::vector<pp::Var> Browser::TakeMessages(PP_Instance instance) {
  auto it = impl_->messages.find(instance);
  if (it == impl_->messages.end()) return {};
  std::vector<pp::Var> taken = std::move(it->second);
  impl_->messages.erase(it);
  return taken;
}

// ---- settings ----

void Browser::SetWriteQueueCap(size_t bytes) { impl_->write_queue_cap = bytes; }
size_t Browser::WriteQueueCap() const { return impl_->write_queue_cap; }
void Browser::SetUdpReceiveBufferFloor(int bytes) { impl_->udp_receive_buffer_floor = bytes; }
int Browser::UdpReceiveBufferFloor() const { return impl_->udp_receive_buffer_floor; }
void Browser::SetBatchedSends(BatchedSends mode) { internal::SetSendBatching(mode); }

void Browser::ResetForTesting() {
  Impl& d = *impl_;
  ShutdownModule();
  d.instances.clear();

  // Every resource closes and leaves the table; handles still held by the test
  // become stale and releasing them does nothing.
  std::unordered_map<PP_Resource, Impl::Entry> resources;
  resources.swap(d.resources);
  d.recent.fill(Impl::RecentEntry{});
  for (auto& entry : resources) entry.second.object->LastReferenceReleased();
  resources.clear();

  // Whatever was scheduled so far is dropped, not run: its targets may be gone.
  d.epoch.fetch_add(1, std::memory_order_relaxed);
  d.completions.clear();
  d.deferred.clear();
  d.flushes.clear();
  for (const auto& timer : d.timers) timer->cancel();
  d.timers.clear();
  for (int i = 0; i < 10000 && Poll() > 0; ++i) {
  }
  d.completions.clear();
  d.deferred.clear();
  d.flushes.clear();
  d.trim->pending = false;

  d.RestoreInterfaces();
  d.manual_clock = false;
  d.manual_ticks = 0;
  d.messages.clear();
  d.sink = nullptr;
  d.write_queue_cap = kDefaultWriteQueueCap;
  d.udp_receive_buffer_floor = kDefaultUdpReceiveBufferFloor;
  internal::SetSendBatching(BatchedSends::kWhereAllowed);
}

// ---- result codes ----

namespace internal {

std::chrono::nanoseconds ProcessCpuTime() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

int32_t ErrnoToResult(int err) {
  switch (err) {
    case 0:
      return PP_OK;
    case ECANCELED:
      return PP_ERROR_ABORTED;
    case EACCES:
    case EPERM:
      return PP_ERROR_NOACCESS;
    case EINVAL:
    case EAFNOSUPPORT:
      return PP_ERROR_BADARGUMENT;
    case ENOMEM:
    case ENOBUFS:
      return PP_ERROR_NOMEMORY;
    case EMFILE:
    case ENFILE:
      return PP_ERROR_NOSPACE;
    case EINPROGRESS:
    case EALREADY:
      return PP_ERROR_INPROGRESS;
    case EOPNOTSUPP:
    case ENOPROTOOPT:
      return PP_ERROR_NOTSUPPORTED;
    case EAGAIN:
      return PP_ERROR_WOULDBLOCK;
    case ENOTCONN:
    case ESHUTDOWN:
      return PP_ERROR_CONNECTION_CLOSED;
    case ECONNRESET:
    case EPIPE:
      return PP_ERROR_CONNECTION_RESET;
    case ECONNREFUSED:
      return PP_ERROR_CONNECTION_REFUSED;
    case ECONNABORTED:
      return PP_ERROR_CONNECTION_ABORTED;
    case ETIMEDOUT:
      return PP_ERROR_CONNECTION_TIMEDOUT;
    case EADDRNOTAVAIL:
      return PP_ERROR_ADDRESS_INVALID;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return PP_ERROR_ADDRESS_UNREACHABLE;
    case EADDRINUSE:
      return PP_ERROR_ADDRESS_IN_USE;
    case EMSGSIZE:
      return PP_ERROR_MESSAGE_TOO_BIG;
    default:
      return PP_ERROR_FAILED;
  }
}

int32_t ErrorToResult(const std::error_code& ec) {
  if (!ec) return PP_OK;
  if (ec == asio::error::operation_aborted) return PP_ERROR_ABORTED;
  // The loop reports system errors in a category of its own.
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return ErrnoToResult(ec.value());
  return PP_ERROR_FAILED;
}

}  // namespace internal

}  // namespace ppb
