// Submitted documents are rendered by a pool of workers, never on the thread
// that reads a client's requests: a hostile or slow document occupies one
// worker for at most its render limits and delays nobody else's render
// beyond the pool's size. Documents are taken in the order they came.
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
  std::string source;      // the submitted document
  std::string spool_file;  // where its fax pages go
  // On a worker thread, once the document is rendered or refused.
  std::function<void(const DocumentCheck& check)> done;
};

// `renderer` outlives the pool. Null when no worker thread can be started.
RenderPool* render_pool_init(unsigned workers, const render::Renderer* renderer);
void render_pool_submit(RenderPool* pool, RenderTask task);
// Refuses what still waits (ERROR_NOT_READY), waits for the renders under
// way, frees the pool. Renders are cut short through the renderer's cancel
// flag (render::ChildLimits), which the caller sets first.
void render_pool_release(RenderPool* pool);

}  // namespace tormalin::faxd
