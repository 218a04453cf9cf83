// Memory objects (declared for hosts in qlmod/memory.h).
#pragma once

#include "qlmod/memory.h"
