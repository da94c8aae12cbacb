// The browser core: completions, the clock, resources, the module's start and
// its instances and messages.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// Exercises the simulated browser core through the plugin-facing API: completion callbacks queued
// on the main loop, factory-made callbacks and their cancellation across threads, the settable
// clock, reference-counted resources, module start-up, instance lifetime and message posting. Each
// test drives the fixture's browser() loop with RunFor, Await or RunUntil, so queued work runs on
// the test thread rather than inside the call that queued it. Several tests call ResetForTesting
// to clear queued work, resources or a set clock. The module tests read testmod's counters and log
// to see what the module object and its instances did. The fixture's instance_ already exists when
// each test starts.
class BrowserTest : public PlatformTest {};

// ---- completions ----

TEST_F(BrowserTest, CompletionsRunLaterOnTheLoopExactlyOnce) {
  pp::Core* core = pp::Module::Get()->core();
  Completion now, later;
  // The delays are 0 and 20 milliseconds, with results 7 and 8, so waiting for the later callback
  // means the earlier one has already had its turn on the loop.
  core->CallOnMainThread(0, now.Callback(), 7);
  core->CallOnMainThread(20, later.Callback(), 8);
  EXPECT_EQ(0, now.count);  // never inside the call

  ASSERT_TRUE(Await(later));
  EXPECT_EQ(1, now.count);
  EXPECT_EQ(7, now.result);
  EXPECT_EQ(8, later.result);

  // Running the loop past both delays again checks that neither callback fires a second time.
  browser().RunFor(0.05);
  EXPECT_EQ(1, now.count);
  EXPECT_EQ(1, later.count);
}

TEST_F(BrowserTest, MayForceSchedulesTheResult) {
  Completion c;
  // MayForce given a synchronous result, here an error, does not run the callback in place. It
  // returns PP_OK_COMPLETIONPENDING and queues the callback with that result, so count stays 0
  // until the loop runs.
  EXPECT_EQ(PP_OK_COMPLETIONPENDING, c.Callback().MayForce(PP_ERROR_NOINTERFACE));
  EXPECT_EQ(0, c.count);
  ASSERT_TRUE(Await(c));
  EXPECT_EQ(PP_ERROR_NOINTERFACE, c.result);

  Completion pending;
  // A result that is already PP_OK_COMPLETIONPENDING means the call is still in flight and will
  // complete the callback itself, so MayForce queues nothing.
  EXPECT_EQ(PP_OK_COMPLETIONPENDING, pending.Callback().MayForce(PP_OK_COMPLETIONPENDING));
  browser().RunFor(0.02);
  EXPECT_EQ(0, pending.count);  // nothing was scheduled for a call that started
}

// Target bound into factory callbacks; calls counts how many times Done actually ran.
struct Target {
  int calls = 0;
  void Done(int32_t) { ++calls; }
};

TEST_F(BrowserTest, CallbackFromDestroyedFactoryCallsNothing) {
  Target target;
  // This factory uses the thread-safe traits. Destroying it before the loop runs must turn both
  // queued callbacks into no-ops, so Done never runs.
  auto factory = std::make_unique<pp::CompletionCallbackFactory<Target, pp::ThreadSafeThreadTraits>>(&target);
  pp::Module::Get()->core()->CallOnMainThread(0, factory->NewCallback(&Target::Done), 0);
  pp::Module::Get()->core()->CallOnMainThread(0, factory->NewCallback(&Target::Done), 0);
  factory.reset();
  browser().RunFor(0.02);
  EXPECT_EQ(0, target.calls);

  // With default traits, CancelAll kills only callbacks made before it. cb is therefore dead, the
  // one made afterwards still runs, and the total is 1.
  pp::CompletionCallbackFactory<Target> live(&target);
  pp::CompletionCallback cb = live.NewCallback(&Target::Done);
  live.CancelAll();
  pp::Module::Get()->core()->CallOnMainThread(0, cb, 0);
  pp::Module::Get()->core()->CallOnMainThread(0, live.NewCallback(&Target::Done), 0);
  ASSERT_TRUE(RunUntil([&] { return target.calls == 1; }));
  // The extra loop time shows the cancelled cb was dropped, not just delayed.
  browser().RunFor(0.02);
  EXPECT_EQ(1, target.calls);
}

