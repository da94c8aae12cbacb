// The module-side class library: values, resource handles, the core, the module
// and instance objects, and the entry points through which the browser enters.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pp/completion_callback.h"
#include "pp/core.h"
#include "pp/instance.h"
#include "pp/instance_handle.h"
#include "pp/module.h"
#include "pp/ppp.h"
#include "pp/resource.h"
#include "pp/var.h"
#include "ppb/browser.h"
#include "ppb/interfaces.h"

namespace pp {

namespace {

Module* g_module = nullptr;

// The core of the running module, taken when the module started; without a
// module (before start, after shutdown) the browser's own, so handles released
// late still drop their references.
void AddRefNow(PP_Resource resource) {
  Module* module = Module::Get();
  if (module != nullptr && module->core() != nullptr)
    module->core()->AddRefResource(resource);
  else
    ppb::Browser::Get().RealCore()->AddRefResource(resource);
}

void ReleaseNow(PP_Resource resource) {
  Module* module = Module::Get();
  if (module != nullptr && module->core() != nullptr)
    module->core()->ReleaseResource(resource);
  else
    ppb::Browser::Get().RealCore()->ReleaseResource(resource);
}

}  // namespace

// ---- Var ----

std::string Var::DebugString() const {
  switch (type_) {
    case Type::kUndefined:
      return "Var(UNDEFINED)";
    case Type::kNull:
      return "Var(NULL)";
    case Type::kBool:
      return int_ ? "Var<true>" : "Var<false>";
    case Type::kInt:
      return "Var<" + std::to_string(int_) + ">";
    case Type::kDouble: {
      char text[40];
      std::snprintf(text, sizeof(text), "Var<%g>", double_);
      return text;
    }
    case Type::kString: {
      constexpr size_t kShown = 64;
      const std::string& s = *string_;
      if (s.size() <= kShown) return "Var<'" + s + "'>";
      return "Var<'" + s.substr(0, kShown) + "...'>";
    }
  }
  return "Var(?)";
}

// ---- Resource ----

namespace internal {
void ReleaseResourceRef(PP_Resource resource) {
  if (resource != 0) ReleaseNow(resource);
}

// ---- CallbackState blocks ----
// A relayed datagram makes and frees a few callbacks for every player it goes
// to: the main thread keeps up to kKeptStates freed blocks in a list of its
// own and takes them back before it asks the allocator. Other threads (and
// builds that check memory use, which must see every block come and go) use
// the allocator alone.
namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseStates = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kReuseStates = false;
#else
constexpr bool kReuseStates = true;
#endif
#else
constexpr bool kReuseStates = true;
#endif
constexpr size_t kKeptStates = 32768;
struct FreeState {
  FreeState* next;
};
FreeState* free_states = nullptr;
size_t free_state_count = 0;
// The main thread is the one the browser was made on (it runs the loop).
bool OnStateThread() { return kReuseStates && OnMainThread(); }

// States another thread's Release handed to the main thread.
std::mutex queued_mutex;
std::vector<CallbackState*> queued_states;
std::atomic<bool> any_queued{false};

// Guard blocks that no factory holds. They are made a page run at a time,
// apart from the heap: a block is kept for good, and blocks spread among a
// wave of players' objects would keep the heap from shrinking after them.
std::mutex guard_mutex;
CallbackGuard* free_guards = nullptr;
constexpr size_t kGuardRun = 65536;

// A new run of blocks on the free list; false when no memory was to be had.
bool AddGuardRun() {
  void* run = ::mmap(nullptr, kGuardRun, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (run == MAP_FAILED) return false;
  CallbackGuard* blocks = static_cast<CallbackGuard*>(run);
  const size_t count = kGuardRun / sizeof(CallbackGuard);
  for (size_t i = count; i-- > 0;) {
    CallbackGuard* guard = new (&blocks[i]) CallbackGuard();
    guard->next_free = free_guards;
    free_guards = guard;
  }
  return true;
}
}  // namespace

CallbackGuard* TakeCallbackGuard() {
  std::lock_guard<std::mutex> lock(guard_mutex);
  if (free_guards == nullptr && !AddGuardRun()) throw std::bad_alloc();
  CallbackGuard* guard = free_guards;
  free_guards = guard->next_free;
  guard->next_free = nullptr;
  return guard;
}

void ReturnCallbackGuard(CallbackGuard* guard) {
  std::lock_guard<std::mutex> lock(guard_mutex);
  guard->next_free = free_guards;
  free_guards = guard;
}

void QueueCallbackStateForMainThread(CallbackState* state) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(queued_mutex);
    first = queued_states.empty();
    queued_states.push_back(state);
    any_queued.store(true, std::memory_order_release);
  }
  // The state may be the last thing held: the loop must not wait for other
  // work to let it go.
  if (first) ppb::Browser::Get().Wake();
}

