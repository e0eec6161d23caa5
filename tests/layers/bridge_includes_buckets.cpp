// The bridge sits below the buckets layer and may not include its headers.
#include "buckets/write_bucket.h"
