#include "core/thread_util.h"

#include <semaphore.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

namespace {

// One reusable thread. The starter writes fn and arg while the thread waits
// (it is idle, or not yet started) and then posts go; the thread reads them
// after its wait. A semaphore, not a condition: it has no spurious wake-up,
// and the post needs no lock the woken thread would then wait for.
struct Worker {
  sem_t go;
  void *(*fn)(void *) = nullptr;
  void *arg = nullptr;
  pthread_t id{};  // written by the thread before it first goes idle
  Worker() { sem_init(&go, 0, 1); }  // the first job is given at creation
  ~Worker() { sem_destroy(&go); }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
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
  w->id = pthread_self();
  for (;;) {
    while (sem_wait(&w->go) != 0 && errno == EINTR) {
    }
    w->fn(w->arg);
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
    w->fn = fn;
    w->arg = arg;
    if (id) *id = w->id;
    sem_post(&w->go);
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
