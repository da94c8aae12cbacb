// Completion callbacks and the factory that binds them to an object's methods.
//
// A callback runs at most once. A callback made by a factory does nothing once
// that factory is destroyed (or CancelAll was called). Copies of a callback
// share one state, so running any copy counts for all of them.
//
// Cost: a callback is one block (its shared state) that holds the target
// inline (an object and its method, a small function object) together with the
// output slot of a callback with output; copies only count references, and on
// the main thread without atomic instructions. Blocks freed on the main thread
// are reused there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "pp/resource.h"
#include "pp/types.h"

namespace pp {

namespace internal {

// Releases a resource reference through the browser's core interface.
void ReleaseResourceRef(PP_Resource resource);

// True on the browser's main thread (set when the browser is made there),
// which runs the loop and nearly every callback's whole life.
inline thread_local bool tls_main_thread = false;
inline bool OnMainThread() { return tls_main_thread; }

// What tells the callbacks of one factory that the factory is gone or has
// cancelled them: a block whose generation each callback compares with the
// one it was made in. Blocks are never freed, only handed to later factories
// (with a new generation), so a callback looks at its block at any time
// without holding a reference to it.
struct CallbackGuard {
  std::atomic<uint64_t> generation{0};
  CallbackGuard* next_free = nullptr;
};
// A block for a new factory (reused or made), and a block back from a factory
// that has ended its generation.
CallbackGuard* TakeCallbackGuard();
void ReturnCallbackGuard(CallbackGuard* guard);

class CallbackState;
// Hands a state to the main thread, which folds its own count into the
// shared one (MergeQueuedCallbackStates).
void QueueCallbackStateForMainThread(CallbackState* state);

// The state that the copies of one callback share: the target, stored inline
// when it fits, whether it ran, the factory's guard and the output slot.
//
// Its references are counted in two parts. A state made on the main thread
// counts the main thread's AddRefs and Releases in biased_, a plain integer
// only that thread touches; other threads count theirs in shared_, atomically.
// The two are folded together (merged) on the main thread only: when biased_
// comes to zero, or when another thread's Release took the shared count below
// zero (it handed the state to the main thread's queue, since only the sum
// can say whether the state is still held). Once merged, every thread counts
// in shared_, and the Release that brings it to zero deletes the state. A
// state made on another thread starts merged.
class CallbackState {
 public:
  // Room for an object pointer, a member function pointer and a small bound
  // argument, or for a std::function.
  static constexpr size_t kInlineSize = 48;

  CallbackState() = default;
  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;
  ~CallbackState() {
    DestroyTarget();
    // An output the target never took (it did not run) goes back.
    if (output_ != 0) ReleaseResourceRef(output_);
  }

  static CallbackState* Make() { return new CallbackState(); }
  // The main thread keeps freed states for reuse (see pp_module.cpp).
  static void* operator new(size_t size);
  static void operator delete(void* block);

  void AddRef() {
    if (Biased()) {
      ++biased_;
      return;
    }
    shared_.fetch_add(kOne, std::memory_order_relaxed);
  }
  void Release() {
    if (Biased()) {
      if (--biased_ > 0) return;
      // The main thread's count is spent: what other threads still hold
      // decides from here on.
      merged_ = true;
      const int32_t now = shared_.fetch_or(kMerged, std::memory_order_acq_rel) | kMerged;
      if (now == kMerged) delete this;
      return;
    }
    int32_t old = shared_.load(std::memory_order_relaxed);
    int32_t now;
    do {
      now = old - kOne;
      // Below zero only before the merge: the main thread holds the rest.
      if (now < 0 && (now & kQueued) == 0) now |= kQueued;
    } while (!shared_.compare_exchange_weak(old, now, std::memory_order_acq_rel, std::memory_order_relaxed));
    if ((now & kQueued) != 0 && (old & kQueued) == 0) {
      QueueCallbackStateForMainThread(this);
      return;
    }
    if (now == kMerged) delete this;
  }

  // On the main thread, for a state another thread queued: folds the main
  // thread's count into the shared one and lets the queue go.
  void MergeQueued() {
    int32_t change = -kQueued;
    if (!merged_) {
      merged_ = true;
      change += biased_ * kOne + kMerged;
      biased_ = 0;
    }
    const int32_t now = shared_.fetch_add(change, std::memory_order_acq_rel) + change;
    if (now == kMerged) delete this;
  }

  // F is called as f(result, &output_slot).
  template <typename F>
  void SetTarget(F&& f) {
    using Fn = std::decay_t<F>;
    DestroyTarget();
    if (sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t)) {
      new (storage_) Fn(std::forward<F>(f));
      invoke_ = [](void* p, int32_t result, PP_Resource* out) { (*static_cast<Fn*>(p))(result, out); };
      destroy_ = [](void* p) { static_cast<Fn*>(p)->~Fn(); };
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
      invoke_ = [](void* p, int32_t result, PP_Resource* out) { (**static_cast<Fn**>(p))(result, out); };
      destroy_ = [](void* p) { delete *static_cast<Fn**>(p); };
    }
  }

