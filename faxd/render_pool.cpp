/*
 * A fixed set of worker threads takes documents from per-client queues, checks and renders each
 * one, and hands the outcome to the task's callback. Submitting puts a task in its client's queue
 * and wakes a worker; releasing refuses what waits and joins the threads. One mutex guards the
 * client table, the list of turns and the releasing flag, and it is not held while a document
 * renders or a callback runs. A client is in the list of turns exactly while it has something
 * waiting.
 */
#include "faxd/render_pool.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tormalin::faxd {

namespace {

struct ClientWork {
  std::deque<RenderTask> waiting;
  unsigned rendering = 0;
};

}  // namespace

struct RenderPool {
  const render::Renderer* renderer = nullptr;
  unsigned share = 1;
  std::mutex mutex;
  std::condition_variable work;
  // A client is here while it has a document rendering or waiting.
  std::map<std::string, ClientWork> clients;
  // The clients with a document waiting, in the order of their turns: the
  // one served moves to the back, one at its share keeps its place.
  std::deque<std::string> turns;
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

// The first client in turn that is below its share; turns.end() when none.
std::deque<std::string>::iterator NextInTurn(RenderPool* pool) {
  for (auto it = pool->turns.begin(); it != pool->turns.end(); ++it)
    if (pool->clients.at(*it).rendering < pool->share) return it;
  return pool->turns.end();
}

void Work(RenderPool* pool) {
  std::unique_lock lock(pool->mutex);
  while (true) {
    // A finished worker comes back here and tests the condition itself, so a client that drops
    // below its share needs no extra notification.
    pool->work.wait(lock, [&] { return pool->releasing || NextInTurn(pool) != pool->turns.end(); });
    if (pool->releasing) return;
    auto turn = NextInTurn(pool);
    // The name is moved out first because the erase below destroys the element. It is needed again
    // after the render to find the client's entry.
    std::string client = std::move(*turn);
    pool->turns.erase(turn);
    ClientWork& work = pool->clients[client];
    RenderTask task = std::move(work.waiting.front());
    work.waiting.pop_front();
    if (!work.waiting.empty()) pool->turns.push_back(client);
    ++work.rendering;
    lock.unlock();
    DocumentCheck check = classify_and_prepare(task.source, task.spool_file, *pool->renderer);
    task.done(check);
    lock.lock();
    // The entry is still there: neither a worker nor the release erases a client whose rendering
    // count is above zero.
    auto it = pool->clients.find(client);
    if (--it->second.rendering == 0 && it->second.waiting.empty()) pool->clients.erase(it);
  }
}

}  // namespace

unsigned DefaultRenderShare(unsigned workers) { return workers < 2 ? 1 : workers / 2; }

RenderPool* render_pool_init(unsigned workers, unsigned share, const render::Renderer* renderer) {
  auto* pool = new RenderPool;
  pool->renderer = renderer;
  if (workers == 0) workers = 1;
  // Runs after the worker count is raised to at least 1. With 4 workers, a share of 0 or 9 becomes
  // 4, and 2 stays 2.
  pool->share = share == 0 || share > workers ? workers : share;
  for (unsigned i = 0; i < workers; ++i) {
    std::thread worker;
    try {
      worker = std::thread(Work, pool);
    } catch (const std::system_error&) {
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
    if (!pool->releasing) {
      ClientWork& work = pool->clients[task.client];
      // An empty queue means the client has no turn yet. Testing this before the push keeps each
      // client in the list once.
      if (work.waiting.empty()) pool->turns.push_back(task.client);
      work.waiting.push_back(std::move(task));
      pool->work.notify_one();
      return;
    }
  }
  task.done(Stopping());
}

void render_pool_release(RenderPool* pool) {
  if (!pool) return;
  std::vector<RenderTask> refused;
  {
    std::lock_guard lock(pool->mutex);
    pool->releasing = true;
    for (auto it = pool->clients.begin(); it != pool->clients.end();) {
      for (RenderTask& task : it->second.waiting) refused.push_back(std::move(task));
      it->second.waiting.clear();
      // A client still rendering stays until its worker is done with it.
      it = it->second.rendering ? std::next(it) : pool->clients.erase(it);
    }
    pool->turns.clear();
    pool->work.notify_all();
  }
  for (auto& task : refused) task.done(Stopping());
  // A worker sees the flag only between documents, so its current render and callback finish
  // before the join returns.
  for (auto& worker : pool->workers) worker.join();
  delete pool;
}


}  // namespace tormalin::faxd