void MergeQueuedCallbackStates() {
  if (!OnMainThread() || !any_queued.load(std::memory_order_acquire)) return;
  std::vector<CallbackState*> merging;
  {
    std::lock_guard<std::mutex> lock(queued_mutex);
    merging.swap(queued_states);
    any_queued.store(false, std::memory_order_relaxed);
  }
  for (CallbackState* state : merging) state->MergeQueued();
}

void* CallbackState::operator new(size_t size) {
  if (size == sizeof(CallbackState) && free_states != nullptr && OnStateThread()) {
    FreeState* block = free_states;
    free_states = block->next;
    --free_state_count;
    return block;
  }
  return ::operator new(size);
}

void ReleaseKeptCallbackStates() {
  if (!OnStateThread()) return;
  while (free_states != nullptr) {
    FreeState* block = free_states;
    free_states = block->next;
    ::operator delete(block);
  }
  free_state_count = 0;
}

void CallbackState::operator delete(void* block) {
  if (block == nullptr) return;
  if (free_state_count < kKeptStates && OnStateThread()) {
    FreeState* state = static_cast<FreeState*>(block);
    state->next = free_states;
    free_states = state;
    ++free_state_count;
    return;
  }
  ::operator delete(block);
}
}  // namespace internal

Resource::Resource(const Resource& other) : pp_resource_(other.pp_resource_) {
  if (pp_resource_ != 0) AddRefNow(pp_resource_);
}

Resource::Resource(PP_Resource resource) : pp_resource_(resource) {
  if (pp_resource_ != 0) AddRefNow(pp_resource_);
}

Resource::~Resource() { internal::ReleaseResourceRef(pp_resource_); }

Resource& Resource::operator=(const Resource& other) {
  if (other.pp_resource_ != 0) AddRefNow(other.pp_resource_);
  internal::ReleaseResourceRef(pp_resource_);
  pp_resource_ = other.pp_resource_;
  return *this;
}

PP_Resource Resource::detach() {
  PP_Resource resource = pp_resource_;
  pp_resource_ = 0;
  return resource;
}

void Resource::PassRefFromConstructor(PP_Resource resource) {
  internal::ReleaseResourceRef(pp_resource_);
  pp_resource_ = resource;
}

void Resource::Clear() {
  internal::ReleaseResourceRef(pp_resource_);
  pp_resource_ = 0;
}

// ---- CompletionCallback ----

int32_t CompletionCallback::MayForce(int32_t result) const {
  if (result == PP_OK_COMPLETIONPENDING) return result;
  Module* module = Module::Get();
  if (module != nullptr && module->core() != nullptr)
    module->core()->CallOnMainThread(0, *this, result);
  else
    ppb::Browser::Get().RealCore()->CallOnMainThread(0, *this, result);
  return PP_OK_COMPLETIONPENDING;
}

// ---- Core ----

void Core::AddRefResource(PP_Resource resource) { interface_->AddRefResource(resource); }
void Core::ReleaseResource(PP_Resource resource) { interface_->ReleaseResource(resource); }
PP_Time Core::GetTime() { return interface_->GetTime(); }
PP_TimeTicks Core::GetTimeTicks() { return interface_->GetTimeTicks(); }
void Core::CallOnMainThread(int32_t delay_in_milliseconds, const CompletionCallback& callback, int32_t result) {
  interface_->CallOnMainThread(delay_in_milliseconds, callback, result);
}
bool Core::IsMainThread() { return interface_->IsMainThread(); }

// ---- Module ----

Module::Module() = default;
Module::~Module() = default;

Module* Module::Get() { return g_module; }

bool Module::Init() { return true; }

const void* Module::GetBrowserInterface(const char* interface_name) {
  return get_browser_interface_ != nullptr ? get_browser_interface_(interface_name) : nullptr;
}

const void* Module::GetPluginInterface(const char* interface_name) { return PPP_GetInterface(interface_name); }

Instance* Module::InstanceForPPInstance(PP_Instance instance) {
  auto it = current_instances_.find(instance);
  return it == current_instances_.end() ? nullptr : it->second;
}

bool Module::InternalInit(PP_Module mod, PPB_GetInterface get_interface) {
  pp_module_ = mod;
  get_browser_interface_ = get_interface;
  if (get_browser_interface_ == nullptr) return false;
  auto core = static_cast<const ppb::CoreInterface*>(get_browser_interface_(PPB_CORE_INTERFACE));
  if (core == nullptr) return false;
  core_.reset(new Core(const_cast<ppb::CoreInterface*>(core)));
  return true;
}

// ---- Instance ----

