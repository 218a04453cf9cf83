// Compile-time GUIDs (see qlmod/guid.h).
#pragma once

#include "qlmod/guid.h"
