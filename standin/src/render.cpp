// The render loop, output iterators, driver bookkeeping and the camera matrices.
#include <algorithm>
#include <thread>

#include "internal.h"

// Runs driver plug-ins through a whole render and answers the calls they make back. render() turns
// each driver node into a DriverState, settles windows, bucket size and thread count, and starts a
// session thread. That thread initialises and opens the drivers, lets worker threads take buckets
// from a shared counter, joins them, and closes the drivers unless the render was interrupted.
// Pixels reach a driver through an output iterator, a cursor over buffers owned elsewhere. The
// matrices that drivers ask for sit in a process-wide store, which a render overrides while it
// runs.
struct AtOutputIterator {
  struct Entry {
    AtString name;
    int pixel_type;
    // Not owned. It is null in the iterators given to DriverOpen and DriverClose, where there is
    // no bucket.
    const void* data;
  };
  std::vector<Entry> entries;
  size_t next = 0;
};

// Passed to Initialize; plug-ins only pass it on.
class AtRenderSession {
 public:
  int unused = 0;
};

namespace standin {
namespace {

using detail::log;

// ---------------------------------------------------------------------------------------------
// Matrices: the host's (set_matrices) and, during a render, the render's.
// ---------------------------------------------------------------------------------------------
struct Matrices {
  std::mutex mutex;
  AtMatrix host_w2c = identity_matrix(), host_w2s = identity_matrix();
  // Meaningful only while renders is above zero; AiDriverGetMatrices does not read them otherwise.
  AtMatrix render_w2c, render_w2s;
  int renders = 0;  // renders in progress
};

Matrices& matrices() {
  // Never deleted, so a call made during process exit still finds it.
  static Matrices* m = new Matrices;
  return *m;
}

bool all_zero(const AtMatrix& m) {
  for (const auto& row : m.data) {
    for (float v : row) {
      if (v != 0.0f) return false;
    }
  }
  return true;
}

// Marks a window as not given. The bounds are inclusive, so a display window of just the pixel at
// 0,0 looks the same and is also replaced by the options' resolution.
bool all_zero(const AtBBox2& b) { return b.minx == 0 && b.miny == 0 && b.maxx == 0 && b.maxy == 0; }

// Makes the render's matrices current while it lives.
class RenderMatrices {
 public:
  // Each matrix is judged separately: one left all zero becomes the identity while the other is
  // used as passed.
  RenderMatrices(const AtMatrix& w2c, const AtMatrix& w2s) {
    Matrices& m = matrices();
    std::lock_guard lock(m.mutex);
    m.render_w2c = all_zero(w2c) ? identity_matrix() : w2c;
    m.render_w2s = all_zero(w2s) ? identity_matrix() : w2s;
    ++m.renders;
  }
  ~RenderMatrices() {
    Matrices& m = matrices();
    std::lock_guard lock(m.mutex);
    --m.renders;
  }
  // A copy would lower renders twice for a single increment.
  RenderMatrices(const RenderMatrices&) = delete;
  RenderMatrices& operator=(const RenderMatrices&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Buckets
// ---------------------------------------------------------------------------------------------
struct Bucket {
  // Top left pixel in window coordinates, and the size after clipping.
  int x, y, w, h;
};

// Rows of buckets top to bottom, each left to right; the last row and column are clipped. Each
// bucket is worked out from its number when a render thread takes it, so that a render of many
// small buckets holds no list of them.
class BucketGrid {
 public:
  BucketGrid() = default;
  // For a window of 0..99 by 0..49 and size 64, there are (100 + 63) / 64 = 2 columns and 1 row,
  // so 2 buckets. count_ uses columns_, so columns_ must stay declared before it.
  BucketGrid(const AtBBox2& window, int size)
      : window_(window),
        size_(size),
        columns_(cells(window.maxx - window.minx + 1, size)),
        count_(columns_ * cells(window.maxy - window.miny + 1, size)) {}

  size_t size() const { return count_; }

  // n must be below size(); an empty grid has no columns and would divide by zero. In a window of
  // 0..99 by 0..49 with size 64, bucket 1 starts at x 64 and is clipped to 99 - 64 + 1 = 36 wide
  // and 50 high.
  Bucket operator[](size_t n) const {
    const int x = window_.minx + static_cast<int>(n % columns_) * size_;
    const int y = window_.miny + static_cast<int>(n / columns_) * size_;
    return {x, y, std::min(size_, window_.maxx - x + 1), std::min(size_, window_.maxy - y + 1)};
  }

 private:
  // Division rounded up. An inverted or empty window gives 0 cells; size must be positive, which
  // render() ensures.
  static size_t cells(int length, int size) {
    return length > 0 ? (static_cast<size_t>(length) + static_cast<size_t>(size) - 1) /
                            static_cast<size_t>(size)
                      : 0;
  }

  AtBBox2 window_{0, 0, -1, -1};
  int size_ = 1;
  size_t columns_ = 0;
  size_t count_ = 0;
};

AtOutputIterator::Entry entry_of(const std::string& name, int pixel_type, const void* data) {
  return {AtString(name.c_str()), pixel_type, data};
}

// One driver of a render: its node, methods and the outputs it takes.
struct DriverState {
  AtNode* node = nullptr;
  const AtCommonMethods* common = nullptr;
  const AtDriverNodeMethods* methods = nullptr;
  // Points into the caller's list, which stays alive because render() does not return before the
  // session has ended.
  const std::vector<Output>* all_outputs = nullptr;
  std::vector<const Output*> outputs;  // after the pixel-type check
};

// One render: shared by the thread that opens and closes and the bucket threads.
struct Render {
  explicit Render(const RenderSettings& s) : settings(s) {}

  std::vector<DriverState> drivers;
  const RenderSettings& settings;
  AtBBox2 display, data;
  int bucket_size = 64;
  int threads = 1;
  BucketGrid buckets;

  std::mutex lock;  // the renderer's lock around needs/prepare and write
  size_t next_bucket = 0;
  int written = 0;
  bool stopped = false;

  // A negative limit means no interruption, and 0 stops the render before its first bucket. While
  // workers run, call it with the lock held, because it reads written.
  bool interrupt_reached() const {
    return settings.interrupt_after_buckets >= 0 && written >= settings.interrupt_after_buckets;
  }

  static AtOutputIterator iterator_of(const DriverState& d) {
    AtOutputIterator iterator;
    for (const Output* o : d.outputs)
      iterator.entries.push_back(entry_of(o->name, o->pixel_type, nullptr));
    return iterator;
  }

  // Initialise every driver, then open every driver, each with its own outputs.
  void open_all() {
    AtRenderSession session;
    for (DriverState& d : drivers) {
      if (d.common != nullptr && d.common->Initialize != nullptr)
        d.common->Initialize(&session, d.node);
      // Locked only after Initialize has returned, since Initialize may call AiDriverInitialize or
      // the parameter readers, which lock the same mutex. The flag is what later lets
      // universe_destroy call Finish.
      std::lock_guard node_lock(d.node->mutex);
      d.node->initialized = true;
    }

    for (DriverState& d : drivers) {
      for (const Output& o : *d.all_outputs) {
        // A driver without DriverSupportsPixelType is taken to accept every type. Dropped outputs
        // appear in none of its iterators, and a driver left with no outputs is still opened.
        const bool refused =
            settings.check_pixel_types && d.methods->DriverSupportsPixelType &&
            !d.methods->DriverSupportsPixelType(d.node, static_cast<uint8_t>(o.pixel_type));
        if (refused) {
          log(LogLevel::Warning, "[render] driver %s does not take %s output %s; dropped",
              AiNodeGetName(d.node), detail::type_name(static_cast<uint8_t>(o.pixel_type)),
              o.name.c_str());
        } else {
          d.outputs.push_back(&o);
        }
      }
    }

    for (DriverState& d : drivers) {
      AtOutputIterator iterator = iterator_of(d);
      if (d.methods->DriverOpen != nullptr)
        d.methods->DriverOpen(d.node, &iterator, display, data, bucket_size);
    }
  }

  void run(RenderStats& stats) {
    open_all();

    // Covers a limit of 0: the workers then find stopped set and return without taking a bucket.
    stopped = interrupt_reached();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([this, t] { work(static_cast<uint16_t>(t)); });
    for (std::thread& thread : pool) thread.join();

    // Needs no lock, as all workers have been joined.
    stats.buckets_written = written;
    // An interrupted render leaves its drivers open and stats.closed unset. A limit equal to the
    // number of buckets written counts as interrupted too: with 2 buckets and a limit of 2,
    // DriverClose is not called.
    if (!interrupt_reached()) {
      for (DriverState& d : drivers) {
        AtOutputIterator iterator = iterator_of(d);
        if (d.methods->DriverClose != nullptr) d.methods->DriverClose(d.node, &iterator);
      }
      stats.closed = true;
    }
  }

  // Fills one output's data for bucket `b` into `pixels`.
  static void fill(const Output& o, const Bucket& b, std::vector<float>& pixels) {
    const int n = element_floats(o.pixel_type);
    // Clears what the previous bucket left in the reused buffer and fits it to a clipped bucket.
    // Without a fill function the output stays zero.
    pixels.assign(static_cast<size_t>(b.w) * static_cast<size_t>(b.h) * static_cast<size_t>(n),
                  0.0f);
    if (!o.fill) return;
    for (int j = 0; j < b.h; ++j) {
      for (int i = 0; i < b.w; ++i) {
        // The callback gets absolute pixel coordinates, while the buffer is indexed from the
        // bucket's corner. With b.w 36 and 4 floats per pixel, i 2 and j 1 start at float (36 + 2)
        // * 4 = 152. Several threads may be in this callback at once.
        o.fill(
            b.x + i, b.y + j,
            &pixels[(static_cast<size_t>(j) * static_cast<size_t>(b.w) + static_cast<size_t>(i)) *
                    static_cast<size_t>(n)]);
      }
    }
  }

  // Each bucket goes through three steps: taken and prepared under the lock, filled and processed
  // without it, written under it again. Buckets can therefore be written in a different order than
  // they were taken.
  void work(uint16_t tid) {
    // Per driver: its iterator, the data of each of its outputs, and whether it wants the
    // current bucket.
    std::vector<AtOutputIterator> iterators;
    std::vector<std::vector<std::vector<float>>> data_of;
    for (const DriverState& d : drivers) {
      iterators.push_back(iterator_of(d));
      data_of.emplace_back(d.outputs.size());
    }
    std::vector<char> needed(drivers.size(), 0);

    for (;;) {
      Bucket b{};
      {
        std::lock_guard guard(lock);
        if (stopped || next_bucket >= buckets.size()) return;
        b = buckets[next_bucket++];
        for (size_t k = 0; k < drivers.size(); ++k) {
          const DriverState& d = drivers[k];
          // A missing DriverNeedsBucket means that the driver wants every bucket.
          needed[k] = d.methods->DriverNeedsBucket == nullptr ||
                      d.methods->DriverNeedsBucket(d.node, b.x, b.y, b.w, b.h, tid);
          if (needed[k] && d.methods->DriverPrepareBucket != nullptr)
            d.methods->DriverPrepareBucket(d.node, b.x, b.y, b.w, b.h, tid);
        }
        // A bucket that no driver wants is not counted in written and triggers no progress call.
        if (std::find(needed.begin(), needed.end(), 1) == needed.end()) continue;
      }

      for (size_t k = 0; k < drivers.size(); ++k) {
        if (!needed[k]) continue;
        const DriverState& d = drivers[k];
        for (size_t o = 0; o < d.outputs.size(); ++o) {
          fill(*d.outputs[o], b, data_of[k][o]);
          // Set again for every bucket, because fill may have reallocated the buffer.
          iterators[k].entries[o].data = data_of[k][o].data();
        }
        iterators[k].next = 0;
        // Runs without the lock, so a driver can be processing different buckets on several
        // threads at once; tid tells them apart.
        if (d.methods->DriverProcessBucket != nullptr)
          d.methods->DriverProcessBucket(d.node, &iterators[k], nullptr, b.x, b.y, b.w, b.h, tid);
      }

      std::lock_guard guard(lock);
      // Another thread may have reached the limit while this one was processing. Its bucket is
      // then dropped, although it was prepared and processed.
      if (stopped) return;
      for (size_t k = 0; k < drivers.size(); ++k) {
        if (!needed[k]) continue;
        const DriverState& d = drivers[k];
        // DriverProcessBucket may have walked the iterator to its end, so it is rewound before the
        // write.
        iterators[k].next = 0;
        if (d.methods->DriverWriteBucket != nullptr)
          d.methods->DriverWriteBucket(d.node, &iterators[k], nullptr, b.x, b.y, b.w, b.h);
      }
      ++written;
      if (settings.progress) settings.progress(written, static_cast<int>(buckets.size()));
      // Set under the same lock as the count, so the number of buckets written never passes a
      // limit above zero.
      if (interrupt_reached()) stopped = true;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------------
RenderStats render(const std::vector<DriverOutputs>& drivers, const RenderSettings& settings) {
  RenderStats stats;
  Render r(settings);
  for (const DriverOutputs& d : drivers) {
    const AtDriverNodeMethods* methods = driver_methods(d.driver);
    if (methods == nullptr) {
      log(LogLevel::Error, "[render] %s is not a driver node",
          d.driver != nullptr ? AiNodeGetName(d.driver) : "(null)");
      // Returns before any driver callback has run, so one wrong node stops the whole render and
      // not just its own output.
      return stats;
    }
    DriverState state;
    state.node = d.driver;
    state.common = common_methods(d.driver);
    state.methods = methods;
    state.all_outputs = &d.outputs;
    r.drivers.push_back(state);
  }
  if (r.drivers.empty()) {
    log(LogLevel::Error, "[render] no driver to render through");
    return stats;
  }

  r.display = settings.display_window;
  if (all_zero(r.display)) {
    const AtNode* options = AiUniverseGetOptions(r.drivers.front().node->universe);
    // Bounds are inclusive: an xres of 320 gives maxx 319. The options come from the first
    // driver's universe.
    r.display.maxx = AiNodeGetInt(options, AtString("xres")) - 1;
    r.display.maxy = AiNodeGetInt(options, AtString("yres")) - 1;
  }
  r.data = settings.data_window.value_or(r.display);
  r.bucket_size = settings.bucket_size > 0 ? settings.bucket_size : 64;
  // hardware_concurrency may return 0 when the count is unknown, so at least one thread is forced.
  r.threads = settings.threads > 0
                  ? settings.threads
                  : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  r.buckets = BucketGrid(r.data, r.bucket_size);
  stats.buckets_total = static_cast<int>(r.buckets.size());

  // Lives until this function returns, after the join, so every driver callback sees this render's
  // matrices.
  RenderMatrices current(settings.world_to_camera, settings.world_to_screen);
  // The calling thread only waits: every driver call happens on the renderer's threads.
  std::thread session([&] { r.run(stats); });
  session.join();
  return stats;
}

RenderStats render(AtNode* driver, const std::vector<Output>& outputs,
                   const RenderSettings& settings) {
  return render(std::vector<DriverOutputs>{{driver, outputs}}, settings);
}

const AtCommonMethods* common_methods(const AtNode* node) {
  if (node == nullptr || node->type == nullptr) return nullptr;
  return node->type->methods->cmethods;
}

// The node type is checked first because the cast of dmethods is only valid for a driver's method
// table.
const AtDriverNodeMethods* driver_methods(const AtNode* node) {
  if (node == nullptr || node->type == nullptr || node->type->lib.node_type != AI_NODE_DRIVER) {
    return nullptr;
  }
  return static_cast<const AtDriverNodeMethods*>(node->type->methods->dmethods);
}

// The caller owns the result and frees it with output_iterator_destroy. The data pointers are kept
// as given, so the buffers must outlive the iterator's use.
AtOutputIterator* output_iterator_create(const std::vector<BucketOutput>& outputs) {
  auto* iterator = new AtOutputIterator;
  for (const BucketOutput& o : outputs)
    iterator->entries.push_back(entry_of(o.name, o.pixel_type, o.data));
  return iterator;
}

void output_iterator_destroy(AtOutputIterator* iterator) { delete iterator; }

DriverInitInfo driver_init_info(const AtNode* node) {
  if (node == nullptr) return {};
  std::lock_guard lock(node->mutex);
  return node->init_info;
}

// Changes only the host's pair, so a render in progress does not see it.
void set_matrices(const AtMatrix& world_to_camera, const AtMatrix& world_to_screen) {
  Matrices& m = matrices();
  std::lock_guard lock(m.mutex);
  m.host_w2c = world_to_camera;
  m.host_w2s = world_to_screen;
}

AtMatrix identity_matrix() {
  AtMatrix m{};
  for (int k = 0; k < 4; ++k) m[k][k] = 1.0f;
  return m;
}

}  // namespace standin

extern "C" {

AI_API void AiDriverInitialize(AtNode* node, bool supports_multiple_outputs) {
  if (node == nullptr) {
    standin::detail::log(standin::LogLevel::Warning, "AiDriverInitialize: null node");
    return;
  }
  std::lock_guard lock(node->mutex);
  node->init_info.called = true;
  node->init_info.supports_multiple_outputs = supports_multiple_outputs;
}

// Both matrices are read under one lock, so they always belong to the same pair.
AI_API void AiDriverGetMatrices(AtMatrix& world_to_camera, AtMatrix& world_to_screen) {
  standin::Matrices& m = standin::matrices();
  std::lock_guard lock(m.mutex);
  world_to_camera = m.renders > 0 ? m.render_w2c : m.host_w2c;
  world_to_screen = m.renders > 0 ? m.render_w2s : m.host_w2s;
}

// At the end it returns false and leaves the out parameters untouched. Any of them may be null if
// the caller does not want that value.
AI_API bool AiOutputIteratorGetNext(AtOutputIterator* iter, AtString* output_name, int* pixel_type,
                                    const void** bucket_data) {
  if (iter == nullptr || iter->next >= iter->entries.size()) return false;
  const AtOutputIterator::Entry& e = iter->entries[iter->next++];
  if (output_name != nullptr) *output_name = e.name;
  if (pixel_type != nullptr) *pixel_type = e.pixel_type;
  if (bucket_data != nullptr) *bucket_data = e.data;
  return true;
}

AI_API void AiOutputIteratorReset(AtOutputIterator* iter) {
  if (iter != nullptr) iter->next = 0;
}

}  // extern "C"