InstanceHandle::InstanceHandle(Instance* instance) : pp_instance_(instance != nullptr ? instance->pp_instance() : 0) {}

Instance::Instance(PP_Instance instance) : pp_instance_(instance) {}

Instance::~Instance() {
  // An instance deleted by the module itself leaves no dangling entry behind.
  Module* module = Module::Get();
  if (module != nullptr && module->InstanceForPPInstance(pp_instance_) == this) module->RemoveInstance(pp_instance_);
}

bool Instance::Init(uint32_t, const char*[], const char*[]) { return true; }
void Instance::DidChangeView(const View&) {}
void Instance::DidChangeView(const Rect&, const Rect&) {}
void Instance::DidChangeFocus(bool) {}
bool Instance::HandleInputEvent(const InputEvent&) { return false; }
bool Instance::HandleDocumentLoad(const URLLoader&) { return false; }
void Instance::HandleMessage(const Var&) {}

void Instance::PostMessage(const Var& message) {
  Module* module = Module::Get();
  if (module == nullptr) return;
  const void* iface = module->GetBrowserInterface(PPB_MESSAGING_INTERFACE_1_2);
  if (iface == nullptr) iface = module->GetBrowserInterface(PPB_MESSAGING_INTERFACE_1_0);
  if (iface == nullptr) return;
  const_cast<ppb::MessagingInterface*>(static_cast<const ppb::MessagingInterface*>(iface))
      ->PostMessage(pp_instance_, message);
}

// ---- the module's tables ----

namespace {

Instance* InstanceFor(PP_Instance instance) {
  Module* module = Module::Get();
  return module != nullptr ? module->InstanceForPPInstance(instance) : nullptr;
}

PP_Bool DidCreate(PP_Instance instance, uint32_t argc, const char* argn[], const char* argv[]) {
  Module* module = Module::Get();
  if (module == nullptr) return PP_FALSE;
  Instance* object = module->CreateInstance(instance);
  if (object == nullptr) return PP_FALSE;
  module->AddInstance(instance, object);
  return object->Init(argc, argn, argv) ? PP_TRUE : PP_FALSE;
}

void DidDestroy(PP_Instance instance) {
  Module* module = Module::Get();
  if (module == nullptr) return;
  Instance* object = module->InstanceForPPInstance(instance);
  if (object == nullptr) return;
  module->RemoveInstance(instance);
  delete object;
}

void DidChangeView(PP_Instance instance, PP_Resource view) {
  if (Instance* object = InstanceFor(instance)) object->DidChangeView(View(view));
}

void DidChangeFocus(PP_Instance instance, PP_Bool has_focus) {
  if (Instance* object = InstanceFor(instance)) object->DidChangeFocus(has_focus == PP_TRUE);
}

PP_Bool HandleDocumentLoad(PP_Instance instance, PP_Resource url_loader) {
  Instance* object = InstanceFor(instance);
  return object != nullptr && object->HandleDocumentLoad(URLLoader(url_loader)) ? PP_TRUE : PP_FALSE;
}

void HandleMessage(PP_Instance instance, const Var& message) {
  if (Instance* object = InstanceFor(instance)) object->HandleMessage(message);
}

PP_Bool HandleInputEvent(PP_Instance, PP_Resource) { return PP_FALSE; }

const PPP_Instance_1_1 kInstanceInterface = {&DidCreate, &DidDestroy, &DidChangeView, &DidChangeFocus,
                                             &HandleDocumentLoad};
const PPP_Messaging_1_0 kMessagingInterface = {&HandleMessage};
const PPP_InputEvent_0_1 kInputEventInterface = {&HandleInputEvent};

}  // namespace

}  // namespace pp

int32_t PPP_InitializeModule(PP_Module module, PPB_GetInterface get_browser_interface) {
  if (pp::g_module != nullptr) return PP_ERROR_FAILED;
  pp::Module* object = pp::CreateModule();
  if (object == nullptr) return PP_ERROR_FAILED;
  pp::g_module = object;
  if (!object->InternalInit(module, get_browser_interface) || !object->Init()) {
    delete object;
    pp::g_module = nullptr;
    return PP_ERROR_FAILED;
  }
  return PP_OK;
}

void PPP_ShutdownModule() {
  delete pp::g_module;
  pp::g_module = nullptr;
}

const void* PPP_GetInterface(const char* interface_name) {
  if (interface_name == nullptr) return nullptr;
  const std::string name(interface_name);
  if (name == PPP_INSTANCE_INTERFACE_1_1) return &pp::kInstanceInterface;
  if (name == PPP_MESSAGING_INTERFACE_1_0) return &pp::kMessagingInterface;
  if (name == PPP_INPUT_EVENT_INTERFACE_0_1) return &pp::kInputEventInterface;
  return nullptr;
}
