// Event loops: one Asio io_context each. The main loop is run by the main thread; the
// service thread's loop is never run but polled between passes of the service loop. Every
// handler runs inside the exception logger, so no exception leaves a loop.
#pragma once
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamrel::platform {

// Appends "<date time>: <message> . Class Name = <class>" to "error_s.log" in the program
// folder. Never raises.
void LogException(std::string_view message, std::string_view class_name);
// The same for an exception pointer (std::exception: its what() and demangled type name).
void LogException(std::exception_ptr e);
// Runs fn; an exception that leaves it goes to LogException.
void RunGuarded(const std::function<void()>& fn) noexcept;

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return ctx_; }

  // Queues fn; it runs on the loop inside the exception logger. Dropped once the loop is
  // shutting down.
  void post(std::function<void()> fn);
  // Posts fn and waits until it has run. Runs fn inline when called on the loop's own
  // thread. Returns false without running fn once the loop is shutting down (also when
  // shutdown begins while waiting). A handler must never sync to a loop whose thread may
  // itself be waiting on this loop.
  bool sync(const std::function<void()>& fn);
  // True on the thread that runs or polls this loop (or that attached itself).
  bool in_loop() const;

  // Makes the calling thread the loop's own thread (for a polled loop, before it creates
  // objects on the loop).
  void attach_current_thread();
  // Runs handlers until shutdown() (the main loop).
  void run();
  // Runs the handlers that are ready, without waiting; returns their number.
  size_t poll();
  // Begins shutdown: run() returns, pending and later sync calls return false, posts are
  // dropped. Callable from any thread.
  void shutdown();
  bool shutting_down() const { return shutting_down_.load(); }

  // Wraps a completion handler so that it runs inside the exception logger.
  template <class F>
  auto guarded(F&& f) {
    return [f = std::forward<F>(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (...) {
        LogException(std::current_exception());
      }
    };
  }

 private:
  struct SyncWait;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> shutting_down_{false};
  std::mutex waits_mu_;
  std::vector<std::shared_ptr<SyncWait>> waits_;
};

}  // namespace tamrel::platform
