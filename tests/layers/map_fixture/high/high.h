// Another layer's header that is not public.
#include "low/private.h"
