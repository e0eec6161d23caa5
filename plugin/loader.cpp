// The plug-in's entry point and the "styleTransfer" driver's method table. Each callback is a
// thin adapter that hands its arguments to the working function of the folder that owns the job.
#include <ai.h>

#include <cstring>

#include "bridge/lifecycle.h"
#include "buckets/convert.h"
#include "buckets/deliver.h"
#include "plugin/settings.h"

AI_DRIVER_NODE_EXPORT_METHODS(StyleTransferMtd);

namespace {
constexpr const char* kNodeName = "styleTransfer";
}  // namespace

node_parameters {
  (void)nentry;
  orvend::declare_parameters(params);
}

node_initialize {
  (void)render_session;
  AiDriverInitialize(node, false);
}

node_update {
  (void)render_session;
  (void)node;
}

node_finish { (void)node; }

driver_supports_pixel_type {
  (void)node;
  return orvend::supports_pixel_type(pixel_type);
}

// Writes no files, so claims no extension.
driver_extension { return nullptr; }

driver_open {
  (void)iterator;
  (void)display_window;
  orvend::render_start(node, data_window, bucket_size);
}

driver_needs_bucket {
  (void)node;
  (void)bucket_xo;
  (void)bucket_yo;
  (void)bucket_size_x;
  (void)bucket_size_y;
  (void)tid;
  return true;
}

driver_prepare_bucket {
  (void)node;
  (void)bucket_xo;
  (void)bucket_yo;
  (void)bucket_size_x;
  (void)bucket_size_y;
  (void)tid;
}

driver_process_bucket {
  (void)node;
  (void)iterator;
  (void)sample_iterator;
  (void)bucket_xo;
  (void)bucket_yo;
  (void)bucket_size_x;
  (void)bucket_size_y;
  (void)tid;
}

driver_write_bucket {
  (void)sample_iterator;
  orvend::write_bucket(node, iterator, bucket_xo, bucket_yo, bucket_size_x, bucket_size_y);
}

driver_close {
  (void)node;
  (void)iterator;
  orvend::render_finish();
}

node_loader {
  if (i != 0) return false;
  node->node_type = AI_NODE_DRIVER;
  node->output_type = AI_TYPE_NONE;
  node->name = kNodeName;
  node->methods = StyleTransferMtd;
  std::strncpy(node->version, AI_VERSION, sizeof(node->version) - 1);
  node->version[sizeof(node->version) - 1] = '\0';
  return true;
}
