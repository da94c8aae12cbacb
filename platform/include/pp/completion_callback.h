// Completion callbacks and the factory that binds them to an object's methods.
//
// A callback runs at most once. A callback made by a factory does nothing once
// that factory is destroyed (or CancelAll was called). Copies of a callback
// share one state, so running any copy counts for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "pp/resource.h"
#include "pp/types.h"

namespace pp {

namespace internal {

struct CallbackGuard {
  bool alive = true;
};

struct CallbackState {
  std::function<void(int32_t)> fn;
  std::shared_ptr<CallbackGuard> guard;  // null for callbacks made without a factory
  bool ran = false;
};

// Releases a resource reference through the browser's core interface.
void ReleaseResourceRef(PP_Resource resource);

// Storage for an output that is a resource (an accepted socket, an address).
// A reference still held when the storage goes (its callback never ran) is released.
struct ResourceOutput {
  PP_Resource value = 0;
  ResourceOutput() = default;
  ResourceOutput(const ResourceOutput&) = delete;
  ResourceOutput& operator=(const ResourceOutput&) = delete;
  ~ResourceOutput() {
    if (value != 0) ReleaseResourceRef(value);
  }
  PP_Resource Take() {
    PP_Resource r = value;
    value = 0;
    return r;
  }
};

}  // namespace internal

class CompletionCallback {
 public:
  CompletionCallback() = default;
  explicit CompletionCallback(std::function<void(int32_t)> fn)
      : state_(std::make_shared<internal::CallbackState>()) {
    state_->fn = std::move(fn);
  }

  // Calls the target with result, on the caller's stack; does nothing when the
  // callback is empty, ran before, or its factory is gone.
  void Run(int32_t result) const {
    if (!state_ || state_->ran) return;
    state_->ran = true;
    std::function<void(int32_t)> fn = std::move(state_->fn);
    state_->fn = nullptr;
    if (state_->guard && !state_->guard->alive) return;
    if (fn) fn(result);
  }

  // True while a Run would still reach the target.
  bool IsLive() const {
    return state_ && !state_->ran && state_->fn && (!state_->guard || state_->guard->alive);
  }

  bool is_empty() const { return !state_; }

  // For a start call that could not begin: schedules this callback with result on
  // the main thread and returns PP_OK_COMPLETIONPENDING. PP_OK_COMPLETIONPENDING
  // itself is returned unchanged.
  int32_t MayForce(int32_t result) const;

 protected:
  std::shared_ptr<internal::CallbackState> state_;

  template <typename T, typename Traits>
  friend class CompletionCallbackFactory;
  void SetGuard(std::shared_ptr<internal::CallbackGuard> guard) { state_->guard = std::move(guard); }
};

// A callback whose completion also hands over one output. Supported outputs are
// resource types constructible from (PassRef, PP_Resource): the browser stores a
// new reference in *output() before it runs the callback.
template <typename T>
class CompletionCallbackWithOutput : public CompletionCallback {
 public:
  CompletionCallbackWithOutput() = default;
  explicit CompletionCallbackWithOutput(std::function<void(int32_t, T)> fn)
      : output_(std::make_shared<internal::ResourceOutput>()) {
    std::shared_ptr<internal::ResourceOutput> out = output_;
    state_ = std::make_shared<internal::CallbackState>();
    state_->fn = [out, fn = std::move(fn)](int32_t result) { fn(result, T(PassRef(), out->Take())); };
  }

  PP_Resource* output() const { return output_ ? &output_->value : nullptr; }

 private:
  std::shared_ptr<internal::ResourceOutput> output_;
};

struct NonThreadSafeThreadTraits {
  class Lock {
   public:
    void Acquire() {}
    void Release() {}
  };
};

struct ThreadSafeThreadTraits {
  class Lock {
   public:
    void Acquire() { mutex_.lock(); }
    void Release() { mutex_.unlock(); }

   private:
    std::mutex mutex_;
  };
};

template <typename T, typename ThreadTraits = NonThreadSafeThreadTraits>
class CompletionCallbackFactory {
 public:
  explicit CompletionCallbackFactory(T* object = nullptr)
      : object_(object), guard_(std::make_shared<internal::CallbackGuard>()) {}
  ~CompletionCallbackFactory() { CancelAll(); }
  CompletionCallbackFactory(const CompletionCallbackFactory&) = delete;
  CompletionCallbackFactory& operator=(const CompletionCallbackFactory&) = delete;

  void Initialize(T* object) { object_ = object; }
  T* GetObject() { return object_; }

  // Every callback made so far will call nothing.
  void CancelAll() {
    lock_.Acquire();
    guard_->alive = false;
    guard_ = std::make_shared<internal::CallbackGuard>();
    lock_.Release();
  }

  CompletionCallback NewCallback(void (T::*method)(int32_t)) {
    T* object = object_;
    CompletionCallback cc([object, method](int32_t result) { (object->*method)(result); });
    Guard(cc);
    return cc;
  }

  template <typename A, typename B>
  CompletionCallback NewCallback(void (T::*method)(int32_t, A), B&& a) {
    T* object = object_;
    CompletionCallback cc([object, method, a = std::decay_t<A>(std::forward<B>(a))](int32_t result) {
      (object->*method)(result, a);
    });
    Guard(cc);
    return cc;
  }

  template <typename Output>
  CompletionCallbackWithOutput<Output> NewCallbackWithOutput(void (T::*method)(int32_t, Output)) {
    T* object = object_;
    CompletionCallbackWithOutput<Output> cc(
        [object, method](int32_t result, Output output) { (object->*method)(result, std::move(output)); });
    Guard(cc);
    return cc;
  }

  template <typename Output>
  CompletionCallbackWithOutput<Output> NewCallbackWithOutput(void (T::*method)(int32_t, const Output&)) {
    T* object = object_;
    CompletionCallbackWithOutput<Output> cc(
        [object, method](int32_t result, Output output) { (object->*method)(result, output); });
    Guard(cc);
    return cc;
  }

 private:
  void Guard(CompletionCallback& cc) {
    lock_.Acquire();
    cc.SetGuard(guard_);
    lock_.Release();
  }

  T* object_;
  std::shared_ptr<internal::CallbackGuard> guard_;
  typename ThreadTraits::Lock lock_;
};

}  // namespace pp