TEST_F(BrowserTest, CallOnMainThreadFromAnotherThreadRunsOnTheMainThread) {
  pp::Core* core = pp::Module::Get()->core();
  bool on_main = false;
  int runs = 0;
  // The lambda records which thread it really ran on.
  pp::CompletionCallback cb([&](int32_t) {
    ++runs;
    on_main = pp::Module::Get()->core()->IsMainThread();
  });
  bool other_is_main = true;
  std::thread other([&] {
    other_is_main = core->IsMainThread();
    // This is queued from a non-main thread with a 5 ms delay, yet the loop on the test thread
    // must be the one that runs it.
    core->CallOnMainThread(5, cb, 0);
  });
  other.join();
  ASSERT_TRUE(RunUntil([&] { return runs == 1; }));
  EXPECT_FALSE(other_is_main);
  EXPECT_TRUE(on_main);
}

// Copies made on the main thread and let go on others, copies made on others
// and let go on the main thread, and both at once: every callback's state ends
// exactly once, when its last copy goes, whichever thread that is on.
TEST_F(BrowserTest, CallbacksSharedWithOtherThreadsEndOnceWhenTheLastCopyGoes) {
  // Even indices are plain lambdas capturing token and odd indices are factory callbacks, so
  // token's use_count shows how many lambda states are still alive.
  constexpr int kCallbacks = 400;
  constexpr int kThreads = 4;
  auto token = std::make_shared<int>(0);  // held by every target until its state ends
  Target target;
  pp::CompletionCallbackFactory<Target, pp::ThreadSafeThreadTraits> factory(&target);
  std::vector<pp::CompletionCallback> made;
  for (int i = 0; i < kCallbacks; ++i) {
    if (i % 2 == 0)
      made.push_back(pp::CompletionCallback([token](int32_t) {}));
    else
      made.push_back(factory.NewCallback(&Target::Done));
  }
  std::vector<std::vector<pp::CompletionCallback>> given(kThreads);
  // Each thread gets all 400 callbacks, so every state is shared by kept and the four other
  // threads.
  for (int t = 0; t < kThreads; ++t) given[t] = made;
  std::vector<pp::CompletionCallback> kept = made;
  // Clearing made leaves kept and the four given vectors as the only holders.
  made.clear();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread churns copies 50 times, then drops its even entries (the lambdas) itself. The
    // odd factory callbacks are left to be let go later from the main thread.
    threads.emplace_back([&given, t] {
      std::vector<pp::CompletionCallback>& mine = given[t];
      for (int round = 0; round < 50; ++round) {
        std::vector<pp::CompletionCallback> copies = mine;  // counted here
        copies.clear();
      }
      // Half go here; the rest go back to the main thread with copies made here.
      for (size_t i = 0; i < mine.size(); i += 2) mine[i] = pp::CompletionCallback();
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::vector<pp::CompletionCallback> copies = kept;
    copies.clear();
    // RunFor(0) gives the loop a turn while the other threads are still copying, so counting on
    // both sides overlaps.
    browser().RunFor(0);
  }
  for (std::thread& thread : threads) thread.join();
  // kept still holds the 200 lambda states, so the token has owners besides the local.
  EXPECT_GT(token.use_count(), 1);

  // Each factory callback still runs once (the others never run: a target
  // that ran lets go of its token at once).
  for (int pass = 0; pass < 2; ++pass) {
    // Each odd factory callback runs, bringing calls to kCallbacks / 2 = 200. The second pass
    // shows that running them again adds nothing.
    for (size_t i = 1; i < kept.size(); i += 2) kept[i].Run(PP_OK);
    EXPECT_EQ(kCallbacks / 2, target.calls);
  }

  kept.clear();
  given.clear();
  browser().RunFor(0.01);  // what other threads let go is counted back on the loop
  // Once every vector is cleared and the loop has run, every lambda state has ended and only the
  // local token remains.
  EXPECT_EQ(1, token.use_count());
}

// States that other threads let go last end there.
TEST_F(BrowserTest, CallbackLetGoLastOnAnotherThreadEndsThere) {
  auto token = std::make_shared<int>(0);
  pp::CompletionCallback cb([token](int32_t) {});
  // Eight copies share one state. After cb is cleared and the loop turns, only the vector holds
  // it.
  std::vector<pp::CompletionCallback> elsewhere(8, cb);
  cb = pp::CompletionCallback();
  browser().RunFor(0);
  std::thread other([&elsewhere] {
    // The other thread makes eight more copies and then drops all sixteen, so the last release
    // happens off the main thread.
    std::vector<pp::CompletionCallback> more = elsewhere;
    elsewhere.clear();
  });
  other.join();
  browser().RunFor(0.01);
  EXPECT_EQ(1, token.use_count());
}

// A factory's guard block goes to the next factory: what the first made stays
// dead, and a cancel from another thread ends only what was made before it.
TEST_F(BrowserTest, FactoriesThatReuseAGuardAndCancelsFromOtherThreadsKeepCallbacksApart) {
  Target first, second;
  pp::CompletionCallback old;
  {
    // gone is destroyed at the end of this block. Each loop pass then builds a new factory for
    // second while old still exists: old must stay not live, fresh must be live, and each run of
    // fresh counts once, bringing second.calls to 3.
    pp::CompletionCallbackFactory<Target> gone(&first);
    old = gone.NewCallback(&Target::Done);
  }
  for (int i = 0; i < 3; ++i) {
    pp::CompletionCallbackFactory<Target> next(&second);
    pp::CompletionCallback fresh = next.NewCallback(&Target::Done);
    EXPECT_FALSE(old.IsLive());
    EXPECT_TRUE(fresh.IsLive());
    fresh.Run(PP_OK);
  }
  // Running a dead callback does nothing, leaving first.calls at 0.
  old.Run(PP_OK);
  EXPECT_EQ(0, first.calls);
  EXPECT_EQ(3, second.calls);

  Target target;
  pp::CompletionCallbackFactory<Target, pp::ThreadSafeThreadTraits> factory(&target);
  std::vector<pp::CompletionCallback> before;
  for (int i = 0; i < 100; ++i) before.push_back(factory.NewCallback(&Target::Done));
  std::atomic<bool> stop{false};
  // The canceller calls CancelAll up to 200 times, or until the main thread has finished making
  // callbacks, racing with NewCallback.
  std::thread canceller([&] {
    int i = 0;
    do factory.CancelAll();
    while (++i < 200 && !stop.load());
  });
  std::vector<pp::CompletionCallback> during;
  for (int i = 0; i < 2000; ++i) during.push_back(factory.NewCallback(&Target::Done));
  stop.store(true);
  canceller.join();
  pp::CompletionCallback after = factory.NewCallback(&Target::Done);
  for (pp::CompletionCallback& cb : before) EXPECT_FALSE(cb.IsLive());
  for (pp::CompletionCallback& cb : before) cb.Run(PP_OK);
  EXPECT_EQ(0, target.calls);
  // Whether a callback made during the race is live depends on which side of a cancel it was made,
  // so their count is only recorded, not checked.
  for (pp::CompletionCallback& cb : during) cb.Run(PP_OK);  // either side of a cancel
  const int ran_during = target.calls;
  // after was made once the canceller had joined, so no cancel can have reached it.
  EXPECT_TRUE(after.IsLive());
  after.Run(PP_OK);
  EXPECT_EQ(ran_during + 1, target.calls);
}

TEST_F(BrowserTest, ResetDropsWhatWasScheduled) {
  Completion c;
  pp::Module::Get()->core()->CallOnMainThread(0, c.Callback(), 0);
  pp::Module::Get()->core()->CallOnMainThread(30, c.Callback(), 0);
  // Both queued runs, the immediate one and the 30 ms one, are dropped; 60 ms of loop time shows
  // that neither fires.
  browser().ResetForTesting();
  browser().RunFor(0.06);
  EXPECT_EQ(0, c.count);
}

// ---- the clock ----

TEST_F(BrowserTest, ClockCanBeSetAdvancedAndReleased) {
  pp::Core* core = pp::Module::Get()->core();
  // On the real clock, ticks never go backwards between reads.
  const PP_TimeTicks before = core->GetTimeTicks();
  EXPECT_LE(before, core->GetTimeTicks());

  // Once set, the clock is frozen: loop time does not move it, and only AdvanceTimeTicks does
  // (1000.0 + 0.25 = 1000.25).
  browser().SetTimeTicks(1000.0);
  EXPECT_EQ(1000.0, core->GetTimeTicks());
  browser().RunFor(0.01);
  EXPECT_EQ(1000.0, core->GetTimeTicks());  // stands still while set
  browser().AdvanceTimeTicks(0.25);
  EXPECT_EQ(1000.25, core->GetTimeTicks());

  // Going back to real time must give a value no earlier than before.
  browser().UseRealClock();
  const PP_TimeTicks real = core->GetTimeTicks();
  EXPECT_GE(real, before);
  EXPECT_LE(real, core->GetTimeTicks());

  browser().SetTimeTicks(5.0);
  browser().ResetForTesting();
  // ResetForTesting also drops the set value of 5.0, so Now is back on real time and not behind
  // real.
  EXPECT_GE(browser().Now(), real);
}

// ---- resources ----

struct Probe : ppb::ResourceObject {
  // LastReferenceReleased adds one to the counter the test owns, so the test can see exactly when
  // the final reference went.
  explicit Probe(int* released) : ResourceObject(0), released_(released) {}
  void LastReferenceReleased() override { ++*released_; }
  int* released_;
};

TEST_F(BrowserTest, ReferencesAreCountedAndTheLastReleaseIsReported) {
  int released = 0;
  const size_t base = browser().LiveResourceCount();
  // AddResource returns a non-zero id that carries one reference for the creator.
  PP_Resource id = browser().AddResource(std::make_shared<Probe>(&released));
  ASSERT_NE(0, id);
  {
    pp::Resource first(pp::PassRef(), id);  // takes over the creator's reference
    pp::Resource copy = first;
    pp::Resource assigned;
    assigned = copy;
    pp::Resource added(id);  // a reference of its own
    // Four handles refer to one resource, so the live count grows by one however many references
    // are held.
    EXPECT_EQ(base + 1, browser().LiveResourceCount());
  }
  // When all four handles leave scope the count reaches zero, this is reported once, and the id
  // then resolves to nothing.
  EXPECT_EQ(1, released);
  EXPECT_EQ(base, browser().LiveResourceCount());
  EXPECT_EQ(nullptr, browser().GetResource(id));

  // detach gives the reference up without releasing it.
  PP_Resource kept = browser().AddResource(std::make_shared<Probe>(&released));
  { EXPECT_EQ(kept, pp::Resource(pp::PassRef(), kept).detach()); }
  // The detached reference keeps the resource alive after the temporary Resource is gone; an
  // explicit Release then ends it.
  EXPECT_NE(nullptr, browser().GetResource(kept));
  browser().Release(kept);
  EXPECT_EQ(2, released);

  browser().Release(12345678);  // unknown: nothing happens
  // AddRef on id 0 is likewise expected to do nothing.
  browser().AddRef(0);
}

TEST_F(BrowserTest, LookupsFindEachLiveResourceAndNoReleasedOne) {
  // More resources than the table keeps recent lookups for, so that ids
  // share their slots, each looked up while the others come and go.
  int released = 0;
  std::vector<PP_Resource> ids;
  std::vector<ppb::ResourceObject*> objects;
  // 3000 resources are made, each looked up right after it is added so that the table holds a
  // recent lookup for it.
  for (int i = 0; i < 3000; ++i) {
    auto probe = std::make_shared<Probe>(&released);
    objects.push_back(probe.get());
    ids.push_back(browser().AddResource(probe));
    ASSERT_EQ(objects.back(), browser().GetResource(ids.back()).get());
  }
  // Every even id is released, each looked up just before its release so that a recent entry
  // exists for it.
  for (size_t i = 0; i < ids.size(); i += 2) {
    ASSERT_EQ(objects[i], browser().GetResource(ids[i]).get());
    browser().Release(ids[i]);
  }
  // 3000 / 2 even-indexed releases give 1500.
  EXPECT_EQ(1500, released);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 2 == 0)
      EXPECT_EQ(nullptr, browser().GetResource(ids[i])) << i;
    else
      EXPECT_EQ(objects[i], browser().GetResource(ids[i]).get()) << i;
  }
  // A reference added to or dropped from a released id changes nothing.
  browser().AddRef(ids[0]);
  browser().Release(ids[0]);
  EXPECT_EQ(1500, released);
  // ResetForTesting releases the remaining 1500, bringing released to 3000, and forgets their ids.
  browser().ResetForTesting();
  EXPECT_EQ(3000, released);
  EXPECT_EQ(nullptr, browser().GetResource(ids[1]));
}

