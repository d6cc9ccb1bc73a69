#include "joc/worker_pool.h"

#include "joc/renderer_engine.h"

namespace tavr::joc {

class frame_barrier {};

worker_pool::worker_pool() = default;
worker_pool::~worker_pool() = default;

void run_work_items(renderer_engine& engine) {
  worker_pool& pool = engine.pool;
  for (int32_t i = 0; i < pool.work_item_count; ++i) run_work_item(engine, pool.work_items[i]);
}

}  // namespace tavr::joc
