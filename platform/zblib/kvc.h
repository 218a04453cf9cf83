// Key-value collections (declared for hosts in qlmod/kvc.h).
#pragma once

#include "qlmod/kvc.h"
