// The trace writer lives in platform/trace.h; the operations of this layer
// and of the simulator still include it by this name.
#pragma once

#include "platform/trace.h"
