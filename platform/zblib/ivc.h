// Index-value collections (declared for hosts in qlmod/ivc.h).
#pragma once

#include "qlmod/ivc.h"
