// Objects that can copy themselves (declared for hosts in qlmod/cloneable.h).
#pragma once

#include "qlmod/cloneable.h"