  void SetGuard(CallbackGuard* guard, uint64_t generation) {
    guard_ = guard;
    generation_ = generation;
  }

  bool IsLive() const { return !ran_ && invoke_ != nullptr && GuardAlive(); }

  void Run(int32_t result) {
    if (ran_) return;
    ran_ = true;
    // The target may drop the last copy of this callback: hold the state
    // until the target has returned.
    AddRef();
    if (invoke_ != nullptr && GuardAlive()) invoke_(storage_, result, &output_);
    // What the target holds goes now, as it would with the last copy.
    DestroyTarget();
    Release();
  }

  PP_Resource* output() { return &output_; }

 private:
  // The shared count, in steps of kOne, and two flags below it.
  static constexpr int32_t kMerged = 1;
  static constexpr int32_t kQueued = 2;
  static constexpr int32_t kOne = 4;

  // Whether this thread counts in biased_ (the main thread's own fields are
  // only read there).
  bool Biased() const { return owned_ && OnMainThread() && !merged_; }

  bool GuardAlive() const {
    return guard_ == nullptr || guard_->generation.load(std::memory_order_acquire) == generation_;
  }

  void DestroyTarget() {
    if (invoke_ == nullptr) return;
    invoke_ = nullptr;
    void (*destroy)(void*) = destroy_;
    destroy_ = nullptr;
    destroy(storage_);
  }

  const bool owned_ = OnMainThread();  // made on the main thread
  bool merged_ = !owned_;              // main thread only (for an owned state)
  bool ran_ = false;
  int32_t biased_ = owned_ ? 1 : 0;    // main thread only
  std::atomic<int32_t> shared_{owned_ ? 0 : kOne | kMerged};
  PP_Resource output_ = 0;
  CallbackGuard* guard_ = nullptr;
  uint64_t generation_ = 0;
  void (*invoke_)(void*, int32_t, PP_Resource*) = nullptr;
  void (*destroy_)(void*) = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
};

// On the main thread: merges the states other threads queued since the last
// call (the loop calls it at the end of each drain).
void MergeQueuedCallbackStates();

// Hands the freed callback blocks kept for reuse back to the allocator (before
// it gives its free pages back to the system: kept blocks would hold theirs).
void ReleaseKeptCallbackStates();

// Takes the output a browser stored in the slot (one reference).
inline PP_Resource TakeOutput(PP_Resource* slot) {
  PP_Resource r = *slot;
  *slot = 0;
  return r;
}

}  // namespace internal