// ---- the module and its instances ----

TEST_F(BrowserTest, ModuleStartNeedsCoreAndAnObjectThatInitialises) {
  // The reset takes the fixture's module down first, so every case starts with no module object.
  browser().ResetForTesting();
  EXPECT_EQ(0, testmod::modules_alive);

  struct Case {
    const char* what;
    bool no_core, no_module, init_fails;
  } cases[] = {
      {"no core interface", true, false, false},
      {"no module object", false, true, false},
      {"init fails", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a reset browser. Withdrawing the core interface, having testmod make
    // no module, or failing its Init must each make StartModule return PP_ERROR_FAILED and leave
    // no module.
    browser().ResetForTesting();
    if (c.no_core) browser().WithdrawInterface(PPB_CORE_INTERFACE);
    testmod::create_no_module = c.no_module;
    testmod::module_init_fails = c.init_fails;
    EXPECT_EQ(PP_ERROR_FAILED, browser().StartModule());
    EXPECT_EQ(nullptr, pp::Module::Get());
    EXPECT_EQ(0, testmod::modules_alive);  // an object that was made is deleted
    testmod::Reset();
  }

  browser().ResetForTesting();
  // With everything in place, StartModule makes exactly one module object, and ShutdownModule
  // deletes it and clears Module::Get.
  ASSERT_EQ(PP_OK, browser().StartModule());
  EXPECT_NE(nullptr, pp::Module::Get());
  EXPECT_EQ(1, testmod::modules_alive);
  browser().ShutdownModule();
  EXPECT_EQ(nullptr, pp::Module::Get());
  EXPECT_EQ(0, testmod::modules_alive);
}

TEST_F(BrowserTest, InstancesAreCreatedInitialisedAndDestroyed) {
  testmod::log.clear();
  // The key-value pairs reach the instance's Init, which logs them in order as "init a=1
  // src=x.nmf".
  PP_Instance second = browser().CreateInstance({{"a", "1"}, {"src", "x.nmf"}});
  ASSERT_NE(0, second);
  EXPECT_NE(instance_, second);
  EXPECT_NE(nullptr, pp::Module::Get()->InstanceForPPInstance(second));
  EXPECT_EQ(2, testmod::instances_alive);
  EXPECT_EQ(std::vector<std::string>{"init a=1 src=x.nmf"}, testmod::log);

  // A failed Init fails the creation, and the object goes.
  EXPECT_EQ(0, browser().CreateInstance({{"fail", "1"}}));
  // The failed instance was deleted, so there are still two alive and two in the module's map.
  EXPECT_EQ(2, testmod::instances_alive);
  EXPECT_EQ(2u, pp::Module::Get()->current_instances().size());

  testmod::log.clear();
  browser().DestroyInstance(second);
  EXPECT_EQ(std::vector<std::string>{"destroyed " + std::to_string(second)}, testmod::log);
  EXPECT_EQ(nullptr, pp::Module::Get()->InstanceForPPInstance(second));
  browser().DestroyInstance(second);  // twice: nothing
  EXPECT_EQ(1, testmod::instances_alive);

  browser().ShutdownModule();  // takes the instances that are left with it
  EXPECT_EQ(0, testmod::instances_alive);
}

TEST_F(BrowserTest, MessagesReachTheInstanceAndPostsAreRecordedInOrder) {
  std::vector<std::string> sunk;
  // The sink records each post as "instance:text".
  browser().SetMessageSink([&](PP_Instance i, const pp::Var& v) {
    sunk.push_back(std::to_string(i) + ":" + v.AsString());
  });
  testmod::log.clear();
  // Every message is logged on arrival. Only those with the echo: prefix are posted back, with the
  // prefix removed, so three posts result.
  for (const char* text : {"echo:one", "plain", "echo:two", "echo:three"}) browser().SendMessage(instance_, text);
  EXPECT_EQ((std::vector<std::string>{"message echo:one", "message plain", "message echo:two", "message echo:three"}),
            testmod::log);

  std::vector<pp::Var> posted = browser().Messages(instance_);
  ASSERT_EQ(3u, posted.size());
  EXPECT_EQ("one", posted[0].AsString());
  EXPECT_EQ("three", posted[2].AsString());
  const std::string id = std::to_string(instance_);
  EXPECT_EQ((std::vector<std::string>{id + ":one", id + ":two", id + ":three"}), sunk);

  // TakeMessages returns and clears the recorded posts, while Messages only reads them.
  EXPECT_EQ(3u, browser().TakeMessages(instance_).size());
  EXPECT_TRUE(browser().Messages(instance_).empty());

  browser().SendMessage(9999, "echo:nobody");  // no such instance
  // The sink is untouched, so nothing was posted.
  EXPECT_EQ(3u, sunk.size());
}

TEST_F(BrowserTest, PostMessageFallsBackToTheOlderInterfaceThenDrops) {
  // The wrapper counts each post and passes it on to the browser's real messaging, so the post is
  // still recorded.
  struct CountingMessaging : ppb::MessagingInterface {
    int posts = 0;
    void PostMessage(PP_Instance instance, const pp::Var& message) override {
      ++posts;
      ppb::Browser::Get().RealMessaging()->PostMessage(instance, message);
    }
  } newer, older;
  // With both versions installed, the 1.2 interface is the one used.
  browser().SetInterface(PPB_MESSAGING_INTERFACE_1_2, &newer);
  browser().SetInterface(PPB_MESSAGING_INTERFACE_1_0, &older);
  browser().SendMessage(instance_, "echo:a");
  EXPECT_EQ(1, newer.posts);
  EXPECT_EQ(0, older.posts);

  // Without 1.2, posts go through 1.0. Without either, the post is dropped, so only a and b are
  // recorded and neither counter moves.
  browser().WithdrawInterface(PPB_MESSAGING_INTERFACE_1_2);
  browser().SendMessage(instance_, "echo:b");
  EXPECT_EQ(1, older.posts);

  browser().WithdrawInterface(PPB_MESSAGING_INTERFACE_1_0);
  browser().SendMessage(instance_, "echo:c");
  EXPECT_EQ(1, newer.posts);
  EXPECT_EQ(1, older.posts);
  std::vector<pp::Var> posted = browser().Messages(instance_);
  ASSERT_EQ(2u, posted.size());
  EXPECT_EQ("b", posted[1].AsString());
}

// Undefined and null print their type name in parentheses, and values print in angle brackets with
// strings quoted. A 10000-character string is shortened to under 100 characters.
TEST(VarTest, DebugStringNamesTypeAndValue) {
  EXPECT_EQ("Var(UNDEFINED)", pp::Var().DebugString());
  EXPECT_EQ("Var(NULL)", pp::Var(pp::Var::Null()).DebugString());
  EXPECT_EQ("Var<true>", pp::Var(true).DebugString());
  EXPECT_EQ("Var<-3>", pp::Var(-3).DebugString());
  EXPECT_EQ("Var<1.5>", pp::Var(1.5).DebugString());
  EXPECT_EQ("Var<'hi'>", pp::Var("hi").DebugString());
  EXPECT_LT(pp::Var(std::string(10000, 'x')).DebugString().size(), 100u);
}

}  // namespace
