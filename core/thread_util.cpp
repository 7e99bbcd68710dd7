#include "core/thread_util.h"

#include <condition_variable>
#include <new>
#include <mutex>
#include <vector>

namespace {

// One reusable thread. Its job fields are guarded by m; the thread waits on
// cv for the next job.
struct Worker {
  std::mutex m;
  std::condition_variable cv;
  void *(*fn)(void *) = nullptr;  // the pending job, null while there is none
  void *arg = nullptr;
  pthread_t id{};
};

// Threads waiting for a job, guarded by mutex. A worker is either in this
// list (idle) or running a job, never both. Never destroyed: a job may still
// end while the process exits.
struct IdleList {
  std::mutex mutex;
  std::vector<Worker *> workers;
};
IdleList &idle_list() {
  static IdleList *const list = new IdleList;
  return *list;
}

void *worker_main(void *p) {
  Worker *const w = static_cast<Worker *>(p);
  IdleList &idle = idle_list();
  {
    // Set here, not by the creator: a reuser may read it once this thread is idle.
    std::lock_guard<std::mutex> l(w->m);
    w->id = pthread_self();
  }
  for (;;) {
    void *(*fn)(void *) = nullptr;
    void *arg = nullptr;
    {
      std::unique_lock<std::mutex> l(w->m);
      w->cv.wait(l, [w] { return w->fn != nullptr; });
      fn = w->fn;
      arg = w->arg;
    }
    fn(arg);
    {
      std::lock_guard<std::mutex> l(w->m);
      w->fn = nullptr;
    }
    std::lock_guard<std::mutex> l(idle.mutex);
    if (idle.workers.size() >= static_cast<size_t>(kIdleReusedThreads)) break;
    idle.workers.push_back(w);
  }
  delete w;
  return nullptr;
}

}  // namespace

ThreadStart start_reused_thread(void *(*fn)(void *), void *arg, pthread_t *id) {
  Worker *w = nullptr;
  {
    IdleList &idle = idle_list();
    std::lock_guard<std::mutex> l(idle.mutex);
    if (!idle.workers.empty()) {
      w = idle.workers.back();
      idle.workers.pop_back();
    }
  }
  if (w) {
    std::lock_guard<std::mutex> l(w->m);
    if (id) *id = w->id;
    w->fn = fn;
    w->arg = arg;
    w->cv.notify_one();
    return {};
  }
  w = new (std::nothrow) Worker;
  if (!w) return {ThreadStartFailure::kCreate, EAGAIN};
  w->fn = fn;
  w->arg = arg;
  pthread_t tid{};
  const ThreadStart started = start_detached_thread(worker_main, w, nullptr, &tid);
  if (!started) {
    delete w;
    return started;
  }
  if (id) *id = tid;
  return started;
}

int idle_reused_threads() {
  IdleList &idle = idle_list();
  std::lock_guard<std::mutex> l(idle.mutex);
  return static_cast<int>(idle.workers.size());
}
