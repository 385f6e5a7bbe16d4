/*
 * Runs queued render tasks on a fixed set of threads and reports each outcome through the task's
 * done callback. Submit appends to waiting, Work takes from its front, and release refuses what is
 * left before joining; one mutex guards waiting and releasing. The callback runs with that mutex
 * unlocked, on a worker, or on the submitting or releasing thread when the pool refuses the task.
 */
#include "faxd/render_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tormalin::faxd {

struct RenderPool {
  const render::Renderer* renderer = nullptr;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<RenderTask> waiting;
  bool releasing = false;
  std::vector<std::thread> workers;
};

namespace {

DocumentCheck Stopping() {
  DocumentCheck check;
  check.error = ERROR_NOT_READY;
  check.why = "the fax service is stopping";
  return check;
}

void Work(RenderPool* pool) {
  std::unique_lock lock(pool->mutex);
  while (true) {
    pool->work.wait(lock, [&] { return pool->releasing || !pool->waiting.empty(); });
    if (pool->releasing) return;
    RenderTask task = std::move(pool->waiting.front());
    pool->waiting.pop_front();
    lock.unlock();
    DocumentCheck check = classify_and_prepare(task.source, task.spool_file, *pool->renderer);
    task.done(check);
    lock.lock();
  }
}

}  // namespace

RenderPool* render_pool_init(unsigned workers, const render::Renderer* renderer) {
  auto* pool = new RenderPool;
  pool->renderer = renderer;
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    std::thread worker;
    try {
      worker = std::thread(Work, pool);
    } catch (const std::system_error&) {
      // Goes on with the threads already started; only having none makes init fail.
      break;
    }
    pool->workers.push_back(std::move(worker));
  }
  if (pool->workers.empty()) {
    delete pool;
    return nullptr;
  }
  return pool;
}

void render_pool_submit(RenderPool* pool, RenderTask task) {
  {
    std::lock_guard lock(pool->mutex);
    // Tested under the lock that release holds while it swaps the queue out, so a task is refused
    // either there or here and none is left behind.
    if (!pool->releasing) {
      pool->waiting.push_back(std::move(task));
      pool->work.notify_one();
      return;
    }
  }
  task.done(Stopping());
}

void render_pool_release(RenderPool* pool) {
  if (!pool) return;
  std::deque<RenderTask> refused;
  {
    std::lock_guard lock(pool->mutex);
    pool->releasing = true;
    refused.swap(pool->waiting);
    pool->work.notify_all();
  }
  for (auto& task : refused) task.done(Stopping());
  // Waits for the workers to end, so a done callback running on one must not call release.
  for (auto& worker : pool->workers) worker.join();
  delete pool;
}

}  // namespace tormalin::faxd
