// Submitted documents are rendered by a pool of workers, never on the thread
// that reads a client's requests: a hostile or slow document occupies one
// worker for at most its render limits.
//
// The workers are shared fairly between clients. A client is whoever the
// submission names (RenderTask::client: the host passes its end client's
// address; submissions that name none are one client together). A client
// renders at most `share` documents at once; its further documents wait in
// its own queue, in the order they came. A free worker takes the next
// document round-robin across the clients that have one waiting and are
// below their share, so a flood from one client (fifteen documents that
// each loop until the time-out) holds at most `share` workers, and another
// client's document is taken by the next free worker, ahead of the flood's
// waiting rest.
//
// State record in SpanDSP's shape: init, the step that feeds it (submit),
// release.
#pragma once

#include <functional>
#include <string>

#include "faxd/document.h"
#include "faxd/render/render.h"

namespace tormalin::faxd {

struct RenderPool;

struct RenderTask {
  std::string client;      // who submitted; "" = not named (one client for all such)
  std::string source;      // the submitted document
  std::string spool_file;  // where its fax pages go
  // On a worker thread, once the document is rendered or refused.
  std::function<void(const DocumentCheck& check)> done;
};

// Half the workers, at least one: the default share of one client.
unsigned DefaultRenderShare(unsigned workers);

// `renderer` outlives the pool. `share`: documents one client renders at
// once, 1 to `workers` (0 or more than `workers`: all of them). Null when no
// worker thread can be started.
RenderPool* render_pool_init(unsigned workers, unsigned share, const render::Renderer* renderer);
void render_pool_submit(RenderPool* pool, RenderTask task);
// Refuses what still waits (ERROR_NOT_READY), waits for the renders under
// way, frees the pool. Renders are cut short through the renderer's cancel
// flag (render::ChildLimits), which the caller sets first.
void render_pool_release(RenderPool* pool);

}  // namespace tormalin::faxd
