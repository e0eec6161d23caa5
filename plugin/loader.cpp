// The plug-in's entry point and the "styleTransfer" driver's method table. Each callback is a
// thin adapter that hands its arguments to the working function of the folder that owns the job.
// The SDK's macros fix every callback's parameters, so most callbacks leave some unused: the
// build switches that warning off for this file alone.
#include <ai.h>

#include <cstdio>

#include "bridge/lifecycle.h"
#include "buckets/convert.h"
#include "buckets/write_bucket.h"
#include "plugin/parameters.h"

AI_DRIVER_NODE_EXPORT_METHODS(StyleTransferMtd);

namespace {
constexpr const char* kNodeName = "styleTransfer";
}  // namespace

node_parameters { orvend::declare_parameters(params); }

node_initialize { AiDriverInitialize(node, false); }

node_update {}

node_finish {}

driver_supports_pixel_type { return orvend::supports_pixel_type(pixel_type); }

// Writes no files, so claims no extension.
driver_extension { return nullptr; }

// A render starts: the bucket numbering restarts, and the module hears the image's shape.
driver_open {
  orvend::reset_bucket_counter();
  orvend::render_start(node, data_window, bucket_size);
}

driver_needs_bucket { return true; }

driver_prepare_bucket {}

driver_process_bucket {}

driver_write_bucket {
  orvend::write_bucket(node, iterator, {bucket_xo, bucket_yo, bucket_size_x, bucket_size_y});
}

driver_close { orvend::render_finish(); }

node_loader {
  if (i != 0) return false;
  node->node_type = AI_NODE_DRIVER;
  node->output_type = AI_TYPE_NONE;
  node->name = kNodeName;
  node->methods = StyleTransferMtd;
  std::snprintf(node->version, sizeof(node->version), "%s", AI_VERSION);
  return true;
}
