// An include that runs upward.
#include "high/high.h"
