// The node-value readers sit below the bridge and may not include its headers.
#include "bridge/bridge.h"
