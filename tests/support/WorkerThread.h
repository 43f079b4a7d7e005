#pragma once
// A thread that lives for the whole test and runs one job at a time for the caller, as an agent's
// or a streaming thread outlives the modules and sessions it works through.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kvtest {

class WorkerThread {
 public:
  WorkerThread() : m_thread([this] { Loop(); }) {}
  ~WorkerThread() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `job` on this thread and waits until it has finished.
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_job = std::move(job);
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return !m_job; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || bool(m_job); });
      if (m_stop) return;
      m_job();
      m_job = nullptr;
      m_wake.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::function<void()> m_job;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace kvtest