class CompletionCallback {
 public:
  CompletionCallback() = default;
  explicit CompletionCallback(std::function<void(int32_t)> fn) : state_(internal::CallbackState::Make()) {
    if (fn) state_->SetTarget([fn = std::move(fn)](int32_t result, PP_Resource*) { fn(result); });
  }
  CompletionCallback(const CompletionCallback& other) : state_(other.state_) {
    if (state_ != nullptr) state_->AddRef();
  }
  CompletionCallback(CompletionCallback&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  CompletionCallback& operator=(const CompletionCallback& other) {
    if (other.state_ != nullptr) other.state_->AddRef();
    internal::CallbackState* old = state_;
    state_ = other.state_;
    if (old != nullptr) old->Release();
    return *this;
  }
  CompletionCallback& operator=(CompletionCallback&& other) noexcept {
    if (this != &other) {
      internal::CallbackState* old = state_;
      state_ = other.state_;
      other.state_ = nullptr;
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  ~CompletionCallback() {
    if (state_ != nullptr) state_->Release();
  }

  // Calls the target with result, on the caller's stack; does nothing when the
  // callback is empty, ran before, or its factory is gone.
  void Run(int32_t result) const {
    if (state_ != nullptr) state_->Run(result);
  }

  // True while a Run would still reach the target.
  bool IsLive() const { return state_ != nullptr && state_->IsLive(); }

  bool is_empty() const { return state_ == nullptr; }

  // For a start call that could not begin: schedules this callback with result on
  // the main thread and returns PP_OK_COMPLETIONPENDING. PP_OK_COMPLETIONPENDING
  // itself is returned unchanged.
  int32_t MayForce(int32_t result) const;

 protected:
  // A callback around a target made by the factory or a subclass.
  struct Bound {};
  template <typename F>
  CompletionCallback(Bound, F&& target) : state_(internal::CallbackState::Make()) {
    state_->SetTarget(std::forward<F>(target));
  }

  internal::CallbackState* state_ = nullptr;

  template <typename T, typename Traits>
  friend class CompletionCallbackFactory;
  void SetGuard(internal::CallbackGuard* guard, uint64_t generation) { state_->SetGuard(guard, generation); }
};

// A callback whose completion also hands over one output. Supported outputs are
// resource types constructible from (PassRef, PP_Resource): the browser stores a
// new reference in *output() before it runs the callback.
template <typename T>
class CompletionCallbackWithOutput : public CompletionCallback {
 public:
  CompletionCallbackWithOutput() = default;
  explicit CompletionCallbackWithOutput(std::function<void(int32_t, T)> fn)
      : CompletionCallback(Bound(), [fn = std::move(fn)](int32_t result, PP_Resource* out) {
          T value(PassRef(), internal::TakeOutput(out));
          if (fn) fn(result, std::move(value));
        }) {}

  PP_Resource* output() const { return state_ != nullptr ? state_->output() : nullptr; }

 private:
  template <typename U, typename Traits>
  friend class CompletionCallbackFactory;
  template <typename F>
  CompletionCallbackWithOutput(Bound, F&& target) : CompletionCallback(Bound(), std::forward<F>(target)) {}
};

struct NonThreadSafeThreadTraits {
  class Lock {
   public:
    void Acquire() {}
    void Release() {}
  };
};

struct ThreadSafeThreadTraits {
  // Held only for a few instructions, and almost never contended: a spin lock.
  class Lock {
   public:
    void Acquire() {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void Release() { flag_.clear(std::memory_order_release); }

   private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
  };
};

template <typename T, typename ThreadTraits = NonThreadSafeThreadTraits>
class CompletionCallbackFactory {
 public:
  explicit CompletionCallbackFactory(T* object = nullptr)
      : object_(object),
        guard_(internal::TakeCallbackGuard()),
        generation_(guard_->generation.load(std::memory_order_relaxed)) {}
  ~CompletionCallbackFactory() {
    lock_.Acquire();
    guard_->generation.fetch_add(1, std::memory_order_acq_rel);
    lock_.Release();
    internal::ReturnCallbackGuard(guard_);
  }
  CompletionCallbackFactory(const CompletionCallbackFactory&) = delete;
  CompletionCallbackFactory& operator=(const CompletionCallbackFactory&) = delete;

  void Initialize(T* object) { object_ = object; }
  T* GetObject() { return object_; }

  // Every callback made so far will call nothing.
  void CancelAll() {
    lock_.Acquire();
    generation_.store(guard_->generation.fetch_add(1, std::memory_order_acq_rel) + 1, std::memory_order_relaxed);
    lock_.Release();
  }

  CompletionCallback NewCallback(void (T::*method)(int32_t)) {
    T* object = object_;
    CompletionCallback cc(CompletionCallback::Bound(),
                          [object, method](int32_t result, PP_Resource*) { (object->*method)(result); });
    Guard(cc);
    return cc;
  }

  template <typename A, typename B>
  CompletionCallback NewCallback(void (T::*method)(int32_t, A), B&& a) {
    T* object = object_;
    CompletionCallback cc(CompletionCallback::Bound(),
                          [object, method, a = std::decay_t<A>(std::forward<B>(a))](int32_t result, PP_Resource*) {
                            (object->*method)(result, a);
                          });
    Guard(cc);
    return cc;
  }

  template <typename Output>
  CompletionCallbackWithOutput<Output> NewCallbackWithOutput(void (T::*method)(int32_t, Output)) {
    T* object = object_;
    CompletionCallbackWithOutput<Output> cc(CompletionCallback::Bound(),
                                            [object, method](int32_t result, PP_Resource* out) {
                                              (object->*method)(result, Output(PassRef(), internal::TakeOutput(out)));
                                            });
    Guard(cc);
    return cc;
  }

  template <typename Output>
  CompletionCallbackWithOutput<Output> NewCallbackWithOutput(void (T::*method)(int32_t, const Output&)) {
    T* object = object_;
    CompletionCallbackWithOutput<Output> cc(CompletionCallback::Bound(),
                                            [object, method](int32_t result, PP_Resource* out) {
                                              Output output(PassRef(), internal::TakeOutput(out));
                                              (object->*method)(result, output);
                                            });
    Guard(cc);
    return cc;
  }

 private:
  // A callback made while another thread cancels belongs to either side of
  // the cancel: no lock is needed to read the generation.
  void Guard(CompletionCallback& cc) { cc.SetGuard(guard_, generation_.load(std::memory_order_relaxed)); }

  T* object_;
  internal::CallbackGuard* const guard_;
  std::atomic<uint64_t> generation_;
  // Orders the generation changes (CancelAll, the destructor) of a factory
  // that several threads use.
  typename ThreadTraits::Lock lock_;
};

}  // namespace pp
