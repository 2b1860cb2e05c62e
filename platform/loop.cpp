/*
 * Runs Asio handlers for a loop and keeps exceptions inside it: every posted function goes through
 * RunGuarded, which hands an escaping exception to LogException, and that appends a dated line to
 * error_s.log in the program folder. sync posts a function and blocks on a SyncWait record it
 * shares with the handler; the list of waits lets shutdown wake callers whose handler has not
 * started. run and poll record the calling thread as the owner and set a thread-local marker, so
 * in_loop can recognise the loop's own thread.
 */
#include "platform/loop.h"

#include <cxxabi.h>

#include <asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <typeinfo>

#include "core/datetime.h"
#include "core/log.h"
#include "core/progdir.h"

namespace tamrel::platform {

namespace {

// __cxa_demangle returns a malloc'ed buffer, so it is released with free. When demangling fails
// (status not 0), the mangled name is returned as it is; free of a null pointer does nothing.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d) {
    std::string s(d);
    std::free(d);
    return s;
  }
  std::free(d);
  return name;
}

// Holds the loop whose run or poll is active on this thread. It is saved and restored around each
// call, so polling a loop from inside another loop's handler gives the outer marker back
// afterwards.
thread_local const Loop* t_running_loop = nullptr;

}  // namespace

// Any exception while formatting or appending is swallowed, so this can be called from catch
// blocks and from noexcept code.
void LogException(std::string_view message, std::string_view class_name) {
  try {
    std::string line = DateTimeToStr(Now());
    line += ": ";
    line.append(message);
    line += " . Class Name = ";
    line.append(class_name);
    AppendLogLine(ProgPath("error_s.log"), line);
  } catch (...) {
  }
}

// Rethrowing is how the dynamic type is learned: a std::exception gives its what() and demangled
// type name, and anything else is logged as unknown. A null pointer logs nothing.
void LogException(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LogException(ex.what(), Demangle(typeid(ex).name()));
  } catch (...) {
    LogException("unknown exception", "unknown");
  }
}

void RunGuarded(const std::function<void()>& fn) noexcept {
  try {
    if (fn) fn();
  } catch (...) {
    LogException(std::current_exception());
  }
}

// State shared under mu by a sync caller, its posted handler and shutdown. done wakes the caller;
// running tells shutdown that fn has begun and must finish; ran tells the caller whether fn
// actually ran.
struct Loop::SyncWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool running = false;
  bool ran = false;
};

// The work guard keeps run from returning while the queue is empty; shutdown releases it.
Loop::Loop() : work_(asio::make_work_guard(ctx_)) {}

Loop::~Loop() {
  shutdown();
}

void Loop::post(std::function<void()> fn) {
  if (shutting_down_) return;
  asio::post(ctx_, [fn = std::move(fn)]() { RunGuarded(fn); });
}

bool Loop::sync(const std::function<void()>& fn) {
  if (shutting_down_) return false;
  // On the loop's own thread fn runs at once, because posting and then waiting there could not
  // finish.
  if (in_loop()) {
    RunGuarded(fn);
    return true;
  }
  auto w = std::make_shared<SyncWait>();
  {
    std::lock_guard<std::mutex> g(waits_mu_);
    // The flag is checked again under waits_mu_. Either shutdown sees this wait and can end it, or
    // sync returns false before posting.
    if (shutting_down_) return false;
    waits_.push_back(w);
  }
  // fn is captured by reference and is valid only while the caller waits. That is why the handler
  // skips it once done is set.
  asio::post(ctx_, [w, &fn]() {
    {
      std::lock_guard<std::mutex> g(w->mu);
      if (w->done) return;  // abandoned by shutdown: fn may no longer be valid
      w->running = true;
    }
    RunGuarded(fn);
    std::lock_guard<std::mutex> g(w->mu);
    w->ran = true;
    w->done = true;
    w->cv.notify_all();
  });
  bool ran;
  {
    std::unique_lock<std::mutex> lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    ran = w->ran;
  }
  // The caller removes its own entry, so waits_ holds only calls still waiting or just woken.
  std::lock_guard<std::mutex> g(waits_mu_);
  for (auto it = waits_.begin(); it != waits_.end(); ++it) {
    if (*it == w) {
      waits_.erase(it);
      break;
    }
  }
  return ran;
}

// The thread-local covers a thread inside run or poll. owner_ covers the thread last recorded by
// attach_current_thread, run or poll, also between polls.
bool Loop::in_loop() const {
  if (t_running_loop == this) return true;
  return owner_.load() == std::this_thread::get_id();
}

void Loop::attach_current_thread() { owner_ = std::this_thread::get_id(); }

void Loop::run() {
  owner_ = std::this_thread::get_id();
  const Loop* prev = t_running_loop;
  t_running_loop = this;
  // An exception that escapes a handler not wrapped by post or guarded ends ctx_.run. It is
  // logged, and run is entered again unless shutdown has begun.
  while (!shutting_down_) {
    try {
      ctx_.run();
      break;
    } catch (...) {
      LogException(std::current_exception());
    }
  }
  t_running_loop = prev;
}

size_t Loop::poll() {
  owner_ = std::this_thread::get_id();
  const Loop* prev = t_running_loop;
  t_running_loop = this;
  size_t n = 0;
  try {
    n = ctx_.poll();
  } catch (...) {
    LogException(std::current_exception());
  }
  // A stopped context would make every later poll return 0 at once, so it is restarted unless
  // shutdown has begun.
  if (ctx_.stopped() && !shutting_down_) ctx_.restart();
  t_running_loop = prev;
  return n;
}

void Loop::shutdown() {
  // The flag is set first, so new post and sync calls are refused. Each waiting sync whose handler
  // has not started is then woken with ran false. Releasing the guard and stopping the context
  // makes run return.
  shutting_down_ = true;
  {
    std::lock_guard<std::mutex> g(waits_mu_);
    for (auto& w : waits_) {
      std::lock_guard<std::mutex> g2(w->mu);
      if (!w->done && !w->running) {
        // A handler that already runs finishes and reports itself; one not started is
        // abandoned.
        w->done = true;
        w->cv.notify_all();
      }
    }
  }
  work_.reset();
  ctx_.stop();
}

}  // namespace tamrel::platform
